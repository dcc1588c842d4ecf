// The zemkm command at a terminal: job control at the prompt, and the
// signals that end it while echo is off.
#include <signal.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "pty.h"

namespace zemkm::test {
namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_F(Cli, StopAtThePromptRestoresEchoAndContinuingAsksAgain) {
    PtySession create({"create", "rec", "--dek-out", "dek"}, dir.path(), true);
    ASSERT_TRUE(create.expect("New password for rec: "));
    EXPECT_FALSE(create.echoes());
    create.type_raw("half a passw");  // typed, then Ctrl-Z before Return
    create.type_raw("\x1a");
    ASSERT_TRUE(create.wait_stopped()) << create.transcript();
    EXPECT_TRUE(create.echoes());  // the shell gets its terminal back as it was

    create.signal(SIGCONT);  // fg
    ASSERT_TRUE(create.expect("New password for rec: ")) << create.transcript();
    EXPECT_FALSE(create.echoes());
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
    EXPECT_FALSE(contains(create.transcript(), kPassword)) << create.transcript();
    EXPECT_FALSE(contains(create.transcript(), "half")) << create.transcript();

    // What was typed before the stop is not part of the password.
    EXPECT_EQ(verify("rec", kPassword), kOk);
    EXPECT_EQ(open_hex("rec", kPassword), hex_of(read_file(at("dek"))) + "\n");
}

TEST_F(Cli, StopSentFromElsewhereAtThePromptIsHandledAlike) {
    make_record("rec", kPassword);
    PtySession verify_session({"verify", "rec"}, dir.path(), true);
    ASSERT_TRUE(verify_session.expect("Password for rec: "));
    for (int i = 0; i < 3; ++i) {
        verify_session.signal(SIGTSTP);
        ASSERT_TRUE(verify_session.wait_stopped());
        EXPECT_TRUE(verify_session.echoes());
        verify_session.signal(SIGCONT);
        ASSERT_TRUE(verify_session.expect("Password for rec: ")) << verify_session.transcript();
        EXPECT_FALSE(verify_session.echoes());
    }
    verify_session.type(kPassword);
    EXPECT_EQ(verify_session.finish(), kOk) << verify_session.transcript();
    EXPECT_TRUE(contains(verify_session.transcript(), "rec: the password opens the record"));
}

// Every signal whose default action ends the process, sent while echo is
// off: the terminal is restored and the process ends by that signal.
TEST_F(Cli, FatalSignalsAtThePromptRestoreTheTerminalAndEndAsTheSignalWould) {
    const std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGSEGV, SIGABRT, SIGBUS,
                                      SIGFPE,  SIGILL,  SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM,
                                      SIGPROF, SIGXCPU, SIGXFSZ, SIGSYS,  SIGTRAP};
    for (const int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        PtySession create({"create", "rec"}, dir.path(), true);
        ASSERT_TRUE(create.expect("New password for rec: "));
        create.type_raw("typed so fa");  // part of a password, not yet entered
        EXPECT_FALSE(create.echoes());
        create.signal(sig);
        EXPECT_EQ(create.finish(), 128 + sig) << create.transcript();
        EXPECT_TRUE(create.echoes());
        EXPECT_FALSE(contains(create.transcript(), "typed")) << create.transcript();
    }
    EXPECT_TRUE(listing().empty());
}

TEST_F(Cli, FatalSignalsIgnoredByTheCallerStayIgnored) {
    // The tests' own runs ignore SIGXFSZ (no_file_writes): a failing write
    // is then an error, not a kill.
    const ToolResult r = zemkm({"create", "rec", "--password-file", password_file(kPassword)}, no_file_writes());
    EXPECT_EQ(r.exit_code, kFailure) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot write rec: File too large")) << r.err;
}

}  // namespace
}  // namespace zemkm::test
