#include "perf/routines.h"

#include <openssl/sha.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "zem_km_config.h"

namespace zemkm::test {

const sha256::Routines *routines_named(const std::string &name) {
    if (name == "portable") return &sha256::kPortable;
#if ZEMKM_HAVE_SHANI
    if (name == "shani" && sha256::cpu_has_shani()) return &sha256::kShani;
#endif
#if ZEMKM_HAVE_SSSE3
    if (name == "ssse3" && sha256::cpu_has_ssse3()) return &sha256::kSsse3;
#endif
#if ZEMKM_HAVE_ATOM_ROUTINE
    // Any CPU with SSSE3 runs it, as fast or not.
    if (name == "atom" && sha256::cpu_has_ssse3()) return &sha256::kAtom;
#endif
    return nullptr;
}

void OnEachRoutine::SetUp() {
    routines_ = routines_named(GetParam());
    if (routines_ == nullptr) GTEST_SKIP() << "no " << GetParam() << " routine in this build or on this CPU";
    sha256::testing::use(routines_);
}

void OnEachRoutine::TearDown() { sha256::testing::use(nullptr); }

void openssl_compress(uint32_t state[8], const unsigned char block[64]) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    memcpy(ctx.h, state, sizeof ctx.h);
    SHA256_Transform(&ctx, block);
    memcpy(state, ctx.h, sizeof ctx.h);
}

sha256::KeyedStates keyed_states(const ByteVec &key) {
    if (key.size() > 64) throw std::invalid_argument("keys over a block are hashed first");
    sha256::KeyedStates k;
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
        if ((w & 0xff) * 0x01010101u == w) continue;
        for (bool swap : {false, true}) {
            unsigned char b[4];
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
