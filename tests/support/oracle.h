// Independent computations of what the envelope and the key generation must
// produce, with OpenSSL's libcrypto: nothing here calls the library.
#pragma once

#include <stdint.h>

#include <array>
#include <string>

namespace zemkm::test::oracle {

using Block = std::array<unsigned char, 16>;
using Key = std::array<unsigned char, 32>;
using Record = std::array<unsigned char, 112>;

// The build's settings, from the generated configuration.
Block initial_counter();
Block generator_base_key();

// PBKDF2-HMAC-SHA256(password, salt of 16 bytes, 4096 iterations, 32 bytes).
Key wrapping_key(const std::string &password, const unsigned char *salt);

// The record's counter mode over 32 bytes: AES-256-ECB of the counter block
// for bytes 0..15, of the block with byte 0 increased (mod 256) for 16..31.
Key ctr(const Key &key, const unsigned char *in, const Block &counter);

Key hmac_sha256(const Key &key, const unsigned char *data, size_t len);

// The complete record for `dek` under `password` with `salt`.
Record record(const std::string &password, const Key &dek, const unsigned char *salt, const Block &counter);

// Three blocks of an X9.31 AES-128 generator seeded with 16 bytes and a
// clock reading: K = base key xor seed, V = 0 then seed bytes 1..15, DT =
// zero but the nanoseconds in bytes 8..11, little-endian.
std::array<Block, 3> generator_blocks(const Block &seed, uint32_t nanoseconds);

}  // namespace zemkm::test::oracle
