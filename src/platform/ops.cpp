// Test build only: the swappable table behind platform::ops().
#include "platform/platform.h"

namespace zemkm::platform {

namespace {
const Ops *g_ops = nullptr;
}

const Ops &ops() noexcept { return g_ops != nullptr ? *g_ops : kTestingOps; }

void set_ops(const Ops *o) noexcept { g_ops = o; }

}  // namespace zemkm::platform
