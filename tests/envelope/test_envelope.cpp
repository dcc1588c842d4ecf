// The envelope operations: records checked byte for byte against OpenSSL,
// what every failure leaves behind, the password wipe, a stored record that
// must keep opening, and calls from several threads at once.
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rng/x931.h"
#include "status/status.h"
#include "support/bytes.h"
#include "support/fake_platform.h"
#include "support/oracle.h"
#include "support/temp_dir.h"
#include "zem_km.h"

namespace {

namespace oracle = zemkm::test::oracle;
using oracle::Key;
using oracle::Record;
using zemkm::test::FakePlatform;

using zemkm::test::kCanary;

Key canary_dek() {
    Key k;
    k.fill(kCanary);
    return k;
}

using zemkm::test::Password;

// A password of exactly `len` bytes.
std::string password_of(size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('!' + (i * 13) % 90));
    return s;
}

Record fixed_bytes(unsigned char b) {
    Record r;
    r.fill(b);
    return r;
}

// Magic and version, then zeros up to the encrypted DEK.
bool has_new_header(const Record &edk) {
    const unsigned char magic_version[8] = {0xB1, 0xE4, 0x01, 0x10, 0x02, 0x00, 0x00, 0x00};
    return memcmp(edk.data(), magic_version, 8) == 0 &&
           std::all_of(edk.begin() + 8, edk.begin() + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET,
                       [](unsigned char b) { return b == 0; });
}

bool same_range(const Record &a, const Record &b, size_t from, size_t to) {
    return memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

class Envelope : public ::testing::Test {
protected:
    void SetUp() override { zemkm::test::set_status_property("ready"); }

    struct Sealed {
        Key dek;
        Record edk;
    };
    // A fresh record under `password`, checked against the oracle.
    static Sealed seal(const std::string &password) {
        Sealed s{canary_dek(), fixed_bytes(kCanary)};
        Password p(password);
        EXPECT_EQ(create_EDK(s.dek.data(), s.edk.data(), p.get()), 0);
        EXPECT_TRUE(p.wiped());
        EXPECT_EQ(s.edk,
                  oracle::record(password, s.dek, s.edk.data() + ZEMKM_EDK_SALT_OFFSET, oracle::initial_counter()));
        return s;
    }
    static int verify(const Record &edk, const std::string &password) {
        Password p(password);
        const int rc = verify_EDK(edk.data(), p.get());
        EXPECT_TRUE(p.wiped());
        return rc;
    }
};

// The record is what OpenSSL computes from the password, the salt and the
// counter block: header B1 E4 01 10 02 00 00 00, zeros to byte 31, the DEK
// under AES-256 on the two counter blocks, its HMAC-SHA256, the salt.
TEST_F(Envelope, CreateWritesTheWholeRecordWhateverItHeld) {
    for (unsigned char before : {0x00, 0xFF, 0x5A}) {
        SCOPED_TRACE("record filled with " + std::to_string(before));
        Key dek = canary_dek();
        Record edk = fixed_bytes(before);
        Password p("a fine password");
        ASSERT_EQ(create_EDK(dek.data(), edk.data(), p.get()), 0);
        EXPECT_TRUE(p.wiped());
        EXPECT_EQ(
            edk, oracle::record("a fine password", dek, edk.data() + ZEMKM_EDK_SALT_OFFSET, oracle::initial_counter()));
        EXPECT_NE(dek, canary_dek());
    }
}

TEST_F(Envelope, RoundTrip) {
    const Sealed s = seal("round trip");
    Key dek = canary_dek();
    Password p("round trip");
    ASSERT_EQ(decrypt_EDK(dek.data(), s.edk.data(), p.get()), 0);
    EXPECT_TRUE(p.wiped());
    EXPECT_EQ(dek, s.dek);
    EXPECT_EQ(verify(s.edk, "round trip"), 0);
}

TEST_F(Envelope, TwoRecordsGetDifferentKeysAndSalts) {
    const Sealed a = seal("same password");
    const Sealed b = seal("same password");
    EXPECT_NE(a.dek, b.dek);
    EXPECT_FALSE(same_range(a.edk, b.edk, ZEMKM_EDK_SALT_OFFSET, ZEMKM_EDK_SIZE));
}

TEST_F(Envelope, WrongPasswordOpensNothingAndIsStillWiped) {
    const Sealed s = seal("the right one");
    Record edk = s.edk;
    for (const char *wrong : {"the right onf", "the right on", "The right one", "the right one!"}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(verify(edk, wrong), ZEMKM_E_MAC);

        Key dek = canary_dek();
        Password p(wrong);
        EXPECT_EQ(decrypt_EDK(dek.data(), edk.data(), p.get()), ZEMKM_E_MAC);
        EXPECT_TRUE(p.wiped());
        EXPECT_EQ(dek, canary_dek());

        Password old_p(wrong), new_p("a new password");
        EXPECT_EQ(change_EDK(dek.data(), edk.data(), old_p.get(), new_p.get()), ZEMKM_E_MAC);
        EXPECT_TRUE(old_p.wiped());
        EXPECT_TRUE(new_p.wiped());
        EXPECT_EQ(dek, canary_dek());
        EXPECT_EQ(edk, s.edk);
    }
}

// Every byte of encrypted_dek, mac and salt, each with one bit flipped, the
// bit position rotating so that every position is hit in every field: a
// check that skips a byte or masks a bit fails here, at an eighth of the 640
// key derivations that flipping every bit would cost.
TEST_F(Envelope, AlteredRecordFailsTheMac) {
    const std::string password = "tamper evident";
    const Sealed s = seal(password);
    for (size_t i = ZEMKM_EDK_ENCRYPTED_DEK_OFFSET; i < ZEMKM_EDK_SIZE; ++i) {
        Record edk = s.edk;
        edk[i] ^= static_cast<unsigned char>(1u << (i % 8));
        EXPECT_EQ(verify(edk, password), ZEMKM_E_MAC) << "byte " << i << " bit " << i % 8;
    }
}

TEST_F(Envelope, HeaderBytesAreNeverRead) {
    const std::string password = "header ignored";
    const Sealed s = seal(password);
    std::mt19937 rng(7);
    for (const std::string how : {"zero", "ones", "random"}) {
        SCOPED_TRACE(how);
        Record edk = s.edk;
        for (size_t i = 0; i < ZEMKM_EDK_ENCRYPTED_DEK_OFFSET; ++i) {
            edk[i] = how == "zero" ? 0 : how == "ones" ? 0xFF : static_cast<unsigned char>(rng());
        }
        const Record altered = edk;
        EXPECT_EQ(verify(edk, password), 0);
        Key dek = canary_dek();
        Password old_p(password), new_p("header still ignored");
        ASSERT_EQ(change_EDK(dek.data(), edk.data(), old_p.get(), new_p.get()), 0);
        EXPECT_EQ(dek, s.dek);
        EXPECT_TRUE(same_range(edk, altered, 0, ZEMKM_EDK_ENCRYPTED_DEK_OFFSET));
        EXPECT_EQ(verify(edk, "header still ignored"), 0);
    }
}

TEST_F(Envelope, ChangeRewrapsTheSameKeyUnderTheNewPassword) {
    const Sealed s = seal("old password");
    Record edk = s.edk;
    Key dek = canary_dek();
    Password old_p("old password"), new_p("new password");
    ASSERT_EQ(change_EDK(dek.data(), edk.data(), old_p.get(), new_p.get()), 0);
    EXPECT_TRUE(old_p.wiped());
    EXPECT_TRUE(new_p.wiped());
    EXPECT_EQ(dek, s.dek);
    // Same header and salt, new encrypted DEK and MAC.
    EXPECT_EQ(edk,
              oracle::record("new password", s.dek, s.edk.data() + ZEMKM_EDK_SALT_OFFSET, oracle::initial_counter()));
    EXPECT_EQ(verify(edk, "old password"), ZEMKM_E_MAC);
    EXPECT_EQ(verify(edk, "new password"), 0);
}

// The refused new password comes after the old one opened the record: the
// DEK is out, the record is as it was.
TEST_F(Envelope, ChangeToARefusedPasswordKeepsTheRecord) {
    const Sealed s = seal("old password");
    for (const auto &[new_password, rc] :
         {std::pair{password_of(2), ZEMKM_E_PASSWORD_SHORT}, {password_of(33), ZEMKM_E_NULL}}) {
        SCOPED_TRACE(std::to_string(new_password.size()) + "-byte new password");
        Record edk = s.edk;
        Key dek = canary_dek();
        Password old_p("old password"), new_p(new_password);
        EXPECT_EQ(change_EDK(dek.data(), edk.data(), old_p.get(), new_p.get()), rc);
        EXPECT_TRUE(old_p.wiped());
        EXPECT_TRUE(new_p.wiped());
        EXPECT_EQ(dek, s.dek);
        EXPECT_EQ(edk, s.edk);
        EXPECT_EQ(verify(edk, "old password"), 0);
    }
}

// Password lengths 4 to 32 are accepted; shorter ones give -6, longer -1.
// The string is consumed in every case, and an empty one stays empty.
const struct {
    size_t len;
    int rc;
} kLengths[] = {{0, ZEMKM_E_PASSWORD_SHORT}, {2, ZEMKM_E_PASSWORD_SHORT}, {3, ZEMKM_E_PASSWORD_SHORT}, {4, 0}, {32, 0},
                {33, ZEMKM_E_NULL}};

// create_EDK refuses the password only after the DEK and the salt exist.
TEST_F(Envelope, CreatePasswordLengths) {
    FakePlatform fake;
    for (const auto &c : kLengths) {
        SCOPED_TRACE(std::to_string(c.len) + "-byte password");
        fake.device_opens = 0;
        oracle::Block seed;  // the fake device's next 16 bytes
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(fake.next_byte + i);
        const auto blocks = oracle::generator_blocks(seed, fake.nanoseconds);

        Key dek = canary_dek();
        Record edk = fixed_bytes(kCanary);
        Password p(password_of(c.len));
        EXPECT_EQ(create_EDK(dek.data(), edk.data(), p.get()), c.rc);
        EXPECT_TRUE(p.wiped());
        EXPECT_EQ(fake.device_opens, 1);
        EXPECT_EQ(memcmp(dek.data(), blocks[0].data(), 16), 0);
        EXPECT_EQ(memcmp(dek.data() + 16, blocks[1].data(), 16), 0);
        EXPECT_EQ(memcmp(edk.data() + ZEMKM_EDK_SALT_OFFSET, blocks[2].data(), 16), 0);
        const Record sealed = oracle::record(password_of(c.len), dek, blocks[2].data(), oracle::initial_counter());
        EXPECT_TRUE(same_range(edk, sealed, 0, ZEMKM_EDK_ENCRYPTED_DEK_OFFSET));
        if (c.rc == 0) {
            EXPECT_EQ(edk, sealed);
        } else {
            EXPECT_TRUE(same_range(edk, fixed_bytes(kCanary), ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, ZEMKM_EDK_SALT_OFFSET));
        }
    }
}

// verify_EDK, decrypt_EDK and both passwords of change_EDK, each against a
// record made under the very password when its length is accepted.
TEST_F(Envelope, OpeningPasswordLengths) {
    const Sealed other = seal("some other password");
    for (const auto &c : kLengths) {
        SCOPED_TRACE(std::to_string(c.len) + "-byte password");
        const std::string password = password_of(c.len);
        const Sealed s = c.rc == 0 ? seal(password) : other;

        EXPECT_EQ(verify(s.edk, password), c.rc);

        Key dek = canary_dek();
        Password p(password);
        EXPECT_EQ(decrypt_EDK(dek.data(), s.edk.data(), p.get()), c.rc);
        EXPECT_TRUE(p.wiped());
        EXPECT_EQ(dek, c.rc == 0 ? s.dek : canary_dek());

        Record edk = s.edk;
        dek = canary_dek();
        Password old_p(password), new_p("the next password");
        EXPECT_EQ(change_EDK(dek.data(), edk.data(), old_p.get(), new_p.get()), c.rc);
        EXPECT_TRUE(old_p.wiped());
        EXPECT_TRUE(new_p.wiped());
        EXPECT_EQ(dek, c.rc == 0 ? s.dek : canary_dek());
        if (c.rc != 0) {
            EXPECT_EQ(edk, s.edk);
        }

        // As the new password: the old one always opens the record.
        edk = other.edk;
        dek = canary_dek();
        Password old2("some other password"), new2(password);
        EXPECT_EQ(change_EDK(dek.data(), edk.data(), old2.get(), new2.get()), c.rc);
        EXPECT_TRUE(old2.wiped());
        EXPECT_TRUE(new2.wiped());
        EXPECT_EQ(dek, other.dek);
        EXPECT_EQ(verify(edk, c.rc == 0 ? password : "some other password"), 0);
    }
}

// The -8 and -1 refusals come before any work: nothing is written and no
// password is wiped.
class Refusal : public Envelope {
protected:
    void SetUp() override {
        Envelope::SetUp();
        sealed_ = seal("refused password");
        edk_ = sealed_.edk;
    }
    struct Op {
        const char *name;
        int pointers;
    };
    static constexpr Op kOps[] = {{"create", 3}, {"verify", 2}, {"decrypt", 3}, {"change", 4}};

    // The operation with its pointer argument number `null_at` (1-based, in
    // argument order) replaced by null; 0 keeps them all.
    int call(const Op &op, int null_at) {
        auto arg = [null_at](int i, auto *p) { return i == null_at ? nullptr : p; };
        const std::string name = op.name;
        if (name == "create") return create_EDK(arg(1, dek_.data()), arg(2, edk_.data()), arg(3, p1_.get()));
        if (name == "verify") return verify_EDK(arg(1, edk_.data()), arg(2, p1_.get()));
        if (name == "decrypt") return decrypt_EDK(arg(1, dek_.data()), arg(2, edk_.data()), arg(3, p1_.get()));
        return change_EDK(arg(1, dek_.data()), arg(2, edk_.data()), arg(3, p1_.get()), arg(4, p2_.get()));
    }
    void expect_untouched() {
        EXPECT_EQ(dek_, canary_dek());
        EXPECT_EQ(edk_, sealed_.edk);
        EXPECT_TRUE(p1_.intact());
        EXPECT_TRUE(p2_.intact());
    }
    Sealed sealed_;
    Record edk_;
    Key dek_ = canary_dek();
    Password p1_{"refused password"};
    Password p2_{"another password"};
};

TEST_F(Refusal, NotReadyWinsOverNullArguments) {
    FakePlatform fake;
    for (const char *error : {"error_selftest", "error_integrity", "error_continuity", "undefined-ish"}) {
        SCOPED_TRACE(error);
        zemkm::test::set_status_property(error);
        zemkm::status::set_status(ZEMKM_STATUS_ERROR_SELFTEST);
        for (const Op &op : kOps) {
            for (int null_at = 0; null_at <= op.pointers; ++null_at) {
                SCOPED_TRACE(std::string(op.name) + ", null argument " + std::to_string(null_at));
                EXPECT_EQ(call(op, null_at), ZEMKM_E_NOT_READY);
                expect_untouched();
            }
        }
    }
    EXPECT_EQ(fake.device_opens, 0);
}

TEST_F(Refusal, NullArgumentsOnAReadyModule) {
    FakePlatform fake;
    for (const Op &op : kOps) {
        for (int null_at = 1; null_at <= op.pointers; ++null_at) {
            SCOPED_TRACE(std::string(op.name) + ", null argument " + std::to_string(null_at));
            EXPECT_EQ(call(op, null_at), ZEMKM_E_NULL);
            expect_untouched();
        }
    }
    EXPECT_EQ(fake.device_opens, 0);
}

// Buffers that share bytes are refused after the gate and the null checks:
// a DEK written over the record, or a password wiped inside the DEK or the
// record, would corrupt what the call reports as a success. Nothing is
// written, no password is wiped and no key is drawn. Buffers that only
// touch are fine.
TEST_F(Refusal, OverlappingBuffers) {
    struct Case {
        const char *what;
        const char *op;
        size_t edk, dek, p1, p2;  // offsets into one arena
        int rc;
    };
    constexpr size_t E = 0, D = 200, P1 = 300, P2 = 400;
    const Case cases[] = {
        {"DEK over the salt", "create", E, E + 96, P1, P2, ZEMKM_E_NULL},
        {"DEK ending in the record's first byte", "create", 40, 9, P1, P2, ZEMKM_E_NULL},
        {"password in the DEK", "create", E, D, D + 4, P2, ZEMKM_E_NULL},
        {"password in the record", "create", E, D, E + 8, P2, ZEMKM_E_NULL},
        {"password's terminator on the record", "create", 40, D, 40 - 9, P2, ZEMKM_E_NULL},
        {"DEK right after the record", "create", E, E + 112, P1, P2, ZEMKM_OK},
        {"password in the reserved bytes", "verify", E, D, E + 8, P2, ZEMKM_E_NULL},
        {"password right after the record", "verify", E, D, E + 112, P2, ZEMKM_OK},
        {"password in the DEK", "decrypt", E, D, D, P2, ZEMKM_E_NULL},
        {"password in the reserved bytes", "decrypt", E, D, E + 8, P2, ZEMKM_E_NULL},
        {"DEK in the record", "change", E, E + 32, P1, P2, ZEMKM_E_NULL},
        {"old password in the DEK", "change", E, D, D + 2, P2, ZEMKM_E_NULL},
        {"new password in the DEK", "change", E, D, P1, D + 2, ZEMKM_E_NULL},
        {"old password in the record", "change", E, D, E + 10, P2, ZEMKM_E_NULL},
        {"new password over the salt", "change", E, D, P1, E + 100, ZEMKM_E_NULL},
        {"DEK between the record and the passwords", "change", E, E + 112, E + 144, E + 161, ZEMKM_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op) + ": " + c.what);
        FakePlatform fake;
        std::vector<unsigned char> arena(512, kCanary);
        std::copy(sealed_.edk.begin(), sealed_.edk.end(), arena.begin() + static_cast<long>(c.edk));
        char *p1 = reinterpret_cast<char *>(arena.data() + c.p1);
        char *p2 = reinterpret_cast<char *>(arena.data() + c.p2);
        const std::string op = c.op;
        if (op != "create" || c.rc != 0) memcpy(p1, "refused password", 17);
        if (op == "create") memcpy(p1, "a new one", 10);
        if (op == "change") memcpy(p2, "another password", 17);
        const std::vector<unsigned char> before = arena;
        unsigned char *edk = arena.data() + c.edk, *dek = arena.data() + c.dek;
        int rc = -100;
        if (op == "create") rc = create_EDK(dek, edk, p1);
        if (op == "verify") rc = verify_EDK(edk, p1);
        if (op == "decrypt") rc = decrypt_EDK(dek, edk, p1);
        if (op == "change") rc = change_EDK(dek, edk, p1, p2);
        EXPECT_EQ(rc, c.rc);
        if (c.rc == ZEMKM_E_NULL) {
            EXPECT_EQ(arena, before);
            EXPECT_EQ(fake.device_opens, 0);
        }
    }
}

// decrypt_EDK reads the whole record before it writes the DEK, so the DEK
// may go over the record: over its own ciphertext, over the header, anywhere.
// It is the DEK that OpenSSL unwraps from the record as it was; a wrong
// password leaves every byte as it was.
TEST_F(Envelope, DecryptOverTheRecordItself) {
    const std::string password = "decrypted in place";
    const Sealed s = seal(password);
    const Key expected = oracle::ctr(oracle::wrapping_key(password, s.edk.data() + ZEMKM_EDK_SALT_OFFSET),
                                     s.edk.data() + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, oracle::initial_counter());
    ASSERT_EQ(expected, s.dek);
    constexpr long kRecordAt = 32;
    for (long dek_at : {-16L, 0L, 32L, 64L, 96L}) {
        SCOPED_TRACE("DEK at record offset " + std::to_string(dek_at));
        std::vector<unsigned char> arena(kRecordAt + ZEMKM_EDK_SIZE + 32, kCanary);
        std::copy(s.edk.begin(), s.edk.end(), arena.begin() + kRecordAt);
        unsigned char *edk = arena.data() + kRecordAt;
        const std::vector<unsigned char> before = arena;
        {
            Password wrong("not the password");
            EXPECT_EQ(decrypt_EDK(edk + dek_at, edk, wrong.get()), ZEMKM_E_MAC);
            EXPECT_EQ(arena, before);
        }
        Password p(password);
        EXPECT_EQ(decrypt_EDK(edk + dek_at, edk, p.get()), 0);
        EXPECT_TRUE(p.wiped());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), edk + dek_at)) << "not the DEK";
    }
}

// A failure in the key generation: the new header is written, the rest of
// the record is as it was, the password is consumed.
TEST_F(Envelope, CreateAfterAKeyGenerationFailure) {
    FakePlatform fake;
    const oracle::Block seed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};  // the fake's first bytes
    const auto blocks = oracle::generator_blocks(seed, fake.nanoseconds);
    const Record before = fixed_bytes(kCanary);

    // The device does not open.
    fake.open_fails = true;
    Key dek = canary_dek();
    Record edk = before;
    Password p("entropy missing");
    EXPECT_EQ(create_EDK(dek.data(), edk.data(), p.get()), ZEMKM_E_ENTROPY);
    EXPECT_TRUE(p.wiped());
    EXPECT_EQ(dek, canary_dek());
    EXPECT_TRUE(has_new_header(edk));
    EXPECT_TRUE(same_range(edk, before, ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, ZEMKM_EDK_SIZE));

    // The second block repeats: the first half of the DEK is out, the
    // module is in error and refuses what follows.
    fake.open_fails = false;
    zemkm::rng::testing::fail_draw(2);
    edk = before;
    Password p2("continuity");
    EXPECT_EQ(create_EDK(dek.data(), edk.data(), p2.get()), ZEMKM_E_RNG);
    EXPECT_TRUE(p2.wiped());
    EXPECT_EQ(memcmp(dek.data(), blocks[0].data(), 16), 0);
    EXPECT_TRUE(std::all_of(dek.begin() + 16, dek.end(), [](unsigned char b) { return b == kCanary; }));
    EXPECT_TRUE(has_new_header(edk));
    EXPECT_TRUE(same_range(edk, before, ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, ZEMKM_EDK_SIZE));
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_ERROR_PRNG);
    EXPECT_EQ(zemkm::test::status_property(), "error_continuity");

    Password p3("continuity");
    EXPECT_EQ(verify_EDK(edk.data(), p3.get()), ZEMKM_E_NOT_READY);
    EXPECT_TRUE(p3.intact());
}

// The bare transform: the oracle's counter mode under the caller's key, in
// both modes, in place, and without the status gate.
TEST_F(Envelope, EncryptDek) {
    Key key, in;
    for (size_t i = 0; i < 32; ++i) {
        key[i] = static_cast<unsigned char>(0xA0 + i);
        in[i] = static_cast<unsigned char>(i * 37);
    }
    const Key expected = oracle::ctr(key, in.data(), oracle::initial_counter());
    for (const char *status : {"ready", "error_selftest"}) {
        SCOPED_TRACE(status);
        zemkm::test::set_status_property(status);
        for (int mode : {1, 2}) {
            Key out = canary_dek();
            EXPECT_EQ(encrypt_dek(out.data(), in.data(), key.data(), mode), 0);
            EXPECT_EQ(out, expected);
            Key back = canary_dek();
            EXPECT_EQ(encrypt_dek(back.data(), out.data(), key.data(), mode), 0);
            EXPECT_EQ(back, in);
            Key buf = in;
            EXPECT_EQ(encrypt_dek(buf.data(), buf.data(), key.data(), mode), 0);
            EXPECT_EQ(buf, expected);
        }
        for (int mode : {0, 3, -1, INT_MIN, INT_MAX}) {
            Key out = canary_dek();
            EXPECT_EQ(encrypt_dek(out.data(), in.data(), key.data(), mode), ZEMKM_E_NULL) << "mode " << mode;
            EXPECT_EQ(out, canary_dek());
        }
        Key out = canary_dek();
        EXPECT_EQ(encrypt_dek(nullptr, in.data(), key.data(), 1), ZEMKM_E_NULL);
        EXPECT_EQ(encrypt_dek(out.data(), nullptr, key.data(), 1), ZEMKM_E_NULL);
        EXPECT_EQ(encrypt_dek(out.data(), in.data(), nullptr, 1), ZEMKM_E_NULL);
        EXPECT_EQ(out, canary_dek());
    }
}

// The fixtures' directory: as the build names it when that is absolute (a
// source tree), else relative to the directory of the test binary, where a
// device's test runner installs the binary and its data together.
std::string data_dir() {
    const std::string dir = ZEMKM_ENVELOPE_DATA_DIR;
    if (!dir.empty() && dir[0] == '/') return dir;
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return dir;
    const std::string self(exe, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + dir;
}

// A record made once, under the default build settings, and kept with its
// password and DEK.
TEST_F(Envelope, StoredRecordKeepsOpening) {
    const std::string fixture = data_dir() + "/default_record.txt";
    std::ifstream in(fixture);
    ASSERT_TRUE(in) << "missing fixture " << fixture;
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.find(' ');
        fields[line.substr(0, space)] = line.substr(space + 1);
    }
    auto hex = [](const std::string &s, unsigned char *out, size_t len) {
        ASSERT_EQ(s.size(), 2 * len);
        for (size_t i = 0; i < len; ++i)
            out[i] = static_cast<unsigned char>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
    };
    oracle::Block counter;
    Key dek;
    Record edk;
    hex(fields["counter"], counter.data(), counter.size());
    hex(fields["dek"], dek.data(), dek.size());
    hex(fields["record"], edk.data(), edk.size());
    const std::string password = fields["password"];

    // The fixture stands on its own, whatever this build's settings.
    ASSERT_EQ(oracle::record(password, dek, edk.data() + ZEMKM_EDK_SALT_OFFSET, counter), edk);
    if (counter != oracle::initial_counter()) {
        GTEST_SKIP() << "this build's ZEMKM_INITIAL_COUNTER differs from the one the stored record was made under";
    }
    EXPECT_EQ(verify(edk, password), 0);
    Key out = canary_dek();
    Password p(password);
    ASSERT_EQ(decrypt_EDK(out.data(), edk.data(), p.get()), 0);
    EXPECT_EQ(out, dek);
}

// Independent calls on several threads: no state is shared but the status.
TEST_F(Envelope, ConcurrentOperations) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string first = "thread " + std::to_string(t) + " round " + std::to_string(round);
                const std::string second = first + " changed";
                Key dek{}, opened{}, changed{};
                Record edk{};
                Password p(first), p_old(first), p_new(second), p_open(second);
                const bool ok =
                    create_EDK(dek.data(), edk.data(), p.get()) == 0 &&
                    change_EDK(changed.data(), edk.data(), p_old.get(), p_new.get()) == 0 &&
                    decrypt_EDK(opened.data(), edk.data(), p_open.get()) == 0 && changed == dek && opened == dek &&
                    edk == oracle::record(second, dek, edk.data() + ZEMKM_EDK_SALT_OFFSET, oracle::initial_counter());
                if (!ok) ++failures[t];
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
