// The Android platform: the system property service of libcutils. It offers
// no lock and no compare-and-set: a writer's read of the property and its
// write stay two steps against other processes.
#include <string.h>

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

// Without a compare-and-set, the check of `expected` and the write are two
// steps: it narrows the window, it does not close it.
void set(const char *name, const char *value, const char *expected) {
    if (expected != nullptr) {
        char now[kPropertyValueMax];
        get(name, now, expected);
        if (strcmp(now, expected) != 0) return;
    }
    (void)::property_set(name, value);
}

constexpr Ops kAndroid = posix::with_store(get, set, posix::no_lock, posix::no_unlock);

}  // namespace

constinit const Ops kNativeOps = kAndroid;
#ifdef ZEMKM_TESTING
constinit const Ops kTestingOps = posix::for_test_program(kAndroid);
#endif

}  // namespace zemkm::platform
