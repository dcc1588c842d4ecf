// The AES routines against each other: a record set up by one works with
// the other's block functions and is the same record word for word, checked
// against FIPS-197's examples and OpenSSL; which routine the library
// chooses; and the stack the exported functions leave.
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/aes_routines.h"
#include "support/bytes.h"
#include "support/openssl_aes.h"
#include "support/openssl_hash.h"
#include "support/stack.h"
#include "zem_km.h"

namespace {

namespace aes = zemkm::aes;
using zemkm::test::aes_routine_named;
using zemkm::test::Block;
using zemkm::test::ByteVec;
using zemkm::test::from_hex;
using zemkm::test::openssl_aes;
using zemkm::test::random_bytes;

// Set up by the first routine, blocks by the second.
class AesCrosswise : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
protected:
    void SetUp() override {
        setup_ = aes_routine_named(std::get<0>(GetParam()));
        blocks_ = aes_routine_named(std::get<1>(GetParam()));
        if (setup_ == nullptr || blocks_ == nullptr) GTEST_SKIP() << "a routine is missing from this build or CPU";
    }
    const aes::Routines *setup_ = nullptr;
    const aes::Routines *blocks_ = nullptr;
};

bool same_words(const ZEMKM_AES_KEY &a, const ZEMKM_AES_KEY &b) {
    return a.rounds == b.rounds && memcmp(a.rd_key, b.rd_key, sizeof(uint32_t) * 4 * (a.rounds + 1)) == 0;
}

// FIPS-197 Appendix C.1, C.2 and C.3.
TEST_P(AesCrosswise, Fips197AppendixC) {
    const ByteVec plain = from_hex("00112233445566778899aabbccddeeff");
    const struct {
        const char *key, *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        const ByteVec key = from_hex(c.key), cipher = from_hex(c.cipher);
        const int bits = static_cast<int>(8 * key.size());
        ZEMKM_AES_KEY ek, dk;
        setup_->set_encrypt_key(key.data(), bits, &ek);
        setup_->set_decrypt_key(key.data(), bits, &dk);
        unsigned char out[16];
        blocks_->encrypt(plain.data(), out, &ek);
        EXPECT_EQ(ByteVec(out, out + 16), cipher);
        blocks_->decrypt(cipher.data(), out, &dk);
        EXPECT_EQ(ByteVec(out, out + 16), plain);
    }
}

// Random keys at every size: both routines write the same words, and the
// block routine's results on the other's records are OpenSSL's.
TEST_P(AesCrosswise, RandomKeysMatchOpenSsl) {
    std::mt19937 rng(614);
    for (int bits : {128, 192, 256}) {
        SCOPED_TRACE(bits);
        for (int i = 0; i < 300; ++i) {
            const ByteVec key = random_bytes(rng, static_cast<size_t>(bits / 8));
            const ByteVec block = random_bytes(rng, 16);
            ZEMKM_AES_KEY ek, dk, ek2, dk2;
            setup_->set_encrypt_key(key.data(), bits, &ek);
            setup_->set_decrypt_key(key.data(), bits, &dk);
            blocks_->set_encrypt_key(key.data(), bits, &ek2);
            blocks_->set_decrypt_key(key.data(), bits, &dk2);
            ASSERT_TRUE(same_words(ek, ek2));
            ASSERT_TRUE(same_words(dk, dk2));
            Block out;
            blocks_->encrypt(block.data(), out.data(), &ek);
            EXPECT_EQ(out, openssl_aes(key.data(), bits, block.data(), true));
            blocks_->decrypt(block.data(), out.data(), &dk);
            EXPECT_EQ(out, openssl_aes(key.data(), bits, block.data(), false));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, AesCrosswise,
                         ::testing::Combine(::testing::ValuesIn(zemkm::test::kAesRoutineNames),
                                            ::testing::ValuesIn(zemkm::test::kAesRoutineNames)),
                         [](const auto &p) { return std::get<0>(p.param) + "_then_" + std::get<1>(p.param); });

TEST(AesChoice, FirstRoutineThatTheBuildAndCpuHave) {
    aes::Chosen::use(nullptr);
    const char *expected = aes_routine_named("aesni") ? "aesni" : aes_routine_named("vpaes") ? "vpaes" : "bitsliced";
    EXPECT_STREQ(aes::routines().name, expected);
}

using AesStack = zemkm::test::OnEachAesRoutine;

// Each exported function clears the routine's depth below its own frame
// after the body: the deepest bytes the call touched are those zeros, so
// the body's frames reached no further.
TEST_P(AesStack, BodiesStayWithinTheClearedDepth) {
    if (const char *why = zemkm::test::stack_unsearchable()) GTEST_SKIP() << why;
    std::mt19937 rng(5);
    const ByteVec key = random_bytes(rng, 32);
    unsigned char block[16] = {};
    for (int bits : {128, 192, 256}) {
        ZEMKM_AES_KEY ek, dk;
        const struct {
            const char *name;
            std::function<void()> call;
        } calls[] = {
            {"set_encrypt_key", [&] { ZEMKM_AES_set_encrypt_key(key.data(), bits, &ek); }},
            {"set_decrypt_key", [&] { ZEMKM_AES_set_decrypt_key(key.data(), bits, &dk); }},
            {"encrypt", [&] { ZEMKM_AES_encrypt(block, block, &ek); }},
            {"decrypt", [&] { ZEMKM_AES_decrypt(block, block, &dk); }},
        };
        for (const auto &c : calls) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bits));
            const ByteVec stack = zemkm::test::stack_after(c.call);
            const auto deepest =
                std::find_if(stack.begin(), stack.end(), [](unsigned char b) { return b != zemkm::test::kStackPaint; });
            ASSERT_GE(stack.end() - deepest, 64);
            EXPECT_TRUE(std::all_of(deepest, deepest + 64, [](unsigned char b) { return b == 0; }));
        }
    }
}

// Through the exported functions: no 8-byte piece of the round keys, in
// either word order, is left on the stack they ran on.
TEST_P(AesStack, ExportedFunctionsLeaveNoRoundKeys) {
    if (const char *why = zemkm::test::stack_unsearchable()) GTEST_SKIP() << why;
    std::mt19937 rng(77);
    const ByteVec key = random_bytes(rng, 32);
    for (int bits : {128, 192, 256}) {
        SCOPED_TRACE(bits);
        ZEMKM_AES_KEY ek, dk;
        unsigned char block[16] = {1, 2, 3};
        const ByteVec stack = zemkm::test::stack_after([&] {
            ZEMKM_AES_set_encrypt_key(key.data(), bits, &ek);
            ZEMKM_AES_set_decrypt_key(key.data(), bits, &dk);
            ZEMKM_AES_encrypt(block, block, &ek);
            ZEMKM_AES_decrypt(block, block, &dk);
        });
        std::vector<std::string> found;
        for (const ZEMKM_AES_KEY *k : {&ek, &dk}) {
            ByteVec words(sizeof(uint32_t) * 4 * (k->rounds + 1));
            memcpy(words.data(), k->rd_key, words.size());
            for (int swapped = 0; swapped < 2; ++swapped) {
                for (size_t at = 0; at + 8 <= words.size(); at += 8) {
                    if (std::search(stack.begin(), stack.end(), words.begin() + at, words.begin() + at + 8) !=
                        stack.end()) {
                        found.push_back(std::string(k == &ek ? "encryption" : "decryption") + " word " +
                                        std::to_string(at / 4) + (swapped ? " swapped" : ""));
                    }
                }
                for (size_t w = 0; w < words.size(); w += 4) std::reverse(words.begin() + w, words.begin() + w + 4);
            }
        }
        EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    }
}

ZEMKM_ON_EACH_AES_ROUTINE(AesStack);

}  // namespace
