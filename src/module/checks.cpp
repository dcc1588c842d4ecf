// The power-up checks and the status query that runs them.
#include "module/checks.h"

#include "module/integrity.h"
#include "module/selftest.h"
#include "module/status.h"
#include "zem_km.h"

namespace zemkm::module {

namespace {

// All four self-tests run whatever the earlier ones return; the integrity
// check runs only when they all pass.
void run_checks() {
    bool failed = false;
    for (SelfTest test : kPowerUpTests) {
        if (test() != ZEMKM_SELFTEST_PASS) failed = true;
    }
    if (failed) {
        set_status(ZEMKM_STATUS_ERROR_SELFTEST);
        return;
    }
    set_status(ZEMKM_STATUS_READY);
    if (check_library_file() != ZEMKM_INTEGRITY_OK) set_status(ZEMKM_STATUS_ERROR_INTEGRITY);
}

}  // namespace

int query() noexcept {
    PropertyValue value;
    read_property(value);
    const int published = status_of(value);
    if (published < 0) return status();  // unrecognised: changes nothing
    if (published != ZEMKM_STATUS_UNDEFINED) {
        set_status(published);
        return published;
    }

    set_status(ZEMKM_STATUS_UNDEFINED);
    run_checks();

    if (status() == ZEMKM_STATUS_READY) {
        // The checks take a while; an error that another process published
        // meanwhile must not be overwritten with "ready".
        PropertyValue now;
        read_property(now);
        if (!may_publish(now)) {
            const int s = status_of(now);
            if (s >= 0) set_status(s);
            return status();
        }
    }
    publish(value);
    return status();
}

void all_checks(const char *current_value) noexcept {
    run_checks();
    publish(current_value);
}

}  // namespace zemkm::module
