// Constant time in the key and the data; the lengths are public.
#include "hash/hmac_sha256.h"

#include <string.h>

#include "common/secret.h"
#include "hash/sha256.h"

namespace zemkm::hmac {

using zemkm::sha256::kBlockSize;
using zemkm::sha256::kDigestSize;

void begin(Sha256 *mac, const unsigned char *key, size_t key_len) noexcept {
    static_assert(sizeof mac->key_block == kBlockSize);
    // The key block starts zeroed, so the pads can be built over all 64
    // bytes whatever the key's length.
    memset(mac->key_block, 0, kBlockSize);
    // A 64-byte key is copied as it stands; a 65-byte key becomes its 32-byte digest, followed by
    // 32 of the zero bytes set above.
    if (key_len > kBlockSize) {
        zemkm::sha256::init(&mac->inner);
        zemkm::sha256::update(&mac->inner, key, key_len);
        zemkm::sha256::final(&mac->inner, mac->key_block);
    } else if (key_len > 0) {
        memcpy(mac->key_block, key, key_len);
    }
    Bytes<kBlockSize> pad;
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = mac->key_block[i] ^ 0x36;
    // Needed even after a long key was hashed through `inner`, because final() leaves that context
    // zeroed, without the initial state.
    zemkm::sha256::init(&mac->inner);
    zemkm::sha256::update(&mac->inner, pad.data(), kBlockSize);
}

void update(Sha256 *mac, const unsigned char *data, size_t len) noexcept {
    // Skipping empty pieces keeps a null `data` from reaching memcpy when a partial block is
    // pending.
    if (len > 0) zemkm::sha256::update(&mac->inner, data, len);
}

void finish(Sha256 *mac, unsigned char *out) noexcept {
    Bytes<kBlockSize> pad;
    Bytes<kDigestSize> digest;
    // final() wipes only `inner`, which can then be started again for the outer hash; `key_block`
    // lies outside it and still holds the key for the second pad.
    zemkm::sha256::final(&mac->inner, digest.data());
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = mac->key_block[i] ^ 0x5c;
    zemkm::sha256::init(&mac->inner);
    zemkm::sha256::update(&mac->inner, pad.data(), kBlockSize);
    zemkm::sha256::update(&mac->inner, digest.data(), kDigestSize);
    zemkm::sha256::final(&mac->inner, digest.data());
    memcpy(out, digest.data(), kDigestSize);
    wipe(mac, sizeof *mac);
}

void sha256(unsigned char *out, const unsigned char *data, size_t data_len, const unsigned char *key,
            size_t key_len) noexcept {
    Secret<Sha256> mac;
    // The key block is copied before any data is hashed, and `out` is written last.
    begin(&mac.get(), key, key_len);
    update(&mac.get(), data, data_len);
    finish(&mac.get(), out);
}

}  // namespace zemkm::hmac
