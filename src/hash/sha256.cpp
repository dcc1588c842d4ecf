#include "hash/sha256.h"

#include <string.h>

#include "common/secret.h"
#include "zem_km.h"

namespace zemkm::sha256 {

namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
constexpr uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
constexpr uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
constexpr uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
constexpr uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

using CompressFn = void (*)(uint32_t *, const unsigned char *, size_t, Word *) noexcept;

#if ZEMKM_HAVE_SHANI
void compress_with_shani(uint32_t state[8], const unsigned char *blocks, size_t n, Word *) noexcept {
    compress_shani(state, blocks, n);
}
#endif

CompressFn choose() noexcept {
#if ZEMKM_HAVE_SHANI
    if (cpu_has_shani()) return compress_with_shani;
#endif
    return compress_portable;
}

// Chosen on first use, never at load time. Racing first uses choose alike.
constinit CompressFn g_compress = nullptr;

}  // namespace

// One round: the working variables rotate by renaming, not by moving.
#define ZEMKM_SHA256_ROUND(a, b, c, d, e, f, g, h, k, w)                 \
    do {                                                                 \
        const uint32_t t1 = (h) + big_sigma1(e) + ch(e, f, g) + (k) + (w); \
        (d) += t1;                                                       \
        (h) = t1 + big_sigma0(a) + maj(a, b, c);                         \
    } while (0)

void compress_portable(uint32_t state[8], const unsigned char *blocks, size_t n,
                       Word window[16]) noexcept {
    for (; n > 0; --n, blocks += kBlockSize) {
        for (int t = 0; t < 16; ++t) window[t] = load_be32(blocks + 4 * t);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; t += 16) {
            if (t > 0) {
                for (int i = 0; i < 16; ++i) {
                    window[i] += small_sigma1(window[(i + 14) & 15]) + window[(i + 9) & 15] +
                                 small_sigma0(window[(i + 1) & 15]);
                }
            }
            for (int i = 0; i < 16; i += 8) {
                ZEMKM_SHA256_ROUND(a, b, c, d, e, f, g, h, kK[t + i + 0], window[i + 0]);
                ZEMKM_SHA256_ROUND(h, a, b, c, d, e, f, g, kK[t + i + 1], window[i + 1]);
                ZEMKM_SHA256_ROUND(g, h, a, b, c, d, e, f, kK[t + i + 2], window[i + 2]);
                ZEMKM_SHA256_ROUND(f, g, h, a, b, c, d, e, kK[t + i + 3], window[i + 3]);
                ZEMKM_SHA256_ROUND(e, f, g, h, a, b, c, d, kK[t + i + 4], window[i + 4]);
                ZEMKM_SHA256_ROUND(d, e, f, g, h, a, b, c, kK[t + i + 5], window[i + 5]);
                ZEMKM_SHA256_ROUND(c, d, e, f, g, h, a, b, kK[t + i + 6], window[i + 6]);
                ZEMKM_SHA256_ROUND(b, c, d, e, f, g, h, a, kK[t + i + 7], window[i + 7]);
            }
        }
        state[0] += a; state[1] += b; state[2] += c; state[3] += d;
        state[4] += e; state[5] += f; state[6] += g; state[7] += h;
    }
}

#undef ZEMKM_SHA256_ROUND

void compress(uint32_t state[8], const unsigned char *blocks, size_t n, Word window[16]) noexcept {
    CompressFn fn = __atomic_load_n(&g_compress, __ATOMIC_RELAXED);
    if (fn == nullptr) {
        fn = choose();
        __atomic_store_n(&g_compress, fn, __ATOMIC_RELAXED);
    }
    fn(state, blocks, n, window);
}

}  // namespace zemkm::sha256

using namespace zemkm;
using sha256::kBlockSize;

namespace {

sha256::Word *window_of(ZEMKM_SHA256_CTX *ctx) { return reinterpret_cast<sha256::Word *>(ctx->buffer); }

unsigned fill_of(const ZEMKM_SHA256_CTX *ctx) { return static_cast<unsigned>((ctx->bitcount >> 3) & 63U); }

}  // namespace

extern "C" void ZEMKM_SHA256_Init(ZEMKM_SHA256_CTX *ctx) {
    if (ctx == nullptr) return;
    memcpy(ctx->state, sha256::kInitialState, sizeof ctx->state);
    memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->bitcount = 0;
}

extern "C" void ZEMKM_SHA256_Update(ZEMKM_SHA256_CTX *ctx, const unsigned char *data, uint32_t len) {
    if (ctx == nullptr || data == nullptr || len == 0) return;
    const unsigned fill = fill_of(ctx);
    if (fill != 0) {
        const uint32_t space = kBlockSize - fill;
        if (len < space) {
            memcpy(ctx->buffer + fill, data, len);
            ctx->bitcount += uint64_t{len} << 3;
            return;
        }
        memcpy(ctx->buffer + fill, data, space);
        ctx->bitcount += uint64_t{space} << 3;
        data += space;
        len -= space;
        sha256::compress(ctx->state, ctx->buffer, 1, window_of(ctx));
    }
    const uint32_t whole = len / kBlockSize;
    if (whole != 0) {
        sha256::compress(ctx->state, data, whole, window_of(ctx));
        ctx->bitcount += uint64_t{whole} << 9;
        data += size_t{whole} * kBlockSize;
        len -= whole * kBlockSize;
    }
    if (len != 0) {
        memcpy(ctx->buffer, data, len);
        ctx->bitcount += uint64_t{len} << 3;
    }
}

extern "C" void ZEMKM_SHA256_Final(ZEMKM_SHA256_CTX *ctx, unsigned char *digest) {
    if (ctx == nullptr) return;
    if (digest != nullptr) {
        const unsigned fill = fill_of(ctx);
        const uint64_t bits = ctx->bitcount;
        ctx->buffer[fill] = 0x80;
        if (fill <= 55) {
            memset(ctx->buffer + fill + 1, 0, 55 - fill);
        } else {
            memset(ctx->buffer + fill + 1, 0, 63 - fill);
            sha256::compress(ctx->state, ctx->buffer, 1, window_of(ctx));
            memset(ctx->buffer, 0, 56);
        }
        sha256::store_be32(ctx->buffer + 56, static_cast<uint32_t>(bits >> 32));
        sha256::store_be32(ctx->buffer + 60, static_cast<uint32_t>(bits));
        sha256::compress(ctx->state, ctx->buffer, 1, window_of(ctx));
        for (int i = 0; i < 8; ++i) sha256::store_be32(digest + 4 * i, ctx->state[i]);
    }
    wipe(ctx, sizeof *ctx);
}

extern "C" void ZEMKM_SHA256_Transform(ZEMKM_SHA256_CTX *ctx, const unsigned char *block) {
    if (ctx == nullptr || block == nullptr) return;
    sha256::compress(ctx->state, block, 1, window_of(ctx));
}
