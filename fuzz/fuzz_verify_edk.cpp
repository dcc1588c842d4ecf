// verify_EDK on arbitrary records and passwords, against OpenSSL.
// Input: a flags byte (bit 0: give the record the MAC that the password
// opens), the 112-byte record, then the password (up to its first NUL, at
// most 40 bytes).
#include "support.h"
#include "zem_km.h"

using namespace zemkm::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    RecordCase c(in);
    const std::vector<unsigned char> before = c.edk;

    FUZZ_CHECK(verify_EDK(c.edk.data(), c.password.get()) == c.expected.code);
    FUZZ_CHECK(c.edk == before);
    FUZZ_CHECK(c.password.wiped());
    FUZZ_CHECK(property() == "ready");
    return 0;
}
