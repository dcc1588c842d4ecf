// PBKDF2-HMAC-SHA256: published values, OpenSSL as the oracle, the order of
// the argument checks and exactly how many bytes are written.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/temp_dir.h"
#include "zem_km.h"

namespace {

using Buffer = std::vector<unsigned char>;

using zemkm::test::kCanary;
// This is more than one 32-byte SHA-256 block, so an output wrongly rounded up to whole blocks
// still lands on canary bytes: with 1 byte expected, a full block would overwrite 31 of them.
constexpr size_t kRoom = 48;  // bytes kept past the expected output, to catch overruns

Buffer bytes(const std::string &s) { return Buffer(s.begin(), s.end()); }

Buffer from_hex(const char *hex) {
    Buffer out;
    // Takes two digits a step. hex[i + 1] is read only once hex[i] is known not to be the
    // terminator, so the scan stays inside the string; an odd last digit is dropped.
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

// Takes the length in bytes, where pbkdf takes bits. The callers skip it when the length is zero.
Buffer openssl_pbkdf2(const Buffer &password, const Buffer &salt, uint32_t iterations, size_t len) {
    Buffer out(len);
    // EXPECT and not ASSERT, because a function that returns a value cannot use gtest's fatal
    // assertions. After a failure the test goes on with whatever the buffer holds.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data()), static_cast<int>(password.size()),
                                salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                static_cast<int>(len), out.data()),
              1);
    return out;
}

class Pbkdf : public ::testing::Test {
protected:
    // pbkdf refuses to work unless the status is "ready". Setting it before each test also undoes
    // the error status that NotReadyComesBeforeEveryArgumentCheck leaves behind.
    void SetUp() override { zemkm::test::set_status_property("ready"); }

    // Runs pbkdf into a canary-filled buffer of `expected_len` + kRoom bytes.
    int run(const Buffer &password, const Buffer &salt, uint32_t iterations, uint32_t key_bits, size_t expected_len) {
        // Refilled on each run, so bytes of an earlier run cannot pass for new output.
        // expected_len only sizes the buffer; pbkdf learns its length from key_bits alone.
        out_.assign(expected_len + kRoom, kCanary);
        return pbkdf(out_.data(), password.data(), static_cast<uint32_t>(password.size()), salt.data(),
                     static_cast<uint32_t>(salt.size()), iterations, key_bits);
    }
    Buffer written(size_t len) const { return Buffer(out_.begin(), out_.begin() + static_cast<long>(len)); }
    // Scans to the end of the buffer, so after run() it covers the kRoom bytes and, with an offset
    // of 0, the case where nothing may be written.
    bool untouched_from(size_t offset) const {
        for (size_t i = offset; i < out_.size(); ++i) {
            if (out_[i] != kCanary) return false;
        }
        return true;
    }

    Buffer out_;
};

// The only widely published PBKDF2-HMAC-SHA256 case whose lengths fit the
// bounds (password 4..32, salt 16..64): RFC 6070's fifth-case inputs with
// SHA-256 in place of SHA-1, from the answers to Stack Overflow question
// 5130513 ("PBKDF2-HMAC-SHA2 test vectors"). pbkdf_selftest expects it too.
struct Published {
    const char *password;
    const char *salt;
    uint32_t iterations;
    const char *hex;
};
constexpr Published kPublished[] = {
    {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
     "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
};

TEST_F(Pbkdf, PublishedValues) {
    for (const Published &c : kPublished) {
        const Buffer expected = from_hex(c.hex);
        const Buffer password = bytes(c.password);
        const Buffer salt = bytes(c.salt);
        // The table itself is confirmed by the oracle.
        ASSERT_EQ(openssl_pbkdf2(password, salt, c.iterations, expected.size()), expected);
        // The 80 hex digits give 40 bytes, hence 320 key bits: one whole 32-byte block and 8 bytes
        // of a second, so this also covers a truncated last block.
        ASSERT_EQ(run(password, salt, c.iterations, static_cast<uint32_t>(8 * expected.size()), expected.size()), 0);
        EXPECT_EQ(written(expected.size()), expected);
        EXPECT_TRUE(untouched_from(expected.size()));
    }
}

TEST_F(Pbkdf, MatchesOpenSslOnRandomInputsInsideTheBounds) {
    // The fixed seed makes a failing case come back on the next run, and the trace below prints
    // its sizes and counts.
    std::mt19937 rng(20240611);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    for (int n = 0; n < 200; ++n) {
        Buffer password(pick(4, 32));
        Buffer salt(pick(16, 64));
        for (auto &b : password) b = static_cast<unsigned char>(pick(0, 255));
        for (auto &b : salt) b = static_cast<unsigned char>(pick(0, 255));
        const uint32_t iterations = pick(1, 50);
        // The range runs from less than one byte to 137 bytes, which is four whole blocks and 9
        // bytes of a fifth. Values that are not multiples of 8 must round down.
        const uint32_t key_bits = pick(1, 1100);
        const size_t len = key_bits / 8;
        SCOPED_TRACE("case " + std::to_string(n) + ": password " + std::to_string(password.size()) + ", salt " +
                     std::to_string(salt.size()) + ", iterations " + std::to_string(iterations) + ", key_bits " +
                     std::to_string(key_bits));
        ASSERT_EQ(run(password, salt, iterations, key_bits, len), 0);
        // For 1 to 7 key bits there is nothing to compare: the call must still return 0, and
        // untouched_from(0) checks that no byte was written.
        if (len > 0) {
            EXPECT_EQ(written(len), openssl_pbkdf2(password, salt, iterations, len));
        }
        EXPECT_TRUE(untouched_from(len));
    }
}

TEST_F(Pbkdf, WritesExactlyTheWholeBytesOfKeyBits) {
    const Buffer password = bytes("output length");
    const Buffer salt = bytes("sixteen byte slt");
    // The lengths sit on both sides of the byte and block edges: 255 bits give 31 bytes, 257 still
    // give 32, 300 give 37 (a block and 5 bytes), and 520 reach one byte into a third block.
    const struct {
        uint32_t key_bits;
        size_t len;
    } cases[] = {{0, 0}, {7, 0}, {8, 1}, {100, 12}, {255, 31}, {256, 32}, {257, 32}, {300, 37}, {512, 64}, {520, 65}};
    for (const auto &c : cases) {
        SCOPED_TRACE("key_bits " + std::to_string(c.key_bits));
        ASSERT_EQ(run(password, salt, 3, c.key_bits, c.len), 0);
        if (c.len > 0) {
            EXPECT_EQ(written(c.len), openssl_pbkdf2(password, salt, 3, c.len));
        }
        EXPECT_TRUE(untouched_from(c.len));
    }
}

// One iteration gives U1 = HMAC(P, S || INT(i)) of each block.
TEST_F(Pbkdf, OneIterationIsTheFirstHmacOfEachBlock) {
    const Buffer password = bytes("single pass");
    const Buffer salt = bytes("salt for U1 of each block");
    Buffer expected;
    // Block numbers start at 1. The counter is an unsigned char so that it fits the byte list
    // below without a narrowing conversion.
    for (unsigned char i = 1; i <= 2; ++i) {
        Buffer message = salt;
        // INT(i) is four bytes with the highest first, so block 2 appends 0, 0, 0, 2 to the salt.
        message.insert(message.end(), {0, 0, 0, i});
        unsigned char u[32];
        unsigned int len = 0;
        HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()), message.data(), message.size(), u, &len);
        ASSERT_EQ(len, 32u);
        expected.insert(expected.end(), u, u + 32);
    }
    // 512 bits ask for both blocks in full. With one iteration nothing is XORed onto U1, so the
    // output is the two HMACs end to end.
    ASSERT_EQ(run(password, salt, 1, 512, 64), 0);
    EXPECT_EQ(written(64), expected);
}

TEST_F(Pbkdf, ZeroBytesInThePasswordCountOverItsWholeLength) {
    // Code that took the password for a C string would stop at the first byte and see an empty
    // one.
    const Buffer with_zeros = {0, 0, 'a', 'b', 0, 'c', 'd', 0};
    const Buffer salt = bytes("sixteen byte slt");
    ASSERT_EQ(run(with_zeros, salt, 2, 256, 32), 0);
    EXPECT_EQ(written(32), openssl_pbkdf2(with_zeros, salt, 2, 32));
    const Buffer first = written(32);

    Buffer last_changed = with_zeros;
    // HMAC fills a key shorter than its 64-byte block with zeros, so losing the final zero would
    // not alter the result above. Only a nonzero last byte shows that the whole length is read.
    last_changed.back() = 1;
    ASSERT_EQ(run(last_changed, salt, 2, 256, 32), 0);
    EXPECT_NE(written(32), first);
}

// The checks run in a fixed order and the first that holds decides; none of
// the refusals writes anything.
TEST_F(Pbkdf, RefusalsInTheirOrderWriteNothing) {
    // Rounding up to 256-bit blocks adds 255. kLimit + 255 is exactly 2^32 - 1, while one more bit
    // makes the sum wrap to 0.
    const uint32_t kLimit = UINT32_MAX - 255;  // the largest key_bits whose block count does not wrap
    // Rows with two faults fix the order: too long a password or salt comes first, then the short
    // password, then the short salt, then the iterations and key_bits. Those last two share a
    // return code, so no row tells them apart.
    const struct {
        const char *what;
        uint32_t password_len;
        uint32_t salt_len;
        uint32_t iterations;
        uint32_t key_bits;
        int rc;
    } cases[] = {
        {"2-byte password, 100-byte salt", 2, 100, 1, 256, ZEMKM_E_NULL},
        {"2-byte password, 8-byte salt", 2, 8, 1, 256, ZEMKM_E_PASSWORD_SHORT},
        {"10-byte password, 8-byte salt", 10, 8, 1, 256, ZEMKM_E_SALT_SHORT},
        {"33-byte password, 8-byte salt", 33, 8, 1, 256, ZEMKM_E_NULL},
        {"3-byte password, 65-byte salt", 3, 65, 1, 256, ZEMKM_E_NULL},
        {"password of 3", 3, 16, 1, 256, ZEMKM_E_PASSWORD_SHORT},
        {"password of 33", 33, 16, 1, 256, ZEMKM_E_NULL},
        {"salt of 15", 4, 15, 1, 256, ZEMKM_E_SALT_SHORT},
        {"salt of 65", 32, 65, 1, 256, ZEMKM_E_NULL},
        {"0 iterations", 8, 16, 0, 256, ZEMKM_E_NULL},
        {"0 iterations, short password", 3, 16, 0, 256, ZEMKM_E_PASSWORD_SHORT},
        {"0 iterations, short salt", 8, 15, 0, 256, ZEMKM_E_SALT_SHORT},
        {"key_bits just above the limit", 8, 16, 1, kLimit + 1, ZEMKM_E_NULL},
        {"key_bits 2^32 - 1", 8, 16, 1, UINT32_MAX, ZEMKM_E_NULL},
        {"key_bits 2^32 - 1, short password", 3, 16, 1, UINT32_MAX, ZEMKM_E_PASSWORD_SHORT},
    };
    // Both buffers are at least as long as the largest length claimed for them (33 and 100), so no
    // row describes bytes that do not exist.
    const Buffer long_password(40, 'p');
    const Buffer long_salt(100, 's');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Buffer out(64, kCanary);
        EXPECT_EQ(pbkdf(out.data(), long_password.data(), c.password_len, long_salt.data(), c.salt_len, c.iterations,
                        c.key_bits),
                  c.rc);
        EXPECT_EQ(out, Buffer(64, kCanary));
    }
}

TEST_F(Pbkdf, LengthBoundsAreAccepted) {
    // The four corners of the allowed lengths. Naming the type of the first pair is enough for the
    // other three to follow.
    for (const auto &[password_len, salt_len] : {std::pair{4u, 16u}, {32u, 16u}, {4u, 64u}, {32u, 64u}}) {
        SCOPED_TRACE(std::to_string(password_len) + "-byte password, " + std::to_string(salt_len) + "-byte salt");
        Buffer password(password_len);
        Buffer salt(salt_len);
        for (size_t i = 0; i < password.size(); ++i) password[i] = static_cast<unsigned char>('A' + i);
        // The cast keeps the low 8 bits, so from index 37 on the values wrap: 37 * 7 = 259 is
        // stored as 3.
        for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<unsigned char>(i * 7);
        ASSERT_EQ(run(password, salt, 5, 256, 32), 0);
        EXPECT_EQ(written(32), openssl_pbkdf2(password, salt, 5, 32));
    }
}

TEST_F(Pbkdf, NullPointersAreRefused) {
    const Buffer password = bytes("password");
    const Buffer salt = bytes("sixteen byte slt");
    Buffer out(32, kCanary);
    // The other arguments of the first three calls are valid, so only the null pointer can explain
    // the refusal.
    EXPECT_EQ(pbkdf(nullptr, password.data(), 8, salt.data(), 16, 1, 256), ZEMKM_E_NULL);
    EXPECT_EQ(pbkdf(out.data(), nullptr, 8, salt.data(), 16, 1, 256), ZEMKM_E_NULL);
    EXPECT_EQ(pbkdf(out.data(), password.data(), 8, nullptr, 16, 1, 256), ZEMKM_E_NULL);
    // Null wins over the lengths.
    EXPECT_EQ(pbkdf(out.data(), nullptr, 2, salt.data(), 8, 1, 256), ZEMKM_E_NULL);
    EXPECT_EQ(out, Buffer(32, kCanary));
}

TEST_F(Pbkdf, NotReadyComesBeforeEveryArgumentCheck) {
    const Buffer password = bytes("password");
    const Buffer salt = bytes("sixteen byte slt");
    for (const char *error : {"error_selftest", "error_continuity", "error_integrity"}) {
        SCOPED_TRACE(error);
        zemkm::test::set_status_property(error);
        Buffer out(32, kCanary);
        // With a ready status these nulls would give ZEMKM_E_NULL, so the answer shows that the
        // status is looked at first.
        EXPECT_EQ(pbkdf(nullptr, nullptr, 0, nullptr, 0, 0, 0), ZEMKM_E_NOT_READY);
        EXPECT_EQ(pbkdf(out.data(), password.data(), 2, salt.data(), 100, 0, UINT32_MAX), ZEMKM_E_NOT_READY);
        // Every argument is valid here: an error status blocks good calls too.
        EXPECT_EQ(pbkdf(out.data(), password.data(), 8, salt.data(), 16, 1, 256), ZEMKM_E_NOT_READY);
        EXPECT_EQ(out, Buffer(32, kCanary));
        EXPECT_EQ(pbkdf_selftest(), ZEMKM_E_NOT_READY);
    }
}

// pbkdf_selftest's expected bytes are those of the published case above: it
// passes only when the derivation gives them, and pbkdf, which shares the
// derivation, gives OpenSSL's value for the same inputs.
TEST_F(Pbkdf, SelfTestPassesOnAReadyModule) {
    EXPECT_EQ(pbkdf_selftest(), 0);
    const Buffer password = bytes("passwordPASSWORDpassword");
    const Buffer salt = bytes("saltSALTsaltSALTsaltSALTsaltSALTsalt");
    // The same 40 bytes through the public entry, tying the self-test's case to OpenSSL's answer.
    ASSERT_EQ(run(password, salt, 4096, 320, 40), 0);
    EXPECT_EQ(written(40), openssl_pbkdf2(password, salt, 4096, 40));
}

}  // namespace
