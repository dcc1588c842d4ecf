// AES on SSSE3 byte shuffles, after M. Hamburg, "Accelerating AES with
// Vector Permute Instructions" (CHES 2009). Constant time: every lookup is a
// PSHUFB of a fixed 16-byte table by the data's nibbles, inside a register;
// no branch and no memory index depends on the key or the data, only on the
// round count. Every function that uses SSSE3 carries the target attribute,
// so the rest of the library is built for the base instruction set and this
// code runs only once the CPU is known to have it (see kRoutines in aes.h).
//
// The inverse in GF(2^8) is taken in GF(16)[e]: with e of order 17, every x
// is i + j e for i, j in GF(16), and with k = i + j and a = e + e^16,
//   io = j + 1/(1/i + a/k),  jo = i + 1/(1/j + a/k)
// are Q/l1 and Q/l2 for the norm Q = x^17 and two independent GF(16)-linear
// forms l1, l2 of (i, j), so x^-1 is a sum of one GF(2)-linear function of
// 1/io and one of 1/jo: two more lookups. Each is a function of one nibble,
// so a PSHUFB computes it. An index with its top bit set makes PSHUFB return
// zero, and "1/0" and "a/0" are 0x80: that carries the cases where a
// denominator above is zero to the right result.
//
// Between rounds the state is kept in the coordinates (i, j), low and high
// nibble, so the output lookups also apply the affine map, MixColumns'
// doubling and the change of coordinates for the next round. The record
// holds the standard round keys; each block call maps each round key into
// those coordinates as it reaches it, and nothing in them outlives the call.
#include "zem_km_config.h"

#if ZEMKM_HAVE_VPAES

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "aes/aes.h"
#include "common/cpu.h"

namespace zemkm::aes {

namespace vpaes {

namespace {

// ---------------------------------------------------------------------------
// The tables, derived at compile time from the field.
// ---------------------------------------------------------------------------

constexpr uint8_t mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) r ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    }
    return r;
}

constexpr uint8_t power(uint8_t a, int e) {
    uint8_t r = 1;
    for (; e != 0; e >>= 1, a = mul(a, a)) {
        if (e & 1) r = mul(r, a);
    }
    return r;
}

constexpr uint8_t inverse(uint8_t a) { return power(a, 254); }

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// The S-box's affine map without its constant, and its inverse.
constexpr uint8_t affine(uint8_t x) { return x ^ rotl8(x, 1) ^ rotl8(x, 2) ^ rotl8(x, 3) ^ rotl8(x, 4); }
constexpr uint8_t inverse_affine(uint8_t x) { return rotl8(x, 1) ^ rotl8(x, 3) ^ rotl8(x, 6); }

constexpr uint8_t kOmega = power(3, 17);  // generates GF(16)*; 1, w, w^2, w^3 are a basis of GF(16)
constexpr uint8_t kE = power(3, 15);      // of order 17: 1 and e are a basis over GF(16)
constexpr uint8_t kA = kE ^ power(kE, 16);
static_assert(power(kA, 16) == kA && kA != 0 && kA != 1);

// A nibble's element of GF(16) and back.
constexpr uint8_t element(int n) {
    uint8_t r = 0, p = 1;
    for (int b = 0; b < 4; ++b, p = mul(p, kOmega)) {
        if ((n >> b) & 1) r ^= p;
    }
    return r;
}

constexpr uint8_t nibble(uint8_t e) {
    for (int n = 0; n < 16; ++n) {
        if (element(n) == e) return static_cast<uint8_t>(n);
    }
    return 0xff;
}

// x^-1 = c_u / io + c_v / jo: from inverting the matrix of l1 = (1 + a) i + j,
// l2 = i + (1 + a) j and writing x^-1 = x^16 / Q = ((i + a j) + j e) / Q.
constexpr uint8_t kA2inv = inverse(mul(kA, kA));
constexpr uint8_t kCu = mul(1 ^ kE, kA2inv);
constexpr uint8_t kCv = mul(1 ^ kA ^ mul(kA, kA) ^ mul(1 ^ kA, kE), kA2inv);

struct Tables {
    // Standard byte to coordinates: by the low and by the high nibble.
    alignas(16) uint8_t enc_in[2][16];
    // Coordinates of the inverse affine map's output, for decryption.
    alignas(16) uint8_t dec_in[2][16];
    alignas(16) uint8_t inv[16];            // 1/n, and 0x80 for 0
    alignas(16) uint8_t a_over[16];         // a/n, and 0x80 for 0
    alignas(16) uint8_t enc_s[2][16];       // coordinates of the S-box output (less its constant), from io and jo
    alignas(16) uint8_t enc_2s[2][16];      // the same doubled
    alignas(16) uint8_t enc_last[2][16];    // the S-box output less its constant, standard
    alignas(16) uint8_t dec_mul[4][2][16];  // coordinates of 14, 11, 13 and 9 times the inverse
    alignas(16) uint8_t dec_last[2][16];    // the inverse, standard
    // The round keys' maps: enc_in and dec_in with the S-box's constant
    // 0x63 (which a round carries through to its key) folded in.
    alignas(16) uint8_t enc_key[2][16];
    alignas(16) uint8_t dec_key[2][16];
};

constexpr Tables make_tables() {
    Tables t{};
    uint8_t to[256] = {};
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) to[element(i) ^ mul(element(j), kE)] = static_cast<uint8_t>(j << 4 | i);
    }
    for (int n = 0; n < 16; ++n) {
        t.enc_in[0][n] = to[n];
        t.enc_in[1][n] = to[n << 4];
        t.dec_in[0][n] = to[inverse_affine(static_cast<uint8_t>(n))];
        t.dec_in[1][n] = to[inverse_affine(static_cast<uint8_t>(n << 4))];
        t.inv[n] = n == 0 ? 0x80 : nibble(inverse(element(n)));
        t.a_over[n] = n == 0 ? 0x80 : nibble(mul(kA, inverse(element(n))));
        const uint8_t part[2] = {mul(kCu, inverse(element(n))), mul(kCv, inverse(element(n)))};
        constexpr uint8_t kInvMix[4] = {14, 11, 13, 9};
        for (int h = 0; h < 2; ++h) {
            const uint8_t s = affine(part[h]);
            t.enc_s[h][n] = to[s];
            t.enc_2s[h][n] = to[mul(2, s)];
            t.enc_last[h][n] = s;
            for (int m = 0; m < 4; ++m) t.dec_mul[m][h][n] = to[inverse_affine(mul(kInvMix[m], part[h]))];
            t.dec_last[h][n] = part[h];
        }
    }
    for (int h = 0; h < 2; ++h) {
        for (int n = 0; n < 16; ++n) {
            t.enc_key[h][n] = t.enc_in[h][n] ^ (h == 0 ? to[0x63] : 0);
            t.dec_key[h][n] = t.dec_in[h][n] ^ (h == 0 ? to[inverse_affine(0x63)] : 0);
        }
    }
    return t;
}

constexpr Tables kT = make_tables();

// The lookups on one byte as PSHUFB does them, to check the tables here.
constexpr uint8_t shuffled(const uint8_t *table, uint8_t index) { return (index & 0x80) ? 0 : table[index & 15]; }

constexpr uint8_t split(const uint8_t (&table)[2][16], uint8_t x) {
    return static_cast<uint8_t>(table[0][x & 15] ^ table[1][x >> 4]);
}

constexpr uint8_t inverted(const uint8_t (&out)[2][16], uint8_t y) {
    const uint8_t i = y & 15, j = y >> 4, ak = shuffled(kT.a_over, i ^ j);
    const uint8_t io = j ^ shuffled(kT.inv, shuffled(kT.inv, i) ^ ak);
    const uint8_t jo = i ^ shuffled(kT.inv, shuffled(kT.inv, j) ^ ak);
    return shuffled(out[0], io) ^ shuffled(out[1], jo);
}

constexpr bool tables_hold() {
    for (int x = 0; x < 256; ++x) {
        const uint8_t b = static_cast<uint8_t>(x), z = inverse(b);
        if (inverted(kT.dec_last, split(kT.enc_in, b)) != z) return false;
        if (inverted(kT.enc_last, split(kT.enc_in, b)) != affine(z)) return false;
        if (inverted(kT.enc_2s, split(kT.enc_in, b)) != split(kT.enc_in, mul(2, affine(z)))) return false;
        if (inverted(kT.dec_last, split(kT.dec_in, b)) != inverse(inverse_affine(b))) return false;
    }
    return true;
}
static_assert(tables_hold());

// The byte orders for PSHUFB: byte i of the result is byte order[i] of x.
// The blocks keep their state in the record's byte order, in which row r of
// column c is byte 4c + 3 - r: the round keys then load as they stand, and
// only the block itself is reordered, on the way in and out. The key
// schedule works in FIPS-197 byte order, row r of column c at 4c + r.
struct Orders {
    alignas(16) uint8_t swap[16];          // one order into the other: each word's bytes reversed
    alignas(16) uint8_t shift[4][16];      // ShiftRows after taking row r + n into row r, n = 0..3
    alignas(16) uint8_t inv_shift[4][16];  // the same for InvShiftRows
    alignas(16) uint8_t rows[3][16];       // FIPS-197 order: row r + n into row r, n = 0..2
    alignas(16) uint8_t rot_word[4][16];   // FIPS-197 order: RotWord of word n in every word
};

constexpr Orders make_orders() {
    Orders o{};
    for (int i = 0; i < 16; ++i) {
        const int c = i / 4, r = i % 4, row = 3 - r;  // `row`: the state's row at byte i
        o.swap[i] = static_cast<uint8_t>(4 * c + 3 - r);
        for (int n = 0; n < 4; ++n) {
            const int from = 3 - ((row + n) & 3);
            o.shift[n][i] = static_cast<uint8_t>(4 * ((c + row) & 3) + from);
            o.inv_shift[n][i] = static_cast<uint8_t>(4 * ((c - row) & 3) + from);
            o.rot_word[n][i] = static_cast<uint8_t>(4 * n + ((r + 1) & 3));
        }
        for (int n = 0; n < 3; ++n) o.rows[n][i] = static_cast<uint8_t>(4 * c + ((r + n) & 3));
    }
    return o;
}

constexpr Orders kO = make_orders();
static_assert(kO.shift[0][0] == 12 && kO.shift[1][0] == 15 && kO.inv_shift[0][0] == 4 && kO.inv_shift[1][0] == 7);

// ---------------------------------------------------------------------------
// The vector code.
// ---------------------------------------------------------------------------

#define ZEMKM_VPAES_TARGET ZEMKM_TARGET("ssse3")
#define ZEMKM_VPAES_INLINE ZEMKM_VPAES_TARGET inline __attribute__((always_inline))

ZEMKM_VPAES_INLINE __m128i load(const uint8_t *table) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(table));
}

ZEMKM_VPAES_INLINE __m128i splat(uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); }

ZEMKM_VPAES_INLINE __m128i permute(__m128i x, const uint8_t (&order)[16]) { return _mm_shuffle_epi8(x, load(order)); }

// The record's words are most significant byte first: in memory each is
// byte-reversed against the FIPS-197 byte order.
ZEMKM_VPAES_INLINE __m128i swap_words(__m128i x) { return permute(x, kO.swap); }

ZEMKM_VPAES_INLINE __m128i load_key(const uint32_t *w) {
    return swap_words(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w)));
}

ZEMKM_VPAES_INLINE void store_key(uint32_t *w, __m128i k) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(w), swap_words(k));
}

ZEMKM_VPAES_INLINE void store_half(uint32_t *w, __m128i k) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(w), swap_words(k));
}

// A linear map of bytes given by its two nibble tables.
ZEMKM_VPAES_INLINE __m128i split(const uint8_t (&table)[2][16], __m128i x) {
    const __m128i low = _mm_set1_epi8(0x0f);
    return _mm_xor_si128(_mm_shuffle_epi8(load(table[0]), _mm_and_si128(x, low)),
                         _mm_shuffle_epi8(load(table[1]), _mm_and_si128(_mm_srli_epi16(x, 4), low)));
}

// The two nibbles io, jo of the inverse of every byte given in coordinates.
struct Halves {
    __m128i io, jo;
};

ZEMKM_VPAES_INLINE Halves invert(__m128i y) {
    const __m128i low = _mm_set1_epi8(0x0f), inv = load(kT.inv);
    const __m128i i = _mm_and_si128(y, low), j = _mm_and_si128(_mm_srli_epi16(y, 4), low);
    const __m128i ak = _mm_shuffle_epi8(load(kT.a_over), _mm_xor_si128(i, j));
    const __m128i iak = _mm_xor_si128(_mm_shuffle_epi8(inv, i), ak);
    const __m128i jak = _mm_xor_si128(_mm_shuffle_epi8(inv, j), ak);
    return {_mm_xor_si128(j, _mm_shuffle_epi8(inv, iak)), _mm_xor_si128(i, _mm_shuffle_epi8(inv, jak))};
}

ZEMKM_VPAES_INLINE __m128i output(const uint8_t (&table)[2][16], Halves h) {
    return _mm_xor_si128(_mm_shuffle_epi8(load(table[0]), h.io), _mm_shuffle_epi8(load(table[1]), h.jo));
}

ZEMKM_VPAES_INLINE __m128i load_words(const uint32_t *w) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(w));
}
ZEMKM_VPAES_INLINE __m128i load_block(const unsigned char *in) {
    return swap_words(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)));
}
ZEMKM_VPAES_INLINE void store_block(unsigned char *out, __m128i x) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), swap_words(x));
}

// SubBytes in the standard byte order and basis, for the key schedule.
ZEMKM_VPAES_INLINE __m128i sub_bytes(__m128i x) {
    return _mm_xor_si128(output(kT.enc_last, invert(split(kT.enc_in, x))), splat(0x63));
}

// Doubling in GF(2^8), every byte.
ZEMKM_VPAES_INLINE __m128i xtime(__m128i x) {
    const __m128i carry = _mm_and_si128(_mm_cmplt_epi8(x, _mm_setzero_si128()), splat(0x1b));
    return _mm_xor_si128(_mm_add_epi8(x, x), carry);
}

// InvMixColumns in the standard basis: MixColumns after s_r + 4 (s_r + s_r+2).
ZEMKM_VPAES_INLINE __m128i inv_mix_columns(__m128i x) {
    x = _mm_xor_si128(x, xtime(xtime(_mm_xor_si128(x, permute(x, kO.rows[2])))));
    const __m128i a = permute(x, kO.rows[1]), t = _mm_xor_si128(x, a);
    return _mm_xor_si128(_mm_xor_si128(xtime(t), a), permute(t, kO.rows[2]));
}

// Each word XORed with every word below it: w[i] xor w[i-1] xor ... w[0].
ZEMKM_VPAES_INLINE __m128i prefix_xor(__m128i x) {
    x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
    return _mm_xor_si128(x, _mm_slli_si128(x, 8));
}

// SubWord(RotWord()) of word n of x, xor rcon, in every word.
ZEMKM_VPAES_INLINE __m128i sub_rot_word(__m128i x, int n, uint8_t rcon) {
    return _mm_xor_si128(permute(sub_bytes(x), kO.rot_word[n]), _mm_set1_epi32(rcon));
}

// SubWord() of word 3 of x in every word.
ZEMKM_VPAES_INLINE __m128i sub_word3(__m128i x) { return _mm_shuffle_epi32(sub_bytes(x), 0xff); }

constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

ZEMKM_VPAES_TARGET void set_encrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept {
    uint32_t *rk = schedule->rd_key;
    schedule->rounds = bits / 32 + 6;
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    store_key(rk, a);
    if (bits == 128) {
        for (ptrdiff_t g = 0; g < 10; ++g) {
            a = _mm_xor_si128(prefix_xor(a), sub_rot_word(a, 3, kRcon[g]));
            store_key(rk + 4 * (g + 1), a);
        }
    } else if (bits == 192) {
        // Groups of six words: a holds the first four, the low half of b the
        // other two; the last group writes four.
        __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(key + 16));
        store_half(rk + 4, b);
        for (ptrdiff_t g = 0; g < 8; ++g) {
            a = _mm_xor_si128(prefix_xor(a), sub_rot_word(b, 1, kRcon[g]));
            store_key(rk + 6 * (g + 1), a);
            if (g == 7) break;
            b = _mm_xor_si128(_mm_xor_si128(b, _mm_slli_si128(b, 4)), _mm_shuffle_epi32(a, 0xff));
            store_half(rk + 6 * (g + 1) + 4, b);
        }
    } else {
        // Groups of eight words in two halves; the last writes its first.
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 16));
        store_key(rk + 4, b);
        for (ptrdiff_t g = 0; g < 7; ++g) {
            a = _mm_xor_si128(prefix_xor(a), sub_rot_word(b, 3, kRcon[g]));
            store_key(rk + 8 * (g + 1), a);
            if (g == 6) break;
            b = _mm_xor_si128(prefix_xor(b), sub_word3(a));
            store_key(rk + 8 * (g + 1) + 4, b);
        }
    }
}

// Round keys i and Nr - i change places; InvMixColumns goes over all but the
// outer two.
ZEMKM_VPAES_TARGET void set_decrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept {
    set_encrypt_key(key, bits, schedule);
    uint32_t *rk = schedule->rd_key;
    const ptrdiff_t nr = schedule->rounds;
    const __m128i first = load_key(rk);
    store_key(rk, load_key(rk + 4 * nr));
    store_key(rk + 4 * nr, first);
    for (ptrdiff_t i = 1, j = nr - 1; i < j; ++i, --j) {
        const __m128i low = load_key(rk + 4 * i);
        store_key(rk + 4 * i, inv_mix_columns(load_key(rk + 4 * j)));
        store_key(rk + 4 * j, inv_mix_columns(low));
    }
    store_key(rk + 2 * nr, inv_mix_columns(load_key(rk + 2 * nr)));  // the middle one, Nr being even
}

// A round: SubBytes, MixColumns as out_r = 2 s_r + 2 s_r+1 + s_r+1 + s_r+2 +
// s_r+3, and the round key, all in coordinates; the S-box's constant 0x63
// passes MixColumns unchanged and is added with the key. The next round's
// ShiftRows is taken here: it only moves bytes, so it goes into MixColumns'
// rotations and onto the key, and every rotation reads the S-box output
// directly, which keeps the path from one round's lookups to the next short.
ZEMKM_VPAES_TARGET void encrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *key) noexcept {
    const uint32_t *rk = key->rd_key;
    const ptrdiff_t nr = key->rounds;
    __m128i y = permute(split(kT.enc_in, _mm_xor_si128(load_block(in), load_words(rk))), kO.shift[0]);
    for (ptrdiff_t r = 1; r < nr; ++r) {
        const Halves h = invert(y);
        const __m128i s = output(kT.enc_s, h), d = output(kT.enc_2s, h);
        const __m128i k = permute(split(kT.enc_key, load_words(rk + 4 * r)), kO.shift[0]);
        y = _mm_xor_si128(_mm_xor_si128(permute(d, kO.shift[0]), permute(_mm_xor_si128(d, s), kO.shift[1])),
                          _mm_xor_si128(_mm_xor_si128(permute(s, kO.shift[2]), permute(s, kO.shift[3])), k));
    }
    const __m128i s = output(kT.enc_last, invert(y));
    store_block(out, _mm_xor_si128(_mm_xor_si128(s, splat(0x63)), load_words(rk + 4 * nr)));
}

// The equivalent inverse cipher: InvSubBytes (the inverse of the inverse
// affine map of the byte xor 0x63, the constant added with the key),
// InvMixColumns as 14 s_r + 11 s_r+1 + 13 s_r+2 + 9 s_r+3 and the round key,
// the next round's InvShiftRows taken as in encrypt().
ZEMKM_VPAES_TARGET void decrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *key) noexcept {
    const uint32_t *rk = key->rd_key;
    const ptrdiff_t nr = key->rounds;
    __m128i y = permute(split(kT.dec_key, _mm_xor_si128(load_block(in), load_words(rk))), kO.inv_shift[0]);
    for (ptrdiff_t r = 1; r < nr; ++r) {
        const Halves h = invert(y);
        const __m128i k = permute(split(kT.dec_key, load_words(rk + 4 * r)), kO.inv_shift[0]);
        y = _mm_xor_si128(_mm_xor_si128(permute(output(kT.dec_mul[0], h), kO.inv_shift[0]),
                                        permute(output(kT.dec_mul[1], h), kO.inv_shift[1])),
                          _mm_xor_si128(_mm_xor_si128(permute(output(kT.dec_mul[2], h), kO.inv_shift[2]),
                                                      permute(output(kT.dec_mul[3], h), kO.inv_shift[3])),
                                        k));
    }
    const __m128i z = output(kT.dec_last, invert(y));
    store_block(out, _mm_xor_si128(z, load_words(rk + 4 * nr)));
}

#undef ZEMKM_VPAES_INLINE
#undef ZEMKM_VPAES_TARGET

}  // namespace

}  // namespace vpaes

// The state and the tables stay in XMM registers; the round keys are read
// one at a time: little stack.
constinit const Routines kVpaes = {
    .set_encrypt_key = vpaes::set_encrypt_key,
    .set_decrypt_key = vpaes::set_decrypt_key,
    .encrypt = vpaes::encrypt,
    .decrypt = vpaes::decrypt,
    .clearing = {.depth = 512 * kFrameScale, .registers = Registers::kSse},
    .name = "vpaes",
};

}  // namespace zemkm::aes

#endif  // ZEMKM_HAVE_VPAES
