/*
 * Runs bare OpenSSL compressions to build the two keyed HMAC states, and searches a byte buffer
 * for given words, so a test can compute secret words and then look for them.
 */
#include "perf/routines.h"

#include <openssl/sha.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "zem_km_config.h"

namespace zemkm::test {

void openssl_compress(uint32_t state[8], const unsigned char block[64]) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    // Only the chaining value is replaced; SHA256_Transform compresses the block as it is, adding
    // no padding or length.
    memcpy(ctx.h, state, sizeof ctx.h);
    SHA256_Transform(&ctx, block);
    memcpy(state, ctx.h, sizeof ctx.h);
}

sha256::KeyedStates keyed_states(const ByteVec &key) {
    if (key.size() > 64) throw std::invalid_argument("keys over a block are hashed first");
    sha256::KeyedStates k;
    // Each pair holds a pointer into k, so writing through state fills k itself.
    for (auto [state, pad] : {std::pair{k.inner, 0x36}, {k.outer, 0x5c}}) {
        unsigned char block[64] = {};
        memcpy(block, key.data(), key.size());
        for (unsigned char &b : block) b ^= static_cast<unsigned char>(pad);
        memcpy(state, sha256::kInitialState, sizeof k.inner);
        openssl_compress(state, block);
    }
    return k;
}

std::vector<uint32_t> words_found(const ByteVec &stack, const std::vector<uint32_t> &words) {
    std::vector<uint32_t> found;
    for (uint32_t w : words) {
        // For 0x36363636, 0x36 * 0x01010101 gives the word back, so it is skipped.
        if ((w & 0xff) * 0x01010101u == w) continue;
        for (bool swap : {false, true}) {
            unsigned char b[4];
            // 0x01020304 is tried as 04 03 02 01, then as 01 02 03 04.
            for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(w >> (8 * (swap ? 3 - i : i)));
            if (std::search(stack.begin(), stack.end(), b, b + 4) != stack.end()) {
                found.push_back(w);
                break;
            }
        }
    }
    return found;
}

}  // namespace zemkm::test
