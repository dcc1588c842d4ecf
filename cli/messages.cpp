#include "messages.h"

#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "zem_km.h"
#include "zem_km_config.h"

namespace zemkm::cli {

namespace {

// The high half of the byte gives the first digit and the low half the second: 0x1b becomes \x1b.
void escape(std::string &out, unsigned char c) {
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
}

// The length of the UTF-8 sequence at `s` (of `left` bytes) that encodes a
// printable character, or 0.
size_t printable_sequence(const unsigned char *s, size_t left) {
    size_t n;
    unsigned code;
    // Reads s[0] before looking at `left`, so the caller must have at least one byte.
    if (s[0] < 0x80) return s[0] >= 0x20 && s[0] != 0x7f ? 1 : 0;
    // 0xc0 and 0xc1 are left out because they could only start an overlong form of an ASCII
    // character.
    if (s[0] >= 0xc2 && s[0] <= 0xdf) n = 2, code = s[0] & 0x1fu;
    else if (s[0] >= 0xe0 && s[0] <= 0xef) n = 3, code = s[0] & 0x0fu;
    else if (s[0] >= 0xf0 && s[0] <= 0xf4) n = 4, code = s[0] & 0x07u;
    else return 0;
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        code = code << 6 | (s[i] & 0x3fu);
    }
    // Indexed by length, the smallest code that needs that many bytes. E0 80 AF decodes to 0x2f,
    // below 0x800, and is refused as overlong. The next test also refuses UTF-16 surrogates and
    // codes above 0x10ffff, such as F4 90 80 80.
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return code >= 0x80 && code <= 0x9f ? 0 : n;  // C1 controls
}

}  // namespace

// Keeps printable UTF-8 and escapes every other byte, so control characters in a file name cannot
// drive the terminal.
std::string shown(const std::string &text) {
    std::string out;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t n = printable_sequence(s + i, text.size() - i);
        if (n == 0) {
            // Moves on by one byte only, so a good character after a broken lead byte survives: E2
            // 41 gives \xe2A.
            escape(out, s[i++]);
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

const char *code_message(int code) {
    switch (code) {
        case ZEMKM_OK: return "success";
        case ZEMKM_E_NULL:
            return "argument refused by the library (a null pointer or a password over " ZEMKM_CLI_NUMBER(
                ZEMKM_PASSWORD_MAX) " bytes)";
        case ZEMKM_E_KEY_BITS: return "AES key length not 128, 192 or 256 bits";
        case ZEMKM_E_MAC: return "wrong password or damaged record";
        case ZEMKM_E_KDF_SELFTEST: return "the key derivation self-test derived other bytes";
        case ZEMKM_E_HMAC: return "HMAC failed inside the key derivation";
        case ZEMKM_E_PASSWORD_SHORT: return "password shorter than " ZEMKM_CLI_NUMBER(ZEMKM_PASSWORD_MIN) " bytes";
        case ZEMKM_E_SALT_SHORT: return "salt shorter than 16 bytes";
        case ZEMKM_E_NOT_READY: return "module not ready";
        case ZEMKM_E_RNG:
            return "the random generator failed its key/seed or continuity test; the module now reports "
                   "error_continuity";
        case ZEMKM_E_ENTROPY: return "the entropy device could not be opened or read";
        default: return "unexpected result from the library";
    }
}

// A code without a case of its own counts as a general failure, never as success.
int exit_code_for(int code) {
    switch (code) {
        case ZEMKM_OK: return kExitOk;
        case ZEMKM_E_MAC: return kExitRefused;
        case ZEMKM_E_PASSWORD_SHORT: return kExitUsage;
        case ZEMKM_E_NOT_READY: return kExitNotReady;
        default: return kExitFailure;
    }
}

namespace {

// Each module status and its string, the library's exported variable.
struct StatusText {
    int status;
    // The address of the variable, not its value, so the string is read at each lookup.
    const char *const *string;
};

const StatusText kStatusTexts[] = {
    {ZEMKM_STATUS_READY, &KM_FIPS_STATUS_READY},
    {ZEMKM_STATUS_UNDEFINED, &KM_FIPS_STATUS_UNDEFINED},
    {ZEMKM_STATUS_ERROR_INTEGRITY, &KM_FIPS_STATUS_ERROR_INTEGRITY},
    {ZEMKM_STATUS_ERROR_SELFTEST, &KM_FIPS_STATUS_ERROR_SELFTEST},
    {ZEMKM_STATUS_ERROR_PRNG, &KM_FIPS_STATUS_ERROR_PRNG},
};

}  // namespace

const char *status_string(int status) {
    const auto *t = std::find_if(std::begin(kStatusTexts), std::end(kStatusTexts),
                                 [status](const StatusText &s) { return s.status == status; });
    return t != std::end(kStatusTexts) ? *t->string : "unknown";
}

// Compares contents, not pointers, so a copy of a status string matches too; `value` must not be
// null.
bool is_status_string(const char *value) {
    return std::any_of(std::begin(kStatusTexts), std::end(kStatusTexts),
                       [value](const StatusText &s) { return strcmp(*s.string, value) == 0; });
}

namespace {

// The marker before the library's path slot, as the sealing tool finds it.
constexpr char kPathMarker[] = "zemkm-lib-path:";

// Callback of dl_iterate_phdr: 0 goes on to the next loaded object, 1 stops at the first match.
// `data` is the caller's std::string.
int find_library(struct dl_phdr_info *info, size_t, void *data) {
    const char *name = info->dlpi_name;
    const char *slash = name != nullptr ? strrchr(name, '/') : nullptr;
    const char *base = slash != nullptr ? slash + 1 : name;
    // Twelve characters cover the name up to ".so", so a version suffix after it still matches.
    if (base == nullptr || strncmp(base, "libzem_km.so", 12) != 0) return 0;
    *static_cast<std::string *>(data) = name;
    return 1;
}

}  // namespace

std::string integrity_file() {
    std::string loaded;
    (void)dl_iterate_phdr(find_library, &loaded);
    if (loaded.empty()) return "(the loaded library was not found)";
    const int fd = open(loaded.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "(the loaded library " + loaded + " does not open: " + strerror(errno) + ")";
    std::string contents;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) contents.append(buf, static_cast<size_t>(n));
    (void)close(fd);
    // sizeof counts the marker's closing NUL, so the search needs that NUL as well, and the path
    // starts right behind it.
    const size_t at = contents.find(std::string(kPathMarker, sizeof kPathMarker));
    if (at == std::string::npos) return "(no path slot in " + loaded + ")";
    // The path runs to the next NUL in the file, or at the latest to the one that c_str() adds.
    return contents.c_str() + at + sizeof kPathMarker;
}

std::string entropy_failure() {
    // The library gives one code for a device that fails and for a seed that
    // fails its health test; the device as it opens and reads now tells them
    // apart.
    const std::string device = std::string("the entropy device ") + ZEMKM_ENTROPY_PATH;
    const int fd = open(ZEMKM_ENTROPY_PATH, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return device + " could not be opened or read (opening it now fails: " + strerror(errno) + ")";
    struct stat st = {};
    unsigned char byte = 0;
    const bool usable = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    const ssize_t n = usable ? read(fd, &byte, 1) : -1;
    const int err = errno;
    (void)close(fd);
    if (!usable) return device + " is not a character device, which the library refuses as an entropy source";
    if (n == 1)
        return device +
               " returned a stuck or repeated seed, which the library's health test refuses (it opens and "
               "reads now)";
    return device + " could not be opened or read (" +
           (n == 0 ? std::string("reading it now gives no data")
                   : "reading it now fails: " + std::string(strerror(err))) +
           ")";
}

// A result without a case still gets a text, so the caller never receives null.
const char *integrity_meaning(int result) {
    switch (result) {
        case ZEMKM_INTEGRITY_OK: return "intact: the trailer matches the HMAC-SHA256 of the file";
        case ZEMKM_INTEGRITY_NO_FILE: return "the library file does not open";
        case ZEMKM_INTEGRITY_SIZE: return "the library file is no longer than its trailer, or its size is unknown";
        case ZEMKM_INTEGRITY_NO_MEMORY: return "no memory for the library file's contents";
        case ZEMKM_INTEGRITY_BODY_SHORT: return "the library file's body reads short";
        case ZEMKM_INTEGRITY_TRAILER_SHORT: return "the library file's trailer reads short";
        case ZEMKM_INTEGRITY_MISMATCH:
            return "the trailer differs from the HMAC-SHA256 of the file: the file was changed";
        default: return "unexpected result";
    }
}

}  // namespace zemkm::cli
