// Password key derivation.
#include "abi/abi.h"
#include "hash/sha256.h"
#include "kdf/pbkdf2.h"
#include "zem_km.h"

using namespace zemkm;

namespace {

// Checks nothing itself: the arguments are packed in order into the request, and the code from
// kdf::pbkdf goes back unchanged, so any refusal comes from there.
int derive(unsigned char *out, const unsigned char *password, uint32_t password_len, const unsigned char *salt,
           uint32_t salt_len, uint32_t iterations, uint32_t key_bits) {
    return kdf::pbkdf({out, password, password_len, salt, salt_len}, iterations, key_bits);
}

}  // namespace

// NOLINTNEXTLINE(readability-non-const-parameter): written through the request; the ABI fixes the signature
extern "C" int pbkdf(unsigned char *out, const unsigned char *password, uint32_t password_len,
                     const unsigned char *salt, uint32_t salt_len, uint32_t iterations, uint32_t key_bits) {
    // The routine's clearing is added because its frames lie below the derivation's own;
    // kDerivation alone would not account for them.
    return call_scrubbed<derive>(abi::kDerivation + sha256::routines().clearing, out, password, password_len, salt,
                                 salt_len, iterations, key_bits);
}
