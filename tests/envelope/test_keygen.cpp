// Key buffers and fresh key material: the seed read from a scripted entropy
// device, the three generator blocks checked against an OpenSSL X9.31, and
// what each failure leaves behind.
#include <string.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rng/seed_health.h"
#include "rng/x931.h"
#include "status/status.h"
#include "support/bytes.h"
#include "support/fake_platform.h"
#include "support/oracle.h"
#include "support/temp_dir.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace {

using zemkm::test::EntropyRead;
using zemkm::test::FakePlatform;
namespace oracle = zemkm::test::oracle;

using zemkm::test::kCanary;

const oracle::Block kSeed = {0x8e, 0x11, 0x2c, 0x73, 0xd4, 0x05, 0x96, 0xe7,
                             0x38, 0x49, 0xfa, 0x6b, 0xbc, 0x0d, 0x5e, 0xaf};

std::string seed_bytes(size_t from, size_t to) {
    return std::string(reinterpret_cast<const char *>(kSeed.data()) + from, to - from);
}

EntropyRead piece(size_t from, size_t to) { return {static_cast<ssize_t>(to - from), seed_bytes(from, to)}; }
EntropyRead empty() { return {0, ""}; }
EntropyRead error() { return {-1, ""}; }

class KeyGeneration : public ::testing::Test {
protected:
    KeyGeneration() { dek_.fill(kCanary), salt_.fill(kCanary); }

    int generate() { return generate_dek_salt(dek_.data(), salt_.data()); }

    // The DEK's halves and the salt, in drawing order.
    std::array<oracle::Block, 3> drawn() const {
        std::array<oracle::Block, 3> out;
        memcpy(out[0].data(), dek_.data(), 16);
        memcpy(out[1].data(), dek_.data() + 16, 16);
        memcpy(out[2].data(), salt_.data(), 16);
        return out;
    }
    static bool untouched(const oracle::Block &b) { return b == filled(); }
    static oracle::Block filled() {
        oracle::Block b;
        b.fill(kCanary);
        return b;
    }

    FakePlatform fake_;
    std::array<unsigned char, 32> dek_;
    oracle::Block salt_;
};

TEST_F(KeyGeneration, PiecesLandInOrderInTheSeed) {
    fake_.reads = {piece(0, 5), empty(), piece(5, 16)};
    fake_.nanoseconds = 987654321;
    ASSERT_EQ(generate(), 0);
    EXPECT_EQ(drawn(), oracle::generator_blocks(kSeed, 987654321));
    // Each read asks for what is still missing.
    EXPECT_EQ(fake_.read_lengths, (std::vector<size_t>{16, 11, 11}));
    EXPECT_EQ(fake_.device_path, ZEMKM_ENTROPY_PATH);
    EXPECT_EQ(fake_.device_opens, 1);
    EXPECT_EQ(fake_.device_closes, 1);
}

// Zero-length reads are counted over the whole call, not in a row: the tenth
// fails.
TEST_F(KeyGeneration, ReadScripts) {
    const std::vector<EntropyRead> nine_empty(9, empty());
    auto with = [](std::vector<EntropyRead> head, std::initializer_list<EntropyRead> tail) {
        head.insert(head.end(), tail);
        return head;
    };
    const struct {
        const char *what;
        std::vector<EntropyRead> script;
        int rc;
    } cases[] = {
        {"all at once", {piece(0, 16)}, 0},
        {"one byte at a time",
         {piece(0, 1), piece(1, 2), piece(2, 3), piece(3, 4), piece(4, 5), piece(5, 6), piece(6, 7), piece(7, 8),
          piece(8, 9), piece(9, 10), piece(10, 11), piece(11, 12), piece(12, 13), piece(13, 14), piece(14, 15),
          piece(15, 16)},
         0},
        {"nine empty reads, then the data", with(nine_empty, {piece(0, 16)}), 0},
        {"nine empty reads spread between pieces",
         {piece(0, 3), empty(), empty(), empty(), empty(), piece(3, 9), empty(), empty(), empty(), empty(), empty(),
          piece(9, 16)},
         0},
        {"the tenth empty read", with(nine_empty, {empty()}), ZEMKM_E_ENTROPY},
        {"the tenth empty read after a piece",
         {empty(), empty(), empty(), empty(), piece(0, 6), empty(), empty(), empty(), empty(), empty(), empty()},
         ZEMKM_E_ENTROPY},
        {"a read error at once", {error()}, ZEMKM_E_ENTROPY},
        {"a read error after a partial read", {piece(0, 7), error()}, ZEMKM_E_ENTROPY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zemkm::rng::testing::forget_previous_seed();  // every row delivers the same seed
        fake_.reads.assign(c.script.begin(), c.script.end());
        fake_.read_lengths.clear();
        fake_.device_opens = fake_.device_closes = 0;
        dek_.fill(kCanary), salt_.fill(kCanary);

        ASSERT_EQ(generate(), c.rc);
        // No read is retried or added: the script is used up exactly.
        EXPECT_EQ(fake_.read_lengths.size(), c.script.size());
        EXPECT_TRUE(fake_.reads.empty());
        EXPECT_EQ(fake_.device_opens, 1);
        EXPECT_EQ(fake_.device_closes, 1);
        if (c.rc == 0) {
            EXPECT_EQ(drawn(), oracle::generator_blocks(kSeed, fake_.nanoseconds));
        } else {
            for (const oracle::Block &b : drawn()) EXPECT_TRUE(untouched(b));
        }
    }
}

TEST_F(KeyGeneration, OpenFailureWritesNothing) {
    fake_.open_fails = true;
    EXPECT_EQ(generate(), ZEMKM_E_ENTROPY);
    EXPECT_EQ(fake_.device_opens, 1);
    EXPECT_TRUE(fake_.read_lengths.empty());
    EXPECT_EQ(fake_.device_closes, 0);
    for (const oracle::Block &b : drawn()) EXPECT_TRUE(untouched(b));
}

// An entropy path that names a FIFO, a directory or a socket fails at once
// (the open of a FIFO would wait for a writer for ever); in this test build a
// regular file serves, as a character device does (the shipped library
// refuses it: see the library's tests).
TEST_F(KeyGeneration, OnlyADeviceOrARegularFileServes) {
    zemkm::test::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, dir.path()}) {
        SCOPED_TRACE(path);
        fake_.device_file = path;
        EXPECT_EQ(generate(), ZEMKM_E_ENTROPY);
        for (const oracle::Block &b : drawn()) EXPECT_TRUE(untouched(b));
    }
    fake_.device_file = dir.file("seed");
    zemkm::test::write_file(fake_.device_file, seed_bytes(0, 16));
    EXPECT_EQ(generate(), 0);
    EXPECT_EQ(drawn(), oracle::generator_blocks(kSeed, fake_.nanoseconds));
}

// A device stuck on one value (/dev/zero bound over the entropy device), on
// few values, or one that repeats its last seed delivers no entropy:
// ZEMKM_E_ENTROPY, with the outputs unwritten and nothing published, as for
// a device that cannot be read. A seed that merely shares bytes with the one
// before serves, and so does one with a byte value in five places.
TEST_F(KeyGeneration, StuckOrRepeatingSeedsAreRefused) {
    zemkm::test::TempDir dir;
    const std::string seed_a = seed_bytes(0, 16), seed_b = seed_bytes(8, 16) + seed_bytes(0, 8);
    const std::string five_alike = std::string(5, 'q') + seed_bytes(0, 11);
    std::string six_alike = seed_a;
    for (const size_t at : {0, 3, 6, 9, 12, 15}) six_alike[at] = '\x5e';  // 0x5e is also seed_a's byte 14
    six_alike[14] = 'x';
    const struct {
        const char *what;
        std::vector<std::string> seeds;  // read by successive calls
        std::vector<int> rcs;
    } cases[] = {
        {"sixteen zero bytes", {std::string(16, '\0')}, {ZEMKM_E_ENTROPY}},
        {"sixteen 0xff bytes", {std::string(16, '\xff')}, {ZEMKM_E_ENTROPY}},
        {"the same seed twice", {seed_a, seed_a}, {0, ZEMKM_E_ENTROPY}},
        {"the same seed again after a refusal", {seed_a, seed_a, seed_a}, {0, ZEMKM_E_ENTROPY, ZEMKM_E_ENTROPY}},
        {"a seed back after another one", {seed_a, seed_b, seed_a}, {0, 0, 0}},
        {"fifteen equal bytes and one other", {std::string(15, 'b') + 'c'}, {ZEMKM_E_ENTROPY}},
        {"one value in six places, spread", {six_alike}, {ZEMKM_E_ENTROPY}},
        {"one value in six places, together", {std::string(6, '\0') + seed_bytes(0, 10)}, {ZEMKM_E_ENTROPY}},
        {"two values filling every place", {std::string(8, 'a') + std::string(8, 'b')}, {ZEMKM_E_ENTROPY}},
        {"one value in five places", {five_alike}, {0}},
        {"a crowded seed is not remembered",
         {seed_a, std::string(6, 'z') + seed_bytes(0, 10), seed_a},
         {0, ZEMKM_E_ENTROPY, ZEMKM_E_ENTROPY}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zemkm::rng::testing::forget_previous_seed();
        zemkm::test::set_status_property("ready");
        zemkm::status::set_status(ZEMKM_STATUS_READY);
        fake_.property_sets.clear();
        for (size_t i = 0; i < c.seeds.size(); ++i) {
            fake_.device_file = dir.file("device");
            zemkm::test::write_file(fake_.device_file, c.seeds[i]);
            dek_.fill(kCanary), salt_.fill(kCanary);
            EXPECT_EQ(generate(), c.rcs[i]) << "call " << i;
            if (c.rcs[i] != 0) {
                for (const oracle::Block &b : drawn()) EXPECT_TRUE(untouched(b));
            }
        }
        EXPECT_TRUE(fake_.property_sets.empty());
        EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_READY);
        EXPECT_EQ(zemkm::test::status_property(), "ready");
    }
}

TEST_F(KeyGeneration, NullOutputsAreRefusedBeforeTheDeviceOpens) {
    EXPECT_EQ(generate_dek_salt(nullptr, salt_.data()), ZEMKM_E_NULL);
    EXPECT_EQ(generate_dek_salt(dek_.data(), nullptr), ZEMKM_E_NULL);
    EXPECT_EQ(fake_.device_opens, 0);
    for (const oracle::Block &b : drawn()) EXPECT_TRUE(untouched(b));
}

TEST_F(KeyGeneration, CallsDrawOnIndependentlySeededGenerators) {
    oracle::Block other = kSeed;
    other[0] ^= 0x80;  // byte 0 feeds only the key, bytes 1..15 both key and V
    fake_.reads = {piece(0, 16), {16, std::string(reinterpret_cast<const char *>(other.data()), 16)}};
    ASSERT_EQ(generate(), 0);
    EXPECT_EQ(drawn(), oracle::generator_blocks(kSeed, fake_.nanoseconds));
    ASSERT_EQ(generate(), 0);
    EXPECT_EQ(drawn(), oracle::generator_blocks(other, fake_.nanoseconds));
}

// A generator failure stops the drawing: the blocks before it are written,
// the rest are not, and the module reports the continuity error.
TEST_F(KeyGeneration, GeneratorFailureStopsAtTheFailingBlock) {
    for (unsigned failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE("draw " + std::to_string(failing) + " fails");
        zemkm::test::set_status_property("ready");
        zemkm::status::set_status(ZEMKM_STATUS_READY);
        dek_.fill(kCanary), salt_.fill(kCanary);
        zemkm::rng::testing::forget_previous_seed();
        fake_.reads = {piece(0, 16)};
        zemkm::rng::testing::fail_draw(failing);

        ASSERT_EQ(generate(), ZEMKM_E_RNG);
        const auto expected = oracle::generator_blocks(kSeed, fake_.nanoseconds);
        const auto blocks = drawn();
        for (unsigned b = 0; b < 3; ++b) {
            if (b + 1 < failing) {
                EXPECT_EQ(blocks[b], expected[b]) << "block " << b;
            } else {
                EXPECT_TRUE(untouched(blocks[b])) << "block " << b;
            }
        }
        EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_ERROR_PRNG);
        EXPECT_EQ(zemkm::test::status_property(), "error_continuity");
    }
}

TEST_F(KeyGeneration, KeySeedFailureWritesNothing) {
    fake_.reads = {piece(0, 16)};
    zemkm::rng::testing::fail_key_seed(true);
    EXPECT_EQ(generate(), ZEMKM_E_RNG);
    for (const oracle::Block &b : drawn()) EXPECT_TRUE(untouched(b));
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_ERROR_PRNG);
}

TEST(KeyBuffers, AllocateAndRelease) {
    unsigned char *dek = alloc_DEK();
    ASSERT_NE(dek, nullptr);
    memset(dek, 0xA5, ZEMKM_DEK_SIZE);  // all 32 bytes are the caller's
    free_DEK(dek);
    free_DEK(nullptr);
}

}  // namespace
