// SHA-256 on the x86 SHA extensions. Constant time: no branch and no memory
// index depends on the data. Every function that uses them carries
// the target attribute, so the rest of the library is built for the base
// instruction set and this code runs only once the CPU is known to have
// them (see kRoutines in sha256.h).
#include "zem_km_config.h"

#if ZEMKM_HAVE_SHANI

#include <immintrin.h>

#include <utility>

#include "common/cpu.h"
#include "common/stack.h"
#include "hash/sha256.h"

namespace zemkm::sha256 {

namespace {

#define ZEMKM_SHANI_TARGET ZEMKM_TARGET("sha,sse4.1,ssse3")
#define ZEMKM_SHANI_INLINE ZEMKM_SHANI_TARGET inline __attribute__((always_inline))

// The working state as the SHA instructions take it: words A, B, E, F in
// one register and C, D, G, H in the other (A and C in the top lanes).
struct State {
    __m128i abef;
    __m128i cdgh;
};

// From and to eight words in order (H0 first), the digest's order.
ZEMKM_SHANI_INLINE State from_words(__m128i h0123, __m128i h4567) {
    const __m128i badc = _mm_shuffle_epi32(h0123, 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(h4567, 0x1B);
    return {_mm_alignr_epi8(badc, hgfe, 8), _mm_blend_epi16(hgfe, badc, 0xF0)};
}

ZEMKM_SHANI_INLINE void to_words(const State &s, __m128i &h0123, __m128i &h4567) {
    const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
    h0123 = _mm_blend_epi16(feba, dchg, 0xF0);
    h4567 = _mm_alignr_epi8(dchg, feba, 8);
}

ZEMKM_SHANI_INLINE State load(const uint32_t h[8]) {
    return from_words(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)),
                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)));
}

ZEMKM_SHANI_INLINE void store(const State &s, uint32_t h[8]) {
    __m128i lo, hi;
    to_words(s, lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), hi);
}

ZEMKM_SHANI_INLINE void add(State &s, const State &t) {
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
ZEMKM_SHANI_INLINE void quad(State &s, __m128i (&m)[4], const __m128i *k) {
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
ZEMKM_SHANI_INLINE void quad(State (&s)[L], Message<L> &w, const __m128i *k, std::integer_sequence<int, l...>) {
    (quad<g>(s[l], w.m[l], k), ...);
}

template <int L, int... g>
ZEMKM_SHANI_INLINE void quads(State (&s)[L], Message<L> &w, const __m128i *k, std::integer_sequence<int, g...>) {
    (quad<g>(s, w, k, std::make_integer_sequence<int, L>{}), ...);
}

// The 64 rounds of `L` compressions, each added into the chaining state
// `h` it started from.
template <int L>
ZEMKM_SHANI_INLINE void rounds(State (&s)[L], const State (&h)[L], Message<L> &w) {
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

ZEMKM_SHANI_TARGET __attribute__((noinline)) void compress_blocks(uint32_t *state, const unsigned char *blocks,
                                                                  size_t n, Word *window) {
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
        // The window ends as the in-place schedule leaves it: W48..W63, the
        // word of round t in slot t mod 16.
#pragma GCC unroll 4
        for (size_t i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(window) + i, w.m[0][i]);
    }
    store(s[0], state);
}

// The derivation's chains. Every message after a pad block is 32 bytes, so
// each compression's block is a digest (eight words) followed by the same
// padding: W8..W15, their round inputs and every schedule term built from
// them alone are constants. And a digest is the state the rounds ended in
// plus the state they started from, a key state fixed for the whole call:
// its feed-forward add folds into constants of the next block's W + K, so
// only a shuffle and an add lie between one block's last round and the
// next block's first.

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }

// W8..W15: the padding of a 96-byte message.
constexpr uint32_t kPadWords[8] = {0x80000000, 0, 0, 0, 0, 0, 0, (64 + 32) * 8};

// W + K of rounds 8 to 15, two rounds per entry (the low lanes).
struct alignas(16) PadRounds {
    uint32_t w[4][4];
};
constexpr PadRounds pad_rounds() {
    PadRounds r{};
    for (size_t i = 0; i < 4; ++i) {
        r.w[i][0] = kPadWords[2 * i] + kRoundConstants[8 + 2 * i];
        r.w[i][1] = kPadWords[2 * i + 1] + kRoundConstants[9 + 2 * i];
    }
    return r;
}

// The schedule's constant terms. W9..W12 are zero, so the W[t-7] term of
// W16..W19 vanishes, and sha256msg1 of W8..W15 (group 6) is W8..W11 itself.
static_assert(kPadWords[1] == 0 && kPadWords[2] == 0 && kPadWords[3] == 0 && kPadWords[4] == 0);
static_assert(small_sigma0(0) == 0);

// The key state of a compression, and the constants that turn the state its
// rounds end in into the next block's message and W + K. The digest's words
// are taken in the order the rounds' state holds them: (a, b, e, f) and
// (c, d, g, h).
struct Keyed {
    State start;
    __m128i h_abef, h_cdgh;    // the feed-forward
    __m128i hk_abef, hk_cdgh;  // the feed-forward plus K0..K7
};

ZEMKM_SHANI_INLINE Keyed keyed(const uint32_t h[8]) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));
    const __m128i k_lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRoundConstants));
    const __m128i k_hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRoundConstants + 4));
    Keyed k;
    k.start = from_words(lo, hi);
    k.h_abef = _mm_unpacklo_epi64(lo, hi);
    k.h_cdgh = _mm_unpackhi_epi64(lo, hi);
    k.hk_abef = _mm_add_epi32(k.h_abef, _mm_unpacklo_epi64(k_lo, k_hi));
    k.hk_cdgh = _mm_add_epi32(k.h_cdgh, _mm_unpackhi_epi64(k_lo, k_hi));
    return k;
}

// The digest of a compression that started from `k` and ended in `s`: as
// W + K of rounds 0 to 7 (x: rounds 0, 1 low, 4, 5 high; y: rounds 2, 3, 6,
// 7) and as words (m0: H0..H3, m1: H4..H7).
struct Digest {
    __m128i x, y, m0, m1;
};

ZEMKM_SHANI_INLINE Digest digest(const State &s, const Keyed &k) {
    const __m128i abef = _mm_shuffle_epi32(s.abef, 0x1B);
    const __m128i cdgh = _mm_shuffle_epi32(s.cdgh, 0x1B);
    const __m128i w_abef = _mm_add_epi32(abef, k.h_abef);
    const __m128i w_cdgh = _mm_add_epi32(cdgh, k.h_cdgh);
    return {_mm_add_epi32(abef, k.hk_abef), _mm_add_epi32(cdgh, k.hk_cdgh), _mm_unpacklo_epi64(w_abef, w_cdgh),
            _mm_unpackhi_epi64(w_abef, w_cdgh)};
}

// The state whose digest under `k` is the eight words `lo`, `hi`.
ZEMKM_SHANI_INLINE State undigest(__m128i lo, __m128i hi, const Keyed &k) {
    State s = from_words(lo, hi);
    s.abef = _mm_sub_epi32(s.abef, k.start.abef);
    s.cdgh = _mm_sub_epi32(s.cdgh, k.start.cdgh);
    return s;
}

ZEMKM_SHANI_INLINE void rounds2(State &s, __m128i wk_lo, __m128i wk_hi) {
    s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk_lo);
    s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, wk_hi);
}

// Rounds 4g..4g+3 of one padded-digest block, g from 4 on; m holds W in
// groups as Message does. The schedule's chain from group to group would
// otherwise be an alignr, an add and sha256msg2, as long as the group's
// rounds: W[4g-4], the one word of the W[t-7] term that comes from the
// group just made, enters only the top lane, which sha256msg2 adds last and
// feeds to no other lane. So it is added after sha256msg2, and the chain is
// sha256msg2 and one add.
template <int g>
ZEMKM_SHANI_INLINE void pad_quad(State &s, __m128i (&m)[4], const __m128i *k) {
    __m128i x;
    if constexpr (g == 4) {
        x = _mm_sha256msg1_epu32(m[0], m[1]);
    } else if constexpr (g == 6) {
        x = _mm_add_epi32(m[2], _mm_srli_si128(m[0], 4));
    } else {
        x = _mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]), _mm_srli_si128(m[(g + 2) & 3], 4));
    }
    // Group 6 reads W8..W11 from m[2] before it is overwritten below; group
    // 4's W[t-7] term (W9..W12) is zero.
    if constexpr (g == 4) {
        m[0] = _mm_sha256msg2_epu32(x, m[3]);
    } else {
        const __m128i prev = m[(g + 3) & 3];
        m[g & 3] = _mm_add_epi32(_mm_sha256msg2_epu32(x, prev), _mm_slli_si128(prev, 12));
    }
    const __m128i wk = _mm_add_epi32(m[g & 3], _mm_load_si128(k + g));
    rounds2(s, wk, _mm_shuffle_epi32(wk, 0x0E));
}

template <int g, int L, int... l>
ZEMKM_SHANI_INLINE void pad_quad(State (&s)[L], __m128i (&m)[L][4], const __m128i *k,
                                 std::integer_sequence<int, l...>) {
    (pad_quad<g>(s[l], m[l], k), ...);
}

template <int L, int... g>
ZEMKM_SHANI_INLINE void pad_quads(State (&s)[L], __m128i (&m)[L][4], const __m128i *k,
                                  std::integer_sequence<int, g...>) {
    (pad_quad<g>(s, m, k, std::make_integer_sequence<int, L>{}), ...);
}

constexpr PadRounds kPadRounds = pad_rounds();
alignas(16) constexpr uint32_t kPadLo[4] = {kPadWords[0], kPadWords[1], kPadWords[2], kPadWords[3]};
alignas(16) constexpr uint32_t kPadHi[4] = {kPadWords[4], kPadWords[5], kPadWords[6], kPadWords[7]};

// One block of `L` lanes: the padded digest `d[l]` compressed from key
// state `k[l]`; returns the state the rounds end in, without feed-forward.
template <int L>
ZEMKM_SHANI_INLINE void block(State (&s)[L], const Digest (&d)[L], const Keyed *const (&k)[L]) {
    const __m128i *pad = reinterpret_cast<const __m128i *>(kPadRounds.w);
    const __m128i *kc = reinterpret_cast<const __m128i *>(kRoundConstants);
    __asm__("" : "+r"(pad), "+r"(kc));
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) s[l] = k[l]->start;
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) rounds2(s[l], d[l].x, d[l].y);
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) rounds2(s[l], _mm_shuffle_epi32(d[l].x, 0x0E), _mm_shuffle_epi32(d[l].y, 0x0E));
#pragma GCC unroll 4
    for (int i = 0; i < 4; i += 2) {
#pragma GCC unroll 4
        for (int l = 0; l < L; ++l) rounds2(s[l], _mm_load_si128(pad + i), _mm_load_si128(pad + i + 1));
    }
    __m128i m[L][4];
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
        m[l][0] = d[l].m0;
        m[l][1] = d[l].m1;
        m[l][2] = _mm_load_si128(reinterpret_cast<const __m128i *>(kPadLo));
        m[l][3] = _mm_load_si128(reinterpret_cast<const __m128i *>(kPadHi));
    }
    pad_quads(s, m, kc, std::integer_sequence<int, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>{});
}

template <int L>
ZEMKM_SHANI_INLINE void run(const Chain *const (&c)[L], uint32_t n) {
    Keyed inner[L], outer[L];
    const Keyed *in[L], *out[L];
    State s[L];
    Digest d[L];
    __m128i t[L][2];
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
        inner[l] = keyed(c[l]->key->inner);
        outer[l] = keyed(c[l]->key->outer);
        in[l] = &inner[l];
        out[l] = &outer[l];
        s[l] = undigest(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c[l]->u)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i *>(c[l]->u + 4)), outer[l]);
        d[l] = digest(s[l], outer[l]);
        t[l][0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c[l]->t));
        t[l][1] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c[l]->t + 4));
    }
    for (; n > 0; --n) {
        block(s, d, in);
#pragma GCC unroll 4
        for (int l = 0; l < L; ++l) d[l] = digest(s[l], inner[l]);
        block(s, d, out);
#pragma GCC unroll 4
        for (int l = 0; l < L; ++l) {
            d[l] = digest(s[l], outer[l]);
            t[l][0] = _mm_xor_si128(t[l][0], d[l].m0);
            t[l][1] = _mm_xor_si128(t[l][1], d[l].m1);
        }
    }
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c[l]->u), d[l].m0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c[l]->u + 4), d[l].m1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c[l]->t), t[l][0]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c[l]->t + 4), t[l][1]);
    }
}

// Whatever the compiler spilled of the states and the schedule the exported
// entries that run these clear (the table's depth).
void compress_shani(uint32_t state[8], const unsigned char *blocks, size_t n, Word *window) noexcept {
    compress_blocks(state, blocks, n, window);
}

ZEMKM_SHANI_TARGET __attribute__((noinline)) void run1(const Chain *c, uint32_t n) {
    const Chain *const lanes[1] = {c};
    run(lanes, n);
}

ZEMKM_SHANI_TARGET __attribute__((noinline)) void run2(const Chain *a, const Chain *b, uint32_t n) {
    const Chain *const lanes[2] = {a, b};
    run(lanes, n);
}

void chain_shani(const Chain &c, uint32_t n) noexcept { run1(&c, n); }

void chain2_shani(const Chain &a, const Chain &b, uint32_t n) noexcept { run2(&a, &b, n); }

#undef ZEMKM_SHANI_INLINE
#undef ZEMKM_SHANI_TARGET

}  // namespace

constinit const Routines kShani = {
    .compress = compress_shani,
    .chain = chain_shani,
    .chain2 = chain2_shani,
    .clearing = {.depth = 1024 * kFrameScale, .registers = Registers::kSse},
    .name = "shani",
};

}  // namespace zemkm::sha256

#endif  // ZEMKM_HAVE_SHANI
