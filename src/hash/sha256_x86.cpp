// SHA-256 on the x86 SHA extensions. Constant time: no branch and no memory
// index depends on the data. Every function that uses them carries
// the target attribute, so the rest of the library is built for the base
// instruction set and this code runs only after cpu_has_shani().
#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#include "common/stack.h"
#include "hash/sha256.h"

namespace zemkm::sha256 {

namespace {

#define ZEMKM_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define ZEMKM_SHA_INLINE ZEMKM_SHA_TARGET inline __attribute__((always_inline))

// The working state as the SHA instructions take it: words A, B, E, F in
// one register and C, D, G, H in the other (A and C in the top lanes).
struct State {
    __m128i abef;
    __m128i cdgh;
};

// From and to eight words in order (H0 first), the digest's order.
ZEMKM_SHA_INLINE State from_words(__m128i h0123, __m128i h4567) {
    const __m128i badc = _mm_shuffle_epi32(h0123, 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(h4567, 0x1B);
    return {_mm_alignr_epi8(badc, hgfe, 8), _mm_blend_epi16(hgfe, badc, 0xF0)};
}

ZEMKM_SHA_INLINE void to_words(const State &s, __m128i &h0123, __m128i &h4567) {
    const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
    h0123 = _mm_blend_epi16(feba, dchg, 0xF0);
    h4567 = _mm_alignr_epi8(dchg, feba, 8);
}

ZEMKM_SHA_INLINE State load(const uint32_t h[8]) {
    return from_words(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)),
                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)));
}

ZEMKM_SHA_INLINE void store(const State &s, uint32_t h[8]) {
    __m128i lo, hi;
    to_words(s, lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), hi);
}

ZEMKM_SHA_INLINE void add(State &s, const State &t) {
    s.abef = _mm_add_epi32(s.abef, t.abef);
    s.cdgh = _mm_add_epi32(s.cdgh, t.cdgh);
}

// The schedule of `L` blocks: four words per register, W[4g..4g+3] of group
// g in m[g mod 4], W[4g] in the low lane.
template <int L>
struct Message {
    __m128i m[L][4];
};

// Rounds 4g..4g+3 of one compression.
template <int g>
ZEMKM_SHA_INLINE void quad(State &s, __m128i (&m)[4], const __m128i *k) {
    if constexpr (g >= 4) {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
        const __m128i t7 = _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4);
        m[g & 3] =
            _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]), t7), m[(g + 3) & 3]);
    }
    const __m128i wk = _mm_add_epi32(m[g & 3], _mm_loadu_si128(k + g));
    s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
    s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// The same rounds of `L` independent compressions, one lane after the
// other, so that each lane's rounds fill the others' latency.
template <int g, int L, int... l>
ZEMKM_SHA_INLINE void quad(State (&s)[L], Message<L> &w, const __m128i *k, std::integer_sequence<int, l...>) {
    (quad<g>(s[l], w.m[l], k), ...);
}

template <int L, int... g>
ZEMKM_SHA_INLINE void quads(State (&s)[L], Message<L> &w, const __m128i *k, std::integer_sequence<int, g...>) {
    (quad<g>(s, w, k, std::make_integer_sequence<int, L>{}), ...);
}

// The 64 rounds of `L` compressions, each added into the chaining state
// `h` it started from.
template <int L>
ZEMKM_SHA_INLINE void rounds(State (&s)[L], const State (&h)[L], Message<L> &w) {
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) s[l] = h[l];
    // Each round reads its constants from the table: hoisted out of the
    // loops, the 64 words would not fit in registers and land on the stack.
    const __m128i *k = reinterpret_cast<const __m128i *>(kRoundConstants);
    __asm__("" : "+r"(k));
    quads(s, w, k, std::make_integer_sequence<int, 16>{});
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) add(s[l], h[l]);
}

ZEMKM_SHA_TARGET __attribute__((noinline)) void compress_blocks(uint32_t *state, const unsigned char *blocks,
                                                                size_t n) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    State s[1] = {load(state)};
    for (; n > 0; --n, blocks += kBlockSize) {
        Message<1> w;
#pragma GCC unroll 4
        for (size_t i = 0; i < 4; ++i) {
            w.m[0][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)), swap);
        }
        const State h[1] = {s[0]};
        rounds(s, h, w);
    }
    store(s[0], state);
}

// One PBKDF2 step of `L` chains. A 32-byte message after the pad block is
// one block: the eight words, then the padding of a 96-byte message.
template <int L>
struct Lanes {
    State inner[L], outer[L];
    __m128i u[L][2], t[L][2];

    ZEMKM_SHA_INLINE void step() {
        const __m128i pad_lo = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000));
        const __m128i pad_hi = _mm_set_epi32((64 + 32) * 8, 0, 0, 0);
        State s[L];
        Message<L> w;
#pragma GCC unroll 4
        for (int l = 0; l < L; ++l) {
            w.m[l][0] = u[l][0];
            w.m[l][1] = u[l][1];
            w.m[l][2] = pad_lo;
            w.m[l][3] = pad_hi;
        }
        rounds(s, inner, w);
#pragma GCC unroll 4
        for (int l = 0; l < L; ++l) {
            to_words(s[l], w.m[l][0], w.m[l][1]);
            w.m[l][2] = pad_lo;
            w.m[l][3] = pad_hi;
        }
        rounds(s, outer, w);
#pragma GCC unroll 4
        for (int l = 0; l < L; ++l) {
            to_words(s[l], u[l][0], u[l][1]);
            t[l][0] = _mm_xor_si128(t[l][0], u[l][0]);
            t[l][1] = _mm_xor_si128(t[l][1], u[l][1]);
        }
    }
};

template <int L>
ZEMKM_SHA_INLINE void run(const Chain *const (&c)[L], uint32_t n) {
    Lanes<L> x;
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
        x.inner[l] = load(c[l]->key->inner);
        x.outer[l] = load(c[l]->key->outer);
        x.u[l][0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c[l]->u));
        x.u[l][1] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c[l]->u + 4));
        x.t[l][0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c[l]->t));
        x.t[l][1] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c[l]->t + 4));
    }
    for (; n > 0; --n) x.step();
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c[l]->u), x.u[l][0]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c[l]->u + 4), x.u[l][1]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c[l]->t), x.t[l][0]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c[l]->t + 4), x.t[l][1]);
    }
}

// Whatever the compiler spilled of the states and the schedule is cleared
// before each routine returns.
void compress_shani(uint32_t state[8], const unsigned char *blocks, size_t n, Word *) noexcept {
    call_and_clear(kCompressFrame, compress_blocks, state, blocks, n);
}

ZEMKM_SHA_TARGET __attribute__((noinline)) void run1(const Chain *c, uint32_t n) {
    const Chain *const lanes[1] = {c};
    run(lanes, n);
}

ZEMKM_SHA_TARGET __attribute__((noinline)) void run2(const Chain *a, const Chain *b, uint32_t n) {
    const Chain *const lanes[2] = {a, b};
    run(lanes, n);
}

void chain_shani(const Chain &c, uint32_t n) noexcept { call_and_clear(kChainFrame, run1, &c, n); }

void chain2_shani(const Chain &a, const Chain &b, uint32_t n) noexcept { call_and_clear(kChainFrame, run2, &a, &b, n); }

#undef ZEMKM_SHA_INLINE
#undef ZEMKM_SHA_TARGET

}  // namespace

constinit const Routines kShani = {compress_shani, chain_shani, chain2_shani};

bool cpu_has_shani() noexcept {
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    if ((c & bit_SSSE3) == 0 || (c & bit_SSE4_1) == 0) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_SHA) != 0;
}

}  // namespace zemkm::sha256
