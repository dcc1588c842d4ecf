// Not constant time: the file's contents are public, and so is the verdict;
// only the final comparison is made in constant time, as for every MAC.
#include "power_up/integrity.h"

#include <errno.h>

#include "common/no_cancel.h"
#include "common/secret.h"
#include "hash/hmac_sha256.h"
#include "platform/platform.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace zemkm::power_up {

namespace {

constexpr size_t kTrailerSize = 32;
constexpr unsigned char kIntegrityKey[32] = {ZEMKM_INTEGRITY_KEY_BYTES};

// Failures of the moment rather than of the file: another try may succeed.
bool transient(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == EAGAIN || e == EINTR; }

// Reads up to `len` bytes, continuing short reads, until `len` or the end of
// the file: the count read, or -1 (errno set) on a read error.
ssize_t read_full(const platform::Ops &os, int fd, unsigned char *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = os.read_file(fd, buf + got, len - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

__attribute__((used)) const PathSlot kLibraryPathSlot = {ZEMKM_PATH_MARKER, ZEMKM_LIBRARY_PATH_DEFAULT};

const char *library_path() noexcept {
    const char *p = kLibraryPathSlot.path;
    __asm__("" : "+r"(p));  // the bytes may differ from those compiled in
    return p;
}

Integrity check_library_file() noexcept {
    const NoSignals no_signals;  // the file is closed on every way out
    const platform::Ops &os = platform::ops();
    const int fd = os.open_file(library_path());
    if (fd < 0) return {ZEMKM_INTEGRITY_NO_FILE, transient(errno)};
    const off_t body_len = os.file_size(fd) - static_cast<off_t>(kTrailerSize);
    if (body_len <= 0) {
        os.close_file(fd);
        return {ZEMKM_INTEGRITY_SIZE, false};
    }

    Integrity result = {ZEMKM_INTEGRITY_OK, false};
    Secret<hmac::Sha256> mac;
    hmac::begin(&mac.get(), kIntegrityKey, sizeof kIntegrityKey);
    unsigned char chunk[kReadChunk];
    for (off_t left = body_len; left > 0;) {
        const size_t want = left < static_cast<off_t>(kReadChunk) ? static_cast<size_t>(left) : kReadChunk;
        const ssize_t n = read_full(os, fd, chunk, want);
        if (n != static_cast<ssize_t>(want)) {
            result = {ZEMKM_INTEGRITY_BODY_SHORT, n < 0 && transient(errno)};
            break;
        }
        hmac::update(&mac.get(), chunk, want);
        left -= static_cast<off_t>(want);
    }
    unsigned char trailer[kTrailerSize];
    if (result.code == ZEMKM_INTEGRITY_OK) {
        const ssize_t n = read_full(os, fd, trailer, sizeof trailer);
        if (n != static_cast<ssize_t>(sizeof trailer)) {
            result = {ZEMKM_INTEGRITY_TRAILER_SHORT, n < 0 && transient(errno)};
        }
    }
    os.close_file(fd);
    if (result.code != ZEMKM_INTEGRITY_OK) return result;

    unsigned char computed[kTrailerSize];
    hmac::finish(&mac.get(), computed);
    if (!equal_ct(computed, trailer, sizeof computed)) result.code = ZEMKM_INTEGRITY_MISMATCH;
    return result;
}

}  // namespace zemkm::power_up
