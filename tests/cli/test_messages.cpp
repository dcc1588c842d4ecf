// The tool's words for every library result, which the command line reaches
// only in part (the rest needs a failing device or generator).
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages.h"
#include "zem_km.h"

namespace zemkm::cli {
namespace {

TEST(CliMessages, EveryLibraryCodeHasItsOwnLineAndExitCode) {
    const std::string unexpected = code_message(-100);
    std::set<std::string> seen;
    for (int code = ZEMKM_OK; code >= ZEMKM_E_ENTROPY; --code) {
        SCOPED_TRACE(code);
        const std::string message = code_message(code);
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find('\n'), std::string::npos);
        EXPECT_NE(message, unexpected);
        EXPECT_TRUE(seen.insert(message).second) << message;
        const int want = code == ZEMKM_OK                 ? kExitOk
                         : code == ZEMKM_E_MAC            ? kExitRefused
                         : code == ZEMKM_E_PASSWORD_SHORT ? kExitUsage
                         : code == ZEMKM_E_NOT_READY      ? kExitNotReady
                                                          : kExitFailure;
        EXPECT_EQ(exit_code_for(code), want);
    }
    EXPECT_STREQ(code_message(ZEMKM_E_MAC), "wrong password or damaged record");
    EXPECT_EQ(exit_code_for(-100), kExitFailure);
}

TEST(CliMessages, IntegrityResultsAndStatusStrings) {
    const std::string unexpected = integrity_meaning(ZEMKM_INTEGRITY_MISMATCH + 1);
    std::set<std::string> seen;
    for (int result = ZEMKM_INTEGRITY_OK; result <= ZEMKM_INTEGRITY_MISMATCH; ++result) {
        SCOPED_TRACE(result);
        EXPECT_NE(integrity_meaning(result), unexpected);
        EXPECT_TRUE(seen.insert(integrity_meaning(result)).second);
    }
    const char *const names[] = {"ready", "undefined", "error_integrity", "error_selftest", "error_continuity"};
    for (int status = 0; status <= 4; ++status) EXPECT_STREQ(status_string(status), names[status]);
    EXPECT_STREQ(status_string(5), "unknown");
    EXPECT_STREQ(status_string(-1), "unknown");
}

// What reaches a terminal: printable text as it is, every control
// character and every byte that is not UTF-8 as \xHH.
TEST(CliMessages, ShownTextHoldsNoControlCharacters) {
    struct Case {
        std::string text, shown;
    };
    const std::vector<Case> cases = {
        {"plain name.edk", "plain name.edk"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
        {"c1 \xc2\x9b"
         "2J",
         "c1 \\xc2\\x9b2J"},  // CSI as a UTF-8 C1 control
        {"raw \x9b"
         "2J",
         "raw \\x9b2J"},                                                     // CSI as a single byte
        {"\xc0\xaf \xed\xa0\x80 \xff", "\\xc0\\xaf \\xed\\xa0\\x80 \\xff"},  // overlong, surrogate, invalid
        {"cut \xe2\x82", "cut \\xe2\\x82"},                                  // a sequence cut short
        {std::string("nul\0", 4), "nul\\x00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(shown(c.text), c.shown);
    }
}

}  // namespace
}  // namespace zemkm::cli
