// The host platform: the file-backed property store and POSIX for the rest.
#include "platform/host_property.h"
#include "platform/posix.h"

namespace zemkm::platform {

namespace {
constexpr Ops kHost =
    posix::with_store(host::property_get, host::property_set, host::property_lock, host::property_unlock);
}

constinit const Ops kNativeOps = kHost;
#ifdef ZEMKM_TESTING
constinit const Ops kTestingOps = posix::for_test_program(kHost);
#endif

}  // namespace zemkm::platform
