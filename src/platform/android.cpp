// The Android platform: the system property service of libcutils.
#include "platform/posix.h"

// libcutils' property calls, as the platform exports them.
extern "C" int property_get(const char *key, char *value, const char *default_value);
extern "C" int property_set(const char *key, const char *value);

namespace zemkm::platform {

namespace {

void get(const char *name, char value[kPropertyValueMax], const char *fallback) {
    (void)::property_get(name, value, fallback);
    value[kPropertyValueMax - 1] = '\0';
}

void set(const char *name, const char *value) { (void)::property_set(name, value); }

}  // namespace

constinit const Ops kNativeOps = {
    get, set, posix::clock_nanoseconds, posix::open_device, posix::read_device, posix::close_device, posix::open_file,
};

}  // namespace zemkm::platform
