#include "module/integrity.h"

#include <stdio.h>
#include <stdlib.h>

#include "common/secret.h"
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

}  // namespace zemkm::module

using namespace zemkm;

extern "C" int integrity_check(void) {
    FILE *f = platform::ops().open_file(module::library_path());
    if (f == nullptr) return 1;
    (void)fseek(f, 0, SEEK_END);
    const long body_len = ftell(f) - static_cast<long>(module::kTrailerSize);
    if (body_len <= 0) {
        (void)fclose(f);
        return 2;
    }
    (void)fseek(f, 0, SEEK_SET);
    unsigned char *body = static_cast<unsigned char *>(malloc(static_cast<size_t>(body_len)));
    if (body == nullptr) {
        (void)fclose(f);
        return 3;
    }
    int result = 0;
    unsigned char trailer[module::kTrailerSize];
    unsigned char mac[module::kTrailerSize];
    if (fread(body, 1, static_cast<size_t>(body_len), f) != static_cast<size_t>(body_len)) {
        result = 4;
    } else if (fread(trailer, 1, sizeof trailer, f) != sizeof trailer) {
        result = 5;
    } else {
        (void)ZEMKM_HMAC_SHA256(mac, body, static_cast<uint32_t>(body_len), module::kIntegrityKey,
                                sizeof module::kIntegrityKey);
        if (!equal_ct(mac, trailer, sizeof mac)) result = 6;
    }
    (void)fclose(f);
    free(body);
    return result;
}
