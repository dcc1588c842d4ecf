// Runs the built zemkm command as a user or a script would.
#pragma once

#include <sys/types.h>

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
    std::string faults;           // failing calls, as ZEMKM_TEST_FAULTS of faults.c (which is then preloaded)
    std::string property_dir;     // another property store; empty: the test's own
    bool as_nobody = false;       // run as nobody:nogroup (the test must run as root)
};

// The user and group ids of nobody:nogroup; false when there is none.
bool nobody_ids(uid_t &uid, gid_t &gid);

// In a child before exec: gives up root for nobody:nogroup (no supplementary
// groups); ends the child when that fails.
void become_nobody();

// Runs zemkm with `args` on pipes, without a controlling terminal (so it
// can never ask one), and with the test's own fresh property store.
// True when nobody can run the command: a build tree under a directory
// closed to others (a private temporary directory, say) keeps it out.
bool nobody_runs_the_command();

ToolResult run_tool(const std::vector<std::string> &args, const ToolOptions &options = {});

// The environment of a child: this one's, with ZEMKM_PROPERTY_DIR set to the
// test's store (or options.property_dir), LD_LIBRARY_PATH if a library_dir
// is given, and the fault injection if faults are.
std::vector<std::string> child_environment(const ToolOptions &options = {});

// execve of zemkm with `args` and `env`; returns only on failure.
void exec_tool(const std::vector<std::string> &args, const std::vector<std::string> &env);

// In a child before exec: a signal that would dump core writes none.
void no_core_dumps();

// An exit status from waitpid as run_tool reports it.
int exit_code_of(int wait_status);

// Starts zemkm with `args` in `cwd` as run_tool does, without input or
// output, and kills it (SIGKILL) after `micros` microseconds unless it has
// ended by then. Returns the exit code as run_tool does.
int run_tool_killed(const std::vector<std::string> &args, const std::string &cwd, long micros);

// How long one run of zemkm with `args` in `cwd` takes, in microseconds.
long time_tool(const std::vector<std::string> &args, const std::string &cwd);

}  // namespace zemkm::test
