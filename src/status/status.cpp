// The module status word and the status property under its write rule. The
// status strings and the property's name are read through the exported
// variables at every use: callers may change them.
#include "status/status.h"

#include <string.h>

#include "common/no_cancel.h"
#include "zem_km.h"

namespace zemkm::status {

namespace {

// Plain process-wide word, read and written atomically but relaxed: nothing
// orders other memory by it.
constinit int g_status = ZEMKM_STATUS_UNDEFINED;

// Set once this process is found to run another copy of the library than
// the sealed file: from then on nothing is published.
constinit bool g_refused = false;

bool same(const char *a, const char *b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

// The string that publishes status `s`, or null where nothing is written.
const char *string_of(int s) {
    switch (s) {
        case ZEMKM_STATUS_READY: return KM_FIPS_STATUS_READY;
        case ZEMKM_STATUS_ERROR_INTEGRITY: return KM_FIPS_STATUS_ERROR_INTEGRITY;
        case ZEMKM_STATUS_ERROR_SELFTEST: return KM_FIPS_STATUS_ERROR_SELFTEST;
        case ZEMKM_STATUS_ERROR_PRNG: return KM_FIPS_STATUS_ERROR_PRNG;
        default: return nullptr;
    }
}

// Every writer holds the store's lock from its read of the property to its
// write, so that no other writer's value slips in between; no cancel or
// signal handler may leave the thread's call while it holds the lock.
class WriterLock {
public:
    WriterLock() noexcept : handle_(platform::ops().property_lock()) {}
    ~WriterLock() { platform::ops().property_unlock(handle_); }
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;

private:
    const NoSignals no_signals_;  // constructed first, destroyed last
    int handle_;
};

}  // namespace

int status() noexcept { return __atomic_load_n(&g_status, __ATOMIC_RELAXED); }

void set_status(int s) noexcept { __atomic_store_n(&g_status, s, __ATOMIC_RELAXED); }

void refuse_publishing() noexcept { __atomic_store_n(&g_refused, true, __ATOMIC_RELAXED); }

bool publishing_refused() noexcept { return __atomic_load_n(&g_refused, __ATOMIC_RELAXED); }

void read_property(PropertyValue value) noexcept {
    const NoSignals no_signals;  // the store's descriptors are closed on every way out
    platform::ops().property_get(KM_FIPS_PROPERTY_NAME, value, KM_FIPS_STATUS_UNDEFINED);
}

int status_of(const char *value) noexcept {
    if (same(value, KM_FIPS_STATUS_READY)) return ZEMKM_STATUS_READY;
    if (same(value, KM_FIPS_STATUS_UNDEFINED)) return ZEMKM_STATUS_UNDEFINED;
    if (same(value, KM_FIPS_STATUS_ERROR_INTEGRITY)) return ZEMKM_STATUS_ERROR_INTEGRITY;
    if (same(value, KM_FIPS_STATUS_ERROR_SELFTEST)) return ZEMKM_STATUS_ERROR_SELFTEST;
    if (same(value, KM_FIPS_STATUS_ERROR_PRNG)) return ZEMKM_STATUS_ERROR_PRNG;
    return -1;
}

bool may_publish(const char *value) noexcept {
    return same(value, KM_FIPS_STATUS_UNDEFINED) || same(value, KM_FIPS_STATUS_READY);
}

namespace {

// Writes the string of this process's status when `current_value` opens
// the gate. "ready" is written only over `decided_on`, the value read under
// the lock, and only if that opens the gate too: never over an error, and
// never re-staged or retried, so that a writer held up past the lock's wait
// never writes it over an error that came meanwhile. An error is written
// whatever is there.
void write_gated(const char *current_value, const char *decided_on) {
    if (!may_publish(current_value)) return;
    const int s = status();
    const char *text = string_of(s);
    if (text == nullptr) return;
    if (s == ZEMKM_STATUS_READY && !may_publish(decided_on)) return;
    platform::ops().property_set(KM_FIPS_PROPERTY_NAME, text, s == ZEMKM_STATUS_READY ? decided_on : nullptr);
}

}  // namespace

void publish(const char *current_value) noexcept {
    if (publishing_refused()) return;
    const WriterLock lock;
    PropertyValue now = {};
    if (status() == ZEMKM_STATUS_READY && may_publish(current_value)) read_property(now);
    write_gated(current_value, now);
}

void set_and_publish(int s) noexcept {
    if (publishing_refused()) {
        set_status(s);
        return;
    }
    const WriterLock lock;
    PropertyValue value;
    read_property(value);
    set_status(s);
    write_gated(value, value);
}

int publish_checks(int outcome, const char *current_value) noexcept {
    const WriterLock lock;
    PropertyValue now = {};
    if (outcome == ZEMKM_STATUS_READY) {
        // The checks take a while; an error that another process published
        // meanwhile must not be overwritten with "ready".
        read_property(now);
        if (!may_publish(now)) {
            const int published = status_of(now);
            set_status(published >= 0 ? published : outcome);
            return status();
        }
    }
    set_status(outcome);
    write_gated(current_value, now);
    return outcome;
}

#ifdef ZEMKM_TESTING
void testing::forget_refusal() noexcept { __atomic_store_n(&g_refused, false, __ATOMIC_RELAXED); }
#endif

}  // namespace zemkm::status
