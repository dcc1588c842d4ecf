// The ANSI X9.31 generator on AES-128 over the public context record.
#pragma once

#include <stdint.h>

#include "zem_km.h"

namespace zemkm::rng {

// Clears and keys `ctx` from the base key and `seed` (which it then zeroes),
// runs the key/seed test and starts DT from the clock. `seed` may be null
// only when `seed_len` is 0. Returns 0 or ZEMKM_E_RNG (the module status is
// then 4).
int init(ZEMKM_PRNG_CTX *ctx, unsigned char *seed, uint32_t seed_len) noexcept;

// One draw into `out` (16 bytes), from `test_block` (DT, V, key) when it is
// not null. The context must hold an AES-128 schedule or a test block be
// given. Returns 0 or ZEMKM_E_RNG (continuity test; module status 4).
int get16(ZEMKM_PRNG_CTX *ctx, unsigned char *out, const unsigned char *test_block) noexcept;

// True when the context holds an AES-128 schedule to draw with.
inline bool keyed(const ZEMKM_PRNG_CTX *ctx) noexcept { return ctx->aes_key.rounds == 10; }

#ifdef ZEMKM_TESTING
// Test build only: forced generator failures, because no entropy source can
// make two AES outputs collide on demand.
namespace testing {
// The n-th draw from now (1 = the next) fails its continuity test; 0 disarms.
void fail_draw(unsigned n) noexcept;
// While set, every initialisation with a seed fails its key/seed test.
void fail_key_seed(bool on) noexcept;
}  // namespace testing
#endif

}  // namespace zemkm::rng
