// The power-up checks and the status query that runs them.
#include "module/selftest.h"
#include "module/status.h"
#include "zem_km.h"

using namespace zemkm;

namespace {

// All four self-tests run whatever the earlier ones return; the integrity
// check runs only when they all pass.
void run_checks() {
    bool failed = false;
    for (module::SelfTest test : module::kPowerUpTests) {
        if (test() != 0) failed = true;
    }
    if (failed) {
        module::set_status(ZEMKM_STATUS_ERROR_SELFTEST);
        return;
    }
    module::set_status(ZEMKM_STATUS_READY);
    if (integrity_check() != 0) module::set_status(ZEMKM_STATUS_ERROR_INTEGRITY);
}

}  // namespace

extern "C" int get_fips_status(void) {
    module::PropertyValue value;
    module::read_property(value);
    const int published = module::status_of(value);
    if (published < 0) return module::status();  // unrecognised: changes nothing
    if (published != ZEMKM_STATUS_UNDEFINED) {
        module::set_status(published);
        return published;
    }

    module::set_status(ZEMKM_STATUS_UNDEFINED);
    run_checks();

    if (module::status() == ZEMKM_STATUS_READY) {
        // The checks take a while; an error that another process published
        // meanwhile must not be overwritten with "ready".
        module::PropertyValue now;
        module::read_property(now);
        if (!module::may_publish(now)) {
            const int s = module::status_of(now);
            if (s >= 0) module::set_status(s);
            return module::status();
        }
    }
    update_system_property(value);
    return module::status();
}

extern "C" void _all_checks(const char *current_value) {
    run_checks();
    update_system_property(current_value);
}
