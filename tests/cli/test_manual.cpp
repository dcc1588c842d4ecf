// The manual page zemkm(1): it renders without a warning and covers every
// command and option that zemkm --help lists.
#include <stdlib.h>

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"

namespace zemkm::test {
namespace {

// Runs `command` through the shell with standard output and error to files
// in `dir`; returns its exit status.
int shell(const std::string &command, const std::string &out, const std::string &err) {
    return system((command + " >'" + out + "' 2>'" + err + "'").c_str());
}

class Manual : public Cli {
protected:
    void SetUp() override {
        if (std::string(ZEMKM_GROFF).empty()) GTEST_SKIP() << "groff is not installed";
    }

    // The page rendered as plain text (no bold or underline), and groff's
    // warnings with every warning enabled.
    std::string render(std::string &warnings) {
        const std::string command = std::string(ZEMKM_GROFF) + " -man -Tascii -ww -P-c -P-b -P-u '" +
                                    ZEMKM_MANUAL_PAGE + "'";
        EXPECT_EQ(shell(command, at("page.txt"), at("warnings.txt")), 0);
        warnings = read_file(at("warnings.txt"));
        return read_file(at("page.txt"));
    }
};

TEST_F(Manual, RendersWithoutWarnings) {
    std::string warnings;
    const std::string page = render(warnings);
    EXPECT_EQ(warnings, "");
    // The UTF-8 device as well, as man shows it on most terminals.
    const std::string utf8 = std::string(ZEMKM_GROFF) + " -man -Tutf8 -ww -z '" + ZEMKM_MANUAL_PAGE + "'";
    EXPECT_EQ(shell(utf8, at("utf8.txt"), at("utf8-warnings.txt")), 0);
    EXPECT_EQ(read_file(at("utf8-warnings.txt")), "");
    EXPECT_NE(page.find("ZEMKM(1)"), std::string::npos) << page;
    EXPECT_NE(page.find(std::string("libzem_km ") + ZEMKM_VERSION), std::string::npos) << page;
}

TEST_F(Manual, CoversEveryCommandAndOptionOfHelp) {
    const ToolResult help = zemkm({"--help"});
    ASSERT_EQ(help.exit_code, kOk);
    std::string warnings;
    const std::string page = render(warnings);

    // The commands: the first word of each entry under "Commands:".
    std::set<std::string> commands;
    const std::string listed = help.out.substr(help.out.find("Commands:\n"));
    const std::regex command_line("\n  ([a-z]+) ");
    for (std::sregex_iterator m(listed.begin(), listed.end(), command_line), end; m != end; ++m)
        commands.insert((*m)[1]);
    EXPECT_EQ(commands.size(), 8u) << ::testing::PrintToString(commands);
    for (const std::string &command : commands) EXPECT_NE(page.find("zemkm " + command), std::string::npos) << command;

    // The options: every word of the help that starts with a dash.
    std::set<std::string> options;
    const std::regex option("(^|[ (|])(--?[a-z][a-z-]*)");
    for (std::sregex_iterator m(help.out.begin(), help.out.end(), option), end; m != end; ++m)
        options.insert((*m)[2]);
    EXPECT_GE(options.size(), 9u) << ::testing::PrintToString(options);
    for (const std::string &name : options) EXPECT_NE(page.find(name), std::string::npos) << name;

    // The exit codes, and the sections the page promises.
    for (const char *text : {"EXIT STATUS", "PASSWORDS", "FILES WRITTEN", "EXAMPLE", "wrong password or damaged record",
                             "module not ready", "O_TMPFILE", "carriage return"})
        EXPECT_NE(page.find(text), std::string::npos) << text;
}

TEST_F(Manual, VersionIsThePackageVersion) {
    const ToolResult r = zemkm({"--version"});
    EXPECT_EQ(r.exit_code, kOk);
    EXPECT_EQ(r.out, std::string("zemkm ") + ZEMKM_VERSION + "\n");
}

}  // namespace
}  // namespace zemkm::test
