// Record files and files written atomically.
#pragma once

#include <stddef.h>

#include <array>
#include <string>

#include "zem_km.h"

namespace zemkm::cli {

using Record = std::array<unsigned char, ZEMKM_EDK_SIZE>;

// The record in `path`; a file that is not exactly 112 bytes is refused
// with exit code 4. Throws Failure.
Record read_record(const std::string &path);

// Refuses, with exit code 4, to go on when `path` exists and `force` is off.
void refuse_existing(const std::string &path, bool force);

// A new file's contents, written and synced to a temporary file (mode 0600)
// in the directory of `path`, and put in place only by commit(): so `path`
// holds either its old contents or all of the new ones. The temporary file
// is removed unless committed.
class StagedFile {
public:
    StagedFile(const std::string &path, const unsigned char *data, size_t size);
    ~StagedFile();
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // Renames the file into place. Without `replace` an existing file at
    // `path` is never overwritten, however late it appeared.
    void commit(bool replace);

private:
    std::string path_;
    std::string dir_;
    std::string temp_;
};

}  // namespace zemkm::cli
