// PBKDF2-HMAC-SHA256 without the status gate and the argument bounds.
#pragma once

#include <stdint.h>

namespace zemkm::kdf {

// Writes floor(key_bits / 8) bytes of DK to `out`. The caller has checked
// the pointers and lengths (salt at most 64 bytes) and that key_bits + 255
// does not overflow. Returns 0 or ZEMKM_E_HMAC.
int derive(unsigned char *out, const unsigned char *password, uint32_t password_len,
           const unsigned char *salt, uint32_t salt_len, uint32_t iterations, uint32_t key_bits) noexcept;

}  // namespace zemkm::kdf
