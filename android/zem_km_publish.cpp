// zem_km_publish: the first status query after the device starts, run by
// init (zem_km_publish.rc) before the library's users start. The query runs
// the power-up checks and publishes their outcome; this logs it in one line
// and exits with the module status, which init logs too.
#include <stdio.h>

#include "zem_km.h"

#if __has_include(<android/log.h>) && __has_include(<cutils/properties.h>)
// Where the platform's headers are at hand (a platform tree, android/check),
// the declarations below must agree with them, or this file does not compile.
#include <android/log.h>
#include <cutils/properties.h>
#define ZEMKM_PUBLISH_HEADERS 1
#endif

// The platform's calls, as liblog and libcutils export them.
extern "C" int __android_log_write(int priority, const char *tag, const char *text);
extern "C" int property_get(const char *key, char *value, const char *default_value);

namespace {

constexpr int kLogInfo = 4;
constexpr int kLogError = 6;
constexpr int kPropertyValueMax = 92;
#ifdef ZEMKM_PUBLISH_HEADERS
static_assert(kLogInfo == ANDROID_LOG_INFO && kLogError == ANDROID_LOG_ERROR, "liblog's priorities");
static_assert(kPropertyValueMax == PROPERTY_VALUE_MAX, "the platform's largest property value");
#endif

const char *status_name(int status) {
    switch (status) {
        case 0: return KM_FIPS_STATUS_READY;
        case 1: return KM_FIPS_STATUS_UNDEFINED;
        case 2: return KM_FIPS_STATUS_ERROR_INTEGRITY;
        case 3: return KM_FIPS_STATUS_ERROR_SELFTEST;
        case 4: return KM_FIPS_STATUS_ERROR_PRNG;
        default: return "unknown";
    }
}

}  // namespace

int main() {
    const int status = get_fips_status();
    // Read back: a refused write leaves the property as it was.
    char published[kPropertyValueMax];
    (void)property_get(KM_FIPS_PROPERTY_NAME, published, "");
    published[kPropertyValueMax - 1] = '\0';
    char line[256];
    snprintf(line, sizeof line, "module status %d (%s); %s reads \"%s\"", status, status_name(status),
             KM_FIPS_PROPERTY_NAME, published);
    (void)__android_log_write(status == 0 ? kLogInfo : kLogError, "zem_km_publish", line);
    return status >= 0 && status < 256 ? status : 255;
}
