// The library side by side with Nettle and OpenSSL on the same workloads.
//
//   zemkm_bench [benchmark flags]   Google Benchmark's table
//   zemkm_bench --ratios [flags]    the same runs, then each figure as a
//                                   ratio to its peers and to the hardware
//                                   limits of the key derivation
//
// Both start with the CPU's model name and cpuid family: every figure holds
// for that CPU only.
//
// Where the library runs without the SHA extensions (a build without them,
// or a CPU without them), the program masks them from the peers too, and
// says so: it sets OPENSSL_ia32cap=:~0x20000000 and NETTLE_FAT_OVERRIDE=none
// and runs itself again, since both peers read them when they are loaded.
// Then every figure compares routines of the same instructions.
//
// The library reads its status from a property store; this program points it
// at a fresh directory of its own before the first call, so the machine's
// store is never read or written.
#define OPENSSL_SUPPRESS_DEPRECATED  // AES_set_encrypt_key: the bare cipher
#include <dirent.h>
#include <nettle/aes.h>
#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>
#include <nettle/sha2.h>
#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <cpuid.h>
#include <immintrin.h>

#include <chrono>

#include "cpu.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace {

// The envelope's derivation: 12-byte password, 16-byte salt, 4096
// iterations, 32 bytes out.
constexpr unsigned char kPassword[] = "correct hors";
constexpr size_t kPasswordLen = sizeof kPassword - 1;
constexpr unsigned char kSalt[16] = {0x5f, 0x1e, 0x2a, 0x93, 0x07, 0xc4, 0xd8, 0x61,
                                     0xbb, 0x30, 0x4e, 0x75, 0x8a, 0xf2, 0x19, 0x6d};
constexpr uint32_t kIterations = 4096;
constexpr size_t kKeyLen = 32;
constexpr size_t kMiB = 1 << 20;

std::string g_store;  // this run's property store

// --- helpers -----------------------------------------------------------------

void remove_tree(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                (void)unlink((dir + "/" + e->d_name).c_str());
            }
        }
        closedir(d);
    }
    (void)rmdir(dir.c_str());
}

std::string make_store() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/zemkm-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        exit(2);
    }
    return pattern;
}

void use_store(const std::string &dir) { setenv("ZEMKM_PROPERTY_DIR", dir.c_str(), 1); }

const std::vector<unsigned char> &mebibyte() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(kMiB);
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
        return d;
    }();
    return data;
}

// A writable copy of the password: the envelope operations consume it.
struct PasswordCopy {
    char text[sizeof kPassword];
    PasswordCopy() { memcpy(text, kPassword, sizeof text); }
};

bool fail(benchmark::State &state, const char *what, int rc) {
    if (rc == 0) return false;
    state.SkipWithError((std::string(what) + " returned " + std::to_string(rc)).c_str());
    return true;
}

// --- the key derivation ---------------------------------------------------------

void pbkdf_zemkm(benchmark::State &state) {
    const uint32_t bits = static_cast<uint32_t>(state.range(0));
    unsigned char out[64];
    for (auto _ : state) {
        const int rc = pbkdf(out, kPassword, kPasswordLen, kSalt, sizeof kSalt, kIterations, bits);
        if (fail(state, "pbkdf", rc)) break;
        benchmark::DoNotOptimize(out);
    }
}

void pbkdf_nettle(benchmark::State &state) {
    const size_t len = static_cast<size_t>(state.range(0)) / 8;
    unsigned char out[64];
    for (auto _ : state) {
        pbkdf2_hmac_sha256(kPasswordLen, kPassword, kIterations, sizeof kSalt, kSalt, len, out);
        benchmark::DoNotOptimize(out);
    }
}

void pbkdf_openssl(benchmark::State &state) {
    const int len = static_cast<int>(state.range(0) / 8);
    unsigned char out[64];
    for (auto _ : state) {
        const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(kPassword), kPasswordLen, kSalt, sizeof kSalt,
                                         kIterations, EVP_sha256(), len, out);
        if (fail(state, "PKCS5_PBKDF2_HMAC", ok == 1 ? 0 : -1)) break;
        benchmark::DoNotOptimize(out);
    }
}

void pbkdf_selftest_zemkm(benchmark::State &state) {
    for (auto _ : state) {
        if (fail(state, "pbkdf_selftest", pbkdf_selftest())) break;
    }
}

// --- the envelope ---------------------------------------------------------------

struct Record {
    unsigned char dek[ZEMKM_DEK_SIZE];
    unsigned char edk[ZEMKM_EDK_SIZE];
};

bool make_record(benchmark::State &state, Record &r) {
    PasswordCopy p;
    return !fail(state, "create_EDK", create_EDK(r.dek, r.edk, p.text));
}

void create_edk_zemkm(benchmark::State &state) {
    Record r;
    for (auto _ : state) {
        PasswordCopy p;
        if (fail(state, "create_EDK", create_EDK(r.dek, r.edk, p.text))) break;
        benchmark::DoNotOptimize(r);
    }
}

void verify_edk_zemkm(benchmark::State &state) {
    Record r;
    if (!make_record(state, r)) return;
    for (auto _ : state) {
        PasswordCopy p;
        if (fail(state, "verify_EDK", verify_EDK(r.edk, p.text))) break;
    }
}

void decrypt_edk_zemkm(benchmark::State &state) {
    Record r;
    if (!make_record(state, r)) return;
    unsigned char dek[ZEMKM_DEK_SIZE];
    for (auto _ : state) {
        PasswordCopy p;
        if (fail(state, "decrypt_EDK", decrypt_EDK(dek, r.edk, p.text))) break;
        benchmark::DoNotOptimize(dek);
    }
}

void change_edk_zemkm(benchmark::State &state) {
    Record r;
    if (!make_record(state, r)) return;
    unsigned char dek[ZEMKM_DEK_SIZE];
    for (auto _ : state) {
        // Same old and new password: the record keeps opening with it.
        PasswordCopy old_p, new_p;
        if (fail(state, "change_EDK", change_EDK(dek, r.edk, old_p.text, new_p.text))) break;
        benchmark::DoNotOptimize(dek);
    }
}

// --- the primitives -------------------------------------------------------------

constexpr unsigned char kKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                    0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                    0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

void hmac_zemkm(benchmark::State &state) {
    unsigned char mac[32];
    for (auto _ : state) {
        if (fail(state, "ZEMKM_HMAC_SHA256", ZEMKM_HMAC_SHA256(mac, kKey, 32, kKey, 32))) break;
        benchmark::DoNotOptimize(mac);
    }
}

void hmac_nettle(benchmark::State &state) {
    unsigned char mac[32];
    for (auto _ : state) {
        hmac_sha256_ctx ctx;
        hmac_sha256_set_key(&ctx, 32, kKey);
        hmac_sha256_update(&ctx, 32, kKey);
        hmac_sha256_digest(&ctx, 32, mac);
        benchmark::DoNotOptimize(mac);
    }
}

void hmac_openssl(benchmark::State &state) {
    unsigned char mac[32];
    unsigned int len = 0;
    for (auto _ : state) {
        if (fail(state, "HMAC", HMAC(EVP_sha256(), kKey, 32, kKey, 32, mac, &len) == nullptr ? -1 : 0)) break;
        benchmark::DoNotOptimize(mac);
    }
}

void sha256_zemkm(benchmark::State &state) {
    const std::vector<unsigned char> &data = mebibyte();
    unsigned char digest[32];
    for (auto _ : state) {
        ZEMKM_SHA256_CTX ctx;
        ZEMKM_SHA256_Init(&ctx);
        ZEMKM_SHA256_Update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
        ZEMKM_SHA256_Final(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

void sha256_nettle(benchmark::State &state) {
    const std::vector<unsigned char> &data = mebibyte();
    unsigned char digest[32];
    for (auto _ : state) {
        sha256_ctx ctx;
        sha256_init(&ctx);
        sha256_update(&ctx, data.size(), data.data());
        sha256_digest(&ctx, 32, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

void sha256_openssl(benchmark::State &state) {
    const std::vector<unsigned char> &data = mebibyte();
    unsigned char digest[32];
    for (auto _ : state) {
        SHA256(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

void aes_zemkm(benchmark::State &state) {
    unsigned char blocks[32] = {};
    for (auto _ : state) {
        ZEMKM_AES_KEY schedule;
        if (fail(state, "ZEMKM_AES_set_encrypt_key", ZEMKM_AES_set_encrypt_key(kKey, 256, &schedule))) break;
        ZEMKM_AES_encrypt(blocks, blocks, &schedule);
        ZEMKM_AES_encrypt(blocks + 16, blocks + 16, &schedule);
        benchmark::DoNotOptimize(blocks);
    }
}

void aes_nettle(benchmark::State &state) {
    unsigned char blocks[32] = {};
    for (auto _ : state) {
        aes256_ctx ctx;
        aes256_set_encrypt_key(&ctx, kKey);
        aes256_encrypt(&ctx, sizeof blocks, blocks, blocks);
        benchmark::DoNotOptimize(blocks);
    }
}

void aes_openssl(benchmark::State &state) {
    unsigned char blocks[32] = {};
    for (auto _ : state) {
        AES_KEY schedule;
        if (fail(state, "AES_set_encrypt_key", AES_set_encrypt_key(kKey, 256, &schedule))) break;
        AES_encrypt(blocks, blocks, &schedule);
        AES_encrypt(blocks + 16, blocks + 16, &schedule);
        benchmark::DoNotOptimize(blocks);
    }
}

// AES-128 over 1 MiB in single-block calls, the generator's use: each side
// encrypts every block on its own, in place.
constexpr unsigned char kKey128[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                       0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

void aes128_blocks_zemkm(benchmark::State &state) {
    std::vector<unsigned char> data = mebibyte();
    ZEMKM_AES_KEY schedule;
    if (fail(state, "ZEMKM_AES_set_encrypt_key", ZEMKM_AES_set_encrypt_key(kKey128, 128, &schedule))) return;
    for (auto _ : state) {
        for (size_t at = 0; at < kMiB; at += 16) ZEMKM_AES_encrypt(&data[at], &data[at], &schedule);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

void aes128_blocks_openssl(benchmark::State &state) {
    std::vector<unsigned char> data = mebibyte();
    AES_KEY schedule;
    if (fail(state, "AES_set_encrypt_key", AES_set_encrypt_key(kKey128, 128, &schedule))) return;
    for (auto _ : state) {
        for (size_t at = 0; at < kMiB; at += 16) AES_encrypt(&data[at], &data[at], &schedule);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

// OpenSSL's AES-NI routine on single blocks: its EVP interface, one
// 16-byte update per block (its low-level AES_encrypt runs on tables).
void aes128_blocks_openssl_evp(benchmark::State &state) {
    std::vector<unsigned char> data = mebibyte();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey128, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        state.SkipWithError("EVP_EncryptInit_ex failed");
        return;
    }
    for (auto _ : state) {
        int len = 0;
        for (size_t at = 0; at < kMiB; at += 16) EVP_EncryptUpdate(ctx, &data[at], &len, &data[at], 16);
        benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

// --- the power-up checks ----------------------------------------------------------

// The first status query of a device: every iteration starts from a store
// that holds no status yet.
void first_status_query_zemkm(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string store = make_store();
        use_store(store);
        state.ResumeTiming();
        const int status = get_fips_status();
        state.PauseTiming();
        use_store(g_store);
        remove_tree(store);
        state.ResumeTiming();
        if (fail(state, "get_fips_status", status)) break;
    }
}

// A later query: the property already holds the status.
void status_query_zemkm(benchmark::State &state) {
    for (auto _ : state) {
        if (fail(state, "get_fips_status", get_fips_status())) break;
    }
}

// The fastest repetition of a benchmark: the figure least disturbed by
// other load on the machine.
double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

struct Entry {
    const char *op;
    const char *peer;
    void (*fn)(benchmark::State &);
    benchmark::TimeUnit unit;
    int64_t arg;  // the output length in bits of the derivations
};

// 512 bits: two blocks, two independent chains of the derivation.
constexpr Entry kEntries[] = {
    {"pbkdf", "zemkm", pbkdf_zemkm, benchmark::kMicrosecond, 256},
    {"pbkdf", "nettle", pbkdf_nettle, benchmark::kMicrosecond, 256},
    {"pbkdf", "openssl", pbkdf_openssl, benchmark::kMicrosecond, 256},
    {"pbkdf_2blocks", "zemkm", pbkdf_zemkm, benchmark::kMicrosecond, 512},
    {"pbkdf_2blocks", "nettle", pbkdf_nettle, benchmark::kMicrosecond, 512},
    {"pbkdf_2blocks", "openssl", pbkdf_openssl, benchmark::kMicrosecond, 512},
    {"pbkdf_selftest", "zemkm", pbkdf_selftest_zemkm, benchmark::kMicrosecond, 0},
    {"verify_EDK", "zemkm", verify_edk_zemkm, benchmark::kMicrosecond, 0},
    {"decrypt_EDK", "zemkm", decrypt_edk_zemkm, benchmark::kMicrosecond, 0},
    {"change_EDK", "zemkm", change_edk_zemkm, benchmark::kMicrosecond, 0},
    {"create_EDK", "zemkm", create_edk_zemkm, benchmark::kMicrosecond, 0},
    {"hmac_32B", "zemkm", hmac_zemkm, benchmark::kNanosecond, 0},
    {"hmac_32B", "nettle", hmac_nettle, benchmark::kNanosecond, 0},
    {"hmac_32B", "openssl", hmac_openssl, benchmark::kNanosecond, 0},
    {"sha256_1MiB", "zemkm", sha256_zemkm, benchmark::kMicrosecond, 0},
    {"sha256_1MiB", "nettle", sha256_nettle, benchmark::kMicrosecond, 0},
    {"sha256_1MiB", "openssl", sha256_openssl, benchmark::kMicrosecond, 0},
    {"aes256_setup_2blocks", "zemkm", aes_zemkm, benchmark::kNanosecond, 0},
    {"aes256_setup_2blocks", "nettle", aes_nettle, benchmark::kNanosecond, 0},
    {"aes256_setup_2blocks", "openssl", aes_openssl, benchmark::kNanosecond, 0},
    {"first_status_query", "zemkm", first_status_query_zemkm, benchmark::kMicrosecond, 0},
    {"status_query", "zemkm", status_query_zemkm, benchmark::kMicrosecond, 0},
};

// The AES figures beside the set-up of kEntries.
constexpr Entry kAesEntries[] = {
    {"aes128_1MiB_blocks", "zemkm", aes128_blocks_zemkm, benchmark::kMicrosecond, 0},
    {"aes128_1MiB_blocks", "openssl", aes128_blocks_openssl, benchmark::kMicrosecond, 0},
    {"aes128_1MiB_blocks", "openssl_evp", aes128_blocks_openssl_evp, benchmark::kMicrosecond, 0},
};

void register_entries(const Entry *entries, size_t n) {
    for (const Entry &e : std::span<const Entry>(entries, n)) {
        auto *b = benchmark::RegisterBenchmark((std::string(e.op) + "/" + e.peer).c_str(), e.fn)->Unit(e.unit);
        b->ComputeStatistics("fastest", fastest);
        if (e.arg != 0) b->Arg(e.arg);
    }
}

void register_all() {
    register_entries(kEntries, std::size(kEntries));
    register_entries(kAesEntries, std::size(kAesEntries));
}

// --- the CPU and the SHA unit's floors --------------------------------------------

// One derivation is 4096 iterations of two compressions, each 32 dependent
// sha256rnds2 (each taking the state the previous one made). F1 is one chain
// of that many; F2 two such chains interleaved, as change_EDK runs its two
// derivations side by side (its fastest call takes as long as F1's). Neither
// computes SHA-256: only the latency and throughput of the SHA unit are
// measured.
constexpr int kFloorRounds = 2 * kIterations * 32;

__attribute__((target("sha,sse2"), noinline)) void floor_chains(int lanes, __m128i *s) {
    const __m128i wk = _mm_set_epi32(0x12345678, 0x0fedcba9, 0x13579bdf, 0x2468ace0);
    __m128i a0 = s[0], b0 = s[1], a1 = s[2], b1 = s[3];
    if (lanes == 1) {
        for (int i = 0; i < kFloorRounds; i += 2) {
            b0 = _mm_sha256rnds2_epu32(b0, a0, wk);
            a0 = _mm_sha256rnds2_epu32(a0, b0, wk);
        }
    } else {
        for (int i = 0; i < kFloorRounds; i += 2) {
            b0 = _mm_sha256rnds2_epu32(b0, a0, wk);
            b1 = _mm_sha256rnds2_epu32(b1, a1, wk);
            a0 = _mm_sha256rnds2_epu32(a0, b0, wk);
            a1 = _mm_sha256rnds2_epu32(a1, b1, wk);
        }
    }
    s[0] = a0, s[1] = b0, s[2] = a1, s[3] = b1;
}

// The fastest single call of each floor, in seconds, over every run.
double g_fastest_call[3] = {1e9, 1e9, 1e9};

void floor_bench(benchmark::State &state) {
    const int lanes = static_cast<int>(state.range(0));
    __m128i s[4] = {};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        floor_chains(lanes, s);
        benchmark::DoNotOptimize(s);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        g_fastest_call[lanes] = std::min(g_fastest_call[lanes], took);
    }
}

// The floors exist only where the CPU has the SHA extensions.
void register_floors(const Cpu &cpu) {
    if (!cpu.sha) return;
    for (auto [name, lanes] : {std::pair{"F1", 1}, {"F2", 2}}) {
        auto *b = benchmark::RegisterBenchmark((std::string(name) + "/sha256rnds2").c_str(), floor_bench);
        b->Unit(benchmark::kMicrosecond)->Arg(lanes)->ComputeStatistics("fastest", fastest);
    }
}

// Both operations against F1, the one stable floor: F2's mean over a
// repetition lands anywhere between its fastest call (as fast as F1) and
// 1.4 x F1, so F2 is shown only as its fastest single call.
void print_floor_ratios(const std::map<std::string, double> &t) {
    if (t.count("F1/sha256rnds2") == 0) return;
    const double f1 = t.at("F1/sha256rnds2");
    printf("  %-44s %6.1f us\n", "F1/sha256rnds2", f1 * 1e6);
    for (const char *op : {"pbkdf", "change_EDK"}) {
        const std::string key = std::string(op) + "/zemkm";
        if (t.count(key) != 0) printf("  %-44s %6.3f\n", (std::string(op) + " / F1").c_str(), t.at(key) / f1);
    }
    if (t.count("F2/sha256rnds2") != 0) {
        printf("  %-44s %6.1f us\n", "F2/sha256rnds2, fastest single call", g_fastest_call[2] * 1e6);
        printf("  %-44s %6.3f\n", "F2 fastest single call / F1", g_fastest_call[2] / f1);
    }
}

// --- the ratios -------------------------------------------------------------------

// Prints as the console reporter does and keeps the fastest time per
// iteration, in seconds, of every benchmark. The context it prints leaves
// out the line "Library was built as DEBUG" that Debian's build of Google
// Benchmark adds: it is about that library's own assertions, which run
// between the timed loops; the code timed is this program's and the
// library's, built as this build is configured.
class FastestReporter : public benchmark::ConsoleReporter {
public:
    explicit FastestReporter(OutputOptions options) : ConsoleReporter(options) {}
    bool ReportContext(const Context &context) override {
        name_field_width_ = context.name_field_width;
        printed_header_ = false;
        prev_counters_.clear();
        std::ostringstream text;
        PrintBasicContext(&text, context);
        std::istringstream lines(text.str());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Library was built as DEBUG") == std::string::npos) GetErrorStream() << line << '\n';
        }
        return true;
    }
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "fastest" || run.error_occurred) continue;
            seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
    }
    std::map<std::string, double> seconds;
};

void print_ratios(const std::map<std::string, double> &t) {
    const auto has = [&](const std::string &k) { return t.count(k) != 0; };
    const auto ratio = [&](const std::string &label, const std::string &a, const std::string &b, double scale = 1) {
        if (!has(a) || !has(b)) return;
        printf("  %-44s %6.3f\n", label.c_str(), t.at(a) / (scale * t.at(b)));
    };
    printf("\nRatios (time / time; below 1 the library is faster)\n");
    if (has("sha256_1MiB/openssl")) {
        // Two compressions per iteration, each at the best bulk rate.
        const double limit = 2.0 * kIterations * t.at("sha256_1MiB/openssl") / (kMiB / 64.0);
        printf("  hardware limit of pbkdf (2 x %u compressions): %.1f us\n", kIterations, limit * 1e6);
        if (has("pbkdf/zemkm")) printf("  %-44s %6.3f\n", "pbkdf / hardware limit", t.at("pbkdf/zemkm") / limit);
        if (has("pbkdf/nettle"))
            printf("  %-44s %6.3f\n", "Nettle pbkdf / hardware limit", t.at("pbkdf/nettle") / limit);
        if (has("pbkdf/openssl")) {
            printf("  %-44s %6.3f\n", "OpenSSL pbkdf / hardware limit", t.at("pbkdf/openssl") / limit);
        }
    }
    for (const char *op : {"pbkdf", "pbkdf_2blocks", "hmac_32B", "sha256_1MiB", "aes256_setup_2blocks"}) {
        for (const char *peer : {"nettle", "openssl"}) {
            ratio(std::string(op) + " / " + peer, std::string(op) + "/zemkm", std::string(op) + "/" + peer);
        }
    }
    for (const char *op : {"verify_EDK", "decrypt_EDK", "create_EDK", "change_EDK", "pbkdf_selftest"}) {
        ratio(std::string(op) + " / pbkdf", std::string(op) + "/zemkm", "pbkdf/zemkm");
    }
    ratio("pbkdf_2blocks / (2 x pbkdf)", "pbkdf_2blocks/zemkm", "pbkdf/zemkm", 2);
    ratio("first_status_query / pbkdf", "first_status_query/zemkm", "pbkdf/zemkm");
    ratio("status_query / pbkdf", "status_query/zemkm", "pbkdf/zemkm");
}

// The AES goals: set-up plus two blocks at most 0.5 x Nettle's time and at
// most OpenSSL's; 1 MiB in single blocks within 1.1 x OpenSSL's.
void print_aes_ratios(const std::map<std::string, double> &t) {
    const auto ratio = [&](const char *label, const char *a, const char *b, double goal) {
        if (t.count(a) == 0 || t.count(b) == 0) return;
        const double r = t.at(a) / t.at(b);
        printf("  %-44s %6.3f  (goal %.2f: %s)\n", label, r, goal, r <= goal ? "met" : "missed");
    };
    printf("\nAES ratios (time / time)\n");
    ratio("aes256_setup_2blocks / nettle", "aes256_setup_2blocks/zemkm", "aes256_setup_2blocks/nettle", 0.5);
    ratio("aes256_setup_2blocks / openssl", "aes256_setup_2blocks/zemkm", "aes256_setup_2blocks/openssl", 1.0);
    ratio("aes128_1MiB_blocks / openssl AES_encrypt", "aes128_1MiB_blocks/zemkm", "aes128_1MiB_blocks/openssl", 1.1);
    ratio("aes128_1MiB_blocks / openssl EVP (AES-NI)", "aes128_1MiB_blocks/zemkm", "aes128_1MiB_blocks/openssl_evp",
          1.1);
}

}  // namespace

// Whether the library's SHA-256 runs on the SHA extensions here.
bool library_on_sha_extensions(const Cpu &cpu) { return ZEMKM_HAVE_SHANI != 0 && cpu.shani; }

// Masks the peers' SHA extensions when the library runs without them: both
// read their settings when they are loaded, before main, so the program
// runs itself again with them set. Returns whether they are masked.
bool mask_peers(const Cpu &cpu, char **argv) {
    if (library_on_sha_extensions(cpu)) return false;
    const char *masked = getenv("ZEMKM_BENCH_PEERS_MASKED");
    if (masked != nullptr && strcmp(masked, "1") == 0) return true;
    setenv("OPENSSL_ia32cap", ":~0x20000000", 1);
    setenv("NETTLE_FAT_OVERRIDE", "none", 1);
    setenv("ZEMKM_BENCH_PEERS_MASKED", "1", 1);
    execv("/proc/self/exe", argv);
    perror("execv /proc/self/exe");
    exit(2);
}

int main(int argc, char **argv) {
    const Cpu cpu = this_cpu();
    const bool peers_masked = mask_peers(cpu, argv);

    // The ratios compare the fastest of many short runs of each benchmark,
    // taken in random order, so that a burst of other load on the machine
    // does not fall on one side only.
    static char kRatioDefaults[][48] = {"--benchmark_repetitions=10", "--benchmark_enable_random_interleaving=true",
                                        "--benchmark_min_time=0.2", "--benchmark_display_aggregates_only=true"};
    bool ratios = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--ratios") == 0) {
            ratios = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (ratios) {
        for (char *d : kRatioDefaults) {
            const size_t key = strchr(d, '=') - d;
            const bool given =
                std::any_of(args.begin(), args.end(), [&](const char *a) { return strncmp(a, d, key) == 0; });
            if (!given) args.insert(args.begin() + 1, d);
        }
    }
    // Initialize takes the flags it knows out of the arguments.
    const auto given = [&](const char *flag) {
        return std::any_of(args.begin(), args.end(),
                           [&](const char *a) { return strncmp(a, flag, strlen(flag)) == 0; });
    };
    const bool other_format = given("--benchmark_format=") && !given("--benchmark_format=console");
    const bool no_color = given("--benchmark_color=false");
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);

    // Initialize ends the program on --help: the store is made after it, so
    // that nothing is left behind.
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    g_store = make_store();
    use_store(g_store);
    // The first query runs the power-up checks: the benchmarks below measure
    // a ready module. A library that fails them refuses every password call.
    const int status = get_fips_status();
    if (status != ZEMKM_STATUS_READY) fprintf(stderr, "module status %d: password operations are refused\n", status);
    printf("CPU: %s, cpuid family %u (0x%x)%s\n", cpu.model, cpu.family, cpu.family,
           cpu.sha ? ", SHA extensions" : ", no SHA extensions");
    if (peers_masked) {
        printf(
            "The library's SHA-256 runs without the SHA extensions here: the peers' are masked too "
            "(OPENSSL_ia32cap=:~0x20000000, NETTLE_FAT_OVERRIDE=none)\n");
    } else {
        printf("The library's SHA-256 runs on the SHA extensions here, and so do the peers'\n");
    }
    fflush(stdout);
    register_all();
    register_floors(cpu);

    if (!ratios && other_format) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        const bool color = isatty(STDOUT_FILENO) != 0 && !no_color;
        FastestReporter reporter(color ? benchmark::ConsoleReporter::OO_ColorTabular
                                       : benchmark::ConsoleReporter::OO_Tabular);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        if (ratios) {
            print_ratios(reporter.seconds);
            print_floor_ratios(reporter.seconds);
            print_aes_ratios(reporter.seconds);
        }
    }
    benchmark::Shutdown();
    remove_tree(g_store);
    return 0;
}
