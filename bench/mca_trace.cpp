// The program that bench/mca traces under the emulator: n blocks of a
// SHA-256 routine (n chain steps), or of a peer's, or an AES workload of
// the vector-permute routine or of Nettle, between two calls of mca_mark, after a first run that settles every first use (the routine
// choice, the peers' lazy symbol binding). It prints the mappings of the process, by which the
// script finds each traced address in its file.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "aes/aes.h"
#include "common/cpu.h"
#include "hash/sha256.h"

namespace sha256 = zemkm::sha256;
namespace aes = zemkm::aes;

extern "C" __attribute__((noinline)) void mca_mark(int which) { __asm__ __volatile__("" : : "r"(which) : "memory"); }

namespace {

constexpr unsigned kMaxBlocks = 4;
unsigned char g_blocks[64 * kMaxBlocks];

// The routines of this build that the emulated CPU runs: the modelled CPUs
// have no SHA extensions.
std::vector<const sha256::Routines *> traced() {
    std::vector<const sha256::Routines *> r;
    for (const auto &c : sha256::Chosen::kCandidates)
        if (c.runs()) r.push_back(c.table);
    return r;
}

const sha256::Routines *routine_named(const char *name) { return sha256::Chosen::runnable(name); }

int usage() {
    fputs(
        "usage: mca_trace names | chosen (routine, Atom core) | ROUTINE chain|compress N | openssl N | nettle N\n"
        "       | aes vpaes|nettle setup2|block\n",
        stderr);
    return 2;
}

void print_maps() {
    FILE *f = fopen("/proc/self/maps", "r");
    if (f == nullptr) return;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) printf("map %s", line);
    fclose(f);
}

// Runs `op` once to settle every first use, then once between the marks.
template <class Op>
void traced(Op op) {
    op();
    mca_mark(0);
    op();
    mca_mark(1);
}

template <class F>
F symbol(void *lib, const char *name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

// The envelope's AES (a 256-bit set-up and two independent counter blocks)
// or the generator's (one AES-128 block under a schedule set up before),
// on the vector-permute routine or on Nettle's, between the marks.
int trace_aes(const char *who, const char *what) {
    static const unsigned char key[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                          0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                          0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
    unsigned char counters[32] = {}, out[32];
    counters[16] = 1;
    const bool setup2 = strcmp(what, "setup2") == 0;
    if (!setup2 && strcmp(what, "block") != 0) return usage();
    if (strcmp(who, "vpaes") == 0) {
        const aes::Routines *r = aes::Chosen::runnable("vpaes");
        if (r == nullptr) return usage();
        ZEMKM_AES_KEY schedule;
        if (setup2) {
            traced([&] {
                r->set_encrypt_key(key, 256, &schedule);
                r->encrypt(counters, out, &schedule);
                r->encrypt(counters + 16, out + 16, &schedule);
            });
        } else {
            r->set_encrypt_key(key, 128, &schedule);
            traced([&] { r->encrypt(counters, out, &schedule); });
        }
    } else if (strcmp(who, "nettle") == 0) {
        void *lib = dlopen("libnettle.so.8", RTLD_NOW);
        if (lib == nullptr) return fprintf(stderr, "%s\n", dlerror()), 1;
        using SetKey = void (*)(void *, const unsigned char *);
        using Encrypt = void (*)(const void *, size_t, unsigned char *, const unsigned char *);
        alignas(16) unsigned char ctx[512];
        if (setup2) {
            const auto set = symbol<SetKey>(lib, "nettle_aes256_set_encrypt_key");
            const auto enc = symbol<Encrypt>(lib, "nettle_aes256_encrypt");
            if (set == nullptr || enc == nullptr) return 1;
            traced([&] {
                set(ctx, key);
                enc(ctx, 32, out, counters);
            });
        } else {
            const auto set = symbol<SetKey>(lib, "nettle_aes128_set_encrypt_key");
            const auto enc = symbol<Encrypt>(lib, "nettle_aes128_encrypt");
            if (set == nullptr || enc == nullptr) return 1;
            set(ctx, key);
            traced([&] { enc(ctx, 16, out, counters); });
        }
    } else {
        return usage();
    }
    print_maps();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    for (size_t i = 0; i < sizeof g_blocks; ++i) g_blocks[i] = static_cast<unsigned char>(i * 7 + 1);
    if (argc == 2 && strcmp(argv[1], "names") == 0) {
        for (const sha256::Routines *r : traced()) printf("%s\n", r->name);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "chosen") == 0) {
        const char *core = zemkm::cpu::atom_core();
        printf("%s %s\n", sha256::routines().name, core != nullptr ? core : "-");
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "aes") == 0) {
        printf("mark %p\n", reinterpret_cast<void *>(&mca_mark));
        return trace_aes(argv[2], argv[3]);
    }
    if (argc < 3) return usage();
    const unsigned n = static_cast<unsigned>(atoi(argv[argc - 1]));
    if (n < 1 || n > kMaxBlocks) return usage();
    printf("mark %p\n", reinterpret_cast<void *>(&mca_mark));
    if (argc == 4) {
        const sha256::Routines *r = routine_named(argv[1]);
        if (r == nullptr) return usage();
        uint32_t state[8];
        memcpy(state, sha256::kInitialState, sizeof state);
        if (strcmp(argv[2], "compress") == 0) {
            sha256::Word window[16];
            traced([&] { r->compress(state, g_blocks, n, window); });
        } else if (strcmp(argv[2], "chain") == 0) {
            // n steps, each an inner and an outer block.
            sha256::KeyedStates key;
            memcpy(key.inner, state, sizeof state);
            memcpy(key.outer, state, sizeof state);
            uint32_t u[8] = {1, 2, 3, 4, 5, 6, 7, 8}, t[8] = {};
            const sha256::Chain c = {&key, u, t};
            traced([&] { r->chain(c, n); });
        } else {
            return usage();
        }
    } else if (strcmp(argv[1], "openssl") == 0) {
        // n whole blocks into a fresh context: one call of the block function.
        void *lib = dlopen("libcrypto.so.3", RTLD_NOW);
        if (lib == nullptr) return fprintf(stderr, "%s\n", dlerror()), 1;
        const auto init = symbol<int (*)(void *)>(lib, "SHA256_Init");
        const auto update = symbol<int (*)(void *, const void *, size_t)>(lib, "SHA256_Update");
        if (init == nullptr || update == nullptr) return 1;
        alignas(16) unsigned char ctx[256];
        traced([&] {
            init(ctx);
            update(ctx, g_blocks, 64 * n);
        });
    } else if (strcmp(argv[1], "nettle") == 0) {
        // n whole blocks into a fresh context: the update hands them to the
        // compression straight from the caller's memory.
        void *lib = dlopen("libnettle.so.8", RTLD_NOW);
        if (lib == nullptr) return fprintf(stderr, "%s\n", dlerror()), 1;
        const auto init = symbol<void (*)(void *)>(lib, "nettle_sha256_init");
        const auto update = symbol<void (*)(void *, size_t, const unsigned char *)>(lib, "nettle_sha256_update");
        if (init == nullptr || update == nullptr) return 1;
        alignas(16) unsigned char ctx[256];
        traced([&] {
            init(ctx);
            update(ctx, 64 * n, g_blocks);
        });
    } else {
        return usage();
    }
    print_maps();
    return 0;
}
