// The Android platform: the system property service of libcutils. It offers
// no lock and no compare-and-set: a writer's read of the property and its
// write stay two steps against other processes.
#include "platform/posix.h"

#if __has_include(<cutils/properties.h>)
// Where the platform's header is at hand (a platform tree, android/check),
// the declarations below must agree with it, or this file does not compile.
#include <cutils/properties.h>
static_assert(PROPERTY_VALUE_MAX == zemkm::platform::kPropertyValueMax,
              "the property value buffer must be the platform's largest value");
#endif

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
    .property_get = get,
    .property_set = set,
    .property_lock = posix::no_lock,
    .property_unlock = posix::no_unlock,
    .clock_nanoseconds = posix::clock_nanoseconds,
    .open_device = posix::open_device,
    .read_device = posix::read_device,
    .close_device = posix::close_device,
    .open_file = posix::open_file,
    .file_size = posix::file_size,
    .read_file = posix::read_file,
    .close_file = posix::close_file,
};

}  // namespace zemkm::platform
