// The SHA-256 routines: the SHA-extension compression against the portable
// one, each against OpenSSL through the public hash split at every offset,
// the derivation loops against OpenSSL's HMAC, and that the clearing each
// routine's table declares takes all that it leaves on the stack it ran on.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <string.h>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "perf/routines.h"
#include "zem_km.h"

namespace {

using zemkm::test::ByteVec;
using zemkm::test::random_bytes;
namespace sha256 = zemkm::sha256;

using Words = std::vector<uint32_t>;

Words words_of(const uint32_t *w, size_t n) { return Words(w, w + n); }

// The chaining words of random states and blocks, compressed by both
// routines, 1 to 4 blocks a call.
TEST(ShaniRoutine, CompressesAsThePortableRoutine) {
    const sha256::Routines *shani = zemkm::test::routines_named("shani");
    if (shani == nullptr) GTEST_SKIP() << "no SHA-extension routine in this build or on this CPU";
    for (uint32_t trial = 0; trial < 2000; ++trial) {
        const size_t n = 1 + trial % 4;
        const ByteVec blocks = random_bytes(trial, 64 * n);
        const ByteVec start = random_bytes(~trial, 32);
        uint32_t a[8], b[8];
        memcpy(a, start.data(), 32);
        memcpy(b, start.data(), 32);
        uint32_t window[16];
        sha256::kPortable.compress(a, blocks.data(), n, window);
        shani->compress(b, blocks.data(), n, window);
        ASSERT_EQ(words_of(a, 8), words_of(b, 8)) << "trial " << trial;
    }
}

using PublicHash = zemkm::test::OnEachRoutine;

std::string digest_of(const std::vector<ByteVec> &pieces) {
    ZEMKM_SHA256_CTX ctx;
    ZEMKM_SHA256_Init(&ctx);
    for (const ByteVec &p : pieces) ZEMKM_SHA256_Update(&ctx, p.data(), static_cast<uint32_t>(p.size()));
    unsigned char md[32];
    ZEMKM_SHA256_Final(&ctx, md);
    return std::string(md, md + 32);
}

std::string openssl_digest(const ByteVec &m) {
    unsigned char md[32];
    SHA256(m.data(), m.size(), md);
    return std::string(md, md + 32);
}

// Every length around the padding boundaries and several blocks long, split
// into two updates at every offset, and fed a byte at a time.
TEST_P(PublicHash, EverySplitGivesOpenSslsDigest) {
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 129, 200, 320}) {
        const ByteVec m = random_bytes(static_cast<uint32_t>(len), len);
        const std::string expected = openssl_digest(m);
        for (size_t k = 0; k <= len; ++k) {
            ASSERT_EQ(digest_of({ByteVec(m.begin(), m.begin() + k), ByteVec(m.begin() + k, m.end())}), expected)
                << "length " << len << " split at " << k;
        }
        std::vector<ByteVec> bytes;
        for (unsigned char c : m) bytes.push_back({c});
        ASSERT_EQ(digest_of(bytes), expected) << "length " << len << " a byte at a time";
    }
}

// Whole blocks straight from the caller's memory, many per call.
TEST_P(PublicHash, LongMessageInOneUpdate) {
    const ByteVec m = random_bytes(7, 64 * 1000 + 17);
    EXPECT_EQ(digest_of({m}), openssl_digest(m));
}

// W48..W63 of a block, by FIPS 180-2's schedule, the word of round t at
// index t mod 16: what the context's buffer holds after a compression.
Words last_schedule_words(const unsigned char block[64]) {
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = sha256::load_be32(block + 4 * t);
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = s1 + w[t - 7] + s0 + w[t - 16];
    }
    return Words(w + 48, w + 64);
}

// Transform between two partial updates: it overwrites the buffer with the
// schedule, so the bytes waiting there are lost and the schedule's first
// bytes take their place in the final block, on every routine alike.
TEST_P(PublicHash, TransformAfterPartialUpdateLosesTheWaitingBytes) {
    const ByteVec raw = random_bytes(22, 65);
    const unsigned char *block = raw.data() + 1;  // unaligned
    for (size_t waiting : {1, 5, 63}) {
        const ByteVec head = random_bytes(static_cast<uint32_t>(waiting), waiting);
        const ByteVec tail = {'f', 'g', 'h'};

        ZEMKM_SHA256_CTX ctx;
        ZEMKM_SHA256_Init(&ctx);
        ZEMKM_SHA256_Update(&ctx, head.data(), static_cast<uint32_t>(head.size()));
        ZEMKM_SHA256_Transform(&ctx, block);
        const Words window = last_schedule_words(block);
        EXPECT_EQ(memcmp(ctx.buffer, window.data(), 64), 0) << waiting << " bytes waiting";
        ZEMKM_SHA256_Update(&ctx, tail.data(), static_cast<uint32_t>(tail.size()));
        unsigned char ours[32];
        ZEMKM_SHA256_Final(&ctx, ours);

        // OpenSSL from the transformed state, over the schedule's bytes in
        // place of the waiting ones: the same count and the same final block.
        SHA256_CTX theirs;
        SHA256_Init(&theirs);
        SHA256_Transform(&theirs, block);
        unsigned char lost[64];
        memcpy(lost, window.data(), 64);
        SHA256_Update(&theirs, lost, waiting);
        SHA256_Update(&theirs, tail.data(), tail.size());
        unsigned char expected[32];
        SHA256_Final(expected, &theirs);
        EXPECT_EQ(std::string(ours, ours + 32), std::string(expected, expected + 32)) << waiting << " bytes waiting";
    }
}

// The routines' own PBKDF2 loop: n times U = HMAC(key, U), T ^= U.
struct ChainRef {
    ByteVec u;
    ByteVec t;
};

ChainRef openssl_chain(const ByteVec &key, ByteVec u, ByteVec t, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        unsigned int len = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u.data(), u.size(), u.data(), &len);
        for (size_t k = 0; k < 32; ++k) t[k] ^= u[k];
    }
    return {u, t};
}

// 32 digest bytes as the routines hold them: eight words, read big-endian.
Words be_words(const ByteVec &b) {
    Words w(8);
    for (size_t i = 0; i < 8; ++i) w[i] = sha256::load_be32(b.data() + 4 * i);
    return w;
}

struct Lane {
    ByteVec key;
    sha256::KeyedStates states;
    Words u, t;
    ChainRef expected;

    Lane(uint32_t seed, size_t key_len, uint32_t n) : Lane(seed, random_bytes(seed, key_len), n) {}
    Lane(uint32_t seed, const ByteVec &k, uint32_t n) : key(k), states(zemkm::test::keyed_states(key)) {
        const ByteVec u0 = random_bytes(seed + 1, 32), t0 = random_bytes(seed + 2, 32);
        u = be_words(u0);
        t = be_words(t0);
        expected = openssl_chain(key, u0, t0, n);
    }
    sha256::Chain chain() { return {&states, u.data(), t.data()}; }
    void check(const char *what) const {
        EXPECT_EQ(u, be_words(expected.u)) << what;
        EXPECT_EQ(t, be_words(expected.t)) << what;
    }
};

using DerivationLoop = zemkm::test::OnEachRoutine;

// Step counts 0 (nothing changes) to a few hundred; keys of every class the
// derivation uses, one chain alone and two side by side with different keys.
TEST_P(DerivationLoop, MatchesOpenSslsHmac) {
    for (uint32_t n : {0u, 1u, 2u, 3u, 17u, 300u}) {
        for (size_t key_len : {4, 24, 32, 64}) {
            SCOPED_TRACE(testing::Message() << n << " steps, key of " << key_len << " bytes");
            Lane alone(n * 100 + static_cast<uint32_t>(key_len), key_len, n);
            sha256::Chain c = alone.chain();
            routine().chain(c, n);
            alone.check("alone");

            Lane a(n * 7 + 1, key_len, n), b(n * 7 + 2, 36 - key_len / 2, n);
            sha256::Chain ca = a.chain(), cb = b.chain();
            routine().chain2(ca, cb, n);
            a.check("first of two");
            b.check("second of two");
        }
    }
}

// Two chains under the same key, as the blocks of one derivation run.
TEST_P(DerivationLoop, TwoChainsUnderOneKey) {
    Lane a(11, 12, 50), b(12, a.key, 50);
    sha256::Chain ca = a.chain(), cb = b.chain();
    routine().chain2(ca, cb, 50);
    a.check("first");
    b.check("second");
}

// After a routine returns, no word of the states it was given or made, of
// its schedule or of the chains' values is left on the stack it ran on:
// whatever the compiler spilled there has been cleared.
using RoutineStack = zemkm::test::OnEachRoutine;

Words schedule_of(const unsigned char block[64]) {
    Words w(64);
    for (int t = 0; t < 16; ++t) w[t] = sha256::load_be32(block + 4 * t);
    const auto rotr = [](uint32_t x, int k) { return (x >> k) | (x << (32 - k)); };
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = s1 + w[t - 7] + s0 + w[t - 16];
    }
    return w;
}

void expect_clean(const zemkm::test::ByteVec &stack, const Words &secrets) {
    const Words found = zemkm::test::words_found(stack, secrets);
    EXPECT_EQ(found, Words{}) << found.size() << " of " << secrets.size() << " words left on the stack";
}

// The routines run as the exported entries run them: each call followed by
// the clearing that its table declares.
void compress_one(const sha256::Routines *r, uint32_t *state, const unsigned char *block, sha256::Word *window) {
    r->compress(state, block, 1, window);
}
void chain_one(const sha256::Routines *r, const sha256::Chain *c) { r->chain(*c, 5); }
void chain_two(const sha256::Routines *r, const sha256::Chain *a, const sha256::Chain *b) { r->chain2(*a, *b, 5); }

TEST_P(RoutineStack, CompressLeavesNothing) {
    if (const char *why = zemkm::test::stack_unsearchable()) GTEST_SKIP() << why;
    // HMAC's first block: the key xor ipad, compressed into the keyed state.
    ByteVec pad = random_bytes(21, 64);
    std::vector<uint32_t> state(sha256::kInitialState, sha256::kInitialState + 8);
    std::vector<uint32_t> window(16);
    const ByteVec stack = zemkm::test::stack_after([&] {
        zemkm::call_scrubbed<compress_one>(routine().clearing, &routine(), state.data(),
                                           static_cast<const unsigned char *>(pad.data()),
                                           reinterpret_cast<sha256::Word *>(window.data()));
    });
    Words secrets = schedule_of(pad.data());
    secrets.insert(secrets.end(), state.begin(), state.end());
    expect_clean(stack, secrets);
}

TEST_P(RoutineStack, ChainsLeaveNothing) {
    if (const char *why = zemkm::test::stack_unsearchable()) GTEST_SKIP() << why;
    Lane a(31, 20, 5), b(32, 32, 5);
    sha256::Chain ca = a.chain(), cb = b.chain();
    for (bool two : {false, true}) {
        const ByteVec stack = zemkm::test::stack_after([&] {
            if (two) {
                zemkm::call_scrubbed<chain_two>(routine().clearing, &routine(), &std::as_const(ca), &std::as_const(cb));
            } else {
                zemkm::call_scrubbed<chain_one>(routine().clearing, &routine(), &std::as_const(ca));
            }
        });
        Words secrets;
        for (const Lane *l : {&a, &b}) {
            for (const Words &w : {words_of(l->states.inner, 8), words_of(l->states.outer, 8), l->u, l->t}) {
                secrets.insert(secrets.end(), w.begin(), w.end());
            }
        }
        SCOPED_TRACE(two ? "two chains" : "one chain");
        expect_clean(stack, secrets);
    }
}

ZEMKM_ON_EACH_ROUTINE(PublicHash);
ZEMKM_ON_EACH_ROUTINE(DerivationLoop);
ZEMKM_ON_EACH_ROUTINE(RoutineStack);

}  // namespace
