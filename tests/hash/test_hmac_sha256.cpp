/*
 * Checks ZEMKM_HMAC_SHA256 against published MACs and against OpenSSL, which serves as the
 * independent oracle. Most comparisons go through hmac_hex, which also checks the return code, and
 * compare lowercase hex strings. Tests that care about the output buffer itself call the function
 * directly and fill or place that buffer on purpose. Random inputs come from generators with fixed
 * seeds, so a failure can be repeated.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/openssl_hash.h"
#include "zem_km.h"

namespace {

using zemkm::test::bytes_of;
using zemkm::test::ByteVec;
using zemkm::test::from_hex;
using zemkm::test::openssl_hmac_hex;
using zemkm::test::random_below;
using zemkm::test::random_bytes;
using zemkm::test::to_hex;

// Takes raw pointers and lengths so that a test can pass null, or a length that does not match the
// buffer, which the vector overload below cannot express.
std::string hmac_hex(const unsigned char *data, uint32_t data_len, const unsigned char *key, int32_t key_len) {
    unsigned char out[32];
    EXPECT_EQ(ZEMKM_HMAC_SHA256(out, data, data_len, key, key_len), ZEMKM_OK);
    return to_hex(out, sizeof out);
}

std::string hmac_hex(const ByteVec &data, const ByteVec &key) {
    return hmac_hex(data.data(), static_cast<uint32_t>(data.size()), key.data(), static_cast<int32_t>(key.size()));
}

// Takes the data first, like hmac_hex, while the four-argument oracle takes the key first, so the
// pairs are swapped here. The argument count selects that other overload; this is no recursion.
std::string openssl_hmac_hex(const ByteVec &data, const ByteVec &key) {
    return openssl_hmac_hex(key.data(), key.size(), data.data(), data.size());
}

// RFC 4231, section 4, test cases 1 to 7. Case 5 publishes only the first
// 128 bits of the MAC.
TEST(HmacSha256, Rfc4231Cases) {
    struct Case {
        int number;
        ByteVec key;
        ByteVec data;
        const char *mac;
    } const cases[] = {
        {1, ByteVec(20, 0x0b), bytes_of("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {2, bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {3, ByteVec(20, 0xaa), ByteVec(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {4, from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), ByteVec(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {5, ByteVec(20, 0x0c), bytes_of("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {6, ByteVec(131, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {7, ByteVec(131, 0xaa),
         bytes_of("This is a test using a larger than block-size key and a larger than block-size data. "
                  "The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("RFC 4231 case " + std::to_string(c.number));
        // 32 bytes for the MAC and 8 guard bytes, which must still hold 0xee after the call.
        unsigned char out[40];
        memset(out, 0xee, sizeof out);
        ASSERT_EQ(ZEMKM_HMAC_SHA256(out, c.data.data(), static_cast<uint32_t>(c.data.size()), c.key.data(),
                                    static_cast<int32_t>(c.key.size())),
                  ZEMKM_OK);
        // Compares only as many bytes as are published: case 5 has 32 hex digits, so 16 bytes, and
        // the other cases have 64 digits, so all 32 bytes.
        EXPECT_EQ(to_hex(out, strlen(c.mac) / 2), c.mac);
        EXPECT_EQ(ByteVec(out + 32, out + 40), ByteVec(8, 0xee)) << "wrote past the MAC";
    }
}

TEST(HmacSha256, KeysAroundTheBlockSize) {
    std::mt19937 rng(64);
    const ByteVec data = random_bytes(rng, 40);
    // SHA-256 works on 64-byte blocks. HMAC pads a shorter key with zeros, uses one of exactly 64
    // bytes as it is and hashes a longer one first, so 63, 64 and 65 cover each side of that
    // switch.
    for (size_t len : {1, 31, 32, 63, 64, 65, 131}) {
        SCOPED_TRACE("key of " + std::to_string(len) + " bytes");
        const ByteVec key = random_bytes(rng, len);
        EXPECT_EQ(hmac_hex(data, key), openssl_hmac_hex(data, key));
        if (len > 64) {
            // A key longer than a block stands for its digest.
            unsigned char digest[32];
            SHA256(key.data(), key.size(), digest);
            EXPECT_EQ(hmac_hex(data, key), hmac_hex(data, ByteVec(digest, digest + 32)));
        }
    }
}

TEST(HmacSha256, EmptyKeyAndEmptyMessage) {
    const ByteVec msg = bytes_of("message");
    // The byte must not be 0. HMAC pads short keys with zeros, so a key of one zero byte gives the
    // same MAC as an empty key, and reading it by mistake would go unnoticed.
    const unsigned char some = 1;
    const std::string empty_key = openssl_hmac_hex(nullptr, 0, msg.data(), msg.size());
    EXPECT_EQ(hmac_hex(msg.data(), 7, nullptr, 0), empty_key);
    EXPECT_EQ(hmac_hex(msg.data(), 7, &some, 0), empty_key) << "a key of length 0 is not read";

    const ByteVec key = bytes_of("key");
    const std::string empty_msg = openssl_hmac_hex(key.data(), key.size(), nullptr, 0);
    // A valid pointer with length 0 and a null pointer must both count as the empty message.
    EXPECT_EQ(hmac_hex(msg.data(), 0, key.data(), 3), empty_msg);
    EXPECT_EQ(hmac_hex(nullptr, 0, key.data(), 3), empty_msg);
    EXPECT_EQ(hmac_hex(nullptr, 100, key.data(), 3), empty_msg) << "a null message is empty whatever its length";

    EXPECT_EQ(hmac_hex(nullptr, 0, nullptr, 0), openssl_hmac_hex(nullptr, 0, nullptr, 0));
}

// The key derivation hashes its scratch buffer in place, so `out` may be
// `data` or `key`, or overlap either anywhere.
TEST(HmacSha256, OutputMayOverlapTheInputs) {
    std::mt19937 rng(4231);
    const ByteVec other = random_bytes(rng, 20);
    for (bool into_key : {false, true}) {
        // 32 bytes fit in one block and 100 do not; as a key, the longer input is hashed before
        // use.
        for (size_t input_len : {32, 100}) {
            // Where the 32-byte MAC lands relative to the input: exactly on its start, half before
            // it, 16 bytes in, or 31 bytes in, where it shares just the last byte of a 32-byte
            // input.
            for (ptrdiff_t shift : {0, -16, 16, 31}) {
                SCOPED_TRACE(std::string(into_key ? "key" : "data") + " of " + std::to_string(input_len) +
                             " bytes, out at " + std::to_string(shift));
                ByteVec buf = random_bytes(rng, 200);
                // The margin of 50 keeps each placement inside the 200 bytes: the MAC starts at 50
                // - 16 = 34 at the lowest and ends at 50 + 31 + 32 = 113 at the highest, and the
                // longest input ends at 150.
                unsigned char *input = buf.data() + 50;
                // Taken before the call, which overwrites part of the input; the expected MAC has
                // to come from the original bytes.
                const ByteVec copy(input, input + input_len);
                const std::string want = into_key ? openssl_hmac_hex(other, copy) : openssl_hmac_hex(copy, other);
                unsigned char *out = input + shift;
                const int rc = into_key
                                   ? ZEMKM_HMAC_SHA256(out, other.data(), 20, input, static_cast<int32_t>(input_len))
                                   : ZEMKM_HMAC_SHA256(out, input, static_cast<uint32_t>(input_len), other.data(), 20);
                EXPECT_EQ(rc, ZEMKM_OK);
                EXPECT_EQ(to_hex(out, 32), want);
            }
        }
    }
}

// Refusals beyond the algorithm itself: -1 and the output left untouched.
TEST(HmacSha256, RefusesArgumentsItCannotUse) {
    const ByteVec data = bytes_of("data");
    const ByteVec key(100, 0x11);
    // A null key is refused only with a nonzero length, as null with length 0 is a valid empty
    // key. The second case therefore fails for its null out alone. INT32_MIN is listed because it
    // has no positive counterpart in 32 bits.
    struct Case {
        const char *what;
        bool null_out;
        const unsigned char *key;
        int32_t key_len;
    } const cases[] = {
        {"null out", true, key.data(), 16},
        {"null out, empty key", true, nullptr, 0},
        {"negative key length", false, key.data(), -1},
        {"most negative key length", false, key.data(), INT32_MIN},
        {"null key of 1 byte", false, nullptr, 1},
        {"null key of 64 bytes", false, nullptr, 64},
        {"null key of 100 bytes", false, nullptr, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char out[32];
        memset(out, 0xee, sizeof out);
        // Negative lengths return the same code as null pointers. In the null out cases the local
        // buffer is never passed, so the comparison after this matters for the other cases.
        EXPECT_EQ(ZEMKM_HMAC_SHA256(c.null_out ? nullptr : out, data.data(), 4, c.key, c.key_len), ZEMKM_E_NULL);
        EXPECT_EQ(ByteVec(out, out + 32), ByteVec(32, 0xee));
    }
}

TEST(HmacSha256, MatchesOpenSslOnRandomInput) {
    std::mt19937 rng(2104);
    // Runs through each key length from 0 to 200, so both sides of the block size are covered,
    // with messages of 0 to 300 bytes.
    for (size_t key_len = 0; key_len <= 200; ++key_len) {
        const ByteVec key = random_bytes(rng, key_len);
        const ByteVec data = random_bytes(rng, random_below(rng, 301));
        ASSERT_EQ(hmac_hex(data, key), openssl_hmac_hex(data, key))
            << key_len << "-byte key, " << data.size() << "-byte message";
    }
}

}  // namespace
