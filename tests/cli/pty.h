// zemkm on a pseudo-terminal, answering its prompts as a person would.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zemkm::test {

class PtySession {
public:
    // Starts zemkm with `args` in `cwd`, the pty as its controlling terminal.
    PtySession(const std::vector<std::string> &args, const std::string &cwd);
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
    // Reads the rest of the output and returns the exit code.
    int finish();

    const std::string &transcript() const { return transcript_; }

private:
    bool read_some();

    int master_ = -1;
    pid_t pid_ = -1;
    std::string transcript_;
    size_t consumed_ = 0;
    int exit_code_ = -1;
};

}  // namespace zemkm::test
