// The X9.31 generator: published known answers, seed folding and the clock
// word checked through an OpenSSL model of the generator, the key/seed and
// continuity tests with what they publish, and the refusals.
#include <stdlib.h>
#include <string.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rng/x931.h"
#include "status/status.h"
#include "support/bytes.h"
#include "support/fake_platform.h"
#include "support/openssl_aes.h"
#include "support/openssl_hash.h"
#include "support/temp_dir.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace {

using zemkm::test::Block;
using zemkm::test::ByteVec;
using zemkm::test::FakePlatform;
using zemkm::test::from_hex;
using zemkm::test::openssl_aes;
using zemkm::test::status_property;
using zemkm::test::to_hex;
namespace testing_hooks = zemkm::rng::testing;

constexpr Block kBaseKey = {ZEMKM_RNG_BASE_KEY_BYTES};
constexpr unsigned char kCanary = 0xC5;

Block block_of(const std::string &hex) {
    const ByteVec b = from_hex(hex);
    Block out{};
    memcpy(out.data(), b.data(), out.size());
    return out;
}

std::string hex(const unsigned char *p) { return to_hex(p, 16); }
std::string hex(const Block &b) { return to_hex(b.data(), b.size()); }

Block xor_of(const Block &a, const Block &b) {
    Block r;
    for (size_t i = 0; i < r.size(); ++i) r[i] = a[i] ^ b[i];
    return r;
}

Block filled(unsigned char b) {
    Block x;
    x.fill(b);
    return x;
}

// DT with the clock word: nanoseconds little-endian in bytes 8 to 11.
Block clock_dt(uint32_t ns) {
    Block dt{};
    for (int i = 0; i < 4; ++i) dt[8 + i] = static_cast<unsigned char>(ns >> (8 * i));
    return dt;
}

// ANSI X9.31 A.2.4 on AES-128 with OpenSSL as the cipher.
struct X931Model {
    Block k, v, dt;

    Block next() {
        const Block i = openssl_aes(k.data(), 128, dt.data(), true);
        const Block r = openssl_aes(k.data(), 128, xor_of(i, v).data(), true);
        v = openssl_aes(k.data(), 128, xor_of(r, i).data(), true);
        for (int b = 15; b >= 0 && ++dt[b] == 0; --b) {
        }
        return r;
    }
};

// K and V by the folding rule: bytes 1-15 of every whole 16-byte chunk go
// into both, byte 0 into K for even chunks and into V for odd ones; a tail
// shorter than 16 bytes is ignored.
X931Model folded(const ByteVec &seed, uint32_t ns) {
    X931Model m{kBaseKey, {}, clock_dt(ns)};
    for (size_t c = 0; c < seed.size() / 16; ++c) {
        for (size_t j = 1; j < 16; ++j) {
            m.k[j] ^= seed[16 * c + j];
            m.v[j] ^= seed[16 * c + j];
        }
        (c % 2 == 0 ? m.k : m.v)[0] ^= seed[16 * c];
    }
    return m;
}

ByteVec pattern(size_t n, unsigned char start) {
    ByteVec s(n);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<unsigned char>(start + 37 * i);
    return s;
}

bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

ZEMKM_PRNG_CTX garbage_ctx() {
    ZEMKM_PRNG_CTX ctx;
    memset(&ctx, 0xA5, sizeof ctx);
    return ctx;
}

bool same_ctx(const ZEMKM_PRNG_CTX &a, const ZEMKM_PRNG_CTX &b) { return memcmp(&a, &b, sizeof a) == 0; }

class Generator : public ::testing::Test {
protected:
    // Initialises ctx_ with a copy of `seed` (the copy is wiped) and returns
    // the result; `seed_left` is what the call left of the copy.
    int init(const ByteVec &seed) {
        seed_left_ = seed;
        return _ZEMKM_PRNG_init(&ctx_, seed_left_.data(), static_cast<uint32_t>(seed_left_.size()));
    }

    Block draw(const unsigned char *test_block = nullptr) {
        Block out = filled(kCanary);
        EXPECT_EQ(_ZEMKM_PRNG_get16(&ctx_, out.data(), test_block), 0);
        return out;
    }

    // The generator key as the schedule shows it: the first four words of an
    // AES-128 schedule are the key itself. The rest must be its expansion.
    void expect_key(const Block &k) {
        ZEMKM_AES_KEY expected;
        memset(&expected, 0, sizeof expected);
        ASSERT_EQ(ZEMKM_AES_set_encrypt_key(k.data(), 128, &expected), 0);
        unsigned char first[16];
        for (int w = 0; w < 4; ++w) {
            for (int b = 0; b < 4; ++b) {
                first[4 * w + b] = static_cast<unsigned char>(ctx_.aes_key.rd_key[w] >> (24 - 8 * b));
            }
        }
        EXPECT_EQ(hex(first), hex(k));
        EXPECT_EQ(ctx_.aes_key.rounds, 10);
        EXPECT_EQ(memcmp(ctx_.aes_key.rd_key, expected.rd_key, 44 * 4), 0);
        EXPECT_TRUE(all_zero(ctx_.aes_key.rd_key + 44, 16 * 4)) << "words after the AES-128 schedule";
    }

    // The state a successful initialisation leaves: K, V, the clock word and
    // zero I, R and last_R; then three draws as the model draws them.
    void expect_initialised(X931Model m) {
        expect_key(m.k);
        EXPECT_EQ(hex(ctx_.V), hex(m.v));
        EXPECT_EQ(hex(ctx_.DT), hex(m.dt));
        EXPECT_TRUE(all_zero(ctx_.I, 16) && all_zero(ctx_.R, 16) && all_zero(ctx_.last_R, 16));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(hex(draw()), hex(m.next())) << "draw " << i;
    }

    FakePlatform fake_;
    ZEMKM_PRNG_CTX ctx_ = garbage_ctx();
    ByteVec seed_left_;
};

// NIST CAVP RNGVS, ANSI X9.31 AES-128 known answers: one key, consecutive
// DT, V, and the first output R = E_K(V xor E_K(DT)).
TEST_F(Generator, PublishedVectorsThroughTheTestBlock) {
    const char *const key = "f3b1666d13607242ed061cabb8d46202";
    const struct {
        const char *dt, *v, *r;
    } cases[] = {
        {"e6b3be782a23fa62d71d4afbb0e922f9", "80000000000000000000000000000000", "59531ed13bb0c05584796685c12f7641"},
        {"e6b3be782a23fa62d71d4afbb0e922fa", "c0000000000000000000000000000000", "7c222cf4ca8fa24c1c9cb641a9f3220d"},
        {"e6b3be782a23fa62d71d4afbb0e922fb", "e0000000000000000000000000000000", "8aaa003966675be529142881a94d4ec7"},
        {"e6b3be782a23fa62d71d4afbb0e922fc", "f0000000000000000000000000000000", "88dda456302423e5f69da57e7b95c73a"},
        {"e6b3be782a23fa62d71d4afbb0e922fd", "f8000000000000000000000000000000", "052592466179d2cb78c40b140a5a9ac8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dt);
        X931Model m{block_of(key), block_of(c.v), block_of(c.dt)};
        ASSERT_EQ(hex(m.next()), c.r) << "OpenSSL disagrees with the published value";

        ctx_ = garbage_ctx();
        ASSERT_EQ(init(from_hex(key)), 0);
        const ByteVec test_block = from_hex(std::string(c.dt) + c.v + key);
        EXPECT_EQ(hex(draw(test_block.data())), c.r);
        // The draw carries on from the state it was given.
        EXPECT_EQ(hex(ctx_.DT), hex(m.dt));
        EXPECT_EQ(hex(ctx_.last_R), c.r);
        EXPECT_EQ(hex(draw()), hex(m.next()));
    }
}

TEST_F(Generator, UnseededInitUsesTheBaseKeyAndAZeroV) {
    fake_.nanoseconds = 987654321;
    ASSERT_EQ(ZEMKM_PRNG_init(&ctx_), 0);
    expect_initialised({kBaseKey, {}, clock_dt(987654321)});
    EXPECT_TRUE(fake_.property_sets.empty());
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_UNDEFINED);
}

TEST_F(Generator, ClockNanosecondsGoLittleEndianIntoDtBytes8To11) {
    const struct {
        uint32_t ns;
        const char *dt;
    } cases[] = {
        {0, "00000000000000000000000000000000"},
        {1, "00000000000000000100000000000000"},
        {123456789, "000000000000000015cd5b0700000000"},
        {999999999, "0000000000000000ffc99a3b00000000"},
    };
    for (const auto &c : cases) {
        fake_.nanoseconds = c.ns;
        ctx_ = garbage_ctx();
        ASSERT_EQ(ZEMKM_PRNG_init(&ctx_), 0);
        EXPECT_EQ(hex(ctx_.DT), c.dt) << c.ns;
    }
}

// Whole chunks fold, the tail does not; the caller's whole buffer is wiped.
TEST_F(Generator, SeedFolding) {
    for (size_t len : {16u, 32u, 40u, 48u, 65u}) {
        SCOPED_TRACE(len);
        const ByteVec seed = pattern(len, 0x1d);
        ctx_ = garbage_ctx();
        ASSERT_EQ(init(seed), 0);
        EXPECT_TRUE(all_zero(seed_left_.data(), len));
        expect_initialised(folded(seed, fake_.nanoseconds));
    }
}

// The folding rule spelled out for two chunks, and a tail that changes
// nothing: a 40-byte seed leaves the state of its first 32 bytes.
TEST_F(Generator, TwoChunkSeedAndIgnoredTail) {
    const ByteVec seed = pattern(40, 0x61);
    Block k, v;
    for (size_t j = 0; j < 16; ++j) {
        k[j] = kBaseKey[j] ^ seed[j] ^ (j == 0 ? 0 : seed[16 + j]);
        v[j] = j == 0 ? seed[16] : seed[j] ^ seed[16 + j];
    }
    ASSERT_EQ(init(seed), 0);
    expect_key(k);
    EXPECT_EQ(hex(ctx_.V), hex(v));

    const ZEMKM_PRNG_CTX forty = ctx_;
    ctx_ = garbage_ctx();
    ASSERT_EQ(init(ByteVec(seed.begin(), seed.begin() + 32)), 0);
    EXPECT_TRUE(same_ctx(ctx_, forty));
}

TEST_F(Generator, ShortSeedsFoldNothing) {
    for (size_t len = 1; len < 16; ++len) {
        SCOPED_TRACE(len);
        ByteVec seed(len);
        for (size_t i = 0; i < len; ++i) seed[i] = kBaseKey[i] ^ 0x5a;
        ctx_ = garbage_ctx();
        ASSERT_EQ(init(seed), 0);
        EXPECT_TRUE(all_zero(seed_left_.data(), len));
        expect_initialised({kBaseKey, {}, clock_dt(fake_.nanoseconds)});
    }
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_UNDEFINED);
}

TEST_F(Generator, SetSeedIsACompleteReinitialisation) {
    ASSERT_EQ(init(pattern(16, 3)), 0);
    draw();
    ByteVec seed = pattern(32, 9);
    ASSERT_EQ(ZEMKM_PRNG_set_seed(&ctx_, seed.data(), 32), 0);
    EXPECT_TRUE(all_zero(seed.data(), seed.size()));
    expect_initialised(folded(pattern(32, 9), fake_.nanoseconds));
}

TEST_F(Generator, AlikeContextsDrawAlike) {
    const ByteVec seed = pattern(16, 0x42);
    ASSERT_EQ(init(seed), 0);
    std::vector<std::string> first;
    for (int i = 0; i < 5; ++i) first.push_back(hex(draw()));

    ctx_ = garbage_ctx();
    ASSERT_EQ(init(seed), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(hex(draw()), first[i]) << "draw " << i;

    fake_.nanoseconds += 1;
    ASSERT_EQ(init(seed), 0);
    EXPECT_NE(hex(draw()), first[0]) << "another clock reading";
}

TEST_F(Generator, DtCountsBigEndianWithCarryAndWrap) {
    const struct {
        const char *before, *after;
    } cases[] = {
        {"000000000000000000000000000000fe", "000000000000000000000000000000ff"},
        {"00112233445566778899aa00ffffffff", "00112233445566778899aa0100000000"},
        {"00ffffffffffffffffffffffffffffff", "01000000000000000000000000000000"},
        {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before);
        ASSERT_EQ(ZEMKM_PRNG_init(&ctx_), 0);
        const Block dt = block_of(c.before);
        memcpy(ctx_.DT, dt.data(), 16);
        X931Model m{kBaseKey, {}, dt};
        EXPECT_EQ(hex(draw()), hex(m.next()));
        EXPECT_EQ(hex(ctx_.DT), c.after);
    }
}

// A short seed is compared with the unfolded base key: equal to its first
// bytes it fails, one byte off it passes.
TEST_F(Generator, KeySeedTestOnShortSeeds) {
    const struct {
        size_t len;
        bool last_byte_off;
        int rc;
    } cases[] = {{1, false, ZEMKM_E_RNG},
                 {8, false, ZEMKM_E_RNG},
                 {15, false, ZEMKM_E_RNG},
                 {1, true, 0},
                 {8, true, 0},
                 {15, true, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << (c.last_byte_off ? " off" : " equal"));
        zemkm::status::set_status(ZEMKM_STATUS_UNDEFINED);
        ByteVec seed(kBaseKey.begin(), kBaseKey.begin() + static_cast<long>(c.len));
        if (c.last_byte_off) seed.back() ^= 1;
        ctx_ = garbage_ctx();
        EXPECT_EQ(init(seed), c.rc);
        EXPECT_TRUE(all_zero(seed_left_.data(), c.len));
        if (c.rc == 0) continue;
        EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_ERROR_PRNG);
        EXPECT_EQ(status_property(), "error_continuity");
        // Nothing folded, no schedule, no clock: the whole context is zero,
        // and a plain draw from it is refused.
        EXPECT_TRUE(all_zero(&ctx_, sizeof ctx_));
        Block out = filled(kCanary);
        EXPECT_EQ(ZEMKM_PRNG_get16(&ctx_, out.data()), ZEMKM_E_NULL);
        EXPECT_EQ(out, filled(kCanary));
    }
}

TEST_F(Generator, NonNullSeedOfLengthZeroFails) {
    unsigned char seed[1] = {kCanary};
    EXPECT_EQ(_ZEMKM_PRNG_init(&ctx_, seed, 0), ZEMKM_E_RNG);
    EXPECT_EQ(seed[0], kCanary);
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_ERROR_PRNG);
    EXPECT_EQ(status_property(), "error_continuity");

    zemkm::status::set_status(ZEMKM_STATUS_UNDEFINED);
    EXPECT_EQ(_ZEMKM_PRNG_init(&ctx_, nullptr, 0), 0);
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_UNDEFINED);
}

TEST_F(Generator, NullArgumentsTouchNothing) {
    ByteVec seed = pattern(16, 7);
    EXPECT_EQ(_ZEMKM_PRNG_init(nullptr, seed.data(), 16), ZEMKM_E_NULL);
    EXPECT_EQ(seed, pattern(16, 7));
    for (uint32_t len : {1u, 16u, 40u}) {
        EXPECT_EQ(_ZEMKM_PRNG_init(&ctx_, nullptr, len), ZEMKM_E_NULL);
        EXPECT_EQ(ZEMKM_PRNG_set_seed(&ctx_, nullptr, len), ZEMKM_E_NULL);
        EXPECT_TRUE(same_ctx(ctx_, garbage_ctx())) << len;
    }
    EXPECT_EQ(ZEMKM_PRNG_init(nullptr), ZEMKM_E_NULL);

    ASSERT_EQ(ZEMKM_PRNG_init(&ctx_), 0);
    const ZEMKM_PRNG_CTX before = ctx_;
    const ByteVec test_block(48, 0x11);
    Block out = filled(kCanary);
    for (const unsigned char *tb : {static_cast<const unsigned char *>(nullptr), test_block.data()}) {
        EXPECT_EQ(_ZEMKM_PRNG_get16(nullptr, out.data(), tb), ZEMKM_E_NULL);
        EXPECT_EQ(_ZEMKM_PRNG_get16(&ctx_, nullptr, tb), ZEMKM_E_NULL);
    }
    EXPECT_EQ(ZEMKM_PRNG_get16(nullptr, out.data()), ZEMKM_E_NULL);
    EXPECT_EQ(ZEMKM_PRNG_get16(&ctx_, nullptr), ZEMKM_E_NULL);
    EXPECT_EQ(out, filled(kCanary));
    EXPECT_TRUE(same_ctx(ctx_, before));
    EXPECT_TRUE(fake_.property_sets.empty());
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_UNDEFINED);
}

TEST_F(Generator, NeverInitialisedContextIsRefused) {
    memset(&ctx_, 0, sizeof ctx_);
    Block out = filled(kCanary);
    EXPECT_EQ(ZEMKM_PRNG_get16(&ctx_, out.data()), ZEMKM_E_NULL);
    EXPECT_EQ(out, filled(kCanary));
    EXPECT_TRUE(all_zero(&ctx_, sizeof ctx_));
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_UNDEFINED);
}

// A test block that repeats the previous draw's state makes R equal last_R.
// The failure is published only over "undefined" or "ready", and the context
// stays stuck: neither DT nor V moved, so every plain draw repeats R.
TEST_F(Generator, ContinuityFailure) {
    const struct {
        const char *property_before;  // nullptr: no value
        const char *property_after;
    } cases[] = {
        {nullptr, "error_continuity"},
        {"undefined", "error_continuity"},
        {"ready", "error_continuity"},
        {"error_selftest", "error_selftest"},
    };
    const ByteVec test_block = from_hex(
        "00112233445566778899aabbccddeeff"
        "0f0e0d0c0b0a09080706050403020100"
        "2b7e151628aed2a6abf7158809cf4f3c");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.property_before != nullptr ? c.property_before : "no value");
        if (c.property_before != nullptr) zemkm::test::set_status_property(c.property_before);
        else std::filesystem::remove(std::string(getenv("ZEMKM_PROPERTY_DIR")) + "/" + KM_FIPS_PROPERTY_NAME);
        zemkm::status::set_status(ZEMKM_STATUS_UNDEFINED);

        ASSERT_EQ(ZEMKM_PRNG_init(&ctx_), 0);
        const Block first = draw(test_block.data());
        Block out = filled(kCanary);
        EXPECT_EQ(_ZEMKM_PRNG_get16(&ctx_, out.data(), test_block.data()), ZEMKM_E_RNG);
        EXPECT_EQ(out, filled(kCanary));
        EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_ERROR_PRNG);
        EXPECT_EQ(status_property(), c.property_after);
        EXPECT_EQ(hex(ctx_.DT), hex(test_block.data()));
        EXPECT_EQ(hex(ctx_.V), hex(test_block.data() + 16));
        EXPECT_EQ(hex(ctx_.last_R), hex(first));
        EXPECT_EQ(hex(ctx_.R), hex(first));

        const ZEMKM_PRNG_CTX stuck = ctx_;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ZEMKM_PRNG_get16(&ctx_, out.data()), ZEMKM_E_RNG);
            EXPECT_EQ(out, filled(kCanary));
        }
        EXPECT_TRUE(same_ctx(ctx_, stuck));
    }
}

// The test-build hooks that let other tests reach the generator's failure
// paths: a forced continuity failure on the n-th draw, once, and a forced
// key/seed failure for every seeded initialisation while it is on.
TEST_F(Generator, ForcedDrawFailure) {
    ASSERT_EQ(init(pattern(16, 5)), 0);
    X931Model m = folded(pattern(16, 5), fake_.nanoseconds);
    testing_hooks::fail_draw(3);
    EXPECT_EQ(hex(draw()), hex(m.next()));
    EXPECT_EQ(hex(draw()), hex(m.next()));
    Block out = filled(kCanary);
    EXPECT_EQ(ZEMKM_PRNG_get16(&ctx_, out.data()), ZEMKM_E_RNG);
    EXPECT_EQ(out, filled(kCanary));
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_ERROR_PRNG);
    EXPECT_EQ(status_property(), "error_continuity");
    // Fired once; the draw that failed comes next.
    EXPECT_EQ(hex(draw()), hex(m.next()));
    EXPECT_EQ(hex(draw()), hex(m.next()));

    testing_hooks::fail_draw(1);
    testing_hooks::fail_draw(0);
    EXPECT_EQ(hex(draw()), hex(m.next())) << "disarmed";
}

TEST_F(Generator, ForcedKeySeedFailure) {
    testing_hooks::fail_key_seed(true);
    EXPECT_EQ(init(pattern(16, 5)), ZEMKM_E_RNG);
    EXPECT_TRUE(all_zero(seed_left_.data(), 16));
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_ERROR_PRNG);
    EXPECT_EQ(status_property(), "error_continuity");
    EXPECT_EQ(ZEMKM_PRNG_init(&ctx_), 0) << "no seed, no key/seed test";

    testing_hooks::fail_key_seed(false);
    ctx_ = garbage_ctx();
    ASSERT_EQ(init(pattern(16, 5)), 0);
    expect_initialised(folded(pattern(16, 5), fake_.nanoseconds));
}

}  // namespace
