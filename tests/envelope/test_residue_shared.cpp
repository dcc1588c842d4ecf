// The shipped library as a program loads it: each operation's first call
// goes through a lazily bound symbol. Right after it a signal saves every
// register onto the searched stack, as in the residue tests of the test
// build; nothing the call handled may be found there.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/oracle.h"
#include "support/residue.h"
#include "support/stack.h"
#include "zem_km.h"

namespace {

using zemkm::test::key_of;
using zemkm::test::NamedSecret;
using zemkm::test::password_secrets;

// The empty body is enough, because delivering the signal is what writes the saved registers to
// the stack. An ignored SIGUSR1 would save nothing, and its default action would end the process.
void on_signal(int) {}

std::vector<NamedSecret> join(std::vector<std::vector<NamedSecret>> lists) {
    std::vector<NamedSecret> all;
    for (auto &l : lists) all.insert(all.end(), l.begin(), l.end());
    return all;
}

// Lazy binding resolves a symbol once per process, so when both tests of this file run in one
// process this one has to come first: the other test calls four of the same functions.
TEST(SharedLibraryResidue, FirstCallsLeaveNothingOnTheStackOrInRegisters) {
    if (const char *why = zemkm::test::stack_unsearchable()) GTEST_SKIP() << why;
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. From then on it holds the real path, which setenv and the cleanup both
    // use.
    char store[] = "/tmp/zemkm-residue-XXXXXX";
    ASSERT_NE(mkdtemp(store), nullptr);
    setenv("ZEMKM_PROPERTY_DIR", store, 1);
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    const std::string pw = "first calls: the password", pw2 = "first calls: the new one";
    zemkm::test::oracle::Key dek{}, out{};
    zemkm::test::oracle::Record edk{};
    unsigned char mac[32];
    // This points into edk and is not a copy. It shows zeros until create_EDK has filled the
    // record, and the salt in use afterwards.
    const unsigned char *salt = edk.data() + ZEMKM_EDK_SALT_OFFSET;
    const auto password = [](const std::string &s) { return std::vector<char>(s.begin(), s.end() + 1); };
    // Each call gets its own writable copy, so whatever a call does to its password buffer cannot
    // change the input of a later step.
    std::vector<char> p1 = password(pw), p2 = password(pw), p3 = password(pw), p4 = password(pw), p5 = password(pw2);
    struct Step {
        const char *name;
        std::function<int()> call;
        // A function and not a ready list, since the salt and dek have no useful value until
        // create_EDK has run. It is called after the stack has been captured, so deriving the
        // expected keys cannot put them into the bytes being searched.
        std::function<std::vector<NamedSecret>()> secrets;
    };
    // The order matters: create_EDK fills dek and edk, which the later steps take as input, and
    // change_EDK comes after the steps that open edk with the first password.
    const Step steps[] = {
        {"create_EDK", [&] { return create_EDK(dek.data(), edk.data(), p1.data()); },
         [&] {
             return join({password_secrets("password", pw), {key_of("wrapping key", pw, salt)}});
         }},
        {"verify_EDK", [&] { return verify_EDK(edk.data(), p2.data()); },
         [&] {
             return join({password_secrets("password", pw), {key_of("wrapping key", pw, salt)}});
         }},
        {"decrypt_EDK", [&] { return decrypt_EDK(out.data(), edk.data(), p3.data()); },
         [&] {
             return join({password_secrets("password", pw), {key_of("wrapping key", pw, salt)}});
         }},
        {"pbkdf",
         [&] {
             // The password goes in by length here, without its terminating NUL. The expected key
             // is computed just as the wrapping key is, from the same password and salt.
             return pbkdf(out.data(), reinterpret_cast<const unsigned char *>(pw.data()),
                          static_cast<uint32_t>(pw.size()), salt, 16, 4096, 256);
         },
         [&] {
             return join({password_secrets("password", pw), {key_of("derived key", pw, salt)}});
         }},
        {"change_EDK", [&] { return change_EDK(out.data(), edk.data(), p4.data(), p5.data()); },
         [&] {
             // Both keys are derived from the salt that edk holds after the change, so the old one
             // is the right key to look for only while the change keeps the salt.
             return join({password_secrets("old password", pw),
                          password_secrets("new password", pw2),
                          {key_of("old wrapping key", pw, salt), key_of("new wrapping key", pw2, salt)}});
         }},
        {"ZEMKM_HMAC_SHA256", [&] { return ZEMKM_HMAC_SHA256(mac, edk.data(), 32, dek.data(), 32); },
         [&] {
             // The dek is binary, so the string is built from a range; a zero byte inside it does
             // not cut it short.
             std::vector<NamedSecret> s = password_secrets("key", std::string(dek.begin(), dek.end()));
             // This relies on password_secrets listing the plain key first.
             s.erase(s.begin());  // the key is the caller's own; its pad states are the library's
             return s;
         }},
        {"encrypt_dek", [&] { return encrypt_dek(out.data(), edk.data(), dek.data(), 1); },
         [] { return std::vector<NamedSecret>{}; }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // A value that differs from success, so a step that never ran fails the check below.
        int rc = -100;
        const zemkm::test::ByteVector stack = zemkm::test::stack_after([&] {
            rc = step.call();
            // raise returns only after the handler has run, so the registers are saved inside the
            // captured call. Any work placed between the step and this line could overwrite what
            // the step left in them.
            raise(SIGUSR1);
        });
        // Stop at the first failure, since the later steps need the edk and dek of the earlier
        // ones.
        ASSERT_EQ(rc, 0);
        const std::vector<std::string> found = zemkm::test::residue(stack, step.secrets());
        EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    }
    sigaction(SIGUSR1, &old, nullptr);
    const std::string property = std::string(store) + "/" + KM_FIPS_PROPERTY_NAME;
    // rmdir removes only an empty directory, so the property file has to go first.
    unlink(property.c_str());
    rmdir(store);
}

#if defined(__x86_64__) || defined(__i386__)
// The eight mask registers, read before anything else can write them. The
// library never names them, but the C library's string routines do on
// AVX-512 CPUs: after strlen of a password, k0 holds its NUL mask.
__attribute__((target("avx512f"), noinline)) std::array<uint16_t, 8> mask_registers() {
    // kmovw stores the low 16 bits of a mask register, hence eight uint16_t entries written
    // straight to memory.
    std::array<uint16_t, 8> k{};
    __asm__ __volatile__(
        "kmovw %%k0, %0\n\tkmovw %%k1, %1\n\tkmovw %%k2, %2\n\tkmovw %%k3, %3\n\t"
        "kmovw %%k4, %4\n\tkmovw %%k5, %5\n\tkmovw %%k6, %6\n\tkmovw %%k7, %7"
        : "=m"(k[0]), "=m"(k[1]), "=m"(k[2]), "=m"(k[3]), "=m"(k[4]), "=m"(k[5]), "=m"(k[6]), "=m"(k[7]));
    return k;
}

TEST(SharedLibraryResidue, EnvelopeCallsLeaveTheMaskRegistersClear) {
    // This must come before any call of mask_registers, because kmovw is an illegal instruction on
    // a CPU without AVX-512.
    if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "no AVX-512 mask registers";
    char store[] = "/tmp/zemkm-masks-XXXXXX";
    ASSERT_NE(mkdtemp(store), nullptr);
    setenv("ZEMKM_PROPERTY_DIR", store, 1);
    zemkm::test::oracle::Key dek{}, out{};
    zemkm::test::oracle::Record edk{};
    char p1[] = "mask registers, 29 bytes long", p2[] = "mask registers, 29 bytes long",
         p3[] = "mask registers, 29 bytes long", p4[] = "mask registers, 29 bytes long", p5[] = "new: 11 by";
    struct Step {
        const char *name;
        std::function<int()> call;
    };
    const Step steps[] = {
        {"create_EDK", [&] { return create_EDK(dek.data(), edk.data(), p1); }},
        {"verify_EDK", [&] { return verify_EDK(edk.data(), p2); }},
        {"decrypt_EDK", [&] { return decrypt_EDK(out.data(), edk.data(), p3); }},
        {"change_EDK", [&] { return change_EDK(out.data(), edk.data(), p4, p5); }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        std::array<uint16_t, 8> k{};
        const int rc = [&] {
            const int r = step.call();
            // Read directly after the call and before any gtest code, whose own string handling
            // could change the masks. The result is compared only once the lambda has returned.
            k = mask_registers();
            return r;
        }();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(k, (std::array<uint16_t, 8>{})) << "k0 " << k[0];
    }
    const std::string property = std::string(store) + "/" + KM_FIPS_PROPERTY_NAME;
    unlink(property.c_str());
    rmdir(store);
}
#endif

}  // namespace
