// Record files and files written atomically.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <string>

#include "zem_km.h"

namespace zemkm::cli {

using Record = std::array<unsigned char, ZEMKM_EDK_SIZE>;

// A file's directory, opened once before any prompt, and the file's last
// name in it. Every later call on the file goes through the directory's
// descriptor (openat, fstatat, linkat, renameat), so a link on the path to
// it that is switched while the command waits changes nothing.
class Place {
public:
    // Opens the directory of `path`; throws Failure (exit 4). `instead`: what
    // the refusal of an output that is not a regular file offers besides a
    // new name ("--hex or --dek-out - for standard output"), if anything.
    explicit Place(const std::string &path, std::string instead = {});
    ~Place();
    Place(Place &&other) noexcept;
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;
    Place &operator=(Place &&) = delete;

    const std::string &path() const { return path_; }
    const std::string &dir() const { return dir_; }
    const std::string &name() const { return name_; }
    int dir_fd() const { return dir_fd_; }
    const std::string &instead() const { return instead_; }
    // The file's status, not following a link: false when there is none.
    bool lstat(struct stat &st) const;

private:
    std::string path_;
    std::string dir_;
    std::string name_;
    std::string instead_;
    int dir_fd_ = -1;
};

// The record at `place` (a final symbolic link followed); a file that is not
// exactly 112 bytes is refused with exit code 4. Throws Failure.
Record read_record(const Place &place);

// A record read for replacement: its contents, where its file is (the path
// given, or the target of a symbolic link given, fully resolved), and that
// file's identity, owner and mode.
struct RecordFile {
    Record record{};
    Place place;
    bool linked = false;  // the path given was a symbolic link
    struct stat st = {};
};

// The record that `path` names, following a symbolic link to its target.
// Throws Failure (exit 4) as read_record does.
RecordFile read_record_file(const std::string &path);

// Refuses, with exit code 4, an output that exists and is not a regular
// file (a link, a device, a FIFO, a directory) or is a file of a record's
// size (which may be the only wrapped copy of a DEK) even with `force`, and
// one that exists at all without it.
void check_output(const Place &place, bool force);

// Whether two places name one file however spelt: the same name in the same
// directory, or, for names that exist, the same file (device and inode,
// through symbolic links and hard links).
bool one_file(const Place &a, const Place &b);

// A new file's contents, written and synced to an unnamed file (O_TMPFILE,
// mode 0600, or the owner, group and mode of `like`) in the directory of
// `place`, and given a name only by commit(): so the file holds either its
// old contents or all of the new ones, and a process killed before commit()
// leaves nothing behind. Where the file system has no unnamed files, a
// hidden temporary file beside it stands in, removed unless committed.
// Hidden files of that name pattern that a killed run left there, regular
// files owned by this user, are removed first.
class StagedFile {
public:
    StagedFile(const Place &place, const unsigned char *data, size_t size, const struct stat *like = nullptr);
    ~StagedFile();
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // Puts the file in place. Without `replace` an existing file is never
    // overwritten, however late it appeared; with it, only a regular file
    // that is not of a record's size is.
    void commit(bool replace);
    // Replaces the record file, which must still be the file that was read
    // (device, inode) with no second name: passwd.
    void commit_over(const struct stat &was);

private:
    void commit_file(bool replace, const struct stat *was);
    void replace_unnamed();
    void put_named(bool replace);
    void rename_named_over();
    void sync_directory();
    void check_replaceable(bool keep_records);

    const Place &place_;
    int fd_ = -1;       // the unnamed file, until committed
    std::string temp_;  // the named temporary file, where there is no unnamed one
};

}  // namespace zemkm::cli
