// The POSIX calls both platforms share.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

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
    unsigned char buf[16] = {};
    EXPECT_EQ(posix::read_device(fd, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "0123", 4), 0);
    posix::close_device(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "not closed";

    FILE *f = posix::open_file(dir.file("device").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(closes_on_exec(fileno(f)));
    fclose(f);

    EXPECT_LT(posix::open_device(dir.file("absent").c_str()), 0);
    EXPECT_EQ(posix::open_file(dir.file("absent").c_str()), nullptr);
}

}  // namespace
