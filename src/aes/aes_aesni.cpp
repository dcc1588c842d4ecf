// AES on the x86 AES instructions. Constant time: the S-box, the rounds and
// the key expansion's SubWord run inside the instructions; no branch and no
// memory index depends on the key or the data, only on the round count.
// Every function that uses them carries the target attribute, so the rest of
// the library is built for the base instruction set and this code runs only
// once the CPU is known to have them (see kRoutines in aes.h).
//
// The record holds each round-key word most significant byte first, so in
// memory every 32-bit word is byte-reversed against the instructions' round
// keys (FIPS-197 byte order): each load and store of a round key swaps the
// bytes of its four words.
#include "zem_km_config.h"

#if ZEMKM_HAVE_AESNI

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "aes/aes.h"
#include "common/cpu.h"

namespace zemkm::aes {

namespace {

#define ZEMKM_AESNI_TARGET ZEMKM_TARGET("aes,ssse3")
#define ZEMKM_AESNI_INLINE ZEMKM_AESNI_TARGET inline __attribute__((always_inline))

constexpr int kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

ZEMKM_AESNI_INLINE __m128i swap_words(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}

ZEMKM_AESNI_INLINE __m128i load_key(const uint32_t *w) {
    return swap_words(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w)));
}

ZEMKM_AESNI_INLINE void store_key(uint32_t *w, __m128i k) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(w), swap_words(k));
}

// The two low words only.
ZEMKM_AESNI_INLINE void store_half(uint32_t *w, __m128i k) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(w), swap_words(k));
}

// Each word XORed with every word below it: w[i] xor w[i-1] xor ... w[0].
ZEMKM_AESNI_INLINE __m128i prefix_xor(__m128i x) {
    x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
    return _mm_xor_si128(x, _mm_slli_si128(x, 8));
}

// The next four words of a 128-bit schedule from the last four:
// SubWord(RotWord(w[i-1])) xor Rcon, from the top word, starts the group.
template <int rcon>
ZEMKM_AESNI_INLINE __m128i next128(__m128i k) {
    return _mm_xor_si128(prefix_xor(k), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, rcon), 0xff));
}

template <size_t... g>
ZEMKM_AESNI_INLINE void expand128(__m128i k, uint32_t *rk, std::index_sequence<g...>) {
    store_key(rk, k);
    ((k = next128<kRcon[g]>(k), store_key(rk + 4 * (g + 1), k)), ...);
}

// A 192-bit group of six words: `a` holds the first four, the low half of
// `b` the other two. SubWord(RotWord()) of b's second word starts the next
// group.
template <int rcon>
ZEMKM_AESNI_INLINE void next192(__m128i &a, __m128i &b) {
    a = _mm_xor_si128(prefix_xor(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, rcon), 0x55));
    b = _mm_xor_si128(_mm_xor_si128(b, _mm_slli_si128(b, 4)), _mm_shuffle_epi32(a, 0xff));
}

// Eight groups; the last writes four of its six words.
template <size_t... g>
ZEMKM_AESNI_INLINE void expand192(__m128i a, __m128i b, uint32_t *rk, std::index_sequence<g...>) {
    store_key(rk, a);
    store_half(rk + 4, b);
    ((next192<kRcon[g]>(a, b), store_key(rk + 6 * (g + 1), a), store_half(rk + 6 * (g + 1) + 4, b)), ...);
    next192<kRcon[7]>(a, b);
    store_key(rk + 48, a);
}

// A 256-bit group in two halves: the first starts with
// SubWord(RotWord(w[i-1])) xor Rcon, the second with SubWord(w[i+3]).
template <int rcon>
ZEMKM_AESNI_INLINE __m128i next256_first(__m128i a, __m128i b) {
    return _mm_xor_si128(prefix_xor(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, rcon), 0xff));
}

ZEMKM_AESNI_INLINE __m128i next256_second(__m128i a, __m128i b) {
    return _mm_xor_si128(prefix_xor(b), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0), 0xaa));
}

// Seven groups; the last writes its first half only.
template <size_t... g>
ZEMKM_AESNI_INLINE void expand256(__m128i a, __m128i b, uint32_t *rk, std::index_sequence<g...>) {
    store_key(rk, a);
    store_key(rk + 4, b);
    ((a = next256_first<kRcon[g]>(a, b), b = next256_second(a, b), store_key(rk + 8 * (g + 1), a),
      store_key(rk + 8 * (g + 1) + 4, b)),
     ...);
    store_key(rk + 56, next256_first<kRcon[6]>(a, b));
}

ZEMKM_AESNI_TARGET void set_encrypt_key_aesni(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept {
    uint32_t *rk = schedule->rd_key;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    schedule->rounds = bits / 32 + 6;
    if (bits == 128) {
        expand128(a, rk, std::make_index_sequence<10>{});
    } else if (bits == 192) {
        expand192(a, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(key + 16)), rk, std::make_index_sequence<7>{});
    } else {
        expand256(a, _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 16)), rk, std::make_index_sequence<6>{});
    }
}

// Round keys i and Nr - i change places; InvMixColumns goes over all but the
// outer two.
ZEMKM_AESNI_TARGET void set_decrypt_key_aesni(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept {
    set_encrypt_key_aesni(key, bits, schedule);
    uint32_t *rk = schedule->rd_key;
    const ptrdiff_t nr = schedule->rounds;
    const __m128i first = load_key(rk);
    store_key(rk, load_key(rk + 4 * nr));
    store_key(rk + 4 * nr, first);
    for (ptrdiff_t i = 1, j = nr - 1; i < j; ++i, --j) {
        const __m128i low = load_key(rk + 4 * i);
        store_key(rk + 4 * i, _mm_aesimc_si128(load_key(rk + 4 * j)));
        store_key(rk + 4 * j, _mm_aesimc_si128(low));
    }
    store_key(rk + 2 * nr, _mm_aesimc_si128(load_key(rk + 2 * nr)));  // the middle one, Nr being even
}

ZEMKM_AESNI_TARGET void encrypt_aesni(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *key) noexcept {
    const uint32_t *rk = key->rd_key;
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), load_key(rk));
#pragma GCC unroll 9
    for (ptrdiff_t r = 1; r < 10; ++r) s = _mm_aesenc_si128(s, load_key(rk + 4 * r));
    if (key->rounds > 10) {
        s = _mm_aesenc_si128(s, load_key(rk + 40));
        s = _mm_aesenc_si128(s, load_key(rk + 44));
        if (key->rounds > 12) {
            s = _mm_aesenc_si128(s, load_key(rk + 48));
            s = _mm_aesenc_si128(s, load_key(rk + 52));
        }
    }
    s = _mm_aesenclast_si128(s, load_key(rk + 4 * static_cast<ptrdiff_t>(key->rounds)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), s);
}

ZEMKM_AESNI_TARGET void decrypt_aesni(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *key) noexcept {
    const uint32_t *rk = key->rd_key;
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), load_key(rk));
#pragma GCC unroll 9
    for (ptrdiff_t r = 1; r < 10; ++r) s = _mm_aesdec_si128(s, load_key(rk + 4 * r));
    if (key->rounds > 10) {
        s = _mm_aesdec_si128(s, load_key(rk + 40));
        s = _mm_aesdec_si128(s, load_key(rk + 44));
        if (key->rounds > 12) {
            s = _mm_aesdec_si128(s, load_key(rk + 48));
            s = _mm_aesdec_si128(s, load_key(rk + 52));
        }
    }
    s = _mm_aesdeclast_si128(s, load_key(rk + 4 * static_cast<ptrdiff_t>(key->rounds)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), s);
}

#undef ZEMKM_AESNI_INLINE
#undef ZEMKM_AESNI_TARGET

}  // namespace

// The round keys stay in registers: little stack.
constinit const Routines kAesni = {
    .set_encrypt_key = set_encrypt_key_aesni,
    .set_decrypt_key = set_decrypt_key_aesni,
    .encrypt = encrypt_aesni,
    .decrypt = decrypt_aesni,
    .clearing = {.depth = 256 * kFrameScale, .registers = Registers::kSse},
    .name = "aesni",
};

}  // namespace zemkm::aes

#endif  // ZEMKM_HAVE_AESNI
