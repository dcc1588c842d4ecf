// zemkm_seal: sets the library file's path slot and appends its integrity
// trailer, HMAC-SHA256 of everything before it under the integrity key.
//
//   zemkm_seal [--path PATH] FILE
//
// A file that already ends in a valid trailer (and already names PATH) is
// left as it is, so rebuilding or reinstalling never seals twice.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hash/hmac_sha256.h"
#include "power_up/integrity.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace {

constexpr size_t kTrailer = 32;
constexpr unsigned char kKey[32] = {ZEMKM_INTEGRITY_KEY_BYTES};

int fail(const std::string &msg) {
    (void)fprintf(stderr, "zemkm_seal: %s\n", msg.c_str());
    return 1;
}

bool read_file(const char *path, std::vector<unsigned char> &out) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return false;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    const bool ok = ferror(f) == 0;
    (void)fclose(f);
    return ok;
}

void mac_of(const unsigned char *data, size_t len, unsigned char mac[kTrailer]) {
    zemkm::hmac::sha256(mac, data, len, kKey, sizeof kKey);
}

bool has_valid_trailer(const std::vector<unsigned char> &file) {
    // A file of 32 bytes or fewer counts as unsealed, which also keeps the subtraction below from
    // wrapping around.
    if (file.size() <= kTrailer) return false;
    unsigned char mac[kTrailer];
    mac_of(file.data(), file.size() - kTrailer, mac);
    return memcmp(mac, file.data() + file.size() - kTrailer, kTrailer) == 0;
}

// Writes `data` to a temporary file beside `path` and renames it over it,
// keeping the file's mode.
bool replace_file(const char *path, const std::vector<unsigned char> &data) {
    struct stat st = {};
    // mkstemp creates the file with mode 0600, so the old permission bits are read here and set
    // again with fchmod. A path that cannot be examined gets 0644.
    const mode_t mode = stat(path, &st) == 0 ? (st.st_mode & 07777) : 0644;
    // The temporary name shares the target's directory, hence its file system, as rename needs in
    // order to swap the file in one step.
    std::string tmp = std::string(path) + ".seal-XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        // An interrupted write is retried from the same offset; a short write advances by what was
        // written.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // The system call stands before `ok` so that it runs even after an earlier failure; close
    // below must likewise run to release the descriptor. Syncing before the rename puts the data
    // on disk before the name points to it.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    const char *new_path = nullptr;
    const char *file = nullptr;
    for (int i = 1; i < argc; ++i) {
        // A trailing --path without a value falls through to the usage error, as does a second
        // FILE.
        if (strcmp(argv[i], "--path") == 0 && i + 1 < argc) new_path = argv[++i];
        else if (file == nullptr && argv[i][0] != '-') file = argv[i];
        else return fail("usage: zemkm_seal [--path PATH] FILE");
    }
    if (file == nullptr) return fail("usage: zemkm_seal [--path PATH] FILE");

    std::vector<unsigned char> body;
    if (!read_file(file, body)) return fail(std::string("cannot read ") + file + ": " + strerror(errno));
    const bool sealed = has_valid_trailer(body);
    // The old trailer comes off first, so that the slot search and the new HMAC cover only the
    // library's own bytes.
    if (sealed) body.resize(body.size() - kTrailer);

    bool changed = false;
    if (new_path != nullptr) {
        using zemkm::power_up::kPathCapacity;
        using zemkm::power_up::kPathMarkerSize;
        const size_t len = strlen(new_path);
        // A length equal to the capacity is refused too, so at least one zero byte always ends the
        // path in the slot.
        if (len >= kPathCapacity) return fail("path too long for the library's path slot");
        const char *m = ZEMKM_PATH_MARKER;
        size_t at = SIZE_MAX;
        // The bound leaves room for a full slot after the marker. The scan goes on after a match,
        // since with two markers it would be unclear which slot to set.
        for (size_t i = 0; i + kPathMarkerSize + kPathCapacity <= body.size(); ++i) {
            if (memcmp(body.data() + i, m, kPathMarkerSize) != 0) continue;
            if (at != SIZE_MAX) return fail(std::string(file) + " holds more than one path slot");
            at = i;
        }
        if (at == SIZE_MAX) return fail(std::string(file) + " has no path slot");
        // Zero-filling clears the tail of a longer earlier path and lets the whole slot be
        // compared.
        unsigned char slot[kPathCapacity] = {};
        memcpy(slot, new_path, len);
        unsigned char *dst = body.data() + at + kPathMarkerSize;
        if (memcmp(dst, slot, kPathCapacity) != 0) {
            memcpy(dst, slot, kPathCapacity);
            changed = true;
        }
    }

    // An unsealed file goes on to be sealed even when its slot already holds the path; a sealed
    // one whose path changed needs a new HMAC.
    if (sealed && !changed) {
        printf("%s: already sealed, left as it is\n", file);
        return 0;
    }
    unsigned char mac[kTrailer];
    mac_of(body.data(), body.size(), mac);
    body.insert(body.end(), mac, mac + kTrailer);
    if (!replace_file(file, body)) return fail(std::string("cannot write ") + file + ": " + strerror(errno));
    printf("%s: sealed\n", file);
    return 0;
}
