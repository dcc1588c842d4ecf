// OpenSSL's SHA-256 and HMAC-SHA256 as the oracle of the hash, MAC and
// generator tests.
#pragma once

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <string>

#include "support/bytes.h"

namespace zemkm::test {

inline std::string openssl_sha256_hex(const unsigned char *data, size_t len) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    static const unsigned char kNothing = 0;
    // An empty vector's data() may be null, so zero length gets a valid pointer instead, from
    // which nothing is read.
    SHA256(len != 0 ? data : &kNothing, len, md);
    return to_hex(md, sizeof md);
}

inline std::string openssl_hmac_hex(const unsigned char *key, size_t key_len, const unsigned char *data,
                                    size_t data_len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    static const unsigned char kNothing = 0;
    // Key and data are replaced separately, so either may be empty alone. The length is cast to
    // int, so a key must not exceed INT_MAX bytes.
    if (HMAC(EVP_sha256(), key_len != 0 ? key : &kNothing, static_cast<int>(key_len), data_len != 0 ? data : &kNothing,
             data_len, md, &md_len) == nullptr) {
        throw std::runtime_error("OpenSSL HMAC failed");
    }
    // Only the first md_len bytes, 32 for SHA-256, were written.
    return to_hex(md, md_len);
}

}  // namespace zemkm::test
