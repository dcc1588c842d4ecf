// SHA-256 internals shared by the hash, HMAC and the key derivation.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zemkm::sha256 {

// A 32-bit word that may live in byte storage (the context's buffer).
using Word = uint32_t __attribute__((may_alias));

inline constexpr size_t kBlockSize = 64;
inline constexpr size_t kDigestSize = 32;

// H(0) of FIPS 180-2.
inline constexpr uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Compresses `n` consecutive 64-byte blocks into `state`. `window` is room
// for the sixteen-word message schedule; the portable routine keeps the
// schedule there, the SHA-extension routine in registers. `blocks` may be
// the window's own bytes: the block is loaded before the window is written.
void compress(uint32_t state[8], const unsigned char *blocks, size_t n, Word window[16]) noexcept;

// The portable routine, always present.
void compress_portable(uint32_t state[8], const unsigned char *blocks, size_t n,
                       Word window[16]) noexcept;

// The x86 SHA-extension routine, and whether this CPU has it. Absent from
// builds without it (the routine is then never chosen).
void compress_shani(uint32_t state[8], const unsigned char *blocks, size_t n) noexcept;
bool cpu_has_shani() noexcept;

inline uint32_t load_be32(const unsigned char *p) noexcept {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(unsigned char *p, uint32_t v) noexcept {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}  // namespace zemkm::sha256
