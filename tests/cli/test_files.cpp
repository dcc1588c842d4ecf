// The zemkm command's files: links and second names, one file under two
// names, what a kill or a failing call leaves behind, and the status store
// as the library reads it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace zemkm::test {
namespace {

ToolOptions failing(const std::string &faults) {
    ToolOptions options;
    options.faults = faults;
    return options;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

nlink_t links_of(const std::string &path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// Whether the file system of `dir` has unnamed files (O_TMPFILE).
bool has_unnamed_files(const std::string &dir) {
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

class CliFiles : public Cli {
protected:
    std::string pw, new_pw;

    void SetUp() override {
        pw = password_file(kPassword);
        new_pw = password_file(kNewPassword);
        // The library publishes its status through the same calls that the
        // faults here fail: published beforehand, the command's calls are
        // the only ones counted.
        set_status_property("ready");
    }

    ToolResult passwd(const std::string &file, ToolOptions options = {}) {
        return zemkm({"passwd", file, "--password-file", pw, "--new-password-file", new_pw}, options);
    }
};

// ---------------------------------------------------------------------------
// passwd through a symbolic link or a second hard link.

TEST_F(CliFiles, PasswdThroughASymlinkReplacesItsTargetInItsOwnDirectory) {
    mkdir(at("keys").c_str(), 0700);
    make_record("keys/rec", kPassword, "dek");
    const std::string dek = read_file(at("dek"));
    ASSERT_EQ(symlink("keys/rec", at("link").c_str()), 0);
    ASSERT_EQ(symlink("link", at("link2").c_str()), 0);  // a chain of links

    const ToolResult r = passwd("link2");
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    char *target = realpath(at("keys/rec").c_str(), nullptr);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(r.out, std::string("link2: password changed in its target ") + target + "\n");
    free(target);

    // Both links are still links, to the same record, which now opens with
    // the new password only, and still holds the DEK.
    struct stat st = {};
    ASSERT_EQ(lstat(at("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(at("link2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(mode_of(at("keys/rec")), 0600u);
    for (const char *name : {"keys/rec", "link", "link2"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(verify(name, kPassword), kRefused);
        EXPECT_EQ(verify(name, kNewPassword), kOk);
    }
    EXPECT_EQ(open_hex("link", kNewPassword), hex_of(dek) + "\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "keys", "link", "link2"}));
}

TEST_F(CliFiles, PasswdRefusesARecordWithASecondName) {
    make_record("rec", kPassword);
    ASSERT_EQ(link(at("rec").c_str(), at("other").c_str()), 0);
    ASSERT_EQ(symlink("other", at("link").c_str()), 0);
    const std::string before = read_file(at("rec"));
    for (const char *name : {"rec", "other", "link"}) {
        SCOPED_TRACE(name);
        const ToolResult r = passwd(name);
        EXPECT_EQ(r.exit_code, kFailure);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "has 2 names (hard links): the others would keep the old password")) << r.err;
        EXPECT_EQ(read_file(at("rec")), before);
    }
    EXPECT_EQ(links_of(at("rec")), 2u);
    EXPECT_EQ(verify("other", kPassword), kOk);
    EXPECT_EQ(listing(), (std::vector<std::string>{"link", "other", "rec"}));
}

TEST_F(CliFiles, PasswdThroughADanglingLinkFails) {
    ASSERT_EQ(symlink("nowhere", at("link").c_str()), 0);
    const ToolResult r = passwd("link");
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err, "zemkm: cannot open link: No such file or directory\n");
}

// ---------------------------------------------------------------------------
// One file under two names.

TEST_F(CliFiles, RecordAndDekAreNeverOneFileHoweverSpelt) {
    mkdir(at("sub").c_str(), 0700);
    ASSERT_EQ(symlink("sub", at("linked").c_str()), 0);
    ASSERT_EQ(symlink(".", at("here").c_str()), 0);
    make_record("s.edk", kPassword);
    ASSERT_EQ(link(at("s.edk").c_str(), at("hard.edk").c_str()), 0);
    ASSERT_EQ(symlink("s.edk", at("soft.edk").c_str()), 0);
    const std::string record = read_file(at("s.edk"));

    const std::vector<Args> creates = {
        {"./r.edk", "r.edk"},  {"r.edk", "./r.edk"},        {"sub/../r.edk", "r.edk"},
        {"sub/x", "linked/x"}, {"here/r.edk", "r.edk"},     {"s.edk", "hard.edk"},
        {"soft.edk", "s.edk"}, {"r.edk", "sub/./../r.edk"}, {at("r.edk"), "r.edk"},
    };
    for (const Args &names : creates) {
        SCOPED_TRACE("create " + names[0] + " --dek-out " + names[1]);
        const ToolResult r = zemkm({"create", names[0], "--dek-out", names[1], "--force", "--password-file", pw});
        EXPECT_EQ(r.exit_code, kUsage);
        EXPECT_TRUE(contains(r.err, "the record and the DEK cannot go to the same file")) << r.err;
    }
    const std::vector<Args> opens = {
        {"./s.edk", "s.edk"},    {"s.edk", "./s.edk"},  {"sub/../s.edk", "s.edk"},
        {"here/s.edk", "s.edk"}, {"s.edk", "hard.edk"}, {"hard.edk", "s.edk"},
        {"s.edk", "soft.edk"},   {"soft.edk", "s.edk"}, {at("s.edk"), "s.edk"},
    };
    for (const Args &names : opens) {
        SCOPED_TRACE("open " + names[0] + " --dek-out " + names[1]);
        const ToolResult r = zemkm({"open", names[0], "--dek-out", names[1], "--force", "--password-file", pw});
        EXPECT_EQ(r.exit_code, kUsage);
        EXPECT_TRUE(contains(r.err, "the DEK cannot replace its own record")) << r.err;
    }
    EXPECT_EQ(read_file(at("s.edk")), record);
    EXPECT_EQ(verify("s.edk", kPassword), kOk);
    EXPECT_EQ(listing(), (std::vector<std::string>{"hard.edk", "here", "linked", "s.edk", "soft.edk", "sub"}));
    EXPECT_EQ(read_file(at("sub/x")), "");  // nothing made there either

    // Different files in one directory, or one name in two directories, are fine.
    ToolResult r = zemkm({"create", "sub/r.edk", "--dek-out", "r.edk", "--password-file", pw});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    r = zemkm({"open", "s.edk", "--dek-out", "sub/s.edk", "--password-file", pw});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
}

// ---------------------------------------------------------------------------
// No hidden leftovers: failing calls.

TEST_F(CliFiles, FailingLinkLeavesNothingAndSaysSo) {
    // The record's link fails: nothing is made.
    ToolResult r = zemkm({"create", "rec", "--dek-out", "dek", "--password-file", pw}, failing("linkat:EIO"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err, "zemkm: cannot write rec: Input/output error\n");
    EXPECT_TRUE(listing().empty());

    // The DEK's link fails: the record stands, the DEK does not.
    r = zemkm({"create", "rec", "--dek-out", "dek", "--password-file", pw}, failing("linkat:EIO:2"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_TRUE(contains(r.err, "cannot write dek: Input/output error; the record was written")) << r.err;
    EXPECT_EQ(listing(), std::vector<std::string>{"rec"});
    EXPECT_EQ(links_of(at("rec")), 1u);

    r = zemkm({"open", "rec", "--dek-out", "dek", "--password-file", pw}, failing("linkat:EIO"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(listing(), std::vector<std::string>{"rec"});

    // passwd: the new record's hidden name cannot be made; the old one stays.
    const std::string before = read_file(at("rec"));
    r = passwd("rec", failing("linkat:EIO"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err, "zemkm: cannot write rec: Input/output error\n");
    EXPECT_EQ(read_file(at("rec")), before);
    EXPECT_EQ(listing(), std::vector<std::string>{"rec"});
}

TEST_F(CliFiles, FailingRenameAndRemovalAreReportedNotHidden) {
    make_record("rec", kPassword, "dek");
    const std::string before = read_file(at("rec"));

    // The rename fails and the hidden name is removed.
    ToolResult r = passwd("rec", failing("renameat:EIO"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err, "zemkm: cannot write rec: Input/output error\n");
    EXPECT_EQ(read_file(at("rec")), before);
    EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "rec"}));

    // The rename fails and so does the removal: the leftover is named.
    r = passwd("rec", failing("renameat:EIO unlinkat:EPERM"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_TRUE(contains(r.err, "cannot write rec: Input/output error; its temporary file ./.rec.zemkm-")) << r.err;
    EXPECT_TRUE(contains(r.err, "could not be removed (Operation not permitted): remove it")) << r.err;
    EXPECT_EQ(read_file(at("rec")), before);
    const std::vector<std::string> names = listing();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].rfind(".rec.zemkm-", 0), 0u);
    EXPECT_EQ(verify(names[0], kNewPassword), kOk);  // the new record, as said
    unlink(at(names[0]).c_str());

    // Replacing with --force goes the same way.
    r = zemkm({"open", "rec", "--dek-out", "dek", "--force", "--password-file", pw}, failing("renameat:EXDEV"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err, "zemkm: cannot write dek: Invalid cross-device link\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "rec"}));
    EXPECT_EQ(verify("rec", kPassword), kOk);
}

TEST_F(CliFiles, WithoutUnnamedFilesAHiddenFileStandsInAndNeverStaysSilently) {
    // No O_TMPFILE: the hidden file beside the target is renamed into place.
    ToolResult r = zemkm({"create", "rec", "--dek-out", "dek", "--password-file", pw}, failing("tmpfile:EOPNOTSUPP"));
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "rec"}));
    EXPECT_EQ(links_of(at("rec")), 1u);
    EXPECT_EQ(links_of(at("dek")), 1u);
    EXPECT_EQ(mode_of(at("rec")), 0600u);
    EXPECT_EQ(open_hex("rec", kPassword), hex_of(read_file(at("dek"))) + "\n");
    r = passwd("rec", failing("tmpfile:EOPNOTSUPP"));
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "rec"}));
    EXPECT_EQ(verify("rec", kNewPassword), kOk);
    r = zemkm({"create", "new", "--dek-out", "dek", "--password-file", pw}, failing("tmpfile:EOPNOTSUPP"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err, "zemkm: dek exists; --force replaces it\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "rec"}));
    unlink(at("rec").c_str());
    unlink(at("dek").c_str());

    // Nor a rename that refuses to replace: a second name, then the first
    // removed; when the removal fails, that is an error, never a success.
    r = zemkm({"create", "rec", "--dek-out", "dek", "--password-file", pw},
              failing("tmpfile:EOPNOTSUPP renameat2:EINVAL unlinkat:EPERM"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_TRUE(contains(r.err, "rec was written, but its temporary file ./.rec.zemkm-")) << r.err;
    EXPECT_TRUE(contains(r.err, "a second name of it, could not be removed (Operation not permitted)")) << r.err;
    EXPECT_FALSE(exists(at("dek")));  // and nothing more was written
    EXPECT_EQ(links_of(at("rec")), 2u);
    for (const std::string &name : listing())
        if (name != "rec") unlink(at(name).c_str());
    unlink(at("rec").c_str());

    r = zemkm({"create", "rec", "--dek-out", "dek", "--password-file", pw},
              failing("tmpfile:EOPNOTSUPP renameat2:EINVAL"));
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "rec"}));
    EXPECT_EQ(links_of(at("rec")), 1u);
    EXPECT_EQ(links_of(at("dek")), 1u);

    // A failing write of the hidden file, then a failing removal of it.
    r = zemkm({"open", "rec", "--dek-out", "dek2", "--password-file", pw},
              failing("tmpfile:EOPNOTSUPP fsync:EIO unlinkat:EPERM"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_TRUE(contains(r.err, "cannot write dek2: Input/output error; its temporary file ./.dek2.zemkm-")) << r.err;
    EXPECT_FALSE(exists(at("dek2")));
}

// The failing device is named, with what opening it gives.
TEST_F(CliFiles, AFailingEntropyDeviceIsNamed) {
    const ToolResult r = zemkm({"create", "rec", "--password-file", pw}, failing("random:EACCES"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err, std::string("zemkm: rec: the entropy device ") + ZEMKM_ENTROPY_PATH +
                         " could not be opened or read (opening it now fails: Permission denied)\n");
    EXPECT_TRUE(listing().empty());
}

// The library gives one code for both; a device that reads now returned a
// seed that the health test refused.
TEST_F(CliFiles, AStuckEntropySourceIsToldFromAFailingOne) {
    const ToolResult r = zemkm({"create", "rec", "--password-file", pw}, failing("random_stuck"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err, std::string("zemkm: rec: the entropy device ") + ZEMKM_ENTROPY_PATH +
                         " returned a stuck or repeated seed, which the library's health test refuses (it opens "
                         "and reads now)\n");
    EXPECT_TRUE(listing().empty());
}

// ---------------------------------------------------------------------------
// Durable once reported.

TEST_F(CliFiles, AFailedDirectoryFlushIsReported) {
    ToolResult r = zemkm({"create", "rec", "--password-file", pw}, failing("fsync_dir:EIO"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err,
              "zemkm: rec was written, but its directory . could not be flushed (Input/output error): the new file "
              "may not survive a crash\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(verify("rec", kPassword), kOk);

    r = passwd("rec", failing("fsync_dir:EIO"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_TRUE(contains(r.err, "the new file may not survive a crash")) << r.err;
    EXPECT_EQ(r.out, "");

    r = zemkm({"open", "rec", "--dek-out", "dek", "--password-file", new_pw}, failing("fsync_dir:EIO"));
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_TRUE(contains(r.err, "dek was written, but its directory")) << r.err;

    // A file system that cannot flush a directory at all: nothing to report.
    for (const char *unsupported : {"fsync_dir:EINVAL", "fsync_dir:EOPNOTSUPP"}) {
        SCOPED_TRACE(unsupported);
        r = zemkm({"passwd", "rec", "--password-file", new_pw, "--new-password-file", new_pw}, failing(unsupported));
        EXPECT_EQ(r.exit_code, kOk) << r.err;
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "rec"}));
}

// ---------------------------------------------------------------------------
// No hidden leftovers: kills at random moments.

// The hidden name of a replacement made for the two system calls of the
// rename (link, then rename), when SIGKILL fell between them: the complete
// new file. Nothing else may ever be left.
bool is_replacement_window(const std::string &name, const std::string &base) {
    return name.rfind("." + base + ".zemkm-", 0) == 0;
}

class CliKills : public CliFiles {
protected:
    std::mt19937 random{std::random_device{}()};

    void SetUp() override {
        CliFiles::SetUp();
        if (!has_unnamed_files(dir.path())) GTEST_SKIP() << "the test directory's file system has no O_TMPFILE";
    }

    // Runs `args` `runs` times, each killed at a random moment of a run's
    // span; after each, `check` sees the directory.
    template <typename Check>
    void kill_randomly(const Args &args, int runs, const Check &check) {
        // The longest of three runs: a loaded machine slows some runs, and
        // a span measured on a fast one would have every kill meet a run.
        long span = 0;
        for (int i = 0; i < 3; ++i) {
            span = std::max(span, time_tool(args, dir.path()));
            check();  // also puts the directory back as it was
        }
        std::uniform_int_distribution<long> moment(0, span + span / 2);
        int killed = 0;
        for (int i = 0; i < runs; ++i) {
            const int code = run_tool_killed(args, dir.path(), moment(random));
            ASSERT_TRUE(code == kOk || code == 128 + SIGKILL) << code;
            killed += code != kOk;
            check();
            if (HasFatalFailure()) return;
        }
        // The kills met the runs at work, and some runs ended first.
        EXPECT_GT(killed, 0);
        EXPECT_LT(killed, runs);
        RecordProperty("killed", killed);
    }
};

// Enough runs to meet every step many times: a run takes a few
// milliseconds (the key derivation dominates), far longer under emulation.
constexpr int kRuns = 80;

TEST_F(CliKills, CreateWithDekOutLeavesNothingExtra) {
    const Args args = {"create", "rec", "--dek-out", "dek", "--password-file", pw};
    kill_randomly(args, kRuns, [&] {
        const std::vector<std::string> names = listing();
        // Nothing, the record alone, or both.
        ASSERT_TRUE(names.empty() || names == std::vector<std::string>{"rec"} ||
                    names == (std::vector<std::string>{"dek", "rec"}))
            << ::testing::PrintToString(names);
        if (exists(at("rec"))) {
            EXPECT_EQ(read_file(at("rec")).size(), 112u);
        }
        if (exists(at("dek"))) {
            EXPECT_EQ(read_file(at("dek")).size(), 32u);
        }
        unlink(at("rec").c_str());
        unlink(at("dek").c_str());
    });
}

TEST_F(CliKills, OpenWithDekOutLeavesNothingExtra) {
    make_record("rec", kPassword, "dek");
    const std::string dek = read_file(at("dek"));
    unlink(at("dek").c_str());
    const Args args = {"open", "rec", "--dek-out", "dek", "--password-file", pw};
    kill_randomly(args, kRuns, [&] {
        const std::vector<std::string> names = listing();
        ASSERT_TRUE(names == std::vector<std::string>{"rec"} || names == (std::vector<std::string>{"dek", "rec"}))
            << ::testing::PrintToString(names);
        if (exists(at("dek"))) {
            EXPECT_EQ(read_file(at("dek")), dek);
        }
        unlink(at("dek").c_str());
    });
}

TEST_F(CliKills, PasswdLeavesTheOldOrTheNewRecordAndNothingElse) {
    make_record("rec", kPassword);
    // The same password as the new one: every state holds the same bytes.
    const std::string record = read_file(at("rec"));
    const Args args = {"passwd", "rec", "--password-file", pw, "--new-password-file", pw};
    int windows = 0;
    kill_randomly(args, kRuns, [&] {
        EXPECT_EQ(read_file(at("rec")), record);
        EXPECT_EQ(links_of(at("rec")), 1u);
        for (const std::string &name : listing()) {
            if (name == "rec") continue;
            ASSERT_TRUE(is_replacement_window(name, "rec")) << name;
            EXPECT_EQ(read_file(at(name)), record);
            ++windows;
            unlink(at(name).c_str());
        }
    });
    // The window is two system calls of a run of milliseconds.
    RecordProperty("windows", windows);
    EXPECT_LE(windows, kRuns / 20) << windows << " of " << kRuns << " kills fell between link and rename";
}

// ---------------------------------------------------------------------------
// The status property as the library reads it.

TEST_F(CliFiles, StatusReadsTheStoreAsTheLibraryDoes) {
    const std::string store = getenv("ZEMKM_PROPERTY_DIR");
    const std::string property = store + "/" + KM_FIPS_PROPERTY_NAME;
    mkdir(store.c_str(), 0755);
    struct Case {
        const char *name;
        void (*make)(const std::string &path);
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
        {"a directory", [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
        {"a symbolic link", [](const std::string &path) { ASSERT_EQ(symlink("elsewhere", path.c_str()), 0); }},
        {"over 91 bytes", [](const std::string &path) { write_file(path, std::string(92, 'r')); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(property.c_str());
        rmdir(property.c_str());
        c.make(property);
        const ToolResult r = zemkm({"status"});
        EXPECT_EQ(r.exit_code, kNotReady);
        EXPECT_EQ(r.out,
                  "module status:   undefined (1)\n"
                  "status property: rw.km_fips_status is (unreadable)\n"
                  "property store:  " +
                      store +
                      "\n"
                      "note:            the property cannot be read as a value: every process refuses the "
                      "password operations until the device restarts\n");
    }
    unlink(property.c_str());
    rmdir(property.c_str());

    // The store directory itself a symbolic link.
    ASSERT_EQ(symlink(store.c_str(), at("store-link").c_str()), 0);
    set_status_property("ready");
    ToolOptions linked;
    linked.property_dir = at("store-link");
    ToolResult r = zemkm({"status"}, linked);
    EXPECT_EQ(r.exit_code, kNotReady);
    EXPECT_TRUE(contains(r.out, "module status:   undefined (1)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "rw.km_fips_status is (unreadable)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "property store:  " + at("store-link") + "\n")) << r.out;

    // No store yet: no value, so the checks run and publish.
    ToolOptions none;
    none.property_dir = at("no-store");
    r = zemkm({"status"}, none);
    EXPECT_EQ(r.exit_code, kOk) << r.out;
    EXPECT_TRUE(contains(r.out, "status property: rw.km_fips_status is \"ready\"\n")) << r.out;
    EXPECT_EQ(read_file(at("no-store/") + KM_FIPS_PROPERTY_NAME), "ready");
}

}  // namespace
}  // namespace zemkm::test
