// The key derivation on each SHA-256 routine against OpenSSL's PBKDF2: every
// class of length (a U1 message of one block or two, an odd block left to run
// alone), two requests at once, outputs over inputs, and the stack it leaves.
#include <openssl/evp.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "kdf/pbkdf2.h"
#include "perf/routines.h"
#include "support/temp_dir.h"
#include "zem_km.h"

namespace {

using zemkm::test::ByteVec;
using zemkm::test::random_bytes;

ByteVec openssl_pbkdf2(const ByteVec &password, const ByteVec &salt, uint32_t iterations, size_t len) {
    ByteVec out(len);
    if (len == 0) return out;
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data()), static_cast<int>(password.size()),
                                salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                static_cast<int>(len), out.data()),
              1);
    return out;
}

class FastPbkdf : public zemkm::test::OnEachRoutine {
protected:
    void SetUp() override {
        zemkm::test::OnEachRoutine::SetUp();
        zemkm::test::set_status_property("ready");
    }
};

// Salts of 51 bytes and under take U1's message in one block, longer ones
// in two; 1, 3 and 5 blocks leave one chain to run alone.
TEST_P(FastPbkdf, MatchesOpenSsl) {
    uint32_t seed = 1;
    for (uint32_t password_len : {4u, 12u, 32u}) {
        for (uint32_t salt_len : {16u, 51u, 52u, 64u}) {
            for (uint32_t key_bits : {8u, 256u, 300u, 512u, 520u, 1280u}) {
                for (uint32_t iterations : {1u, 2u, 5u}) {
                    const ByteVec password = random_bytes(seed++, password_len);
                    const ByteVec salt = random_bytes(seed++, salt_len);
                    ByteVec out(key_bits / 8 + 8, zemkm::test::kCanary);
                    ASSERT_EQ(
                        pbkdf(out.data(), password.data(), password_len, salt.data(), salt_len, iterations, key_bits),
                        0);
                    ByteVec expected = openssl_pbkdf2(password, salt, iterations, key_bits / 8);
                    expected.resize(out.size(), zemkm::test::kCanary);
                    ASSERT_EQ(out, expected) << "password " << password_len << ", salt " << salt_len << ", " << key_bits
                                             << " bits, " << iterations << " iterations";
                }
            }
        }
    }
}

// The envelope's derivation and the self-test's, at their real counts.
TEST_P(FastPbkdf, FullIterationCounts) {
    const ByteVec password = random_bytes(3, 12), salt = random_bytes(4, 16);
    ByteVec out(32);
    ASSERT_EQ(pbkdf(out.data(), password.data(), 12, salt.data(), 16, 4096, 256), 0);
    EXPECT_EQ(out, openssl_pbkdf2(password, salt, 4096, 32));
    EXPECT_EQ(pbkdf_selftest(), 0);
}

// Two requests at once: their blocks run in pairs, the last block of the
// first beside the first block of the second when the counts are odd.
TEST_P(FastPbkdf, TwoRequestsAtOnce) {
    for (uint32_t key_bits : {256u, 520u}) {
        const ByteVec p1 = random_bytes(5, 9), s1 = random_bytes(6, 16);
        const ByteVec p2 = random_bytes(7, 31), s2 = random_bytes(8, 60);
        ByteVec o1(key_bits / 8), o2(key_bits / 8);
        const zemkm::kdf::Request r[2] = {{o1.data(), p1.data(), 9, s1.data(), 16},
                                          {o2.data(), p2.data(), 31, s2.data(), 60}};
        ASSERT_EQ(zemkm::kdf::derive(r, 2, 40, key_bits), 0);
        EXPECT_EQ(o1, openssl_pbkdf2(p1, s1, 40, key_bits / 8)) << key_bits << " bits";
        EXPECT_EQ(o2, openssl_pbkdf2(p2, s2, 40, key_bits / 8)) << key_bits << " bits";
    }
}

// Every input is read before the first output byte is written, so a key
// derived over its own salt or password is still the key of those inputs.
TEST_P(FastPbkdf, OutputOverItsInputs) {
    const ByteVec password = random_bytes(9, 20), salt = random_bytes(10, 64);
    const ByteVec expected = openssl_pbkdf2(password, salt, 3, 96);
    for (bool over_salt : {true, false}) {
        ByteVec buf = over_salt ? salt : password;
        buf.resize(96);
        const unsigned char *p = over_salt ? password.data() : buf.data();
        const unsigned char *s = over_salt ? buf.data() : salt.data();
        ASSERT_EQ(pbkdf(buf.data(), p, 20, s, 64, 3, 768), 0);
        EXPECT_EQ(buf, expected) << (over_salt ? "over the salt" : "over the password");
    }
}

// No block of the key, no keyed state and no U value is left on the stack
// that a derivation of three blocks (a pair, then one alone) ran on.
TEST_P(FastPbkdf, LeavesNothingOnTheStack) {
    if (const char *why = zemkm::test::stack_unsearchable()) GTEST_SKIP() << why;
    ASSERT_EQ(get_fips_status(), ZEMKM_STATUS_READY);  // the power-up checks run on the test's own stack
    const ByteVec password = random_bytes(11, 14), salt = random_bytes(12, 16);
    ByteVec out(96);
    int rc = -100;
    const ByteVec stack =
        zemkm::test::stack_after([&] { rc = pbkdf(out.data(), password.data(), 14, salt.data(), 16, 2, 768); });
    ASSERT_EQ(rc, 0);
    std::vector<uint32_t> secrets;
    const zemkm::sha256::KeyedStates k = zemkm::test::keyed_states(password);
    secrets.insert(secrets.end(), k.inner, k.inner + 8);
    secrets.insert(secrets.end(), k.outer, k.outer + 8);
    // With two iterations T = U1 ^ U2, so U2 = T ^ U1 and U1 = PBKDF2 with one.
    const ByteVec u1 = openssl_pbkdf2(password, salt, 1, 96);
    for (size_t i = 0; i < 96; i += 4) {
        const uint32_t t = zemkm::sha256::load_be32(out.data() + i), u = zemkm::sha256::load_be32(u1.data() + i);
        secrets.insert(secrets.end(), {t, u, t ^ u});
    }
    const std::vector<uint32_t> found = zemkm::test::words_found(stack, secrets);
    EXPECT_EQ(found, std::vector<uint32_t>{}) << found.size() << " of " << secrets.size() << " words left";
}

ZEMKM_ON_EACH_ROUTINE(FastPbkdf);

}  // namespace
