// The integrity check of the library file, and the status query's verdict
// on it: a file that fails publishes "error_integrity"; a file that cannot
// be read for the moment (descriptors or memory exhausted, an interrupted or
// would-block read) publishes nothing and leaves the process undefined.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "power_up.h"
#include "power_up/integrity.h"
#include "status/status.h"
#include "support/instrumented.h"
#include "support/temp_dir.h"
#include "zem_km.h"

namespace {

using zemkm::test::PowerUp;
using zemkm::test::sample_body;
using zemkm::test::sealed;
using zemkm::test::status_property;
using zemkm::test::write_file;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEMKM_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZEMKM_UNDER_SANITIZER 1
#endif
#endif
#ifndef ZEMKM_UNDER_SANITIZER
#define ZEMKM_UNDER_SANITIZER 0
#endif

std::string flipped(std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

// Five reads of the body, the last one short, then the trailer's.
constexpr size_t kChunk = zemkm::power_up::kReadChunk;
const std::string kFile = sealed(sample_body(4 * kChunk + kChunk / 2));

struct FileRow {
    const char *name;
    std::optional<std::string> content;  // nullopt: no file at the path
    std::optional<off_t> reported;       // the size the file reports, when not its own
    int failing_read;                    // -1: none fails
    int read_errno;
    int returns;
};

void PrintTo(const FileRow &row, std::ostream *os) { *os << row.name; }

class IntegrityCheck : public PowerUp, public ::testing::WithParamInterface<FileRow> {};

// integrity_check names the first failure; the status query publishes any
// failure as "error_integrity" and returns 2.
TEST_P(IntegrityCheck, NamesTheFirstFailureAndTheQueryPublishesIt) {
    const FileRow &row = GetParam();
    if (row.content) write_file(library, *row.content);
    else unlink(library.c_str());
    fake.reported_size = row.reported;
    fake.failing_read = row.failing_read;
    fake.read_errno = row.read_errno;

    EXPECT_EQ(integrity_check(), row.returns);
    EXPECT_EQ(fake.file_opens, 1);

    const bool intact = row.returns == 0;
    EXPECT_EQ(get_fips_status(), intact ? ZEMKM_STATUS_READY : ZEMKM_STATUS_ERROR_INTEGRITY);
    EXPECT_EQ(log, (std::vector<std::string>{"integrity", "sha256", "hmac", "aes", "prng", "integrity"}));
    EXPECT_EQ(status_property(), intact ? "ready" : "error_integrity");
}

// The body passes through a fixed buffer: lengths around its multiples
// cover a last piece that is full, one byte long and absent.
const std::string kShort = kFile.substr(0, kFile.size() - 40);
const std::string kNoTrailerEnd = kFile.substr(0, kFile.size() - 16);
const auto kSize = static_cast<off_t>(kFile.size());

INSTANTIATE_TEST_SUITE_P(
    LibraryFiles, IntegrityCheck,
    ::testing::Values(FileRow{"Intact", kFile, {}, -1, 0, 0}, FileRow{"OneByteBody", sealed("x"), {}, -1, 0, 0},
                      FileRow{"BodyOfOneBuffer", sealed(sample_body(kChunk)), {}, -1, 0, 0},
                      FileRow{"BodyOfOneBufferAndAByte", sealed(sample_body(kChunk + 1)), {}, -1, 0, 0},
                      FileRow{"BodyOfTwoBuffers", sealed(sample_body(2 * kChunk)), {}, -1, 0, 0},
                      FileRow{"BodyOfLessThanTwoBuffers", sealed(sample_body(2 * kChunk - 1)), {}, -1, 0, 0},
                      FileRow{"Missing", std::nullopt, {}, -1, 0, 1}, FileRow{"Empty", "", {}, -1, 0, 2},
                      FileRow{"TrailerOnly", sealed(""), {}, -1, 0, 2},
                      FileRow{"SizeUnavailable", kFile, off_t{-1}, -1, 0, 2},
                      FileRow{"BodyReadsShort", kShort, kSize, -1, 0, 4},
                      FileRow{"TrailerReadsShort", kNoTrailerEnd, kSize, -1, 0, 5},
                      FileRow{"FirstBodyReadFails", kFile, {}, 0, EIO, 4},
                      FileRow{"LaterBodyReadFails", kFile, {}, 3, EIO, 4},
                      FileRow{"TrailerReadFails", kFile, {}, 5, EIO, 5},
                      FileRow{"FirstBodyByteChanged", flipped(kFile, 0), {}, -1, 0, 6},
                      FileRow{"MiddleBodyByteChanged", flipped(kFile, 2 * kChunk + 100), {}, -1, 0, 6},
                      FileRow{"LastBodyByteChanged", flipped(kFile, kFile.size() - 33), {}, -1, 0, 6},
                      FileRow{"FirstTrailerByteChanged", flipped(kFile, kFile.size() - 32), {}, -1, 0, 6},
                      FileRow{"LastTrailerByteChanged", flipped(kFile, kFile.size() - 1), {}, -1, 0, 6},
                      FileRow{"NoTrailer", sample_body(4 * kChunk + kChunk / 2), {}, -1, 0, 6},
                      FileRow{"ByteAppended", kFile + "x", {}, -1, 0, 6}),
    zemkm::test::ByName());

struct TransientRow {
    const char *name;
    int open_errno;  // 0: the open succeeds
    int read_errno;  // of the first read, when the open succeeds
    int returns;     // integrity_check's code
};

void PrintTo(const TransientRow &row, std::ostream *os) { *os << row.name; }

class TransientFailure : public PowerUp, public ::testing::WithParamInterface<TransientRow> {};

// Out of descriptors or memory, interrupted, would block: no verdict on the
// file. Nothing is published, this process refuses the operations, and the
// next query, with the file readable again, runs the checks and publishes
// "ready".
TEST_P(TransientFailure, PublishesNothingAndTheNextQueryTriesAgain) {
    const TransientRow &row = GetParam();
    if (row.open_errno != 0) {
        open_library = [&row] {
            errno = row.open_errno;
            return -1;
        };
    } else {
        fake.failing_read = 0;
        fake.read_errno = row.read_errno;
    }

    EXPECT_EQ(integrity_check(), row.returns);
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_UNDEFINED);
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_UNDEFINED);
    EXPECT_TRUE(fake.property_sets.empty());
    EXPECT_EQ(status_property(), "");
    unsigned char edk[ZEMKM_EDK_SIZE] = {};
    char password[] = "password";
    EXPECT_EQ(verify_EDK(edk, password), ZEMKM_E_NOT_READY);

    open_library = nullptr;
    fake.failing_read = -1;
    log.clear();
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_READY);
    EXPECT_EQ(log, kAllChecks);
    EXPECT_EQ(status_property(), "ready");
}

INSTANTIATE_TEST_SUITE_P(
    Resources, TransientFailure,
    ::testing::Values(TransientRow{"OpenOutOfDescriptors", EMFILE, 0, 1},
                      TransientRow{"OpenSystemOutOfFiles", ENFILE, 0, 1}, TransientRow{"OpenOutOfMemory", ENOMEM, 0, 1},
                      TransientRow{"OpenWouldBlock", EAGAIN, 0, 1}, TransientRow{"OpenInterrupted", EINTR, 0, 1},
                      TransientRow{"ReadOutOfMemory", 0, ENOMEM, 4}, TransientRow{"ReadWouldBlock", 0, EAGAIN, 4},
                      TransientRow{"ReadInterrupted", 0, EINTR, 4}),
    zemkm::test::ByName());

// Failures that do describe the file are published as before.
TEST_F(PowerUp, AnUnopenableFileIsAnIntegrityError) {
    for (const int e : {ENOENT, EACCES, ENOTDIR, ELOOP, EISDIR}) {
        SCOPED_TRACE(strerror(e));
        zemkm::test::set_status_property("undefined");
        open_library = [e] {
            errno = e;
            return -1;
        };
        EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_ERROR_INTEGRITY);
        EXPECT_EQ(status_property(), "error_integrity");
    }
}

// The lowest descriptor number not in use: a limit of this many descriptors
// lets no further one open.
int lowest_free_descriptor() {
    const int fd = dup(0);
    if (fd >= 0) close(fd);
    return fd;
}

// Runs `child` in a child process and returns its exit code (-1 when it did
// not exit).
int in_child(const std::function<int()> &child) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// A process under a descriptor limit that bites between the self-tests and
// the opening of the library file: the store stays unwritten, and a later
// query without the limit publishes "ready".
TEST_F(PowerUp, ADescriptorLimitLeavesTheStoreUnwritten) {
    after_test = [](int i) {
        if (i != 3) return;
        const int n = lowest_free_descriptor();
        struct rlimit lim = {};
        // The soft limit alone: valgrind refuses to change the hard one.
        if (n < 0 || getrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(90);
        lim.rlim_cur = static_cast<rlim_t>(n);
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(91);
    };
    const int code = in_child([] {
        if (get_fips_status() != ZEMKM_STATUS_UNDEFINED) return 10;
        if (integrity_check() != ZEMKM_INTEGRITY_NO_FILE) return 11;
        unsigned char edk[ZEMKM_EDK_SIZE] = {};
        char password[] = "password";
        if (verify_EDK(edk, password) != ZEMKM_E_NOT_READY) return 12;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(status_property(), "");

    after_test = nullptr;
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_READY);
    EXPECT_EQ(status_property(), "ready");
}

// Address space (and data) limited so tightly, once the self-tests have run,
// that the file's body no longer fits in memory: the check still reaches its
// verdict, and publishes "ready". Sanitizers and valgrind manage the address
// space themselves and cannot run under such a limit; under a user-mode
// emulator the limit does not bind the program's own mappings.
TEST_F(PowerUp, AMemoryLimitIsNoIntegrityError) {
    if (ZEMKM_UNDER_SANITIZER || zemkm::test::under_valgrind()) GTEST_SKIP() << "a memory tool owns the address space";
    if (zemkm::test::emulated_cpu() != nullptr) GTEST_SKIP() << "the emulator owns the address space";
    constexpr size_t kBody = size_t{8} << 20;
    write_file(library, sealed(sample_body(kBody)));
    after_test = [](int i) {
        if (i != 3) return;
        unsigned long pages = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (statm == nullptr) _exit(91);
        const int got = fscanf(statm, "%lu %lu %lu %lu %lu %lu", &pages, &resident, &shared, &text, &lib, &data);
        fclose(statm);
        if (got != 6) _exit(92);
        const rlim_t page = static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        constexpr rlim_t kMargin = rlim_t{2} << 20;
        const struct rlimit as = {pages * page + kMargin, pages * page + kMargin};
        const struct rlimit ds = {data * page + kMargin, data * page + kMargin};
        if (setrlimit(RLIMIT_AS, &as) != 0 || setrlimit(RLIMIT_DATA, &ds) != 0) _exit(93);
        // The limit must be one that a copy of the body would meet.
        void *volatile room = malloc(kBody);
        if (room != nullptr) _exit(94);
    };
    const int code = in_child([this] {
        if (get_fips_status() != ZEMKM_STATUS_READY) return 10;
        return status_property() == "ready" ? 0 : 11;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(status_property(), "ready");
}

}  // namespace
