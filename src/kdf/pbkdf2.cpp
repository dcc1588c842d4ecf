#include "kdf/pbkdf2.h"

#include <string.h>

#include "common/secret.h"
#include "zem_km.h"

namespace zemkm::kdf {

namespace {
constexpr uint32_t kMaxPassword = 32;
constexpr uint32_t kMinPassword = 4;
constexpr uint32_t kMaxSalt = 64;
constexpr uint32_t kMinSalt = 16;
constexpr uint32_t kMaxKeyBits = UINT32_MAX - 255;  // key_bits + 255 must not wrap
}  // namespace

int derive(unsigned char *out, const unsigned char *password, uint32_t password_len,
           const unsigned char *salt, uint32_t salt_len, uint32_t iterations, uint32_t key_bits) noexcept {
    // T_i, and the HMAC buffer: first S || INT(i), then each U in place.
    Bytes<32> block;
    Bytes<kMaxSalt + 4> u;
    const uint32_t n = (key_bits + 255) / 256;
    const uint32_t last = (key_bits - 256 * (n - 1)) / 8;
    const int32_t plen = static_cast<int32_t>(password_len);

    for (uint32_t i = 1; i <= n; ++i) {
        block.clear();
        for (uint32_t j = 1; j <= iterations; ++j) {
            int rc;
            if (j == 1) {
                memcpy(u.data(), salt, salt_len);
                u[salt_len] = static_cast<unsigned char>(i >> 24);
                u[salt_len + 1] = static_cast<unsigned char>(i >> 16);
                u[salt_len + 2] = static_cast<unsigned char>(i >> 8);
                u[salt_len + 3] = static_cast<unsigned char>(i);
                rc = ZEMKM_HMAC_SHA256(u.data(), u.data(), salt_len + 4, password, plen);
            } else {
                rc = ZEMKM_HMAC_SHA256(u.data(), u.data(), 32, password, plen);
            }
            if (rc != 0) return ZEMKM_E_HMAC;
            for (int k = 0; k < 32; ++k) block[k] ^= u[k];
        }
        memcpy(out + 32 * (i - 1), block.data(), i == n ? last : 32);
    }
    return ZEMKM_OK;
}

}  // namespace zemkm::kdf

using namespace zemkm;

extern "C" int pbkdf(unsigned char *out, const unsigned char *password, uint32_t password_len,
                     const unsigned char *salt, uint32_t salt_len, uint32_t iterations, uint32_t key_bits) {
    if (get_fips_status() != ZEMKM_STATUS_READY) return ZEMKM_E_NOT_READY;
    if (password == nullptr || out == nullptr || salt == nullptr) return ZEMKM_E_NULL;
    if (salt_len > kdf::kMaxSalt || password_len > kdf::kMaxPassword) return ZEMKM_E_NULL;
    if (password_len < kdf::kMinPassword) return ZEMKM_E_PASSWORD_SHORT;
    if (salt_len < kdf::kMinSalt) return ZEMKM_E_SALT_SHORT;
    // An iteration count of 0 would give the all-zero key for every password.
    if (iterations == 0 || key_bits > kdf::kMaxKeyBits) return ZEMKM_E_NULL;
    return kdf::derive(out, password, password_len, salt, salt_len, iterations, key_bits);
}
