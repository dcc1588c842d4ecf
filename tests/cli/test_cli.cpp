// The zemkm command, driven as a person at a terminal and as a script would.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "pty.h"
#include "zem_km.h"

namespace zemkm::test {
namespace {
// ---------------------------------------------------------------------------
// Scripts: passwords from files and descriptors.

TEST_F(Cli, ScriptedLifeCycleKeepsTheDek) {
    make_record("rec", kPassword, "dek");
    const std::string record = read_file(at("rec"));
    const std::string dek = read_file(at("dek"));
    // The 112 bytes are a 32-byte header, the 32-byte encrypted DEK, a 32-byte MAC and a 16-byte
    // salt, so the parts start at 0, 32, 64 and 96. The substr calls below rely on these offsets.
    ASSERT_EQ(record.size(), 112u);
    ASSERT_EQ(dek.size(), 32u);
    EXPECT_EQ(mode_of(at("rec")), 0600u);
    EXPECT_EQ(mode_of(at("dek")), 0600u);
    // Magic and version are stored low byte first: b1 e4 01 10 reads as 0x1001e4b1 and 02 00 00 00
    // as 2, the values that inspect calls standard.
    EXPECT_EQ(hex_of(record.substr(0, 8)), "b1e4011002000000");

    const ToolResult verified = zemkm({"verify", "rec", "--password-file", password_file(kPassword)});
    EXPECT_EQ(verified.exit_code, kOk);
    EXPECT_EQ(verified.out, "rec: the password opens the record\n");
    // With --hex the 32 bytes come out as 64 lowercase digits and a newline, whereas --dek-out
    // below writes the raw bytes.
    EXPECT_EQ(open_hex("rec", kPassword), hex_of(dek) + "\n");

    ASSERT_EQ(zemkm({"open", "rec", "--dek-out", "dek2", "--password-file", password_file(kPassword)}).exit_code, kOk);
    EXPECT_EQ(read_file(at("dek2")), dek);
    EXPECT_EQ(mode_of(at("dek2")), 0600u);

    const ToolResult changed = zemkm({"passwd", "rec", "--password-file", password_file(kPassword),
                                      "--new-password-file", password_file(kNewPassword)});
    ASSERT_EQ(changed.exit_code, kOk) << changed.err;
    EXPECT_EQ(changed.out, "rec: password changed\n");
    // A password change wraps the same DEK again. Bytes 0 to 31 and the salt from 96 on stay as
    // they were, and only the 64 bytes between them differ.
    const std::string rewrapped = read_file(at("rec"));
    EXPECT_EQ(mode_of(at("rec")), 0600u);
    EXPECT_EQ(rewrapped.substr(0, 32), record.substr(0, 32));    // header
    EXPECT_EQ(rewrapped.substr(96), record.substr(96));          // salt
    EXPECT_NE(rewrapped.substr(32, 64), record.substr(32, 64));  // encrypted DEK and MAC
    EXPECT_EQ(verify("rec", kPassword), kRefused);
    EXPECT_EQ(verify("rec", kNewPassword), kOk);
    // Opening with the new password must give the DEK saved at creation; otherwise data encrypted
    // under it would be lost with the change.
    EXPECT_EQ(open_hex("rec", kNewPassword), hex_of(dek) + "\n");
    // The exact list also shows that the rewrite left no temporary file beside the record.
    EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "dek2", "rec"}));
}

TEST_F(Cli, CreateWithoutDekOutWritesOnlyTheRecord) {
    const ToolResult r = zemkm({"create", "rec", "--password-file", password_file(kPassword)});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out, "rec: new record written\n");
    // Unless --dek-out asks for it, the new DEK is not left in a file; it can still be had later
    // by opening the record.
    EXPECT_EQ(listing(), std::vector<std::string>{"rec"});
    EXPECT_EQ(verify("rec", kPassword), kOk);
}

TEST_F(Cli, PasswordsFromDescriptorsOneLineEach) {
    ASSERT_EQ(zemkm({"create", "rec", "--password-fd", "0"}, input(std::string(kPassword) + "\n")).exit_code, kOk);
    // Both passwords on one descriptor: each read stops at its newline.
    const ToolResult r = zemkm({"passwd", "rec", "--password-fd", "0", "--new-password-fd=0"},
                               input(std::string(kPassword) + "\n" + kNewPassword + "\nrest\n"));
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(verify("rec", kNewPassword), kOk);
    // The option is well formed, so a descriptor that is not open counts as a failure (4) and not
    // as a usage error (2).
    EXPECT_EQ(zemkm({"verify", "rec", "--password-fd", "7"}).exit_code, kFailure);  // not open
}

struct PasswordCase {
    const char *name;
    std::string file;  // the password file's contents
    int exit_code;
    std::string message;  // in the error output when refused; else another
                          // password file's contents that opens the record
};

TEST_F(Cli, PasswordsOutsideFourToThirtyTwoBytesOrWithNulAreRefused) {
    // The length is counted once the line ending is gone: 32 letters and "\r\n" count as 32 and
    // pass, 33 count as 33 and fail. The first case must stay first, because its message names
    // pw1, the first file that password_file numbers. The NUL case passes its length, 6, since the
    // literal alone would end at the NUL.
    const std::vector<PasswordCase> cases = {
        {"empty file", "", kUsage, "no password was given: the password file pw1 is empty"},
        {"empty first line", "\nabcd\n", kUsage, "the password is too short (0 bytes): passwords are 4 to 32 bytes"},
        {"3 bytes", "abc\n", kUsage, "the password is too short (3 bytes): passwords are 4 to 32 bytes"},
        {"4 bytes", "abcd\n", kOk, "abcd"},
        {"only the first line", "abcd\nefgh\n", kOk, "abcd"},
        {"32 bytes", std::string(32, 'p') + "\n", kOk, std::string(32, 'p')},
        {"33 bytes", std::string(33, 'p') + "\n", kUsage, "too long (33 bytes)"},
        {"a long line", std::string(5000, 'p'), kUsage, "too long (more than 4096 bytes)"},
        {"a long line and more", std::string(100, 'p') + "\nabcd\n", kUsage, "too long (100 bytes)"},
        {"a NUL byte", std::string("ab\0cd\n", 6), kUsage, "NUL"},
        {"a Windows line ending", "abcd\r\n", kOk, "abcd"},
        {"only one carriage return is dropped", "abcd\r\r\n", kOk, "abcd\r"},
        {"32 bytes and a Windows line ending", std::string(32, 'p') + "\r\n", kOk, std::string(32, 'p')},
        {"33 bytes and a Windows line ending", std::string(33, 'p') + "\r\n", kUsage, "too long (33 bytes)"},
        {"a carriage return without a newline stays", "abcd\r", kOk, "abcd\r"},
        {"a carriage return inside stays", "ab\rcd\n", kOk, "ab\rcd"},
    };
    for (const PasswordCase &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult r = zemkm({"create", "rec", "--password-file", password_file(c.file)});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.exit_code == kOk) {
            // The expected password is written without a newline. That matters for "abcd\r", where
            // the carriage return is part of the password and would be dropped if a newline
            // followed it.
            EXPECT_EQ(verify("rec", c.message), kOk);
            std::string other = c.message;
            // Flipping the lowest bit of the last byte keeps the length, so "abcd" becomes "abce"
            // and is refused as a wrong password, not for its size. This shows that the password
            // counts up to its last byte.
            other.back() = static_cast<char>(other.back() ^ 1);
            EXPECT_EQ(verify("rec", other), kRefused);
        } else {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        // The record has to go before the next round, since create never replaces a file of 112
        // bytes.
        unlink(at("rec").c_str());
        EXPECT_TRUE(listing().empty());
    }
}

TEST_F(Cli, RefusedPasswordsStopEveryCommandBeforeTheLibrary) {
    make_record("rec", kPassword);
    const std::string before = read_file(at("rec"));
    const std::string short_pw = password_file("abc\n");
    const std::string long_pw = password_file(std::string(33, 'x') + "\n");
    // passwd gets one good password beside each bad one, so both of its passwords are shown to be
    // checked, whichever of the two is at fault.
    const std::string good = password_file(kPassword);
    for (const Args &args : std::vector<Args>{
             {"verify", "rec", "--password-file", short_pw},
             {"open", "rec", "--hex", "--password-file", long_pw},
             {"passwd", "rec", "--password-file", short_pw, "--new-password-file", good},
             {"passwd", "rec", "--password-file", good, "--new-password-file", short_pw},
             {"passwd", "rec", "--password-file", good, "--new-password-file", long_pw},
         }) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const ToolResult r = zemkm(args);
        // A password that was tried and failed would give 1. The 2 shows that the length is judged
        // before the record is opened.
        EXPECT_EQ(r.exit_code, kUsage);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("4 to 32 bytes"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(at("rec")), before);
    EXPECT_EQ(verify("rec", kPassword), kOk);
}

TEST_F(Cli, WrongPasswordIsRefusedAndChangesNothing) {
    make_record("rec", kPassword);
    const std::string before = read_file(at("rec"));
    // It differs from the real password only in the case of its first letter and has a permitted
    // length, so it is refused for its value alone.
    const std::string wrong = password_file("Correct horse\n");
    for (const Args &args : std::vector<Args>{
             {"verify", "rec", "--password-file", wrong},
             {"open", "rec", "--dek-out", "dek", "--hex", "--password-file", wrong},
             {"passwd", "rec", "--password-file", wrong, "--new-password-file", password_file(kNewPassword)},
         }) {
        SCOPED_TRACE(args[0]);
        const ToolResult r = zemkm(args);
        EXPECT_EQ(r.exit_code, kRefused);
        // open was asked for the DEK both as hex and in a file. Neither may appear: the output is
        // empty here, and the listing below shows no dek file.
        EXPECT_EQ(r.out, "");
        // Read once: a password from a file is never asked again.
        EXPECT_EQ(r.err, "zemkm: rec: wrong password or damaged record\n");
    }
    EXPECT_EQ(read_file(at("rec")), before);
    EXPECT_EQ(listing(), std::vector<std::string>{"rec"});
    EXPECT_EQ(verify("rec", kPassword), kOk);
}

TEST_F(Cli, FailedPasswdLeavesTheOldRecordOpening) {
    make_record("rec", kPassword, "dek");
    const std::string before = read_file(at("rec"));
    const std::string old_pw = password_file(kPassword);
    const std::string new_pw = password_file(kNewPassword);
    struct Case {
        const char *name;
        Args args;
        ToolOptions options;
        int exit_code;
    };
    // Each case stops passwd at a different point: at the current password, at the new one by its
    // length, by a missing file or for want of a terminal, and last at the write, when both
    // passwords are already good. The exit code tells these stages apart.
    const std::vector<Case> cases = {
        {"wrong current password", {"--password-file", new_pw, "--new-password-file", new_pw}, {}, kRefused},
        {"new password too short", {"--password-file", old_pw, "--new-password-file", password_file("ab")}, {}, kUsage},
        {"new password file missing", {"--password-file", old_pw, "--new-password-file", "nowhere"}, {}, kFailure},
        {"no terminal for the new password", {"--password-file", old_pw}, {}, kUsage},
        {"the new record cannot be written",
         {"--password-file", old_pw, "--new-password-file", new_pw},
         no_file_writes(),
         kFailure},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case supplies only its options; the command and the record are the same for all of
        // them.
        Args args = {"passwd", "rec"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolResult r = zemkm(args, c.options);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // Compared after each case and not just at the end, so that a damaged record is put down
        // to the case that caused it.
        EXPECT_EQ(read_file(at("rec")), before);
        EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "rec"}));
    }
    EXPECT_EQ(verify("rec", kPassword), kOk);
    // The write failed after the new password had been accepted, so it must not open anything now.
    EXPECT_EQ(verify("rec", kNewPassword), kRefused);
    EXPECT_EQ(open_hex("rec", kPassword), hex_of(read_file(at("dek"))) + "\n");
}

TEST_F(Cli, RecordOfTheWrongSizeIsRefusedBeforeAnyPassword) {
    make_record("rec", kPassword);
    const std::string record = read_file(at("rec"));
    write_file(at("empty"), "");
    // 111 and 113 bytes sit on either side of the one valid size, so a check that allowed a record
    // to be merely long enough, or cut off the excess, would fail here.
    write_file(at("short"), record.substr(0, 111));
    write_file(at("long"), record + "x");
    // The message must give the true size, 5000, even for a file much larger than a record.
    write_file(at("longer"), std::string(5000, 'x'));
    mkdir(at("folder").c_str(), 0700);
    struct Case {
        const char *file;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"empty", "empty is not an envelope record: it holds 0 bytes, a record is exactly 112 bytes"},
        {"short", "short is not an envelope record: it holds 111 bytes, a record is exactly 112 bytes"},
        {"long", "long is not an envelope record: it holds 113 bytes, a record is exactly 112 bytes"},
        {"longer", "longer is not an envelope record: it holds 5000 bytes, a record is exactly 112 bytes"},
        {"folder", "folder is not a regular file"},
        {"missing", "cannot open missing: No such file or directory"},
    };
    for (const Case &c : cases) {
        // No password option and no terminal: asking for one would fail with 2.
        for (const Args &args : std::vector<Args>{
                 {"verify", c.file}, {"open", c.file, "--hex"}, {"passwd", c.file}, {"inspect", c.file}}) {
            SCOPED_TRACE(args[0] + " " + c.file);
            const ToolResult r = zemkm(args);
            EXPECT_EQ(r.exit_code, kFailure);
            // The whole error output is compared, so a prompt or a second message about passwords
            // would fail the test too.
            EXPECT_EQ(r.err, std::string("zemkm: ") + c.message + "\n");
        }
    }
}

TEST_F(Cli, ExistingFilesAreReplacedOnlyWithForce) {
    make_record("rec", kPassword, "dek");
    const std::string record = read_file(at("rec"));
    const std::string dek = read_file(at("dek"));
    const std::string pw = password_file(kPassword);

    // dek holds 32 bytes, so it is not protected as a record would be; only the missing --force
    // stands in the way.
    ToolResult r = zemkm({"create", "new", "--dek-out", "dek", "--password-file", pw});
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(r.err, "zemkm: dek exists; --force replaces it\n");
    EXPECT_FALSE(exists(at("new")));  // refused before anything was made
    r = zemkm({"open", "rec", "--dek-out", "dek", "--password-file", pw});
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(read_file(at("dek")), dek);

    // Other regular files: --force replaces them.
    write_file(at("notes"), "not a record");
    // One --force covers both outputs. The 12 bytes of notes and the 32 of dek are not a record's
    // size, so both files may be replaced.
    r = zemkm({"create", "notes", "--dek-out", "dek", "--force", "--password-file", pw});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    // Each create draws a new DEK, so the file must now differ from the one made with rec.
    EXPECT_NE(read_file(at("dek")), dek);
    EXPECT_EQ(open_hex("notes", kPassword), hex_of(read_file(at("dek"))) + "\n");
    EXPECT_EQ(zemkm({"open", "rec", "--dek-out", "dek", "--force", "--password-file", pw}).exit_code, kOk);
    // Opening rec again brings back its first DEK, which shows that rec was not touched by the
    // create that overwrote dek.
    EXPECT_EQ(read_file(at("dek")), dek);
    EXPECT_EQ(read_file(at("rec")), record);
    // The refused create named its record "new", and that name must not turn up here.
    EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "notes", "rec"}));
}

// Nothing marks a record but its size, and a record may be the only wrapped
// copy of its DEK: a file of 112 bytes is never replaced, whatever the options.
TEST_F(Cli, AFileOfARecordsSizeIsNeverReplaced) {
    make_record("rec", kPassword, "dek");
    // These bytes are no record at all; the file is protected for its size alone.
    write_file(at("other"), std::string(112, 'x'));
    const std::string record = read_file(at("rec"));
    const std::string pw = password_file(kPassword);
    const std::string refusal =
        " holds 112 bytes, as a record does: replacing it would lose for good the DEK that a record wraps, so zemkm "
        "never does, even with --force; to replace it on purpose, remove it first\n";
    // The protected file appears as the record to create and as the DEK output of create and of
    // open, each with and without --force or in one of the two ways. The refusal is the same text
    // in every case, so the rule on size comes before the one that offers --force.
    for (const Args &args : std::vector<Args>{
             {"create", "rec"},
             {"create", "rec", "--force"},
             {"create", "new", "--dek-out", "rec", "--force"},
             {"create", "new", "--dek-out", "other"},
             {"open", "rec", "--dek-out", "other", "--force"},
             {"open", "rec", "--dek-out", "other"},
         }) {
        std::string line;
        for (const std::string &a : args) line += " " + a;
        SCOPED_TRACE("zemkm" + line);
        Args with = args;
        with.insert(with.end(), {"--password-file", pw});
        const ToolResult r = zemkm(with);
        EXPECT_EQ(r.exit_code, kFailure);
        // The message names the file at risk. For {"create", "rec", "--force"}, three words long,
        // that is the record itself; in the longer commands it is args[3], the value after
        // --dek-out, such as "other".
        const std::string target = args[0] == "create" && args.size() <= 3 ? "rec" : args[3];
        EXPECT_EQ(r.err, "zemkm: " + target + refusal);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(read_file(at("rec")), record);
    EXPECT_EQ(read_file(at("other")), std::string(112, 'x'));
    // No "new" is listed: when the DEK's target is refused, create must not leave behind a record
    // whose DEK was never delivered.
    EXPECT_EQ(listing(), (std::vector<std::string>{"dek", "other", "rec"}));
    // Removed first, on purpose, it is replaced.
    ASSERT_EQ(unlink(at("rec").c_str()), 0);
    EXPECT_EQ(zemkm({"create", "rec", "--password-file", pw}).exit_code, kOk);
}

TEST_F(Cli, FailedWritesLeaveNoFileBehind) {
    const std::string pw = password_file(kPassword);
    // The option binds only the tool. The password file was written by the test itself beforehand,
    // so the tool can still read it and fails no earlier than at its own output.
    ToolResult r = zemkm({"create", "rec", "--dek-out", "dek", "--password-file", pw}, no_file_writes());
    EXPECT_EQ(r.exit_code, kFailure);
    // Two outputs were asked for and the message names the record. Neither it, nor the DEK file,
    // nor a temporary file may remain.
    EXPECT_NE(r.err.find("cannot write rec"), std::string::npos) << r.err;
    EXPECT_TRUE(listing().empty());

    // This record is made without the restriction, so that open gets as far as writing the DEK.
    make_record("rec", kPassword);
    r = zemkm({"open", "rec", "--dek-out", "dek", "--password-file", pw}, no_file_writes());
    EXPECT_EQ(r.exit_code, kFailure);
    EXPECT_EQ(listing(), std::vector<std::string>{"rec"});
}

TEST_F(Cli, TamperedRecordFailsOnlyWhereTheMacLooks) {
    make_record("rec", kPassword);
    const std::string record = read_file(at("rec"));
    struct Case {
        const char *field;
        size_t offset;
        int verify_exit;
        bool standard_header;
    };
    // The header spans bytes 0 to 31: magic from 0, version from 4, reserved from 8. Changing it
    // does not keep the password from opening the record. A change in the encrypted DEK (32 to
    // 63), the MAC (64 to 95) or the salt (96 to 111) does, while the header still reads as
    // standard.
    const std::vector<Case> cases = {
        {"magic", 0, kOk, false},
        {"version", 4, kOk, false},
        {"reserved", 20, kOk, false},
        {"encrypted DEK", 32, kRefused, true},
        {"encrypted DEK end", 63, kRefused, true},
        {"mac", 70, kRefused, true},
        {"salt", 96, kRefused, true},
        {"salt end", 111, kRefused, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        // Each round starts from the untouched record, so exactly one byte is wrong at a time.
        std::string tampered = record;
        // XOR with 1 changes the byte whatever its value, which matters because the DEK, MAC and
        // salt differ from run to run. Writing a fixed value could now and then change nothing.
        tampered[c.offset] = static_cast<char>(tampered[c.offset] ^ 0x01);
        write_file(at("tampered"), tampered);
        EXPECT_EQ(verify("tampered", kPassword), c.verify_exit);
        const ToolResult shown = zemkm({"inspect", "tampered"});
        // inspect takes no password and judges only the header, so it succeeds even on records
        // that verify refuses. With one odd header field it still succeeds.
        EXPECT_EQ(shown.exit_code, kOk);
        // The two searches are opposites: the summary line appears exactly when no field is marked
        // as NOT standard.
        EXPECT_EQ(shown.out.find("header:   standard\n") != std::string::npos, c.standard_header) << shown.out;
        EXPECT_EQ(shown.out.find("NOT standard") == std::string::npos, c.standard_header) << shown.out;
    }
}

TEST_F(Cli, InspectShowsTheHeaderAndSalt) {
    make_record("rec", kPassword);
    const std::string record = read_file(at("rec"));
    const ToolResult r = zemkm({"inspect", "rec"});
    EXPECT_EQ(r.exit_code, kOk);
    // The magic is shown as a number, not in file order: the stored bytes b1 e4 01 10 print as
    // 0x1001e4b1. The salt prints in file order, as the last 16 bytes of the record.
    EXPECT_EQ(r.out,
              "record:   rec (112 bytes)\n"
              "magic:    0x1001e4b1 (standard)\n"
              "version:  2 (standard)\n"
              "reserved: all zero (standard)\n"
              "salt:     " +
                  hex_of(record.substr(96)) +
                  "\n"
                  "header:   standard\n");

    // One odd field: still a record, which may open.
    std::string odd = record;
    odd.replace(0, 4, std::string("\x01\x02\x03\x04", 4));
    // Offset 31 is the last reserved byte. The field runs from 8 to 31, 24 bytes or 48 digits, so
    // the output shows 46 zeros and then 5a.
    odd[31] = '\x5a';
    write_file(at("odd"), odd);
    const ToolResult o = zemkm({"inspect", "odd"});
    EXPECT_EQ(o.exit_code, kOk) << o.err;
    // The bytes 01 02 03 04 read low byte first as 0x04030201; a value of 0x01020304 would mean
    // that the byte order was lost.
    EXPECT_NE(o.out.find("magic:    0x04030201 (NOT standard)\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("version:  2 (standard)\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("reserved: " + std::string(46, '0') + "5a (NOT standard)\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("header:   not standard"), std::string::npos) << o.out;

    // Neither magic nor version: 112 bytes of something else.
    std::string other = record;
    // This time all eight bytes of magic and version are replaced; 07 00 00 00 reads as version 7.
    // With neither field standard, inspect no longer accepts the file as a record.
    other.replace(0, 8, std::string("\x01\x02\x03\x04\x07\x00\x00\x00", 8));
    write_file(at("other"), other);
    const ToolResult n = zemkm({"inspect", "other"});
    EXPECT_EQ(n.exit_code, kFailure);
    // The fields are still printed although the command fails, so the reader can see what was
    // found.
    EXPECT_NE(n.out.find("version:  7 (NOT standard)\n"), std::string::npos) << n.out;
    EXPECT_EQ(n.out.find("may still open"), std::string::npos) << n.out;
    EXPECT_EQ(n.err,
              "zemkm: other does not look like an envelope record: neither its magic nor its version is standard\n");
    // verify and open say so beside the refusal; a standard header adds nothing.
    for (const Args &args : std::vector<Args>{{"verify", "other"}, {"open", "other", "--hex"}}) {
        SCOPED_TRACE(args[0]);
        Args with = args;
        // The password has to be a wrong one to bring about a refusal, because an odd header alone
        // does not stop a record from opening.
        with.insert(with.end(), {"--password-file", password_file("Correct horse")});
        const ToolResult refused = zemkm(with);
        EXPECT_EQ(refused.exit_code, kRefused);
        EXPECT_EQ(refused.err, "zemkm: other: wrong password or damaged record; the header is not standard\n");
    }
}

// ---------------------------------------------------------------------------
// The terminal.

TEST_F(Cli, TerminalPromptsWithoutEcho) {
    {
        // The four sessions build on each other: this one makes the record and its dek file, the
        // second opens it, the third changes the password and the last tries the old one. The
        // braces end each session, and with it its terminal, before the next begins.
        PtySession create({"create", "rec", "--dek-out", "dek"}, dir.path());
        ASSERT_TRUE(create.expect("New password for rec: "));
        // Echo is checked once the prompt has been seen, so the tool must have turned it off
        // before printing the prompt. Otherwise the first keys typed in answer could show.
        EXPECT_FALSE(create.echoes());
        create.type(kPassword);
        ASSERT_TRUE(create.expect("Repeat it: "));
        create.type(kPassword);
        EXPECT_EQ(create.finish(), kOk) << create.transcript();
        EXPECT_NE(create.transcript().find("rec: new record written"), std::string::npos);
        // The transcript holds all that the terminal displayed, echoed keys included, so finding
        // the password there would mean that it was visible.
        EXPECT_EQ(create.transcript().find(kPassword), std::string::npos) << create.transcript();
        // The mode belongs to the terminal and outlives the process, so echo left off would still
        // be off here.
        EXPECT_TRUE(create.echoes());
    }
    {
        PtySession open({"open", "rec", "--hex"}, dir.path());
        ASSERT_TRUE(open.expect("Password for rec: "));
        open.type(kPassword);
        EXPECT_EQ(open.finish(), kOk);
        // The tool's standard output is the terminal too, so the DEK in hex shows up in the
        // transcript.
        EXPECT_NE(open.transcript().find(hex_of(read_file(at("dek")))), std::string::npos) << open.transcript();
        EXPECT_EQ(open.transcript().find(kPassword), std::string::npos);
    }
    {
        PtySession passwd({"passwd", "rec"}, dir.path());
        ASSERT_TRUE(passwd.expect("Current password for rec: "));
        passwd.type(kPassword);
        ASSERT_TRUE(passwd.expect("New password for rec: "));
        passwd.type(kNewPassword);
        // Only the new password is asked twice. A slip in the current one is merely refused, but a
        // slip in the new one would lock the record.
        ASSERT_TRUE(passwd.expect("Repeat it: "));
        passwd.type(kNewPassword);
        EXPECT_EQ(passwd.finish(), kOk) << passwd.transcript();
        EXPECT_EQ(passwd.transcript().find(kNewPassword), std::string::npos);
    }
    {
        PtySession wrong({"verify", "rec", "--tries", "1"}, dir.path());
        ASSERT_TRUE(wrong.expect("Password for rec: "));
        // The session before changed the password, so this is now a wrong one. With --tries 1 the
        // first miss is final and no second prompt may be offered.
        wrong.type(kPassword);
        EXPECT_EQ(wrong.finish(), kRefused);
        EXPECT_NE(wrong.transcript().find("wrong password or damaged record"), std::string::npos);
        EXPECT_EQ(wrong.transcript().find("try again"), std::string::npos);
    }
    EXPECT_EQ(verify("rec", kNewPassword), kOk);
}

TEST_F(Cli, InterruptAtThePromptRestoresEcho) {
    PtySession verify_session({"create", "rec"}, dir.path());
    ASSERT_TRUE(verify_session.expect("New password for rec: "));
    EXPECT_FALSE(verify_session.echoes());
    // The terminal turns this byte into SIGINT for the foreground process group. That works only
    // while signal characters stay enabled, so the prompt must switch off echo without switching
    // those off.
    verify_session.type_raw("\x03");  // the interrupt character
    // SIGINT is 2, so the code is 130, the value a shell reports for a command ended by that
    // signal.
    EXPECT_EQ(verify_session.finish(), 128 + SIGINT);
    // Nothing else resets the terminal here: the tool itself has to restore echo on its way out,
    // or the user's shell would be left without it.
    EXPECT_TRUE(verify_session.echoes());
    EXPECT_TRUE(listing().empty());
}

TEST_F(Cli, NoTerminalAndNoPasswordOptionIsAUsageError) {
    make_record("rec", kPassword);
    const ToolResult r = zemkm({"verify", "rec"});
    // The record is sound, so only the missing password source can be the reason for this exit
    // code.
    EXPECT_EQ(r.exit_code, kUsage);
    EXPECT_NE(r.err.find("no terminal"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Module status, self-tests and the integrity check.

TEST_F(Cli, StatusRunsThePowerUpChecksAndReportsReady) {
    // An empty property shows that nothing has been published yet, so the "ready" read further
    // down is the work of this one status call.
    EXPECT_EQ(status_property(), "");
    const ToolResult r = zemkm({"status"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out,
              "module status:   ready (0)\n"
              "status property: rw.km_fips_status is \"ready\"\n"
              "property store:  " +
                  std::string(getenv("ZEMKM_PROPERTY_DIR")) + "\n");
    EXPECT_EQ(status_property(), "ready");
    // The second run finds "ready" already published and must report exactly the same as the run
    // that published it.
    EXPECT_EQ(zemkm({"status"}).out, r.out);
}

TEST_F(Cli, ModuleNotReadyRefusesEveryPasswordCommand) {
    // The record must be made before the loop sets a property, since create would be refused as
    // well once the module is not ready.
    make_record("rec", kPassword);
    struct Case {
        const char *property;
        const char *status_line;
        const char *shown;
        const char *note;
    };
    const std::string kept = "a published error lasts until the device restarts; it is kept in " +
                             std::string(getenv("ZEMKM_PROPERTY_DIR")) + "/rw.km_fips_status\n";
    const std::string refused = ": every process refuses the password operations until the device restarts\n";
    // The first two are published errors with the numbers 3 and 4. The other two nearly read
    // "ready", but the comparison is exact: capitals or a trailing newline make the status
    // undefined (1), and the newline is shown escaped as \x0a.
    const std::vector<Case> cases = {
        {"error_selftest", "module status:   error_selftest (3)\n", "\"error_selftest\"", kept.c_str()},
        {"error_continuity", "module status:   error_continuity (4)\n", "\"error_continuity\"", kept.c_str()},
        {"READY", "module status:   undefined (1)\n", "\"READY\"", "\"READY\" is not a status value"},
        {"ready\n", "module status:   undefined (1)\n", "\"ready\\x0a\"", "\"ready\\x0a\" is not a status value"},
    };
    const std::string pw = password_file(kPassword);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.property);
        set_status_property(c.property);
        const ToolResult s = zemkm({"status"});
        EXPECT_EQ(s.exit_code, kNotReady);
        // rfind with position 0 can match only at the very start, so this is a test for a prefix:
        // the status must be the first line.
        EXPECT_EQ(s.out.rfind(c.status_line, 0), 0u) << s.out;
        EXPECT_NE(s.out.find(std::string("rw.km_fips_status is ") + c.shown + "\n"), std::string::npos) << s.out;
        EXPECT_NE(s.out.find(c.note), std::string::npos) << s.out;
        // Only the error values start with 'e'. "READY" and "ready\n" are not statuses, and for
        // them the output has to spell out what follows from that.
        if (c.property[0] != 'e') {
            EXPECT_NE(s.out.find(refused), std::string::npos) << s.out;
        }
        // Refused before a password is asked (none could be: no terminal).
        for (const Args &args : std::vector<Args>{{"create", "new"},
                                                  {"verify", "rec"},
                                                  {"open", "rec", "--hex"},
                                                  {"passwd", "rec"},
                                                  {"verify", "rec", "--password-file", pw}}) {
            SCOPED_TRACE(args[0]);
            const ToolResult r = zemkm(args);
            // The last command names a good password file and is refused just the same, so
            // supplying a password does not get round the module's state.
            EXPECT_EQ(r.exit_code, kNotReady);
            EXPECT_EQ(r.err.rfind("zemkm: module not ready: status ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(std::string("rw.km_fips_status is ") + c.shown), std::string::npos) << r.err;
        }
        // Neither status nor the refused commands may alter the property, or one process could
        // clear what another has published.
        EXPECT_EQ(status_property(), c.property);
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"rec"});
}

// Another process or copy published an error that this one's own checks do
// not find: said beside the error, which stands.
TEST_F(Cli, StatusSaysWhenAPublishedErrorIsNotThisFiles) {
    for (const char *published : {"error_integrity", "error_selftest"}) {
        SCOPED_TRACE(published);
        // The library in use is intact, so the process's own checks pass and the published value
        // is the only sign of an error.
        set_status_property(published);
        const ToolResult r = zemkm({"status"});
        EXPECT_EQ(r.exit_code, kNotReady);
        // The note fits the kind of error: an integrity error is about the library file, a
        // self-test error about the running process.
        const std::string seen = std::string(published) == "error_integrity" ? "this file passes its integrity check"
                                                                             : "this process passes the self-tests";
        EXPECT_NE(r.out.find("note:            published by another process or copy; " + seen + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("a published error lasts until the device restarts"), std::string::npos) << r.out;
        // Passing its own checks does not entitle the process to replace the error with "ready".
        EXPECT_EQ(status_property(), published);
    }
    // Where this process's own check finds the fault, nothing of the kind is said
    // (AlteredLibraryFileIsReportedAndRefused).
}

TEST_F(Cli, BenchmarkTimesAnUnlockAfterThePowerUpChecks) {
    // The store starts empty, so the benchmark itself has to set off the power-up checks.
    EXPECT_EQ(status_property(), "");
    const ToolResult r = zemkm({"benchmark"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(status_property(), "ready");  // the checks ran and published, as at any use
    EXPECT_EQ(r.out.rfind("module status:   ready; the power-up checks ran at the first status query", 0), 0u) << r.out;
    for (const char *line : {"\nAES routine:     ", "\nSHA-256 routine: ", "\nverify_EDK:      ", "\nchange_EDK:      ",
                             "\nguesses:         "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // A time in milliseconds and a rate: numbers, not their values.
    const size_t at = r.out.find("verify_EDK:      ") + 17;
    // The label with its padding is 17 characters long, so strtod starts at the figure. It gives 0
    // where no number can be read, so a missing time fails as well.
    EXPECT_GT(strtod(r.out.c_str() + at, nullptr), 0.0) << r.out;
    EXPECT_TRUE(listing().empty());  // the record stays in memory

    // The same command worked a moment ago; the published error alone must now stop it.
    set_status_property("error_selftest");
    const ToolResult refused = zemkm({"benchmark"});
    EXPECT_EQ(refused.exit_code, kNotReady);
    EXPECT_EQ(refused.err.rfind("zemkm: module not ready: status 3", 0), 0u) << refused.err;
}

TEST_F(Cli, SelftestListsEveryTest) {
    const ToolResult r = zemkm({"selftest"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    // The whole output is compared, so a test that is dropped, added or moved has to be changed
    // here too.
    EXPECT_EQ(r.out,
              "SHA-256          pass\n"
              "HMAC-SHA256      pass\n"
              "AES              pass\n"
              "X9.31 generator  pass\n"
              "PBKDF2           pass\n");

    set_status_property("error_integrity");
    const ToolResult refused = zemkm({"selftest"});
    EXPECT_EQ(refused.exit_code, kNotReady);
    // With an error published the list still appears, but its lines say that the tests were not
    // run, so nobody can take an old pass for a new one.
    EXPECT_NE(refused.out.find("PBKDF2           not run: module not ready"), std::string::npos) << refused.out;
}

TEST_F(Cli, IntegrityReportsTheLibraryFile) {
    const ToolResult r = zemkm({"integrity"});
    EXPECT_EQ(r.exit_code, kOk);
    // The file named is the one the check reads: the path in the library's slot.
    EXPECT_EQ(r.out, std::string("integrity check: 0, intact: the trailer matches the HMAC-SHA256 of the file\n"
                                 "library file:    ") +
                         ZEMKM_LIBRARY_FILE + "\n");
}

TEST_F(Cli, AlteredLibraryFileIsReportedAndRefused) {
    // A record made under a store of its own: the test's store stays empty.
    ToolOptions elsewhere;
    elsewhere.property_dir = at("other-store");
    ASSERT_EQ(zemkm({"create", "rec", "--password-file", password_file(kPassword)}, elsewhere).exit_code, kOk);
    // A copy of the library sealed for its own path, then one trailer byte
    // changed; the tool loads the copy.
    const std::string lib = at("libzem_km.so");
    // The copy still carries the trailer made for the original, so it is sealed again for its new
    // path. The one altered byte is then the only fault left for the check to find.
    write_file(lib, read_file(ZEMKM_LIBRARY_FILE));
    const std::string seal = std::string(ZEMKM_SEAL_TOOL) + " --path " + lib + " " + lib + " >/dev/null";
    ASSERT_EQ(system(seal.c_str()), 0);
    std::string sealed = read_file(lib);
    // XOR with 0x80 is sure to change the byte. It is the last one of the file and so lies in the
    // trailer; the library's code is unchanged and still loads.
    sealed.back() = static_cast<char>(sealed.back() ^ 0x80);
    write_file(lib, sealed);
    const ToolOptions copy = library_in(dir.path());

    const ToolResult integrity = zemkm({"integrity"}, copy);
    // integrity reports on the file and fails with 4, whereas status and the password commands
    // below answer with 3, for a module that is not ready.
    EXPECT_EQ(integrity.exit_code, kFailure);
    EXPECT_EQ(integrity.out,
              "integrity check: 6, the trailer differs from the HMAC-SHA256 of the file: "
              "the file was changed\n"
              "library file:    " +
                  lib + "\n");
    const ToolResult status = zemkm({"status"}, copy);
    EXPECT_EQ(status.exit_code, kNotReady);
    EXPECT_EQ(status.out.rfind("module status:   error_integrity (2)\n", 0), 0u) << status.out;
    EXPECT_NE(status.out.find("a published error lasts until the device restarts; it is kept in " +
                              std::string(getenv("ZEMKM_PROPERTY_DIR")) + "/rw.km_fips_status\n"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("library file:    " + lib + "\n"), std::string::npos) << status.out;
    const ToolResult refused = zemkm({"verify", "rec", "--password-file", password_file(kPassword)}, copy);
    // The password is the right one and the record was made with an intact library, so the refusal
    // can come only from the altered copy.
    EXPECT_EQ(refused.exit_code, kNotReady);
    EXPECT_EQ(refused.err,
              "zemkm: module not ready: status 2, rw.km_fips_status is \"error_integrity\"; the "
              "integrity check reads " +
                  lib + "\n");
    // The store was left empty until the copy ran, so this value was published by the copy's own
    // check.
    EXPECT_EQ(status_property(), "error_integrity");
}

// ---------------------------------------------------------------------------
// The command line.

TEST_F(Cli, UsageErrorsExitWithTwo) {
    // The record exists, so the commands that name it cannot fail for a missing file and must be
    // stopped by their arguments.
    make_record("rec", kPassword);
    // The cases cover wrong operands, unknown or misplaced options, missing and malformed values,
    // repeats and contradictions. 99999999999 is beyond a 32-bit int, whose largest value is
    // 2147483647. "open rec" fails because no output was chosen, and a --dek-out equal to the
    // record would make one file serve as both.
    const std::vector<Args> cases = {
        {},
        {"frobnicate"},
        {"create"},
        {"create", "a", "b"},
        {"status", "rec"},
        {"create", "rec2", "--bogus"},
        {"verify", "rec", "--hex"},
        {"inspect", "rec", "--force"},
        {"verify", "rec", "--new-password-file", "x"},
        {"open", "rec"},
        {"open", "rec", "--dek-out", "rec"},
        {"create", "rec2", "--dek-out", "rec2"},
        {"create", "rec2", "--password-file"},
        {"create", "rec2", "--password-file="},
        {"create", "rec2", "--force=yes"},
        {"verify", "rec", "--password-fd", "x"},
        {"verify", "rec", "--password-fd", "-1"},
        {"verify", "rec", "--password-fd", "99999999999"},
        {"verify", "rec", "--password-file", "a", "--password-fd", "0"},
        {"create", "rec2", "--force", "--force"},
        {"verify", "rec", "--tries", "0"},
        {"verify", "rec", "--tries", "x"},
        {"inspect", "rec", "--tries", "2"},
        {"--version", "extra"},
        {"--version", "--force"},
        {"open", "rec", "--hex", "--dek-out", "-"},
        // Options that would do nothing in what was asked.
        {"verify", "rec", "--tries", "3", "--password-file", "pw"},
        {"create", "rec2", "--tries", "2", "--password-fd", "0"},
        {"passwd", "rec", "--tries", "2", "--password-file", "pw", "--new-password-file", "pw"},
        {"open", "rec", "--hex", "--force"},
        {"open", "rec", "--dek-out", "-", "--force"},
        {"benchmark", "--force"},
        {"benchmark", "rec"},
    };
    for (const Args &args : cases) {
        std::string line;
        for (const std::string &a : args) line += " " + a;
        SCOPED_TRACE("zemkm" + line);
        const ToolResult r = zemkm(args);
        // Some cases name password files that do not exist, such as "pw". The 2 in place of 4
        // shows that the command line is judged before such a file is opened.
        EXPECT_EQ(r.exit_code, kUsage);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Run 'zemkm --help'"), std::string::npos) << r.err;
    }
    // Several cases would have created rec2; its absence shows that a usage error stops the
    // command before it writes.
    EXPECT_EQ(listing(), std::vector<std::string>{"rec"});
    // --tries applies where either of passwd's passwords is asked at the
    // terminal; here there is none, which is the error that follows.
    const ToolResult passwd = zemkm({"passwd", "rec", "--tries", "2", "--password-file", password_file(kPassword)});
    EXPECT_EQ(passwd.exit_code, kUsage);
    // The message is about the missing terminal and not about --tries, so the option was accepted
    // although the current password comes from a file.
    EXPECT_EQ(passwd.err,
              "zemkm: no terminal to ask for the new password on; give --new-password-file or "
              "--new-password-fd\n");
}

TEST_F(Cli, HelpListsTheCommandsAndExitCodes) {
    // -h after a command asks for help too, and no record has to be named for it.
    for (const Args &args : std::vector<Args>{{"--help"}, {"help"}, {"verify", "-h"}}) {
        const ToolResult r = zemkm(args);
        EXPECT_EQ(r.exit_code, kOk);
        // Only fragments are searched for, so the layout may change, but each command, option and
        // exit code listed here must stay documented.
        for (const char *text :
             {"create FILE", "verify FILE", "open FILE", "passwd FILE", "inspect FILE", "status", "selftest",
              "integrity", "--password-file", "--new-password-fd", "0  success", "1  wrong password or damaged record",
              "2  usage", "3  module not ready", "4  other failure"})
            EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(zemkm({"--version"}).out, "zemkm 1.0.0\n");
    const std::string help = zemkm({"--help"}).out;
    // These are the warnings a user needs before acting: that a file of 112 bytes may be a record,
    // that a query can set off the checks, and how long a password should be.
    for (const char *text : {"benchmark", "A file of exactly 112 bytes may be a record",
                             "on a fresh store it runs the power-up checks", "choose 12 bytes or more"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace zemkm::test
