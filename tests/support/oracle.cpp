/*
 * Computes expected envelope records and generator output with OpenSSL, so that tests can compare
 * results against them. A record starts from the password and salt, which give one key; that key
 * drives the counter mode over the data key and then the HMAC over the encrypted bytes. The
 * generator path chains single AES blocks instead. An OpenSSL call that reports failure becomes a
 * runtime_error, so no partial result is returned.
 */
#include "support/oracle.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

#include <stdexcept>

#include "zem_km_config.h"

namespace zemkm::test::oracle {

namespace {

// One block through AES-ECB with a 128- or 256-bit key.
Block ecb(const unsigned char *key, size_t key_len, const Block &in) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Block out{};
    int len = 0;
    const EVP_CIPHER *cipher = key_len == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    // With padding off, one 16-byte update yields the whole block, so no final call is needed. A
    // null context ends the chain early, and freeing null is harmless.
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), 16) == 1 && len == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("OpenSSL AES-ECB failed");
    return out;
}

Block xor_blocks(const Block &a, const Block &b) {
    Block r;
    for (size_t i = 0; i < 16; ++i) r[i] = a[i] ^ b[i];
    return r;
}

}  // namespace

Block initial_counter() { return {ZEMKM_INITIAL_COUNTER_BYTES}; }
Block generator_base_key() { return {ZEMKM_RNG_BASE_KEY_BYTES}; }

Key wrapping_key(const std::string &password, const unsigned char *salt) {
    Key key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, 16, 4096, EVP_sha256(), 32,
                          key.data()) != 1) {
        throw std::runtime_error("OpenSSL PBKDF2 failed");
    }
    return key;
}

Key ctr(const Key &key, const unsigned char *in, const Block &counter) {
    Block second = counter;
    // Only byte 0 moves and no carry reaches byte 1: FF 00 becomes 00 00.
    second[0] = static_cast<unsigned char>(second[0] + 1);
    const Block streams[2] = {ecb(key.data(), 32, counter), ecb(key.data(), 32, second)};
    Key out;
    for (size_t i = 0; i < 32; ++i) out[i] = in[i] ^ streams[i / 16][i % 16];
    return out;
}

Key hmac_sha256(const Key &key, const unsigned char *data, size_t len) {
    Key mac{};
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), key.data(), 32, data, len, mac.data(), &mac_len) == nullptr || mac_len != 32) {
        throw std::runtime_error("OpenSSL HMAC failed");
    }
    return mac;
}

Record record(const std::string &password, const Key &dek, const unsigned char *salt, const Block &counter) {
    // Zero-filling matters: bytes 8..31 are not written below and stay zero.
    Record r{};
    const unsigned char header[8] = {0xB1, 0xE4, 0x01, 0x10, 0x02, 0x00, 0x00, 0x00};
    memcpy(r.data(), header, sizeof header);
    const Key key = wrapping_key(password, salt);
    const Key encrypted = ctr(key, dek.data(), counter);
    const Key mac = hmac_sha256(key, encrypted.data(), encrypted.size());
    memcpy(r.data() + 32, encrypted.data(), 32);
    memcpy(r.data() + 64, mac.data(), 32);
    memcpy(r.data() + 96, salt, 16);
    return r;
}

std::array<Block, 3> generator_blocks(const Block &seed, uint32_t nanoseconds) {
    const Block key = xor_blocks(generator_base_key(), seed);
    Block v = seed;
    v[0] = 0;
    Block dt{};
    // 0x01020304 gives dt[8..11] = 04 03 02 01.
    for (int i = 0; i < 4; ++i) dt[8 + i] = static_cast<unsigned char>(nanoseconds >> (8 * i));
    std::array<Block, 3> out;
    for (Block &r : out) {
        const Block i = ecb(key.data(), 16, dt);
        r = ecb(key.data(), 16, xor_blocks(i, v));
        v = ecb(key.data(), 16, xor_blocks(r, i));
        // DT counts up as a big-endian number from byte 15; the loop moves left only when a byte
        // wraps to 0.
        for (int b = 15; b >= 0 && ++dt[b] == 0; --b) {
        }
    }
    return out;
}

}  // namespace zemkm::test::oracle
