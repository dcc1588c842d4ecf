// Constant time in the key and the data; the lengths are public.
#include "hash/hmac_sha256.h"

#include <string.h>

#include "common/secret.h"
#include "hash/sha256.h"

namespace zemkm::hmac {

void sha256(unsigned char *out, const unsigned char *data, size_t data_len, const unsigned char *key,
            size_t key_len) noexcept {
    using zemkm::sha256::kBlockSize;
    using zemkm::sha256::kDigestSize;
    Bytes<kBlockSize> key_block;
    Bytes<kBlockSize> pad;
    Bytes<kDigestSize> digest;
    Secret<ZEMKM_SHA256_CTX> ctx;

    // The key block starts zeroed, so the pads can be built over all 64
    // bytes whatever the key's length.
    if (key_len > kBlockSize) {
        zemkm::sha256::init(&ctx.get());
        zemkm::sha256::update(&ctx.get(), key, key_len);
        zemkm::sha256::final(&ctx.get(), key_block.data());
    } else if (key_len > 0) {
        memcpy(key_block.data(), key, key_len);
    }

    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = key_block[i] ^ 0x36;
    zemkm::sha256::init(&ctx.get());
    zemkm::sha256::update(&ctx.get(), pad.data(), kBlockSize);
    if (data_len > 0) zemkm::sha256::update(&ctx.get(), data, data_len);
    zemkm::sha256::final(&ctx.get(), digest.data());

    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = key_block[i] ^ 0x5c;
    zemkm::sha256::init(&ctx.get());
    zemkm::sha256::update(&ctx.get(), pad.data(), kBlockSize);
    zemkm::sha256::update(&ctx.get(), digest.data(), kDigestSize);
    zemkm::sha256::final(&ctx.get(), digest.data());

    memcpy(out, digest.data(), kDigestSize);
}

}  // namespace zemkm::hmac
