#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

extern std::string g_stub_value;

namespace {

using zemkm::platform::kNativeOps;
using zemkm::platform::kPropertyValueMax;

TEST(AndroidPlatform, PropertiesGoThroughThePlatformCalls) {
    char value[kPropertyValueMax];
    kNativeOps.property_get("rw.km_fips_status", value, "undefined");
    EXPECT_STREQ(value, "undefined");
    kNativeOps.property_set("rw.km_fips_status", "ready", nullptr);
    EXPECT_EQ(g_stub_value, "ready");
    kNativeOps.property_get("rw.km_fips_status", value, "undefined");
    EXPECT_STREQ(value, "ready");
    // A value meant for what the property no longer reads is not written.
    kNativeOps.property_set("rw.km_fips_status", "error_selftest", "undefined");
    EXPECT_EQ(g_stub_value, "ready");
    kNativeOps.property_set("rw.km_fips_status", "error_selftest", "ready");
    EXPECT_EQ(g_stub_value, "error_selftest");
}

TEST(AndroidPlatform, SharesThePosixClockAndFiles) {
    EXPECT_LT(kNativeOps.clock_nanoseconds(), 1000000000U);
    EXPECT_LT(kNativeOps.open_file("/nonexistent/libzem_km.so"), 0);
    // The property service has no lock: writers go without one.
    EXPECT_LT(kNativeOps.property_lock(), 0);
    EXPECT_LT(kNativeOps.open_device("/nonexistent/random"), 0);
}

}  // namespace
