/*
 * Runs the zemkm command in child processes for the tests and reports how each run ended. The
 * environment is built before the fork; the child then leaves the terminal, sets its streams,
 * directory and limits and execs, while the parent reads or waits. One path uses pipes and gathers
 * the output, the other sends everything to /dev/null and serves the timed and the killed runs. A
 * child that cannot change its user, directory or program ends with 125, 126 or 127, which reaches
 * the caller as an ordinary exit code.
 */
#include "tool.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

extern char **environ;

namespace zemkm::test {

namespace {

bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

long micros_since(const struct timespec &start) {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and the sum is still right: from 1.9 s to 3.1 s it is
    // 2000000 - 800000 = 1200000.
    return (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000;
}

// Starts zemkm in its own session with no input or output.
pid_t start_quietly(const std::vector<std::string> &args, const std::string &cwd, const std::vector<std::string> &env) {
    const pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        (void)setsid();
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // _exit skips the exit handlers and stdio buffers that the child has copied from the test
        // process, whose pending output could otherwise appear twice.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        no_core_dumps();
        exec_tool(args, env);
        _exit(127);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_code_of(status);
}

}  // namespace

std::vector<std::string> child_environment(const ToolOptions &options) {
    const char *store = getenv("ZEMKM_PROPERTY_DIR");
    if (store == nullptr || store[0] == '\0') throw std::runtime_error("the test has no property store");
    std::vector<std::string> env;
    const bool faults = !options.faults.empty();
    for (char **e = environ; *e != nullptr; ++e) {
        // The entries set below must be the only ones of their name: getenv takes the first match,
        // so an inherited one would win over one appended later.
        if (starts_with(*e, "ZEMKM_PROPERTY_DIR=") || starts_with(*e, "LD_LIBRARY_PATH=")) continue;
        if (faults && (starts_with(*e, "LD_PRELOAD=") || starts_with(*e, "ASAN_OPTIONS="))) continue;
        env.emplace_back(*e);
    }
    env.push_back("ZEMKM_PROPERTY_DIR=" + (options.property_dir.empty() ? std::string(store) : options.property_dir));
    if (!options.library_dir.empty()) env.push_back("LD_LIBRARY_PATH=" + options.library_dir);
    if (faults) {
        env.push_back(std::string("LD_PRELOAD=") + ZEMKM_FAULTS_LIBRARY);
        env.push_back("ZEMKM_TEST_FAULTS=" + options.faults);
        // A sanitizer build wants its runtime loaded first; the shim is not
        // instrumented and may come before it.
        const char *asan = getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") +
                      (asan != nullptr && asan[0] != '\0' ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
    }
    return env;
}

void exec_tool(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    std::vector<char *> argv;
    std::vector<char *> envp;
#ifdef ZEMKM_TOOL_EMULATOR
    // A user-mode emulator does not follow exec: the command would run on
    // the host's CPU. It runs under the tests' own emulator instead, and a
    // library to preload is the command's, not the emulator's: it goes to
    // the emulated program alone.
    static char emulator[] = ZEMKM_TOOL_EMULATOR;
    static char set_env[] = "-E";
    // strtok cuts the static string apart in place, and argv points into it. That is done in the
    // forked child, so the parent's copy stays whole for the next run.
    for (char *word = strtok(emulator, " "); word != nullptr; word = strtok(nullptr, " ")) argv.push_back(word);
    for (const std::string &e : env) {
        if (e.rfind("LD_PRELOAD=", 0) != 0) continue;
        argv.push_back(set_env);
        argv.push_back(const_cast<char *>(e.c_str()));
    }
    for (const std::string &e : env) {
        if (e.rfind("LD_PRELOAD=", 0) != 0) envp.push_back(const_cast<char *>(e.c_str()));
    }
#else
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
#endif
    argv.push_back(const_cast<char *>(ZEMKM_TOOL));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
}

bool nobody_ids(uid_t &uid, gid_t &gid) {
    const struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr) return false;
    uid = pw->pw_uid;
    const struct group *gr = getgrnam("nogroup");
    // Some systems have no nogroup; nobody's own primary group serves there.
    gid = gr != nullptr ? gr->gr_gid : pw->pw_gid;
    return true;
}

void become_nobody() {
    uid_t uid = 0;
    gid_t gid = 0;
    // The user id goes last: once root is given up, the process no longer has the right to change
    // its groups.
    if (!nobody_ids(uid, gid) || setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
}

void no_core_dumps() {
    const struct rlimit none = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
}

int run_tool_killed(const std::vector<std::string> &args, const std::string &cwd, long micros) {
    const std::vector<std::string> env = child_environment();
    const pid_t pid = start_quietly(args, cwd, env);
    const struct timespec delay = {micros / 1000000, (micros % 1000000) * 1000};
    (void)nanosleep(&delay, nullptr);
    (void)kill(pid, SIGKILL);
    // A command that ended before the kill stays unreaped until this wait, so its pid still
    // belongs to it and its own code comes back; otherwise the result is 128 + 9 = 137.
    return wait_for(pid);
}

long time_tool(const std::vector<std::string> &args, const std::string &cwd) {
    const std::vector<std::string> env = child_environment();
    struct timespec start = {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int code = wait_for(start_quietly(args, cwd, env));
    if (code != 0) throw std::runtime_error("the timed run failed with " + std::to_string(code));
    return micros_since(start);
}

int exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

ToolResult run_tool(const std::vector<std::string> &args, const ToolOptions &options) {
    const std::vector<std::string> env = child_environment(options);
    int in[2], out[2], err[2];
    // The child's copies on 0, 1 and 2 do not inherit close-on-exec, but the originals do close at
    // exec. A write end of the input left open in the command would keep it from ever seeing end
    // of input.
    check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe");
    const pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        (void)setsid();  // no controlling terminal: /dev/tty does not open
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        no_core_dumps();
        if (options.as_nobody) become_nobody();
        if (options.no_file_writes) {
            signal(SIGXFSZ, SIG_IGN);  // kept across exec: writes fail with EFBIG
            // The limit holds for files, not for pipes, so output and error messages still arrive.
            const struct rlimit none = {0, 0};
            (void)setrlimit(RLIMIT_FSIZE, &none);
        }
        exec_tool(args, env);
        _exit(127);
    }
    // The parent must drop its copies of the child's ends, or the reads below would never see the
    // end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Small inputs fit in the pipe whether or not the tool reads them.
    if (!options.input.empty()) (void)!write(in[1], options.input.data(), options.input.size());
    close(in[1]);

    ToolResult result;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0) {
        const int n = poll(fds, 2, kHangMillis);
        if (n < 0 && errno == EINTR) continue;
        // No output for kHangMillis, or a failed poll: the command is killed, and what it wrote so
        // far is still returned.
        if (n <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                // poll passes over a negative descriptor, so a finished stream keeps its slot and
                // i still matches sinks.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (const struct pollfd &p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = exit_code_of(status);
    return result;
}

bool nobody_runs_the_command() {
    ToolOptions options;
    options.as_nobody = true;
    // A failed change of user, 125, or a failed exec, 127, also gives false.
    return run_tool({"--version"}, options).exit_code == 0;  // under an emulator too
}

}  // namespace zemkm::test
