// The portable SHA-256 compression and derivation chains: plain C++ for the
// base instruction set, the 64 rounds unrolled. Constant time: no branch and
// no memory index depends on the data.
#include "common/stack.h"
#include "hash/sha256.h"
#include "hash/sha256_rounds.h"

namespace zemkm::sha256 {

namespace {

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// A rotate overwrites its operand: the nested forms of the sigmas take fewer
// copies than the sums of three rotates.
struct Nested {
    static constexpr uint32_t big_sigma0(uint32_t x) { return rotr(rotr(rotr(x, 9) ^ x, 11) ^ x, 2); }
    static constexpr uint32_t big_sigma1(uint32_t x) { return rotr(rotr(rotr(x, 14) ^ x, 5) ^ x, 6); }
    static constexpr uint32_t small_sigma0(uint32_t x) { return rotr(rotr(x, 11) ^ x, 7) ^ (x >> 3); }
    static constexpr uint32_t small_sigma1(uint32_t x) { return rotr(rotr(x, 2) ^ x, 17) ^ (x >> 10); }
};

__attribute__((noinline)) void compress_blocks(uint32_t *state, const unsigned char *blocks, size_t n, Word *window) {
    scalar::compress_blocks<Nested>(state, blocks, n, window);
}

__attribute__((noinline)) void run_chain(const Chain *c, uint32_t n) { scalar::run_chain<Nested>(c, n); }

// The rounds hold the chaining state, the schedule and the keyed states in
// registers, and whatever does not fit lands in their frame: the exported
// entries that run them clear it (the table's depth).
void compress_portable(uint32_t state[8], const unsigned char *blocks, size_t n, Word window[16]) noexcept {
    compress_blocks(state, blocks, n, window);
}

void chain_portable(const Chain &c, uint32_t n) noexcept { run_chain(&c, n); }

__attribute__((noinline)) void run_chains(const Chain *a, const Chain *b, uint32_t n) {
    run_chain(a, n);
    run_chain(b, n);
}

// A scalar round is bound by the ALUs, not by its latency: two chains side
// by side run no faster than one after the other (slower, from spills).
void chain2_portable(const Chain &a, const Chain &b, uint32_t n) noexcept { run_chains(&a, &b, n); }

}  // namespace

constinit const Routines kPortable = {
    .compress = compress_portable,
    .chain = chain_portable,
    .chain2 = chain2_portable,
    .clearing = {.depth = 1024 * kFrameScale, .registers = Registers::kSse},
    .name = "portable",
};

}  // namespace zemkm::sha256
