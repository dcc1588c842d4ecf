// The scalar SHA-256 rounds and derivation chains of the portable routine,
// templated on the form of the sigma functions. An includer instantiates them
// with a form declared in its unnamed namespace, so that every instance is
// local to the file that compiled it for its target (nothing here is a plain
// inline function that the linker could take from another file).
// Constant time: no branch and no memory index depends on the data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hash/sha256.h"

namespace zemkm::sha256::scalar {

#define ZEMKM_SCALAR_INLINE inline __attribute__((always_inline))

// Round t, then the rounds after it with the working variables renamed:
// they rotate by renaming, not by moving. `bc` is b xor c, which the next
// round reuses as its own b xor c: Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)).
template <class F, int t, class Schedule>
ZEMKM_SCALAR_INLINE void round(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e, uint32_t &f,
                               uint32_t &g, uint32_t &h, uint32_t &bc, Schedule &w) {
    constexpr int i = t & 15;
    if constexpr (t >= 16) {
        w[i] += F::small_sigma1(w[(i + 14) & 15]) + w[(i + 9) & 15] + F::small_sigma0(w[(i + 1) & 15]);
    }
    const uint32_t t1 = h + F::big_sigma1(e) + (g ^ (e & (f ^ g))) + kRoundConstants[t] + w[i];
    const uint32_t ab = a ^ b;
    d += t1;
    h = t1 + F::big_sigma0(a) + (b ^ (ab & bc));
    bc = ab;
    if constexpr (t < 63) round<F, t + 1>(h, a, b, c, d, e, f, g, bc, w);
}

// The 64 rounds over `w`, whose sixteen words hold the block on entry and
// the last of the schedule on return, added into `state`.
template <class F, class Schedule>
ZEMKM_SCALAR_INLINE void rounds(uint32_t state[8], Schedule &w) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint32_t bc = b ^ c;
    round<F, 0>(a, b, c, d, e, f, g, h, bc, w);
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
}

template <class F>
ZEMKM_SCALAR_INLINE void compress_blocks(uint32_t *state, const unsigned char *blocks, size_t n, Word *window) {
    for (; n > 0; --n, blocks += kBlockSize) {
        for (size_t t = 0; t < 16; ++t) window[t] = load_be32(blocks + 4 * t);
        rounds<F>(state, window);
    }
}

// The second block of HMAC's inner and outer hash when the message is 32
// bytes: the message words, then the padding of a 96-byte message.
template <class F>
struct PaddedDigest {
    uint32_t w[16];

    ZEMKM_SCALAR_INLINE explicit PaddedDigest(const uint32_t m[8])
        : w{m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], 0x80000000, 0, 0, 0, 0, 0, 0, (64 + 32) * 8} {}
    ZEMKM_SCALAR_INLINE uint32_t &operator[](int i) { return w[i]; }
};

// One block of a chain step: the padded digest `m` compressed from `start`
// into `out`. Out of line, called twice a step: one copy of the rounds,
// which measured faster than both blocks inlined in 32- and 64-bit builds.
template <class F>
__attribute__((noinline)) void pad_block(const uint32_t *start, const uint32_t *m, uint32_t *out) {
    for (int k = 0; k < 8; ++k) out[k] = start[k];
    PaddedDigest<F> w(m);
    rounds<F>(out, w);
}

template <class F>
ZEMKM_SCALAR_INLINE void step(const Chain &c, uint32_t u[8], uint32_t t[8]) {
    uint32_t inner[8], outer[8];
    pad_block<F>(c.key->inner, u, inner);
    pad_block<F>(c.key->outer, inner, outer);
    for (int k = 0; k < 8; ++k) {
        u[k] = outer[k];
        t[k] ^= outer[k];
    }
}

template <class F>
ZEMKM_SCALAR_INLINE void run_chain(const Chain *c, uint32_t n) {
    uint32_t u[8], t[8];
    for (int k = 0; k < 8; ++k) u[k] = c->u[k], t[k] = c->t[k];
    for (; n > 0; --n) step<F>(*c, u, t);
    for (int k = 0; k < 8; ++k) c->u[k] = u[k], c->t[k] = t[k];
}

#undef ZEMKM_SCALAR_INLINE

}  // namespace zemkm::sha256::scalar
