/*
 * Runs zemkm on a pseudo-terminal and lets a test act as the person at the keyboard. The
 * constructor forks a child that becomes the terminal's session leader and either executes the
 * tool itself or starts it as a foreground job; the parent keeps the master end. Everything read
 * from the master is gathered in one transcript, in which expect() advances a mark, so prompts
 * must be awaited in the order they appear. finish() drains the output and reaps the child, and
 * the destructor kills whatever finish() has not reaped.
 */
#include "pty.h"

#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tool.h"

namespace zemkm::test {

namespace {

// In the session leader: runs zemkm as its foreground job and ends as the job ended.
[[noreturn]] void run_as_job(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    // Parent and child both call setpgid, so the group exists whichever runs first. The child
    // ignores SIGTTOU because tcsetpgrp from a background group would stop it, and restores the
    // default before the exec, which an ignored signal would survive.
    const pid_t job = fork();
    if (job < 0) _exit(125);
    if (job == 0) {
        (void)setpgid(0, 0);
        (void)signal(SIGTTOU, SIG_IGN);
        (void)tcsetpgrp(STDIN_FILENO, getpid());
        (void)signal(SIGTTOU, SIG_DFL);
        exec_tool(args, env);
        _exit(127);
    }
    (void)setpgid(job, job);
    int status = 0;
    // Without WUNTRACED this wait ignores a stop, so the leader stays alive while the job is
    // suspended.
    while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(exit_code_of(status));
}

// Where the machine has no pseudo-terminals (a chroot without /dev/pts,
// say), the test skips, saying so: the skip is recorded, and the exception
// that GoogleTest takes for an assertion already reported ends the test.
void record_skip(const std::string &why) { GTEST_SKIP() << why; }

[[noreturn]] void skip_without_terminals(int error) {
    const std::string why =
        std::string("no pseudo-terminal can be opened here (forkpty: ") + strerror(error) + "; is /dev/pts mounted?)";
    record_skip(why);
    throw testing::AssertionException(
        testing::TestPartResult(testing::TestPartResult::kSkip, __FILE__, __LINE__, why.c_str()));
}

}  // namespace

PtySession::PtySession(const std::vector<std::string> &args, const std::string &cwd, bool job_control)
    : PtySession(args, cwd, Options{job_control, false, false, {}}) {}

PtySession::PtySession(const std::vector<std::string> &args, const std::string &cwd, const Options &options)
    : job_control_(options.job_control) {
    ToolOptions tool_options;
    tool_options.property_dir = options.property_dir;
    const std::vector<std::string> env = child_environment(tool_options);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0 && (errno == ENODEV || errno == ENOENT)) skip_without_terminals(errno);
    if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + strerror(errno));
    if (pid_ == 0) {
        // Codes 125 to 127 mark a failed setup and cannot be mistaken for the tool's own 0 to 4.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (options.core_allowed) {
            struct rlimit core = {};
            (void)getrlimit(RLIMIT_CORE, &core);
            // Raising the soft limit as far as the hard one needs no privilege.
            core.rlim_cur = core.rlim_max;
            (void)setrlimit(RLIMIT_CORE, &core);
        } else {
            no_core_dumps();
        }
        if (options.as_nobody) become_nobody();
        if (options.job_control) run_as_job(args, env);
        exec_tool(args, env);
        _exit(127);
    }
    // Under job control pid_ is only the leader, so tool_ stays -1 until tool() learns the job's
    // process id from the terminal.
    if (!options.job_control) tool_ = pid_;
}

pid_t PtySession::tool() {
    // The job is the terminal's foreground process group once it has taken it.
    for (int waited = 0; tool_ < 0 && waited < kHangMillis; ++waited) {
        const pid_t group = tcgetpgrp(master_);
        // While the group is still pid_, the leader holds the foreground and the job has not taken
        // over yet.
        if (group > 0 && group != pid_) tool_ = group;
        else usleep(1000);
    }
    if (tool_ < 0) throw std::runtime_error("the job never took the terminal");
    return tool_;
}

void PtySession::signal(int sig) {
    if (kill(tool(), sig) != 0) throw std::runtime_error(std::string("kill: ") + strerror(errno));
}

bool PtySession::wait_stopped() {
    const std::string stat_path = "/proc/" + std::to_string(tool()) + "/stat";
    for (int waited = 0; waited < kHangMillis; ++waited) {
        const std::string stat = read_file(stat_path);
        // The state letter stands two characters after the parenthesis that closes the command
        // name. The name may itself contain parentheses, hence the search from the end: "42 (a) b)
        // T" gives T.
        const size_t end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && (stat[end + 2] == 'T' || stat[end + 2] == 't'))
            return true;
        usleep(1000);
    }
    return false;
}

PtySession::~PtySession() {
    if (exit_code_ < 0 && pid_ > 0) {
        // The job is a process of its own, so killing the leader alone would not be enough.
        if (tool_ > 0 && tool_ != pid_) kill(tool_, SIGKILL);
        kill(pid_, SIGKILL);
        (void)waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

bool PtySession::read_some() {
    struct pollfd p = {master_, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, kHangMillis)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    char buf[4096];
    const ssize_t got = read(master_, buf, sizeof buf);
    if (got <= 0) return false;  // EIO once the tool has closed the terminal
    transcript_.append(buf, static_cast<size_t>(got));
    return true;
}

bool PtySession::expect(const std::string &text) {
    for (;;) {
        // What has already arrived is searched before more is read, since one read may bring
        // several prompts at once.
        const size_t at = transcript_.find(text, consumed_);
        if (at != std::string::npos) {
            consumed_ = at + text.size();
            return true;
        }
        if (!read_some()) return false;
    }
}

void PtySession::type(const std::string &line) { type_raw(line + "\n"); }

void PtySession::type_raw(const std::string &bytes) {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("writing to the pty failed");
}

bool PtySession::echoes() const {
    struct termios mode = {};
    // On Linux the master end reports the modes that the tool set on its side.
    if (tcgetattr(master_, &mode) != 0) throw std::runtime_error("tcgetattr on the pty failed");
    return (mode.c_lflag & ECHO) != 0;
}

void PtySession::echo_on() {
    struct termios mode = {};
    if (tcgetattr(master_, &mode) != 0) throw std::runtime_error("tcgetattr on the pty failed");
    mode.c_lflag |= ECHO;
    if (tcsetattr(master_, TCSANOW, &mode) != 0) throw std::runtime_error("tcsetattr on the pty failed");
}

int PtySession::finish() {
    // Output is drained before the wait: a tool blocked on a full terminal buffer would never
    // exit.
    while (read_some()) {
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = exit_code_of(status);
    return exit_code_;
}

}  // namespace zemkm::test
