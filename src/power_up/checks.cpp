// The power-up checks and the status query that runs them.
#include "power_up/checks.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "common/no_cancel.h"
#include "platform/platform.h"
#include "power_up/integrity.h"
#include "power_up/selftest.h"
#include "status/status.h"
#include "zem_km.h"

namespace zemkm::power_up {

namespace {

// All four self-tests run whatever the earlier ones return; the integrity
// check runs only when they all pass. The outcome is the status to take: 0,
// 2 or 3, or 1 when the library file could not be read for a reason of the
// moment, which says nothing about the file.
int run_checks() {
    bool failed = false;
    for (SelfTest test : kPowerUpTests) {
        if (test() != ZEMKM_SELFTEST_PASS) failed = true;
    }
    if (failed) return ZEMKM_STATUS_ERROR_SELFTEST;
    const Integrity file = check_library_file();
    if (file.code == ZEMKM_INTEGRITY_OK) return ZEMKM_STATUS_READY;
    return file.transient ? ZEMKM_STATUS_UNDEFINED : ZEMKM_STATUS_ERROR_INTEGRITY;
}

// One run of the checks at a time in this process. The runner's word holds
// the id of the thread that runs them (0: none). A thread that left a run
// without ending it (a signal handler that jumped out of it with longjmp)
// would hold it for ever: a waiter takes it over when its holder is this
// very thread or no thread of this process (gone, or a thread of the parent
// of a child forked meanwhile), or once it has waited kRunWaitSeconds.
// `g_runs` counts the runs completed and `g_outcome` is the latest one's,
// both written by the runner only.
constinit int g_runner = 0;
constinit unsigned g_runs = 0;
constinit int g_outcome = ZEMKM_STATUS_UNDEFINED;

// Far beyond what the checks take (under a millisecond here, tens where the
// CPU is emulated), so that only a turn that no run will end is taken over.
constexpr long kRunWaitSeconds = 1;

bool holds_no_run(int owner, int self) {
    if (owner == self) return true;
    errno = 0;
    return tgkill(getpid(), owner, 0) != 0 && errno == ESRCH;
}

void start_run() {
    const int self = static_cast<int>(gettid());
    struct timespec since = {};
    for (unsigned tries = 0;; ++tries) {
        int owner = 0;
        if (__atomic_compare_exchange_n(&g_runner, &owner, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        bool take = holds_no_run(owner, self);
        // The checks take milliseconds: yield at first, then sleep briefly.
        if (!take && tries < 64) {
            (void)sched_yield();
            continue;
        }
        if (!take) {
            struct timespec now = {};
            (void)clock_gettime(CLOCK_MONOTONIC, &now);
            if (since.tv_sec == 0 && since.tv_nsec == 0) since = now;
            take = now.tv_sec - since.tv_sec > kRunWaitSeconds ||
                   (now.tv_sec - since.tv_sec == kRunWaitSeconds && now.tv_nsec >= since.tv_nsec);
        }
        if (take && __atomic_compare_exchange_n(&g_runner, &owner, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return;
        }
        if (!take) {
            const struct timespec pause = {0, 200000};  // 0.2 ms
            (void)nanosleep(&pause, nullptr);
        }
    }
}

// A runner whose turn was taken over meanwhile leaves the new holder's.
void end_run() {
    int self = static_cast<int>(gettid());
    (void)__atomic_compare_exchange_n(&g_runner, &self, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

// The outcome of the latest run, kept while the property reads "undefined"
// (or has no value) after that run's write: this process may not write the
// property (the set refused by the platform's policy or the store's
// permissions), and running the checks again would change nothing. -1: none.
constinit int g_kept = -1;

void keep_if_unpublished(int outcome) {
    if (outcome == ZEMKM_STATUS_UNDEFINED) return;  // nothing was written: a later query tries again
    status::PropertyValue after;
    status::read_property(after);
    if (status::status_of(after) == ZEMKM_STATUS_UNDEFINED) __atomic_store_n(&g_kept, outcome, __ATOMIC_RELEASE);
}

void forget_kept() {
    if (__atomic_load_n(&g_kept, __ATOMIC_RELAXED) >= 0) __atomic_store_n(&g_kept, -1, __ATOMIC_RELAXED);
}

// Runs the checks for a query that read `value` ("undefined" or no value)
// when `runs` runs had completed, or, if one completed since, takes its
// outcome: every query that runs or waits for the checks returns what they
// found, whatever other threads do to the status word meanwhile.
int checks_for(const char *value, unsigned runs) {
    start_run();
    if (__atomic_load_n(&g_runs, __ATOMIC_ACQUIRE) != runs) {
        const int outcome = __atomic_load_n(&g_outcome, __ATOMIC_RELAXED);
        end_run();
        return outcome;
    }
    status::set_status(ZEMKM_STATUS_UNDEFINED);
    int outcome = run_checks();
    if (outcome == ZEMKM_STATUS_UNDEFINED) {
        status::set_status(outcome);  // nothing is published: a later query tries again
    } else {
        outcome = status::publish_checks(outcome, value);
        keep_if_unpublished(outcome);
    }
    __atomic_store_n(&g_outcome, outcome, __ATOMIC_RELAXED);
    __atomic_store_n(&g_runs, runs + 1, __ATOMIC_RELEASE);
    end_run();
    return outcome;
}

// Whether this process runs the code of the sealed file: 0 not known yet,
// then kSealedFile or kOtherFile. Racing first queries find alike.
constexpr int kSealedFile = 1, kOtherFile = 2;
constinit int g_image = 0;

}  // namespace

// A copy of the library loaded from elsewhere (a directory on
// LD_LIBRARY_PATH, say) would check the sealed file and take its verdict for
// its own. It runs nothing, publishes nothing and is refused: another copy
// is no evidence that the installed file changed.
bool runs_other_file() noexcept {
    int image = __atomic_load_n(&g_image, __ATOMIC_RELAXED);
    if (image == 0) {
        const NoSignals no_signals;  // the process's map is closed on every way out
        image = platform::ops().runs_from_other_file(library_path()) ? kOtherFile : kSealedFile;
        if (image == kOtherFile) status::refuse_publishing();
        __atomic_store_n(&g_image, image, __ATOMIC_RELAXED);
    }
    return image == kOtherFile;
}

int query() noexcept {
    // Nothing here may be left half-done: the runner's word, the store's
    // lock, an open file.
    const NoCancel no_cancel;
    if (runs_other_file()) {
        status::set_status(ZEMKM_STATUS_ERROR_INTEGRITY);
        return ZEMKM_STATUS_ERROR_INTEGRITY;
    }
    // Taken before the property is read: a run that ends after this point
    // may have published after the read, and its outcome is this query's.
    const unsigned runs = __atomic_load_n(&g_runs, __ATOMIC_ACQUIRE);
    status::PropertyValue value;
    status::read_property(value);
    const int published = status::status_of(value);
    if (published != ZEMKM_STATUS_UNDEFINED) forget_kept();
    if (published < 0) return status::status();  // unrecognised: changes nothing
    if (published != ZEMKM_STATUS_UNDEFINED) {
        status::set_status(published);
        return published;
    }
    const int kept = __atomic_load_n(&g_kept, __ATOMIC_ACQUIRE);
    if (kept >= 0) {
        status::set_status(kept);
        return kept;
    }
    return checks_for(value, runs);
}

// Goes by the value given alone: status 1 (the file unreadable for now)
// publishes nothing.
void all_checks(const char *current_value) noexcept {
    const NoCancel no_cancel;
    if (runs_other_file()) {
        status::set_status(ZEMKM_STATUS_ERROR_INTEGRITY);
        return;
    }
    status::set_status(run_checks());
    status::publish(current_value);
}

#ifdef ZEMKM_TESTING
void testing::forget_image() noexcept {
    __atomic_store_n(&g_image, 0, __ATOMIC_RELAXED);
    status::testing::forget_refusal();
}
void testing::forget_kept_outcome() noexcept { forget_kept(); }
#endif

}  // namespace zemkm::power_up
