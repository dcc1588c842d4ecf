// Every test starts with a fresh, empty property store of its own (the
// machine's real store is never touched), the native platform and the
// module status the library has at load.
#include <stdlib.h>

#include <memory>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "power_up/checks.h"
#include "rng/seed_health.h"
#include "rng/x931.h"
#include "status/status.h"
#include "support/temp_dir.h"
#include "zem_km.h"

namespace {

class FreshState : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override {
        store_ = std::make_unique<zemkm::test::TempDir>();
        setenv("ZEMKM_PROPERTY_DIR", store_->path().c_str(), 1);
        reset();
    }
    void OnTestEnd(const ::testing::TestInfo &) override {
        reset();
        store_.reset();
    }

private:
    static void reset() {
        zemkm::platform::set_ops(nullptr);
        zemkm::status::set_status(ZEMKM_STATUS_UNDEFINED);
        zemkm::rng::testing::fail_draw(0);
        zemkm::rng::testing::fail_key_seed(false);
        zemkm::rng::testing::forget_previous_seed();
        zemkm::power_up::testing::forget_image();
        zemkm::power_up::testing::forget_kept_outcome();
    }
    std::unique_ptr<zemkm::test::TempDir> store_;
};

}  // namespace

int main(int argc, char **argv) {
    // Even test discovery must never reach the machine's real store.
    zemkm::test::TempDir discovery_store;
    setenv("ZEMKM_PROPERTY_DIR", discovery_store.path().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshState);
    return RUN_ALL_TESTS();
}
