/*
 * Gives tests a scratch directory tied to an object's lifetime, and reads or replaces whole files
 * in binary. The status property helpers use the same file access on a file named after the
 * property. They need ZEMKM_PROPERTY_DIR to be set before the call.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zem_km.h"

namespace zemkm::test {

namespace {
#ifdef __ANDROID__
constexpr const char *kTempBase = "/data/local/tmp";  // a device has no /tmp
#else
constexpr const char *kTempBase = "/tmp";
#endif
}  // namespace

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp then overwrites the X's in this string, which
    // becomes the path.
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : kTempBase) + "/zemkm-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string status_property() {
    return read_file(std::string(getenv("ZEMKM_PROPERTY_DIR")) + "/" + KM_FIPS_PROPERTY_NAME);
}

void set_status_property(const std::string &value) {
    write_file(std::string(getenv("ZEMKM_PROPERTY_DIR")) + "/" + KM_FIPS_PROPERTY_NAME, value);
}

}  // namespace zemkm::test
