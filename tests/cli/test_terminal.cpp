// The zemkm command at a terminal: answers asked again, job control at the
// prompt, the signals that end it while echo is off, and a process whose
// memory no core file and no other process of the user can read.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "pty.h"
#include "tool.h"

namespace zemkm::test {
namespace {

// The search is case-sensitive, so a check for "password for" does not see "Password for".
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Two stops by Ctrl-Z in one run, at the first prompt and at the second. Each must give echo back
// while the command is stopped, and each must be followed by the interrupted prompt alone, not by
// a start from the beginning.
TEST_F(Cli, StopAtThePromptRestoresEchoAndContinuingAsksAgain) {
    PtySession create({"create", "rec", "--dek-out", "dek"}, dir.path(), true);
    // Waiting for the prompt comes before the echo check: until the prompt is out, the command may
    // not have turned echo off yet.
    ASSERT_TRUE(create.expect("New password for rec: "));
    EXPECT_FALSE(create.echoes());
    create.type_raw("half a passw");  // typed, then Ctrl-Z before Return
    // Ctrl-Z goes in as a typed byte, so the stop comes from the terminal itself; the next test
    // sends SIGTSTP directly instead.
    create.type_raw("\x1a");
    ASSERT_TRUE(create.wait_stopped()) << create.transcript();
    EXPECT_TRUE(create.echoes());  // the shell gets its terminal back as it was

    create.signal(SIGCONT);  // fg
    ASSERT_TRUE(create.expect("New password for rec: ")) << create.transcript();
    EXPECT_FALSE(create.echoes());
    // The whole password is typed afresh. Had "half a passw" been kept, the first answer would be
    // that text followed by the password, the repeat would differ from it, and the command could
    // not end with kOk below.
    create.type(kPassword);
    ASSERT_TRUE(create.expect("Repeat it: "));
    // A stop at the second prompt asks that one again.
    create.type_raw("\x1a");
    ASSERT_TRUE(create.wait_stopped()) << create.transcript();
    EXPECT_TRUE(create.echoes());
    create.signal(SIGCONT);
    ASSERT_TRUE(create.expect("Repeat it: ")) << create.transcript();
    EXPECT_FALSE(create.echoes());
    create.type(kPassword);
    EXPECT_EQ(create.finish(), kOk) << create.transcript();
    EXPECT_TRUE(create.echoes());
    // The transcript holds what the terminal showed, so an answer typed while echo was on would
    // turn up in it.
    EXPECT_FALSE(contains(create.transcript(), kPassword)) << create.transcript();
    EXPECT_FALSE(contains(create.transcript(), "half")) << create.transcript();

    // What was typed before the stop is not part of the password.
    EXPECT_EQ(verify("rec", kPassword), kOk);
    // The file from --dek-out holds the raw key while open_hex returns hex digits and a newline,
    // so the file is converted before the two are compared. A match shows that the stops did not
    // disturb the key sealed in the record.
    EXPECT_EQ(open_hex("rec", kPassword), hex_of(read_file(at("dek"))) + "\n");
}

TEST_F(Cli, StopSentFromElsewhereAtThePromptIsHandledAlike) {
    make_record("rec", kPassword);
    PtySession verify_session({"verify", "rec"}, dir.path(), true);
    ASSERT_TRUE(verify_session.expect("Password for rec: "));
    // Several rounds, because handling that works once and is not set up again would pass the
    // first stop and fail the next.
    for (int i = 0; i < 3; ++i) {
        verify_session.signal(SIGTSTP);
        ASSERT_TRUE(verify_session.wait_stopped());
        EXPECT_TRUE(verify_session.echoes());
        verify_session.signal(SIGCONT);
        ASSERT_TRUE(verify_session.expect("Password for rec: ")) << verify_session.transcript();
        EXPECT_FALSE(verify_session.echoes());
    }
    // Stops do not use up tries: after three of them, as many as the default number of tries, the
    // right password is still taken.
    verify_session.type(kPassword);
    EXPECT_EQ(verify_session.finish(), kOk) << verify_session.transcript();
    EXPECT_TRUE(contains(verify_session.transcript(), "rec: the password opens the record"));
}

// ---------------------------------------------------------------------------
// Answers asked again.

TEST_F(Cli, RefusedAnswersAtTheTerminalAreAskedAgain) {
    // One refused round: what is typed, and the message it must draw.
    struct Answer {
        std::string first, repeat;  // repeat empty: refused before it is asked
        std::string message;
    };
    // The lengths lie on both sides of the range: 3 and 0 bytes are under the minimum of 4, 40 is
    // over the maximum of 32. In the last round both answers must have a valid length, or the
    // length message would come before the comparison.
    const std::vector<Answer> refused = {
        {"abc", "", "the password is too short (3 bytes): passwords are 4 to 32 bytes; try again"},
        {"", "", "the password is too short (0 bytes): passwords are 4 to 32 bytes; try again"},
        {std::string(40, 'p'), "", "the password is too long (40 bytes): passwords are 4 to 32 bytes; try again"},
        {kPassword, kNewPassword, "the two answers differ; try again"},
    };
    // Four refusals use four of the five tries and the fifth is accepted. With --tries 4 the last
    // refusal would end the command and its message would not say "try again".
    PtySession create({"create", "rec", "--tries", "5"}, dir.path());
    for (const Answer &a : refused) {
        SCOPED_TRACE(a.message);
        ASSERT_TRUE(create.expect("New password for rec: ")) << create.transcript();
        EXPECT_FALSE(create.echoes());
        create.type(a.first);
        // A bad length is refused right after the first answer, so waiting for "Repeat it: " in
        // those rounds would fail. Only the differing pair gets that far, and it too starts over
        // at the first prompt.
        if (!a.repeat.empty()) {
            ASSERT_TRUE(create.expect("Repeat it: "));
            create.type(a.repeat);
        }
        // The terminal turns each newline written into a carriage return and a newline, hence
        // "\r\n". Matching it also pins the end of the message.
        ASSERT_TRUE(create.expect("zemkm: " + a.message + "\r\n")) << create.transcript();
    }
    ASSERT_TRUE(create.expect("New password for rec: "));
    create.type(kPassword);
    ASSERT_TRUE(create.expect("Repeat it: "));
    create.type(kPassword);
    EXPECT_EQ(create.finish(), kOk) << create.transcript();
    EXPECT_EQ(verify("rec", kPassword), kOk);
}

TEST_F(Cli, TriesRunOutWithTheLastRefusal) {
    // The two tries go to two kinds of refusal, a length and a mismatch, which shows that both
    // draw on the same count.
    PtySession create({"create", "rec", "--tries", "2"}, dir.path());
    ASSERT_TRUE(create.expect("New password for rec: "));
    create.type("abc");
    ASSERT_TRUE(create.expect("try again"));
    ASSERT_TRUE(create.expect("New password for rec: "));
    create.type(kPassword);
    ASSERT_TRUE(create.expect("Repeat it: "));
    create.type(kNewPassword);
    EXPECT_EQ(create.finish(), kUsage);
    // The last refusal ends in "nothing was changed" where earlier ones end in "try again", so the
    // user is not told to answer a prompt that will not come.
    EXPECT_TRUE(contains(create.transcript(), "zemkm: the two answers differ; nothing was changed"))
        << create.transcript();
    EXPECT_TRUE(listing().empty());
}

TEST_F(Cli, AWrongPasswordAtTheTerminalIsAskedAgain) {
    make_record("rec", kPassword, "dek");
    {
        // With --hex the key comes out as text on the same terminal, where the transcript can be
        // searched for it.
        PtySession open({"open", "rec", "--hex"}, dir.path());
        ASSERT_TRUE(open.expect("Password for rec: "));
        // The record was made with kPassword, so kNewPassword is simply a wrong one here.
        open.type(kNewPassword);
        ASSERT_TRUE(open.expect("zemkm: rec: wrong password or damaged record; try again"));
        ASSERT_TRUE(open.expect("Password for rec: "));
        open.type(kPassword);
        EXPECT_EQ(open.finish(), kOk) << open.transcript();
        EXPECT_TRUE(contains(open.transcript(), hex_of(read_file(at("dek"))))) << open.transcript();
    }
    {
        // Three tries by default, then the refusal stands.
        PtySession verify_session({"verify", "rec"}, dir.path());
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(verify_session.expect("Password for rec: "));
            verify_session.type(kNewPassword);
        }
        // A password that does not open the record ends in kRefused, whereas a new password that
        // is not acceptable ends in kUsage.
        EXPECT_EQ(verify_session.finish(), kRefused) << verify_session.transcript();
        // The line end straight after "record" sets this last message apart from the earlier ones,
        // which go on with "; try again".
        EXPECT_TRUE(contains(verify_session.transcript(), "zemkm: rec: wrong password or damaged record\r\n"));
    }
}

TEST_F(Cli, PasswdChecksTheCurrentPasswordBeforeAskingTheNewOne) {
    make_record("rec", kPassword);
    const std::string before = read_file(at("rec"));
    {
        // With a single try the first wrong answer is final, so the transcript shows whether the
        // new password would have been asked for before the check.
        PtySession passwd({"passwd", "rec", "--tries", "1"}, dir.path());
        ASSERT_TRUE(passwd.expect("Current password for rec: "));
        passwd.type(kNewPassword);
        EXPECT_EQ(passwd.finish(), kRefused);
        EXPECT_TRUE(contains(passwd.transcript(), "rec: wrong password or damaged record")) << passwd.transcript();
        EXPECT_FALSE(contains(passwd.transcript(), "New password")) << passwd.transcript();
    }
    // The file is compared byte for byte: a refused passwd must not rewrite it, not even with
    // equivalent contents.
    EXPECT_EQ(read_file(at("rec")), before);
    {
        PtySession passwd({"passwd", "rec"}, dir.path());
        ASSERT_TRUE(passwd.expect("Current password for rec: "));
        passwd.type(kNewPassword);
        ASSERT_TRUE(passwd.expect("try again"));
        ASSERT_TRUE(passwd.expect("Current password for rec: "));
        passwd.type(kPassword);
        ASSERT_TRUE(passwd.expect("New password for rec: "));
        passwd.type(kNewPassword);
        ASSERT_TRUE(passwd.expect("Repeat it: "));
        passwd.type(kNewPassword);
        EXPECT_EQ(passwd.finish(), kOk) << passwd.transcript();
    }
    EXPECT_EQ(verify("rec", kNewPassword), kOk);
}

TEST_F(Cli, EndOfInputAtThePromptSaysNoPasswordWasGiven) {
    PtySession create({"create", "rec"}, dir.path());
    ASSERT_TRUE(create.expect("New password for rec: "));
    // On an empty line Ctrl-D makes the read return no bytes, which is end of input. Return on an
    // empty line is different: it is an answer of 0 bytes, refused and asked again.
    create.type_raw("\x04");  // Ctrl-D
    EXPECT_EQ(create.finish(), kUsage);
    EXPECT_TRUE(contains(create.transcript(), "zemkm: no password was given: the input ended at the prompt"))
        << create.transcript();
    // Tries are left at this point, but end of input is not a refused answer and must not lead to
    // another prompt.
    EXPECT_FALSE(contains(create.transcript(), "try again"));
    EXPECT_TRUE(listing().empty());
}

// Ctrl-D at any prompt ends the command, the second of a new password's too.
TEST_F(Cli, EndOfInputAtAnyPromptEndsTheCommandChangingNothing) {
    make_record("rec", kPassword);
    const std::string before = read_file(at("rec"));
    struct Case {
        Args args;
        std::vector<std::string> prompts;  // answered with the password, the last with Ctrl-D
        std::string message;
    };
    // The passwd cases stop at each of its three prompts in turn. The message tells the current
    // password from the new one, and the repeat counts as part of the new one.
    const std::vector<Case> cases = {
        {{"create", "new"}, {"New password for new: ", "Repeat it: "}, "no password was given"},
        {{"verify", "rec"}, {"Password for rec: "}, "no password was given"},
        {{"passwd", "rec"}, {"Current password for rec: "}, "no current password was given"},
        {{"passwd", "rec"}, {"Current password for rec: ", "New password for rec: "}, "no new password was given"},
        {{"passwd", "rec"},
         {"Current password for rec: ", "New password for rec: ", "Repeat it: "},
         "no new password was given"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " at " + c.prompts.back());
        PtySession session(c.args, dir.path());
        for (size_t i = 0; i < c.prompts.size(); ++i) {
            ASSERT_TRUE(session.expect(c.prompts[i])) << session.transcript();
            // Only the last listed prompt gets Ctrl-D. With three prompts, i = 0 and 1 are
            // answered with the password and i = 2 ends the input.
            if (i + 1 < c.prompts.size()) session.type(kPassword);
            else session.type_raw("\x04");
        }
        EXPECT_EQ(session.finish(), kUsage) << session.transcript();
        EXPECT_TRUE(contains(session.transcript(), "zemkm: " + c.message + ": the input ended at the prompt"))
            << session.transcript();
        EXPECT_FALSE(contains(session.transcript(), "try again")) << session.transcript();
        EXPECT_TRUE(session.echoes());
    }
    EXPECT_EQ(read_file(at("rec")), before);
    // The record "new" must not exist although its first answer was accepted: nothing is created
    // until the repeat has matched.
    EXPECT_EQ(listing(), std::vector<std::string>{"rec"});
}

// Read from a terminal, a password would show as it is typed.
TEST_F(Cli, ATerminalGivenAsPasswordFileOrDescriptorIsRefusedBeforeAnyPrompt) {
    make_record("rec", kPassword);
    const std::string before = read_file(at("rec"));
    // The last case takes the right current password from this file, so the descriptor for the new
    // one is the only thing left to refuse.
    const std::string pw = password_file(kPassword);
    struct Case {
        Args args;
        std::string which;
    };
    // Descriptors 0 and 2 are the session's terminal. The message names an option with a space
    // before its value even when it was given with "=", as in the last case.
    const std::vector<Case> cases = {
        {{"verify", "rec", "--password-file", "/dev/tty"}, "--password-file /dev/tty"},
        {{"create", "new", "--password-fd", "0"}, "--password-fd 0"},
        {{"passwd", "rec", "--new-password-file", "/dev/tty"}, "--new-password-file /dev/tty"},
        {{"passwd", "rec", "--password-file", pw, "--new-password-fd=2"}, "--new-password-fd 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.which);
        PtySession session(c.args, dir.path());
        // Nothing is typed in this session: the command has to end by itself, without waiting for
        // an answer.
        EXPECT_EQ(session.finish(), kUsage) << session.transcript();
        EXPECT_TRUE(contains(session.transcript(), "zemkm: " + c.which +
                                                       " is a terminal: read from there, the password would show "
                                                       "as it is typed\r\nLeave the option out: at a terminal "
                                                       "zemkm asks for the password itself, without echo.\r\n"))
            << session.transcript();
        // Both spellings are needed: "New password for" and "Current password for" contain the
        // lower-case one, the prompt of verify the capital one.
        EXPECT_FALSE(contains(session.transcript(), "password for")) << session.transcript();
        EXPECT_FALSE(contains(session.transcript(), "Password for")) << session.transcript();
    }
    EXPECT_EQ(read_file(at("rec")), before);
    EXPECT_EQ(listing(), std::vector<std::string>{"rec"});
}

// 112 bytes that are not a record: said before the prompt, asked once.
TEST_F(Cli, AFileThatIsNotARecordIsSaidSoBeforeThePromptAndAskedOnce) {
    make_record("rec", kPassword);
    // Starting from a real record keeps the length right, so only the first 8 bytes can give the
    // file away.
    std::string other = read_file(at("rec"));
    // The length 8 has to be passed because the bytes include zeros. Without it the string would
    // end after 5 bytes, and the replacement would shorten the file from 112 to 109 bytes.
    other.replace(0, 8, std::string("\x01\x02\x03\x04\x07\x00\x00\x00", 8));
    write_file(at("other"), other);
    for (const Args &args : std::vector<Args>{{"verify", "other"}, {"open", "other", "--hex"}, {"passwd", "other"}}) {
        SCOPED_TRACE(args[0]);
        PtySession session(args, dir.path());
        ASSERT_TRUE(
            session.expect("zemkm: warning: other does not look like an envelope record: neither its magic "
                           "nor its version is standard; the password is asked once\r\n"))
            << session.transcript();
        // Without its first letter the text matches both "Password for other: " and "Current
        // password for other: ".
        ASSERT_TRUE(session.expect("assword for other: ")) << session.transcript();
        session.type("Correct horse");
        EXPECT_EQ(session.finish(), kRefused) << session.transcript();
        EXPECT_TRUE(contains(session.transcript(), "wrong password or damaged record; the header is not standard"))
            << session.transcript();
        // The first and the last occurrence are at the same position, so the prompt was printed
        // exactly once. That it was printed at all is known from the expect above.
        EXPECT_EQ(session.transcript().find("assword for other: "), session.transcript().rfind("assword for other: "))
            << session.transcript();
    }
    EXPECT_EQ(read_file(at("other")), other);
}

// Under 12 bytes a new password draws a warning, and is taken.
TEST_F(Cli, AShortNewPasswordAtTheTerminalIsWarnedOfNotRefused) {
    // The part shared by both commands; what comes before it differs, "the password" for create
    // and "the new password" for passwd.
    const std::string warning =
        " is 8 bytes; whoever holds the record can try guesses at it at the rate 'zemkm "
        "benchmark' shows per core: 12 bytes or more (a few words) are advised\r\n";
    {
        PtySession create({"create", "rec"}, dir.path());
        ASSERT_TRUE(create.expect("New password for rec: "));
        create.type("8 bytes!");
        // The warning comes between the two prompts, once the first answer is in and before it is
        // repeated.
        ASSERT_TRUE(create.expect("zemkm: warning: the password" + warning)) << create.transcript();
        ASSERT_TRUE(create.expect("Repeat it: "));
        create.type("8 bytes!");
        EXPECT_EQ(create.finish(), kOk) << create.transcript();
    }
    EXPECT_EQ(verify("rec", "8 bytes!"), kOk);
    {
        PtySession passwd({"passwd", "rec"}, dir.path());
        ASSERT_TRUE(passwd.expect("Current password for rec: "));
        passwd.type("8 bytes!");
        ASSERT_TRUE(passwd.expect("New password for rec: "));
        // Exactly 12 bytes, the smallest length that draws no warning.
        passwd.type("12 bytes ok!");
        ASSERT_TRUE(passwd.expect("Repeat it: "));
        passwd.type("12 bytes ok!");
        EXPECT_EQ(passwd.finish(), kOk) << passwd.transcript();
        // The search covers the whole run, so it also shows that the current password, 8 bytes
        // long, is not warned of: only a new one is.
        EXPECT_FALSE(contains(passwd.transcript(), "warning")) << passwd.transcript();
    }
    {
        // The current password comes from a file, so the first prompt is already the one for the
        // new password.
        PtySession passwd({"passwd", "rec", "--password-file", password_file("12 bytes ok!")}, dir.path());
        ASSERT_TRUE(passwd.expect("New password for rec: "));
        passwd.type("8 bytes?");
        ASSERT_TRUE(passwd.expect("zemkm: warning: the new password" + warning)) << passwd.transcript();
        ASSERT_TRUE(passwd.expect("Repeat it: "));
        passwd.type("8 bytes?");
        EXPECT_EQ(passwd.finish(), kOk) << passwd.transcript();
    }
    EXPECT_EQ(verify("rec", "8 bytes?"), kOk);
}

// ---------------------------------------------------------------------------
// Job control.

// SIGSTOP cannot be caught: the shell turns echo on for the stopped job, and
// on continuing the command turns it off again and asks anew.
TEST_F(Cli, SigstopAtThePromptTurnsEchoOffAgainOnContinuing) {
    make_record("rec", kPassword);
    PtySession verify_session({"verify", "rec"}, dir.path(), true);
    ASSERT_TRUE(verify_session.expect("Password for rec: "));
    verify_session.type_raw("half");
    verify_session.signal(SIGSTOP);
    ASSERT_TRUE(verify_session.wait_stopped());
    // Plays the shell's part: the command was stopped without a chance to restore the terminal, so
    // echo is turned on from outside.
    verify_session.echo_on();
    verify_session.signal(SIGCONT);
    ASSERT_TRUE(verify_session.expect("Password for rec: ")) << verify_session.transcript();
    EXPECT_FALSE(verify_session.echoes());
    // A kOk below also shows that "half" was dropped, as the record would not open with it in
    // front of the password.
    verify_session.type(kPassword);
    EXPECT_EQ(verify_session.finish(), kOk) << verify_session.transcript();
    EXPECT_FALSE(contains(verify_session.transcript(), kPassword)) << verify_session.transcript();
}

// Every signal whose default action ends the process, sent while echo is
// off: the terminal is restored and the process ends by that signal.
TEST_F(Cli, FatalSignalsAtThePromptRestoreTheTerminalAndEndAsTheSignalWould) {
    // SIGKILL is not in the list: it cannot be caught, so no process can restore its terminal on
    // it.
    const std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGSEGV, SIGABRT, SIGBUS,
                                      SIGFPE,  SIGILL,  SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM,
                                      SIGPROF, SIGXCPU, SIGXFSZ, SIGSYS,  SIGTRAP};
    for (const int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        // Each signal ends its command, so each gets a new session. The name "rec" can be used
        // again because no run gets as far as creating the record.
        PtySession create({"create", "rec"}, dir.path(), true);
        ASSERT_TRUE(create.expect("New password for rec: "));
        create.type_raw("typed so fa");  // part of a password, not yet entered
        EXPECT_FALSE(create.echoes());
        create.signal(sig);
        // A death by signal is reported as 128 plus its number, for example 130 for SIGINT (2) and
        // 143 for SIGTERM (15).
        EXPECT_EQ(create.finish(), 128 + sig) << create.transcript();
        EXPECT_TRUE(create.echoes());
        EXPECT_FALSE(contains(create.transcript(), "typed")) << create.transcript();
    }
    EXPECT_TRUE(listing().empty());
}

// ---------------------------------------------------------------------------
// No core file and no reading of the process's memory.

std::string limits_line(pid_t pid, const std::string &name) {
    // The file exists only while the process does, so the caller must hold the command at a prompt
    // during the call.
    const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    const size_t at = limits.find(name);
    // Returns the row from the name up to its line end. A missing row gives an empty string; the
    // caller then reads no values, and its comparison with "0" fails instead of passing unnoticed.
    return at == std::string::npos ? "" : limits.substr(at, limits.find('\n', at) - at);
}

// Two sessions, both examined while they wait at the prompt: the first for the core limits, the
// second, run as nobody, for who owns its files under /proc. The second needs root, so otherwise
// the test is skipped after the first half has been checked.
TEST_F(Cli, AtThePromptTheProcessWritesNoCoreAndIsUndumpable) {
    make_record("rec", kPassword);
    {
        // Started with core files allowed: the command itself forbids them.
        PtySession::Options options;
        options.core_allowed = true;
        PtySession session({"verify", "rec"}, dir.path(), options);
        ASSERT_TRUE(session.expect("Password for rec: "));
        std::istringstream core(limits_line(session.tool(), "Max core file size"));
        std::string max, word, file, size, soft, hard;
        // The row's name is itself four words, "Max core file size", which are read past to reach
        // the soft and the hard limit. Reading by words also skips the padding between the
        // columns.
        core >> max >> word >> file >> size >> soft >> hard;
        EXPECT_EQ(soft, "0") << core.str();
        // A hard limit of 0 matters as well: a process could raise a soft limit again up to its
        // hard one.
        EXPECT_EQ(hard, "0") << core.str();
        session.type(kPassword);
        EXPECT_EQ(session.finish(), kOk);
    }
    uid_t uid = 0;
    gid_t gid = 0;
    // The ids are looked up only when running as root, and the lookup fills in uid, which the
    // check of the status file needs below.
    if (geteuid() != 0 || !nobody_ids(uid, gid)) GTEST_SKIP() << "running the command as nobody needs root";
    if (!nobody_runs_the_command())
        GTEST_SKIP() << "nobody cannot run the command from this build tree: a directory above it is closed to others";
    // Undumpable: the files under /proc/PID of a process of nobody's belong
    // to root, so no other process of nobody's can read its memory or
    // attach to it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // The record was made by root, and the command running as nobody has to be able to read it.
    ASSERT_EQ(chmod(at("rec").c_str(), 0644), 0);
    mkdir(at("store").c_str(), 0755);  // readable, not writable: nothing is published
    PtySession::Options options;
    options.as_nobody = true;
    options.property_dir = at("store");
    PtySession session({"verify", "rec"}, dir.path(), options);
    ASSERT_TRUE(session.expect("Password for rec: ")) << session.transcript();
    struct stat st = {};
    // The kernel gives these files to the process's own user while it is dumpable and to root once
    // it is not, so the owner shows the state without an attempt to read the memory.
    ASSERT_EQ(stat(("/proc/" + std::to_string(session.tool()) + "/mem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    const std::string status = read_file("/proc/" + std::to_string(session.tool()) + "/status");
    // Without this check, owner 0 above would prove nothing: it would be the same for a command
    // still running as root.
    EXPECT_TRUE(contains(status, "Uid:\t" + std::to_string(uid) + "\t")) << status;
    session.type(kPassword);
    EXPECT_EQ(session.finish(), kOk) << session.transcript();
}

// The command handles SIGXFSZ at the prompt, as the signal test above shows, but it must leave the
// signal alone when it was started with it ignored. With file size limited to 0, the write then
// fails with "File too large" and the command ends with kFailure. Had the default action come
// back, the signal would kill it and the exit code would be 128 plus its number.
TEST_F(Cli, FatalSignalsIgnoredByTheCallerStayIgnored) {
    // The tests' own runs ignore SIGXFSZ (no_file_writes): a failing write
    // is then an error, not a kill.
    const ToolResult r = zemkm({"create", "rec", "--password-file", password_file(kPassword)}, no_file_writes());
    EXPECT_EQ(r.exit_code, kFailure) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot write rec: File too large")) << r.err;
}

}  // namespace
}  // namespace zemkm::test
