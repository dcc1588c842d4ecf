/* Fault injection for the zemkm command's file handling, loaded with
 * LD_PRELOAD by the tests only. ZEMKM_TEST_FAULTS lists the calls to fail,
 * separated by spaces, each as CALL:ERRNO to fail every call or
 * CALL:ERRNO:N to fail only the Nth (from 1). CALL is one of linkat,
 * unlinkat, renameat, renameat2, fsync (of a file), fsync_dir (of a
 * directory), tmpfile (an open with O_TMPFILE) and random (an open of a
 * path under /dev/ that holds "random": the entropy device); ERRNO is a name
 * such as EIO. The item random_stuck opens /dev/zero in place of the
 * entropy device: a source stuck at one value. Every other call goes
 * through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kLinkat, kUnlinkat, kRenameat, kRenameat2, kFsync, kFsyncDir, kTmpfile, kRandom, kCalls };

static const char *const kNames[kCalls] = {"linkat", "unlinkat",  "renameat", "renameat2",
                                           "fsync",  "fsync_dir", "tmpfile",  "random"};

static const struct {
    const char *name;
    int value;
} kErrnos[] = {{"EIO", EIO},       {"EPERM", EPERM},   {"EACCES", EACCES}, {"ENOSPC", ENOSPC},
               {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}, {"EXDEV", EXDEV},   {"EOPNOTSUPP", EOPNOTSUPP},
               {"EROFS", EROFS},   {"EDQUOT", EDQUOT}};

struct Fault {
    int err;   /* 0: none */
    long nth;  /* 0: every call */
    long seen; /* calls so far */
};

static struct Fault g_faults[kCalls];
static int g_parsed;
static int g_random_stuck;

static void parse(void) {
    g_parsed = 1;
    const char *wanted = getenv("ZEMKM_TEST_FAULTS");
    if (wanted == NULL) return;
    char buf[512];
    snprintf(buf, sizeof buf, "%s", wanted);
    char *save = NULL;
    for (char *item = strtok_r(buf, " ", &save); item != NULL; item = strtok_r(NULL, " ", &save)) {
        if (strcmp(item, "random_stuck") == 0) g_random_stuck = 1;
        char *err = strchr(item, ':');
        if (err == NULL) continue;
        *err++ = '\0';
        char *nth = strchr(err, ':');
        if (nth != NULL) *nth++ = '\0';
        for (int c = 0; c < kCalls; ++c) {
            if (strcmp(item, kNames[c]) != 0) continue;
            for (size_t e = 0; e < sizeof kErrnos / sizeof kErrnos[0]; ++e)
                if (strcmp(err, kErrnos[e].name) == 0) g_faults[c].err = kErrnos[e].value;
            g_faults[c].nth = nth != NULL ? strtol(nth, NULL, 10) : 0;
        }
    }
}

/* Whether this call of `call` fails; sets errno if so. */
static int fails(int call) {
    if (!g_parsed) parse();
    struct Fault *f = &g_faults[call];
    if (f->err == 0) return 0;
    ++f->seen;
    if (f->nth != 0 && f->seen != f->nth) return 0;
    errno = f->err;
    return 1;
}

/* The next definition of `name`, the C library's, into the function
 * pointer at `fn` (copied: ISO C has no cast from void * to a function). */
static void next(const char *name, void *fn, size_t size) {
    void *found = dlsym(RTLD_NEXT, name);
    if (found == NULL || size != sizeof found) abort();
    memcpy(fn, &found, size);
}

#define NEXT(name, real) next(name, &(real), sizeof(real))

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
    if (fails(kLinkat)) return -1;
    int (*real)(int, const char *, int, const char *, int);
    NEXT("linkat", real);
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlinkat(int dirfd, const char *path, int flags) {
    if (fails(kUnlinkat)) return -1;
    int (*real)(int, const char *, int);
    NEXT("unlinkat", real);
    return real(dirfd, path, flags);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    if (fails(kRenameat)) return -1;
    int (*real)(int, const char *, int, const char *);
    NEXT("renameat", real);
    return real(olddirfd, oldpath, newdirfd, newpath);
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags) {
    if (fails(kRenameat2)) return -1;
    int (*real)(int, const char *, int, const char *, unsigned int);
    NEXT("renameat2", real);
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int fsync(int fd) {
    struct stat st;
    const int dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (fails(dir ? kFsyncDir : kFsync)) return -1;
    int (*real)(int);
    NEXT("fsync", real);
    return real(fd);
}

static int open_at(const char *name, int dirfd, const char *path, int flags, va_list ap) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = (mode_t)va_arg(ap, int);
    if ((flags & O_TMPFILE) == O_TMPFILE && fails(kTmpfile)) return -1;
    int (*real)(int, const char *, int, ...);
    NEXT(name, real);
    return real(dirfd, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = open_at("openat", dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = open_at("openat64", dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

static int open_path(const char *name, const char *path, int flags, va_list ap) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = (mode_t)va_arg(ap, int);
    const int entropy = strncmp(path, "/dev/", 5) == 0 && strstr(path, "random") != NULL;
    if (entropy && fails(kRandom)) return -1;
    if (entropy && g_random_stuck) path = "/dev/zero";
    int (*real)(const char *, int, ...);
    NEXT(name, real);
    return real(path, flags, mode);
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = open_path("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = open_path("open64", path, flags, ap);
    va_end(ap);
    return fd;
}
