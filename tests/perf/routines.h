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
#include "support/routines.h"
#include "support/stack.h"

namespace zemkm::test {

// The routines of that name when this build and CPU have them, else
// nullptr.
inline const sha256::Routines *routines_named(const std::string &name) {
    return sha256::Chosen::runnable(name.c_str());
}

// A test that runs once on each routine, with the library switched to it.
using OnEachRoutine = OnEach<sha256::Chosen>;

#define ZEMKM_ON_EACH_ROUTINE(suite) ZEMKM_ON_EACH(Routines, suite, zemkm::sha256::Chosen)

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
