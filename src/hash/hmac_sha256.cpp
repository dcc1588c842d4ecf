#include <string.h>

#include "common/secret.h"
#include "hash/sha256.h"
#include "zem_km.h"

using namespace zemkm;

extern "C" int ZEMKM_HMAC_SHA256(unsigned char *out, const unsigned char *data, uint32_t data_len,
                                 const unsigned char *key, int32_t key_len) {
    if (out == nullptr || key_len < 0 || (key == nullptr && key_len > 0)) return ZEMKM_E_NULL;

    Bytes<sha256::kBlockSize> key_block;
    Bytes<sha256::kBlockSize> pad;
    Bytes<sha256::kDigestSize> digest;
    Secret<ZEMKM_SHA256_CTX> ctx;

    // Everything is read from `key` and `data` before `out` is written, so
    // `out` may overlap either. The key block starts zeroed, so the pads can
    // be built over all 64 bytes whatever the key's length.
    if (key_len > static_cast<int32_t>(sha256::kBlockSize)) {
        ZEMKM_SHA256_Init(&ctx.get());
        ZEMKM_SHA256_Update(&ctx.get(), key, static_cast<uint32_t>(key_len));
        ZEMKM_SHA256_Final(&ctx.get(), key_block.data());
    } else if (key_len > 0) {
        memcpy(key_block.data(), key, static_cast<size_t>(key_len));
    }

    for (size_t i = 0; i < sha256::kBlockSize; ++i) pad[i] = key_block[i] ^ 0x36;
    ZEMKM_SHA256_Init(&ctx.get());
    ZEMKM_SHA256_Update(&ctx.get(), pad.data(), sha256::kBlockSize);
    ZEMKM_SHA256_Update(&ctx.get(), data, data_len);
    ZEMKM_SHA256_Final(&ctx.get(), digest.data());

    for (size_t i = 0; i < sha256::kBlockSize; ++i) pad[i] = key_block[i] ^ 0x5c;
    ZEMKM_SHA256_Init(&ctx.get());
    ZEMKM_SHA256_Update(&ctx.get(), pad.data(), sha256::kBlockSize);
    ZEMKM_SHA256_Update(&ctx.get(), digest.data(), sha256::kDigestSize);
    ZEMKM_SHA256_Final(&ctx.get(), digest.data());

    memcpy(out, digest.data(), sha256::kDigestSize);
    return ZEMKM_OK;
}
