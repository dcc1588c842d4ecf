// AES over bit slices in 32-bit words, for CPUs with neither the AES
// instructions nor SSSE3. Constant time: the S-box is a circuit of XOR, AND
// and NOT gates (Boyar and Peralta's 113-gate circuit) run on all sixteen
// bytes at once, the other steps are fixed shifts, rotations and masks; no
// branch and no memory index depends on the key or the data, only on the
// round count.
//
// The state is eight words, one per bit of every byte: in word i, bit
// 8 * (3 - r) + c holds bit i of the byte in row r, column c. So a row is a
// byte, MixColumns rotates whole words by bytes and ShiftRows shifts within
// each byte. For ShiftRows, bit 8 * (3 - r) + c + 4 holds a copy that
// supplies the bits that wrap around; the copy is made just before SubBytes,
// so that the round keys and the other steps handle the low halves alone.
//
// The record holds the standard round-key words; each block call turns each
// round key into slices as it reaches it, and nothing in slices outlives the
// call.
#include <stddef.h>
#include <stdint.h>

#include <bit>

#include "aes/aes.h"

namespace zemkm::aes {

namespace bitsliced {

namespace {

// Everything inlines into the four functions and every loop unrolls, so that
// the slices stay in registers.
#define ZEMKM_BS_INLINE inline __attribute__((always_inline))

struct Slices {
    uint32_t q[8];
};

ZEMKM_BS_INLINE uint32_t load_be(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

ZEMKM_BS_INLINE void store_be(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Exchanges the bits of `a` at mask << n with those of `b` at mask.
ZEMKM_BS_INLINE void swap_bits(uint32_t &a, uint32_t &b, uint32_t mask, int n) {
    const uint32_t t = ((a >> n) ^ b) & mask;
    b ^= t;
    a ^= t << n;
}

// Four column words (row 0 the most significant byte) into slices, without
// the copies. Bit i of row r sits at 8 * (3 - r) + i in its column's word;
// two exchanges move the bit number into the word index and the column into
// the bit position, for the low and the high half of every byte at once, so
// that word i comes out with slice i in its low halves and slice i + 4 in its
// high halves.
ZEMKM_BS_INLINE Slices to_slices(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    uint32_t p[4] = {w0, w1, w2, w3};
    swap_bits(p[0], p[2], 0x33333333U, 2);
    swap_bits(p[1], p[3], 0x33333333U, 2);
    swap_bits(p[0], p[1], 0x55555555U, 1);
    swap_bits(p[2], p[3], 0x55555555U, 1);
    Slices s{};
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        s.q[i] = p[i] & 0x0f0f0f0fU;
        s.q[4 + i] = (p[i] >> 4) & 0x0f0f0f0fU;
    }
    return s;
}

// The inverse of to_slices, on slices without copies.
ZEMKM_BS_INLINE void from_slices(const Slices &s, uint32_t w[4]) {
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) w[i] = s.q[i] | (s.q[4 + i] << 4);
    swap_bits(w[0], w[1], 0x55555555U, 1);
    swap_bits(w[2], w[3], 0x55555555U, 1);
    swap_bits(w[0], w[2], 0x33333333U, 2);
    swap_bits(w[1], w[3], 0x33333333U, 2);
}

// The copies ShiftRows reads, made in the high half of every byte.
ZEMKM_BS_INLINE void copy_halves(Slices &s) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) s.q[i] |= s.q[i] << 4;
}

ZEMKM_BS_INLINE void add_round_key(Slices &s, const uint32_t *rk) {
    const Slices k = to_slices(rk[0], rk[1], rk[2], rk[3]);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) s.q[i] ^= k.q[i];
}

// The S-box on every bit position of the eight words at once: Boyar and
// Peralta's circuit, a linear layer, a shared non-linear middle and a linear
// layer with the affine constant folded into four XNORs (XORs with `ones`,
// the bit positions in use). U0 is the most
// significant bit, slice 7.
ZEMKM_BS_INLINE void sbox(uint32_t *q, uint32_t ones = 0xffffffffU) {
    const uint32_t U0 = q[7], U1 = q[6], U2 = q[5], U3 = q[4], U4 = q[3], U5 = q[2], U6 = q[1], U7 = q[0];

    const uint32_t T1 = U0 ^ U3, T2 = U0 ^ U5, T3 = U0 ^ U6, T4 = U3 ^ U5, T5 = U4 ^ U6;
    const uint32_t T6 = T1 ^ T5, T7 = U1 ^ U2, T8 = U7 ^ T6, T9 = U7 ^ T7, T10 = T6 ^ T7;
    const uint32_t T11 = U1 ^ U5, T12 = U2 ^ U5, T13 = T3 ^ T4, T14 = T6 ^ T11, T15 = T5 ^ T11;
    const uint32_t T16 = T5 ^ T12, T17 = T9 ^ T16, T18 = U3 ^ U7, T19 = T7 ^ T18, T20 = T1 ^ T19;
    const uint32_t T21 = U6 ^ U7, T22 = T7 ^ T21, T23 = T2 ^ T22, T24 = T2 ^ T10, T25 = T20 ^ T17;
    const uint32_t T26 = T3 ^ T16, T27 = T1 ^ T12;

    const uint32_t M1 = T13 & T6, M2 = T23 & T8, M3 = T14 ^ M1, M4 = T19 & U7, M5 = M4 ^ M1;
    const uint32_t M6 = T3 & T16, M7 = T22 & T9, M8 = T26 ^ M6, M9 = T20 & T17, M10 = M9 ^ M6;
    const uint32_t M11 = T1 & T15, M12 = T4 & T27, M13 = M12 ^ M11, M14 = T2 & T10, M15 = M14 ^ M11;
    const uint32_t M16 = M3 ^ M2, M17 = M5 ^ T24, M18 = M8 ^ M7, M19 = M10 ^ M15, M20 = M16 ^ M13;
    const uint32_t M21 = M17 ^ M15, M22 = M18 ^ M13, M23 = M19 ^ T25, M24 = M22 ^ M23, M25 = M22 & M20;
    const uint32_t M26 = M21 ^ M25, M27 = M20 ^ M21, M28 = M23 ^ M25, M29 = M28 & M27, M30 = M26 & M24;
    const uint32_t M31 = M20 & M23, M32 = M27 & M31, M33 = M27 ^ M25, M34 = M21 & M22, M35 = M24 & M34;
    const uint32_t M36 = M24 ^ M25, M37 = M21 ^ M29, M38 = M32 ^ M33, M39 = M23 ^ M30, M40 = M35 ^ M36;
    const uint32_t M41 = M38 ^ M40, M42 = M37 ^ M39, M43 = M37 ^ M38, M44 = M39 ^ M40, M45 = M42 ^ M41;
    const uint32_t M46 = M44 & T6, M47 = M40 & T8, M48 = M39 & U7, M49 = M43 & T16, M50 = M38 & T9;
    const uint32_t M51 = M37 & T17, M52 = M42 & T15, M53 = M45 & T27, M54 = M41 & T10, M55 = M44 & T13;
    const uint32_t M56 = M40 & T23, M57 = M39 & T19, M58 = M43 & T3, M59 = M38 & T22, M60 = M37 & T20;
    const uint32_t M61 = M42 & T1, M62 = M45 & T4, M63 = M41 & T2;

    const uint32_t L0 = M61 ^ M62, L1 = M50 ^ M56, L2 = M46 ^ M48, L3 = M47 ^ M55, L4 = M54 ^ M58;
    const uint32_t L5 = M49 ^ M61, L6 = M62 ^ L5, L7 = M46 ^ L3, L8 = M51 ^ M59, L9 = M52 ^ M53;
    const uint32_t L10 = M53 ^ L4, L11 = M60 ^ L2, L12 = M48 ^ M51, L13 = M50 ^ L0, L14 = M52 ^ M61;
    const uint32_t L15 = M55 ^ L1, L16 = M56 ^ L0, L17 = M57 ^ L1, L18 = M58 ^ L8, L19 = M63 ^ L4;
    const uint32_t L20 = L0 ^ L1, L21 = L1 ^ L7, L22 = L3 ^ L12, L23 = L18 ^ L2, L24 = L15 ^ L9;
    const uint32_t L25 = L6 ^ L10, L26 = L7 ^ L9, L27 = L8 ^ L10, L28 = L11 ^ L14, L29 = L11 ^ L17;

    q[7] = L6 ^ L24;
    q[6] = L16 ^ L26 ^ ones;
    q[5] = L19 ^ L28 ^ ones;
    q[4] = L6 ^ L21;
    q[3] = L20 ^ L22;
    q[2] = L25 ^ L29;
    q[1] = L13 ^ L27 ^ ones;
    q[0] = L6 ^ L23 ^ ones;
}

// The linear part of the inverse affine map, bit i from bits i+2, i+5 and
// i+7 (mod 8), with its constant 0x05.
ZEMKM_BS_INLINE void inverse_affine(uint32_t *q) {
    uint32_t t[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) t[i] = q[(i + 2) & 7] ^ q[(i + 5) & 7] ^ q[(i + 7) & 7];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) q[i] = t[i];
    q[0] = ~q[0];
    q[2] = ~q[2];
}

// InvSubBytes through the forward circuit: the inverse S-box is
// inverse_affine(S(inverse_affine(y))), since S(x) = A(x^-1) for the affine
// map A, so that x^-1 = A^-1(S(x)).
ZEMKM_BS_INLINE void inv_sbox(uint32_t *q) {
    inverse_affine(q);
    sbox(q);
    inverse_affine(q);
}

// Row r shifts by r bits in two steps, by one bit (rows 1 and 3) and by two
// (rows 2 and 3), each a masked shift: the copies cover the bits a row reads
// past its fourth, and the low half is all that is kept.
ZEMKM_BS_INLINE uint32_t shift_rows(uint32_t x) {
    const uint32_t y = (x & 0xff00ff00U) | ((x >> 1) & 0x007f007fU);
    return (y & 0x0f0f0000U) | ((y >> 2) & 0x00000f0fU);
}

// Row r by 4 - r: rows 1 and 3 by one bit, rows 1 and 2 by two.
ZEMKM_BS_INLINE uint32_t inv_shift_rows(uint32_t x) {
    const uint32_t y = (x & 0xff00ff00U) | ((x >> 1) & 0x007f007fU);
    return (y & 0x0f00000fU) | ((y >> 2) & 0x000f0f00U);
}

// Multiplication by x in GF(2^8) on slices: a shift of the bit index with the
// reduction x^8 = x^4 + x^3 + x + 1.
ZEMKM_BS_INLINE void xtime(const uint32_t *t, uint32_t *out) {
    out[0] = t[7];
    out[1] = t[0] ^ t[7];
    out[2] = t[1];
    out[3] = t[2] ^ t[7];
    out[4] = t[3] ^ t[7];
    out[5] = t[4];
    out[6] = t[5];
    out[7] = t[6];
}

// Row r + 1 of every column moved into row r: a rotation by one byte.
ZEMKM_BS_INLINE uint32_t next_row(uint32_t x) { return std::rotl(x, 8); }

// out_r = 2 (s_r + s_r+1) + (s_r+1 + s_r+2 + s_r+3).
ZEMKM_BS_INLINE void mix_columns(Slices &s) {
    uint32_t t[8], d[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) t[i] = s.q[i] ^ next_row(s.q[i]);
    xtime(t, d);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) s.q[i] = d[i] ^ next_row(s.q[i]) ^ std::rotl(t[i], 16);
}

// InvMixColumns = MixColumns after s_r + 4 (s_r + s_r+2).
ZEMKM_BS_INLINE void inv_mix_columns(Slices &s) {
    uint32_t t[8], d[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) t[i] = s.q[i] ^ std::rotl(s.q[i], 16);
    xtime(t, d);
    xtime(d, t);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) s.q[i] ^= t[i];
    mix_columns(s);
}

// SubWord on a word of the schedule: each slice keeps its bits in place, at
// the lowest bit of every byte.
ZEMKM_BS_INLINE uint32_t sub_word(uint32_t w) {
    uint32_t q[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) q[i] = (w >> i) & 0x01010101U;
    sbox(q, 0x01010101U);
    uint32_t r = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) r |= q[i] << i;
    return r;
}

// InvMixColumns on one column word, row 0 the most significant byte.
ZEMKM_BS_INLINE uint32_t xtime_word(uint32_t w) {
    const uint32_t hi = (w >> 7) & 0x01010101U;
    return ((w & 0x7f7f7f7fU) << 1) ^ hi ^ (hi << 1) ^ (hi << 3) ^ (hi << 4);
}

ZEMKM_BS_INLINE uint32_t inv_mix_word(uint32_t w) {
    w ^= xtime_word(xtime_word(w ^ std::rotl(w, 16)));
    const uint32_t a = std::rotl(w, 8), t = w ^ a;
    return xtime_word(t) ^ a ^ std::rotl(t, 16);
}

constexpr uint32_t kRcon[10] = {0x01000000U, 0x02000000U, 0x04000000U, 0x08000000U, 0x10000000U,
                                0x20000000U, 0x40000000U, 0x80000000U, 0x1b000000U, 0x36000000U};

void set_encrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept {
    uint32_t *rk = schedule->rd_key;
    const int nk = bits / 32;
    schedule->rounds = nk + 6;
    for (int i = 0; i < nk; ++i) rk[i] = load_be(key + 4 * static_cast<size_t>(i));
    // The latest word stays in a register: each word depends on the one
    // before, and a reload from the record would add a store's round trip.
    uint32_t last = rk[nk - 1];
    const int total = 4 * (schedule->rounds + 1);
    for (int i = nk, j = 0, group = 0; i < total; ++i) {
        uint32_t t = last;
        if (j == 0) {
            t = sub_word(std::rotl(t, 8)) ^ kRcon[group++];
        } else if (nk == 8 && j == 4) {
            t = sub_word(t);
        }
        last = rk[i] = rk[i - nk] ^ t;
        if (++j == nk) j = 0;
    }
}

void set_decrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept {
    set_encrypt_key(key, bits, schedule);
    uint32_t *rk = schedule->rd_key;
    const int nr = schedule->rounds;
    for (int i = 0, j = 4 * nr; i < j; i += 4, j -= 4) {
#pragma GCC unroll 8
        for (int k = 0; k < 4; ++k) {
            const uint32_t t = rk[i + k];
            rk[i + k] = rk[j + k];
            rk[j + k] = t;
        }
    }
#pragma GCC unroll 8
    for (int i = 4; i < 4 * nr; ++i) rk[i] = inv_mix_word(rk[i]);
}

ZEMKM_BS_INLINE Slices load_block(const unsigned char *in) {
    return to_slices(load_be(in), load_be(in + 4), load_be(in + 8), load_be(in + 12));
}

ZEMKM_BS_INLINE void store_block(unsigned char *out, const Slices &s) {
    uint32_t w[4];
    from_slices(s, w);
#pragma GCC unroll 8
    for (ptrdiff_t c = 0; c < 4; ++c) store_be(out + 4 * c, w[c]);
}

void encrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *key) noexcept {
    const uint32_t *rk = key->rd_key;
    const ptrdiff_t nr = key->rounds;
    Slices s = load_block(in);
    add_round_key(s, rk);
    for (ptrdiff_t r = 1;; ++r) {
        copy_halves(s);
        sbox(s.q);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) s.q[i] = shift_rows(s.q[i]);
        if (r == nr) break;
        mix_columns(s);
        add_round_key(s, rk + 4 * r);
    }
    add_round_key(s, rk + 4 * nr);
    store_block(out, s);
}

void decrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *key) noexcept {
    const uint32_t *rk = key->rd_key;
    const ptrdiff_t nr = key->rounds;
    Slices s = load_block(in);
    add_round_key(s, rk);
    for (ptrdiff_t r = 1;; ++r) {
        copy_halves(s);
        inv_sbox(s.q);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) s.q[i] = inv_shift_rows(s.q[i]);
        if (r == nr) break;
        inv_mix_columns(s);
        add_round_key(s, rk + 4 * r);
    }
    add_round_key(s, rk + 4 * nr);
    store_block(out, s);
}

#undef ZEMKM_BS_INLINE

}  // namespace

}  // namespace bitsliced

// The slices spill from the general registers into a frame of a few hundred
// bytes; the compiler may move them through XMM registers.
constinit const Routines kBitsliced = {
    .set_encrypt_key = bitsliced::set_encrypt_key,
    .set_decrypt_key = bitsliced::set_decrypt_key,
    .encrypt = bitsliced::encrypt,
    .decrypt = bitsliced::decrypt,
    .clearing = {.depth = 512 * kFrameScale, .registers = Registers::kSse},
    .name = "bitsliced",
};

}  // namespace zemkm::aes
