// zemkm on a pseudo-terminal, answering its prompts as a person would.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zemkm::test {

class PtySession {
public:
    // Starts zemkm with `args` in `cwd`, the pty as its controlling terminal.
    // With `job_control`, zemkm runs as a shell's foreground job: in a
    // process group of its own under a session leader that waits for it, so
    // that a stop (Ctrl-Z) stops it.
    struct Options {
        bool job_control = false;
        bool as_nobody = false;     // run as nobody:nogroup (the test must run as root)
        bool core_allowed = false;  // start with the largest core size the hard limit allows
        std::string property_dir;   // another property store; empty: the test's own
    };
    PtySession(const std::vector<std::string> &args, const std::string &cwd, bool job_control = false);
    PtySession(const std::vector<std::string> &args, const std::string &cwd, const Options &options);
    ~PtySession();
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;

    // Reads until `text` appears in the output after what earlier calls
    // consumed; false if the tool ended first.
    bool expect(const std::string &text);
    // Types `line` and Return.
    void type(const std::string &line);
    // Types raw bytes, e.g. the interrupt character.
    void type_raw(const std::string &bytes);
    // Whether the terminal echoes what is typed, now.
    bool echoes() const;
    // Turns the terminal's echo on, as a shell does for a job that stopped.
    void echo_on();
    // Reads the rest of the output and returns the exit code.
    int finish();

    // The zemkm process.
    pid_t tool();
    // Sends `sig` to the zemkm process.
    void signal(int sig);
    // Waits until the zemkm process is stopped; false if it is not within
    // the hang guard.
    bool wait_stopped();

    const std::string &transcript() const { return transcript_; }

private:
    bool read_some();

    int master_ = -1;
    pid_t pid_ = -1;
    pid_t tool_ = -1;
    bool job_control_ = false;
    std::string transcript_;
    size_t consumed_ = 0;
    int exit_code_ = -1;
};

}  // namespace zemkm::test
