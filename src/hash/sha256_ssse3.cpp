// SHA-256 for CPUs with SSSE3 but without the SHA extensions: the
// rounds in the general registers, the message schedule four words per SSE
// register beside them. The schedule then takes no general register and no
// scalar instruction, and the eight working variables have the integer
// unit to themselves.
// Constant time: no branch and no memory index depends on the data.
#include "zem_km_config.h"

#if ZEMKM_HAVE_SSSE3

#include <immintrin.h>

#include <utility>

#include "common/cpu.h"
#include "common/stack.h"
#include "hash/sha256.h"

namespace zemkm::sha256 {

namespace {

#define ZEMKM_SSSE3_TARGET ZEMKM_TARGET("ssse3")
#define ZEMKM_SSSE3_INLINE ZEMKM_SSSE3_TARGET inline __attribute__((always_inline))

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// --- the schedule, four words per register ------------------------------------

ZEMKM_SSSE3_INLINE __m128i vsigma0(__m128i x) {
    __m128i r = _mm_xor_si128(_mm_srli_epi32(x, 3), _mm_srli_epi32(x, 7));
    r = _mm_xor_si128(r, _mm_slli_epi32(x, 25));
    r = _mm_xor_si128(r, _mm_srli_epi32(x, 18));
    return _mm_xor_si128(r, _mm_slli_epi32(x, 14));
}

// σ1 of the two words in lanes 0 and 2 of `d`, each also in the lane above
// it: the 64-bit shifts of a doubled word are its rotates.
ZEMKM_SSSE3_INLINE __m128i vsigma1_doubled(__m128i d) {
    const __m128i r = _mm_xor_si128(_mm_srli_epi64(d, 17), _mm_srli_epi64(d, 19));
    return _mm_xor_si128(r, _mm_srli_epi32(d, 10));
}

ZEMKM_SSSE3_TARGET constexpr __m128i words(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    return __m128i{static_cast<long long>(uint64_t{w1} << 32 | w0), static_cast<long long>(uint64_t{w3} << 32 | w2)};
}

// The constants the schedule reads.
struct alignas(16) Consts {
    __m128i k[16];    // K0..K63
    __m128i to_low;   // lanes 0 and 2 to lanes 0 and 1, zeros above
    __m128i to_high;  // lanes 0 and 2 to lanes 2 and 3, zeros below
    __m128i pad[2];   // W8..W15 of a chain's block
};

ZEMKM_SSSE3_TARGET constexpr Consts make_consts() {
    Consts c{};
    for (size_t g = 0; g < 16; ++g) {
        const uint32_t *k = kRoundConstants + 4 * g;
        c.k[g] = words(k[0], k[1], k[2], k[3]);
    }
    c.to_low = words(0x03020100, 0x0b0a0908, ~0U, ~0U);
    c.to_high = words(~0U, ~0U, 0x03020100, 0x0b0a0908);
    c.pad[0] = words(0x80000000, 0, 0, 0);
    c.pad[1] = words(0, 0, 0, (64 + 32) * 8);
    return c;
}
constexpr Consts kConsts = make_consts();

// Adds σ1(W[t-2]) into the four words W[t..t+3] of `x`, `prev` holding
// W[t-4..t-1]: two words from `prev`, then two from those just finished.
ZEMKM_SSSE3_INLINE __m128i add_sigma1(__m128i x, __m128i prev, const Consts &k) {
    x = _mm_add_epi32(x, _mm_shuffle_epi8(vsigma1_doubled(_mm_shuffle_epi32(prev, 0xFA)), k.to_low));
    return _mm_add_epi32(x, _mm_shuffle_epi8(vsigma1_doubled(_mm_shuffle_epi32(x, 0x50)), k.to_high));
}

// W[4g..4g+3] from the four groups before it, m[g mod 4] holding the oldest.
template <int g>
ZEMKM_SSSE3_INLINE void next_group(__m128i (&m)[4], const Consts &k) {
    const __m128i w15 = _mm_alignr_epi8(m[(g + 1) & 3], m[g & 3], 4);
    const __m128i w7 = _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4);
    const __m128i x = _mm_add_epi32(_mm_add_epi32(m[g & 3], vsigma0(w15)), w7);
    m[g & 3] = add_sigma1(x, m[(g + 3) & 3], k);
}

// --- the rounds -----------------------------------------------------------------

// Each round makes a new a and a new e; b, c, d are the a of the three
// rounds before it and f, g, h their e. The rounds keep a, e and b xor c in
// registers and the older words in two rings of four slots on the stack,
// read as memory operands: a round needs six general registers, which in
// 32-bit code leaves one to the compiler (the frame or the library's
// address). Written out in assembly because a compiler left to itself
// spills and reloads the working variables in the middle of the rounds.
struct Slots {
    uint32_t a[4];  // a of rounds t-1 to t-4, at index t mod 4
    uint32_t e[4];
};

// The parts of a round. t1 - Σ1(e) = h + Ch(e, f, g) + W + K is summed
// apart from Σ1(e), so that the new e = d + t1 waits on Σ1 by one add.
// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), where b ^ c is the a ^ b of the
// round before. The sigmas take the nested forms: fewer instructions than
// the sums of three rotates and, measured, as fast.
#define ZEMKM_SIGMA1 \
    "mov %[e], %[x]\n\tror $14, %[x]\n\txor %[e], %[x]\n\tror $5, %[x]\n\txor %[e], %[x]\n\tror $6, %[x]\n\t"
#define ZEMKM_SIGMA0 \
    "mov %[a], %[x]\n\tror $9, %[x]\n\txor %[a], %[x]\n\tror $11, %[x]\n\txor %[a], %[x]\n\tror $2, %[x]\n\t"
// y = h + Ch(e, f, g), to which the round adds W + K.
#define ZEMKM_ROUND_E \
    ZEMKM_SIGMA1 "mov %[f], %[y]\n\txor %[g], %[y]\n\tand %[e], %[y]\n\txor %[g], %[y]\n\tadd %[h], %[y]\n\t"
// e to its slot, then the new e = d + t1 in its register; the new a = t1 +
// Maj(a, b, c) + Σ0(a) in y, Σ0 added last (it is the longest from a).
#define ZEMKM_ROUND_A                                                                                            \
    "mov %[e], %[se]\n\tmov %[d], %[e]\n\tadd %[y], %[e]\n\tadd %[x], %[e]\n\tadd %[x], %[y]\n\t"                \
    "mov %[a], %[z]\n\txor %[b], %[z]\n\tand %[z], %[bc]\n\txor %[b], %[bc]\n\tadd %[bc], %[y]\n\t" ZEMKM_SIGMA0 \
    "mov %[a], %[sa]\n\tadd %[x], %[y]\n\t"
#define ZEMKM_ROUND_OUT                                                                              \
    [x] "=&r"(x), [y] "=&r"(y), [z] "=&r"(z), [e] "+r"(v.e), [bc] "+r"(v.bc), [sa] "=m"(s.a[t & 3]), \
        [se] "=m"(s.e[t & 3])
#define ZEMKM_ROUND_IN                                                                             \
    [a] "r"(v.a), [b] "m"(s.a[(t - 1) & 3]), [d] "m"(s.a[(t - 3) & 3]), [f] "m"(s.e[(t - 1) & 3]), \
        [g] "m"(s.e[(t - 2) & 3]), [h] "m"(s.e[(t - 3) & 3])
#define ZEMKM_ROUND_NEXT v.a = y, v.bc = z

struct Vars {
    uint32_t a, e, bc;
};

// Unoptimised 32-bit builds address the slots through registers of their
// own and cannot give the assembly six: there the same round in C++.
#if defined(__OPTIMIZE__) || defined(__x86_64__)
#define ZEMKM_ROUNDS_IN_ASSEMBLY 1
#else
#define ZEMKM_ROUNDS_IN_ASSEMBLY 0

ZEMKM_SSSE3_INLINE uint32_t big_sigma0(uint32_t x) { return rotr(rotr(rotr(x, 9) ^ x, 11) ^ x, 2); }
ZEMKM_SSSE3_INLINE uint32_t big_sigma1(uint32_t x) { return rotr(rotr(rotr(x, 14) ^ x, 5) ^ x, 6); }

template <int t>
ZEMKM_SSSE3_INLINE void round_plain(Vars &v, Slots &s, uint32_t wk) {
    const uint32_t a = v.a, b = s.a[(t - 1) & 3], d = s.a[(t - 3) & 3];
    const uint32_t e = v.e, f = s.e[(t - 1) & 3], g = s.e[(t - 2) & 3], h = s.e[(t - 3) & 3];
    const uint32_t t1 = h + big_sigma1(e) + (g ^ (e & (f ^ g))) + wk;
    const uint32_t ab = a ^ b;
    s.a[t & 3] = a, s.e[t & 3] = e;
    v.e = d + t1;
    v.a = t1 + big_sigma0(a) + (b ^ (ab & v.bc));
    v.bc = ab;
}
#endif

// Round t with W + K from memory, from a constant, or from a word in memory
// plus a constant.
template <int t>
ZEMKM_SSSE3_INLINE void round_mem(Vars &v, Slots &s, const uint32_t &wk) {
#if !ZEMKM_ROUNDS_IN_ASSEMBLY
    round_plain<t>(v, s, wk);
#else
    uint32_t x, y, z;
    __asm__(ZEMKM_ROUND_E "add %[wk], %[y]\n\t" ZEMKM_ROUND_A:ZEMKM_ROUND_OUT : ZEMKM_ROUND_IN, [wk] "m"(wk));
    ZEMKM_ROUND_NEXT;
#endif
}

template <int t, uint32_t k>
ZEMKM_SSSE3_INLINE void round_imm(Vars &v, Slots &s) {
#if !ZEMKM_ROUNDS_IN_ASSEMBLY
    round_plain<t>(v, s, k);
#else
    uint32_t x, y, z;
    __asm__(ZEMKM_ROUND_E "add %[k], %[y]\n\t" ZEMKM_ROUND_A:ZEMKM_ROUND_OUT : ZEMKM_ROUND_IN, [k] "i"(k));
    ZEMKM_ROUND_NEXT;
#endif
}

template <int t, uint32_t k>
ZEMKM_SSSE3_INLINE void round_mem_imm(Vars &v, Slots &s, const uint32_t &w) {
#if !ZEMKM_ROUNDS_IN_ASSEMBLY
    round_plain<t>(v, s, w + k);
#else
    uint32_t x, y, z;
    __asm__(ZEMKM_ROUND_E "add %[w], %[y]\n\tadd %[k], %[y]\n\t" ZEMKM_ROUND_A:ZEMKM_ROUND_OUT
            : ZEMKM_ROUND_IN, [w] "m"(w), [k] "i"(k));
    ZEMKM_ROUND_NEXT;
#endif
}

#undef ZEMKM_SIGMA0
#undef ZEMKM_SIGMA1
#undef ZEMKM_ROUND_E
#undef ZEMKM_ROUND_A
#undef ZEMKM_ROUND_OUT
#undef ZEMKM_ROUND_IN
#undef ZEMKM_ROUND_NEXT
#undef ZEMKM_ROUNDS_IN_ASSEMBLY

// Before each group of four rounds the block issues its schedule work,
// which runs on the SSE unit beside the rounds.
template <class Block, int... t>
ZEMKM_SSSE3_INLINE void all_rounds(Vars &v, Slots &s, Block &blk, std::integer_sequence<int, t...>) {
    ((((t & 3) == 0 ? blk.template before_group<t / 4>() : void()), blk.template round<t>(v, s)), ...);
}

// The 64 rounds from `start`; the state they end in, plus `start`, to `out`.
template <class Block>
ZEMKM_SSSE3_INLINE void rounds(const uint32_t start[8], uint32_t out[8], Block &blk) {
    Slots s;
    Vars v = {start[0], start[4], start[1] ^ start[2]};
    for (int i = 1; i < 4; ++i) s.a[4 - i] = start[i], s.e[4 - i] = start[4 + i];
    all_rounds(v, s, blk, std::make_integer_sequence<int, 64>{});
    out[0] = start[0] + v.a, out[4] = start[4] + v.e;
    for (int i = 1; i < 4; ++i) out[i] = start[i] + s.a[4 - i], out[4 + i] = start[4 + i] + s.e[4 - i];
}

// W + K, written by the schedule four groups ahead of the rounds that read
// it: room for eight groups, so that a group is read before it is rewritten.
// The rounds read it from memory, not from the schedule's registers: those
// are then free for the next groups.
struct alignas(16) Wk {
    union {
        __m128i v[8];
        uint32_t w[32];
    };
};

ZEMKM_SSSE3_INLINE void store_wk(Wk &buf, int g, __m128i w, const Consts &k) {
    buf.v[g & 7] = _mm_add_epi32(w, k.k[g]);
    __asm__("" : "+m"(buf.v[g & 7]));
}

// One block of the caller's data: its sixteen words, byte-swapped, and
// W + K of all 64 rounds through the buffer.
struct DataBlock {
    __m128i m[4];
    Wk &buf;
    const Consts &k;

    template <int q>
    ZEMKM_SSSE3_INLINE void before_group() {
        if constexpr (q < 12) {
            next_group<q>(m, k);
            store_wk(buf, q + 4, m[q & 3], k);
        }
    }
    template <int t>
    ZEMKM_SSSE3_INLINE void round(Vars &v, Slots &s) const {
        round_mem<t>(v, s, buf.w[t & 31]);
    }
};

ZEMKM_SSSE3_TARGET __attribute__((noinline)) void compress_blocks(uint32_t *state, const unsigned char *blocks,
                                                                  size_t n, Word *window) {
    Wk buf;
    for (; n > 0; --n, blocks += kBlockSize) {
        // Read where they are, block after block: hoisted out of the loop
        // the constants would be copied to the stack.
        const Consts *kp = &kConsts;
        __asm__("" : "+r"(kp));
        const Consts &k = *kp;
        DataBlock blk{{}, buf, k};
        const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
        for (int i = 0; i < 4; ++i) {
            blk.m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks) + i), swap);
            store_wk(buf, i, blk.m[i], k);
        }
        rounds(state, state, blk);
        // The window ends as the in-place schedule leaves it: W48..W63, the
        // word of round t in slot t mod 16.
        for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(window) + i, blk.m[i]);
    }
}

// --- the derivation's chains ------------------------------------------------------

// Every block of a chain is a 32-byte digest followed by the padding of a
// 96-byte message: W8..W15 are constants, and so is W + K of rounds 8 to
// 15; rounds 0 to 7 take the digest's words as the scalar code made them.
constexpr uint32_t kPad[8] = {0x80000000, 0, 0, 0, 0, 0, 0, (64 + 32) * 8};

// Group 6 (W24..W27) takes σ0 of W9..W12, which are zero: its σ0 term
// vanishes. The other constant terms cost as much to add as to compute.
static_assert(kPad[1] == 0 && kPad[2] == 0 && kPad[3] == 0 && kPad[4] == 0);
static_assert(small_sigma0(0) == 0 && small_sigma1(0) == 0);

struct PadBlock {
    __m128i m[4];
    const uint32_t *digest;
    Wk &buf;
    const Consts &k;

    ZEMKM_SSSE3_INLINE PadBlock(const uint32_t dg[8], Wk &b, const Consts &c) : digest(dg), buf(b), k(c) {
        m[0] = _mm_set_epi32(static_cast<int>(dg[3]), static_cast<int>(dg[2]), static_cast<int>(dg[1]),
                             static_cast<int>(dg[0]));
        m[1] = _mm_set_epi32(static_cast<int>(dg[7]), static_cast<int>(dg[6]), static_cast<int>(dg[5]),
                             static_cast<int>(dg[4]));
        m[2] = k.pad[0];
        m[3] = k.pad[1];
    }

    template <int q>
    ZEMKM_SSSE3_INLINE void before_group() {
        if constexpr (q == 2) {
            const __m128i w7 = _mm_alignr_epi8(m[1], m[0], 4);
            m[2] = add_sigma1(_mm_add_epi32(m[2], w7), m[1], k);
            store_wk(buf, 6, m[2], k);
        } else if constexpr (q < 12) {
            next_group<q>(m, k);
            store_wk(buf, q + 4, m[q & 3], k);
        }
    }
    template <int t>
    ZEMKM_SSSE3_INLINE void round(Vars &v, Slots &s) const {
        if constexpr (t < 8) {
            round_mem_imm<t, kRoundConstants[t]>(v, s, digest[t]);
        } else if constexpr (t < 16) {
            round_imm<t, kPad[t - 8] + kRoundConstants[t]>(v, s);
        } else {
            round_mem<t>(v, s, buf.w[t & 31]);
        }
    }
};

// One block, compressed from `start`; its digest to `out`. Not inlined: two
// copies of the unrolled rounds would not fit in the decoded-instruction
// cache of some cores, which then run at the decoders' rate.
ZEMKM_SSSE3_TARGET __attribute__((noinline)) void pad_block(const uint32_t *start, const uint32_t *digest,
                                                            uint32_t *out, Wk &buf, const Consts &k) {
    PadBlock blk(digest, buf, k);
    rounds(start, out, blk);
}

ZEMKM_SSSE3_TARGET __attribute__((noinline)) void run_chain(const Chain *c, uint32_t n) {
    // The chains read their constants from a copy on the stack: in
    // position-independent 32-bit code the library's own tables take a
    // register to address, and the rounds leave none to spare.
    Consts k = kConsts;
    __asm__("" : "+m"(k));
    Wk buf;
    uint32_t u[8], x[8], t[8];
    for (int i = 0; i < 8; ++i) u[i] = c->u[i], t[i] = c->t[i];
    for (; n > 0; --n) {
        pad_block(c->key->inner, u, x, buf, k);
        pad_block(c->key->outer, x, u, buf, k);
        for (int i = 0; i < 8; ++i) t[i] ^= u[i];
    }
    for (int i = 0; i < 8; ++i) c->u[i] = u[i], c->t[i] = t[i];
}

ZEMKM_SSSE3_TARGET __attribute__((noinline)) void run_chains(const Chain *a, const Chain *b, uint32_t n) {
    run_chain(a, n);
    run_chain(b, n);
}

#undef ZEMKM_SSSE3_INLINE
#undef ZEMKM_SSSE3_TARGET

// Built for the base instruction set: these run before anything of SSSE3.
// What the rounds and the schedule leave on the stack the exported entries
// that run them clear (the table's depth).
void compress_ssse3(uint32_t state[8], const unsigned char *blocks, size_t n, Word *window) noexcept {
    compress_blocks(state, blocks, n, window);
}

void chain_ssse3(const Chain &c, uint32_t n) noexcept { run_chain(&c, n); }

// The rounds are bound by the integer unit: two chains run one after the
// other.
void chain2_ssse3(const Chain &a, const Chain &b, uint32_t n) noexcept { run_chains(&a, &b, n); }

}  // namespace

constinit const Routines kSsse3 = {
    .compress = compress_ssse3,
    .chain = chain_ssse3,
    .chain2 = chain2_ssse3,
    .clearing = {.depth = 1024 * kFrameScale, .registers = Registers::kSse},
    .name = "ssse3",
};

}  // namespace zemkm::sha256

#endif  // ZEMKM_HAVE_SSSE3
