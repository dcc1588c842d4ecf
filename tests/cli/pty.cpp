#include "pty.h"

#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "tool.h"

namespace zemkm::test {

PtySession::PtySession(const std::vector<std::string> &args, const std::string &cwd) {
    const std::vector<std::string> env = child_environment();
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + strerror(errno));
    if (pid_ == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        exec_tool(args, env);
        _exit(127);
    }
}

PtySession::~PtySession() {
    if (exit_code_ < 0 && pid_ > 0) {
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
    if (tcgetattr(master_, &mode) != 0) throw std::runtime_error("tcgetattr on the pty failed");
    return (mode.c_lflag & ECHO) != 0;
}

int PtySession::finish() {
    while (read_some()) {
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = exit_code_of(status);
    return exit_code_;
}

}  // namespace zemkm::test
