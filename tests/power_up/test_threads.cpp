// Many threads of one process meeting the status query: on the first query
// of a fresh store they wait for one run of the power-up checks and all get
// its outcome, on a good library file and on a tampered one; and a stress
// mix of every password operation with status queries and publishing, on
// records of their own. The counts are lower under valgrind, which runs one
// thread at a time.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "power_up.h"
#include "status/status.h"
#include "support/instrumented.h"
#include "support/temp_dir.h"
#include "zem_km.h"

namespace {

using zemkm::test::PowerUp;
using zemkm::test::sample_body;
using zemkm::test::sealed;
using zemkm::test::status_property;
using zemkm::test::TempDir;
using zemkm::test::write_file;

int scaled(int n) { return zemkm::test::under_valgrind() ? n / 10 : n; }

// A writable copy of a password, as the operations consume it.
std::vector<char> password(const std::string &text) {
    std::vector<char> p(text.begin(), text.end());
    p.push_back('\0');
    return p;
}

struct LibraryRow {
    const char *name;
    bool tampered;  // the trailer's last byte flipped
    int status;     // what every query returns
    int create;     // what every create_EDK returns
    const char *published;
};

void PrintTo(const LibraryRow &row, std::ostream *os) { *os << row.name; }

class Threads : public PowerUp, public ::testing::WithParamInterface<LibraryRow> {};

// Sixteen threads released at once onto a fresh store, half of them asking
// for the status, half creating a record; on each of many fresh stores.
TEST_P(Threads, FirstQueriesOnAFreshStoreAllGetTheOutcome) {
    const LibraryRow &row = GetParam();
    std::string file = sealed(sample_body(20000));
    if (row.tampered) file.back() = static_cast<char>(file.back() ^ 0x01);
    write_file(library, file);

    constexpr int kThreads = 16;
    const int stores = scaled(100);
    int wrong = 0;
    for (int s = 0; s < stores; ++s) {
        TempDir store;
        setenv("ZEMKM_PROPERTY_DIR", store.path().c_str(), 1);
        zemkm::status::set_status(ZEMKM_STATUS_UNDEFINED);
        log.clear();

        std::latch start(kThreads);
        std::vector<int> got(kThreads, -100);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                if (t % 2 == 0) {
                    got[static_cast<size_t>(t)] = get_fips_status();
                } else {
                    unsigned char dek[ZEMKM_DEK_SIZE], edk[ZEMKM_EDK_SIZE];
                    std::vector<char> p = password("first use " + std::to_string(t));
                    got[static_cast<size_t>(t)] = create_EDK(dek, edk, p.data());
                }
            });
        }
        for (std::thread &th : threads) th.join();

        for (int t = 0; t < kThreads; ++t) {
            const int want = t % 2 == 0 ? row.status : row.create;
            if (got[static_cast<size_t>(t)] != want) {
                ++wrong;
                ADD_FAILURE() << "store " << s << ", thread " << t << ": " << got[static_cast<size_t>(t)];
            }
        }
        EXPECT_EQ(zemkm::status::status(), row.status);
        EXPECT_EQ(status_property(), row.published);
        EXPECT_EQ(log, kAllChecks) << "the checks run once per store";
        if (wrong > 0) break;
    }
}

INSTANTIATE_TEST_SUITE_P(LibraryFiles, Threads,
                         ::testing::Values(LibraryRow{"Intact", false, 0, 0, "ready"},
                                           LibraryRow{"Tampered", true, 2, ZEMKM_E_NOT_READY, "error_integrity"}),
                         zemkm::test::ByName());

// Workers run create, verify, decrypt and change on records of their own,
// querying the status between them, while another thread keeps publishing
// "ready" through the setter; the store starts empty, so the first queries
// race as well.
TEST_F(PowerUp, ThreadsStressEveryOperationBesideStatusQueries) {
    constexpr int kWorkers = 4;
    const int rounds = zemkm::test::under_valgrind() ? 2 : 20;
    std::atomic<bool> done{false};
    std::vector<std::string> failures(kWorkers);
    std::latch start(kWorkers + 1);

    std::thread publisher([&] {
        start.arrive_and_wait();
        while (!done.load()) {
            if (get_fips_status() == ZEMKM_STATUS_READY) setzem_km_fips_status(ZEMKM_STATUS_READY);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            start.arrive_and_wait();
            std::string &failure = failures[static_cast<size_t>(w)];
            const auto expect = [&failure](bool ok, const char *what) {
                if (!ok && failure.empty()) failure = what;
            };
            for (int r = 0; r < rounds && failure.empty(); ++r) {
                const std::string first = "worker " + std::to_string(w) + " round " + std::to_string(r);
                const std::string second = first + " changed";
                unsigned char dek[ZEMKM_DEK_SIZE], opened[ZEMKM_DEK_SIZE], changed[ZEMKM_DEK_SIZE];
                unsigned char edk[ZEMKM_EDK_SIZE];
                std::vector<char> p = password(first);
                expect(create_EDK(dek, edk, p.data()) == 0, "create");
                expect(get_fips_status() == ZEMKM_STATUS_READY, "status after create");
                p = password(first);
                expect(verify_EDK(edk, p.data()) == 0, "verify");
                p = password(second);
                expect(verify_EDK(edk, p.data()) == ZEMKM_E_MAC, "verify with another password");
                std::vector<char> old_p = password(first), new_p = password(second);
                expect(change_EDK(changed, edk, old_p.data(), new_p.data()) == 0, "change");
                expect(get_fips_status() == ZEMKM_STATUS_READY, "status after change");
                p = password(second);
                expect(decrypt_EDK(opened, edk, p.data()) == 0, "decrypt");
                expect(memcmp(opened, dek, sizeof dek) == 0 && memcmp(changed, dek, sizeof dek) == 0,
                       "the same key throughout");
            }
        });
    }
    for (std::thread &th : workers) th.join();
    done.store(true);
    publisher.join();

    EXPECT_EQ(failures, std::vector<std::string>(kWorkers));
    EXPECT_EQ(status_property(), "ready");
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_READY);
}

size_t open_descriptors() {
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
    return n;
}

// Waits for a child that exits 0, or 10 + the index in `why` of what went
// wrong; one that an alarm ended hung.
void expect_clean_exit(pid_t pid, std::initializer_list<const char *> why) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(st)) << "the child hung or died: signal " << WTERMSIG(st);
    ASSERT_TRUE(WIFEXITED(st));
    const int code = WEXITSTATUS(st);
    const size_t at = static_cast<size_t>(code) - 10;
    EXPECT_EQ(code, 0) << (code >= 10 && at < why.size() ? why.begin()[at] : "");
}

// Threads cancelled at random moments of a first query: inside the checks,
// while the runner's word or the store's lock is held, with files open. No
// later query may hang, and no lock or descriptor may be left behind. Run
// in a child, so that a hang fails the test when the alarm goes off.
TEST_F(PowerUp, CancelledQueriesLeaveNothingHalfDone) {
    const int rounds = scaled(1000);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(120);
        std::mt19937 random(19);
        const size_t descriptors = open_descriptors();
        int cancelled = 0;
        for (int i = 0; i < rounds; ++i) {
            std::filesystem::remove(std::string(getenv("ZEMKM_PROPERTY_DIR")) + "/" + KM_FIPS_PROPERTY_NAME);
            zemkm::status::set_status(ZEMKM_STATUS_UNDEFINED);
            pthread_t th;
            if (pthread_create(
                    &th, nullptr,
                    [](void *) -> void * {
                        (void)get_fips_status();
                        pthread_testcancel();
                        return nullptr;
                    },
                    nullptr) != 0) {
                _exit(10);
            }
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::microseconds(std::uniform_int_distribution<int>(0, 600)(random));
            while (std::chrono::steady_clock::now() < until) {
            }
            pthread_cancel(th);
            void *result = nullptr;
            pthread_join(th, &result);
            if (result == PTHREAD_CANCELED) ++cancelled;
            if (get_fips_status() != ZEMKM_STATUS_READY) _exit(11);
        }
        if (fake.property_locks_held != 0) _exit(12);
        if (open_descriptors() != descriptors) _exit(13);
        if (cancelled == 0) _exit(14);
        _exit(0);
    }
    expect_clean_exit(pid, {"a thread could not start", "a later query was not ready", "the store's lock leaked",
                            "descriptors leaked", "no thread was cancelled"});
}

// A signal handler that leaves a query by siglongjmp. It lands inside the
// checks, where the runner's turn is held and nothing else (the store's lock
// and every open file hold the signals off): this thread's next query takes
// the turn over at once, another thread's too once the jumper has ended, and
// one beside a jumper still running after a second's wait. Then handlers that
// jump at random moments of first queries. No query may hang (the child's
// alarm), and no lock or descriptor may be left behind.
sigjmp_buf g_jump;
volatile sig_atomic_t g_armed = 0, g_in_query = 0, g_jumps_inside = 0;
void jump_out(int) {
    if (g_armed == 0) return;
    g_armed = 0;
    if (g_in_query != 0) g_jumps_inside = g_jumps_inside + 1;
    siglongjmp(g_jump, 1);
}

// A first query that a SIGUSR1 raised inside its checks leaves.
void jumped_query() {
    if (sigsetjmp(g_jump, 1) == 0) {
        g_armed = 1;  // only now: a jump before would land in a frame that is gone
        g_in_query = 1;
        (void)get_fips_status();
    }
    g_in_query = 0;
    g_armed = 0;
}

TEST_F(PowerUp, AQueryLeftByLongjmpHoldsUpNoLaterQuery) {
    const std::string property = std::string(getenv("ZEMKM_PROPERTY_DIR")) + "/" + KM_FIPS_PROPERTY_NAME;
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        struct sigaction sa = {};
        sa.sa_handler = jump_out;
        if (sigaction(SIGUSR1, &sa, nullptr) != 0) _exit(10);
        const size_t descriptors = open_descriptors();
        after_test = [](int i) {
            if (i == 1) raise(SIGUSR1);
        };
        jumped_query();
        if (g_jumps_inside != 1 || get_fips_status() != ZEMKM_STATUS_READY) _exit(11);

        std::filesystem::remove(property);
        std::thread(jumped_query).join();
        if (g_jumps_inside != 2 || get_fips_status() != ZEMKM_STATUS_READY) _exit(12);

        // The jumper stays until the child exits. (Under qemu-user a thread
        // that ends after such a jump takes the process down with it.)
        std::filesystem::remove(property);
        std::latch jumped(1);
        std::thread([&jumped] {
            jumped_query();
            jumped.count_down();
            for (;;) pause();
        }).detach();
        jumped.wait();
        if (g_jumps_inside != 3 || get_fips_status() != ZEMKM_STATUS_READY) _exit(13);
        after_test = nullptr;

        // From here jumps land at any moment: the recording wrappers, which
        // allocate, and the hook that opens the file, which logs, make way for
        // the library's own code.
        using namespace zemkm::power_up;
        const SelfTest plain[] = {sha256_selftest, hmac_selftest, aes_selftest, prng_selftest};
        memcpy(kPowerUpTests, plain, sizeof plain);
        fake.open_file_hook = nullptr;
        fake.library_file = library;
        write_file(library, sealed(sample_body(1 << 20)));  // checks long enough to land in
        // Not under the user-mode emulator, where the child crashed after the
        // first such jump; the same rounds hold natively at both word sizes.
        const int rounds = zemkm::test::emulated_cpu() != nullptr ? 0 : scaled(300);
        std::mt19937 random(29);
        const pthread_t self = pthread_self();
        for (int i = 0; i < rounds; ++i) {
            std::filesystem::remove(property);
            const int delay = std::uniform_int_distribution<int>(0, 1000)(random);
            std::thread signaller([self, delay] {
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                pthread_kill(self, SIGUSR1);
            });
            jumped_query();
            signaller.join();
            if (get_fips_status() != ZEMKM_STATUS_READY) _exit(14);
        }
        if (rounds > 0 && g_jumps_inside <= 3) _exit(15);
        if (fake.property_locks_held != 0) _exit(16);
        if (open_descriptors() != descriptors) _exit(17);
        _exit(0);
    }
    expect_clean_exit(pid, {"no handler", "the same thread's next query", "a query after the jumper ended",
                            "a query beside a jumper still running", "a query after a jump at a random moment",
                            "no random jump landed inside a query", "the store's lock leaked", "descriptors leaked"});
}

}  // namespace
