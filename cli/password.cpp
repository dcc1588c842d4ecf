#include "password.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "messages.h"

namespace zemkm::cli {

namespace {

constexpr size_t kMinPassword = 4;
constexpr size_t kMaxPassword = 32;
// Enough to tell a password that is too long from one that is not.
constexpr size_t kReadLimit = kMaxPassword + 1;

std::string errno_text() { return strerror(errno); }

// Reads up to the first newline, one byte at a time straight into `out`:
// nothing past the newline is consumed (the next password may follow on the
// same descriptor) and no byte passes through an unlocked buffer.
bool read_line(int fd, Secret &out) {
    out.clear();
    size_t n = 0;
    while (n < kReadLimit) {
        const ssize_t r = read(fd, out.data() + n, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        if (out.data()[n] == '\n') break;
        ++n;
    }
    out.resize(n);
    return true;
}

// The terminal whose echo is off, for the signal handler to restore.
volatile sig_atomic_t g_quiet_fd = -1;
struct termios g_saved_mode;
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_saved_actions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

void on_fatal_signal(int sig) {
    if (g_quiet_fd >= 0) (void)tcsetattr(g_quiet_fd, TCSAFLUSH, &g_saved_mode);
    wipe_all_secrets();
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);
}

// Echo off for as long as it lives; the signals that would end the program
// meanwhile restore the terminal first.
class QuietTerminal {
public:
    explicit QuietTerminal(int fd) {
        if (tcgetattr(fd, &g_saved_mode) != 0)
            throw Failure{kExitFailure, "cannot set up the terminal: " + errno_text()};
        struct sigaction action = {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
            (void)sigaction(kFatalSignals[i], &action, &g_saved_actions[i]);
        struct termios quiet = g_saved_mode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        g_quiet_fd = fd;
        if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
            const std::string why = errno_text();
            restore();
            throw Failure{kExitFailure, "cannot turn off the terminal's echo: " + why};
        }
    }
    ~QuietTerminal() { restore(); }
    QuietTerminal(const QuietTerminal &) = delete;
    QuietTerminal &operator=(const QuietTerminal &) = delete;

private:
    void restore() {
        if (g_quiet_fd < 0) return;
        (void)tcsetattr(g_quiet_fd, TCSAFLUSH, &g_saved_mode);
        g_quiet_fd = -1;
        for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
            (void)sigaction(kFatalSignals[i], &g_saved_actions[i], nullptr);
    }
};

void write_text(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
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

void ask_terminal(const std::string &prompt, Secret &out) {
    Descriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.get() < 0)
        throw Failure{kExitUsage, "no terminal to ask for the password on; give --password-file or --password-fd"};
    bool ok;
    {
        QuietTerminal quiet(tty.get());
        write_text(tty.get(), prompt);
        ok = read_line(tty.get(), out);
    }
    write_text(tty.get(), "\n");  // the newline the user typed was not echoed
    if (!ok) throw Failure{kExitFailure, "cannot read the password from the terminal: " + errno_text()};
}

void check(const Secret &password, const char *what) {
    const std::string name = what;
    if (memchr(password.data(), '\0', password.size()) != nullptr)
        throw Failure{kExitUsage, name + " holds a NUL byte, which the library cannot take"};
    if (password.size() < kMinPassword) throw Failure{kExitUsage, name + " is too short: passwords are 4 to 32 bytes"};
    if (password.size() > kMaxPassword) throw Failure{kExitUsage, name + " is too long: passwords are 4 to 32 bytes"};
}

}  // namespace

void read_password(const PasswordSource &source, const std::string &prompt, bool confirm, const char *what,
                   Secret &out) {
    switch (source.kind) {
        case PasswordSource::kTerminal: {
            ask_terminal(prompt, out);
            check(out, what);
            if (!confirm) return;
            Secret again;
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

void password_copy(const Secret &password, Secret &out) {
    out.clear();
    memcpy(out.data(), password.data(), password.size());
    out.resize(password.size() + 1);  // the terminating NUL is already there
}

}  // namespace zemkm::cli
