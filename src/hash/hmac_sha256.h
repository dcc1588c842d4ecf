// HMAC-SHA256 (RFC 2104), in one call or over data that arrives in pieces.
#pragma once

#include <stddef.h>

#include "zem_km.h"

namespace zemkm::hmac {

// Writes HMAC-SHA256(key, data) (32 bytes) to `out`; keys over 64 bytes are
// hashed first. Everything is read before `out` is written, so `out` may
// overlap `data` or `key`. `data` may be null when `data_len` is 0, and
// `key` when `key_len` is 0.
void sha256(unsigned char *out, const unsigned char *data, size_t data_len, const unsigned char *key,
            size_t key_len) noexcept;

// One MAC computed piece by piece: begin, any number of updates, finish.
// It holds the key block, so its owner wipes it (finish does).
struct Sha256 {
    ZEMKM_SHA256_CTX inner;
    unsigned char key_block[64];
};

void begin(Sha256 *mac, const unsigned char *key, size_t key_len) noexcept;
void update(Sha256 *mac, const unsigned char *data, size_t len) noexcept;
// Writes the 32-byte MAC to `out` and wipes `mac`.
void finish(Sha256 *mac, unsigned char *out) noexcept;

}  // namespace zemkm::hmac
