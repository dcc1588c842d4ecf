// Shared by the tests of the fast paths: each SHA-256 routine by name, the
// OpenSSL oracle for keyed HMAC states, and a stack that a test can search
// after a call.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hash/sha256.h"
#include "support/bytes.h"
#include "support/stack.h"

namespace zemkm::test {

// The routines of that name ("portable", "ssse3", "atom", "shani") when this
// build and CPU have them, else nullptr.
const sha256::Routines *routines_named(const std::string &name);

// A test that runs once on each routine, with the library switched to it.
class OnEachRoutine : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override;
    void TearDown() override;
    const sha256::Routines &routines() const { return *routines_; }

private:
    const sha256::Routines *routines_ = nullptr;
};

#define ZEMKM_ON_EACH_ROUTINE(suite)                                                           \
    INSTANTIATE_TEST_SUITE_P(Routines, suite, ::testing::Values("portable", "ssse3", "atom", "shani"), \
                             [](const auto &p) { return p.param; })

// HMAC-SHA256's chaining states after K0 xor ipad and K0 xor opad, from
// OpenSSL's own compression.
sha256::KeyedStates keyed_states(const ByteVec &key);

// The chaining state after compressing one 64-byte block from `state`,
// from OpenSSL.
void openssl_compress(uint32_t state[8], const unsigned char block[64]);

// The 32-bit words of `words` that appear anywhere in `stack`, in any byte
// order. Words of four equal bytes are left out: they are everywhere.
std::vector<uint32_t> words_found(const ByteVec &stack, const std::vector<uint32_t> &words);

}  // namespace zemkm::test
