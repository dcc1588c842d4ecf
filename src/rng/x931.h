// Test build only: forced generator failures, because no entropy source can
// make two AES outputs collide on demand.
#pragma once

#ifdef ZEMKM_TESTING
namespace zemkm::rng::testing {

// The n-th draw from now (1 = the next) fails its continuity test; 0 disarms.
void fail_draw(unsigned n) noexcept;
// While set, every initialisation with a seed fails its key/seed test.
void fail_key_seed(bool on) noexcept;

}  // namespace zemkm::rng::testing
#endif
