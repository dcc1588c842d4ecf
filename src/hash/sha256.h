// SHA-256 (FIPS 180-2): the incremental hash over the public context, and
// the compression routines shared by HMAC and the key derivation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/choice.h"
#include "common/stack.h"
#include "hash/pbkdf2_chain.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace zemkm::sha256 {

// A 32-bit word that may live in byte storage (the context's buffer).
using Word = uint32_t __attribute__((may_alias));

inline constexpr size_t kBlockSize = 64;
inline constexpr size_t kDigestSize = 32;

// H(0) of FIPS 180-2.
inline constexpr uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// The round constants K0..K63 of FIPS 180-2.
alignas(16) inline constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// A compression routine and the derivation loops built on it.
struct Routines {
    // Compresses `n` consecutive 64-byte blocks into `state`. `window` is
    // the sixteen-word message schedule of the context: whatever a routine
    // keeps in it while it runs, every routine leaves in it the last block's
    // W48..W63, the word of round t in slot t mod 16, so that the context
    // ends alike on every CPU (bytes that Transform overwrote stay lost).
    // `blocks` may be the window's own bytes.
    void (*compress)(uint32_t state[8], const unsigned char *blocks, size_t n, Word window[16]) noexcept;
    // Runs one chain `n` steps.
    void (*chain)(const Chain &c, uint32_t n) noexcept;
    // Runs two independent chains `n` steps each, side by side.
    void (*chain2)(const Chain &a, const Chain &b, uint32_t n) noexcept;
    // How deep below a caller's frame the three functions' frames reach, with
    // room to spare, and the registers they may leave data in: what the
    // exported entries clear after them, below their own frames.
    Clearing clearing;
    const char *name;
};

// Every routine of this build, each with the features it needs, the
// preferred first. routines() is the first that this CPU runs, chosen on
// first use, never at load time.
extern const Routines kShani;     // on the SHA extensions (sha256_shani.cpp)
extern const Routines kAtom;      // for the Atoms before Goldmont, 32-bit (sha256_atom.cpp)
extern const Routines kSsse3;     // the schedule on SSSE3 (sha256_ssse3.cpp)
extern const Routines kPortable;  // sha256_portable.cpp

inline constexpr Candidate<Routines> kRoutines[] = {
#if ZEMKM_HAVE_SHANI
    {&kShani, cpu::kSha | cpu::kSse41 | cpu::kSsse3},
#endif
#if ZEMKM_HAVE_ATOM && defined(__i386__)  // 32-bit assembly
    {&kAtom, cpu::kSsse3 | cpu::kSse2, cpu::kAtomBeforeGoldmont},
#endif
#if ZEMKM_HAVE_SSSE3
    {&kSsse3, cpu::kSsse3 | cpu::kSse2},
#endif
    {&kPortable, 0},
};
using Chosen = Choice<Routines, kRoutines>;

const Routines &routines() noexcept;

// Compresses with the routine of this CPU.
inline void compress(uint32_t state[8], const unsigned char *blocks, size_t n, Word window[16]) noexcept {
    routines().compress(state, blocks, n, window);
}

// The hash over a caller's context. The callers have checked the pointers.
void init(ZEMKM_SHA256_CTX *ctx) noexcept;
void update(ZEMKM_SHA256_CTX *ctx, const unsigned char *data, size_t len) noexcept;
// Pads and writes the digest (when `digest` is not null), then zeroes the
// whole context.
void final(ZEMKM_SHA256_CTX *ctx, unsigned char *digest) noexcept;
// Compresses one block into the chaining words; the count stays.
void transform(ZEMKM_SHA256_CTX *ctx, const unsigned char *block) noexcept;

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
