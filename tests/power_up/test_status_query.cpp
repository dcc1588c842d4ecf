// The status query and the on-demand checks: what each property value makes
// them run, set and publish, and how they behave beside other processes.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_property.h"
#include "platform/platform.h"
#include "power_up.h"
#include "power_up/checks.h"
#include "power_up/integrity.h"
#include "status/status.h"
#include "support/instrumented.h"
#include "support/temp_dir.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace {

using namespace zemkm::power_up;
using namespace zemkm::status;
using zemkm::test::PowerUp;
using zemkm::test::set_status_property;
using zemkm::test::status_property;
using Writes = std::vector<std::string>;

TEST_F(PowerUp, FirstQueryRunsEveryCheckInOrderAndPublishesReady) {
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_READY);
    EXPECT_EQ(log, kAllChecks);
    EXPECT_EQ(results, (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(fake.file_path, library_path());
    EXPECT_STREQ(library_path(), ZEMKM_LIBRARY_PATH_DEFAULT);
    EXPECT_EQ(fake.property_sets, Writes{"ready"});
    EXPECT_EQ(status_property(), "ready");

    // Later queries read the property once and run nothing.
    log.clear();
    const int gets = fake.property_gets;
    set_status(ZEMKM_STATUS_ERROR_SELFTEST);
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_READY);
    EXPECT_EQ(status(), ZEMKM_STATUS_READY);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(fake.property_gets, gets + 1);
    EXPECT_EQ(fake.property_sets.size(), 1u);
}

// A process whose library code came from another file than the sealed one
// (a copy on LD_LIBRARY_PATH) is refused at every query, whatever the
// property says, runs nothing and publishes nothing: another copy is no
// evidence about the installed file. The look is taken once per process.
TEST_F(PowerUp, ACopyLoadedFromAnotherFileIsRefusedAndPublishesNothing) {
    fake.other_file = true;
    for (const char *stored : {"", "undefined", "ready", "error_selftest"}) {
        SCOPED_TRACE(std::string("property \"") + stored + "\"");
        set_status_property(stored);
        fake.property_gets = 0;
        EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_ERROR_INTEGRITY);
        EXPECT_EQ(status(), ZEMKM_STATUS_ERROR_INTEGRITY);
        _all_checks(KM_FIPS_STATUS_UNDEFINED);
        EXPECT_EQ(status(), ZEMKM_STATUS_ERROR_INTEGRITY);
        char password[] = "a password";
        unsigned char dek[ZEMKM_DEK_SIZE], edk[ZEMKM_EDK_SIZE];
        EXPECT_EQ(create_EDK(dek, edk, password), ZEMKM_E_NOT_READY);
        EXPECT_EQ(fake.property_gets, 0);
        EXPECT_EQ(status_property(), stored);
    }
    EXPECT_TRUE(log.empty()) << "checks ran";
    EXPECT_TRUE(fake.property_sets.empty());
    EXPECT_EQ(fake.file_opens, 0);

    // Nor through the calls that publish without a query, made first.
    zemkm::power_up::testing::forget_image();
    set_status_property("undefined");
    setzem_km_fips_status(ZEMKM_STATUS_ERROR_SELFTEST);
    EXPECT_EQ(status(), ZEMKM_STATUS_ERROR_SELFTEST);
    set_status(ZEMKM_STATUS_READY);
    update_system_property(KM_FIPS_STATUS_UNDEFINED);
    ZEMKM_PRNG_CTX ctx = {};
    unsigned char block[48] = {1}, out[16];
    EXPECT_EQ(_ZEMKM_PRNG_get16(&ctx, out, block), ZEMKM_OK);
    EXPECT_EQ(_ZEMKM_PRNG_get16(&ctx, out, block), ZEMKM_E_RNG);  // the continuity test fails
    unsigned char seed[1] = {};
    EXPECT_EQ(_ZEMKM_PRNG_init(&ctx, seed, 0), ZEMKM_E_RNG);  // the key/seed test fails
    EXPECT_TRUE(fake.property_sets.empty());
    EXPECT_EQ(status_property(), "undefined");
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_ERROR_INTEGRITY);

    // Known once: the file a process runs from does not change under it.
    fake.other_file = false;
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_ERROR_INTEGRITY);
    zemkm::power_up::testing::forget_image();
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_READY) << "the checks ran on \"undefined\"";
}

struct PropertyRow {
    const char *name;
    std::optional<std::string> stored;  // nullopt: no property file at all
    int status_before;
    int returns;
    bool runs_checks;
    Writes writes;
    std::string after;  // the property afterwards
};

void PrintTo(const PropertyRow &row, std::ostream *os) { *os << row.name; }

class StatusQuery : public PowerUp, public ::testing::WithParamInterface<PropertyRow> {};

TEST_P(StatusQuery, ActsOnTheValueRead) {
    const PropertyRow &row = GetParam();
    if (row.stored) set_status_property(*row.stored);
    set_status(row.status_before);

    EXPECT_EQ(get_fips_status(), row.returns);
    EXPECT_EQ(status(), row.returns);
    EXPECT_EQ(log, row.runs_checks ? kAllChecks : std::vector<std::string>{});
    EXPECT_EQ(fake.property_sets, row.writes);
    EXPECT_EQ(status_property(), row.after);
}

INSTANTIATE_TEST_SUITE_P(
    PropertyValues, StatusQuery,
    ::testing::Values(PropertyRow{"NoValue", std::nullopt, 1, 0, true, {"ready"}, "ready"},
                      PropertyRow{"EmptyValue", "", 1, 0, true, {"ready"}, "ready"},
                      PropertyRow{"Undefined", "undefined", 3, 0, true, {"ready"}, "ready"},
                      PropertyRow{"Ready", "ready", 3, 0, false, {}, "ready"},
                      PropertyRow{"ErrorIntegrity", "error_integrity", 0, 2, false, {}, "error_integrity"},
                      PropertyRow{"ErrorSelftest", "error_selftest", 0, 3, false, {}, "error_selftest"},
                      PropertyRow{"ErrorContinuity", "error_continuity", 0, 4, false, {}, "error_continuity"},
                      PropertyRow{"UnrecognisedInAFreshProcess", "error", 1, 1, false, {}, "error"},
                      PropertyRow{"OtherLetterCaseInAFreshProcess", "READY", 1, 1, false, {}, "READY"},
                      PropertyRow{"UnrecognisedAfterReady", "ready ", 0, 0, false, {}, "ready "},
                      PropertyRow{"UnrecognisedAfterASetterValue", "undefined\n", 7, 7, false, {}, "undefined\n"}),
    zemkm::test::ByName());

// _all_checks runs everything whatever it is given, and writes only when
// handed "undefined" or "ready"; it reads the property only to write
// "ready", which never lands over an error.
struct AllChecksRow {
    const char *name;
    std::optional<std::string> stored;
    const char *given;
    bool breaks_selftest;
    bool file_missing;
    int status_after;
    Writes writes;
    std::string after;
};

void PrintTo(const AllChecksRow &row, std::ostream *os) { *os << row.name; }

class AllChecks : public PowerUp, public ::testing::WithParamInterface<AllChecksRow> {};

TEST_P(AllChecks, RunsEverythingAndPublishesByTheValueGiven) {
    const AllChecksRow &row = GetParam();
    if (row.stored) set_status_property(*row.stored);
    const unsigned char wrong[32] = {};
    if (row.breaks_selftest) kSha256Expected = wrong;
    if (row.file_missing) library = dir.file("missing");
    set_status(ZEMKM_STATUS_ERROR_PRNG);

    _all_checks(row.given);
    EXPECT_EQ(log, row.breaks_selftest ? kAllTests : kAllChecks);
    const bool would_write_ready = row.status_after == ZEMKM_STATUS_READY && zemkm::status::may_publish(row.given);
    EXPECT_EQ(fake.property_gets, would_write_ready ? 1 : 0);
    EXPECT_EQ(status(), row.status_after);
    EXPECT_EQ(fake.property_sets, row.writes);
    EXPECT_EQ(status_property(), row.after);
}

INSTANTIATE_TEST_SUITE_P(
    GivenValues, AllChecks,
    ::testing::Values(
        AllChecksRow{"ReadyStillPassing", "ready", "ready", false, false, 0, {"ready"}, "ready"},
        AllChecksRow{"ReadyThenASelfTestFails", "ready", "ready", true, false, 3, {"error_selftest"}, "error_selftest"},
        AllChecksRow{
            "ReadyThenTheFileIsGone", "ready", "ready", false, true, 2, {"error_integrity"}, "error_integrity"},
        AllChecksRow{"Undefined", std::nullopt, "undefined", false, false, 0, {"ready"}, "ready"},
        AllChecksRow{"UndefinedOverAStoredError", "error_selftest", "undefined", false, false, 0, {}, "error_selftest"},
        AllChecksRow{"ErrorString", "error_integrity", "error_integrity", false, false, 0, {}, "error_integrity"},
        AllChecksRow{"ErrorStringWithAFailingSelfTest",
                     "error_integrity",
                     "error_selftest",
                     true,
                     false,
                     3,
                     {},
                     "error_integrity"},
        AllChecksRow{"Unrecognised", std::nullopt, "bogus", false, false, 0, {}, ""},
        AllChecksRow{"Null", std::nullopt, nullptr, false, true, 2, {}, ""}),
    zemkm::test::ByName());

// Another process publishing while this one's first query runs its checks:
// an error it published stays and is what the query returns.
struct Meanwhile {
    const char *name;
    std::string published;
    int returns;
    Writes writes;
};

void PrintTo(const Meanwhile &row, std::ostream *os) { *os << row.name; }

class PublishedMeanwhile : public PowerUp, public ::testing::WithParamInterface<Meanwhile> {};

TEST_P(PublishedMeanwhile, AnErrorIsNeverOverwrittenWithReady) {
    const std::string published = GetParam().published;
    after_test = [published](int i) {
        if (i == 3) set_status_property(published);
    };
    EXPECT_EQ(get_fips_status(), GetParam().returns);
    EXPECT_EQ(log, kAllChecks);
    EXPECT_EQ(status(), GetParam().returns);
    EXPECT_EQ(fake.property_sets, GetParam().writes);
    const std::string want = GetParam().writes.empty() ? GetParam().published : "ready";
    EXPECT_EQ(status_property(), want);
}

INSTANTIATE_TEST_SUITE_P(OtherProcess, PublishedMeanwhile,
                         ::testing::Values(Meanwhile{"ErrorContinuity", "error_continuity", 4, {}},
                                           Meanwhile{"ErrorIntegrity", "error_integrity", 2, {}},
                                           Meanwhile{"Unrecognised", "bogus", 0, {}},
                                           Meanwhile{"Ready", "ready", 0, {"ready"}},
                                           Meanwhile{"Undefined", "undefined", 0, {"ready"}}),
                         zemkm::test::ByName());

// Two processes both find the fresh store empty and both run the checks:
// each holds the other back until both are past their first read.
TEST_F(PowerUp, TwoProcessesRacingOnTheFirstQueryBothEndReady) {
    int arrived[2], go[2];
    ASSERT_EQ(pipe(arrived), 0);
    ASSERT_EQ(pipe(go), 0);
    after_test = [&](int i) {
        if (i != 3) return;
        char c = 'x';
        if (write(arrived[1], &c, 1) != 1) _exit(90);
        if (read(go[0], &c, 1) != 0) _exit(91);  // end of file: both are here
    };

    pid_t kids[2];
    for (pid_t &kid : kids) {
        kid = fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            close(go[1]);
            const int s = get_fips_status();
            _exit(s == 0 && status_property() == "ready" ? 0 : 10 + s);
        }
    }
    close(go[0]);
    close(arrived[1]);  // a child that dies early ends the wait below
    char two[2];
    size_t got = 0;
    for (ssize_t n; got < 2 && (n = read(arrived[0], two + got, 2 - got)) > 0;) got += static_cast<size_t>(n);
    EXPECT_EQ(got, 2u);
    close(go[1]);
    for (pid_t kid : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(kid, &st, 0), kid);
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
    close(arrived[0]);
    EXPECT_EQ(status_property(), "ready");
}

// Another process publishes "error_continuity" while this one's first query
// is between its second read of the property and its write of "ready", with
// 20 ms of delay injected there: the other writer waits for the write, and
// the error is what the property ends with, in every run.
TEST_F(PowerUp, AnErrorPublishedWhileReadyIsWrittenIsKept) {
    const int runs = zemkm::test::under_valgrind() ? 5 : 25;
    int kept = 0;
    for (int run = 0; run < runs; ++run) {
        zemkm::test::TempDir store;
        setenv("ZEMKM_PROPERTY_DIR", store.path().c_str(), 1);
        set_status(ZEMKM_STATUS_UNDEFINED);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            zemkm::platform::set_ops(nullptr);
            char c = 0;
            if (read(go[0], &c, 1) != 1) _exit(90);
            setzem_km_fips_status(ZEMKM_STATUS_ERROR_PRNG);
            _exit(0);
        }
        close(go[0]);
        fake.before_property_set = [&go](const char *, const char *value) {
            if (std::string(value) != "ready") return;
            if (write(go[1], "x", 1) != 1) ADD_FAILURE() << "the other process is gone";
            usleep(20 * 1000);
        };
        EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_READY);
        fake.before_property_set = nullptr;
        close(go[1]);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        if (status_property() == "error_continuity") ++kept;
        EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_ERROR_PRNG);
    }
    EXPECT_EQ(kept, runs);
}

// A child forked while another thread of its parent runs the checks has no
// such thread: its first query runs the checks itself instead of waiting
// for ever, and the parent's runner finishes as usual.
TEST_F(PowerUp, AChildForkedWhileAThreadRunsTheChecksRunsThemItself) {
    const pid_t parent = getpid();
    int inside[2], resume[2];
    ASSERT_EQ(pipe(inside), 0);
    ASSERT_EQ(pipe(resume), 0);
    after_test = [&](int i) {
        if (i != 3 || getpid() != parent) return;
        char c = 'x';
        if (write(inside[1], &c, 1) != 1 || read(resume[0], &c, 1) != 1) ADD_FAILURE() << "pipe";
    };
    // A bare pthread: the heap holds nothing of it that the child, which
    // has no such thread, would report as lost under valgrind.
    int runner_result = -100;
    pthread_t runner;
    ASSERT_EQ(pthread_create(
                  &runner, nullptr,
                  [](void *result) -> void * {
                      *static_cast<int *>(result) = get_fips_status();
                      return nullptr;
                  },
                  &runner_result),
              0);
    char c = 0;
    ASSERT_EQ(read(inside[0], &c, 1), 1);  // the runner is inside the checks

    fflush(nullptr);
    const pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) _exit(get_fips_status() == ZEMKM_STATUS_READY && status_property() == "ready" ? 0 : 10);
    int st = 0;
    EXPECT_EQ(waitpid(kid, &st, 0), kid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    ASSERT_EQ(write(resume[1], "x", 1), 1);
    pthread_join(runner, nullptr);
    EXPECT_EQ(runner_result, ZEMKM_STATUS_READY);
    EXPECT_EQ(status_property(), "ready");
    for (int fd : {inside[0], inside[1], resume[0], resume[1]}) close(fd);
}

// A process that may not write the property (the platform's policy refuses
// the set, or the store's permissions do) runs the checks once and keeps
// their outcome while the property holds no value; once it has read another
// value, it runs them again the next time the property holds none.
TEST_F(PowerUp, AProcessThatCannotPublishRunsTheChecksOnce) {
    fake.sets_refused = true;
    const auto runs = [this] { return std::count(log.begin(), log.end(), "integrity"); };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_READY);
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(fake.property_sets, Writes{"ready"}) << "one attempt to publish";
    set_status_property("undefined");  // no value still: nothing changed
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_READY);
    EXPECT_EQ(runs(), 1);

    set_status_property("error_selftest");  // another process published
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_ERROR_SELFTEST);
    set_status_property("");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_READY);
    EXPECT_EQ(runs(), 2) << "ran again once after the property changed";

    // An outcome that says nothing of the file (out of descriptors) is not
    // kept: the next query tries again.
    zemkm::power_up::testing::forget_kept_outcome();
    open_library = [] {
        errno = EMFILE;
        return -1;
    };
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_UNDEFINED);
    open_library = nullptr;
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_READY);
    EXPECT_EQ(runs(), 4);
}

// The same where the store's permissions refuse the write: a process of
// another user than the store's (nobody, when the suite runs as root), or
// a store without write permission.
TEST_F(PowerUp, AProcessThatMayNotWriteTheStoreRunsTheChecksOnce) {
    const std::string store = getenv("ZEMKM_PROPERTY_DIR");
    for (const std::string &d : {dir.path(), store}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(chmod(library.c_str(), 0644), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 ? setresuid(65534, 65534, 65534) != 0 : chmod(store.c_str(), 0555) != 0) _exit(90);
        int wrong = 0;
        for (int i = 0; i < 5; ++i) wrong += get_fips_status() != ZEMKM_STATUS_READY;
        const long runs = std::count(log.begin(), log.end(), "integrity");
        _exit(wrong != 0 ? 91 : !status_property().empty() ? 92 : static_cast<int>(runs));
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1) << "runs of the checks, or 9x: a query or the store went wrong";
    (void)chmod(store.c_str(), 0755);
}

// In a child: stops it the first time it reaches the named point of a
// write to the store.
const char *g_stop_at = "";
void stop_here(const char *point) {
    static bool stopped = false;
    if (stopped || strcmp(point, g_stop_at) != 0) return;
    stopped = true;
    raise(SIGSTOP);
}

struct ReadyWriter {
    const char *name;
    void (*write)();
};

// Each kind of "ready" writer, and as the control the write as it was: under
// the lock, but whatever came before, and retried when its staging file is
// removed.
const ReadyWriter kReadyWriters[] = {
    {"the status query", [] { (void)get_fips_status(); }},
    {"_all_checks", [] { _all_checks(KM_FIPS_STATUS_UNDEFINED); }},
    {"update_system_property",
     [] {
         set_status(ZEMKM_STATUS_READY);
         update_system_property(KM_FIPS_STATUS_UNDEFINED);
     }},
    {"setzem_km_fips_status", [] { setzem_km_fips_status(ZEMKM_STATUS_READY); }},
    {"the old write (control)",
     [] {
         const int lock = zemkm::platform::host::property_lock();
         zemkm::platform::host::property_set(KM_FIPS_PROPERTY_NAME, KM_FIPS_STATUS_READY, nullptr);
         zemkm::platform::host::property_unlock(lock);
     }},
};

bool is_control(const ReadyWriter &w) { return strstr(w.name, "control") != nullptr; }

// Each kind of "ready" writer stopped at each step of its write while
// another process publishes an error past it (waiting out the lock), then
// let go on: the error stays, every round. The control lands every time.
TEST_F(PowerUp, AStoppedReadyWriterOfEachKindNeverLandsOverALaterError) {
    namespace host = zemkm::platform::host;
    const int rounds = zemkm::test::under_valgrind() ? 1 : 4;
    const std::string file = std::string(getenv("ZEMKM_PROPERTY_DIR")) + "/" + KM_FIPS_PROPERTY_NAME;
    for (const ReadyWriter &w : kReadyWriters) {
        const bool control = is_control(w);
        for (const char *point : {"locked", "staged", "compared"}) {
            SCOPED_TRACE(std::string(w.name) + " stopped once " + point);
            int landed = 0;
            for (int round = 0; round < rounds; ++round) {
                (void)unlink(file.c_str());
                fflush(nullptr);
                const pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    g_stop_at = point;
                    host::testing::set_pause(stop_here);
                    w.write();
                    _exit(0);
                }
                int st = 0;
                ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
                ASSERT_TRUE(WIFSTOPPED(st)) << "never reached " << point;
                set_and_publish(ZEMKM_STATUS_ERROR_SELFTEST);
                EXPECT_EQ(status_property(), "error_selftest");
                kill(pid, SIGCONT);
                ASSERT_EQ(waitpid(pid, &st, 0), pid);
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
                if (status_property() != "error_selftest") ++landed;
            }
            EXPECT_EQ(landed, control ? rounds : 0) << "rounds in which \"ready\" landed over the error";
        }
    }
}

// The same against stops at random moments of a writer of each kind that
// keeps writing "ready": each round an error is published past it, it runs
// on for a while, and the error must still be there when it is stopped
// again; then the property is emptied, so that it writes "ready" again.
TEST_F(PowerUp, RandomStopsOfAReadyWriterOfEachKindLoseNoError) {
    const int rounds = zemkm::test::under_valgrind() ? 2 : 15;
    const std::string file = std::string(getenv("ZEMKM_PROPERTY_DIR")) + "/" + KM_FIPS_PROPERTY_NAME;
    std::mt19937 random(31);
    for (const ReadyWriter &w : kReadyWriters) {
        if (is_control(w)) continue;
        SCOPED_TRACE(w.name);
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) w.write();
        }
        int lost = 0;
        for (int round = 0; round < rounds; ++round) {
            usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
            int st = 0;
            kill(pid, SIGSTOP);
            ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
            set_and_publish(ZEMKM_STATUS_ERROR_SELFTEST);
            kill(pid, SIGCONT);
            usleep(2000);
            kill(pid, SIGSTOP);
            ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
            if (status_property() != "error_selftest") ++lost;
            (void)unlink(file.c_str());
            kill(pid, SIGCONT);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(lost, 0) << "errors lost in " << rounds << " rounds";
    }
}

}  // namespace
