#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "messages.h"

namespace zemkm::cli {

namespace {

Failure file_failure(const std::string &what, const std::string &path, int err) {
    return Failure{kExitFailure, what + " " + path + ": " + strerror(err)};
}

Failure file_failure(const std::string &what, const std::string &path) { return file_failure(what, path, errno); }

Failure exists_failure(const std::string &path) { return Failure{kExitFailure, path + " exists; --force replaces it"}; }

// The directory part of `path` ("." for a bare name) and its last name.
void split_path(const std::string &path, std::string &dir, std::string &base) {
    const size_t slash = path.rfind('/');
    base = slash == std::string::npos ? path : path.substr(slash + 1);
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string joined(const std::string &dir, const std::string &name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// A hidden name beside `base` that is unlikely to exist: ".BASE.zemkm-XXXXXX".
std::string temp_name(const std::string &base) {
    static unsigned counter = 0;
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long long mix = static_cast<unsigned long long>(ts.tv_nsec) ^
                             (static_cast<unsigned long long>(getpid()) << 20) ^
                             (static_cast<unsigned long long>(++counter) * 0x9e3779b97f4a7c15ULL);
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = "." + base + ".zemkm-";
    for (int i = 0; i < 6; ++i) {
        name += kChars[mix % 62];
        mix /= 62;
    }
    return name;
}

constexpr int kNameTries = 100;

// The path through which an unnamed file, open as `fd`, is given a name.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether linkat() can name the unnamed file `fd`: /proc must show it.
bool nameable(int fd) {
    struct stat own = {}, shown = {};
    return fstat(fd, &own) == 0 && stat(proc_path(fd).c_str(), &shown) == 0 && own.st_dev == shown.st_dev &&
           own.st_ino == shown.st_ino;
}

// Every signal that can be held back is, while it lives: the few system
// calls in between run to their end (only SIGKILL can stop them).
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        (void)sigprocmask(SIG_BLOCK, &all, &saved_);
    }
    ~SignalsHeld() { (void)sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t saved_{};
};

// "; its temporary file NAME could not be removed: ERR; remove it", after a
// failed removal (errno).
std::string leftover_note(const std::string &dir, const std::string &name) {
    return "; its temporary file " + joined(dir, name) + " could not be removed (" + strerror(errno) + "): remove it";
}

// Reads a record from `path` opened with `flags`; `st` receives its status.
Record read_record_with(const std::string &path, int flags, struct stat &st) {
    // O_NONBLOCK: a FIFO must not hang the open; it is refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0) throw file_failure("cannot open", path);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)close(fd);
        throw Failure{kExitFailure, path + " is not a regular file"};
    }
    // One byte more than a record, to see a longer file as longer.
    unsigned char buf[ZEMKM_EDK_SIZE + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            (void)close(fd);
            throw file_failure("cannot read", path, err);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    (void)close(fd);
    if (got != ZEMKM_EDK_SIZE) {
        const std::string size = got > ZEMKM_EDK_SIZE ? "more than 112" : std::to_string(got);
        throw Failure{kExitFailure,
                      path + " is not an envelope record: it holds " + size + " bytes, a record is exactly 112 bytes"};
    }
    Record record;
    memcpy(record.data(), buf, record.size());
    return record;
}

}  // namespace

Record read_record(const std::string &path) {
    struct stat st = {};
    return read_record_with(path, 0, st);
}

RecordFile read_record_file(const std::string &path) {
    RecordFile file;
    struct stat st = {};
    file.linked = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    file.path = path;
    if (file.linked) {
        char *target = realpath(path.c_str(), nullptr);
        if (target == nullptr) throw file_failure("cannot open", path);
        file.path = target;
        free(target);
    }
    // The target is resolved: a link that appears there meanwhile is refused.
    file.record = read_record_with(file.path, file.linked ? O_NOFOLLOW : 0, st);
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    file.links = st.st_nlink;
    return file;
}

void refuse_existing(const std::string &path, bool force) {
    struct stat st = {};
    if (!force && lstat(path.c_str(), &st) == 0) throw exists_failure(path);
}

bool one_file(const std::string &a, const std::string &b) {
    std::string dir_a, base_a, dir_b, base_b;
    split_path(a, dir_a, base_a);
    split_path(b, dir_b, base_b);
    struct stat sa = {}, sb = {};
    // The same name in the same directory, whether or not it exists yet.
    if (base_a == base_b && stat(dir_a.c_str(), &sa) == 0 && stat(dir_b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
        sa.st_ino == sb.st_ino)
        return true;
    // One existing file under two names.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

StagedFile::StagedFile(const std::string &path, const unsigned char *data, size_t size) : path_(path) {
    split_path(path, dir_, base_);
    if (base_.empty() || base_ == "." || base_ == "..") throw Failure{kExitFailure, path + " does not name a file"};
    dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) throw file_failure("cannot create a file in", dir_);

    // An unnamed file where the file system has them; a hidden named one
    // where it has not.
    int fd = openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 && !nameable(fd)) {
        (void)close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        fd_ = fd;
    } else {
        for (int i = 0; i < kNameTries && fd < 0; ++i) {
            const std::string name = temp_name(base_);
            fd = openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) temp_ = name;
            else if (errno != EEXIST) break;
        }
        if (fd < 0) {
            const int err = errno;
            (void)close(dir_fd_);
            dir_fd_ = -1;
            throw file_failure("cannot create a file in", dir_, err);
        }
    }

    int err = fchmod(fd, 0600) == 0 ? 0 : errno;
    for (size_t done = 0; err == 0 && done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        else if (n == 0) err = EIO;
        else done += static_cast<size_t>(n);
    }
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (fd_ < 0 && close(fd) != 0 && err == 0) err = errno;
    if (err == 0) return;

    std::string message = "cannot write " + path_ + ": " + strerror(err);
    if (fd_ >= 0) {
        (void)close(fd_);  // unnamed: gone with its descriptor
        fd_ = -1;
    } else if (unlinkat(dir_fd_, temp_.c_str(), 0) != 0) {
        message += leftover_note(dir_, temp_);
    }
    temp_.clear();
    (void)close(dir_fd_);
    dir_fd_ = -1;
    throw Failure{kExitFailure, message};
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) (void)close(fd_);
    // Only a failure leaves a named file uncommitted: say so if it stays.
    if (!temp_.empty() && unlinkat(dir_fd_, temp_.c_str(), 0) != 0)
        (void)fprintf(stderr, "zemkm: cannot remove the temporary file %s: %s\n", joined(dir_, temp_).c_str(),
                      strerror(errno));
    if (dir_fd_ >= 0) (void)close(dir_fd_);
}

void StagedFile::commit(bool replace) { commit_file(replace, false, 0, 0); }

void StagedFile::commit_over(dev_t dev, ino_t ino) { commit_file(true, true, dev, ino); }

void StagedFile::commit_file(bool replace, bool check_identity, dev_t dev, ino_t ino) {
    if (check_identity) {
        struct stat st = {};
        if (fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dev || st.st_ino != ino)
            throw Failure{kExitFailure, path_ + " was replaced by another file while zemkm ran; it was left as it is"};
    }
    if (fd_ >= 0) {
        // Named at once where nothing is in the way: no other name ever exists.
        if (check_identity ||
            linkat(AT_FDCWD, proc_path(fd_).c_str(), dir_fd_, base_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (!check_identity && errno != EEXIST) throw file_failure("cannot write", path_);
            if (!replace) throw exists_failure(path_);
            replace_unnamed();
        }
        (void)close(fd_);
        fd_ = -1;
    } else {
        put_named(replace);
        temp_.clear();
    }
    sync_directory();
}

void StagedFile::replace_unnamed() {
    // No call replaces a file with an unnamed one: it gets a hidden name for
    // the two system calls until the rename, with signals held meanwhile.
    const SignalsHeld held;
    std::string temp;
    int linked = -1;
    for (int i = 0; i < kNameTries && linked != 0; ++i) {
        temp = temp_name(base_);
        linked = linkat(AT_FDCWD, proc_path(fd_).c_str(), dir_fd_, temp.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno != EEXIST) break;
    }
    if (linked != 0) throw file_failure("cannot write", path_);
    if (renameat(dir_fd_, temp.c_str(), dir_fd_, base_.c_str()) != 0) {
        std::string message = "cannot write " + path_ + ": " + strerror(errno);
        if (unlinkat(dir_fd_, temp.c_str(), 0) != 0) message += leftover_note(dir_, temp);
        throw Failure{kExitFailure, message};
    }
}

void StagedFile::rename_named_over() {
    if (renameat(dir_fd_, temp_.c_str(), dir_fd_, base_.c_str()) == 0) return;
    std::string message = "cannot write " + path_ + ": " + strerror(errno);
    if (unlinkat(dir_fd_, temp_.c_str(), 0) != 0) message += leftover_note(dir_, temp_);
    temp_.clear();
    throw Failure{kExitFailure, message};
}

void StagedFile::put_named(bool replace) {
    if (replace) {
        rename_named_over();
        return;
    }
#if defined(__GLIBC__) && defined(RENAME_NOREPLACE)
    if (renameat2(dir_fd_, temp_.c_str(), dir_fd_, base_.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) throw exists_failure(path_);
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw file_failure("cannot write", path_);
#endif
    // No rename that refuses to replace: a second name, then the first one
    // removed.
    if (linkat(dir_fd_, temp_.c_str(), dir_fd_, base_.c_str(), 0) == 0) {
        if (unlinkat(dir_fd_, temp_.c_str(), 0) != 0) {
            const std::string message = path_ + " was written, but its temporary file " + joined(dir_, temp_) +
                                        ", a second name of it, could not be removed (" + strerror(errno) +
                                        "): remove it";
            temp_.clear();
            throw Failure{kExitFailure, message};
        }
        return;
    }
    if (errno == EEXIST) throw exists_failure(path_);
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) throw file_failure("cannot write", path_);
    // A file system without hard links either: check, then rename.
    struct stat st = {};
    if (fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) throw exists_failure(path_);
    rename_named_over();
}

void StagedFile::sync_directory() {
    // Some file systems cannot flush a directory; any other failure means
    // the new name may not be on the disk yet.
    if (fsync(dir_fd_) == 0 || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) return;
    throw Failure{kExitFailure, path_ + " was written, but its directory " + dir_ + " could not be flushed (" +
                                    strerror(errno) + "): the new file may not survive a crash"};
}

}  // namespace zemkm::cli
