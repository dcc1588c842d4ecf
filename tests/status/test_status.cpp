// The module status word, the status property and the write gate between
// them, through the exported setter and publisher. Every test starts with an
// empty store of its own and module status 1.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "status/status.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "zem_km.h"

namespace {

using zemkm::test::FakePlatform;
using zemkm::test::status_property;

std::string store_file(const std::string &name) { return std::string(getenv("ZEMKM_PROPERTY_DIR")) + "/" + name; }

bool property_exists(const std::string &name = KM_FIPS_PROPERTY_NAME) {
    return access(store_file(name).c_str(), F_OK) == 0;
}

// nullptr: the property has no value (no file at all).
void put_property(const char *value) {
    if (value == nullptr) {
        (void)unlink(store_file(KM_FIPS_PROPERTY_NAME).c_str());
    } else {
        zemkm::test::set_status_property(value);
    }
}

std::vector<std::string> writes(const char *written) {
    return written == nullptr ? std::vector<std::string>{} : std::vector<std::string>{written};
}

// Points one of the exported string variables elsewhere for a scope.
class Repoint {
public:
    Repoint(const char *&var, const char *to) : var_(var), old_(var) { var_ = to; }
    ~Repoint() { var_ = old_; }
    Repoint(const Repoint &) = delete;
    Repoint &operator=(const Repoint &) = delete;

private:
    const char *&var_;
    const char *old_;
};

TEST(StatusStrings, ExportedVariablesPointAtTheStatusStrings) {
    // Writable pointers to constant strings, not arrays and not const pointers.
    static_assert(std::is_same_v<decltype(KM_FIPS_STATUS_READY), const char *>);
    static_assert(std::is_same_v<decltype(KM_FIPS_PROPERTY_NAME), const char *>);
    EXPECT_STREQ(KM_FIPS_STATUS_READY, "ready");
    EXPECT_STREQ(KM_FIPS_STATUS_UNDEFINED, "undefined");
    EXPECT_STREQ(KM_FIPS_STATUS_ERROR_INTEGRITY, "error_integrity");
    EXPECT_STREQ(KM_FIPS_STATUS_ERROR_SELFTEST, "error_selftest");
    EXPECT_STREQ(KM_FIPS_STATUS_ERROR_PRNG, "error_continuity");
    EXPECT_STREQ(KM_FIPS_PROPERTY_NAME, "rw.km_fips_status");
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_UNDEFINED) << "status at load";
}

// The setter reads the property, sets the status whatever it read, and
// writes the status string only while the property reads undefined or ready.
TEST(SetStatus, WriteGateAndPublishingMap) {
    struct Row {
        const char *before;  // nullptr: no value
        int status;
        const char *written;  // nullptr: nothing written
    } const rows[] = {
        {nullptr, 0, "ready"},
        {nullptr, 1, nullptr},
        {nullptr, 2, "error_integrity"},
        {nullptr, 3, "error_selftest"},
        {nullptr, 4, "error_continuity"},
        {nullptr, 5, nullptr},
        {nullptr, 7, nullptr},
        {nullptr, -1, nullptr},
        {"", 4, "error_continuity"},  // an empty value is no value
        {"undefined", 0, "ready"},
        {"undefined", 1, nullptr},
        {"undefined", 3, "error_selftest"},
        {"ready", 0, "ready"},
        {"ready", 1, nullptr},
        {"ready", 2, "error_integrity"},
        {"ready", 4, "error_continuity"},
        {"ready", 7, nullptr},
        {"error_integrity", 0, nullptr},
        {"error_integrity", 4, nullptr},
        {"error_selftest", 0, nullptr},
        {"error_selftest", 4, nullptr},
        {"error_continuity", 0, nullptr},
        {"error_continuity", 3, nullptr},
        {"Ready", 0, nullptr},
        {"Ready", 4, nullptr},
        {"READY", 2, nullptr},
        {"Undefined", 4, nullptr},
        {"ready ", 4, nullptr},
        {"ready\n", 4, nullptr},
        {" undefined", 0, nullptr},
        {"garbage", 2, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string("property ") + (r.before ? "\"" + std::string(r.before) + "\"" : "unset") +
                     ", setzem_km_fips_status(" + std::to_string(r.status) + ")");
        put_property(r.before);
        zemkm::status::set_status(ZEMKM_STATUS_UNDEFINED);
        FakePlatform fake;
        setzem_km_fips_status(r.status);
        EXPECT_EQ(zemkm::status::status(), r.status);
        EXPECT_EQ(fake.property_gets, 1);
        EXPECT_EQ(fake.property_sets, writes(r.written));
        const char *after = r.written != nullptr ? r.written : r.before;
        if (after == nullptr) {
            EXPECT_FALSE(property_exists());
        } else {
            EXPECT_EQ(status_property(), after);
        }
    }
}

// update_system_property goes by the value it is handed: the property holds
// an error throughout, so that only an error is written. Only a "ready" it
// would write makes it read the property, and none lands over the error.
TEST(UpdateSystemProperty, GoesByTheValueItIsGiven) {
    struct Row {
        int status;
        const char *current;
        const char *written;
    } const rows[] = {
        {0, "undefined", nullptr},
        {0, "ready", nullptr},
        {2, "ready", "error_integrity"},
        {2, "undefined", "error_integrity"},
        {3, "ready", "error_selftest"},
        {4, "undefined", "error_continuity"},
        {1, "ready", nullptr},
        {1, "undefined", nullptr},
        {7, "ready", nullptr},
        {-1, "undefined", nullptr},
        {0, "error_selftest", nullptr},
        {2, "error_integrity", nullptr},
        {4, "error_continuity", nullptr},
        {0, "Ready", nullptr},
        {0, "ready ", nullptr},
        {0, "undefinedx", nullptr},
        {0, "", nullptr},
        {0, nullptr, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("status " + std::to_string(r.status) + ", update_system_property(" +
                     (r.current ? "\"" + std::string(r.current) + "\"" : "NULL") + ")");
        put_property("error_selftest");
        zemkm::status::set_status(r.status);
        FakePlatform fake;
        update_system_property(r.current);
        const bool would_write_ready = r.status == 0 && zemkm::status::may_publish(r.current);
        EXPECT_EQ(zemkm::status::status(), r.status) << "the status changed";
        EXPECT_EQ(fake.property_gets, would_write_ready ? 1 : 0);
        EXPECT_EQ(fake.property_sets, writes(r.written));
        EXPECT_EQ(status_property(), r.written != nullptr ? r.written : "error_selftest");
    }
}

// "ready" is written where the property, read under the lock, opens the
// gate too, and only there.
TEST(UpdateSystemProperty, WritesReadyOnlyOverWhatOpensTheGate) {
    struct Row {
        const char *stored;  // nullptr: no value
        const char *written;
    } const rows[] = {
        {nullptr, "ready"},           {"", "ready"},
        {"undefined", "ready"},       {"ready", "ready"},
        {"error_integrity", nullptr}, {"error_continuity", nullptr},
        {"garbage", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string("property ") + (r.stored ? "\"" + std::string(r.stored) + "\"" : "unset"));
        put_property(r.stored);
        zemkm::status::set_status(ZEMKM_STATUS_READY);
        FakePlatform fake;
        update_system_property("undefined");
        EXPECT_EQ(fake.property_sets, writes(r.written));
        if (r.written != nullptr) EXPECT_EQ(status_property(), r.written);
        else EXPECT_EQ(status_property(), r.stored);
    }
}

TEST(SetStatus, PublishedErrorOutlastsTheSetterInThisProcess) {
    put_property("error_selftest");
    setzem_km_fips_status(ZEMKM_STATUS_ERROR_PRNG);
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_ERROR_PRNG);
    EXPECT_EQ(status_property(), "error_selftest");
    EXPECT_EQ(get_fips_status(), ZEMKM_STATUS_ERROR_SELFTEST);
    EXPECT_EQ(zemkm::status::status(), ZEMKM_STATUS_ERROR_SELFTEST);
}

// The property's name is taken from KM_FIPS_PROPERTY_NAME at every use, for
// the read as well as for the write.
TEST(StatusStrings, PropertyNameIsReadThroughItsVariable) {
    put_property("ready");  // under the usual name: would open the gate
    {
        Repoint name(KM_FIPS_PROPERTY_NAME, "rw.km_other_status");
        setzem_km_fips_status(ZEMKM_STATUS_ERROR_SELFTEST);
        EXPECT_EQ(zemkm::test::read_file(store_file("rw.km_other_status")), "error_selftest");

        zemkm::test::write_file(store_file("rw.km_other_status"), "error_integrity");
        setzem_km_fips_status(ZEMKM_STATUS_READY);
        EXPECT_EQ(zemkm::test::read_file(store_file("rw.km_other_status")), "error_integrity");
    }
    EXPECT_STREQ(KM_FIPS_PROPERTY_NAME, "rw.km_fips_status");
    EXPECT_EQ(status_property(), "ready") << "the usual property was written";
}

// Each published string is taken from its variable when it is written.
TEST(StatusStrings, PublishedStringsAreReadThroughTheirVariables) {
    struct Row {
        const char *&var;
        int status;
        const char *replacement;
    } const rows[] = {
        {KM_FIPS_STATUS_READY, ZEMKM_STATUS_READY, "x-ready"},
        {KM_FIPS_STATUS_ERROR_INTEGRITY, ZEMKM_STATUS_ERROR_INTEGRITY, "x-integrity"},
        {KM_FIPS_STATUS_ERROR_SELFTEST, ZEMKM_STATUS_ERROR_SELFTEST, "x-selftest"},
        {KM_FIPS_STATUS_ERROR_PRNG, ZEMKM_STATUS_ERROR_PRNG, "x-continuity"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.replacement);
        put_property(nullptr);
        Repoint swap(r.var, r.replacement);
        FakePlatform fake;
        setzem_km_fips_status(r.status);
        EXPECT_EQ(fake.property_sets, writes(r.replacement));
        EXPECT_EQ(status_property(), r.replacement);
    }
}

// The gate compares with the variables, and the default for a property
// without a value is KM_FIPS_STATUS_UNDEFINED as it is at that moment.
TEST(StatusStrings, WriteGateComparesWithTheVariables) {
    struct Row {
        const char *&var;
        const char *replacement;
        const char *before;
        bool writes;
    } const rows[] = {
        {KM_FIPS_STATUS_READY, "x-ready", "ready", false},
        {KM_FIPS_STATUS_READY, "x-ready", "x-ready", true},
        {KM_FIPS_STATUS_UNDEFINED, "x-undefined", "undefined", false},
        {KM_FIPS_STATUS_UNDEFINED, "x-undefined", "x-undefined", true},
        {KM_FIPS_STATUS_UNDEFINED, "x-undefined", nullptr, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.replacement) + ", property " + (r.before ? r.before : "unset"));
        put_property(r.before);
        Repoint swap(r.var, r.replacement);
        {
            FakePlatform fake;
            setzem_km_fips_status(ZEMKM_STATUS_ERROR_INTEGRITY);
            EXPECT_EQ(fake.property_sets, writes(r.writes ? "error_integrity" : nullptr)) << "setter";
        }
        if (r.before == nullptr) continue;  // the publisher is handed a value, there is no default
        put_property(r.before);
        FakePlatform fake;
        update_system_property(r.before);
        EXPECT_EQ(fake.property_sets, writes(r.writes ? "error_integrity" : nullptr)) << "publisher";
    }
}

}  // namespace
