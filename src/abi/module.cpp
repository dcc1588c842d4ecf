// Module status: the status strings, the status word and property, the
// status query and the power-up checks.
#include "power_up/checks.h"
#include "power_up/integrity.h"
#include "status/status.h"
#include "zem_km.h"

using namespace zemkm;

// The strings are const but the pointers are not, so a caller can point them elsewhere. constinit
// sets them at compile time, before any constructor in the process could read them.
constinit const char *KM_FIPS_STATUS_READY = "ready";
constinit const char *KM_FIPS_STATUS_UNDEFINED = "undefined";
constinit const char *KM_FIPS_STATUS_ERROR_INTEGRITY = "error_integrity";
constinit const char *KM_FIPS_STATUS_ERROR_SELFTEST = "error_selftest";
constinit const char *KM_FIPS_STATUS_ERROR_PRNG = "error_continuity";
constinit const char *KM_FIPS_PROPERTY_NAME = "rw.km_fips_status";

// Every call that may publish first finds whether this process runs another
// copy of the library, which publishes nothing.
extern "C" void setzem_km_fips_status(int status) {
    (void)power_up::runs_other_file();
    status::set_and_publish(status);
}

extern "C" void update_system_property(const char *current_value) {
    (void)power_up::runs_other_file();
    status::publish(current_value);
}

// Gives the same answer that the gated entries compare with ZEMKM_STATUS_READY.
extern "C" int get_fips_status(void) { return power_up::query(); }

extern "C" void _all_checks(const char *current_value) { power_up::all_checks(current_value); }

// Only the code of the check's result crosses the C interface.
extern "C" int integrity_check(void) { return power_up::check_library_file().code; }
