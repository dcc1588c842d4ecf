// SHA-256 through the exported functions only, so that whichever compression
// routine the CPU selects (portable or SHA extensions) is the one under test.
#include <string.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/openssl_hash.h"
#include "zem_km.h"

namespace {

using zemkm::test::bytes_of;
using zemkm::test::ByteVec;
using zemkm::test::from_hex;
using zemkm::test::openssl_sha256_hex;
using zemkm::test::random_below;
using zemkm::test::random_bytes;
using zemkm::test::to_hex;

using Digest = std::array<unsigned char, 32>;

// Hashes `msg` with one Update per entry of `pieces` (the lengths, in order)
// and one more for whatever the pieces leave over.
Digest digest_in_pieces(const ByteVec &msg, const std::vector<size_t> &pieces) {
    ZEMKM_SHA256_CTX ctx;
    ZEMKM_SHA256_Init(&ctx);
    size_t at = 0;
    for (size_t n : pieces) {
        ZEMKM_SHA256_Update(&ctx, msg.data() + at, static_cast<uint32_t>(n));
        at += n;
    }
    ZEMKM_SHA256_Update(&ctx, msg.data() + at, static_cast<uint32_t>(msg.size() - at));
    Digest d;
    ZEMKM_SHA256_Final(&ctx, d.data());
    return d;
}

std::string sha256_hex(const ByteVec &msg) {
    const Digest d = digest_in_pieces(msg, {});
    return to_hex(d.data(), d.size());
}

std::string sha256_bytewise_hex(const ByteVec &msg) {
    const Digest d = digest_in_pieces(msg, std::vector<size_t>(msg.size(), 1));
    return to_hex(d.data(), d.size());
}

bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

// FIPS 180-2, Appendix B (B.1, B.2, B.3); the empty message from CAVP
// SHA256ShortMsg.rsp (Len = 0), so that it is checked even without the files.
TEST(Sha256, PublishedExamples) {
    struct Case {
        const char *piece;
        size_t repeat;  // the message is `piece` this many times, one Update each
        const char *digest;
    } const cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.piece).substr(0, 8) + " x" + std::to_string(c.repeat));
        const size_t piece_len = strlen(c.piece);
        ByteVec msg(piece_len * c.repeat);
        for (size_t at = 0; at < msg.size(); at += piece_len) memcpy(msg.data() + at, c.piece, piece_len);
        EXPECT_EQ(sha256_hex(msg), c.digest);
        const Digest d = digest_in_pieces(msg, std::vector<size_t>(c.repeat, piece_len));
        EXPECT_EQ(to_hex(d.data(), d.size()), c.digest);
    }

    ZEMKM_SHA256_CTX ctx;
    ZEMKM_SHA256_Init(&ctx);
    Digest empty;
    ZEMKM_SHA256_Final(&ctx, empty.data());
    EXPECT_EQ(to_hex(empty.data(), empty.size()), cases[0].digest) << "Init then Final, no Update";
}

struct CavpVector {
    ByteVec msg;
    std::string md;
};

// Reads a CAVP .rsp file of byte-oriented messages (Len = bits, Msg, MD).
std::vector<CavpVector> read_cavp(const std::string &path) {
    std::ifstream in(path);
    std::vector<CavpVector> out;
    size_t bits = 0;
    ByteVec msg;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.rfind("Len = ", 0) == 0) {
            bits = std::stoul(line.substr(6));
        } else if (line.rfind("Msg = ", 0) == 0) {
            msg = from_hex(line.substr(6));
            msg.resize(bits / 8);  // "Len = 0" comes with a placeholder "Msg = 00"
        } else if (line.rfind("MD = ", 0) == 0) {
            out.push_back({msg, line.substr(5)});
        }
    }
    return out;
}

// NIST CAVP SHAVS, SHA256ShortMsg.rsp and SHA256LongMsg.rsp.
TEST(Sha256, CavpMessages) {
    const std::string dir = ZEMKM_SHA2_VECTORS_DIR;
    if (dir.empty()) GTEST_SKIP() << "NIST CAVP SHA-2 files not found; install python3-cryptography-vectors";
    for (const char *file : {"SHA256ShortMsg.rsp", "SHA256LongMsg.rsp"}) {
        const auto vectors = read_cavp(dir + "/" + file);
        ASSERT_GE(vectors.size(), 64U) << file;
        for (size_t i = 0; i < vectors.size(); ++i) {
            SCOPED_TRACE(std::string(file) + " message of " + std::to_string(vectors[i].msg.size()) + " bytes");
            EXPECT_EQ(sha256_hex(vectors[i].msg), vectors[i].md);
            EXPECT_EQ(sha256_bytewise_hex(vectors[i].msg), vectors[i].md);
        }
    }
}

// The lengths where the padding changes shape: one final block up to 55
// bytes past a block boundary, two from 56 to 63, a fresh one at 64.
TEST(Sha256, PaddingBoundaries) {
    std::mt19937 rng(180);
    const ByteVec all = random_bytes(rng, 200);
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 183, 184, 192}) {
        SCOPED_TRACE("length " + std::to_string(len));
        const ByteVec msg(all.begin(), all.begin() + static_cast<ptrdiff_t>(len));
        const std::string want = openssl_sha256_hex(msg.data(), msg.size());
        EXPECT_EQ(sha256_hex(msg), want);
        EXPECT_EQ(sha256_bytewise_hex(msg), want);
    }
}

TEST(Sha256, DigestDoesNotDependOnHowTheInputIsSplit) {
    std::mt19937 rng(2);
    const ByteVec msg = random_bytes(rng, 200);
    const Digest want = digest_in_pieces(msg, {});
    ASSERT_EQ(to_hex(want.data(), want.size()), openssl_sha256_hex(msg.data(), msg.size()));
    EXPECT_EQ(digest_in_pieces(msg, std::vector<size_t>(msg.size(), 1)), want) << "byte by byte";
    for (size_t i = 0; i <= msg.size(); ++i) {
        ASSERT_EQ(digest_in_pieces(msg, {i}), want) << "split at " << i;
    }

    // Three pieces over a shorter message: 63 + 1 + rest, 1 + 64 + 1, ...
    const ByteVec shorter(msg.begin(), msg.begin() + 140);
    const Digest want_shorter = digest_in_pieces(shorter, {});
    for (size_t i = 0; i <= shorter.size(); ++i) {
        for (size_t j = 0; i + j <= shorter.size(); ++j) {
            ASSERT_EQ(digest_in_pieces(shorter, {i, j}), want_shorter) << "pieces " << i << " + " << j;
        }
    }
}

TEST(Sha256, MatchesOpenSslOnRandomInput) {
    std::mt19937 rng(5489);
    for (int round = 0; round < 300; ++round) {
        const size_t len = random_below(rng, 3000);
        const size_t offset = random_below(rng, 8);  // input pointers need no alignment
        const ByteVec raw = random_bytes(rng, offset + len);
        const ByteVec msg(raw.begin() + static_cast<ptrdiff_t>(offset), raw.end());

        ZEMKM_SHA256_CTX ctx;
        ZEMKM_SHA256_Init(&ctx);
        for (size_t at = 0; at < len;) {
            const size_t n = std::min(len - at, random_below(rng, 200));
            ZEMKM_SHA256_Update(&ctx, raw.data() + offset + at, static_cast<uint32_t>(n));
            at += n;
        }
        Digest d;
        ZEMKM_SHA256_Final(&ctx, d.data());
        ASSERT_EQ(to_hex(d.data(), d.size()), openssl_sha256_hex(msg.data(), msg.size()))
            << "round " << round << ", " << len << " bytes at offset " << offset;
    }
}

TEST(Sha256, InitStartsAFreshMessage) {
    // FIPS 180-2, 5.3.2: the initial hash value H(0).
    const uint32_t h0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    ZEMKM_SHA256_CTX ctx;
    memset(&ctx, 0xa5, sizeof ctx);
    ZEMKM_SHA256_Init(&ctx);
    EXPECT_EQ(memcmp(ctx.state, h0, sizeof h0), 0);
    EXPECT_EQ(ctx.bitcount, 0U);
    EXPECT_TRUE(all_zero(ctx.buffer, sizeof ctx.buffer));
}

TEST(Sha256, IgnoredArgumentsChangeNothing) {
    const ByteVec msg = bytes_of(std::string(70, 'x'));
    ZEMKM_SHA256_CTX ctx;
    ZEMKM_SHA256_Init(&ctx);
    ZEMKM_SHA256_Update(&ctx, msg.data(), 70);  // 6 bytes left waiting
    ZEMKM_SHA256_CTX before;
    memcpy(&before, &ctx, sizeof ctx);

    ZEMKM_SHA256_Update(&ctx, msg.data(), 0);
    ZEMKM_SHA256_Update(&ctx, nullptr, 5);
    ZEMKM_SHA256_Update(&ctx, nullptr, 0);
    ZEMKM_SHA256_Transform(&ctx, nullptr);
    EXPECT_EQ(memcmp(&ctx, &before, sizeof ctx), 0) << "the context changed";

    ZEMKM_SHA256_Init(nullptr);
    ZEMKM_SHA256_Update(nullptr, msg.data(), 5);
    ZEMKM_SHA256_Transform(nullptr, msg.data());
    unsigned char digest[32];
    memset(digest, 0x5a, sizeof digest);
    ZEMKM_SHA256_Final(nullptr, digest);
    EXPECT_EQ(std::vector<unsigned char>(digest, digest + 32), std::vector<unsigned char>(32, 0x5a));

    ZEMKM_SHA256_Final(&ctx, digest);
    EXPECT_EQ(to_hex(digest, 32), openssl_sha256_hex(msg.data(), msg.size()));
}

TEST(Sha256, FinalLeavesEveryByteOfTheContextZero) {
    std::mt19937 rng(7);
    const ByteVec msg = random_bytes(rng, 200);
    for (size_t len : {0, 5, 55, 56, 63, 64, 130}) {
        for (bool with_digest : {true, false}) {
            SCOPED_TRACE("length " + std::to_string(len) + (with_digest ? ", digest" : ", null digest"));
            ZEMKM_SHA256_CTX ctx;
            ZEMKM_SHA256_Init(&ctx);
            ZEMKM_SHA256_Update(&ctx, msg.data(), static_cast<uint32_t>(len));
            unsigned char out[40];
            memset(out, 0xee, sizeof out);
            ZEMKM_SHA256_Final(&ctx, with_digest ? out : nullptr);
            EXPECT_TRUE(all_zero(&ctx, sizeof ctx));
            if (with_digest) {
                EXPECT_EQ(to_hex(out, 32), openssl_sha256_hex(msg.data(), len));
                EXPECT_EQ(ByteVec(out + 32, out + 40), ByteVec(8, 0xee)) << "wrote past the digest";
            }
        }
    }
}

// A message past 2^32 bits (512 MiB) takes too long to hash here, so each
// case starts from a context that has "absorbed" that much already: the same
// chaining words, pending bytes and bit count are given to OpenSSL's context
// (Nl/Nh), both absorb the same input, and their digests must agree. The bit
// count itself is checked by its arithmetic.
TEST(Sha256, BitCountCarriesIntoTheHighWord) {
    constexpr uint64_t k32 = uint64_t{1} << 32;
    struct Case {
        uint64_t bits_before;
        size_t len;
    } const cases[] = {
        {k32 - 8, 1},           // completes a block and lands exactly on 2^32
        {k32 - 8, 2},           // carry while filling the waiting block
        {k32 - 8 * 56, 100},    // waiting block of 8 bytes completed, 44 left over
        {k32 - 512, 64},        // carry in the whole-block path
        {k32 - 1536, 200},      // three whole blocks across the carry, 8 left over
        {k32 + 8 * 40, 20},     // high word already set: two padding blocks
        {3 * k32 - 8 * 3, 60},  // high word 2 before, 3 after
    };
    std::mt19937 rng(32);
    for (const Case &c : cases) {
        SCOPED_TRACE("bit count " + std::to_string(c.bits_before) + " + " + std::to_string(c.len) + " bytes");
        const unsigned fill = static_cast<unsigned>((c.bits_before / 8) % 64);
        const ByteVec pending = random_bytes(rng, 64);  // the first `fill` bytes wait
        const ByteVec input = random_bytes(rng, c.len);

        ZEMKM_SHA256_CTX ours;
        ZEMKM_SHA256_Init(&ours);
        for (auto &w : ours.state) w = static_cast<uint32_t>(rng());
        ours.bitcount = c.bits_before;
        memcpy(ours.buffer, pending.data(), fill);

        SHA256_CTX theirs;
        SHA256_Init(&theirs);
        memcpy(theirs.h, ours.state, sizeof theirs.h);
        theirs.Nl = static_cast<SHA_LONG>(c.bits_before);
        theirs.Nh = static_cast<SHA_LONG>(c.bits_before >> 32);
        memcpy(theirs.data, pending.data(), fill);
        theirs.num = fill;

        ZEMKM_SHA256_Update(&ours, input.data(), static_cast<uint32_t>(c.len));
        SHA256_Update(&theirs, input.data(), c.len);
        const uint64_t bits_after = c.bits_before + 8 * uint64_t{c.len};
        EXPECT_EQ(ours.bitcount, bits_after);
        ASSERT_EQ((uint64_t{theirs.Nh} << 32) | theirs.Nl, bits_after) << "the oracle was set up wrong";

        unsigned char a[32], b[32];
        ZEMKM_SHA256_Final(&ours, a);
        SHA256_Final(b, &theirs);
        EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
    }
}

TEST(Sha256, TransformIsOneCompression) {
    std::mt19937 rng(64);
    const ByteVec raw = random_bytes(rng, 65);
    const unsigned char *block = raw.data() + 1;  // deliberately unaligned

    ZEMKM_SHA256_CTX ours;
    ZEMKM_SHA256_Init(&ours);
    SHA256_CTX theirs;
    SHA256_Init(&theirs);
    ZEMKM_SHA256_Transform(&ours, block);
    SHA256_Transform(&theirs, block);
    EXPECT_EQ(memcmp(ours.state, theirs.h, sizeof ours.state), 0);
    EXPECT_EQ(ours.bitcount, 0U);

    // From any chaining value, and the bit count is left alone.
    for (auto &w : ours.state) w = static_cast<uint32_t>(rng());
    memcpy(theirs.h, ours.state, sizeof theirs.h);
    ours.bitcount = 8 * 1234;
    ZEMKM_SHA256_Transform(&ours, block);
    SHA256_Transform(&theirs, block);
    EXPECT_EQ(memcmp(ours.state, theirs.h, sizeof ours.state), 0);
    EXPECT_EQ(ours.bitcount, 8U * 1234);
}

}  // namespace
