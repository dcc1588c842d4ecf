// Constant time in the seed's bytes: each test looks at every byte, and the
// repetition test compares digests.
#include "rng/seed_health.h"

#include <stdint.h>

#include "common/secret.h"
#include "hash/sha256.h"

namespace zemkm::rng {

namespace {

// 63 bits of the SHA-256 of the previous seed, with the low bit set so that
// 0 means none yet; swapped atomically, so that threads reading seeds at
// once each compare with a whole digest.
constinit uint64_t g_previous = 0;

uint64_t digest_of(const unsigned char *seed, size_t len) {
    Secret<ZEMKM_SHA256_CTX> ctx;
    Bytes<sha256::kDigestSize> digest;
    sha256::init(&ctx.get());
    sha256::update(&ctx.get(), seed, len);
    sha256::final(&ctx.get(), digest.data());
    uint64_t d = 0;
    for (int i = 0; i < 8; ++i) d = (d << 8) | digest[i];
    return d | 1;
}

}  // namespace

bool seed_healthy(const unsigned char *seed, size_t len) noexcept {
    unsigned differ = 0;
    for (size_t i = 1; i < len; ++i) differ |= static_cast<unsigned>(seed[i] ^ seed[0]);
    if (differ == 0) return false;
    const uint64_t d = digest_of(seed, len);
    return __atomic_exchange_n(&g_previous, d, __ATOMIC_RELAXED) != d;
}

#ifdef ZEMKM_TESTING
void testing::forget_previous_seed() noexcept { __atomic_store_n(&g_previous, 0, __ATOMIC_RELAXED); }
#endif

}  // namespace zemkm::rng
