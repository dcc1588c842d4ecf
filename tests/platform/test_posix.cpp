// The POSIX calls both platforms share.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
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
// wait for a writer for ever), a directory or a socket is refused.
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

}  // namespace
