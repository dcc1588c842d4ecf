// PBKDF2-HMAC-SHA256 (RFC 8018) from keyed HMAC states: the password's pad
// blocks are compressed once, and each iteration is two bare compressions.
// Constant time in the password, the salt and the key; the lengths and the
// iteration count are public.
#include "kdf/pbkdf2.h"

#include <string.h>

#include "common/secret.h"
#include "hash/pbkdf2_chain.h"
#include "hash/sha256.h"
#include "power_up/checks.h"
#include "zem_km.h"

namespace zemkm::kdf {

namespace {

constexpr uint32_t kMaxPassword = ZEMKM_PASSWORD_MAX;
constexpr uint32_t kMinPassword = ZEMKM_PASSWORD_MIN;
constexpr uint32_t kMaxSalt = 64;
constexpr uint32_t kMinSalt = 16;
constexpr uint32_t kMaxKeyBits = UINT32_MAX - 255;  // key_bits + 255 must not wrap

using sha256::kBlockSize;
using sha256::KeyedStates;
using sha256::Routines;

sha256::Word *window_of(Bytes<kBlockSize> &b) { return reinterpret_cast<sha256::Word *>(b.data()); }

// HMAC-SHA256 under `password` costs two compressions per message once its
// pad blocks are compressed, here, once per derivation.
void key_states(KeyedStates &k, const unsigned char *password, uint32_t password_len, const Routines &r) {
    Bytes<kBlockSize> pad;
    Bytes<kBlockSize> window;
    memcpy(pad.data(), password, password_len);
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] ^= 0x36;
    memcpy(k.inner, sha256::kInitialState, sizeof k.inner);
    r.compress(k.inner, pad.data(), 1, window_of(window));
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] ^= 0x36 ^ 0x5c;
    memcpy(k.outer, sha256::kInitialState, sizeof k.outer);
    r.compress(k.outer, pad.data(), 1, window_of(window));
}

// U1 of block `index`: HMAC over S || INT(index), as eight words.
void first_u(uint32_t u[8], const KeyedStates &k, const unsigned char *salt, uint32_t salt_len, uint32_t index,
             const Routines &r) {
    // The message after the pad block, padded: one block, or two for a salt
    // over 51 bytes.
    Bytes<2 * kBlockSize> m;
    Bytes<kBlockSize> window;
    Secret<uint32_t[8]> inner;
    const uint32_t len = salt_len + 4;
    const size_t blocks = len + 9 <= kBlockSize ? 1 : 2;
    memcpy(m.data(), salt, salt_len);
    sha256::store_be32(m.data() + salt_len, index);
    m[len] = 0x80;
    sha256::store_be32(m.data() + blocks * kBlockSize - 4, (kBlockSize + len) * 8);
    memcpy(inner.get(), k.inner, sizeof inner.get());
    r.compress(inner.get(), m.data(), blocks, window_of(window));

    m.clear();
    for (size_t i = 0; i < 8; ++i) sha256::store_be32(m.data() + 4 * i, inner.get()[i]);
    m[32] = 0x80;
    sha256::store_be32(m.data() + 60, (kBlockSize + 32) * 8);
    memcpy(u, k.outer, sizeof k.outer);
    r.compress(u, m.data(), 1, window_of(window));
}

// One block of one request in the making.
struct Lane {
    uint32_t u[8];
    uint32_t t[8];
};

// The whole derivation; its frame and those below it hold key material that
// only the compiler knows where it put: the exported entries that derive
// clear them afterwards.
__attribute__((noinline)) void derive_blocks(const Request *r, int count, uint32_t iterations, uint32_t key_bits) {
    const Routines &routines = sha256::routines();
    const uint32_t n = (key_bits + 255) / 256;
    const uint32_t last = (key_bits - 256 * (n - 1)) / 8;

    Secret<KeyedStates> keys[2];
    unsigned char salts[2][kMaxSalt];
    for (int q = 0; q < count; ++q) {
        key_states(keys[q].get(), r[q].password, r[q].password_len, routines);
        memcpy(salts[q], r[q].salt, r[q].salt_len);
    }

    // The blocks of all requests in turn, two chains at a time.
    Secret<Lane> lanes[2];
    Bytes<32> block;
    const uint64_t total = uint64_t{n} * static_cast<uint32_t>(count);
    for (uint64_t job = 0; job < total;) {
        const int width = total - job >= 2 ? 2 : 1;
        sha256::Chain chains[2];
        for (int w = 0; w < width; ++w) {
            const int q = static_cast<int>((job + w) / n);
            const uint32_t index = static_cast<uint32_t>((job + w) % n) + 1;
            Lane &lane = lanes[w].get();
            if (iterations == 0) {
                lanes[w].clear();
            } else {
                first_u(lane.u, keys[q].get(), salts[q], r[q].salt_len, index, routines);
                memcpy(lane.t, lane.u, sizeof lane.t);
            }
            chains[w] = {&keys[q].get(), lane.u, lane.t};
        }
        const uint32_t steps = iterations > 0 ? iterations - 1 : 0;
        if (width == 2) {
            routines.chain2(chains[0], chains[1], steps);
        } else {
            routines.chain(chains[0], steps);
        }
        for (int w = 0; w < width; ++w, ++job) {
            const int q = static_cast<int>(job / n);
            const uint32_t index = static_cast<uint32_t>(job % n) + 1;
            for (size_t i = 0; i < 8; ++i) sha256::store_be32(block.data() + 4 * i, lanes[w]->t[i]);
            memcpy(r[q].out + size_t{32} * (index - 1), block.data(), index == n ? last : 32);
        }
    }
}

}  // namespace

int check(const Request &r, uint32_t iterations, uint32_t key_bits) noexcept {
    if (r.password == nullptr || r.out == nullptr || r.salt == nullptr) return ZEMKM_E_NULL;
    if (r.salt_len > kMaxSalt || r.password_len > kMaxPassword) return ZEMKM_E_NULL;
    if (r.password_len < kMinPassword) return ZEMKM_E_PASSWORD_SHORT;
    if (r.salt_len < kMinSalt) return ZEMKM_E_SALT_SHORT;
    // An iteration count of 0 would give the all-zero key for every password.
    if (iterations == 0 || key_bits > kMaxKeyBits) return ZEMKM_E_NULL;
    return ZEMKM_OK;
}

int admit(const Request &r, uint32_t iterations, uint32_t key_bits) noexcept {
    if (power_up::query() != ZEMKM_STATUS_READY) return ZEMKM_E_NOT_READY;
    return check(r, iterations, key_bits);
}

int derive(const Request *r, int count, uint32_t iterations, uint32_t key_bits) noexcept {
    derive_blocks(r, count, iterations, key_bits);
    return ZEMKM_OK;
}

int pbkdf(const Request &r, uint32_t iterations, uint32_t key_bits) noexcept {
    const int rc = admit(r, iterations, key_bits);
    if (rc != ZEMKM_OK) return rc;
    return derive(&r, 1, iterations, key_bits);
}

}  // namespace zemkm::kdf
