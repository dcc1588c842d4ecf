#include "platform/posix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace zemkm::platform::posix {

uint32_t clock_nanoseconds() {
    // Zeroed first so that an unreadable clock yields 0, not stack bytes.
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(ts.tv_nsec);
}

namespace {

// A regular file is no entropy source: whatever it holds, every process
// reads the same bytes from it. The test build reads scripted seeds from
// plain files, and takes them.
#ifdef ZEMKM_TESTING
constexpr bool kFilesServe = true;
#else
constexpr bool kFilesServe = false;
#endif

}  // namespace

// O_NONBLOCK keeps the open itself from waiting (a FIFO would wait for a
// writer for ever); once the type is known to be a device, reads block again
// as they always have.
int open_device(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st = {};
    const bool usable = fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || (kFilesServe && S_ISREG(st.st_mode)));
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

namespace {

// The fields that start a line of /proc/self/maps: the address range, and
// the device and inode of the file mapped there (inode 0: none).
struct Mapping {
    uintptr_t start = 0, end = 0;
    unsigned major = 0, minor = 0;
    uint64_t inode = 0;
};

// Reads the number at `*p` in base 16 or 10, stopping at the first other
// character; false when there is no digit.
bool number(const char **p, unsigned base, uint64_t *out) {
    uint64_t v = 0;
    const char *q = *p;
    for (;; ++q) {
        unsigned d;
        if (*q >= '0' && *q <= '9') d = static_cast<unsigned>(*q - '0');
        else if (base == 16 && *q >= 'a' && *q <= 'f') d = static_cast<unsigned>(*q - 'a' + 10);
        else break;
        v = v * base + d;
    }
    if (q == *p) return false;
    *p = q;
    *out = v;
    return true;
}

bool skip(const char **p, char c) {
    if (**p != c) return false;
    ++*p;
    return true;
}

// "start-end perms offset major:minor inode ..."
bool parse(const char *line, Mapping *m) {
    uint64_t start, end, offset, major, minor;
    const char *p = line;
    if (!number(&p, 16, &start) || !skip(&p, '-') || !number(&p, 16, &end) || !skip(&p, ' ')) return false;
    while (*p != '\0' && *p != ' ') ++p;  // perms
    if (!skip(&p, ' ') || !number(&p, 16, &offset) || !skip(&p, ' ')) return false;
    if (!number(&p, 16, &major) || !skip(&p, ':') || !number(&p, 16, &minor) || !skip(&p, ' ')) return false;
    if (!number(&p, 10, &m->inode)) return false;
    m->start = static_cast<uintptr_t>(start);
    m->end = static_cast<uintptr_t>(end);
    m->major = static_cast<unsigned>(major);
    m->minor = static_cast<unsigned>(minor);
    return true;
}

// The mapping that holds `address`, from the kernel's own map of this
// process: false when it cannot be read (no /proc) or none holds it. Only
// the start of each line is kept, so the buffers are small and fixed.
bool mapping_of(uintptr_t address, Mapping *found) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    char line[128];
    size_t used = 0;
    bool hit = false;
    for (ssize_t n; !hit && (n = read(fd, buf, sizeof buf)) > 0;) {
        for (ssize_t i = 0; i < n && !hit; ++i) {
            if (buf[i] != '\n') {
                if (used < sizeof line - 1) line[used++] = buf[i];
                continue;
            }
            line[used] = '\0';
            used = 0;
            Mapping m;
            hit = parse(line, &m) && m.start <= address && address < m.end;
            if (hit) *found = m;
        }
    }
    (void)close(fd);
    return hit;
}

}  // namespace

// The file that holds this very function's code, as the kernel mapped it
// (not a name, which may since lead elsewhere or nowhere), against the file
// at `path`, by device and inode: a hard or symbolic link to the sealed file,
// or a bind mount of it, is that file. Code that no file holds (an anonymous
// mapping) counts as another file. Where the map cannot be read (no /proc,
// or an emulator's stand-in that could not be written), the name the
// dynamic linker recorded is compared instead, and a name that leads to no
// file counts as another file.
bool runs_from_other_file(const char *path) {
    struct stat sealed = {};
    if (stat(path, &sealed) != 0) return false;
    const void *self = reinterpret_cast<const void *>(&runs_from_other_file);
    Mapping code;
    if (mapping_of(reinterpret_cast<uintptr_t>(self), &code)) {
        return code.inode == 0 || code.major != major(sealed.st_dev) || code.minor != minor(sealed.st_dev) ||
               code.inode != static_cast<uint64_t>(sealed.st_ino);
    }
    Dl_info info = {};
    struct stat loaded = {};
    if (dladdr(self, &info) == 0 || info.dli_fname == nullptr || stat(info.dli_fname, &loaded) != 0) return true;
    return loaded.st_dev != sealed.st_dev || loaded.st_ino != sealed.st_ino;
}

int no_lock() { return -1; }

void no_unlock(int) {}

}  // namespace zemkm::platform::posix
