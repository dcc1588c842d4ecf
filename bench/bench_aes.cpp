// Each AES routine of the library beside Nettle's table routine and
// BearSSL's constant-time aes_ct64 and aes_ct, through the exported
// functions switched to the routine (the library's test build, whose AES
// code is the shipped one), then the ratios against the goals.
//
//   zemkm_bench_aes [--quick]
//
// Nettle runs with NETTLE_FAT_OVERRIDE=none, so that it takes its table
// routine rather than the AES instructions; the program starts itself again
// with it set when it is not. Each figure is the fastest of many runs, taken
// in turn across the sides, so that a burst of other load does not fall on
// one side only.
#include <bearssl.h>
#include <nettle/aes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "cpu.h"
#include "zem_km.h"

namespace {

namespace aes = zemkm::aes;

constexpr unsigned char kKey256[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                       0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                       0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
constexpr unsigned char kKey128[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                       0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr size_t kMiB = 1 << 20;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

volatile unsigned char g_sink;

// The envelope's use: a 256-bit set-up and two chained blocks.
void setup_2blocks_zemkm(int n) {
    unsigned char blocks[32] = {};
    for (int i = 0; i < n; ++i) {
        ZEMKM_AES_KEY schedule;
        ZEMKM_AES_set_encrypt_key(kKey256, 256, &schedule);
        ZEMKM_AES_encrypt(blocks, blocks, &schedule);
        for (int b = 0; b < 16; ++b) blocks[16 + b] ^= blocks[b];
        ZEMKM_AES_encrypt(blocks + 16, blocks + 16, &schedule);
    }
    g_sink = blocks[31];
}

void setup_2blocks_nettle(int n) {
    unsigned char blocks[32] = {};
    for (int i = 0; i < n; ++i) {
        aes256_ctx ctx;
        aes256_set_encrypt_key(&ctx, kKey256);
        aes256_encrypt(&ctx, 16, blocks, blocks);
        for (int b = 0; b < 16; ++b) blocks[16 + b] ^= blocks[b];
        aes256_encrypt(&ctx, 16, blocks + 16, blocks + 16);
    }
    g_sink = blocks[31];
}

// The envelope's own pattern: a 256-bit set-up and two independent counter
// blocks (the counter's byte 0 stepped between them), the key stream over
// 32 bytes of data.
void setup_2ctr_zemkm(int n) {
    unsigned char data[32] = {};
    for (int i = 0; i < n; ++i) {
        ZEMKM_AES_KEY schedule;
        ZEMKM_AES_set_encrypt_key(kKey256, 256, &schedule);
        unsigned char counter[16] = {static_cast<unsigned char>(i)}, stream[16];
        for (int half = 0; half < 2; ++half) {
            ZEMKM_AES_encrypt(counter, stream, &schedule);
            for (int b = 0; b < 16; ++b) data[16 * half + b] ^= stream[b];
            counter[0] = static_cast<unsigned char>(counter[0] + 1);
        }
    }
    g_sink = data[31];
}

// Nettle takes the two counter blocks in one call, as its users would.
void setup_2ctr_nettle(int n) {
    unsigned char data[32] = {};
    for (int i = 0; i < n; ++i) {
        aes256_ctx ctx;
        aes256_set_encrypt_key(&ctx, kKey256);
        unsigned char counters[32] = {static_cast<unsigned char>(i)}, stream[32];
        counters[16] = static_cast<unsigned char>(i + 1);
        aes256_encrypt(&ctx, 32, stream, counters);
        for (int b = 0; b < 32; ++b) data[b] ^= stream[b];
    }
    g_sink = data[31];
}

// CBC encryption of two blocks from a zero IV: the same work. BearSSL's
// constant-time routines on 64-bit words (aes_ct64) and on 32-bit words
// (aes_ct, the one for 32-bit code).
template <typename Keys, void (*init)(Keys *, const void *, size_t), void (*run)(const Keys *, void *, void *, size_t)>
void setup_2blocks_bearssl(int n) {
    unsigned char blocks[32] = {};
    for (int i = 0; i < n; ++i) {
        Keys ctx;
        init(&ctx, kKey256, sizeof kKey256);
        unsigned char iv[16] = {};
        run(&ctx, iv, blocks, sizeof blocks);
    }
    g_sink = blocks[31];
}

// AES-128 over 1 MiB in single-block calls, the generator's use: timed in
// sixteenths (short runs are the least disturbed), each call one 64 KiB
// sixteenth.
constexpr size_t kSixteenth = kMiB / 16;

std::vector<unsigned char> &sixteenth() {
    static std::vector<unsigned char> data(kSixteenth, 0x5c);
    return data;
}

void mib_zemkm(int n) {
    std::vector<unsigned char> &data = sixteenth();
    ZEMKM_AES_KEY schedule;
    ZEMKM_AES_set_encrypt_key(kKey128, 128, &schedule);
    for (int i = 0; i < n; ++i) {
        for (size_t at = 0; at < kSixteenth; at += 16) ZEMKM_AES_encrypt(&data[at], &data[at], &schedule);
    }
    g_sink = data[0];
}

void mib_nettle(int n) {
    std::vector<unsigned char> &data = sixteenth();
    aes128_ctx ctx;
    aes128_set_encrypt_key(&ctx, kKey128);
    for (int i = 0; i < n; ++i) {
        for (size_t at = 0; at < kSixteenth; at += 16) aes128_encrypt(&ctx, 16, &data[at], &data[at]);
    }
    g_sink = data[0];
}

struct Case {
    std::string name;
    std::function<void(int)> run;
    const aes::Routines *routine;  // switched to before each run; nullptr for a peer
    int per_run;                   // calls of `run`'s body per timed run
    double scale;                  // from the time of one call to the figure
};

// The fastest time per call of each case, over `rounds` rounds of all cases.
std::map<std::string, double> measure(const std::vector<Case> &cases, int rounds) {
    std::map<std::string, double> best;
    for (int r = 0; r < rounds; ++r) {
        for (const Case &c : cases) {
            if (c.routine != nullptr) aes::Chosen::use(c.routine);
            const double start = now();
            c.run(c.per_run);
            const double t = c.scale * (now() - start) / c.per_run;
            aes::Chosen::use(nullptr);
            auto it = best.find(c.name);
            if (it == best.end() || t < it->second) best[c.name] = t;
        }
    }
    return best;
}

// The routines of this build and CPU, from the library's own list.
std::vector<const aes::Routines *> routines() {
    std::vector<const aes::Routines *> all;
    for (const auto &c : aes::kRoutines)
        if (c.runs()) all.push_back(c.table);
    return all;
}

}  // namespace

int main(int argc, char **argv) {
    const char *override = getenv("NETTLE_FAT_OVERRIDE");
    if (override == nullptr || strcmp(override, "none") != 0) {
        setenv("NETTLE_FAT_OVERRIDE", "none", 1);
        execv("/proc/self/exe", argv);
        perror("re-running with NETTLE_FAT_OVERRIDE=none");
        return 1;
    }
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const Cpu cpu = this_cpu();
    printf("CPU: %s, cpuid family %u (0x%x)\n", cpu.model, cpu.family, cpu.family);

    std::vector<Case> cases;
    const int setups = 200;
    for (const aes::Routines *r : routines()) {
        cases.push_back({std::string("aes256_setup_2blocks/") + r->name, setup_2blocks_zemkm, r, setups, 1});
        cases.push_back({std::string("aes256_setup_2ctr/") + r->name, setup_2ctr_zemkm, r, setups, 1});
        cases.push_back({std::string("aes128_1MiB_blocks/") + r->name, mib_zemkm, r, 1, 16});
    }
    cases.push_back({"aes256_setup_2blocks/nettle", setup_2blocks_nettle, nullptr, setups, 1});
    cases.push_back({"aes256_setup_2ctr/nettle", setup_2ctr_nettle, nullptr, setups, 1});
    cases.push_back({"aes256_setup_2blocks/bearssl_ct64",
                     setup_2blocks_bearssl<br_aes_ct64_cbcenc_keys, br_aes_ct64_cbcenc_init, br_aes_ct64_cbcenc_run>,
                     nullptr, setups, 1});
    cases.push_back({"aes256_setup_2blocks/bearssl_ct",
                     setup_2blocks_bearssl<br_aes_ct_cbcenc_keys, br_aes_ct_cbcenc_init, br_aes_ct_cbcenc_run>, nullptr,
                     setups, 1});
    cases.push_back({"aes128_1MiB_blocks/nettle", mib_nettle, nullptr, 1, 16});
    const std::map<std::string, double> t = measure(cases, quick ? 2 : 300);

    printf("\n%-40s %12s\n", "fastest time per call", "ns");
    for (const auto &[name, seconds] : t) printf("%-40s %12.0f\n", name.c_str(), seconds * 1e9);

    printf("\nRatios (time / time) against the goals\n");
    const auto goal = [&](const std::string &a, const std::string &b, double bound) {
        if (t.count(a) == 0 || t.count(b) == 0) return;
        const double r = t.at(a) / t.at(b);
        printf("  %-68s %6.3f  (goal <= %.2f: %s)\n", (a + " / " + b).c_str(), r, bound, r <= bound ? "met" : "missed");
    };
    const std::string s = "aes256_setup_2blocks/", c = "aes256_setup_2ctr/", m = "aes128_1MiB_blocks/";
    goal(s + "vpaes", s + "nettle", 2.0);
    goal(s + "bitsliced", s + "nettle", 4.0);
    goal(c + "vpaes", c + "nettle", 2.0);
    goal(c + "bitsliced", c + "nettle", 4.0);
    goal(s + "vpaes", s + "bearssl_ct64", 0.5);
    goal(s + "bitsliced", s + "bearssl_ct64", 0.5);
    goal(m + "vpaes", m + "nettle", 2.5);
    goal(m + "bitsliced", m + "nettle", 12.0);
    printf("  (for reference, no goal)\n");
    for (const char *r : {"vpaes", "bitsliced"}) {
        if (t.count(s + r) != 0 && t.count(s + "bearssl_ct") != 0) {
            printf("  %-68s %6.3f\n", (s + r + " / " + s + "bearssl_ct").c_str(), t.at(s + r) / t.at(s + "bearssl_ct"));
        }
    }
    for (const char *op : {"aes256_setup_2blocks/", "aes256_setup_2ctr/", "aes128_1MiB_blocks/"}) {
        if (t.count(std::string(op) + "aesni") != 0 && t.count(std::string(op) + "nettle") != 0) {
            printf("  %-68s %6.3f\n", (std::string(op) + "aesni / " + op + "nettle").c_str(),
                   t.at(std::string(op) + "aesni") / t.at(std::string(op) + "nettle"));
        }
    }
    return 0;
}
