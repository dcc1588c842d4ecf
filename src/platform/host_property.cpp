// A missing or empty file is "no value". Anything else that cannot be taken
// as a value (unreadable, not a regular file, a link, too long, holding a NUL)
// reads as a value that matches no status string, never as "no value": an
// error that another process published must not turn back into "undefined".
#include "platform/host_property.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zem_km_config.h"

namespace zemkm::platform::host {

namespace {

constexpr size_t kValueMax = kPropertyValueMax - 1;

bool valid_name(const char *name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (const char *p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return strlen(name) <= 255 - 32;  // room for the temporary file's suffix
}

void copy_value(char value[kPropertyValueMax], const char *text) {
    size_t n = strnlen(text, kValueMax);
    memcpy(value, text, n);
    value[n] = '\0';
}

int open_store(bool create) {
    const char *dir = property_dir();
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && create && errno == ENOENT) {
        const bool made = mkdir(dir, 0755) == 0;
        fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The store is shared by every user of the machine: its mode must
        // not depend on the umask of whichever process happened to create it.
        if (made && fd >= 0) (void)fchmod(fd, 0755);
    }
    return fd;
}

}  // namespace

const char *property_dir() {
    const char *env = secure_getenv("ZEMKM_PROPERTY_DIR");
    return (env != nullptr && env[0] != '\0') ? env : ZEMKM_PROPERTY_DIR_DEFAULT;
}

void property_get(const char *name, char value[kPropertyValueMax], const char *fallback) {
    const char *dflt = fallback != nullptr ? fallback : "";
    if (!valid_name(name)) {
        copy_value(value, dflt);
        return;
    }
    const int dir = open_store(false);
    if (dir < 0) {
        // No store yet means nothing was published; a store that exists but
        // cannot be opened (a link, no access) may hold an error.
        copy_value(value, errno == ENOENT ? dflt : kUnreadable);
        return;
    }
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    const int open_errno = errno;
    (void)close(dir);
    if (fd < 0) {
        copy_value(value, open_errno == ENOENT ? dflt : kUnreadable);
        return;
    }
    struct stat st = {};
    char buf[kPropertyValueMax + 1] = {};
    size_t got = 0;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (ok && got < sizeof buf) {
        const ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    (void)close(fd);
    if (!ok || got > kValueMax || memchr(buf, '\0', got) != nullptr) {
        copy_value(value, kUnreadable);
    } else if (got == 0) {
        copy_value(value, dflt);
    } else {
        memcpy(value, buf, got);
        value[got] = '\0';
    }
}

void property_set(const char *name, const char *value) {
    if (!valid_name(name) || value == nullptr) return;
    const size_t len = strnlen(value, kPropertyValueMax);
    if (len > kValueMax) return;

    const int dir = open_store(true);
    if (dir < 0) return;

    // A unique temporary name: '~' never occurs in a property name.
    static unsigned counter = 0;
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    char tmp[256];
    const int tl = snprintf(tmp, sizeof tmp, "%s~%ld.%u.%ld", name, static_cast<long>(getpid()),
                            __atomic_fetch_add(&counter, 1U, __ATOMIC_RELAXED), static_cast<long>(ts.tv_nsec));
    if (tl <= 0 || static_cast<size_t>(tl) >= sizeof tmp) {
        (void)close(dir);
        return;
    }
    const int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        (void)close(dir);
        return;
    }
    bool ok = fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < len) {
        const ssize_t n = write(fd, value + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) ok = false;
    if (!ok || renameat(dir, tmp, dir, name) != 0) (void)unlinkat(dir, tmp, 0);
    (void)close(dir);
}

int property_lock() {
    const int dir = open_store(true);
    if (dir < 0) return -1;
    // Read-write and owner-only, so that only a process that may write the
    // store can hold its writers back; non-blocking, so that a FIFO put in
    // its place cannot stall the open.
    const int fd = openat(dir, "~lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    (void)close(dir);
    if (fd < 0) return -1;
    struct stat st = {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && st.st_uid == geteuid()) (void)fchmod(fd, 0600);  // whatever the umask was
    // A holder lets go within microseconds. One that never does (a child
    // forked while a thread held the lock, which inherits it and neither
    // execs nor exits) holds a writer back this long at most; the writer
    // then goes on unlocked, as where the store offers no lock.
    constexpr int kWaitMilliseconds = 2000;
    for (int waited = 0; ok; ++waited) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        ok = (errno == EWOULDBLOCK || errno == EINTR) && waited < kWaitMilliseconds;
        const struct timespec pause = {0, 1000000};  // 1 ms
        if (ok) (void)nanosleep(&pause, nullptr);
    }
    (void)close(fd);
    return -1;
}

void property_unlock(int handle) {
    if (handle >= 0) (void)close(handle);
}

}  // namespace zemkm::platform::host
