// No secret outlives the call that used it: each operation runs on a thread
// whose stack is memory this test owns, painted beforehand, and after the
// thread has ended that whole stack is searched for the secrets the call
// handled: the wrapping key, the DEK, the seed and the generator key, the
// password and its HMAC pad states (either lets every key be derived).
// Right after the call a signal is raised whose handler returns at once:
// its frame saves every register, vector registers included, onto that
// stack, so a secret left in a register is found there too.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/abi.h"
#include "aes/aes.h"
#include "envelope/envelope.h"
#include "envelope/keygen.h"
#include "hash/hmac_sha256.h"
#include "hash/sha256.h"
#include "kdf/pbkdf2.h"
#include "rng/x931.h"
#include "support/fake_platform.h"
#include "support/oracle.h"
#include "support/residue.h"
#include "support/stack.h"
#include "support/temp_dir.h"
#include "zem_km.h"

namespace {

namespace oracle = zemkm::test::oracle;
using ByteVector = std::vector<unsigned char>;

using zemkm::test::bytes_of;
using zemkm::test::depth_used;
using zemkm::test::key_of;
using zemkm::test::NamedSecret;
using zemkm::test::password_secrets;
using zemkm::test::residue;

// The seed the fake device delivers and the generator key folded from it.
std::vector<NamedSecret> seed_secrets(const zemkm::test::FakePlatform &fake) {
    oracle::Block seed;
    for (size_t i = 0; i < 16; ++i) seed[i] = static_cast<unsigned char>(fake.next_byte + i);
    const oracle::Block base = oracle::generator_base_key();
    ByteVector key(16);
    for (size_t i = 0; i < 16; ++i) key[i] = base[i] ^ seed[i];
    return {{"seed", ByteVector(seed.begin(), seed.end())}, {"generator key", key}};
}

void on_signal(int) {}

// Leaves a 32-byte secret in two vector registers, as a careless function
// would.
[[gnu::noinline, gnu::target("sse2")]] void leave_in_registers(const ByteVector &secret) {
    __asm__ __volatile__("movdqu (%0), %%xmm6\n\tmovdqu 16(%0), %%xmm7" : : "r"(secret.data()) : "xmm6", "xmm7");
}

// Leaves a copy of a 32-byte secret in its dead frame, as a careless
// function would.
[[gnu::noinline]] void leave_copy(const ByteVector &secret) {
    unsigned char copy[32];
    memcpy(copy, secret.data(), sizeof copy);
    __asm__ __volatile__("" : : "r"(copy) : "memory");
}

class Residue : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char *why = zemkm::test::stack_unsearchable()) GTEST_SKIP() << why;
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_action_), 0);
        zemkm::test::set_status_property("ready");
        // Made on this thread's stack, which is not searched.
        char p[] = "residue check: the old password";
        ASSERT_EQ(create_EDK(dek_.data(), edk_.data(), p), 0);
    }

    // Runs `op` on a searched stack and expects none of the secrets there;
    // `secrets` runs afterwards, when the call's outputs are known.
    void expect_clean(const std::function<int()> &op, const std::function<std::vector<NamedSecret>()> &secrets) {
        int rc = -100;
        const ByteVector stack = zemkm::test::stack_after([&] {
            rc = op();
            raise(SIGUSR1);
        });
        ASSERT_EQ(rc, 0);
        EXPECT_GT(depth_used(stack), 32u * 1024 + 1024);
        const std::vector<std::string> found = residue(stack, secrets());
        EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    }
    void TearDown() override { sigaction(SIGUSR1, &old_action_, nullptr); }
    static std::vector<NamedSecret> join(std::vector<std::vector<NamedSecret>> lists) {
        std::vector<NamedSecret> all;
        for (auto &l : lists) all.insert(all.end(), l.begin(), l.end());
        return all;
    }
    NamedSecret dek_secret() const { return {"DEK", ByteVector(dek_.begin(), dek_.end())}; }
    const unsigned char *salt() const { return edk_.data() + ZEMKM_EDK_SALT_OFFSET; }

    static constexpr const char *kOld = "residue check: the old password";
    static constexpr const char *kNew = "and the new one, 32 bytes long!";
    oracle::Key dek_{};
    oracle::Record edk_{};
    struct sigaction old_action_ = {};
};

// The search finds a key that a frame leaves behind.
TEST_F(Residue, SearchFindsAKeyLeftInADeadFrame) {
    const NamedSecret key = key_of("wrapping key", kOld, salt());
    const ByteVector stack = zemkm::test::stack_after([&] { leave_copy(key.bytes); });
    EXPECT_EQ(residue(stack, {key}).size(), 4u);
}

// The signal's frame holds what the registers held.
TEST_F(Residue, SearchFindsAKeyLeftInRegisters) {
    const NamedSecret key = key_of("wrapping key", kOld, salt());
    const ByteVector stack = zemkm::test::stack_after([&] {
        leave_in_registers(key.bytes);
        raise(SIGUSR1);
    });
    const std::vector<std::string> found = residue(stack, {key});
    EXPECT_EQ(std::count_if(found.begin(), found.end(),
                            [](const std::string &f) { return f.find("(words)") == std::string::npos; }),
              4);
}

// How far below its caller each family's body reaches, measured on painted
// stacks: what the exported entries clear after it must cover that. (The AES
// entries clear their routine's own depth, which the AES tests measure.)
TEST_F(Residue, ClearedDepthsCoverWhatTheBodiesUse) {
    const auto reach = [](const std::function<void()> &body) {
        const unsigned char *base = nullptr;
        const unsigned char *caller = nullptr;
        const ByteVector stack = zemkm::test::stack_after(
            [&] {
                unsigned char marker = 0;
                __asm__ __volatile__("" : : "r"(&marker) : "memory");
                caller = &marker;
                body();
            },
            &base);
        size_t lowest = 0;
        while (lowest < stack.size() && stack[lowest] == zemkm::test::kStackPaint) ++lowest;
        return static_cast<size_t>(caller - base) - lowest;
    };
    oracle::Key dek{};
    oracle::Record edk = edk_;
    oracle::Block salt{};
    unsigned char out[32];
    ZEMKM_PRNG_CTX prng;
    const unsigned char *key = dek_.data();
    const zemkm::Clearing hashing = zemkm::abi::kHashContext + zemkm::sha256::routines().clearing;
    const zemkm::Clearing derivation = zemkm::abi::kDerivation + zemkm::sha256::routines().clearing;
    // Each body with what its exported entries clear after it.
    const struct {
        const char *name;
        std::function<void()> body;
        zemkm::Clearing cleared;
    } bodies[] = {
        {"create", [&] { zemkm::envelope::create(dek.data(), edk.data(), "a new password"); }, zemkm::abi::kEnvelope},
        {"verify", [&] { zemkm::envelope::verify(edk_.data(), kOld); }, zemkm::abi::kEnvelope},
        {"decrypt", [&] { zemkm::envelope::decrypt(dek.data(), edk_.data(), kOld); }, zemkm::abi::kEnvelope},
        {"change", [&] { zemkm::envelope::change(dek.data(), edk.data(), kOld, kNew); }, zemkm::abi::kEnvelope},
        {"generate", [&] { zemkm::envelope::generate(dek.data(), salt.data()); }, zemkm::abi::kEnvelope},
        {"pbkdf selftest", [&] { zemkm::kdf::selftest(); }, derivation},
        {"transform", [&] { zemkm::envelope::transform(out, key, key); }, zemkm::abi::kPrimitive},
        {"hmac", [&] { zemkm::hmac::sha256(out, key, 32, key, 200); }, hashing},
        {"generator",
         [&] {
             unsigned char seed[32];
             memcpy(seed, key, 32);
             zemkm::rng::init(&prng, seed, 32);
             zemkm::rng::get16(&prng, out, nullptr);
         },
         zemkm::abi::kPrimitive},
    };
    // The spacer and the entry's own call take room in the cleared depth too.
    constexpr size_t kOverhead = 256;
    for (const auto &[name, body, cleared] : bodies) {
        const size_t used = reach(body);
        EXPECT_LE(used + kOverhead, cleared.depth) << name << " reaches " << used << " bytes";
        RecordProperty(std::string("depth_") + name, static_cast<int>(used));
    }
}

TEST_F(Residue, CreateEdk) {
    zemkm::test::FakePlatform fake;
    fake.next_byte = 0x9B;
    const std::vector<NamedSecret> seed = seed_secrets(fake);
    oracle::Key dek{};
    oracle::Record edk{};
    char p[] = "residue check: a new record";
    expect_clean(
        [&] { return create_EDK(dek.data(), edk.data(), p); },
        [&] {
            return join({seed,
                         password_secrets("password", "residue check: a new record"),
                         {key_of("wrapping key", "residue check: a new record", edk.data() + ZEMKM_EDK_SALT_OFFSET),
                          {"DEK", ByteVector(dek.begin(), dek.end())}}});
        });
}

TEST_F(Residue, GenerateDekSalt) {
    zemkm::test::FakePlatform fake;
    fake.next_byte = 0x3C;
    const std::vector<NamedSecret> seed = seed_secrets(fake);
    oracle::Key dek{};
    oracle::Block salt{};
    expect_clean([&] { return generate_dek_salt(dek.data(), salt.data()); },
                 [&] {
                     return join({seed, {{"DEK", ByteVector(dek.begin(), dek.end())}}});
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
    const std::vector<NamedSecret> secrets =
        join({password_secrets("old password", kOld),
              password_secrets("new password", kNew),
              {key_of("old wrapping key", kOld, salt()), key_of("new wrapping key", kNew, salt()), dek_secret()}});
    expect_clean([&] { return change_EDK(out.data(), edk_.data(), old_p, new_p); }, [&] { return secrets; });
}

TEST_F(Residue, EncryptDek) {
    const NamedSecret key = key_of("wrapping key", kOld, salt());
    oracle::Key out{};
    expect_clean(
        [&] { return encrypt_dek(out.data(), edk_.data() + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, key.bytes.data(), 1); },
        [&] {
            return std::vector<NamedSecret>{key, dek_secret()};
        });
}

TEST_F(Residue, Pbkdf) {
    const std::string password = "residue check: pbkdf's password";
    oracle::Key out{};
    expect_clean(
        [&] {
            return pbkdf(out.data(), reinterpret_cast<const unsigned char *>(password.data()),
                         static_cast<uint32_t>(password.size()), salt(), ZEMKM_SALT_SIZE, 4096, 256);
        },
        [&] {
            return join({password_secrets("password", password), {key_of("derived key", password, salt())}});
        });
}

TEST_F(Residue, HmacWithASecretKey) {
    const NamedSecret key = key_of("HMAC key", kOld, salt());
    const std::string key_text(key.bytes.begin(), key.bytes.end());
    unsigned char mac[32];
    expect_clean([&] { return ZEMKM_HMAC_SHA256(mac, edk_.data(), 32, key.bytes.data(), 32); },
                 [&] {
                     std::vector<NamedSecret> pads = password_secrets("key", key_text);
                     pads.erase(pads.begin());  // the key itself is the caller's; its states are ours
                     return pads;
                 });
}

}  // namespace
