// The portable SHA-256 compression and derivation chains: plain C++, the
// 64 rounds unrolled. Constant time: no branch and no memory index depends
// on the data.
#include "common/stack.h"
#include "hash/sha256.h"

namespace zemkm::sha256 {

namespace {

#define ZEMKM_INLINE inline __attribute__((always_inline))

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t big_sigma0(uint32_t x) { return rotr(rotr(rotr(x, 9) ^ x, 11) ^ x, 2); }
constexpr uint32_t big_sigma1(uint32_t x) { return rotr(rotr(rotr(x, 14) ^ x, 5) ^ x, 6); }
constexpr uint32_t small_sigma0(uint32_t x) { return rotr(rotr(x, 11) ^ x, 7) ^ (x >> 3); }
constexpr uint32_t small_sigma1(uint32_t x) { return rotr(rotr(x, 2) ^ x, 17) ^ (x >> 10); }
constexpr uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }

// Round t, then the rounds after it with the working variables renamed:
// they rotate by renaming, not by moving. `bc` is b xor c, which the next
// round reuses as its own b xor c: Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)).
template <int t, class Schedule>
ZEMKM_INLINE void round(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e, uint32_t &f, uint32_t &g,
                        uint32_t &h, uint32_t &bc, Schedule &w) {
    constexpr int i = t & 15;
    if constexpr (t >= 16) {
        w[i] += small_sigma1(w[(i + 14) & 15]) + w[(i + 9) & 15] + small_sigma0(w[(i + 1) & 15]);
    }
    const uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + kRoundConstants[t] + w[i];
    const uint32_t ab = a ^ b;
    d += t1;
    h = t1 + big_sigma0(a) + (b ^ (ab & bc));
    bc = ab;
    if constexpr (t < 63) round<t + 1>(h, a, b, c, d, e, f, g, bc, w);
}

// The 64 rounds over `w`, whose sixteen words hold the block on entry and
// the last of the schedule on return, added into `state`.
template <class Schedule>
ZEMKM_INLINE void rounds(uint32_t state[8], Schedule &w) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint32_t bc = b ^ c;
    round<0>(a, b, c, d, e, f, g, h, bc, w);
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
}

__attribute__((noinline)) void compress_blocks(uint32_t *state, const unsigned char *blocks, size_t n, Word *window) {
    for (; n > 0; --n, blocks += kBlockSize) {
        for (size_t t = 0; t < 16; ++t) window[t] = load_be32(blocks + 4 * t);
        rounds(state, window);
    }
}

// The second block of HMAC's inner and outer hash when the message is 32
// bytes: the message words, then the padding of a 96-byte message.
struct PaddedDigest {
    uint32_t w[16];

    ZEMKM_INLINE explicit PaddedDigest(const uint32_t m[8])
        : w{m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], 0x80000000, 0, 0, 0, 0, 0, 0, (64 + 32) * 8} {}
    ZEMKM_INLINE uint32_t &operator[](int i) { return w[i]; }
};

ZEMKM_INLINE void step(const Chain &c, uint32_t u[8], uint32_t t[8]) {
    uint32_t inner[8], outer[8];
    for (int k = 0; k < 8; ++k) inner[k] = c.key->inner[k];
    PaddedDigest wi(u);
    rounds(inner, wi);
    for (int k = 0; k < 8; ++k) outer[k] = c.key->outer[k];
    PaddedDigest wo(inner);
    rounds(outer, wo);
    for (int k = 0; k < 8; ++k) {
        u[k] = outer[k];
        t[k] ^= outer[k];
    }
}

__attribute__((noinline)) void run_chain(const Chain *c, uint32_t n) {
    uint32_t u[8], t[8];
    for (int k = 0; k < 8; ++k) u[k] = c->u[k], t[k] = c->t[k];
    for (; n > 0; --n) step(*c, u, t);
    for (int k = 0; k < 8; ++k) c->u[k] = u[k], c->t[k] = t[k];
}

// The rounds hold the chaining state, the schedule and the keyed states in
// registers, and whatever does not fit lands in their frame: each routine
// clears the stack it used before it returns (kCompressFrame, kChainFrame).
void compress_portable(uint32_t state[8], const unsigned char *blocks, size_t n, Word window[16]) noexcept {
    call_and_clear(kCompressFrame, compress_blocks, state, blocks, n, window);
}

void chain_portable(const Chain &c, uint32_t n) noexcept { call_and_clear(kChainFrame, run_chain, &c, n); }

__attribute__((noinline)) void run_chains(const Chain *a, const Chain *b, uint32_t n) {
    run_chain(a, n);
    run_chain(b, n);
}

// A scalar round is bound by the ALUs, not by its latency: two chains side
// by side run no faster than one after the other (slower, from spills).
void chain2_portable(const Chain &a, const Chain &b, uint32_t n) noexcept {
    call_and_clear(kChainFrame, run_chains, &a, &b, n);
}

#undef ZEMKM_INLINE

}  // namespace

constinit const Routines kPortable = {compress_portable, chain_portable, chain2_portable};

}  // namespace zemkm::sha256
