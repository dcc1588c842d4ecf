/*
 * Keeps the module status in a process-wide word and translates it to and from the strings of a
 * system property, through which processes share it. The property is written only when the value
 * read beforehand was "ready" or "undefined", so an error seen there is not overwritten. Setting
 * the word has no such condition, so word and property can differ.
 */
#include "module/status.h"

#include <string.h>

#include "zem_km.h"

constinit const char *KM_FIPS_STATUS_READY = "ready";
constinit const char *KM_FIPS_STATUS_UNDEFINED = "undefined";
constinit const char *KM_FIPS_STATUS_ERROR_INTEGRITY = "error_integrity";
constinit const char *KM_FIPS_STATUS_ERROR_SELFTEST = "error_selftest";
constinit const char *KM_FIPS_STATUS_ERROR_PRNG = "error_continuity";
constinit const char *KM_FIPS_PROPERTY_NAME = "rw.km_fips_status";

namespace zemkm::module {

namespace {

// Plain process-wide word, read and written atomically but relaxed: nothing
// orders other memory by it.
constinit int g_status = ZEMKM_STATUS_UNDEFINED;

// Null equals nothing, not even null, so a null value is unrecognised and blocks publishing.
bool same(const char *a, const char *b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

// The string that publishes status `s`, or null where nothing is written.
const char *string_of(int s) {
    switch (s) {
        case ZEMKM_STATUS_READY: return KM_FIPS_STATUS_READY;
        case ZEMKM_STATUS_ERROR_INTEGRITY: return KM_FIPS_STATUS_ERROR_INTEGRITY;
        case ZEMKM_STATUS_ERROR_SELFTEST: return KM_FIPS_STATUS_ERROR_SELFTEST;
        case ZEMKM_STATUS_ERROR_PRNG: return KM_FIPS_STATUS_ERROR_PRNG;
        // ZEMKM_STATUS_UNDEFINED ends here too, and update_system_property() then leaves the
        // property as it is.
        default: return nullptr;
    }
}

}  // namespace

int status() noexcept { return __atomic_load_n(&g_status, __ATOMIC_RELAXED); }

void set_status(int s) noexcept { __atomic_store_n(&g_status, s, __ATOMIC_RELAXED); }

void read_property(PropertyValue value) noexcept {
    // With this fallback a property that was never set reads as "undefined", which makes query()
    // run the checks.
    platform::ops().property_get(KM_FIPS_PROPERTY_NAME, value, KM_FIPS_STATUS_UNDEFINED);
}

int status_of(const char *value) noexcept {
    if (same(value, KM_FIPS_STATUS_READY)) return ZEMKM_STATUS_READY;
    if (same(value, KM_FIPS_STATUS_UNDEFINED)) return ZEMKM_STATUS_UNDEFINED;
    if (same(value, KM_FIPS_STATUS_ERROR_INTEGRITY)) return ZEMKM_STATUS_ERROR_INTEGRITY;
    if (same(value, KM_FIPS_STATUS_ERROR_SELFTEST)) return ZEMKM_STATUS_ERROR_SELFTEST;
    if (same(value, KM_FIPS_STATUS_ERROR_PRNG)) return ZEMKM_STATUS_ERROR_PRNG;
    // query() takes a negative result as unrecognised and keeps the process's own status.
    return -1;
}

bool may_publish(const char *value) noexcept {
    return same(value, KM_FIPS_STATUS_UNDEFINED) || same(value, KM_FIPS_STATUS_READY);
}

}  // namespace zemkm::module

using namespace zemkm;

extern "C" void update_system_property(const char *current_value) {
    if (!module::may_publish(current_value)) return;
    const char *text = module::string_of(module::status());
    if (text != nullptr) platform::ops().property_set(KM_FIPS_PROPERTY_NAME, text);
}

extern "C" void setzem_km_fips_status(int status) {
    module::PropertyValue value;
    module::read_property(value);
    // The word changes even if the value just read is an error and the property is then left
    // alone.
    module::set_status(status);
    update_system_property(value);
}
