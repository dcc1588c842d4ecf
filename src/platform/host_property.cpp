// A missing or empty file is "no value". Anything else that cannot be taken
// as a value (unreadable, not a regular file, a link, too long, holding a NUL)
// reads as a value that matches no status string, never as "no value": an
// error that another process published must not turn back into "undefined".
//
// Writers may be stopped, killed or slowed anywhere by a user who shares the
// device. A value is staged in a file of its own and renamed over the
// property's file; the staging file has no name until it is complete (where
// the file system has O_TMPFILE), and every writer removes the staging files
// it finds, which a killed writer left or a held-up one has yet to rename.
// That removal is also what keeps a held-up writer's "ready" from landing
// over an error written after it decided: see property_set.
#include "platform/host_property.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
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
constexpr char kLockName[] = "~lock";

// A writer waits this long at most for the lock's holder, in steps of 1 ms.
constexpr int kLockWaitMilliseconds = 50;

// How often a value written whatever came before is written again when a
// held-up writer's value lands over it, or its own staging file is removed.
constexpr int kWriteAttempts = 4;

#ifdef ZEMKM_TESTING
void (*g_pause)(const char *point) = nullptr;
#endif

// Test build only: where a test may stop or kill a writer.
void pause_at(const char *point) {
#ifdef ZEMKM_TESTING
    if (g_pause != nullptr) g_pause(point);
#else
    (void)point;
#endif
}

bool valid_name(const char *name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (const char *p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return strlen(name) <= 255 - 32;  // room for the staging file's suffix
}

void copy_value(char value[kPropertyValueMax], const char *text) {
    size_t n = strnlen(text, kValueMax);
    memcpy(value, text, n);
    value[n] = '\0';
}

// A name unique to this write: the process, a counter and the clock. A '~'
// never occurs in a property name.
bool unique_name(char *out, size_t size, const char *prefix) {
    static unsigned counter = 0;
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    const int n = snprintf(out, size, "%s~%ld.%u.%ld", prefix, static_cast<long>(getpid()),
                           __atomic_fetch_add(&counter, 1U, __ATOMIC_RELAXED), static_cast<long>(ts.tv_nsec));
    return n > 0 && static_cast<size_t>(n) < size;
}

// Calls `f` with the name of each entry of the directory `dir`, read in
// pieces through a small buffer (opendir would allocate).
template <class F>
void each_entry(int dir, F f) {
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buf[1024];
    for (;;) {
        const ssize_t n = getdents64(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const struct dirent64 *>(buf + at);
            f(e->d_name);
            at += e->d_reclen;
        }
    }
    (void)close(fd);
}

// The maker's process id when `entry` is a name unique_name() gives for
// `prefix` (prefix~pid.counter.nanoseconds, all decimal), else 0.
long maker_of(const char *entry, const char *prefix) {
    const size_t n = strlen(prefix);
    if (strncmp(entry, prefix, n) != 0 || entry[n] != '~') return 0;
    long pid = 0;
    int dots = 0;
    bool digit = false;
    for (const char *p = entry + n + 1;; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (dots == 0 && pid < 1000000000L) pid = pid * 10 + (*p - '0');
            digit = true;
        } else if ((*p == '.' || *p == '\0') && digit) {
            if (*p == '\0') return dots == 2 ? pid : 0;
            ++dots;
            digit = false;
        } else {
            return 0;
        }
    }
}

// Removes the temporary store directories beside `path` (`parent`/`base`)
// that makers killed between making and renaming them left: by their exact
// name, empty, owned by this user (who would own the store), their maker no
// longer running.
void remove_left_stores(const char *path, const char *base, size_t base_at) {
    char parent[PATH_MAX];
    if (base_at == 0) {
        memcpy(parent, ".", 2);
    } else {
        const size_t len = base_at == 1 ? 1 : base_at - 1;  // "/" keeps its slash
        memcpy(parent, path, len);
        parent[len] = '\0';
    }
    const int dir = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    each_entry(dir, [dir, base](const char *entry) {
        const long pid = maker_of(entry, base);
        if (pid <= 0) return;
        struct stat st = {};
        const bool ours =
            fstatat(dir, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
        if (!ours || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return;
        (void)unlinkat(dir, entry, AT_REMOVEDIR);
    });
    (void)close(dir);
}

// Makes the store directory so that it appears with its final mode or not at
// all, whatever the umask and wherever its maker is stopped or killed: made
// under a temporary name beside it, given its mode, then renamed into place,
// never over a store that another process made meanwhile. What makers
// killed before their rename left is removed first.
void make_store(const char *dir) {
    char path[PATH_MAX];
    size_t len = strnlen(dir, sizeof path);
    if (len == 0 || len >= sizeof path) return;
    memcpy(path, dir, len + 1);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
    const char *slash = strrchr(path, '/');
    const size_t base_at = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    if (path[base_at] != '\0') remove_left_stores(path, path + base_at, base_at);
    char tmp[PATH_MAX];
    if (!unique_name(tmp, sizeof tmp, path) || mkdir(tmp, 0700) != 0) return;
    pause_at("store made");
    // By name: under some umasks its maker may not open it. The parent is
    // the store's own, where no one else may write.
    bool ok = fchmodat(AT_FDCWD, tmp, 0755, AT_SYMLINK_NOFOLLOW) == 0 || fchmodat(AT_FDCWD, tmp, 0755, 0) == 0;
    pause_at("store mode set");
    if (ok && renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
        ok = errno == EINVAL && rename(tmp, path) == 0;  // a file system without the flag
    }
    if (!ok) (void)rmdir(tmp);
}

int open_store(bool create) {
    const char *dir = property_dir();
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && create && errno == ENOENT) {
        make_store(dir);
        fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

enum class Read { kNone, kValue, kUnreadable };

// Reads the property file `name` of the store `dir` into `value` (NUL-
// terminated) when it holds a value.
Read read_value(int dir, const char *name, char value[kPropertyValueMax]) {
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? Read::kNone : Read::kUnreadable;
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
    if (!ok || got > kValueMax || memchr(buf, '\0', got) != nullptr) return Read::kUnreadable;
    if (got == 0) return Read::kNone;
    memcpy(value, buf, got);
    value[got] = '\0';
    return Read::kValue;
}

bool is_staging_of(const char *entry, const char *name) {
    const size_t n = strlen(name);
    return strncmp(entry, name, n) == 0 && entry[n] == '~' && entry[n + 1] != '\0';
}

// Removes every staging file of `name`: those a killed writer left, and
// those of writers still to rename theirs, whose renames then fail.
void remove_staging(int dir, const char *name) {
    each_entry(dir, [dir, name](const char *entry) {
        if (is_staging_of(entry, name)) (void)unlinkat(dir, entry, 0);
    });
}

bool write_all(int fd, const char *p, size_t len) {
    for (size_t done = 0; done < len;) {
        const ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Names the unnamed file `fd` `tmp` in `dir`. Without the capability that
// AT_EMPTY_PATH asks for, through its /proc link.
bool link_unnamed(int fd, int dir, const char *tmp) {
    if (linkat(fd, "", dir, tmp, AT_EMPTY_PATH) == 0) return true;
    char proc[64];
    (void)snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, dir, tmp, AT_SYMLINK_FOLLOW) == 0;
}

// Writes `len` bytes of `value` into a new file named `tmp` in `dir`, mode
// 0644 whatever the umask; `staged` receives its identity. Where the file
// system has O_TMPFILE the file gets its name only once complete, so that a
// writer killed on the way (out of space, over a file-size limit) leaves
// nothing behind; elsewhere the next writer removes what it left.
bool stage(int dir, const char *tmp, const char *value, size_t len, struct stat *staged) {
    int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const bool written = fchmod(fd, 0644) == 0 && write_all(fd, value, len) && fstat(fd, staged) == 0;
        const bool linked = written && link_unnamed(fd, dir, tmp);
        if (close(fd) != 0 && linked) {
            (void)unlinkat(dir, tmp, 0);
            return false;
        }
        if (linked || !written) return linked;
        // It cannot be named here (no /proc, say): as where there is no
        // O_TMPFILE.
    }
    fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0644) == 0 && write_all(fd, value, len) && fstat(fd, staged) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) (void)unlinkat(dir, tmp, 0);
    return ok;
}

// True when the property reads `expected` or has no value.
bool still_reads(int dir, const char *name, const char *expected) {
    char now[kPropertyValueMax];
    const Read r = read_value(dir, name, now);
    return r == Read::kNone || (r == Read::kValue && strcmp(now, expected) == 0);
}

bool is_file(int dir, const char *name, const struct stat &file) {
    struct stat st = {};
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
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
    const Read r = read_value(dir, name, value);
    (void)close(dir);
    if (r == Read::kNone) copy_value(value, dflt);
    if (r == Read::kUnreadable) copy_value(value, kUnreadable);
}

// A writer that holds the lock is alone, unless one before it was held up
// past the lock's wait while holding it: then others go on unlocked beside
// it, and it may come back at any step. Against that:
//  - a value with `expected` is renamed into place only if the property
//    still reads `expected` after its staging file exists. A writer that
//    goes on past a held-up one removes that staging file (below), so the
//    held-up value either landed before, or sees what came after, or finds
//    its file gone and is dropped;
//  - a value written whatever came before (an error) is followed by a
//    removal of every staging file and a look at the property: if a held-up
//    writer's value landed between the rename and the removal, it is written
//    again.
void property_set(const char *name, const char *value, const char *expected) {
    if (!valid_name(name) || value == nullptr) return;
    const size_t len = strnlen(value, kPropertyValueMax);
    if (len > kValueMax) return;

    const int dir = open_store(true);
    if (dir < 0) return;
    remove_staging(dir, name);
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        char tmp[256];
        struct stat staged = {};
        if (!unique_name(tmp, sizeof tmp, name) || !stage(dir, tmp, value, len, &staged)) break;
        pause_at("staged");
        if (expected != nullptr && !still_reads(dir, name, expected)) {
            (void)unlinkat(dir, tmp, 0);
            break;
        }
        pause_at("compared");
        if (renameat(dir, tmp, dir, name) != 0) {
            const bool removed = errno == ENOENT;
            (void)unlinkat(dir, tmp, 0);
            if (removed && expected == nullptr) continue;
            break;
        }
        if (expected != nullptr) break;
        remove_staging(dir, name);
        if (is_file(dir, name, staged)) break;
    }
    (void)close(dir);
}

int property_lock() {
    const int dir = open_store(true);
    if (dir < 0) return -1;
    struct stat store = {};
    // Read-write and owner-only, so that only a process that may write the
    // store can hold its writers back; non-blocking, so that a FIFO put in
    // its place cannot stall the open; never through a link.
    const int fd = openat(dir, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    const bool have_store = fstat(dir, &store) == 0;
    (void)close(dir);
    if (fd < 0) return -1;
    // A hard link to some other file, or a file that the store's owner did
    // not make, is no lock of this store's.
    struct stat st = {};
    bool ok = have_store && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == store.st_uid;
    if (ok && st.st_uid == geteuid()) (void)fchmod(fd, 0600);  // whatever the umask was
    // A holder lets go within microseconds. One that does not (stopped, or
    // a child forked while a thread held the lock, which inherits it and
    // neither execs nor exits) holds a writer back this long at most; the
    // writer then goes on unlocked, as where the store offers no lock.
    for (int waited = 0; ok; ++waited) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            pause_at("locked");
            return fd;
        }
        ok = (errno == EWOULDBLOCK || errno == EINTR) && waited < kLockWaitMilliseconds;
        if (ok) {
            pause_at("waiting");
            const struct timespec pause = {0, 1000000};  // 1 ms
            (void)nanosleep(&pause, nullptr);
        }
    }
    (void)close(fd);
    return -1;
}

void property_unlock(int handle) {
    if (handle >= 0) (void)close(handle);
}

#ifdef ZEMKM_TESTING
void testing::set_pause(void (*hook)(const char *point)) { g_pause = hook; }
#endif

}  // namespace zemkm::platform::host
