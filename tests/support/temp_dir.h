#pragma once

#include <string>

namespace zemkm::test {

// A fresh directory under $TMPDIR, removed with its contents at scope exit.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole-file helpers for fixtures.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// The status property's current value in the store of this test
// (ZEMKM_PROPERTY_DIR), "" when it has none.
std::string status_property();
// Sets the status property directly in the store, as another process would.
void set_status_property(const std::string &value);

}  // namespace zemkm::test
