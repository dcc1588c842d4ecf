// Runs the built zemkm command as a user or a script would.
#pragma once

#include <string>
#include <vector>

namespace zemkm::test {

// How long a run may go without output before it counts as hung: a guard,
// not a measure of speed.
constexpr int kHangMillis = 120000;

struct ToolResult {
    int exit_code = -1;  // 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

struct ToolOptions {
    std::string cwd;              // working directory; empty: the test's own
    std::string input;            // written to standard input, which is then closed
    std::string library_dir;      // LD_LIBRARY_PATH, to load another copy of the library
    bool no_file_writes = false;  // RLIMIT_FSIZE 0: every write to a file fails
};

// Runs zemkm with `args` on pipes, without a controlling terminal (so it
// can never ask one), and with the test's own fresh property store.
ToolResult run_tool(const std::vector<std::string> &args, const ToolOptions &options = {});

// The environment of a child: this one's, with ZEMKM_PROPERTY_DIR set to the
// test's store and, if given, LD_LIBRARY_PATH.
std::vector<std::string> child_environment(const std::string &library_dir = "");

// execve of zemkm with `args` and `env`; returns only on failure.
void exec_tool(const std::vector<std::string> &args, const std::vector<std::string> &env);

// An exit status from waitpid as run_tool reports it.
int exit_code_of(int wait_status);

}  // namespace zemkm::test
