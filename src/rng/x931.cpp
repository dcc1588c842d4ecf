// ANSI X9.31 A.2.4 generator on AES-128:
//   I = E_K(DT), R = E_K(I ^ V), V' = E_K(R ^ I), DT' = DT + 1.
// As constant in time as the AES routine in use; the comparisons of the
// key/seed and continuity tests are constant time.
#include "rng/x931.h"

#include <string.h>

#include "aes/aes.h"
#include "common/secret.h"
#include "platform/platform.h"
#include "status/status.h"
#include "zem_km_config.h"

namespace zemkm::rng {

namespace {

constexpr unsigned char kBaseKey[16] = {ZEMKM_RNG_BASE_KEY_BYTES};

#ifdef ZEMKM_TESTING
// Counts down to the draw that must fail; 0 means disarmed.
unsigned g_fail_draw = 0;
bool g_fail_key_seed = false;
#endif

void xor16(unsigned char *dst, const unsigned char *a, const unsigned char *b) {
    for (int i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

bool forced_draw_failure() {
#ifdef ZEMKM_TESTING
    // The test for 0 comes first so that a disarmed counter is not decremented and wrapped. Armed
    // with 2, the first draw takes it to 1 and passes, the second takes it to 0 and fails, and
    // later draws find it disarmed.
    if (g_fail_draw != 0 && --g_fail_draw == 0) return true;
#endif
    return false;
}

bool forced_key_seed_failure() {
#ifdef ZEMKM_TESTING
    return g_fail_key_seed;
#else
    return false;
#endif
}

}  // namespace

#ifdef ZEMKM_TESTING
void testing::fail_draw(unsigned n) noexcept { g_fail_draw = n; }
void testing::fail_key_seed(bool on) noexcept { g_fail_key_seed = on; }
#endif

int init(ZEMKM_PRNG_CTX *ctx, unsigned char *seed, uint32_t seed_len) noexcept {
    // Clears last_R too, so the first draw is compared with sixteen zero bytes.
    memset(ctx, 0, sizeof *ctx);
    Bytes<16> key;
    memcpy(key.data(), kBaseKey, 16);

    for (uint32_t c = 0; c < seed_len / 16; ++c) {
        const unsigned char *s = seed + 16 * static_cast<size_t>(c);
        for (int j = 1; j < 16; ++j) {
            key[j] ^= s[j];
            ctx->V[j] ^= s[j];
        }
        if (c % 2 == 0) key[0] ^= s[0];
        else ctx->V[0] ^= s[0];
    }

    if (seed != nullptr) {
        const size_t m = seed_len < 16 ? seed_len : 16;
        // This test precedes the key set-up, so on failure the round count is still 0 from the
        // memset and keyed() stays false.
        if (equal_ct(key.data(), seed, m) || forced_key_seed_failure()) {
            status::set_and_publish(ZEMKM_STATUS_ERROR_PRNG);
            wipe(seed, seed_len);
            return ZEMKM_E_RNG;
        }
    }

    aes::set_encrypt_key(key.data(), 128, &ctx->aes_key);
    const uint32_t ns = platform::ops().clock_nanoseconds();
    // Low byte first into DT[8] to DT[11]: 0x01020304 is stored as 04 03 02 01. The other twelve
    // bytes stay zero.
    for (int i = 0; i < 4; ++i) ctx->DT[8 + i] = static_cast<unsigned char>(ns >> (8 * i));
    wipe(seed, seed_len);
    return ZEMKM_OK;
}

int get16(ZEMKM_PRNG_CTX *ctx, unsigned char *out, const unsigned char *test_block) noexcept {
    // The 48 bytes replace the state for good, not just for this draw; last_R is kept, so the
    // continuity test still spans the change.
    if (test_block != nullptr) {
        memcpy(ctx->DT, test_block, 16);
        memcpy(ctx->V, test_block + 16, 16);
        aes::set_encrypt_key(test_block + 32, 128, &ctx->aes_key);
    }

    Bytes<16> t;
    memcpy(t.data(), ctx->DT, 16);
    aes::encrypt(t.data(), ctx->I, &ctx->aes_key);
    xor16(t.data(), ctx->I, ctx->V);
    aes::encrypt(t.data(), ctx->R, &ctx->aes_key);

    // Checked before last_R, V, DT or `out` is written, so a failed draw hands no bytes to the
    // caller.
    if (equal_ct(ctx->R, ctx->last_R, 16) || forced_draw_failure()) {
        t.clear();
        status::set_and_publish(ZEMKM_STATUS_ERROR_PRNG);
        return ZEMKM_E_RNG;
    }
    memcpy(ctx->last_R, ctx->R, 16);

    xor16(t.data(), ctx->R, ctx->I);
    aes::encrypt(t.data(), ctx->V, &ctx->aes_key);
    // DT counts as one big-endian number: the carry moves left only while a byte wraps to 0, so an
    // ending of 00 ff becomes 01 00.
    for (int i = 15; i >= 0; --i) {
        if (++ctx->DT[i] != 0) break;
    }
    memcpy(out, ctx->R, 16);
    return ZEMKM_OK;
}

}  // namespace zemkm::rng
