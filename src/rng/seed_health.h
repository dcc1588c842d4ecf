// Health tests of the seeds read from the entropy device, before they key a
// generator: a source stuck on one byte value, or on few, or one that
// repeats itself, delivers no entropy however well it is then stretched.
#pragma once

#include <stddef.h>

namespace zemkm::rng {

// False for a seed of `len` (at least 2) identical bytes, for one in which a
// byte value fills 6 or more places, and for a seed equal to the one before
// it that passed here in this process; true otherwise. Of the previous seed
// only a digest is kept, never the seed.
bool seed_healthy(const unsigned char *seed, size_t len) noexcept;

#ifdef ZEMKM_TESTING
namespace testing {
// Forgets the previous seed, so that each test starts as a fresh process.
void forget_previous_seed() noexcept;
}  // namespace testing
#endif

}  // namespace zemkm::rng
