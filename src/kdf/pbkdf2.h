// PBKDF2-HMAC-SHA256: the status gate and argument checks of the derivation,
// and the derivation itself.
#pragma once

#include <stdint.h>

namespace zemkm::kdf {

// The inputs of one derivation and where its key goes.
struct Request {
    unsigned char *out;
    const unsigned char *password;
    uint32_t password_len;
    const unsigned char *salt;
    uint32_t salt_len;
};

// What pbkdf refuses, in its order: the status gate (which queries the
// module status, so runs the power-up checks on a device's first query),
// then the arguments. Returns 0 when pbkdf would derive the key.
int admit(const Request &r, uint32_t iterations, uint32_t key_bits) noexcept;

// The argument checks alone, without the status query.
int check(const Request &r, uint32_t iterations, uint32_t key_bits) noexcept;

// Writes floor(key_bits / 8) bytes of DK to the `out` of each of `count`
// requests (1 or 2), all with the same iteration count and length; two run
// side by side. The caller has checked the pointers and lengths (password at
// most 64 bytes, salt at most 64) and that key_bits + 255 does not
// overflow. Every input is read before any output is written, so outputs
// may overlap inputs. Returns 0.
int derive(const Request *r, int count, uint32_t iterations, uint32_t key_bits) noexcept;

// admit(), then derive() of the one request: what pbkdf does.
int pbkdf(const Request &r, uint32_t iterations, uint32_t key_bits) noexcept;

// The derivation's known-answer test, without the status gate: 0 or
// ZEMKM_E_KDF_SELFTEST.
int selftest() noexcept;

}  // namespace zemkm::kdf
