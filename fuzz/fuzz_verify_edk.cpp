// verify_EDK on arbitrary records and passwords, against OpenSSL.
// Input: a flags byte (bit 0: give the record the MAC that the password
// opens), the 112-byte record, then the password (up to its first NUL, at
// most 40 bytes).
#include "support.h"
#include "zem_km.h"

using namespace zemkm::fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    use_memory_platform();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const bool seal = (in.byte() & 1) != 0;
    std::vector<unsigned char> edk = in.bytes(ZEMKM_EDK_SIZE);
    Password password(in.take(40));
    const oracle::Opened expected = oracle::open_or_seal(edk, password.text(), seal);
    const std::vector<unsigned char> before = edk;

    FUZZ_CHECK(verify_EDK(edk.data(), password.get()) == expected.code);
    FUZZ_CHECK(edk == before);
    FUZZ_CHECK(password.wiped());
    FUZZ_CHECK(property() == "ready");
    return 0;
}
