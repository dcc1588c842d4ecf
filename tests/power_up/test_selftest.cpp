// The known-answer self-tests: their vectors against an independent
// implementation, and break tests that corrupt one expected value at a time.
#include <string.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "power_up.h"
#include "power_up/selftest.h"
#include "rng/x931.h"
#include "status/status.h"
#include "support/temp_dir.h"
#include "zem_km.h"

namespace {

using namespace zemkm::power_up;
using namespace zemkm::status;
using zemkm::test::PowerUp;
using zemkm::test::status_property;
using ByteVector = std::vector<unsigned char>;

ByteVector bytes(const unsigned char *p, size_t n) { return ByteVector(p, p + n); }
ByteVector bytes(const char *s) { return ByteVector(s, s + strlen(s)); }

ByteVector aes_ecb(const AesCase &c, bool encrypt) {
    const EVP_CIPHER *cipher = c.key_len == 16   ? EVP_aes_128_ecb()
                               : c.key_len == 24 ? EVP_aes_192_ecb()
                                                 : EVP_aes_256_ecb();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ByteVector out(32);
    int n = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, c.key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, c.input, 16);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n));
    return out;
}

ByteVector aes128(const unsigned char *key, const ByteVector &block) {
    const AesCase c{key, block.data(), nullptr, 16};
    return aes_ecb(c, true);
}

// The vectors of FIPS 180-2 (B.1), FIPS-197 (Appendix C), RFC 4231 and
// NIST's X9.31 validation set, in the shapes the self-tests prescribe; each
// expected value recomputed with OpenSSL.
TEST(SelfTestVectors, MatchAnIndependentImplementation) {
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char *>("abc"), 3, digest);
    EXPECT_EQ(bytes(kSha256Expected, 32), bytes(digest, 32));

    const unsigned size[3] = {16, 24, 32};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("AES case " + std::to_string(i + 1));
        const AesCase &enc = kAesEncryptCases[i];
        const AesCase &dec = kAesDecryptCases[i];
        EXPECT_EQ(enc.key_len, size[i]);
        EXPECT_EQ(aes_ecb(enc, true), bytes(enc.expected, 16));
        // Decryption runs the same three keys backwards over the same blocks.
        EXPECT_EQ(dec.key, enc.key);
        EXPECT_EQ(dec.key_len, enc.key_len);
        EXPECT_EQ(dec.input, enc.expected);
        EXPECT_EQ(dec.expected, enc.input);
        EXPECT_EQ(aes_ecb(dec, false), bytes(dec.expected, 16));
    }
    EXPECT_EQ(bytes(kAesEncryptCases[0].input, 16), (ByteVector{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                                                0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));

    const std::string block_msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    struct Shape {
        unsigned key_len;
        unsigned message_len;
        std::string text;  // empty: not text
    };
    const Shape shapes[8] = {
        {32, 3, "abc"},
        {32, 56, block_msg},
        {32, 112, block_msg + block_msg},
        {32, 8, "Hi There"},
        {32, 50, ""},
        {32, 20, "Test With Truncation"},
        {80, 54, "Test Using Larger Than Block-Size Key - Hash Key First"},
        {80, 73, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"},
    };
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("HMAC case " + std::to_string(i + 1));
        const HmacCase &c = kHmacCases[i];
        EXPECT_EQ(c.key_len, shapes[i].key_len);
        EXPECT_EQ(c.message_len, shapes[i].message_len);
        if (!shapes[i].text.empty()) {
            EXPECT_EQ(bytes(c.message, c.message_len), bytes(shapes[i].text.c_str()));
        }
        unsigned char mac[32];
        unsigned int len = 0;
        HMAC(EVP_sha256(), c.key, c.key_len, c.message, c.message_len, mac, &len);
        EXPECT_EQ(bytes(c.expected, 32), bytes(mac, len));
    }
    EXPECT_EQ(kHmacCases[1].key, kHmacCases[0].key);
    EXPECT_EQ(kHmacCases[2].key, kHmacCases[0].key);
    EXPECT_EQ(kHmacCases[7].key, kHmacCases[6].key);

    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("generator case " + std::to_string(i + 1));
        const PrngCase &c = kPrngCases[i];
        EXPECT_EQ(c.key, kPrngCases[0].key);
        // R = E_K(V xor E_K(DT))
        ByteVector x = aes128(c.key, bytes(c.dt, 16));
        for (int j = 0; j < 16; ++j) x[j] ^= c.v[j];
        EXPECT_EQ(aes128(c.key, x), bytes(c.expected, 16));
        if (i > 0) {
            ByteVector next = bytes(kPrngCases[i - 1].dt, 16);
            for (int j = 15; j >= 0 && ++next[j] == 0; --j) {
            }
            EXPECT_EQ(bytes(c.dt, 16), next) << "DT is one counter, one step per case";
        }
    }
}

TEST(SelfTests, PassAndLeaveTheStatusAlone) {
    set_status(7);
    EXPECT_EQ(ZEMKM_SHA2_selftest(), 0);
    EXPECT_EQ(ZEMKM_HMAC_SHA256_selftest(), 0);
    EXPECT_EQ(ZEMKM_aes_selftest(), 0);
    EXPECT_EQ(ZEMKM_PRNG_selftest(), 0);
    EXPECT_EQ(status(), 7);
    EXPECT_EQ(status_property(), "");
}

// An expected value to corrupt: where the table points at it, and its size.
struct Expected {
    const unsigned char **at;
    size_t len;
};

Expected aes_enc(int i) { return {&kAesEncryptCases[i - 1].expected, 16}; }
Expected aes_dec(int i) { return {&kAesDecryptCases[i - 1].expected, 16}; }
Expected hmac(int i) { return {&kHmacCases[i - 1].expected, 32}; }
Expected prng(int i) { return {&kPrngCases[i - 1].expected, 16}; }

struct Break {
    const char *name;
    std::vector<Expected> corrupt;
    int test;     // which power-up test fails: 0 SHA-256, 1 HMAC, 2 AES, 3 generator
    int returns;  // what that test returns
};

void PrintTo(const Break &row, std::ostream *os) { *os << row.name; }

class SelfTestBreaks : public PowerUp, public ::testing::WithParamInterface<Break> {
protected:
    // Points `e` at a copy of its bytes with one bit flipped.
    void corrupt(const Expected &e) {
        ByteVector &copy = copies_.emplace_back(*e.at, *e.at + e.len);
        copy[e.len / 2] ^= 0x10;
        *e.at = copy.data();
    }

private:
    std::deque<ByteVector> copies_;
};

// A corrupted expected value makes its self-test return the failing case's
// number (the first, when two fail) and leaves the module status alone; the
// status query still runs all four tests, does not open the library file
// and publishes "error_selftest".
TEST_P(SelfTestBreaks, NameTheFirstFailingCaseAndFailTheQuery) {
    const Break &b = GetParam();
    for (const Expected &e : b.corrupt) corrupt(e);

    std::array<int, 4> want{0, 0, 0, 0};
    want[b.test] = b.returns;
    set_status(7);
    EXPECT_EQ(kPowerUpTests[b.test](), b.returns);
    EXPECT_EQ(status(), 7);

    set_status(ZEMKM_STATUS_UNDEFINED);
    log.clear();
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_ERROR_SELFTEST);
    EXPECT_EQ(log, kAllTests);
    EXPECT_EQ(results, want);
    EXPECT_EQ(fake.file_opens, 0);
    EXPECT_EQ(fake.property_sets, std::vector<std::string>{"error_selftest"});
    EXPECT_EQ(status_property(), "error_selftest");
    EXPECT_EQ(status(), ZEMKM_STATUS_ERROR_SELFTEST);
}

INSTANTIATE_TEST_SUITE_P(
    Corrupted, SelfTestBreaks,
    ::testing::Values(Break{"Sha256Digest", {{&kSha256Expected, 32}}, 0, 1},
                      Break{"Aes128Encryption", {aes_enc(1)}, 2, 1}, Break{"Aes192Encryption", {aes_enc(2)}, 2, 2},
                      Break{"Aes128Decryption", {aes_dec(1)}, 2, 4}, Break{"Aes256Decryption", {aes_dec(3)}, 2, 6},
                      Break{"Aes192EncryptionBeforeADecryption", {aes_dec(1), aes_enc(2)}, 2, 2},
                      Break{"HmacCase1", {hmac(1)}, 1, 1}, Break{"HmacCase7HashedKey", {hmac(7)}, 1, 7},
                      Break{"HmacCase8", {hmac(8)}, 1, 8}, Break{"HmacCases3And7", {hmac(7), hmac(3)}, 1, 3},
                      Break{"GeneratorCase1", {prng(1)}, 3, 1}, Break{"GeneratorCase5", {prng(5)}, 3, 5}),
    zemkm::test::ByName());

// The generator failing inside its own self-test: it publishes
// "error_continuity" itself, the self-test passes its -9 up, and the query,
// deciding on the value it read first, ends with "error_selftest".
struct GeneratorFault {
    const char *name;
    void (*arm)();
};

void PrintTo(const GeneratorFault &row, std::ostream *os) { *os << row.name; }

class GeneratorFaults : public PowerUp, public ::testing::WithParamInterface<GeneratorFault> {};

TEST_P(GeneratorFaults, FailTheSelfTestWithTheGeneratorsCode) {
    GetParam().arm();
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_ERROR_SELFTEST);
    EXPECT_EQ(log, kAllTests);
    EXPECT_EQ(results, (std::array<int, 4>{0, 0, 0, ZEMKM_E_RNG}));
    EXPECT_EQ(fake.file_opens, 0);
    EXPECT_EQ(fake.property_sets, (std::vector<std::string>{"error_continuity", "error_selftest"}));
    EXPECT_EQ(status_property(), "error_selftest");

    // Called alone it leaves the generator's status 4; the error stays.
    GetParam().arm();
    EXPECT_EQ(ZEMKM_PRNG_selftest(), ZEMKM_E_RNG);
    EXPECT_EQ(status(), ZEMKM_STATUS_ERROR_PRNG);
    EXPECT_EQ(status_property(), "error_selftest");
}

INSTANTIATE_TEST_SUITE_P(Forced, GeneratorFaults,
                         ::testing::Values(GeneratorFault{"KeySeedTest",
                                                          [] { zemkm::rng::testing::fail_key_seed(true); }},
                                           GeneratorFault{"ContinuityTest", [] { zemkm::rng::testing::fail_draw(1); }}),
                         zemkm::test::ByName());

}  // namespace
