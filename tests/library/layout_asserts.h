/* The public records' layout, pinned at compile time in C and in C++. */
#ifndef ZEMKM_LAYOUT_ASSERTS_H
#define ZEMKM_LAYOUT_ASSERTS_H

#include <stddef.h>

#include "zem_km.h"

#ifdef __cplusplus
/* The name becomes the compiler's message here, and part of the typedef's name in C. */
#define ZEMKM_LAYOUT(name, cond) static_assert(cond, #name)
#else
/* C99 has no static assertion: an array of negative size fails instead. */
#define ZEMKM_LAYOUT(name, cond) typedef char zemkm_layout_##name[(cond) ? 1 : -1]
#endif

/* 60 words of 4 bytes, the 15 round keys of AES-256, fill 240 bytes; the round count after them
   makes 244. */
ZEMKM_LAYOUT(aes_key_size, sizeof(ZEMKM_AES_KEY) == 244);
ZEMKM_LAYOUT(aes_key_rd_key, offsetof(ZEMKM_AES_KEY, rd_key) == 0);
ZEMKM_LAYOUT(aes_key_rounds, offsetof(ZEMKM_AES_KEY, rounds) == 240);

/* 32 bytes of state, 8 of bit count and a 64-byte block buffer: 104 with no padding. */
ZEMKM_LAYOUT(sha256_ctx_size, sizeof(ZEMKM_SHA256_CTX) == 104);
ZEMKM_LAYOUT(sha256_ctx_state, offsetof(ZEMKM_SHA256_CTX, state) == 0);
ZEMKM_LAYOUT(sha256_ctx_bitcount, offsetof(ZEMKM_SHA256_CTX, bitcount) == 32);
ZEMKM_LAYOUT(sha256_ctx_buffer, offsetof(ZEMKM_SHA256_CTX, buffer) == 40);

/* The 244-byte key schedule and five 16-byte blocks: 244 + 80 = 324. */
ZEMKM_LAYOUT(prng_ctx_size, sizeof(ZEMKM_PRNG_CTX) == 324);
ZEMKM_LAYOUT(prng_ctx_aes_key, offsetof(ZEMKM_PRNG_CTX, aes_key) == 0);
ZEMKM_LAYOUT(prng_ctx_dt, offsetof(ZEMKM_PRNG_CTX, DT) == 244);
ZEMKM_LAYOUT(prng_ctx_i, offsetof(ZEMKM_PRNG_CTX, I) == 260);
ZEMKM_LAYOUT(prng_ctx_v, offsetof(ZEMKM_PRNG_CTX, V) == 276);
ZEMKM_LAYOUT(prng_ctx_r, offsetof(ZEMKM_PRNG_CTX, R) == 292);
ZEMKM_LAYOUT(prng_ctx_last_r, offsetof(ZEMKM_PRNG_CTX, last_R) == 308);

ZEMKM_LAYOUT(edk_size, ZEMKM_EDK_SIZE == 112);
/* Each field has to start where the one before it ends, so no gap or overlap can appear. A changed
   size or offset must be followed by all the later ones. */
ZEMKM_LAYOUT(edk_fields_tile_the_record,
             ZEMKM_EDK_MAGIC_OFFSET == 0 && ZEMKM_EDK_VERSION_OFFSET == 4 && ZEMKM_EDK_RESERVED_OFFSET == 8 &&
                 ZEMKM_EDK_RESERVED_OFFSET + ZEMKM_EDK_RESERVED_SIZE == ZEMKM_EDK_ENCRYPTED_DEK_OFFSET &&
                 ZEMKM_EDK_ENCRYPTED_DEK_OFFSET + ZEMKM_DEK_SIZE == ZEMKM_EDK_MAC_OFFSET &&
                 ZEMKM_EDK_MAC_OFFSET + ZEMKM_EDK_MAC_SIZE == ZEMKM_EDK_SALT_OFFSET &&
                 ZEMKM_EDK_SALT_OFFSET + ZEMKM_SALT_SIZE == ZEMKM_EDK_SIZE);

#endif
