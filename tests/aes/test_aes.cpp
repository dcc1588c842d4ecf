// The AES block cipher against FIPS-197's worked examples, NIST's CAVP ECB
// files and OpenSSL, plus the argument rules of the four operations: every
// test runs once on each routine, the exported functions switched to it.
#include <string.h>

#include <array>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/aes_routines.h"
#include "support/bytes.h"
#include "support/openssl_aes.h"
#include "support/openssl_hash.h"
#include "zem_km.h"

namespace {

using zemkm::test::Block;
using zemkm::test::ByteVec;
using zemkm::test::from_hex;
using zemkm::test::openssl_aes;
using zemkm::test::random_bytes;
using zemkm::test::to_hex;

using BlockOp = void (*)(const unsigned char *, unsigned char *, const ZEMKM_AES_KEY *);
using SetupOp = int (*)(const unsigned char *, int, ZEMKM_AES_KEY *);

// A set-up and the block operation that takes its records.
struct Direction {
    SetupOp setup;
    BlockOp op;
};
// The pairs must stay matched: the two set-ups write different round keys into the same record
// type, and the block operations return nothing that could report a mix-up.
const Direction kDirections[] = {{ZEMKM_AES_set_encrypt_key, ZEMKM_AES_encrypt},
                                 {ZEMKM_AES_set_decrypt_key, ZEMKM_AES_decrypt}};

using zemkm::test::kCanary;

// `n` round-key words as hex, most significant byte first, `sep` between them.
std::string words_hex(const uint32_t *w, size_t n, const char *sep = " ") {
    std::string s;
    // Eight hex digits and the terminating null.
    char buf[9];
    for (size_t i = 0; i < n; ++i) {
        // Prints the word's value, not its bytes in memory, so the text is the same on either byte
        // order; the zero padding keeps each word at eight digits.
        snprintf(buf, sizeof buf, "%08x", w[i]);
        if (i != 0) s += sep;
        s += buf;
    }
    return s;
}

// Derives the bit count from the key's length, so 16 bytes ask for 128 bits. The record is zeroed
// first, which gives the words that a shorter key leaves unwritten a known value. A failed set-up
// is reported but does not stop the test.
ZEMKM_AES_KEY schedule(SetupOp setup, const ByteVec &key) {
    ZEMKM_AES_KEY k;
    memset(&k, 0, sizeof k);
    EXPECT_EQ(setup(key.data(), static_cast<int>(8 * key.size()), &k), 0);
    return k;
}

// Handles a single block: `in` must have 16 readable bytes, and callers with longer data step
// through it themselves.
Block run(BlockOp op, const ZEMKM_AES_KEY &k, const unsigned char *in) {
    Block out;
    op(in, out.data(), &k);
    return out;
}

std::string run_hex(BlockOp op, const ZEMKM_AES_KEY &k, const ByteVec &in) {
    const Block out = run(op, k, in.data());
    return to_hex(out.data(), out.size());
}

Block filled(unsigned char b) {
    Block x;
    x.fill(b);
    return x;
}

// Compares the whole record, round count and unused tail words included, so a stray write anywhere
// in it shows.
bool same_record(const ZEMKM_AES_KEY &a, const ZEMKM_AES_KEY &b) { return memcmp(&a, &b, sizeof a) == 0; }

// A record that looks used: the 256-bit schedule of a key of ascending bytes.
ZEMKM_AES_KEY used_record() {
    ByteVec key(32);
    // Bytes 0x40 to 0x5f. A 32-byte key expands to 4 * 15 = 60 words, so there is no unwritten
    // tail that a later check could mistake for a preserved one.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x40 + i);
    return schedule(ZEMKM_AES_set_encrypt_key, key);
}

using AesKeyExpansion = zemkm::test::OnEachAesRoutine;
using AesBlock = zemkm::test::OnEachAesRoutine;
using AesKeySetup = zemkm::test::OnEachAesRoutine;

// FIPS-197 Appendix A.1, A.2 and A.3: the whole key expansion, w[0] onwards.
TEST_P(AesKeyExpansion, Fips197AppendixA) {
    struct Case {
        const char *key;
        int rounds;
        const char *words;
    } const cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", 10,
         "2b7e1516 28aed2a6 abf71588 09cf4f3c a0fafe17 88542cb1 23a33939 2a6c7605 f2c295f2 7a96b943 5935807a "
         "7359f67f 3d80477d 4716fe3e 1e237e44 6d7a883b ef44a541 a8525b7f b671253b db0bad00 d4d1c6f8 7c839d87 "
         "caf2b8bc 11f915bc 6d88a37a 110b3efd dbf98641 ca0093fd 4e54f70e 5f5fc9f3 84a64fb2 4ea6dc4f ead27321 "
         "b58dbad2 312bf560 7f8d292f ac7766f3 19fadc21 28d12941 575c006e d014f9a8 c9ee2589 e13f0cc8 b6630ca6"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 12,
         "8e73b0f7 da0e6452 c810f32b 809079e5 62f8ead2 522c6b7b fe0c91f7 2402f5a5 ec12068e 6c827f6b 0e7a95b9 "
         "5c56fec2 4db7b4bd 69b54118 85a74796 e92538fd e75fad44 bb095386 485af057 21efb14f a448f6d9 4d6dce24 "
         "aa326360 113b30e6 a25e7ed5 83b1cf9a 27f93943 6a94f767 c0a69407 d19da4e1 ec1786eb 6fa64971 485f7032 "
         "22cb8755 e26d1352 33f0b7b3 40beeb28 2f18a259 6747d26b 458c553e a7e1466c 9411f1df 821f750a ad07d753 "
         "ca400538 8fcc5006 282d166a bc3ce7b5 e98ba06f 448c773c 8ecc7204 01002202"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 14,
         "603deb10 15ca71be 2b73aef0 857d7781 1f352c07 3b6108d7 2d9810a3 0914dff4 9ba35411 8e6925af a51a8b5f "
         "2067fcde a8b09c1a 93d194cd be49846e b75d5b9a d59aecb8 5bf3c917 fee94248 de8ebe96 b5a9328a 2678a647 "
         "98312229 2f6c79b3 812c81ad dadf48ba 24360af2 fab8b464 98c5bfc9 bebd198e 268c3ba7 09e04214 68007bac "
         "b2df3316 96e939e4 6c518d80 c814e204 76a9fb8a 5025c02d 59c58239 de136967 6ccc5a71 fa256395 9674ee15 "
         "5886ca5d 2e2f31d7 7e0af1fa 27cf73c3 749c47ab 18501dda e2757e4f 7401905a cafaaae3 e4d59b34 9adf6ace "
         "bd10190d fe4890d1 e6188d0b 046df344 706c631e"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const ZEMKM_AES_KEY k = schedule(ZEMKM_AES_set_encrypt_key, from_hex(c.key));
        EXPECT_EQ(k.rounds, c.rounds);
        // The count comes from the expected rounds, not from the record, so a wrong k.rounds
        // cannot change how much is read: 44, 52 or 60 words for 10, 12 or 14 rounds.
        EXPECT_EQ(words_hex(k.rd_key, 4 * (c.rounds + 1)), c.words);
    }
}

// FIPS-197 Appendix C.1, C.2 and C.3. `inverse_keys` are the round keys that
// the equivalent inverse cipher listing gives (round[r].ik_sch, r = 0 first).
struct AppendixC {
    const char *key;
    const char *ciphertext;
    // One entry for each round key, thus rounds + 1 of them: 11, 13 and 15. Tests below derive the
    // round count and the number of used words from this size, so a list must be complete.
    std::vector<const char *> inverse_keys;
};

const char *const kAppendixCPlaintext = "00112233445566778899aabbccddeeff";

const AppendixC kAppendixC[] = {
    {"000102030405060708090a0b0c0d0e0f",
     "69c4e0d86a7b0430d8cdb78070b4c55a",
     {"13111d7fe3944a17f307a78b4d2b30c5", "13aa29be9c8faff6f770f58000f7bf03", "1362a4638f2586486bff5a76f7874a83",
      "8d82fc749c47222be4dadc3e9c7810f5", "72e3098d11c5de5f789dfe1578a2cccb", "2ec410276326d7d26958204a003f32de",
      "a8a2f5044de2c7f50a7ef79869671294", "c7c6e391e54032f1479c306d6319e50c", "a0db02992286d160a2dc029c2485d561",
      "8c56dff0825dd3f9805ad3fc8659d7fd", "000102030405060708090a0b0c0d0e0f"}},
    {"000102030405060708090a0b0c0d0e0f1011121314151617",
     "dda97ca4864cdfe06eaf70a0ec0d7191",
     {"a4970a331a78dc09c418c271e3a41d5d", "d6bebd0dc209ea494db073803e021bb9", "8fb999c973b26839c7f9d89d85c68c72",
      "f77d6ec1423f54ef5378317f14b75744", "1147659047cf663b9b0ece8dfc0bf1f0", "dcc1a8b667053f7dcc5c194ab5423a2e",
      "c6deb0ab791e2364a4055fbe568803ab", "dd1b7cdaf28d5c158a49ab1dbbc497cb", "78c4f708318d3cd69655b701bfc093cf",
      "60dcef10299524ce62dbef152f9620cf", "4b4ecbdb4d4dcfda5752d7c74949cbde", "1a1f181d1e1b1c194742c7d74949cbde",
      "000102030405060708090a0b0c0d0e0f"}},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089",
     {"24fc79ccbf0979e9371ac23c6d68de36", "34f1d1ffbfceaa2ffce9e25f2558016e", "5e1648eb384c350a7571b746dc80e684",
      "c8a305808b3f7bd043274870d9b1e331", "b5708e13665a7de14d3d824ca9f151c2", "74da7ba3439c7e50c81833a09a96ab41",
      "3ca69715d32af3f22b67ffade4ccd38e", "f85fc4f3374605f38b844df0528e98e1", "de69409aef8c64e7f84d0c5fcfab2c23",
      "aed55816cf19c100bcc24803d90ad511", "15c668bd31e5247d17c168b837e6207c", "7fd7850f61cc991673db890365c89d12",
      "2a2840c924234cc026244cc5202748c4", "1a1f181d1e1b1c191217101516131411", "000102030405060708090a0b0c0d0e0f"}},
};

// Decryption starts from the published ciphertext, not from what encryption just produced, so two
// errors that cancel out in a round trip would still be caught.
TEST_P(AesBlock, Fips197AppendixCBothDirections) {
    for (const AppendixC &c : kAppendixC) {
        SCOPED_TRACE(c.key);
        const ByteVec key = from_hex(c.key);
        EXPECT_EQ(run_hex(ZEMKM_AES_encrypt, schedule(ZEMKM_AES_set_encrypt_key, key), from_hex(kAppendixCPlaintext)),
                  c.ciphertext);
        EXPECT_EQ(run_hex(ZEMKM_AES_decrypt, schedule(ZEMKM_AES_set_decrypt_key, key), from_hex(c.ciphertext)),
                  kAppendixCPlaintext);
    }
}

// Pins the layout of a decryption record, not only its results: round keys stand in the order in
// which decryption applies them. The first is the last encryption round key, the last is the start
// of the cipher key, and those between have been through InvMixColumns.
TEST_P(AesKeyExpansion, DecryptionRecordHoldsEquivalentInverseRoundKeys) {
    for (const AppendixC &c : kAppendixC) {
        SCOPED_TRACE(c.key);
        const ZEMKM_AES_KEY k = schedule(ZEMKM_AES_set_decrypt_key, from_hex(c.key));
        // Must be an ASSERT: the loop below indexes the record by the size of the expected list.
        // For the 128-bit key, 10 + 1 has to equal 11.
        ASSERT_EQ(k.rounds + 1, static_cast<int>(c.inverse_keys.size()));
        for (size_t r = 0; r < c.inverse_keys.size(); ++r) {
            // Round r starts at word 4 * r, so round 2 is words 8 to 11. The empty separator joins
            // them into the 32 digits of the listing.
            EXPECT_EQ(words_hex(k.rd_key + 4 * r, 4, ""), c.inverse_keys[r]) << "round " << r;
        }
    }
}

// NIST CAVP AESAVS response files for ECB (KAT: GFSbox, KeySbox, VarKey,
// VarTxt; MMT), as Debian's python3-cryptography-vectors ships them. Every
// case is run in both directions, whichever section it stands in; MMT cases
// hold several blocks, each enciphered on its own. The records are also run
// through every routine's block functions.
TEST_P(AesBlock, CavpEcbFiles) {
    const std::string dir = ZEMKM_AES_VECTORS_DIR;
    // Only an unset directory skips the test. Once a directory is configured, a file missing from
    // it is a failure, so a partial installation cannot pass unnoticed.
    if (dir.empty()) GTEST_SKIP() << "NIST's CAVP AES ECB files (python3-cryptography-vectors) are not installed";
    int files = 0;
    int cases = 0;
    for (const char *kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
        for (const char *bits : {"128", "192", "256"}) {
            const std::string name = std::string("ECB") + kind + bits + ".rsp";
            std::ifstream in(dir + "/" + name);
            if (!in) {
                ADD_FAILURE() << name << " is missing from " << dir;
                // Goes on to the remaining files, so that one run names all that are missing.
                continue;
            }
            ++files;
            std::string line, count, key, plain, cipher;
            while (std::getline(in, line)) {
                // getline removes the line feed only; a carriage return left on the end would
                // become part of the hex value.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const size_t eq = line.find(" = ");
                // Passes over blank lines and the section headings, which carry no value.
                if (eq == std::string::npos) continue;
                const std::string field = line.substr(0, eq);
                const std::string value = line.substr(eq + 3);
                // The comma operators put all four actions under the one condition. Clearing the
                // fields keeps values of an incomplete case from being combined with those of the
                // next.
                if (field == "COUNT") count = value, key.clear(), plain.clear(), cipher.clear();
                if (field == "KEY") key = value;
                if (field == "PLAINTEXT") plain = value;
                if (field == "CIPHERTEXT") cipher = value;
                // The case runs on whichever of the three fields arrives last, so the parser need
                // not know whether the plaintext or the ciphertext is listed first.
                if (key.empty() || plain.empty() || cipher.empty()) continue;

                SCOPED_TRACE(name + " COUNT " + count);
                const ByteVec k = from_hex(key), p = from_hex(plain), c = from_hex(cipher);
                // The loop is bounded by p.size() but also reads `c`, so unequal lengths must end
                // the test here.
                ASSERT_EQ(p.size(), c.size());
                const ZEMKM_AES_KEY ek = schedule(ZEMKM_AES_set_encrypt_key, k);
                const ZEMKM_AES_KEY dk = schedule(ZEMKM_AES_set_decrypt_key, k);
                // `at` counts bytes, and each byte is two hex digits: the second block, at = 16,
                // is compared with the 32 digits from position 32.
                for (size_t at = 0; at < p.size(); at += 16) {
                    EXPECT_EQ(to_hex(run(ZEMKM_AES_encrypt, ek, p.data() + at).data(), 16), cipher.substr(2 * at, 32));
                    EXPECT_EQ(to_hex(run(ZEMKM_AES_decrypt, dk, c.data() + at).data(), 16), plain.substr(2 * at, 32));
                    // The same records under every routine's block functions.
                    for (const std::string &other : zemkm::test::kAesRoutineNames) {
                        // Bypasses the exported functions, so records set up by the routine under
                        // test are also read by the others. A routine that this build or CPU lacks
                        // comes back as null and is passed over.
                        const zemkm::aes::Routines *r = zemkm::test::aes_routine_named(other);
                        if (r == nullptr) continue;
                        Block out;
                        r->encrypt(p.data() + at, out.data(), &ek);
                        EXPECT_EQ(to_hex(out.data(), 16), cipher.substr(2 * at, 32)) << other;
                        r->decrypt(c.data() + at, out.data(), &dk);
                        EXPECT_EQ(to_hex(out.data(), 16), plain.substr(2 * at, 32)) << other;
                    }
                }
                ++cases;
                // With the key empty, the lines up to the next COUNT cannot run the same case a
                // second time.
                key.clear();
            }
        }
    }
    // Five kinds times three key sizes.
    EXPECT_EQ(files, 15);
    // Without a lower bound, a parser that recognised no fields would run nothing and still pass.
    EXPECT_GT(cases, 2000);
}

// Random keys and blocks at every size, both directions, against OpenSSL.
TEST_P(AesBlock, MatchesOpenSslOnRandomKeysAndBlocks) {
    // The fixed seed gives the same keys and blocks in each run, so a failure can be repeated.
    std::mt19937 rng(197);
    for (int bits : {128, 192, 256}) {
        SCOPED_TRACE(bits);
        for (int i = 0; i < 200; ++i) {
            const ByteVec key = random_bytes(rng, static_cast<size_t>(bits / 8));
            const ByteVec block = random_bytes(rng, 16);
            EXPECT_EQ(run(ZEMKM_AES_encrypt, schedule(ZEMKM_AES_set_encrypt_key, key), block.data()),
                      openssl_aes(key.data(), bits, block.data(), true));
            // The random block serves directly as ciphertext: AES is a permutation of 16-byte
            // blocks, so each value has a decryption to compare.
            EXPECT_EQ(run(ZEMKM_AES_decrypt, schedule(ZEMKM_AES_set_decrypt_key, key), block.data()),
                      openssl_aes(key.data(), bits, block.data(), false));
        }
    }
}

TEST_P(AesBlock, InPlaceEqualsSeparateBuffers) {
    std::mt19937 rng(6);
    for (const AppendixC &c : kAppendixC) {
        SCOPED_TRACE(c.key);
        const ByteVec key = from_hex(c.key);
        for (const Direction &d : kDirections) {
            const ZEMKM_AES_KEY k = schedule(d.setup, key);
            const ByteVec block = random_bytes(rng, 16);
            Block in_place;
            memcpy(in_place.data(), block.data(), 16);
            // Input and output are the same 16 bytes here, so a routine that stored part of its
            // result before it had read all of its input would differ from the separate-buffer run
            // below.
            d.op(in_place.data(), in_place.data(), &k);
            EXPECT_EQ(in_place, run(d.op, k, block.data()));
        }
    }
}

// Shows why kDirections pairs its members: the encryption record has a valid round count, so the
// call is not refused, but its round keys are not those that decryption needs and the plaintext
// does not come back.
TEST_P(AesBlock, DecryptingWithAnEncryptionRecordDoesNotInvert) {
    for (const AppendixC &c : kAppendixC) {
        SCOPED_TRACE(c.key);
        const ZEMKM_AES_KEY k = schedule(ZEMKM_AES_set_encrypt_key, from_hex(c.key));
        EXPECT_NE(run_hex(ZEMKM_AES_decrypt, k, from_hex(c.ciphertext)), kAppendixCPlaintext);
    }
}

// A 128- or 192-bit set-up over a 256-bit record writes words 0 to
// 4 * rounds + 3 and the round count only; the stale words after them change
// no result.
TEST_P(AesKeyExpansion, ShorterKeyOverLongerRecordLeavesTheTail) {
    const ByteVec plain = from_hex(kAppendixCPlaintext);
    for (const AppendixC &c : {kAppendixC[0], kAppendixC[1]}) {
        const ByteVec key = from_hex(c.key);
        // The size is rounds + 1, so 4 * 11 = 44 words are used for the 128-bit key and 4 * 13 =
        // 52 for the 192-bit one, leaving tails of 16 and 8 words out of 60.
        const size_t used = 4 * c.inverse_keys.size();
        for (const Direction &d : kDirections) {
            SCOPED_TRACE(c.key);
            const ZEMKM_AES_KEY before = used_record();
            // `k` starts as a full 256-bit schedule while `fresh` starts from zeros, so after the
            // same set-up only the tail can tell them apart.
            ZEMKM_AES_KEY k = before;
            ASSERT_EQ(d.setup(key.data(), static_cast<int>(8 * key.size()), &k), 0);
            const ZEMKM_AES_KEY fresh = schedule(d.setup, key);
            EXPECT_EQ(k.rounds, fresh.rounds);
            EXPECT_EQ(words_hex(k.rd_key, used), words_hex(fresh.rd_key, used));
            // Compared with the record as it was before, not with `fresh`, whose tail is zero.
            EXPECT_EQ(words_hex(k.rd_key + used, 60 - used), words_hex(before.rd_key + used, 60 - used));
            // Equal results show that the block operation stops at the record's round count and
            // does not read the stale words.
            EXPECT_EQ(run(d.op, k, plain.data()), run(d.op, fresh, plain.data()));
        }
    }
}

// Both set-ups: a null pointer is -1 whatever the bit count, a bad bit count
// -2, and neither failure touches the record.
TEST_P(AesKeySetup, RejectsNullPointersAndBadBitCounts) {
    // 64 bytes cover even the 512-bit request below, so a set-up that wrongly accepted it would
    // fail the check without reading past the array.
    const unsigned char key[64] = {1, 2, 3};
    for (SetupOp setup : {ZEMKM_AES_set_encrypt_key, ZEMKM_AES_set_decrypt_key}) {
        // Holds the neighbours of 128, a size with the wrong sign, and other multiples of 64. The
        // three valid sizes are there for the null checks, which must not depend on the bit count.
        for (int bits : {0, 64, 127, 129, 255, 512, -128, 128, 192, 256}) {
            SCOPED_TRACE(bits);
            const bool valid = bits == 128 || bits == 192 || bits == 256;
            const ZEMKM_AES_KEY before = used_record();
            ZEMKM_AES_KEY k = before;
            // With 64 bits, both the pointer and the count are wrong; expecting ZEMKM_E_NULL fixes
            // which error takes precedence.
            EXPECT_EQ(setup(nullptr, bits, &k), ZEMKM_E_NULL);
            EXPECT_TRUE(same_record(k, before));
            EXPECT_EQ(setup(key, bits, nullptr), ZEMKM_E_NULL);
            // A valid size with both pointers given would succeed and rewrite `k`, so the
            // rejection checks do not apply.
            if (valid) continue;
            EXPECT_EQ(setup(key, bits, &k), ZEMKM_E_KEY_BITS);
            EXPECT_TRUE(same_record(k, before));
        }
    }
}

// A null argument, or a record whose round count no set-up produces (an
// all-zero record among them), makes either block operation a no-op.
TEST_P(AesBlock, NullArgumentsAndUnsetRecordsWriteNothing) {
    const ByteVec key = from_hex(kAppendixC[0].key);
    const ByteVec in = from_hex(kAppendixCPlaintext);
    for (const Direction &d : kDirections) {
        const ZEMKM_AES_KEY k = schedule(d.setup, key);
        // Filled with a known byte so that a write shows. The block is not refilled between the
        // calls below, so a write by an earlier call also fails the later checks.
        Block out = filled(kCanary);
        d.op(nullptr, out.data(), &k);
        d.op(in.data(), out.data(), nullptr);
        // There is no output to inspect here; the call only has to return without writing through
        // the null pointer.
        d.op(in.data(), nullptr, &k);
        EXPECT_EQ(out, filled(kCanary));

        ZEMKM_AES_KEY zero;
        memset(&zero, 0, sizeof zero);
        d.op(in.data(), out.data(), &zero);
        EXPECT_EQ(out, filled(kCanary)) << "all-zero record";
        // Surrounds the valid counts 10, 12 and 14 and adds extremes: a huge count used as a loop
        // bound would run far past the round keys.
        for (int rounds : {-1, 8, 9, 11, 13, 15, 16, 1 << 30}) {
            // The round keys remain valid and only the count is changed, so the refusal must come
            // from the count alone.
            ZEMKM_AES_KEY bad = k;
            bad.rounds = rounds;
            d.op(in.data(), out.data(), &bad);
            EXPECT_EQ(out, filled(kCanary)) << "rounds " << rounds;
        }
    }
}

// A TEST_P suite runs only for the parameters it is instantiated with, so each suite name used
// above needs its own line here, though all three are aliases of one fixture.
ZEMKM_ON_EACH_AES_ROUTINE(AesKeyExpansion);
ZEMKM_ON_EACH_AES_ROUTINE(AesBlock);
ZEMKM_ON_EACH_AES_ROUTINE(AesKeySetup);

}  // namespace
