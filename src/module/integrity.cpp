/*
 * Checks the library's file on disk against the 32-byte HMAC-SHA256 stored at its end. The path
 * comes from a slot in the binary that the install step can rewrite; the file found there is read
 * whole into memory, and the MAC is computed over the bytes before the trailer. Failures to open,
 * size, allocate or read have result codes separate from a mismatch.
 */
#include "module/integrity.h"

#include <stdio.h>
#include <stdlib.h>

#include "common/secret.h"
#include "hash/hmac_sha256.h"
#include "platform/platform.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace zemkm::module {

namespace {

constexpr size_t kTrailerSize = 32;
constexpr unsigned char kIntegrityKey[32] = {ZEMKM_INTEGRITY_KEY_BYTES};

}  // namespace

__attribute__((used)) const PathSlot kLibraryPathSlot = {ZEMKM_PATH_MARKER, ZEMKM_LIBRARY_PATH_DEFAULT};

const char *library_path() noexcept {
    const char *p = kLibraryPathSlot.path;
    __asm__("" : "+r"(p));  // the bytes may differ from those compiled in
    return p;
}

int check_library_file() noexcept {
    FILE *f = platform::ops().open_file(library_path());
    if (f == nullptr) return ZEMKM_INTEGRITY_NO_FILE;
    (void)fseek(f, 0, SEEK_END);
    // A 1000-byte file gives 968. A file of 32 bytes or fewer, or -1 from ftell, gives zero or
    // less and is refused before the casts to size_t.
    const long body_len = ftell(f) - static_cast<long>(kTrailerSize);
    if (body_len <= 0) {
        (void)fclose(f);
        return ZEMKM_INTEGRITY_SIZE;
    }
    (void)fseek(f, 0, SEEK_SET);
    unsigned char *body = static_cast<unsigned char *>(malloc(static_cast<size_t>(body_len)));
    if (body == nullptr) {
        (void)fclose(f);
        return ZEMKM_INTEGRITY_NO_MEMORY;
    }
    int result = ZEMKM_INTEGRITY_OK;
    unsigned char trailer[kTrailerSize];
    unsigned char mac[kTrailerSize];
    // Reading the body leaves the position at the trailer, so the next read needs no seek.
    if (fread(body, 1, static_cast<size_t>(body_len), f) != static_cast<size_t>(body_len)) {
        result = ZEMKM_INTEGRITY_BODY_SHORT;
    } else if (fread(trailer, 1, sizeof trailer, f) != sizeof trailer) {
        result = ZEMKM_INTEGRITY_TRAILER_SHORT;
    } else {
        hmac::sha256(mac, body, static_cast<size_t>(body_len), kIntegrityKey, sizeof kIntegrityKey);
        if (!equal_ct(mac, trailer, sizeof mac)) result = ZEMKM_INTEGRITY_MISMATCH;
    }
    (void)fclose(f);
    free(body);
    return result;
}

}  // namespace zemkm::module
