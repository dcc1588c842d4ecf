// The known-answer vectors of the power-up self-tests. Each table is a fixed
// number of records that point at shared constant bytes; the tests walk them
// in order and report the first failing case.
#pragma once

#include <stdint.h>

#ifdef ZEMKM_TESTING
// The test build can alter vectors and tests, to show that each self-test
// catches a fault (break tests). The shipped library has them read-only.
#define ZEMKM_TESTABLE
#else
#define ZEMKM_TESTABLE const
#endif

namespace zemkm::power_up {

struct AesCase {
    const unsigned char *key;
    const unsigned char *input;
    const unsigned char *expected;
    uint8_t key_len;
};

struct HmacCase {
    const unsigned char *key;
    const unsigned char *message;
    const unsigned char *expected;
    uint8_t message_len;
    uint8_t key_len;
};

struct PrngCase {
    const unsigned char *key;
    const unsigned char *dt;
    const unsigned char *v;
    const unsigned char *expected;
};

extern const unsigned char *ZEMKM_TESTABLE kSha256Expected;  // digest of "abc"
extern ZEMKM_TESTABLE AesCase kAesEncryptCases[3];
extern ZEMKM_TESTABLE AesCase kAesDecryptCases[3];
extern ZEMKM_TESTABLE HmacCase kHmacCases[8];
extern ZEMKM_TESTABLE PrngCase kPrngCases[5];

// The four power-up self-tests: each returns ZEMKM_SELFTEST_PASS or the
// 1-based number of its first failing case; the generator's test also
// ZEMKM_E_RNG when the generator itself failed.
int sha256_selftest() noexcept;
int hmac_selftest() noexcept;
int aes_selftest() noexcept;
int prng_selftest() noexcept;

// The power-up tests in the order they run.
using SelfTest = int (*)();
extern ZEMKM_TESTABLE SelfTest kPowerUpTests[4];

}  // namespace zemkm::power_up
