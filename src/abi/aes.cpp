// The AES block cipher. The routine in use is taken once per call and the
// body runs on it; then what the routine's table declares is cleared: its
// depth of stack below the entry and the registers it may leave data in.
#include "aes/aes.h"
#include "abi/abi.h"
#include "zem_km.h"

using namespace zemkm;

namespace {

// Pointers are tested before the size, so a null key with bits of 100 gives ZEMKM_E_NULL, not
// ZEMKM_E_KEY_BITS. The size is in bits: 256 passes, while 32, the same key counted in bytes, is
// refused.
int check_key(const unsigned char *key, int bits, const ZEMKM_AES_KEY *schedule) {
    if (key == nullptr || schedule == nullptr) return ZEMKM_E_NULL;
    if (bits != 128 && bits != 192 && bits != 256) return ZEMKM_E_KEY_BITS;
    return ZEMKM_OK;
}

int set_encrypt_key(const aes::Routines *r, const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) {
    const int rc = check_key(key, bits, schedule);
    // Runs only once the check has passed, so a refused call leaves the schedule as it was.
    if (rc == ZEMKM_OK) r->set_encrypt_key(key, bits, schedule);
    return rc;
}

int set_decrypt_key(const aes::Routines *r, const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) {
    const int rc = check_key(key, bits, schedule);
    if (rc == ZEMKM_OK) r->set_decrypt_key(key, bits, schedule);
    return rc;
}

void encrypt(const aes::Routines *r, const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) {
    // There is no status to return, so a refused call shows only in that out stays unwritten. The
    // null test on the schedule must come before aes::usable, which is handed that pointer.
    if (in != nullptr && out != nullptr && schedule != nullptr && aes::usable(schedule)) r->encrypt(in, out, schedule);
}

void decrypt(const aes::Routines *r, const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) {
    if (in != nullptr && out != nullptr && schedule != nullptr && aes::usable(schedule)) r->decrypt(in, out, schedule);
}

}  // namespace

extern "C" int ZEMKM_AES_set_encrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) {
    // The one reference supplies both the clearing and the routine the body runs. Fetching the
    // table separately for each could clear to the depth of one routine after running another.
    const aes::Routines &r = aes::routines();
    return call_scrubbed<set_encrypt_key>(r.clearing, &r, key, bits, schedule);
}

extern "C" int ZEMKM_AES_set_decrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) {
    const aes::Routines &r = aes::routines();
    return call_scrubbed<set_decrypt_key>(r.clearing, &r, key, bits, schedule);
}

extern "C" void ZEMKM_AES_encrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) {
    const aes::Routines &r = aes::routines();
    call_scrubbed<encrypt>(r.clearing, &r, in, out, schedule);
}

extern "C" void ZEMKM_AES_decrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) {
    const aes::Routines &r = aes::routines();
    call_scrubbed<decrypt>(r.clearing, &r, in, out, schedule);
}
