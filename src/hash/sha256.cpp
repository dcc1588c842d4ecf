#include "hash/sha256.h"

#include <string.h>

#include <utility>

#include "common/secret.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace zemkm::sha256 {

alignas(16) constinit const uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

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

const Routines *choose() noexcept {
#if ZEMKM_HAVE_SHANI
    if (cpu_has_shani()) return &kShani;
#endif
    return &kPortable;
}

// Chosen on first use, never at load time. Racing first uses choose alike.
constinit const Routines *g_routines = nullptr;

}  // namespace

constinit const Routines kPortable = {compress_portable, chain_portable, chain2_portable};

const Routines &routines() noexcept {
    const Routines *r = __atomic_load_n(&g_routines, __ATOMIC_RELAXED);
    if (r == nullptr) {
        r = choose();
        __atomic_store_n(&g_routines, r, __ATOMIC_RELAXED);
    }
    return *r;
}

__attribute__((noinline)) void clear_stack(size_t n) noexcept {
    // The end of the array lies next to this call's return address, where
    // the frame of the routine called before began.
    unsigned char scratch[kMaxStackClear];
    if (n > sizeof scratch) n = sizeof scratch;
    wipe(scratch + sizeof scratch - n, n);
}

#ifdef ZEMKM_TESTING
void testing::use(const Routines *r) noexcept { __atomic_store_n(&g_routines, r, __ATOMIC_RELAXED); }
#endif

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
        for (size_t i = 0; i < 8; ++i) sha256::store_be32(digest + 4 * i, ctx->state[i]);
    }
    wipe(ctx, sizeof *ctx);
}

extern "C" void ZEMKM_SHA256_Transform(ZEMKM_SHA256_CTX *ctx, const unsigned char *block) {
    if (ctx == nullptr || block == nullptr) return;
    sha256::compress(ctx->state, block, 1, window_of(ctx));
}
