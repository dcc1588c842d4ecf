// What the CPU offers, read from cpuid (and xgetbv, for the state the system
// saves) here and nowhere else. Read on first use, never at load time; the
// answers depend only on the CPU, never on a secret.
#pragma once

#include <stdint.h>

// The target attribute of a function that runs instructions beyond the
// build's base set. Such a function runs only once the question below that
// covers its instructions has said yes.
#define ZEMKM_TARGET(features) __attribute__((target(features)))

namespace zemkm::cpu {

enum Feature : uint32_t {
    kSse2 = 1U << 0,
    kSsse3 = 1U << 1,
    kSse41 = 1U << 2,
    kAesni = 1U << 3,
    kSha = 1U << 4,
    // The YMM upper halves, which the system saves: AVX is usable.
    kAvx = 1U << 5,
    // The ZMM upper halves, ZMM16-31 and the mask registers, which the
    // system saves: AVX-512 is usable.
    kAvx512 = 1U << 6,
    // Not an instruction set: one of the Atoms before Goldmont, told by its
    // family 6 model (atom_core() names it). They lack the SHA extensions
    // and issue two instructions a cycle, Bonnell and Saltwell in program
    // order.
    kAtomBeforeGoldmont = 1U << 7,
    kKnown = 1U << 31,  // the set has been read
};

// The features of this CPU, as bits of Feature. None on other CPUs.
uint32_t features() noexcept;

inline bool has(uint32_t wanted) noexcept { return (features() & wanted) == wanted; }

inline bool has_sse2() noexcept { return has(kSse2); }
inline bool has_ssse3() noexcept { return has(kSsse3); }
inline bool has_sse41() noexcept { return has(kSse41); }
inline bool has_aesni() noexcept { return has(kAesni); }
inline bool has_sha() noexcept { return has(kSha); }
inline bool has_avx() noexcept { return has(kAvx); }
inline bool has_avx512() noexcept { return has(kAvx512); }

// The core of this Atom before Goldmont ("Bonnell", "Saltwell",
// "Silvermont", "Airmont"), else nullptr.
const char *atom_core() noexcept;

}  // namespace zemkm::cpu
