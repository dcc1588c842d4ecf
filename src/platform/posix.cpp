#include "platform/posix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace zemkm::platform::posix {

uint32_t clock_nanoseconds() {
    // Zeroed first so that an unreadable clock yields 0, not stack bytes.
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(ts.tv_nsec);
}

// O_NONBLOCK keeps the open itself from waiting (a FIFO would wait for a
// writer for ever); once the type is known to be a device or a plain file,
// reads block again as they always have.
int open_device(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st = {};
    const bool usable = fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISREG(st.st_mode));
    const int flags = usable ? fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

ssize_t read_device(int fd, void *buf, size_t len) { return read(fd, buf, len); }

void close_device(int fd) { (void)close(fd); }

int open_file(const char *path) { return open(path, O_RDONLY | O_CLOEXEC); }

off_t file_size(int fd) {
    const off_t end = lseek(fd, 0, SEEK_END);
    (void)lseek(fd, 0, SEEK_SET);
    return end;
}

ssize_t read_file(int fd, void *buf, size_t len) { return read(fd, buf, len); }

void close_file(int fd) { (void)close(fd); }

// The dynamic linker's name for the object that holds this very function
// (a copy loaded through LD_LIBRARY_PATH is named where it was found), and
// the file at `path`, compared by what they are rather than by their names:
// a hard or symbolic link to the sealed file is that file.
bool runs_from_other_file(const char *path) {
    Dl_info info = {};
    if (dladdr(reinterpret_cast<void *>(&runs_from_other_file), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0') {
        return false;
    }
    struct stat loaded = {}, sealed = {};
    if (stat(info.dli_fname, &loaded) != 0 || stat(path, &sealed) != 0) return false;
    return loaded.st_dev != sealed.st_dev || loaded.st_ino != sealed.st_ino;
}

int no_lock() { return -1; }

void no_unlock(int) {}

}  // namespace zemkm::platform::posix
