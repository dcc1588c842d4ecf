// The exported C ABI, one file per family of the public header.
//
// Every exported function is defined in this folder and nowhere else; each is
// a thin entry that checks its arguments, runs the status gate where the
// operation is gated, consumes the passwords and calls the subsystems'
// hidden C++ interfaces. Nothing inside the library calls an exported name:
// any program, or any library loaded before this one, may define a function
// of the same name, and the dynamic linker would bind such a call to it.
// The six exported status variables are the exception by design: they are
// read through their exported names at every use, so that callers may change
// them. What each export does, writes and returns is documented once, in
// zem_km.h; the internal headers state only their own interfaces' contracts.
//
// The exported names are fixed by the programs that call them, so their
// mixed styles stay: the primitives and their self-tests carry ZEMKM_ and the
// algorithm in upper case, a leading underscore marks the full form behind a
// public wrapper (_ZEMKM_PRNG_init, _ZEMKM_PRNG_get16), and the envelope and
// module functions are lower-case words with the record names in upper case
// (create_EDK, setzem_km_fips_status, _all_checks).
//
// An entry that handles a password, a key, a DEK, a seed, a generator or AES
// schedule or an HMAC state runs its body through call_scrubbed(), with what
// the body declares: the routine's table where the body is one routine's
// call (AES), the path's own frames with the routine's table below them
// where it runs a SHA-256 routine (hash, MAC, derivation), and one
// declaration per path otherwise (envelope, generator). Before the entry
// returns, the stack the body used and every register it may have left data
// in are cleared.
#pragma once

#include <stdint.h>
#include <string.h>

#include "common/secret.h"
#include "common/stack.h"

namespace zemkm::abi {

// How deep below an entry's frame its body's own frames reach, with room to
// spare, and the registers they may leave data in (every one: they call the
// C library); the stack tests measure each path's use against these.
// The envelope operations: derivation, AES, HMAC and the generator.
inline constexpr Clearing kEnvelope = {.depth = 3072 * kFrameScale, .registers = Registers::kAll};
// One generator call, or one DEK transform.
inline constexpr Clearing kPrimitive = {.depth = 1536 * kFrameScale, .registers = Registers::kAll};
// Above a SHA-256 routine's own depth: the context operations and HMAC, and
// the derivation.
inline constexpr Clearing kHashContext = {.depth = 512 * kFrameScale, .registers = Registers::kAll};
inline constexpr Clearing kDerivation = {.depth = 2048 * kFrameScale, .registers = Registers::kAll};

static_assert(kEnvelope.depth <= kMaxStackClear && kPrimitive.depth <= kMaxStackClear);

// True when the `a_len` bytes at `a` and the `b_len` bytes at `b` share one.
inline bool overlap(const void *a, size_t a_len, const void *b, size_t b_len) noexcept {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + b_len && y < x + a_len;
}

// Consumes a password: zeroes it on every way out of the scope.
class PasswordWipe {
public:
    explicit PasswordWipe(char *password) noexcept : p_(password) {}
    ~PasswordWipe() { wipe(p_, strlen(p_)); }
    PasswordWipe(const PasswordWipe &) = delete;
    PasswordWipe &operator=(const PasswordWipe &) = delete;

private:
    char *p_;
};

}  // namespace zemkm::abi
