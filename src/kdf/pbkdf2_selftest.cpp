#include "common/secret.h"
#include "kdf/pbkdf2.h"
#include "zem_km.h"

namespace {

// The password and salt of RFC 6070's fifth case, with SHA-256 in place of
// SHA-1 and 40 bytes of output; the expected bytes were computed with an
// independent PBKDF2-HMAC-SHA256.
constexpr unsigned char kPassword[] = "passwordPASSWORDpassword";
constexpr unsigned char kSalt[] = "saltSALTsaltSALTsaltSALTsaltSALTsalt";
constexpr unsigned char kExpected[40] = {0x34, 0x8c, 0x89, 0xdb, 0xcb, 0xd3, 0x2b, 0x2f, 0x32, 0xd8,
                                         0x14, 0xb8, 0x11, 0x6e, 0x84, 0xcf, 0x2b, 0x17, 0x34, 0x7e,
                                         0xbc, 0x18, 0x00, 0x18, 0x1c, 0x4e, 0x2a, 0x1f, 0xb8, 0xdd,
                                         0x53, 0xe1, 0xc6, 0x35, 0x51, 0x8c, 0x7d, 0xac, 0x47, 0xe9};

}  // namespace

namespace zemkm::kdf {

int selftest() noexcept {
    Bytes<40> result;
    const Request r = {result.data(), kPassword, sizeof kPassword - 1, kSalt, sizeof kSalt - 1};
    const int rc = derive(&r, 1, 4096, 320);
    if (rc != 0) return rc;
    return equal_ct(result.data(), kExpected, sizeof kExpected) ? ZEMKM_OK : ZEMKM_E_KDF_SELFTEST;
}

}  // namespace zemkm::kdf
