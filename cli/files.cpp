#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "messages.h"

namespace zemkm::cli {

namespace {

Failure file_failure(const std::string &what, const std::string &path, int err) {
    return Failure{kExitFailure, what + " " + path + ": " + strerror(err)};
}

Failure file_failure(const std::string &what, const std::string &path) { return file_failure(what, path, errno); }

// Nothing marks a record but its size, and a record may be the only wrapped
// copy of its DEK.
bool record_sized(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(ZEMKM_EDK_SIZE);
}

Failure record_failure(const std::string &path) {
    return Failure{kExitFailure, path +
                                     " holds 112 bytes, as a record does: replacing it would lose for good the DEK "
                                     "that a record wraps, so zemkm never does, even with --force; to replace it on "
                                     "purpose, remove it first"};
}

Failure exists_failure(const Place &place) {
    struct stat st = {};
    if (place.lstat(st) && record_sized(st)) return record_failure(place.path());
    return Failure{kExitFailure, place.path() + " exists; --force replaces it"};
}

// The directory part of `path` ("." for a bare name) and its last name.
void split_path(const std::string &path, std::string &dir, std::string &base) {
    const size_t slash = path.rfind('/');
    base = slash == std::string::npos ? path : path.substr(slash + 1);
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string joined(const std::string &dir, const std::string &name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

constexpr char kTempInfix[] = ".zemkm-";
constexpr size_t kTempRandom = 6;
constexpr char kTempChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A hidden name beside `base` that is unlikely to exist: ".BASE.zemkm-XXXXXX".
std::string temp_name(const std::string &base) {
    static unsigned counter = 0;
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long long mix = static_cast<unsigned long long>(ts.tv_nsec) ^
                             (static_cast<unsigned long long>(getpid()) << 20) ^
                             (static_cast<unsigned long long>(++counter) * 0x9e3779b97f4a7c15ULL);
    std::string name = "." + base + kTempInfix;
    for (size_t i = 0; i < kTempRandom; ++i) {
        name += kTempChars[mix % 62];
        mix /= 62;
    }
    return name;
}

// Whether `name` is one that temp_name(base) makes.
bool is_temp_name(const std::string &name, const std::string &base) {
    const std::string prefix = "." + base + kTempInfix;
    if (name.size() != prefix.size() + kTempRandom || name.compare(0, prefix.size(), prefix) != 0) return false;
    return name.find_first_not_of(kTempChars, prefix.size()) == std::string::npos;
}

// Removes what a run killed between the two calls of a replacement left
// beside `base`: files of temp_name's pattern that are regular files of this
// user. Anything else of that name is left alone.
void remove_leftovers(int dir_fd, const std::string &base) {
    const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        (void)close(fd);
        return;
    }
    // cppcheck-suppress readdirCalled ; the command runs one thread
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        struct stat st = {};
        if (!is_temp_name(name, base) || fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) (void)unlinkat(dir_fd, name.c_str(), 0);
    }
    (void)closedir(d);
}

const char *kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

Failure not_regular_failure(const Place &place, mode_t mode) {
    std::string message = place.path() + " is " + kind_of(mode) +
                          ", which zemkm never replaces, even with --force; give a new name or a regular file";
    if (!place.instead().empty()) message += ", or " + place.instead();
    return Failure{kExitFailure, message};
}

constexpr int kNameTries = 100;

// The path through which an unnamed file, open as `fd`, is given a name.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether linkat() can name the unnamed file `fd`: /proc must show it.
bool nameable(int fd) {
    struct stat own = {}, listed = {};
    return fstat(fd, &own) == 0 && stat(proc_path(fd).c_str(), &listed) == 0 && own.st_dev == listed.st_dev &&
           own.st_ino == listed.st_ino;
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

// Reads a record from `name` in `dir_fd` opened with `flags`; `st`
// receives its status.
Record read_record_at(const Place &place, int flags, struct stat &st) {
    const std::string &path = place.path();
    // O_NONBLOCK: a FIFO must not hang the open; it is refused below.
    const int fd = openat(place.dir_fd(), place.name().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | flags);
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
        // A longer file was read only a byte past a record: its size says the rest.
        const unsigned long long size = got > ZEMKM_EDK_SIZE && st.st_size > static_cast<off_t>(got)
                                            ? static_cast<unsigned long long>(st.st_size)
                                            : got;
        throw Failure{kExitFailure, path + " is not an envelope record: it holds " + std::to_string(size) +
                                        (size == 1 ? " byte" : " bytes") + ", a record is exactly 112 bytes"};
    }
    Record record;
    memcpy(record.data(), buf, record.size());
    return record;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Place::Place(const std::string &path, std::string instead) : path_(path), instead_(std::move(instead)) {
    split_path(path, dir_, name_);
    if (name_.empty() || name_ == "." || name_ == "..") throw Failure{kExitFailure, path + " does not name a file"};
    // Readable rather than O_PATH: the directory is listed and flushed too.
    dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) throw file_failure("cannot open the directory", dir_);
}

Place::~Place() {
    if (dir_fd_ >= 0) (void)close(dir_fd_);
}

Place::Place(Place &&other) noexcept
    : path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      instead_(std::move(other.instead_)),
      dir_fd_(other.dir_fd_) {
    other.dir_fd_ = -1;
}

bool Place::lstat(struct stat &st) const { return fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; }

Record read_record(const Place &place) {
    struct stat st = {};
    return read_record_at(place, 0, st);
}

namespace {

// The place of the file that `path` names: itself, or the fully resolved
// target of a symbolic link.
Place record_place(const std::string &path, bool &linked) {
    struct stat st = {};
    linked = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (!linked) return Place(path);
    char *target = realpath(path.c_str(), nullptr);
    if (target == nullptr) throw file_failure("cannot open", path);
    const std::string resolved = target;
    free(target);
    return Place(resolved);
}

}  // namespace

RecordFile read_record_file(const std::string &path) {
    bool linked = false;
    RecordFile file{{}, record_place(path, linked), linked, {}};
    // The target is resolved: a link that appears there meanwhile is refused.
    file.record = read_record_at(file.place, file.linked ? O_NOFOLLOW : 0, file.st);
    return file;
}

void check_output(const Place &place, bool force) {
    struct stat st = {};
    if (!place.lstat(st)) return;
    if (!S_ISREG(st.st_mode)) throw not_regular_failure(place, st.st_mode);
    if (record_sized(st)) throw record_failure(place.path());
    if (!force) throw exists_failure(place);
}

bool one_file(const Place &a, const Place &b) {
    struct stat sa = {}, sb = {};
    // The same name in the same directory, whether or not it exists yet.
    if (a.name() == b.name() && fstat(a.dir_fd(), &sa) == 0 && fstat(b.dir_fd(), &sb) == 0 && same_file(sa, sb))
        return true;
    // One existing file under two names.
    return fstatat(a.dir_fd(), a.name().c_str(), &sa, 0) == 0 && fstatat(b.dir_fd(), b.name().c_str(), &sb, 0) == 0 &&
           same_file(sa, sb);
}

StagedFile::StagedFile(const Place &place, const unsigned char *data, size_t size, const struct stat *like)
    : place_(place) {
    const int dir_fd = place_.dir_fd();
    const std::string &base = place_.name();
    remove_leftovers(dir_fd, base);

    // An unnamed file where the file system has them; a hidden named one
    // where it has not.
    int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 && !nameable(fd)) {
        (void)close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        fd_ = fd;
    } else {
        for (int i = 0; i < kNameTries && fd < 0; ++i) {
            const std::string name = temp_name(base);
            fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) temp_ = name;
            else if (errno != EEXIST) break;
        }
        if (fd < 0) throw file_failure("cannot create a file in", place_.dir());
    }

    std::string message;
    int err = fchmod(fd, 0600) == 0 ? 0 : errno;
    if (err == 0 && like != nullptr) {
        // The replacement keeps the record's owner, group and mode; where it
        // cannot, the record is left as it is.
        struct stat own = {};
        const bool other_owner = fstat(fd, &own) != 0 || own.st_uid != like->st_uid || own.st_gid != like->st_gid;
        if (other_owner && fchown(fd, like->st_uid, like->st_gid) != 0) {
            err = errno;
            message = "cannot give the new " + place_.path() + " the owner and group of the old one (" +
                      std::to_string(like->st_uid) + ":" + std::to_string(like->st_gid) + "): " + strerror(err) +
                      "; nothing was changed";
        } else if (fchmod(fd, like->st_mode & 07777) != 0) {
            err = errno;
        }
    }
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

    if (message.empty()) message = "cannot write " + place_.path() + ": " + strerror(err);
    if (fd_ >= 0) {
        (void)close(fd_);  // unnamed: gone with its descriptor
        fd_ = -1;
    } else if (unlinkat(dir_fd, temp_.c_str(), 0) != 0) {
        message += leftover_note(place_.dir(), temp_);
    }
    temp_.clear();
    throw Failure{kExitFailure, message};
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) (void)close(fd_);
    // Only a failure leaves a named file uncommitted: say so if it stays.
    if (!temp_.empty() && unlinkat(place_.dir_fd(), temp_.c_str(), 0) != 0)
        (void)fprintf(stderr, "zemkm: cannot remove the temporary file %s: %s\n",
                      shown(joined(place_.dir(), temp_)).c_str(), strerror(errno));
}

void StagedFile::commit(bool replace) { commit_file(replace, nullptr); }

void StagedFile::commit_over(const struct stat &was) { commit_file(true, &was); }

// What may be replaced: a regular file, never a link, device, FIFO or
// directory that appeared while the command ran; with `keep_records`, never
// a file of a record's size either.
void StagedFile::check_replaceable(bool keep_records) {
    struct stat st = {};
    if (!place_.lstat(st)) return;
    if (!S_ISREG(st.st_mode)) throw not_regular_failure(place_, st.st_mode);
    if (keep_records && record_sized(st)) throw record_failure(place_.path());
}

void StagedFile::commit_file(bool replace, const struct stat *was) {
    const int dir_fd = place_.dir_fd();
    const char *base = place_.name().c_str();
    if (was != nullptr) {
        struct stat st = {};
        if (!place_.lstat(st) || !same_file(st, *was))
            throw Failure{kExitFailure,
                          place_.path() + " was replaced by another file while zemkm ran; it was left as it is"};
        // A second name made meanwhile would go on opening with the old password.
        if (st.st_nlink > 1)
            throw Failure{kExitFailure, place_.path() + " was given " + std::to_string(st.st_nlink - 1) +
                                            " more name(s) (hard links) while zemkm ran: the others would keep "
                                            "the old password; nothing was changed"};
    }
    if (fd_ >= 0) {
        // Named at once where nothing is in the way: no other name ever exists.
        if (was != nullptr || linkat(AT_FDCWD, proc_path(fd_).c_str(), dir_fd, base, AT_SYMLINK_FOLLOW) != 0) {
            if (was == nullptr && errno != EEXIST) throw file_failure("cannot write", place_.path());
            if (!replace) throw exists_failure(place_);
            check_replaceable(was == nullptr);
            replace_unnamed();
        }
        (void)close(fd_);
        fd_ = -1;
    } else {
        if (replace) check_replaceable(was == nullptr);
        put_named(replace);
        temp_.clear();
    }
    sync_directory();
}

void StagedFile::replace_unnamed() {
    // No call replaces a file with an unnamed one: it gets a hidden name for
    // the two system calls until the rename, with signals held meanwhile.
    const int dir_fd = place_.dir_fd();
    const SignalsHeld held;
    std::string temp;
    int linked = -1;
    for (int i = 0; i < kNameTries && linked != 0; ++i) {
        temp = temp_name(place_.name());
        linked = linkat(AT_FDCWD, proc_path(fd_).c_str(), dir_fd, temp.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno != EEXIST) break;
    }
    if (linked != 0) throw file_failure("cannot write", place_.path());
    if (renameat(dir_fd, temp.c_str(), dir_fd, place_.name().c_str()) != 0) {
        std::string message = "cannot write " + place_.path() + ": " + strerror(errno);
        if (unlinkat(dir_fd, temp.c_str(), 0) != 0) message += leftover_note(place_.dir(), temp);
        throw Failure{kExitFailure, message};
    }
}

void StagedFile::rename_named_over() {
    const int dir_fd = place_.dir_fd();
    if (renameat(dir_fd, temp_.c_str(), dir_fd, place_.name().c_str()) == 0) return;
    std::string message = "cannot write " + place_.path() + ": " + strerror(errno);
    if (unlinkat(dir_fd, temp_.c_str(), 0) != 0) message += leftover_note(place_.dir(), temp_);
    temp_.clear();
    throw Failure{kExitFailure, message};
}

void StagedFile::put_named(bool replace) {
    if (replace) {
        rename_named_over();
        return;
    }
    const int dir_fd = place_.dir_fd();
    const char *base = place_.name().c_str();
    const std::string &path = place_.path();
#if defined(__GLIBC__) && defined(RENAME_NOREPLACE)
    if (renameat2(dir_fd, temp_.c_str(), dir_fd, base, RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) throw exists_failure(place_);
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw file_failure("cannot write", path);
#endif
    // No rename that refuses to replace: a second name, then the first one
    // removed.
    if (linkat(dir_fd, temp_.c_str(), dir_fd, base, 0) == 0) {
        if (unlinkat(dir_fd, temp_.c_str(), 0) != 0) {
            const std::string message = path + " was written, but its temporary file " + joined(place_.dir(), temp_) +
                                        ", a second name of it, could not be removed (" + strerror(errno) +
                                        "): remove it";
            temp_.clear();
            throw Failure{kExitFailure, message};
        }
        return;
    }
    if (errno == EEXIST) throw exists_failure(place_);
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) throw file_failure("cannot write", path);
    // A file system without hard links either: check, then rename.
    struct stat st = {};
    if (place_.lstat(st)) throw exists_failure(place_);
    rename_named_over();
}

void StagedFile::sync_directory() {
    // Some file systems cannot flush a directory; any other failure means
    // the new name may not be on the disk yet.
    if (fsync(place_.dir_fd()) == 0 || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) return;
    throw Failure{kExitFailure, place_.path() + " was written, but its directory " + place_.dir() +
                                    " could not be flushed (" + strerror(errno) +
                                    "): the new file may not survive a crash"};
}

}  // namespace zemkm::cli
