// HMAC-SHA256 (RFC 2104) in one call.
#pragma once

#include <stddef.h>

namespace zemkm::hmac {

// Writes HMAC-SHA256(key, data) (32 bytes) to `out`; keys over 64 bytes are
// hashed first. Everything is read before `out` is written, so `out` may
// overlap `data` or `key`. `data` may be null when `data_len` is 0, and
// `key` when `key_len` is 0.
void sha256(unsigned char *out, const unsigned char *data, size_t data_len, const unsigned char *key,
            size_t key_len) noexcept;

}  // namespace zemkm::hmac
