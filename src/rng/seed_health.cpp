// Constant time in the seed's bytes: each test looks at every byte, and the
// repetition test compares digests.
#include "rng/seed_health.h"

#include <stdint.h>

#include "common/secret.h"
#include "hash/sha256.h"

namespace zemkm::rng {

namespace {

// A seed in which one byte value fills this many of its 16 places is taken
// for a stuck source. From a uniform source that happens to about 7 in 10^9
// seeds (256 values times P(Binomial(16, 1/256) >= 6) = 7.04e-9).
constexpr unsigned kCrowded = 6;

// 63 bits of the SHA-256 of the previous seed that passed, with the low bit
// set so that 0 means none yet; swapped atomically, so that threads reading
// seeds at once each compare with a whole digest.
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

// 1 when some byte value fills kCrowded or more places, without a branch
// or an index on the bytes.
unsigned crowded(const unsigned char *seed, size_t len) {
    unsigned any = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned same = 0;
        for (size_t j = 0; j < len; ++j) same += (static_cast<unsigned>(seed[i] ^ seed[j]) - 1U) >> 31;
        any |= (kCrowded - 1U - same) >> 31;
    }
    return any;
}

}  // namespace

bool seed_healthy(const unsigned char *seed, size_t len) noexcept {
    unsigned differ = 0;
    for (size_t i = 1; i < len; ++i) differ |= static_cast<unsigned>(seed[i] ^ seed[0]);
    if (differ == 0 || crowded(seed, len) != 0) return false;
    const uint64_t d = digest_of(seed, len);
    return __atomic_exchange_n(&g_previous, d, __ATOMIC_RELAXED) != d;
}

#ifdef ZEMKM_TESTING
void testing::forget_previous_seed() noexcept { __atomic_store_n(&g_previous, 0, __ATOMIC_RELAXED); }
#endif

}  // namespace zemkm::rng
