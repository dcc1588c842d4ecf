// The zemkm command against a user who shares the machine: outputs that are
// not regular files, links switched and names added while the command waits
// at its prompt (held there by a FIFO as the password file), leftovers of a
// killed run, records of other owners, and names that hold escape sequences.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "pty.h"

namespace zemkm::test {
namespace {

// Runs the zemkm command in a test directory prepared with awkward files, then compares its exit
// code, its text, the files' bytes and the directory listing with what they should be. CliHostile
// supplies the password file and Held, which runs the command on a second thread. A test that
// needs a change in mid-run makes a FIFO, starts Held with it as the password file, waits in
// reached(), alters the directory, calls answer_held() and then finish(), in that order. CliUsers
// builds on the same fixture for runs as two different users, and skips its tests where these
// cannot be had.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class CliHostile : public Cli {
protected:
    // Name of a file that holds kPassword and a newline, relative to the test directory, so at(pw)
    // gives its path. The listings expected below do not include it.
    std::string pw;

    void SetUp() override { pw = password_file(std::string(kPassword) + "\n"); }

    // Runs zemkm with `args` while the test works: the password files named
    // FIFOs hold it at its prompt until answer() writes to them.
    class Held {
    public:
        // The command starts as soon as the object exists, so the FIFO and the links it is to see
        // must be in place before. The arguments are copied into the thread, while the fixture is
        // used by reference and must outlive it.
        Held(CliHostile &test, const Args &args, ToolOptions options = {})
            : thread_([&test, args, options, this] { result_ = test.zemkm(args, options); }) {}
        ~Held() {
            // Needed when a failed ASSERT leaves the test before finish(): destroying a
            // std::thread that is still joinable ends the whole test program.
            if (thread_.joinable()) thread_.join();
        }
        // The running thread keeps a pointer to this object and writes its result there, so the
        // object must stay where it is. Deleting the copy operations rules out moves too.
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;

        // Opens `fifo` as zemkm will, so that the test knows zemkm is at that
        // prompt, and keeps it open until answer().
        bool reached(const std::string &fifo) {
            // With a sleep of one millisecond per round, this gives up after roughly kHangMillis
            // milliseconds, so a command that never reaches its prompt fails the test instead of
            // blocking it here.
            for (int waited = 0; waited < kHangMillis; ++waited) {
                // A non-blocking open of a FIFO for writing fails with ENXIO until some process
                // has it open for reading, so success shows that zemkm has opened it. O_CLOEXEC
                // keeps the descriptor out of programs started later, which would otherwise hold
                // the FIFO open and delay its end of file.
                const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    // While this end stays open and nothing is written, a read of the FIFO blocks
                    // instead of reporting end of file. That is what holds the command in place.
                    held_fd_ = fd;
                    return true;
                }
                // ENXIO only means that there is no reader yet. Another error, such as ENOENT for
                // a wrong name, will not pass with time, so waiting stops.
                if (errno != ENXIO) return false;
                usleep(1000);
            }
            return false;
        }
        // Needs a successful reached() first, which sets the descriptor. The line must carry its
        // own newline if one is wanted.
        bool answer_held(const std::string &line) {
            const bool ok = write(held_fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            // Closing the last write end gives the reader its end of file, so a reader that reads
            // to the end can go on.
            close(held_fd_);
            held_fd_ = -1;
            return ok;
        }
        ToolResult finish() {
            // The join comes before the read because the other thread writes result_; after it the
            // result is complete. Call this once: joining a thread a second time throws.
            thread_.join();
            return result_;
        }

    private:
        ToolResult result_;
        int held_fd_ = -1;
        // Declared last because members are initialized in this order: the thread may store into
        // result_ at once, so that member has to exist before the thread starts.
        std::thread thread_;
    };

    std::string fifo(const std::string &name) {
        // EXPECT, not ASSERT, since ASSERT returns without a value and so does not compile in a
        // function that returns a string. An existing file of the name makes mkfifo fail, so a
        // loop has to unlink the FIFO before the next round.
        EXPECT_EQ(mkfifo(at(name).c_str(), 0600), 0);
        return name;
    }
};

// ---------------------------------------------------------------------------
// Outputs that are not regular files.

TEST_F(CliHostile, OutputsThatAreNotRegularFilesAreRefusedEvenWithForce) {
    make_record("rec", kPassword);
    const std::string record = read_file(at("rec"));
    write_file(at("target"), "target's bytes");
    ASSERT_EQ(symlink("target", at("link").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(at("folder").c_str(), 0700), 0);
    // One output path and the words the refusal must use for it. A link is expected to be named as
    // a link, not as what it leads to: "link" points at a regular file and is still refused.
    struct Case {
        std::string path;
        const char *kind;
    };
    const std::vector<Case> cases = {
        {"link", "is a symbolic link"},        {"fifo", "is a FIFO"},
        {"folder", "is a directory"},          {"/dev/null", "is a device"},
        {"/dev/stdout", "is a symbolic link"},
    };
    for (const Case &c : cases) {
        // Both commands that take --dek-out meet each path, which makes ten runs for the five
        // cases.
        for (const Args &args :
             std::vector<Args>{{"open", "rec", "--dek-out", c.path, "--force", "--password-file", pw},
                               {"create", "new", "--dek-out", c.path, "--force", "--password-file", pw}}) {
            SCOPED_TRACE(args[0] + " --dek-out " + c.path);
            const ToolResult r = zemkm(args);
            EXPECT_EQ(r.exit_code, kFailure);
            EXPECT_TRUE(contains(r.err, "zemkm: " + c.path + " " + c.kind +
                                            ", which zemkm never replaces, even with "
                                            "--force"))
                << r.err;
            // What is offered instead fits the command: --hex is open's.
            EXPECT_TRUE(contains(r.err, args[0] == "open" ? ", or --hex or --dek-out - for standard output"
                                                          : ", or --dek-out - for standard output"))
                << r.err;
            // Checks both directions: the text must name --hex for open and must not name it
            // anywhere for create.
            EXPECT_EQ(contains(r.err, "--hex"), args[0] == "open") << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    // The record's own name is an output of create too.
    const ToolResult r = zemkm({"create", "link", "--force", "--password-file", pw});
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err,
              "zemkm: link is a symbolic link, which zemkm never replaces, even with --force; give a new name "
              "or a regular file\n");

    // The link's target and the record must have kept their bytes. The listing shows that the
    // FIFO, folder and link are still there and that no refused create left a "new" record or a
    // temporary file behind.
    EXPECT_EQ(read_file(at("target")), "target's bytes");
    EXPECT_EQ(read_file(at("rec")), record);
    EXPECT_EQ(listing(), (std::vector<std::string>{"fifo", "folder", "link", "rec", "target"}));
}

TEST_F(CliHostile, DekOutDashWritesTheRawBytesToStandardOutput) {
    // The third argument names a file that receives the record's DEK, which gives the raw bytes to
    // compare with below.
    make_record("rec", kPassword, "dek");
    ToolResult r = zemkm({"open", "rec", "--dek-out", "-", "--password-file", pw});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    // An exact comparison, so a newline or message added to standard output would fail it.
    EXPECT_EQ(r.out, read_file(at("dek")));
    EXPECT_EQ(r.err, "");

    r = zemkm({"create", "new", "--dek-out", "-", "--password-file", pw});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    ASSERT_EQ(r.out.size(), 32u);
    // Without --dek-out - this message goes to standard output, as the last test of the file
    // expects. Here it must go to standard error, or it would mix with the 32 key bytes.
    EXPECT_EQ(r.err, "new: new record written\n");
    // Opening the new record must give the same key that create wrote out, so the output is
    // compared in hex with what the stored record yields.
    EXPECT_EQ(open_hex("new", kPassword), hex_of(r.out) + "\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "new", "rec"}));  // no file named "-"

    // Never raw key bytes to a terminal: refused before the password.
    PtySession session({"open", "rec", "--dek-out", "-"}, dir.path());
    EXPECT_EQ(session.finish(), kUsage);
    EXPECT_TRUE(contains(session.transcript(), "standard output, which is a terminal")) << session.transcript();
    EXPECT_FALSE(contains(session.transcript(), "Password for"));
}

// ---------------------------------------------------------------------------
// The file system changed while the command waits for the password.

TEST_F(CliHostile, ADirectoryLinkSwitchedAtThePromptChangesNothing) {
    mkdir(at("keys").c_str(), 0700);
    mkdir(at("out").c_str(), 0700);
    make_record("keys/rec", kPassword);
    const std::string record = read_file(at("keys/rec"));
    const std::vector<Args> commands = {
        {"open", "keys/rec", "--dek-out", "D/rec", "--force", "--password-file", "fifo"},
        {"create", "new", "--dek-out", "D/rec", "--force", "--password-file", "fifo"},
    };
    for (const Args &args : commands) {
        SCOPED_TRACE(args[0]);
        // Clears what the round before left. In the first round these names do not exist and the
        // calls fail without effect, so their results are not checked. Unlinking D removes the
        // link itself, not the directory it leads to.
        unlink(at("D").c_str());
        unlink(at("out/rec").c_str());
        unlink(at("new").c_str());
        // D must lead to "out" before the command starts, since that is the directory the DEK is
        // expected in.
        ASSERT_EQ(symlink("out", at("D").c_str()), 0);
        fifo("fifo");
        Held held(*this, args);
        ASSERT_TRUE(held.reached(at("fifo")));
        // Now D leads to the record's directory, and D/rec to the record.
        ASSERT_EQ(unlink(at("D").c_str()), 0);
        // A command that looked up D/rec again after the prompt would now reach keys/rec, and
        // --force would let it put the DEK over the record.
        ASSERT_EQ(symlink("keys", at("D").c_str()), 0);
        ASSERT_TRUE(held.answer_held(std::string(kPassword) + "\n"));
        const ToolResult r = held.finish();
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        // The DEK went where D led when the command started.
        EXPECT_EQ(read_file(at("keys/rec")), record);
        // 32 bytes is the size of a raw DEK. The file was unlinked at the start of the round, so
        // this round's command must have written it.
        EXPECT_EQ(read_file(at("out/rec")).size(), 32u);
        unlink(at("fifo").c_str());
    }
    EXPECT_EQ(verify("keys/rec", kPassword), kOk);
}

TEST_F(CliHostile, PasswdReplacesTheRecordOfTheDirectoryItOpenedFirst) {
    mkdir(at("keys").c_str(), 0700);
    mkdir(at("decoy").c_str(), 0700);
    make_record("keys/rec", kPassword);
    // The decoy has the same password on purpose: a command that followed the switched link would
    // open it without complaint, and only the comparison of its bytes at the end would show the
    // mistake.
    make_record("decoy/rec", kPassword);
    const std::string decoy = read_file(at("decoy/rec"));
    ASSERT_EQ(symlink("keys", at("D").c_str()), 0);
    fifo("fifo");
    Held held(*this,
              {"passwd", "D/rec", "--password-file", "fifo", "--new-password-file", password_file(kNewPassword)});
    ASSERT_TRUE(held.reached(at("fifo")));
    ASSERT_EQ(unlink(at("D").c_str()), 0);
    ASSERT_EQ(symlink("decoy", at("D").c_str()), 0);
    ASSERT_TRUE(held.answer_held(std::string(kPassword) + "\n"));
    const ToolResult r = held.finish();
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    // The new password must open the record in the directory that D led to at the start, although
    // D leads to "decoy" by now.
    EXPECT_EQ(verify("keys/rec", kNewPassword), kOk);
    EXPECT_EQ(read_file(at("decoy/rec")), decoy);
}

TEST_F(CliHostile, ASecondNameGivenAtThePasswdPromptIsRefused) {
    make_record("rec", kPassword);
    const std::string record = read_file(at("rec"));
    fifo("fifo");
    Held held(*this, {"passwd", "rec", "--password-file", "fifo", "--new-password-file", password_file(kNewPassword)});
    ASSERT_TRUE(held.reached(at("fifo")));
    // A hard link is a second name for the same file. If rec were then replaced by a new file,
    // "second" would go on naming the old one, which still opens with the old password. The
    // command must notice the link made after it began.
    ASSERT_EQ(link(at("rec").c_str(), at("second").c_str()), 0);
    ASSERT_TRUE(held.answer_held(std::string(kPassword) + "\n"));
    const ToolResult r = held.finish();
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_TRUE(contains(r.err, "rec was given 1 more name(s) (hard links) while zemkm ran")) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing was changed")) << r.err;
    EXPECT_EQ(read_file(at("rec")), record);
    EXPECT_EQ(verify("second", kPassword), kOk);
    // The FIFO and the two names, and no temporary file from the abandoned change.
    EXPECT_EQ(listing(), (std::vector<std::string>{"fifo", "rec", "second"}));
}

// ---------------------------------------------------------------------------
// Leftovers of a killed run.

TEST_F(CliHostile, TheNextRunRemovesLeftoversOfItsOwnPatternOnly) {
    make_record("rec", kPassword, "dek");
    // The pattern is a dot, the output's name, ".zemkm-" and six letters or digits. Both names fit
    // it for the output "dek", so the run below must remove them.
    const std::vector<std::string> leftovers = {".dek.zemkm-Ab3xY9", ".dek.zemkm-000000"};
    const std::vector<std::string> kept = {
        ".dek.zemkm-Ab3xY",    // too short
        ".dek.zemkm-Ab3xY9x",  // too long
        ".dek.zemkm-Ab3_Y9",   // not of the pattern's letters
        ".rec.zemkm-Ab3xY9",   // another file's
        ".dek.zemkm-dir000",   // a directory
        ".dek.zemkm-link00",   // a symbolic link
    };
    for (const std::string &name : leftovers) write_file(at(name), "a DEK's 32 bytes left by a kill");
    // The first four entries of `kept` become regular files, the fifth a directory and the sixth a
    // link, so the order of that list matters here.
    for (size_t i = 0; i < 4; ++i) write_file(at(kept[i]), "not ours");
    mkdir(at(kept[4]).c_str(), 0700);
    ASSERT_EQ(symlink("dek", at(kept[5]).c_str()), 0);
    std::vector<std::string> want = kept;
    // Only root can give a file to another user, so this case is added only then. "nobody" is six
    // letters and fits the pattern, which leaves the owner as the one reason to keep the file.
    if (geteuid() == 0) {
        // Another user's file of the pattern is left to that user.
        write_file(at(".dek.zemkm-nobody"), "nobody's");
        uid_t uid = 0;
        gid_t gid = 0;
        ASSERT_TRUE(nobody_ids(uid, gid));
        ASSERT_EQ(chown(at(".dek.zemkm-nobody").c_str(), uid, gid), 0);
        want.push_back(".dek.zemkm-nobody");
    }

    const ToolResult r = zemkm({"open", "rec", "--dek-out", "dek", "--force", "--password-file", pw});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    want.insert(want.end(), {"dek", "rec"});
    // The vectors are compared element by element, so the names added at the end have to be moved
    // to their sorted places.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listing(), want);
}

// ---------------------------------------------------------------------------
// Records of other owners, and runs as root and as nobody.

class CliUsers : public CliHostile {
protected:
    uid_t nobody = 0;
    gid_t nogroup = 0;

    void SetUp() override {
        CliHostile::SetUp();
        // GTEST_SKIP in SetUp returns at once and keeps the test body from running, so the tests
        // can rely on both ids being filled in.
        if (geteuid() != 0 || !nobody_ids(nobody, nogroup))
            GTEST_SKIP() << "running the command as root and as nobody needs root and a user nobody";
        // Open to others, so that the command run as nobody can create and replace files here.
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        ASSERT_EQ(chmod(at(pw).c_str(), 0644), 0);
        // A store that nobody may read, already ready.
        ASSERT_EQ(mkdir(at("ready-store").c_str(), 0755), 0);
        write_file(at("ready-store/rw.km_fips_status"), "ready");
        // The umask can take bits away when a file is created, so the mode is set explicitly to
        // let nobody read the value.
        ASSERT_EQ(chmod(at("ready-store/rw.km_fips_status").c_str(), 0644), 0);
        if (!nobody_runs_the_command())
            GTEST_SKIP()
                << "nobody cannot run the command from this build tree: a directory above it is closed to others";
    }

    // Options for a run as nobody with the prepared store. A test may change property_dir or
    // as_nobody in the returned copy.
    ToolOptions as_nobody() {
        ToolOptions options;
        options.as_nobody = true;
        options.property_dir = at("ready-store");
        return options;
    }
};

TEST_F(CliUsers, PasswdByRootKeepsTheRecordsOwnerGroupAndMode) {
    make_record("rec", kPassword);
    ASSERT_EQ(chown(at("rec").c_str(), nobody, nogroup), 0);
    // 0640 differs from the 0600 that a record made by create has in the next test, so a
    // replacement that fell back to that mode would be caught.
    ASSERT_EQ(chmod(at("rec").c_str(), 0640), 0);
    const ToolResult r =
        zemkm({"passwd", "rec", "--password-file", pw, "--new-password-file", password_file(kNewPassword)});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    struct stat st = {};
    ASSERT_EQ(stat(at("rec").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nogroup);
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The owner still opens it, now with the new password.
    const ToolResult opened = zemkm({"verify", "rec", "--password-file", password_file(kNewPassword)}, as_nobody());
    EXPECT_EQ(opened.exit_code, kOk) << opened.err;
}

TEST_F(CliUsers, PasswdThatCannotKeepTheOwnerChangesNothing) {
    make_record("rec", kPassword);  // root's, in a directory nobody may write to
    // nobody can now read root's record and, in this directory, also replace it, but cannot give a
    // file to root. A change that went ahead would therefore hand the record to nobody.
    ASSERT_EQ(chmod(at("rec").c_str(), 0644), 0);
    const std::string before = read_file(at("rec"));
    const std::string new_pw = password_file(kNewPassword);
    ASSERT_EQ(chmod(at(new_pw).c_str(), 0644), 0);
    const ToolResult r = zemkm({"passwd", "rec", "--password-file", pw, "--new-password-file", new_pw}, as_nobody());
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_TRUE(contains(r.err, "cannot give the new rec the owner and group of the old one (0:0)")) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing was changed")) << r.err;
    EXPECT_EQ(read_file(at("rec")), before);
    // No temporary file may stay behind after the refusal.
    EXPECT_EQ(listing(), (std::vector<std::string>{"ready-store", "rec"}));

    // nobody's own record: replaced, and still nobody's.
    const ToolResult made = zemkm({"create", "own", "--password-file", pw}, as_nobody());
    ASSERT_EQ(made.exit_code, kOk) << made.err;
    const ToolResult changed =
        zemkm({"passwd", "own", "--password-file", pw, "--new-password-file", new_pw}, as_nobody());
    EXPECT_EQ(changed.exit_code, kOk) << changed.err;
    struct stat st = {};
    ASSERT_EQ(stat(at("own").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CliUsers, StatusSaysWhyNothingWasPublished) {
    mkdir(at("store").c_str(), 0755);  // root's: nobody may not write there
    struct Case {
        std::string store;
        std::string why;
    };
    // The first store exists but is closed to nobody's writes. The second lies under a directory
    // that does not exist and that nobody cannot create, so the reason given must differ.
    const std::vector<Case> cases = {
        {at("store"), "this user may not write to the store " + at("store")},
        {at("store/missing/deeper"), "the store " + at("store/missing/deeper") + " cannot be reached"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.store);
        ToolOptions options = as_nobody();
        options.property_dir = c.store;
        const ToolResult r = zemkm({"status"}, options);
        EXPECT_EQ(r.exit_code, kOk) << r.err;  // the checks passed in this process
        EXPECT_TRUE(contains(r.out, "status property: rw.km_fips_status is (no value)\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "not published:   " + c.why)) << r.out;
        EXPECT_TRUE(contains(r.out, "each process runs the checks again at its first query")) << r.out;
    }
}

// A store closed to this user is this user's permissions, not the device's
// verdict: root reads "ready" from the same store.
TEST_F(CliUsers, StatusSaysAStoreClosedToThisUserIsItsPermissions) {
    // The directory belongs to root, so mode 0700 shuts nobody out while the "ready" value inside
    // stays as it was.
    ASSERT_EQ(chmod(at("ready-store").c_str(), 0700), 0);
    ToolOptions options = as_nobody();
    const ToolResult r = zemkm({"status"}, options);
    EXPECT_EQ(r.exit_code, kNotReady);
    EXPECT_TRUE(contains(r.out, "status property: rw.km_fips_status is (unreadable)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "this user may not read the store (its permissions)")) << r.out;
    EXPECT_FALSE(contains(r.out, "until the device restarts")) << r.out;
    // Only the user changes. The store is the same one, so the different answer can come only from
    // permissions.
    options.as_nobody = false;
    const ToolResult root = zemkm({"status"}, options);
    EXPECT_EQ(root.exit_code, kOk) << root.out;
    EXPECT_TRUE(contains(root.out, "module status:   ready (0)\n")) << root.out;
}

// ---------------------------------------------------------------------------
// Names that hold escape sequences.

TEST_F(CliHostile, ControlCharactersInNamesAreEscaped) {
    // ESC ] 0 ; starts a sequence that sets a terminal's window title and BEL ends it, so printing
    // this name raw would retitle the window. It holds no slash and is a valid file name.
    const std::string name = "\x1b]0;owned\x07rec";
    const std::string escaped = "\\x1b]0;owned\\x07rec";
    ToolResult r = zemkm({"create", name, "--password-file", pw});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out, escaped + ": new record written\n");
    r = zemkm({"inspect", name});
    EXPECT_TRUE(contains(r.out, "record:   " + escaped + " (112 bytes)\n")) << r.out;
    // A wrong password for an existing record, to check the escaped name in that error line too.
    r = zemkm({"verify", name, "--password-file", password_file("Correct horse")});
    EXPECT_EQ(r.err, "zemkm: " + escaped + ": wrong password or damaged record\n");
    // No such file exists, which covers the message for a failed open. ESC [2J clears a terminal's
    // screen, and the lone byte 9b is not valid UTF-8, so both must appear as \x and two hex
    // digits.
    r = zemkm({"verify", "\x1b[2Jgone\x9b", "--password-file", pw});
    EXPECT_EQ(r.err, "zemkm: cannot open \\x1b[2Jgone\\x9b: No such file or directory\n");
    r = zemkm({"create", "caf\xc3\xa9", "--password-file", pw});  // UTF-8 stays as it is
    EXPECT_EQ(r.out, "caf\xc3\xa9: new record written\n");
}

}  // namespace
}  // namespace zemkm::test
