// What the tests of the zemkm command share: a fresh directory to work in,
// the tool run in it, and helpers for records and passwords.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tool.h"

namespace zemkm::test {

using Args = std::vector<std::string>;

inline constexpr int kOk = 0, kRefused = 1, kUsage = 2, kNotReady = 3, kFailure = 4;
inline constexpr char kPassword[] = "correct horse";
inline constexpr char kNewPassword[] = "battery staple";

inline std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline ToolOptions input(const std::string &text) {
    ToolOptions options;
    options.input = text;
    return options;
}

inline ToolOptions no_file_writes() {
    ToolOptions options;
    options.no_file_writes = true;
    return options;
}

inline ToolOptions library_in(const std::string &dir) {
    ToolOptions options;
    options.library_dir = dir;
    return options;
}

inline mode_t mode_of(const std::string &path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline bool exists(const std::string &path) {
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0;
}

class Cli : public ::testing::Test {
protected:
    TempDir dir;

    std::string at(const std::string &name) const { return dir.file(name); }

    ToolResult zemkm(const Args &args, ToolOptions options = {}) {
        if (options.cwd.empty()) options.cwd = dir.path();
        return run_tool(args, options);
    }

    // A password file holding `contents` as written, newline or not.
    std::string password_file(const std::string &contents) {
        const std::string name = "pw" + std::to_string(++password_files_);
        write_file(at(name), contents);
        return name;
    }

    // A record made by the tool under `password`, with its DEK file.
    void make_record(const std::string &record, const std::string &password, const std::string &dek = "") {
        Args args = {"create", record, "--password-file", password_file(password + "\n")};
        if (!dek.empty()) args.insert(args.end(), {"--dek-out", dek});
        const ToolResult r = zemkm(args);
        ASSERT_EQ(r.exit_code, kOk) << r.err;
    }

    int verify(const std::string &record, const std::string &password) {
        return zemkm({"verify", record, "--password-file", password_file(password)}).exit_code;
    }

    std::string open_hex(const std::string &record, const std::string &password) {
        const ToolResult r = zemkm({"open", record, "--hex", "--password-file", password_file(password)});
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        return r.out;
    }

    // The directory's entries other than the password files: a leftover
    // temporary file shows up here.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir.path().c_str());
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name.rfind("pw", 0) != 0) names.push_back(name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    int password_files_ = 0;
};

}  // namespace zemkm::test
