// One AES-ECB block through OpenSSL's libcrypto: the independent reference
// for the block cipher and for the generator built on it.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace zemkm::test {

using Block = std::array<unsigned char, 16>;

inline Block openssl_aes(const unsigned char *key, int bits, const unsigned char *in, bool encrypt) {
    const EVP_CIPHER *cipher = bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Block out{};
    int len = 0;
    const bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out.data(), &len, in, 16) == 1 &&
                    len == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("OpenSSL AES-ECB failed");
    return out;
}

}  // namespace zemkm::test
