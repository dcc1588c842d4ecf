// Runs only on a device: the installed library and command, their SELinux
// labels and the status that the publisher set at boot. It links the
// installed library (not the test build) and reads the device's own
// property; a build machine has neither, so it is built for the device alone.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "zem_km.h"

// libcutils' property call, as the platform exports it.
extern "C" int property_get(const char *key, char *value, const char *default_value);

namespace {

std::string property() {
    char value[92];
    (void)property_get(KM_FIPS_PROPERTY_NAME, value, "");
    value[sizeof value - 1] = '\0';
    return value;
}

std::string file_label(const char *path) {
    char label[256] = {};
    if (getxattr(path, "security.selinux", label, sizeof label - 1) <= 0) return "";
    return label;
}

std::string output_of(const char *command) {
    std::string out;
    FILE *p = popen(command, "r");
    if (p == nullptr) return out;
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

const char *library_path() { return sizeof(void *) == 8 ? "/system/lib64/libzem_km.so" : "/system/lib/libzem_km.so"; }

TEST(OnDevice, StatusPublishedAtBootIsReadyUnderItsLabel) {
    EXPECT_EQ(property(), KM_FIPS_STATUS_READY);
    EXPECT_EQ(output_of("getprop -Z rw.km_fips_status"), "u:object_r:zem_km_status_prop:s0\n");
}

TEST(OnDevice, InstalledFilesCarryTheirLabels) {
    const struct {
        const char *path, *label;
    } files[] = {
        {library_path(), "u:object_r:system_lib_file:s0"},
        {"/system/bin/zemkm", "u:object_r:zemkm_exec:s0"},
        {"/system/bin/zem_km_publish", "u:object_r:zem_km_publish_exec:s0"},
    };
    for (const auto &f : files) EXPECT_EQ(file_label(f.path), f.label) << f.path;
}

TEST(OnDevice, InstalledLibraryPassesItsIntegrityCheck) { EXPECT_EQ(integrity_check(), 0); }

// In a child that can open no file, run `what`: its result is the exit code.
int without_opening_files(int (*what)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The property's area is mapped at the first read: before the filter.
        if (property() != KM_FIPS_STATUS_READY) _exit(100);
        constexpr unsigned kArch = sizeof(void *) == 8 ? AUDIT_ARCH_X86_64 : AUDIT_ARCH_I386;
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        };
        struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(101);
        _exit(what());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The test runs in the domain the test runner gives it: the shell's, a
// zem_km_reader, or su's on a debuggable device, which reads the property
// too. With the status published, its query reads "ready" and runs no check:
// the integrity check, which the checks end with and which cannot open the
// library file here, would turn the result into 2.
TEST(OnDevice, ReadersQueryRunsNoChecks) {
    EXPECT_EQ(without_opening_files([] { return integrity_check(); }), 1) << "the child can still open the library";
    EXPECT_EQ(without_opening_files([] { return get_fips_status(); }), 0);
}

}  // namespace
