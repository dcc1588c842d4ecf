// Every SHA-256 routine that this build and CPU have, each switched to in
// turn, against the portable routine and OpenSSL: the incremental hash (the
// context after each piece must be the portable routine's, byte for byte),
// HMAC in one call and in pieces, and the key derivation with one request
// and with two side by side.
// Input: a selector byte (mod 3), then
//   0, hash: pieces as in the sha256 target, each a length byte n and n
//      message bytes (n = 255: 64 bytes through Transform);
//   1, HMAC: a key length byte, the key, a split byte, then the message,
//      also given to the incremental MAC in two pieces at split % (length + 1);
//   2, key derivation: a flags byte (bit 0: two requests; bit 1: the first
//      output over its own password), the iteration count byte (1 to 64),
//      the key length byte (bytes, below 160; the flags' top three bits add
//      as many bits beside them), then per request a password length byte
//      (mod 65), the password, a salt length byte (mod 65) and the salt.
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "hash/hmac_sha256.h"
#include "hash/sha256.h"
#include "kdf/pbkdf2.h"
#include "support.h"
#include "zem_km.h"

using namespace zemkm::fuzz;
namespace sha256 = zemkm::sha256;

namespace {

// The routines of this build and CPU, from the library's own list.
std::vector<const sha256::Routines *> routines() {
    std::vector<const sha256::Routines *> all;
    for (const auto &c : sha256::kRoutines)
        if (c.runs()) all.push_back(c.table);
    return all;
}

void check_hash(Input &in, const sha256::Routines &r) {
    std::vector<unsigned char> message;
    ZEMKM_SHA256_CTX ours;
    ZEMKM_SHA256_CTX portable;
    ZEMKM_SHA256_Init(&ours);
    ZEMKM_SHA256_Init(&portable);
    // Transform leaves the count behind the data, so after one the digest
    // is checked against the portable routine's only.
    bool transformed = false;
    while (in.left() > 0) {
        const uint8_t n = in.byte();
        // Exactly sized, so that a read past the piece is caught.
        const std::vector<unsigned char> piece = in.take(n == 255 ? 64 : n);
        sha256::Chosen::use(&sha256::kPortable);
        if (n == 255) {
            if (piece.size() < 64) break;
            ZEMKM_SHA256_Transform(&portable, piece.data());
            sha256::Chosen::use(&r);
            ZEMKM_SHA256_Transform(&ours, piece.data());
            transformed = true;
        } else {
            ZEMKM_SHA256_Update(&portable, piece.empty() ? nullptr : piece.data(), static_cast<uint32_t>(piece.size()));
            sha256::Chosen::use(&r);
            ZEMKM_SHA256_Update(&ours, piece.empty() ? nullptr : piece.data(), static_cast<uint32_t>(piece.size()));
            message.insert(message.end(), piece.begin(), piece.end());
        }
        FUZZ_CHECK(memcmp(&ours, &portable, sizeof ours) == 0);
    }

    unsigned char want[32];
    unsigned char got[32];
    sha256::Chosen::use(&sha256::kPortable);
    ZEMKM_SHA256_Final(&portable, want);
    sha256::Chosen::use(&r);
    ZEMKM_SHA256_Final(&ours, got);
    FUZZ_CHECK(memcmp(got, want, 32) == 0);
    if (transformed) return;
    oracle::sha256(message.data(), message.size(), want);
    FUZZ_CHECK(memcmp(got, want, 32) == 0);

    // The whole message in one update: every block in one compress call.
    ZEMKM_SHA256_Init(&ours);
    ZEMKM_SHA256_Update(&ours, message.data(), static_cast<uint32_t>(message.size()));
    ZEMKM_SHA256_Final(&ours, got);
    FUZZ_CHECK(memcmp(got, want, 32) == 0);
}

void check_hmac(Input &in) {
    const std::vector<unsigned char> key = in.take(in.byte());
    const uint8_t split = in.byte();
    const std::vector<unsigned char> message = in.take(in.left());

    unsigned char want[32];
    oracle::hmac_sha256(key.data(), key.size(), message.data(), message.size(), want);
    unsigned char got[32];
    FUZZ_CHECK(ZEMKM_HMAC_SHA256(got, message.empty() ? nullptr : message.data(), static_cast<uint32_t>(message.size()),
                                 key.empty() ? nullptr : key.data(), static_cast<int32_t>(key.size())) == ZEMKM_OK);
    FUZZ_CHECK(memcmp(got, want, 32) == 0);

    const size_t at = split % (message.size() + 1);
    zemkm::hmac::Sha256 mac;
    zemkm::hmac::begin(&mac, key.data(), key.size());
    zemkm::hmac::update(&mac, message.data(), at);
    zemkm::hmac::update(&mac, message.data() + at, message.size() - at);
    zemkm::hmac::finish(&mac, got);
    FUZZ_CHECK(memcmp(got, want, 32) == 0);
}

// A copy of `v` in a heap block of exactly its size, never null, so that a
// read or write past it is caught even when it is empty.
std::unique_ptr<unsigned char[]> exact(const std::vector<unsigned char> &v) {
    std::unique_ptr<unsigned char[]> p(new unsigned char[v.size()]);
    if (!v.empty()) memcpy(p.get(), v.data(), v.size());
    return p;
}

void check_derivation(Input &in) {
    const uint8_t flags = in.byte();
    const int count = (flags & 1) != 0 ? 2 : 1;
    const bool over_password = (flags & 2) != 0;
    const uint32_t iterations = 1 + in.byte() % 64U;
    const size_t key_len = in.byte() % 160U;
    const uint32_t key_bits = static_cast<uint32_t>(8 * key_len + (flags >> 5));

    std::vector<unsigned char> passwords[2];
    std::vector<unsigned char> salts[2];
    std::unique_ptr<unsigned char[]> held[2][3];  // password, salt, output
    unsigned char want[2][160];
    zemkm::kdf::Request r[2];
    for (int q = 0; q < count; ++q) {
        passwords[q] = in.take(in.byte() % 65U);
        salts[q] = in.take(in.byte() % 65U);
        held[q][0] = exact(passwords[q]);
        held[q][1] = exact(salts[q]);
        held[q][2].reset(new unsigned char[key_len]);
        r[q] = {held[q][2].get(), held[q][0].get(), static_cast<uint32_t>(passwords[q].size()), held[q][1].get(),
                static_cast<uint32_t>(salts[q].size())};
        if (key_len != 0 &&
            PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(r[q].password), static_cast<int>(r[q].password_len),
                              r[q].salt, static_cast<int>(r[q].salt_len), static_cast<int>(iterations), EVP_sha256(),
                              static_cast<int>(key_len), want[q]) != 1) {
            fail("OpenSSL PBKDF2", __FILE__, __LINE__);
        }
    }
    // The first output over its password, in a block big enough for both.
    std::vector<unsigned char> shared = passwords[0];
    if (over_password) {
        shared.resize(std::max(shared.size(), key_len) + 1);
        r[0].out = shared.data();
        r[0].password = shared.data();
    }

    FUZZ_CHECK(zemkm::kdf::derive(r, count, iterations, key_bits) == ZEMKM_OK);
    for (int q = 0; q < count; ++q) FUZZ_CHECK(key_len == 0 || memcmp(r[q].out, want[q], key_len) == 0);
    if (over_password) {
        // Nothing written past the key's bytes.
        for (size_t i = key_len; i < passwords[0].size(); ++i) FUZZ_CHECK(shared[i] == passwords[0][i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<const sha256::Routines *> all = routines();
    for (const sha256::Routines *r : all) {
        Input in(data, size);
        const uint8_t what = in.byte() % 3;
        sha256::Chosen::use(r);
        if (what == 0) {
            check_hash(in, *r);
        } else if (what == 1) {
            check_hmac(in);
        } else {
            check_derivation(in);
        }
    }
    sha256::Chosen::use(nullptr);
    return 0;
}
