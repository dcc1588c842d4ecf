// The secret-handling operations under valgrind's memcheck with their
// secrets marked undefined: memcheck then reports every branch and every
// memory index computed from a secret, and each test expects no new report.
// The results are marked defined again before they are compared with
// OpenSSL's. .ci/ctgrind runs this under valgrind with ZEMKM_CT=1 set and
// the exemptions of ct.supp, each with its reason. Without ZEMKM_CT (the
// test suites, natively and under .ci/memcheck) nothing is marked and only
// the results are checked.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <string.h>
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aes/aes.h"
#include "hash/sha256.h"
#include "leaky_aes.h"
#include "support/openssl_aes.h"
#include "support/oracle.h"
#include "support/routines.h"
#include "support/temp_dir.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace {

namespace aes = zemkm::aes;
namespace oracle = zemkm::test::oracle;
using ByteVector = std::vector<unsigned char>;

ByteVector random_bytes(std::mt19937 &rng, size_t n) {
    ByteVector b(n);
    for (auto &x : b) x = static_cast<unsigned char>(rng());
    return b;
}

bool marking() {
    static const bool on = RUNNING_ON_VALGRIND != 0 && getenv("ZEMKM_CT") != nullptr;
    return on;
}

void secret(const void *p, size_t n) {
    if (marking()) VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

void shown(const void *p, size_t n) {
    if (marking()) VALGRIND_MAKE_MEM_DEFINED(p, n);
}

// Counts the reports that memcheck makes while the test runs.
class ConstantTime : public ::testing::Test {
protected:
    void SetUp() override {
        zemkm::test::set_status_property("ready");
        before_ = VALGRIND_COUNT_ERRORS;
    }
    void TearDown() override {
        // Reads the count directly: nothing after the test's own code runs
        // on marked data.
        const unsigned reports = VALGRIND_COUNT_ERRORS - before_;
        EXPECT_EQ(reports, 0u) << "memcheck reported a branch or an index on a secret";
        aes::Chosen::use(nullptr);
        zemkm::sha256::Chosen::use(nullptr);
    }

private:
    unsigned before_ = 0;
};

// Key set-up and blocks of each routine, every key size and both
// directions, key and block secret.
class ConstantTimeAes : public ConstantTime, public ::testing::WithParamInterface<std::string> {};

TEST_P(ConstantTimeAes, KeyAndBlockSecret) {
    const aes::Routines *routine = aes::Chosen::runnable(GetParam().c_str());
    if (routine == nullptr) GTEST_SKIP() << "no " << GetParam() << " routine on this CPU";
    aes::Chosen::use(routine);
    std::mt19937 rng(1);
    for (int bits : {128, 192, 256}) {
        SCOPED_TRACE(bits);
        const ByteVector key = random_bytes(rng, static_cast<size_t>(bits / 8));
        const ByteVector block = random_bytes(rng, 16);
        const zemkm::test::Block want_enc = zemkm::test::openssl_aes(key.data(), bits, block.data(), true);
        const zemkm::test::Block want_dec = zemkm::test::openssl_aes(key.data(), bits, block.data(), false);
        secret(key.data(), key.size());
        secret(block.data(), block.size());
        ZEMKM_AES_KEY ek, dk;
        ASSERT_EQ(ZEMKM_AES_set_encrypt_key(key.data(), bits, &ek), 0);
        ASSERT_EQ(ZEMKM_AES_set_decrypt_key(key.data(), bits, &dk), 0);
        zemkm::test::Block enc, dec;
        ZEMKM_AES_encrypt(block.data(), enc.data(), &ek);
        ZEMKM_AES_decrypt(block.data(), dec.data(), &dk);
        shown(enc.data(), 16);
        shown(dec.data(), 16);
        EXPECT_EQ(enc, want_enc);
        EXPECT_EQ(dec, want_dec);
    }
}

INSTANTIATE_TEST_SUITE_P(Routines, ConstantTimeAes, ::testing::ValuesIn(zemkm::test::routine_names<aes::Chosen>()),
                         [](const auto &p) { return p.param; });

// A table routine's lookups are indexed by key and data bytes: it is not
// constant time, and this shows that the marks make memcheck see such an
// index. It lives here, never in the library. .ci/ctgrind runs it on its own
// and expects reports.
TEST(LeakControl, TableRoutineIsReported) {
    if (!marking()) GTEST_SKIP() << "runs under .ci/ctgrind only";
    aes::Chosen::use(&zemkm::test::kLeakyTable);
    const unsigned before = VALGRIND_COUNT_ERRORS;
    unsigned char key[16] = {1, 2, 3}, block[16] = {4, 5, 6};
    secret(key, sizeof key);
    ZEMKM_AES_KEY ek;
    ASSERT_EQ(ZEMKM_AES_set_encrypt_key(key, 128, &ek), 0);
    ZEMKM_AES_encrypt(block, block, &ek);
    aes::Chosen::use(nullptr);
    EXPECT_GT(VALGRIND_COUNT_ERRORS - before, 0u);
}

// Key secret at lengths below, at and above a block (hashed first), and the
// message too. valgrind 3.19 has no SHA extensions (its CPU identification
// hides them), so the portable routine runs here.
TEST_F(ConstantTime, HmacSecretKey) {
    zemkm::sha256::Chosen::use(&zemkm::sha256::kPortable);
    std::mt19937 rng(2);
    for (size_t key_len : {size_t{16}, size_t{32}, size_t{64}, size_t{100}}) {
        SCOPED_TRACE(key_len);
        const ByteVector key = random_bytes(rng, key_len);
        const ByteVector data = random_bytes(rng, 32);
        unsigned char want[32];
        unsigned int want_len = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), want, &want_len);
        secret(key.data(), key.size());
        secret(data.data(), data.size());
        unsigned char mac[32];
        ASSERT_EQ(ZEMKM_HMAC_SHA256(mac, data.data(), static_cast<uint32_t>(data.size()), key.data(),
                                    static_cast<int32_t>(key.size())),
                  0);
        shown(mac, sizeof mac);
        EXPECT_EQ(ByteVector(mac, mac + 32), ByteVector(want, want + 32));
    }
}

// The SHA-256 routines of this build that this CPU runs (under valgrind
// 3.19: SSSE3, no SHA extensions), whatever CPU each is chosen for.
std::vector<const zemkm::sha256::Routines *> sha256_routines() {
    std::vector<const zemkm::sha256::Routines *> r;
    for (const auto &c : zemkm::sha256::Chosen::kCandidates) {
        if (c.runs()) r.push_back(c.table);
    }
    return r;
}

// The password secret, its length public; one and two output blocks; on
// each SHA-256 routine.
TEST_F(ConstantTime, PbkdfSecretPassword) {
    for (const zemkm::sha256::Routines *routine : sha256_routines()) {
        SCOPED_TRACE(routine->name);
        zemkm::sha256::Chosen::use(routine);
        std::mt19937 rng(3);
        for (size_t len : {size_t{4}, size_t{32}}) {
            for (uint32_t bits : {256u, 512u}) {
                SCOPED_TRACE(std::to_string(len) + " bytes, " + std::to_string(bits) + " bits");
                const ByteVector password = random_bytes(rng, len);
                const ByteVector salt = random_bytes(rng, 16);
                unsigned char want[64];
                ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data()), static_cast<int>(len),
                                            salt.data(), 16, 64, EVP_sha256(), static_cast<int>(bits / 8), want),
                          1);
                secret(password.data(), password.size());
                unsigned char out[64];
                ASSERT_EQ(pbkdf(out, password.data(), static_cast<uint32_t>(len), salt.data(), 16, 64, bits), 0);
                shown(out, bits / 8);
                EXPECT_EQ(ByteVector(out, out + bits / 8), ByteVector(want, want + bits / 8));
            }
        }
    }
}

// verify_EDK with the password secret, then with the record's MAC secret,
// for the right and a wrong password. The operations find the password's
// length through its terminator, so its length is public (exempt in
// ct.supp); the MAC comparison is constant time and its single result is
// what the caller learns.
TEST_F(ConstantTime, VerifyEdkMacComparison) {
    zemkm::sha256::Chosen::use(&zemkm::sha256::kPortable);
    const std::string right = "the right password";
    oracle::Key dek{};
    for (size_t i = 0; i < dek.size(); ++i) dek[i] = static_cast<unsigned char>(i * 7);
    const unsigned char salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const oracle::Record record = oracle::record(right, dek, salt, oracle::initial_counter());
    struct Case {
        const char *password;
        bool mac_secret;
        int want;
    } const cases[] = {
        {"the right password", false, 0},
        {"the wrong password", false, ZEMKM_E_MAC},
        {"the right password", true, 0},
        {"the wrong password", true, ZEMKM_E_MAC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.password) + (c.mac_secret ? ", MAC secret" : ", password secret"));
        oracle::Record edk = record;
        std::string password = c.password;
        if (c.mac_secret) {
            secret(edk.data() + ZEMKM_EDK_MAC_OFFSET, ZEMKM_EDK_MAC_SIZE);
        } else {
            secret(password.data(), password.size());
        }
        int rc = verify_EDK(edk.data(), password.data());
        shown(&rc, sizeof rc);
        EXPECT_EQ(rc, c.want);
    }
}

}  // namespace
