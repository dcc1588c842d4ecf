// The manual page zemkm(1): it renders without a warning and covers every
// command and option that zemkm --help lists.
#include <stdlib.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "zem_km.h"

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
        const std::string command =
            std::string(ZEMKM_GROFF) + " -man -Tascii -ww -P-c -P-b -P-u '" + ZEMKM_MANUAL_PAGE + "'";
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
    // Version and date from the header's macros.
    EXPECT_NE(page.find(std::string("libzem_km ") + ZEMKM_VERSION_STRING), std::string::npos) << page;
    EXPECT_NE(page.find(ZEMKM_VERSION_DATE), std::string::npos) << page;
    EXPECT_EQ(page.find('@'), std::string::npos) << page;
}

TEST_F(Manual, CoversEveryCommandAndOptionOfHelp) {
    const ToolResult help = zemkm({"--help"});
    ASSERT_EQ(help.exit_code, kOk);
    std::string warnings;
    const std::string page = render(warnings);

    // The commands: the first word of each entry under "Commands:", up to
    // the blank line after them.
    std::set<std::string> commands;
    const size_t from = help.out.find("Commands:\n");
    ASSERT_NE(from, std::string::npos);
    std::istringstream listed(help.out.substr(from, help.out.find("\n\n", from) - from));
    for (std::string line; std::getline(listed, line);)
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] >= 'a' && line[2] <= 'z')
            commands.insert(line.substr(2, line.find(' ', 2) - 2));
    EXPECT_EQ(commands.size(), 9u) << ::testing::PrintToString(commands);
    for (const std::string &command : commands) EXPECT_NE(page.find("zemkm " + command), std::string::npos) << command;

    // The options: every word of the help that starts with a dash and a
    // letter, without what follows it (a value, a bracket, a comma).
    std::set<std::string> options;
    std::istringstream words(help.out);
    for (std::string word; words >> word;) {
        const size_t dash = word.find('-');
        if (dash == std::string::npos || dash > 1 || (dash > 0 && word[0] != '(' && word[0] != '[')) continue;
        size_t end = dash;
        while (end < word.size() && (word[end] == '-' || (word[end] >= 'a' && word[end] <= 'z'))) ++end;
        const std::string name = word.substr(dash, end - dash);
        if (name.find_first_not_of('-') != std::string::npos) options.insert(name);
    }
    EXPECT_EQ(options, (std::set<std::string>{"--dek-out", "--force", "--help", "--hex", "--new-password-fd",
                                              "--new-password-file", "--password-fd", "--password-file", "--tries",
                                              "--version"}));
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
