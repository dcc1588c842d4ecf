// Byte helpers and the OpenSSL oracle shared by the hash and MAC tests.
#pragma once

#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <stdint.h>

#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zemkm::test {

using ByteVec = std::vector<unsigned char>;

// Accepts digits of either case and throws on an odd length or any other character. An empty
// string gives an empty vector.
inline ByteVec from_hex(std::string_view hex) {
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        throw std::invalid_argument("not a hex digit");
    };
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
    ByteVec out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
        out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

// Writes lowercase, high half first, so results compare as plain strings with digests written in
// lowercase.
inline std::string to_hex(const unsigned char *p, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

inline ByteVec bytes_of(std::string_view s) { return ByteVec(s.begin(), s.end()); }

inline ByteVec random_bytes(std::mt19937 &rng, size_t n) {
    ByteVec out(n);
    // Keeps the low 8 bits of each output. The standard fixes the mt19937 sequence, so a seed
    // gives the same bytes everywhere.
    for (auto &b : out) b = static_cast<unsigned char>(rng());
    return out;
}

// The result lies in 0 to bound - 1, so bound must be at least 1; at 0 the subtraction would wrap.
inline size_t random_below(std::mt19937 &rng, size_t bound) {
    return std::uniform_int_distribution<size_t>(0, bound - 1)(rng);
}

inline std::string openssl_sha256_hex(const unsigned char *data, size_t len) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    // data() of an empty vector may be null, so OpenSSL gets the address of a real byte with
    // length 0.
    static const unsigned char kNothing = 0;
    SHA256(len != 0 ? data : &kNothing, len, md);
    return to_hex(md, sizeof md);
}

inline std::string openssl_hmac_hex(const unsigned char *key, size_t key_len, const unsigned char *data,
                                    size_t data_len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    static const unsigned char kNothing = 0;
    if (HMAC(EVP_sha256(), key_len != 0 ? key : &kNothing, static_cast<int>(key_len), data_len != 0 ? data : &kNothing,
             data_len, md, &md_len) == nullptr) {
        throw std::runtime_error("OpenSSL HMAC failed");
    }
    // HMAC sets md_len to the digest size, 32 for SHA-256; md itself has room for the largest
    // digest.
    return to_hex(md, md_len);
}

}  // namespace zemkm::test
