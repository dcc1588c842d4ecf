// DEK buffers and fresh key material.
#pragma once

namespace zemkm::envelope {

// A new 32-byte heap buffer for a DEK, or null; and its release, zeroed.
unsigned char *alloc_dek() noexcept;
void free_dek(unsigned char *dek) noexcept;

// Fills `dek` (32 bytes) and `salt` (16 bytes) from a generator seeded from
// 16 bytes of the entropy device that pass the seed's health tests: 0,
// ZEMKM_E_ENTROPY or ZEMKM_E_RNG.
int generate(unsigned char *dek, unsigned char *salt) noexcept;

}  // namespace zemkm::envelope
