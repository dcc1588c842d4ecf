// What PBKDF2-HMAC-SHA256 hands the SHA-256 routines: the derivation's
// inner loop runs inside each routine (Routines::chain and chain2 in
// sha256.h), so its records live beside them, below the key derivation.
#pragma once

#include <stdint.h>

namespace zemkm::sha256 {

// The two chaining states of HMAC-SHA256 under one key: after compressing
// K0 xor ipad and K0 xor opad. Either one lets anyone compute the MAC.
struct KeyedStates {
    uint32_t inner[8];
    uint32_t outer[8];
};

// One chain of PBKDF2: `n` times U = HMAC(key, U) over the 32-byte U,
// folding each new U into T by XOR. U and T are held as eight words, the
// digest's bytes read big-endian.
struct Chain {
    const KeyedStates *key;
    uint32_t *u;
    uint32_t *t;
};

}  // namespace zemkm::sha256
