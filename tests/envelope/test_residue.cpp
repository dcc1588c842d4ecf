// No secret outlives the call that used it: each operation runs on a thread
// whose stack is memory this test owns, painted beforehand, and after the
// thread has ended that whole stack is searched for the secrets the call
// handled: the wrapping key, the DEK, the seed and the generator key, the
// password and its HMAC pad states (either lets every key be derived).
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_Transform: the pad states
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"
#include "support/fake_platform.h"
#include "support/stack.h"
#include "support/temp_dir.h"
#include "zem_km.h"

namespace {

namespace oracle = zemkm::test::oracle;
using Bytes = std::vector<unsigned char>;

// How far down the painted stack the call reached, in bytes: shows that the
// search covered memory the call actually used.
size_t depth_used(const Bytes &stack) {
    size_t i = 0;
    while (i < stack.size() && stack[i] == zemkm::test::kStackPaint) ++i;
    return stack.size() - i;
}

struct Secret {
    std::string name;
    Bytes bytes;
};

Bytes bytes_of(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    return Bytes(b, b + n);
}

// Each 8-byte piece of each secret, as stored and with every 32-bit word
// byte-reversed (key schedules and hash states hold words, not bytes).
std::vector<std::string> residue(const Bytes &stack, const std::vector<Secret> &secrets) {
    std::vector<std::string> found;
    for (const Secret &s : secrets) {
        for (int swapped = 0; swapped < 2; ++swapped) {
            Bytes form = s.bytes;
            if (swapped) {
                for (size_t w = 0; w + 4 <= form.size(); w += 4) std::reverse(form.begin() + w, form.begin() + w + 4);
            }
            for (size_t at = 0; at + 8 <= form.size(); at += 8) {
                const auto hit = std::search(stack.begin(), stack.end(), form.begin() + at, form.begin() + at + 8);
                if (hit != stack.end()) {
                    found.push_back(s.name + (swapped ? " (words)" : "") + " bytes " + std::to_string(at) + ".." +
                                    std::to_string(at + 7) + " at stack offset " + std::to_string(hit - stack.begin()));
                }
            }
        }
    }
    return found;
}

// The SHA-256 states after HMAC's key block xor ipad and xor opad: with
// them anyone can compute the HMAC under this password, so every key.
std::vector<Secret> password_secrets(const std::string &name, const std::string &password) {
    std::vector<Secret> out = {{name, Bytes(password.begin(), password.end())}};
    for (const auto &[pad_name, pad] : {std::pair{"inner", 0x36}, {"outer", 0x5c}}) {
        unsigned char block[64] = {};
        memcpy(block, password.data(), password.size());
        for (unsigned char &b : block) b ^= static_cast<unsigned char>(pad);
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        SHA256_Transform(&ctx, block);
        out.push_back({name + " " + pad_name + " pad state", bytes_of(ctx.h, sizeof ctx.h)});
    }
    return out;
}

Secret key_of(const std::string &name, const std::string &password, const unsigned char *salt) {
    const oracle::Key k = oracle::wrapping_key(password, salt);
    return {name, Bytes(k.begin(), k.end())};
}

// The seed the fake device delivers and the generator key folded from it.
std::vector<Secret> seed_secrets(const zemkm::test::FakePlatform &fake) {
    oracle::Block seed;
    for (size_t i = 0; i < 16; ++i) seed[i] = static_cast<unsigned char>(fake.next_byte + i);
    const oracle::Block base = oracle::generator_base_key();
    Bytes key(16);
    for (size_t i = 0; i < 16; ++i) key[i] = base[i] ^ seed[i];
    return {{"seed", Bytes(seed.begin(), seed.end())}, {"generator key", key}};
}

// Leaves a copy of a 32-byte secret in its dead frame, as a careless
// function would.
[[gnu::noinline]] void leave_copy(const Bytes &secret) {
    unsigned char copy[32];
    memcpy(copy, secret.data(), sizeof copy);
    __asm__ __volatile__("" : : "r"(copy) : "memory");
}

class Residue : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char *why = zemkm::test::stack_unsearchable()) GTEST_SKIP() << why;
        zemkm::test::set_status_property("ready");
        // Made on this thread's stack, which is not searched.
        char p[] = "residue check: the old password";
        ASSERT_EQ(create_EDK(dek_.data(), edk_.data(), p), 0);
    }

    // Runs `op` on a searched stack and expects none of the secrets there;
    // `secrets` runs afterwards, when the call's outputs are known.
    void expect_clean(const std::function<int()> &op, const std::function<std::vector<Secret>()> &secrets) {
        int rc = -100;
        const Bytes stack = zemkm::test::stack_after([&] { rc = op(); });
        ASSERT_EQ(rc, 0);
        EXPECT_GT(depth_used(stack), 32u * 1024 + 1024);
        const std::vector<std::string> found = residue(stack, secrets());
        EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    }
    static std::vector<Secret> join(std::vector<std::vector<Secret>> lists) {
        std::vector<Secret> all;
        for (auto &l : lists) all.insert(all.end(), l.begin(), l.end());
        return all;
    }
    Secret dek_secret() const { return {"DEK", Bytes(dek_.begin(), dek_.end())}; }
    const unsigned char *salt() const { return edk_.data() + ZEMKM_EDK_SALT_OFFSET; }

    static constexpr const char *kOld = "residue check: the old password";
    static constexpr const char *kNew = "and the new one, 32 bytes long!";
    oracle::Key dek_{};
    oracle::Record edk_{};
};

// The search finds a key that a frame leaves behind.
TEST_F(Residue, SearchFindsAKeyLeftInADeadFrame) {
    const Secret key = key_of("wrapping key", kOld, salt());
    const Bytes stack = zemkm::test::stack_after([&] { leave_copy(key.bytes); });
    EXPECT_EQ(residue(stack, {key}).size(), 4u);
}

TEST_F(Residue, CreateEdk) {
    zemkm::test::FakePlatform fake;
    fake.next_byte = 0x9B;
    const std::vector<Secret> seed = seed_secrets(fake);
    oracle::Key dek{};
    oracle::Record edk{};
    char p[] = "residue check: a new record";
    expect_clean(
        [&] { return create_EDK(dek.data(), edk.data(), p); },
        [&] {
            return join({seed,
                         password_secrets("password", "residue check: a new record"),
                         {key_of("wrapping key", "residue check: a new record", edk.data() + ZEMKM_EDK_SALT_OFFSET),
                          {"DEK", Bytes(dek.begin(), dek.end())}}});
        });
}

TEST_F(Residue, GenerateDekSalt) {
    zemkm::test::FakePlatform fake;
    fake.next_byte = 0x3C;
    const std::vector<Secret> seed = seed_secrets(fake);
    oracle::Key dek{};
    oracle::Block salt{};
    expect_clean([&] { return generate_dek_salt(dek.data(), salt.data()); },
                 [&] {
                     return join({seed, {{"DEK", Bytes(dek.begin(), dek.end())}}});
                 });
}

TEST_F(Residue, VerifyEdk) {
    char p[] = "residue check: the old password";
    expect_clean(
        [&] { return verify_EDK(edk_.data(), p); },
        [&] {
            return join({password_secrets("password", kOld), {key_of("wrapping key", kOld, salt()), dek_secret()}});
        });
}

TEST_F(Residue, DecryptEdk) {
    char p[] = "residue check: the old password";
    oracle::Key out{};
    expect_clean(
        [&] { return decrypt_EDK(out.data(), edk_.data(), p); },
        [&] {
            return join({password_secrets("password", kOld), {key_of("wrapping key", kOld, salt()), dek_secret()}});
        });
}

TEST_F(Residue, ChangeEdk) {
    char old_p[] = "residue check: the old password";
    char new_p[] = "and the new one, 32 bytes long!";
    oracle::Key out{};
    const std::vector<Secret> secrets =
        join({password_secrets("old password", kOld),
              password_secrets("new password", kNew),
              {key_of("old wrapping key", kOld, salt()), key_of("new wrapping key", kNew, salt()), dek_secret()}});
    expect_clean([&] { return change_EDK(out.data(), edk_.data(), old_p, new_p); }, [&] { return secrets; });
}

TEST_F(Residue, EncryptDek) {
    const Secret key = key_of("wrapping key", kOld, salt());
    oracle::Key out{};
    expect_clean(
        [&] { return encrypt_dek(out.data(), edk_.data() + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, key.bytes.data(), 1); },
        [&] {
            return std::vector<Secret>{key, dek_secret()};
        });
}

}  // namespace
