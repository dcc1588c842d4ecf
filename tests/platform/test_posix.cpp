// The POSIX calls both platforms share.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/posix.h"
#include "support/temp_dir.h"

namespace {

namespace posix = zemkm::platform::posix;

bool closes_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Descriptors must not leak into programs that a caller execs.
TEST(Posix, FilesOpenCloseOnExec) {
    zemkm::test::TempDir dir;
    zemkm::test::write_file(dir.file("device"), "0123456789");

    const int fd = posix::open_device(dir.file("device").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closes_on_exec(fd));
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads must block as before";
    unsigned char buf[16] = {};
    EXPECT_EQ(posix::read_device(fd, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "0123", 4), 0);
    posix::close_device(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "not closed";

    const int file = posix::open_file(dir.file("device").c_str());
    ASSERT_GE(file, 0);
    EXPECT_TRUE(closes_on_exec(file));
    EXPECT_EQ(posix::file_size(file), 10);
    EXPECT_EQ(posix::read_file(file, buf, sizeof buf), 10) << "read from the start after the size";
    posix::close_file(file);
    EXPECT_EQ(fcntl(file, F_GETFD), -1) << "not closed";

    EXPECT_LT(posix::open_device(dir.file("absent").c_str()), 0);
    EXPECT_LT(posix::open_file(dir.file("absent").c_str()), 0);
}

// The entropy device opens at once or not at all: a FIFO (whose open would
// wait for a writer for ever), a directory or a socket is refused. (This
// test build takes a regular file too, as the first test shows; the shipped
// library does not.)
TEST(Posix, EntropyDeviceIsACharacterDeviceOrARegularFile) {
    zemkm::test::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_LT(posix::open_device(fifo.c_str()), 0);
    EXPECT_LT(posix::open_device(dir.path().c_str()), 0);

    const int fd = posix::open_device("/dev/null");
    ASSERT_GE(fd, 0);
    unsigned char buf[4];
    EXPECT_EQ(posix::read_device(fd, buf, sizeof buf), 0);
    posix::close_device(fd);
}

// The code of this program is known by the file its map shows holding it:
// the program's own file, not another one. Where the map cannot be read
// (here /proc covered in a mount namespace of a child's own), by the name
// the dynamic linker recorded, which here leads to the program too.
TEST(Posix, TheCodeIsKnownByTheFileThatHoldsIt) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    zemkm::test::TempDir dir;
    zemkm::test::write_file(dir.file("other"), "");
    EXPECT_FALSE(posix::runs_from_other_file(self));
    EXPECT_TRUE(posix::runs_from_other_file(dir.file("other").c_str()));
    EXPECT_FALSE(posix::runs_from_other_file(dir.file("absent").c_str())) << "nothing at the path: no verdict here";

    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            _exit(95);
        }
        if (access("/proc/self/maps", F_OK) == 0) _exit(96);
        _exit(!posix::runs_from_other_file(self) && posix::runs_from_other_file(dir.file("other").c_str()) ? 0 : 97);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 95) GTEST_SKIP() << "no mount namespace of its own here, to cover /proc";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "96: /proc still there; 97: wrong verdict by the linker's name";
}

}  // namespace
