// decrypt_EDK on arbitrary records and passwords, against OpenSSL.
// Input: a flags byte (bit 0: give the record the MAC that the password
// opens), the 112-byte record, then the password (up to its first NUL, at
// most 40 bytes).
#include <string.h>

#include "support.h"
#include "zem_km.h"

using namespace zemkm::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    RecordCase c(in);
    const std::vector<unsigned char> before = c.edk;
    const std::vector<unsigned char> untouched(ZEMKM_DEK_SIZE, 0xa5);
    std::vector<unsigned char> dek = untouched;

    FUZZ_CHECK(decrypt_EDK(dek.data(), c.edk.data(), c.password.get()) == c.expected.code);
    if (c.expected.code == ZEMKM_OK) {
        unsigned char want[ZEMKM_DEK_SIZE];
        oracle::unwrap(c.edk.data(), c.expected.key, want);
        FUZZ_CHECK(memcmp(dek.data(), want, sizeof want) == 0);
    } else {
        FUZZ_CHECK(dek == untouched);
    }
    FUZZ_CHECK(c.edk == before);
    FUZZ_CHECK(c.password.wiped());
    FUZZ_CHECK(property() == "ready");
    return 0;
}
