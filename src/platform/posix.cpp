#include "platform/posix.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace zemkm::platform::posix {

uint32_t clock_nanoseconds() {
    // Zeroed first so that an unreadable clock yields 0, not stack bytes.
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(ts.tv_nsec);
}

int open_device(const char *path) { return open(path, O_RDONLY | O_CLOEXEC); }

ssize_t read_device(int fd, void *buf, size_t len) { return read(fd, buf, len); }

void close_device(int fd) { (void)close(fd); }

// "e" is glibc's and bionic's flag for O_CLOEXEC.
FILE *open_file(const char *path) { return fopen(path, "rbe"); }

}  // namespace zemkm::platform::posix
