// change_EDK on arbitrary records and passwords, against OpenSSL.
// Input: a flags byte (bit 0: give the record the MAC that the old password
// opens), the old password's length n (mod 41), the 112-byte record, n
// bytes of old password, then the new password (at most 40 bytes); each
// password ends at its first NUL.
#include <string.h>

#include "support.h"
#include "zem_km.h"

using namespace zemkm::fuzz;

namespace {

bool same_bytes(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b, size_t from, size_t n) {
    return memcmp(a.data() + from, b.data() + from, n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const bool seal = (in.byte() & 1) != 0;
    const size_t old_len = in.byte() % 41;
    std::vector<unsigned char> edk = in.bytes(ZEMKM_EDK_SIZE);
    Password old_password(in.take(old_len));
    Password new_password(in.take(40));
    const oracle::Opened opened = oracle::open_or_seal(edk, old_password.text(), seal);
    const std::vector<unsigned char> before = edk;
    const std::vector<unsigned char> untouched(ZEMKM_DEK_SIZE, 0xa5);
    std::vector<unsigned char> dek = untouched;

    const int rc = change_EDK(dek.data(), edk.data(), old_password.get(), new_password.get());
    FUZZ_CHECK(old_password.wiped());
    FUZZ_CHECK(new_password.wiped());
    FUZZ_CHECK(property() == "ready");
    if (opened.code != ZEMKM_OK) {
        FUZZ_CHECK(rc == opened.code);
        FUZZ_CHECK(edk == before);
        FUZZ_CHECK(dek == untouched);
        return 0;
    }

    // The old password opens the record: the DEK comes out whatever the new
    // password is.
    std::vector<unsigned char> want(ZEMKM_DEK_SIZE);
    oracle::unwrap(before.data(), opened.key, want.data());
    FUZZ_CHECK(dek == want);
    const int refused = oracle::password_code(new_password.text());
    if (refused != 0) {
        FUZZ_CHECK(rc == refused);
        FUZZ_CHECK(edk == before);
        return 0;
    }

    // Re-wrapped: same header, reserved bytes and salt; the new password
    // opens it to the same DEK.
    FUZZ_CHECK(rc == ZEMKM_OK);
    FUZZ_CHECK(same_bytes(edk, before, 0, ZEMKM_EDK_ENCRYPTED_DEK_OFFSET));
    FUZZ_CHECK(same_bytes(edk, before, ZEMKM_EDK_SALT_OFFSET, ZEMKM_SALT_SIZE));
    unsigned char key[32];
    FUZZ_CHECK(oracle::open_record(new_password.text(), edk.data(), key) == ZEMKM_OK);
    std::vector<unsigned char> rewrapped(ZEMKM_DEK_SIZE);
    oracle::unwrap(edk.data(), key, rewrapped.data());
    FUZZ_CHECK(rewrapped == want);
    return 0;
}
