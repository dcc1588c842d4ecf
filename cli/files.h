// Record files and files written atomically.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <array>
#include <string>

#include "zem_km.h"

namespace zemkm::cli {

using Record = std::array<unsigned char, ZEMKM_EDK_SIZE>;

// The record in `path`; a file that is not exactly 112 bytes is refused
// with exit code 4. Throws Failure.
Record read_record(const std::string &path);

// A record read for replacement: its contents, the file that holds it (the
// path given, or the target of a symbolic link given, fully resolved), and
// that file's identity.
struct RecordFile {
    Record record{};
    std::string path;     // where the file is replaced
    bool linked = false;  // the path given was a symbolic link
    dev_t dev = 0;
    ino_t ino = 0;
    nlink_t links = 0;
};

// The record that `path` names, following a symbolic link to its target.
// Throws Failure (exit 4) as read_record does.
RecordFile read_record_file(const std::string &path);

// Refuses, with exit code 4, to go on when `path` exists and `force` is off.
void refuse_existing(const std::string &path, bool force);

// Whether two paths name one file however spelt: the same name in the same
// directory (reached by any path), or, for paths that exist, the same file
// (device and inode, through symbolic links and hard links).
bool one_file(const std::string &a, const std::string &b);

// A new file's contents, written and synced to an unnamed file (O_TMPFILE,
// mode 0600) in the directory of `path`, and given a name only by commit():
// so `path` holds either its old contents or all of the new ones, and a
// process killed before commit() leaves nothing behind. Where the file
// system has no unnamed files, a hidden temporary file beside `path` stands
// in, removed unless committed.
class StagedFile {
public:
    StagedFile(const std::string &path, const unsigned char *data, size_t size);
    ~StagedFile();
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // Puts the file in place. Without `replace` an existing file at `path`
    // is never overwritten, however late it appeared.
    void commit(bool replace);
    // Replaces the file at `path`, which must still be the file (dev, ino)
    // that was read: passwd.
    void commit_over(dev_t dev, ino_t ino);

private:
    void commit_file(bool replace, bool check_identity, dev_t dev, ino_t ino);
    void replace_unnamed();
    void put_named(bool replace);
    void rename_named_over();
    void sync_directory();

    std::string path_;
    std::string dir_;
    std::string base_;
    int dir_fd_ = -1;
    int fd_ = -1;       // the unnamed file, until committed
    std::string temp_;  // the named temporary file, where there is no unnamed one
};

}  // namespace zemkm::cli
