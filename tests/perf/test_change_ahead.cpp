// change_EDK derives the new password's key side by side with the old one's.
// Whatever it computes ahead, every combination of good and bad passwords
// must give the code, the status queries, the DEK, the record and the wipes
// of the one-after-the-other order: old password test, DEK out, then the new
// key through pbkdf (status query, length checks), then the record.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/fake_platform.h"
#include "support/oracle.h"
#include "support/temp_dir.h"
#include "zem_km.h"

namespace {

namespace oracle = zemkm::test::oracle;
using oracle::Key;
using oracle::Record;

using zemkm::test::kCanary;
const std::string kOld = "the old password";

struct PasswordCase {
    const char *label;
    std::string text;
    int code;  // what pbkdf's checks give it (-3: derived, but not the record's)
};

const PasswordCase kOldPasswords[] = {
    {"right", kOld, 0},
    {"wrong", "not the old password", ZEMKM_E_MAC},
    {"3 bytes", "old", ZEMKM_E_PASSWORD_SHORT},
    {"33 bytes", std::string(33, 'o'), ZEMKM_E_NULL},
    {"empty", "", ZEMKM_E_PASSWORD_SHORT},
};

const PasswordCase kNewPasswords[] = {
    {"good", "a new password", 0},
    {"4 bytes", "four", 0},
    {"32 bytes", std::string(32, 'n'), 0},
    {"the old one", kOld, 0},
    {"2 bytes", "nu", ZEMKM_E_PASSWORD_SHORT},
    {"empty", "", ZEMKM_E_PASSWORD_SHORT},
    {"33 bytes", std::string(33, 'n'), ZEMKM_E_NULL},
};

Key canary_key() {
    Key k;
    k.fill(kCanary);
    return k;
}

using zemkm::test::Password;

class ChangeAhead : public ::testing::Test {
protected:
    void SetUp() override {
        zemkm::test::set_status_property("ready");
        Password p(kOld);
        ASSERT_EQ(create_EDK(dek_.data(), edk_.data(), p.get()), 0);
    }
    Record expected_record(const std::string &password) const {
        return oracle::record(password, dek_, edk_.data() + ZEMKM_EDK_SALT_OFFSET, oracle::initial_counter());
    }

    Key dek_{};
    Record edk_{};
};

TEST_F(ChangeAhead, EveryPairOfPasswords) {
    for (const PasswordCase &o : kOldPasswords) {
        for (const PasswordCase &n : kNewPasswords) {
            SCOPED_TRACE(std::string("old ") + o.label + ", new " + n.label);
            zemkm::test::FakePlatform fake;
            Record edk = edk_;
            Key dek = canary_key();
            Password old_p(o.text), new_p(n.text);

            const int rc = change_EDK(dek.data(), edk.data(), old_p.get(), new_p.get());

            const bool opened = o.code == 0;
            EXPECT_EQ(rc, opened ? n.code : o.code);
            // The gate, pbkdf with the old password, and pbkdf with the new
            // one only once the old one has opened the record.
            EXPECT_EQ(fake.property_gets, opened ? 3 : 2);
            EXPECT_EQ(dek, opened ? dek_ : canary_key());
            EXPECT_EQ(edk, rc == 0 ? expected_record(n.text) : edk_);
            EXPECT_TRUE(old_p.wiped());
            EXPECT_TRUE(new_p.wiped());
        }
    }
}

// The status read by pbkdf turns to an error: at the old password's
// derivation nothing is written; at the new one's, after the DEK is out.
TEST_F(ChangeAhead, StatusLostAtEitherDerivation) {
    for (int at : {2, 3}) {
        SCOPED_TRACE(testing::Message() << "error published before status read " << at);
        zemkm::test::set_status_property("ready");
        zemkm::test::FakePlatform fake;
        fake.before_property_get = [&](const char *) {
            if (fake.property_gets == at) zemkm::test::set_status_property("error_selftest");
        };
        Record edk = edk_;
        Key dek = canary_key();
        Password old_p(kOld), new_p("a new password");
        EXPECT_EQ(change_EDK(dek.data(), edk.data(), old_p.get(), new_p.get()), ZEMKM_E_NOT_READY);
        EXPECT_EQ(fake.property_gets, at);
        EXPECT_EQ(dek, at == 2 ? canary_key() : dek_);
        EXPECT_EQ(edk, edk_);
        EXPECT_TRUE(old_p.wiped());
        EXPECT_TRUE(new_p.wiped());
    }
}

}  // namespace
