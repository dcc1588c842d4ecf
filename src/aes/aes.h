// AES-128/192/256 (FIPS-197): key schedules and single blocks over the
// public ZEMKM_AES_KEY record. The callers have checked the arguments: the
// pointers are valid, `bits` is 128, 192 or 256 and a schedule's round count
// is 10, 12 or 14.
#pragma once

#include "zem_km.h"

namespace zemkm::aes {

// The round-key words, most significant byte first, and the round count.
void set_encrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept;
// The equivalent inverse cipher's schedule: the encryption schedule in
// reverse order of rounds, InvMixColumns applied to the middle round keys.
void set_decrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept;
// One block; `out` may equal `in`.
void encrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *key) noexcept;
void decrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *key) noexcept;

// True when `schedule` holds a round count that the block functions take.
inline bool usable(const ZEMKM_AES_KEY *schedule) noexcept {
    return schedule->rounds == 10 || schedule->rounds == 12 || schedule->rounds == 14;
}

}  // namespace zemkm::aes
