#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages.h"

namespace zemkm::cli {

namespace {

Failure file_failure(const std::string &what, const std::string &path) {
    return Failure{kExitFailure, what + " " + path + ": " + strerror(errno)};
}

Failure exists_failure(const std::string &path) { return Failure{kExitFailure, path + " exists; --force replaces it"}; }

void sync_directory(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);  // some file systems refuse it; the rename is done either way
    (void)close(fd);
}

}  // namespace

Record read_record(const std::string &path) {
    // O_NONBLOCK: a FIFO must not hang the open; it is refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw file_failure("cannot open", path);
    struct stat st = {};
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
            errno = err;
            throw file_failure("cannot read", path);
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

void refuse_existing(const std::string &path, bool force) {
    struct stat st = {};
    if (!force && lstat(path.c_str(), &st) == 0) throw exists_failure(path);
}

StagedFile::StagedFile(const std::string &path, const unsigned char *data, size_t size) : path_(path) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (base.empty() || base == "." || base == "..") throw Failure{kExitFailure, path + " does not name a file"};

    std::string temp = dir_ + "/." + base + ".zemkm-XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw file_failure("cannot create a file in", dir_);
    temp_ = temp;
    int err = fchmod(fd, 0600) == 0 ? 0 : errno;
    for (size_t done = 0; err == 0 && done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        else if (n == 0) err = EIO;
        else done += static_cast<size_t>(n);
    }
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        (void)unlink(temp_.c_str());
        temp_.clear();
        errno = err;
        throw file_failure("cannot write", path);
    }
}

StagedFile::~StagedFile() {
    if (!temp_.empty()) (void)unlink(temp_.c_str());
}

void StagedFile::commit(bool replace) {
    if (replace) {
        if (rename(temp_.c_str(), path_.c_str()) != 0) throw file_failure("cannot write", path_);
    } else if (link(temp_.c_str(), path_.c_str()) == 0) {
        (void)unlink(temp_.c_str());
    } else if (errno == EEXIST) {
        throw exists_failure(path_);
    } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
        // A file system without hard links: check, then rename.
        struct stat st = {};
        if (lstat(path_.c_str(), &st) == 0) throw exists_failure(path_);
        if (rename(temp_.c_str(), path_.c_str()) != 0) throw file_failure("cannot write", path_);
    } else {
        throw file_failure("cannot write", path_);
    }
    temp_.clear();
    sync_directory(dir_);
}

}  // namespace zemkm::cli
