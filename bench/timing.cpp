// A statistical timing check of every AES and SHA-256 routine that this
// build and CPU run, for the routines valgrind cannot run (the SHA
// extensions, the AES instructions in a 32-bit program) and the others
// alike: each operation is timed in cycles on inputs of two classes, one
// fixed (all zero) and one random, the classes interleaved at random, and
// Welch's t compares them over all measurements and over those under each
// of a set of percentile cut-offs (which shed the long tail of interrupts
// and other load). A table routine for AES, whose lookups are indexed by
// the key and the data, is the control that the check must catch.
//
//   zemkm_timing [--quick] [--measurements N] [--null]
//
// --null makes both classes random: the |t| that this machine's noise gives
// where there is no difference at all.
// A figure for one CPU, not a verdict: |t| under 4.5 or so is what a
// routine independent of its inputs shows; nothing here fails.
#include <math.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "aes/aes.h"
#include "common/cpu.h"
#include "cpu.h"
#include "hash/sha256.h"
#include "leaky_aes.h"

namespace {

namespace aes = zemkm::aes;
namespace sha256 = zemkm::sha256;

// Not a secret: the class sequence and the random inputs.
struct Random {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// One operation of one routine, timed on `size` bytes of input.
struct Case {
    std::string routine;
    std::string operation;
    size_t size;
    std::function<void(const unsigned char *)> run;
    bool control = false;
};

// Welch's t between the two classes, from running means and variances.
class Welch {
public:
    void add(int c, double x) {
        n_[c] += 1;
        const double d = x - mean_[c];
        mean_[c] += d / n_[c];
        m2_[c] += d * (x - mean_[c]);
    }
    double t() const {
        if (n_[0] < 2 || n_[1] < 2) return 0;
        const double v = m2_[0] / (n_[0] - 1) / n_[0] + m2_[1] / (n_[1] - 1) / n_[1];
        return v > 0 ? (mean_[0] - mean_[1]) / sqrt(v) : 0;
    }
    double count() const { return n_[0] + n_[1]; }

private:
    double n_[2] = {};
    double mean_[2] = {};
    double m2_[2] = {};
};

// The cut-offs: 1 - 0.5^(10 (i + 1) / kCuts), from 29% to 99.9%, most of
// them high in the tail, where the noise of the machine lives.
constexpr int kCuts = 20;
constexpr size_t kBatch = 4096;

struct Result {
    double measured;
    double median;
    double t_all;
    double t_cut;  // the largest |t| over the cut-offs
    double cut_at;
};

// SSE2's fence, which 32-bit code may not assume; every CPU that runs a
// routine here has it.
ZEMKM_TARGET("sse2") uint64_t cycles_now() {
    _mm_lfence();
    const uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
}

bool g_null = false;

// One batch: classes drawn at random, inputs laid out in that order, then
// each timed in turn.
void batch(const Case &c, Random &rng, std::vector<int> &classes, std::vector<unsigned char> &inputs,
           std::vector<uint64_t> &times) {
    for (size_t i = 0; i < kBatch; ++i) {
        classes[i] = static_cast<int>(rng.next() >> 63);
        const bool fixed = classes[i] == 0 && !g_null;
        unsigned char *in = &inputs[i * c.size];
        for (size_t b = 0; b < c.size; ++b) in[b] = fixed ? 0 : static_cast<unsigned char>(rng.next() >> 56);
    }
    for (size_t i = 0; i < kBatch; ++i) {
        const uint64_t start = cycles_now();
        c.run(&inputs[i * c.size]);
        times[i] = cycles_now() - start;
    }
}

Result measure(const Case &c, size_t measurements, Random &rng) {
    std::vector<int> classes(kBatch);
    std::vector<unsigned char> inputs(kBatch * c.size);
    std::vector<uint64_t> times(kBatch);

    // Two batches to warm up and to place the cut-offs; not counted.
    std::vector<uint64_t> pooled;
    for (int w = 0; w < 2; ++w) {
        batch(c, rng, classes, inputs, times);
        pooled.insert(pooled.end(), times.begin(), times.end());
    }
    std::sort(pooled.begin(), pooled.end());
    double cut[kCuts];
    double share[kCuts];
    for (int i = 0; i < kCuts; ++i) {
        share[i] = 1 - pow(0.5, 10.0 * (i + 1) / kCuts);
        cut[i] = static_cast<double>(pooled[static_cast<size_t>(share[i] * static_cast<double>(pooled.size() - 1))]);
    }

    Welch all;
    Welch under[kCuts];
    for (size_t done = 0; done < measurements; done += kBatch) {
        batch(c, rng, classes, inputs, times);
        for (size_t i = 0; i < kBatch; ++i) {
            const double x = static_cast<double>(times[i]);
            all.add(classes[i], x);
            for (int k = 0; k < kCuts; ++k)
                if (x <= cut[k]) under[k].add(classes[i], x);
        }
    }
    Result r{all.count(), static_cast<double>(pooled[pooled.size() / 2]), fabs(all.t()), 0, 0};
    for (int k = 0; k < kCuts; ++k) {
        if (fabs(under[k].t()) > r.t_cut) {
            r.t_cut = fabs(under[k].t());
            r.cut_at = share[k];
        }
    }
    return r;
}

// A key that stays for the block cases: secret to the routine, fixed for
// the run.
constexpr unsigned char kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                    0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                    0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

volatile unsigned char g_sink;

void add_aes(std::vector<Case> &cases, const aes::Routines &r, bool control) {
    const std::string name = std::string("aes/") + r.name;
    using SetUp = void (*)(const unsigned char *, int, ZEMKM_AES_KEY *) noexcept;
    using Block = void (*)(const unsigned char *, unsigned char *, const ZEMKM_AES_KEY *) noexcept;
    for (const auto &[what, set_up] :
         {std::pair{"set_encrypt_key", r.set_encrypt_key}, std::pair{"set_decrypt_key", r.set_decrypt_key}}) {
        cases.push_back({name, std::string(what) + " 256, key", 32,
                         [set_up = SetUp{set_up}](const unsigned char *in) {
                             ZEMKM_AES_KEY s;
                             set_up(in, 256, &s);
                             g_sink = static_cast<unsigned char>(s.rd_key[59]);
                         },
                         control});
    }
    // Each block case owns its schedule, set up once by the routine itself.
    for (const auto &[what, set_up, block] :
         {std::tuple{"encrypt", r.set_encrypt_key, r.encrypt}, std::tuple{"decrypt", r.set_decrypt_key, r.decrypt}}) {
        auto schedule = std::make_shared<ZEMKM_AES_KEY>();
        set_up(kKey, 256, schedule.get());
        cases.push_back({name, std::string(what) + " 256, block", 16,
                         [block = Block{block}, schedule](const unsigned char *in) {
                             unsigned char out[16];
                             block(in, out, schedule.get());
                             g_sink = out[0];
                         },
                         control});
    }
}

// The chains step as PBKDF2's inner loop does: key states, U and T all
// secret, all from the input.
constexpr uint32_t kSteps = 4;
constexpr size_t kChainSize = sizeof(sha256::KeyedStates) + 64;

struct ChainInput {
    sha256::KeyedStates key;
    uint32_t u[8];
    uint32_t t[8];

    explicit ChainInput(const unsigned char *in) {
        memcpy(&key, in, sizeof key);
        memcpy(u, in + sizeof key, sizeof u);
        memcpy(t, in + sizeof key + sizeof u, sizeof t);
    }
    sha256::Chain chain() { return {&key, u, t}; }
};

void add_sha256(std::vector<Case> &cases, const sha256::Routines &r) {
    const std::string name = std::string("sha256/") + r.name;
    const sha256::Routines *p = &r;
    cases.push_back({name, "compress 1 block, state and block", 32 + 64, [p](const unsigned char *in) {
                         uint32_t state[8];
                         sha256::Word window[16];
                         memcpy(state, in, sizeof state);
                         p->compress(state, in + 32, 1, window);
                         g_sink = static_cast<unsigned char>(state[0]);
                     }});
    cases.push_back({name, "chain 4 steps, keys, U, T", kChainSize, [p](const unsigned char *in) {
                         ChainInput a(in);
                         p->chain(a.chain(), kSteps);
                         g_sink = static_cast<unsigned char>(a.t[0]);
                     }});
    cases.push_back({name, "chain2 4 steps, keys, U, T", 2 * kChainSize, [p](const unsigned char *in) {
                         ChainInput a(in);
                         ChainInput b(in + kChainSize);
                         p->chain2(a.chain(), b.chain(), kSteps);
                         g_sink = static_cast<unsigned char>(a.t[0] ^ b.t[0]);
                     }});
}

}  // namespace

int main(int argc, char **argv) {
    size_t measurements = size_t{1} << 20;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            measurements = 2 * kBatch;
        } else if (strcmp(argv[i], "--null") == 0) {
            g_null = true;
        } else if (strcmp(argv[i], "--measurements") == 0 && i + 1 < argc) {
            measurements = strtoul(argv[++i], nullptr, 10);
        } else {
            fprintf(stderr, "usage: %s [--quick] [--measurements N] [--null]\n", argv[0]);
            return 2;
        }
    }
    // One core for the whole run: no migration between the classes' samples.
    const int core = sched_getcpu();
    if (core >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        sched_setaffinity(0, sizeof set, &set);
    }

    std::vector<Case> cases;
    for (const auto &c : aes::kRoutines)
        if (c.runs()) add_aes(cases, *c.table, false);
    add_aes(cases, zemkm::test::kLeakyTable, true);
    for (const auto &c : sha256::kRoutines)
        if (c.runs()) add_sha256(cases, *c.table);

    const Cpu cpu = this_cpu();
    printf("CPU: %s, cpuid family %u (0x%x); a %d-bit build\n", cpu.model, cpu.family, cpu.family,
           static_cast<int>(8 * sizeof(void *)));
    printf(
        "%s, interleaved at random, %zu measurements each;\n"
        "cycles: the median, the timer's own included; |t|: Welch's t over all measurements, and the\n"
        "largest over %d percentile cut-offs (29%% to 99.9%%)\n\n",
        g_null ? "Random against random inputs (--null)" : "Fixed (all-zero) against random inputs", measurements,
        kCuts);
    printf("%-18s %-34s %10s %9s %9s %9s\n", "routine", "operation, secret inputs", "cycles", "|t| all", "|t| cut",
           "at");
    Random rng{static_cast<uint64_t>(time(nullptr)) | 1};
    double worst = 0;
    double control_least = INFINITY;
    for (const Case &c : cases) {
        const Result r = measure(c, measurements, rng);
        const double t = std::max(r.t_all, r.t_cut);
        if (c.control) {
            control_least = std::min(control_least, t);
        } else {
            worst = std::max(worst, t);
        }
        printf("%-18s %-34s %10.0f %9.1f %9.1f %8.1f%%%s\n", (c.routine + (c.control ? "*" : "")).c_str(),
               c.operation.c_str(), r.median, r.t_all, r.t_cut, 100 * r.cut_at, t > 4.5 ? "  <- |t| > 4.5" : "");
        fflush(stdout);
    }
    printf("\n* the control, a table routine that leaks its key and data through its lookups\n");
    printf("library routines: largest |t| %.1f; control: smallest |t| %.1f\n", worst, control_least);
    return 0;
}
