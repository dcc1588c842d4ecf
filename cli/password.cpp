#include "password.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "messages.h"
#include "zem_km.h"

namespace zemkm::cli {

namespace {

constexpr size_t kMinPassword = ZEMKM_PASSWORD_MIN;
constexpr size_t kMaxPassword = ZEMKM_PASSWORD_MAX;
// Enough to tell a password that is too long from one that is not, with
// room for a carriage return before the newline.
constexpr size_t kReadLimit = kMaxPassword + 2;

std::string errno_text() { return strerror(errno); }

void write_text(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// ---------------------------------------------------------------------------
// Signals. Those whose default action ends the process restore the terminal
// and wipe the secrets first, and then end it as they would have; a stop at
// the prompt restores the terminal, and on continuing echo goes off again
// and the prompt is shown again.

// The terminal whose echo is off, for the handlers to restore.
volatile sig_atomic_t g_quiet_fd = -1;
struct termios g_saved_mode;
// A stop signal that arrived while a prompt waited.
volatile sig_atomic_t g_stop_signal = 0;

constexpr int kFatalSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGSEGV, SIGABRT, SIGBUS,
                                 SIGFPE,  SIGILL,  SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM,
                                 SIGPROF, SIGXCPU, SIGXFSZ, SIGSYS,  SIGTRAP};

// Echo back on, and what was typed of the password discarded rather than
// left for the shell to read. Not from the background, where the terminal
// was never changed and changing it would stop the process.
void restore_terminal_now() {
    const int fd = g_quiet_fd;
    if (fd < 0 || tcgetpgrp(fd) != getpgrp()) return;
    (void)tcflush(fd, TCIFLUSH);
    (void)tcsetattr(fd, TCSANOW, &g_saved_mode);
}

void on_fatal_signal(int sig) {
    restore_terminal_now();
    wipe_all_secrets();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(sig, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)raise(sig);
    // Not reached: every one of these ends the process.
    // cppcheck-suppress unreachableCode ; raise() returns for a signal that is caught, ignored or stops
    _exit(128 + sig);
}

void on_stop_signal(int sig) { g_stop_signal = sig; }

// Echo off for as long as it lives. A stop (SIGTSTP) is held back except
// while waiting for input, so that it is handled between reads.
class QuietTerminal {
public:
    // Turns echo off and shows `prompt`.
    QuietTerminal(int fd, const std::string &prompt) : fd_(fd), prompt_(prompt) {
        struct sigaction action = {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        (void)sigaction(SIGTSTP, &action, &saved_stop_);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTSTP);
        (void)sigprocmask(SIG_BLOCK, &stop, &outer_mask_);
        waiting_mask_ = outer_mask_;
        sigdelset(&waiting_mask_, SIGTSTP);
        if (!quiet()) {
            const std::string why = errno_text();
            restore();
            throw Failure{kExitFailure, "cannot turn off the terminal's echo: " + why};
        }
        write_text(fd_, prompt_);
    }
    ~QuietTerminal() { restore(); }
    QuietTerminal(const QuietTerminal &) = delete;
    QuietTerminal &operator=(const QuietTerminal &) = delete;

    // Waits until input is there. False with errno set on failure; sets
    // `stopped` when the process was stopped and continued meanwhile.
    bool wait_for_input(bool &stopped) {
        stopped = false;
        for (;;) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (ppoll(&p, 1, nullptr, &waiting_mask_) >= 0) return true;
            if (errno != EINTR) return false;
            if (g_stop_signal == 0) continue;
            stop_and_continue();
            stopped = true;
            if (!quiet()) return false;
            write_text(fd_, prompt_);
        }
    }

private:
    // Reads the terminal's mode and turns echo off; the saved mode is what
    // the handlers put back.
    bool quiet() {
        struct termios mode = {};
        if (tcgetattr(fd_, &mode) != 0) return false;
        g_saved_mode = mode;
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        g_quiet_fd = fd_;
        // From the background this stops the process (SIGTTOU) until it is
        // in the foreground again.
        return tcsetattr(fd_, TCSAFLUSH, &mode) == 0;
    }

    // Restores the terminal and stops as the signal would; returns once
    // the process is continued.
    void stop_and_continue() {
        const int sig = g_stop_signal;
        g_stop_signal = 0;
        restore_terminal_now();
        g_quiet_fd = -1;
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        struct sigaction ours = {};
        (void)sigaction(sig, &action, &ours);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
        (void)raise(sig);  // stops here until SIGCONT
        // cppcheck-suppress unreachableCode ; raise() of a stop signal returns once continued
        (void)sigprocmask(SIG_BLOCK, &set, nullptr);
        (void)sigaction(sig, &ours, nullptr);
    }

    void restore() {
        if (g_quiet_fd >= 0) (void)tcsetattr(fd_, TCSAFLUSH, &g_saved_mode);
        g_quiet_fd = -1;
        // A stop held back meanwhile takes effect now, with echo on.
        (void)sigaction(SIGTSTP, &saved_stop_, nullptr);
        (void)sigprocmask(SIG_SETMASK, &outer_mask_, nullptr);
    }

    int fd_;
    std::string prompt_;
    struct sigaction saved_stop_ = {};
    sigset_t outer_mask_{};    // the signal mask before
    sigset_t waiting_mask_{};  // the same without SIGTSTP, while waiting
};

// Reads the first line into `out`, one byte at a time straight into it:
// nothing past the newline is consumed (the next password may follow on the
// same descriptor) and no byte passes through an unlocked buffer. One
// carriage return before the newline is dropped (a line ended as on
// Windows). On a terminal, `tty` waits for each byte, and after a stop what
// was read is dropped: the prompt is shown again and the line typed again.
bool read_line(int fd, SecretBuffer &out, QuietTerminal *tty = nullptr) {
    out.clear();
    size_t n = 0;
    bool newline = false;
    while (n < kReadLimit) {
        bool stopped = false;
        if (tty != nullptr && !tty->wait_for_input(stopped)) return false;
        if (stopped) n = 0;
        const ssize_t r = read(fd, out.data() + n, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        if (out.data()[n] == '\n') {
            newline = true;
            break;
        }
        ++n;
    }
    if (newline && n > 0 && out.data()[n - 1] == '\r') --n;
    out.resize(n);
    return true;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) (void)close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void ask_terminal(const std::string &prompt, SecretBuffer &out) {
    Descriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.get() < 0)
        throw Failure{kExitUsage, "no terminal to ask for the password on; give --password-file or --password-fd"};
    bool ok;
    {
        QuietTerminal quiet(tty.get(), prompt);
        ok = read_line(tty.get(), out, &quiet);
    }
    write_text(tty.get(), "\n");  // the newline the user typed was not echoed
    if (!ok) throw Failure{kExitFailure, "cannot read the password from the terminal: " + errno_text()};
}

void check(const SecretBuffer &password, const char *what) {
    const std::string name = what;
    if (memchr(password.data(), '\0', password.size()) != nullptr)
        throw Failure{kExitUsage, name + " holds a NUL byte, which the library cannot take"};
    if (password.size() < kMinPassword)
        throw Failure{kExitUsage, name + " is too short: passwords are " ZEMKM_CLI_PASSWORD_LIMITS};
    if (password.size() > kMaxPassword)
        throw Failure{kExitUsage, name + " is too long: passwords are " ZEMKM_CLI_PASSWORD_LIMITS};
}

}  // namespace

void read_password(const PasswordSource &source, const std::string &prompt, bool confirm, const char *what,
                   SecretBuffer &out) {
    switch (source.kind) {
        case PasswordSource::kTerminal: {
            ask_terminal(prompt, out);
            check(out, what);
            if (!confirm) return;
            SecretBuffer again;
            ask_terminal("Repeat it: ", again);
            if (again.size() != out.size() || !equal_ct(again.data(), out.data(), out.size()))
                throw Failure{kExitUsage, "the two answers differ; nothing was changed"};
            return;
        }
        case PasswordSource::kFile: {
            Descriptor file(open(source.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
            if (file.get() < 0)
                throw Failure{kExitFailure, "cannot open the password file " + source.path + ": " + errno_text()};
            if (!read_line(file.get(), out))
                throw Failure{kExitFailure, "cannot read the password file " + source.path + ": " + errno_text()};
            break;
        }
        case PasswordSource::kDescriptor:
            if (!read_line(source.fd, out))
                throw Failure{kExitFailure, "cannot read the password from descriptor " + std::to_string(source.fd) +
                                                ": " + errno_text()};
            break;
    }
    check(out, what);
}

void password_copy(const SecretBuffer &password, SecretBuffer &out) {
    out.clear();
    memcpy(out.data(), password.data(), password.size());
    out.resize(password.size() + 1);  // the terminating NUL is already there
}

void guard_signals() {
    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    // One handler at a time: a second signal waits until the first ends the process.
    sigemptyset(&action.sa_mask);
    for (const int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
    for (const int sig : kFatalSignals) {
        struct sigaction current = {};
        // A signal ignored by whoever started the command stays ignored.
        if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        (void)sigaction(sig, &action, nullptr);
    }
}

}  // namespace zemkm::cli
