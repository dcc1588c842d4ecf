#include "password.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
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
// How far an overlong line is counted, for the message that refuses it.
constexpr size_t kCountLimit = 4096;
// Under this, a new password draws a warning: the format's floor of 4 bytes
// is no advice, and every guess costs an attacker only one derivation.
constexpr size_t kAdvisedPassword = 12;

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
// A SIGCONT that arrived while a prompt waited: whoever stopped the process
// (SIGSTOP, which cannot be caught) may have turned echo on meanwhile.
volatile sig_atomic_t g_continued = 0;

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

void on_continue(int) { g_continued = 1; }

// Echo off for as long as it lives. A stop (SIGTSTP) and a continue
// (SIGCONT) are held back except while waiting for input, so that they are
// handled between reads.
class QuietTerminal {
public:
    // Turns echo off and shows `prompt`.
    QuietTerminal(int fd, const std::string &prompt) : fd_(fd), prompt_(prompt) {
        struct sigaction action = {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        (void)sigaction(SIGTSTP, &action, &saved_stop_);
        action.sa_handler = on_continue;
        (void)sigaction(SIGCONT, &action, &saved_continue_);
        g_continued = 0;
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGTSTP);
        sigaddset(&held, SIGCONT);
        (void)sigprocmask(SIG_BLOCK, &held, &outer_mask_);
        waiting_mask_ = outer_mask_;
        sigdelset(&waiting_mask_, SIGTSTP);
        sigdelset(&waiting_mask_, SIGCONT);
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
            if (g_stop_signal != 0) {
                stop_and_continue();
            } else if (g_continued != 0) {
                // Continued after a stop that could not be caught: if echo
                // was turned on meanwhile, off again, and the prompt anew.
                g_continued = 0;
                struct termios mode = {};
                if (tcgetattr(fd_, &mode) != 0) return false;
                if ((mode.c_lflag & ECHO) == 0) continue;
            } else {
                continue;
            }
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
        // The SIGCONT that ended this stop, held back meanwhile, is handled here.
        sigset_t cont;
        sigemptyset(&cont);
        sigaddset(&cont, SIGCONT);
        const struct timespec now = {0, 0};
        while (sigtimedwait(&cont, nullptr, &now) == SIGCONT) {
        }
        g_continued = 0;
    }

    void restore() {
        if (g_quiet_fd >= 0) (void)tcsetattr(fd_, TCSAFLUSH, &g_saved_mode);
        g_quiet_fd = -1;
        // A stop held back meanwhile takes effect now, with echo on.
        (void)sigaction(SIGTSTP, &saved_stop_, nullptr);
        (void)sigaction(SIGCONT, &saved_continue_, nullptr);
        (void)sigprocmask(SIG_SETMASK, &outer_mask_, nullptr);
    }

    int fd_;
    std::string prompt_;
    struct sigaction saved_stop_ = {};
    struct sigaction saved_continue_ = {};
    sigset_t outer_mask_{};    // the signal mask before
    sigset_t waiting_mask_{};  // the same without SIGTSTP, while waiting
};

// What read_line found: the line's length in bytes (without its newline
// and one carriage return before it; counted up to kCountLimit + 1), and
// whether the input ended before any byte of it.
struct Line {
    size_t length = 0;
    bool none = false;
};

// Reads the first line into `out`, one byte at a time straight into it:
// nothing past the newline is consumed (the next password may follow on the
// same descriptor) and no byte passes through an unlocked buffer; of a line
// longer than any password, the rest is read and counted but not kept. One
// carriage return before the newline is dropped (a line ended as on
// Windows). On a terminal, `tty` waits for each byte, and after a stop what
// was read is dropped: the prompt is shown again and the line typed again.
bool read_line(int fd, SecretBuffer &out, Line &line, QuietTerminal *tty = nullptr) {
    out.clear();
    size_t n = 0;
    bool newline = false, got_any = false, last_cr = false;
    unsigned char *const spill = out.data() + kReadLimit;  // where a byte past the limit is read, then wiped
    while (n <= kCountLimit) {
        bool stopped = false;
        if (tty != nullptr && !tty->wait_for_input(stopped)) return false;
        if (stopped) {
            n = 0;
            got_any = last_cr = false;
        }
        unsigned char *at = n < kReadLimit ? out.data() + n : spill;
        const ssize_t r = read(fd, at, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got_any = true;
        if (*at == '\n') {
            newline = true;
            break;
        }
        last_cr = *at == '\r';
        ++n;
    }
    if (newline && n > 0 && last_cr) --n;
    out.resize(n < kReadLimit ? n : kReadLimit);
    line.length = n;
    line.none = !got_any;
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

// "password" for "the password", "new password" for "the new password".
std::string bare(const char *what) {
    const std::string name = what;
    return name.rfind("the ", 0) == 0 ? name.substr(4) : name;
}

void ask_terminal(const std::string &prompt, const char *what, SecretBuffer &out, Line &line) {
    Descriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.get() < 0) {
        const std::string options = bare(what).rfind("new ", 0) == 0 ? "--new-password-file or --new-password-fd"
                                                                     : "--password-file or --password-fd";
        throw Failure{kExitUsage, "no terminal to ask for " + std::string(what) + " on; give " + options};
    }
    bool ok;
    {
        QuietTerminal quiet(tty.get(), prompt);
        ok = read_line(tty.get(), out, line, &quiet);
    }
    write_text(tty.get(), "\n");  // the newline the user typed was not echoed
    if (!ok) throw Failure{kExitFailure, "cannot read the password from the terminal: " + errno_text()};
}

std::string byte_count(size_t n) {
    if (n > kCountLimit) return "more than " + std::to_string(kCountLimit) + " bytes";
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Refuses what no library call could take; an answer typed at a terminal
// may be typed again.
void check(const SecretBuffer &password, const Line &line, const char *what, const std::string &ended) {
    const std::string name = what;
    if (line.none) throw Failure{kExitUsage, "no " + bare(what) + " was given: " + ended};
    if (memchr(password.data(), '\0', password.size()) != nullptr)
        throw Failure(kExitUsage, name + " holds a NUL byte, which the library cannot take", "", true);
    if (line.length < kMinPassword || line.length > kMaxPassword)
        throw Failure(kExitUsage,
                      name + (line.length < kMinPassword ? " is too short (" : " is too long (") +
                          byte_count(line.length) + "): passwords are " ZEMKM_CLI_PASSWORD_LIMITS,
                      "", true);
}

constexpr char kEndedAtPrompt[] = "the input ended at the prompt";

// One answer at the terminal, asked twice with `confirm`.
void ask_once(const std::string &prompt, bool confirm, const char *what, SecretBuffer &out) {
    Line line;
    ask_terminal(prompt, what, out, line);
    check(out, line, what, kEndedAtPrompt);
    if (!confirm) return;
    if (line.length < kAdvisedPassword)
        (void)fprintf(stderr,
                      "zemkm: warning: %s is %s; whoever holds the record can try guesses at it at the rate "
                      "'zemkm benchmark' shows per core: %zu bytes or more (a few words) are advised\n",
                      what, byte_count(line.length).c_str(), kAdvisedPassword);
    SecretBuffer again;
    Line again_line;
    ask_terminal("Repeat it: ", what, again, again_line);
    if (again_line.none) throw Failure{kExitUsage, "no " + bare(what) + " was given: " + kEndedAtPrompt};
    if (again.size() != out.size() || !equal_ct(again.data(), out.data(), out.size()))
        throw Failure{kExitUsage, "the two answers differ", "", true};
}

Failure terminal_source_failure(const std::string &which) {
    return Failure{kExitUsage, which + " is a terminal: read from there, the password would show as it is typed",
                   "Leave the option out: at a terminal zemkm asks for the password itself, without echo."};
}

}  // namespace

void refuse_terminal_source(const PasswordSource &source) {
    if (source.kind == PasswordSource::kDescriptor) {
        if (isatty(source.fd)) throw terminal_source_failure(source.option + " " + std::to_string(source.fd));
        return;
    }
    struct stat st = {};
    if (source.kind != PasswordSource::kFile || stat(source.path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return;
    const Descriptor device(open(source.path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (device.get() >= 0 && isatty(device.get())) throw terminal_source_failure(source.option + " " + source.path);
}

void read_password(const PasswordSource &source, const std::string &prompt, bool confirm, const char *what,
                   SecretBuffer &out, const Acceptance &accept, int tries) {
    Line line;
    switch (source.kind) {
        case PasswordSource::kTerminal:
            for (int attempt = 1;; ++attempt) {
                try {
                    ask_once(prompt, confirm, what, out);
                    if (accept) accept(out);
                    return;
                } catch (Failure &failure) {
                    if (!failure.retry || attempt >= tries) {
                        if (failure.retry && confirm) failure.message += "; nothing was changed";
                        throw;
                    }
                    (void)fprintf(stderr, "zemkm: %s; try again\n", shown(failure.message).c_str());
                }
            }
        case PasswordSource::kFile: {
            Descriptor file(open(source.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
            if (file.get() < 0)
                throw Failure{kExitFailure, "cannot open the password file " + source.path + ": " + errno_text()};
            if (isatty(file.get())) throw terminal_source_failure(source.option + " " + source.path);
            if (!read_line(file.get(), out, line))
                throw Failure{kExitFailure, "cannot read the password file " + source.path + ": " + errno_text()};
            check(out, line, what, "the password file " + source.path + " is empty");
            break;
        }
        case PasswordSource::kDescriptor:
            refuse_terminal_source(source);
            if (!read_line(source.fd, out, line))
                throw Failure{kExitFailure, "cannot read the password from descriptor " + std::to_string(source.fd) +
                                                ": " + errno_text()};
            check(out, line, what, "descriptor " + std::to_string(source.fd) + " reached its end");
            break;
    }
    if (accept) accept(out);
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
