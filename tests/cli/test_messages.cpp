// The tool's words for every library result, which the command line reaches
// only in part (the rest needs a failing device or generator).
#include <set>
#include <string>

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

}  // namespace
}  // namespace zemkm::cli
