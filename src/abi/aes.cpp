// The AES block cipher.
#include "aes/aes.h"
#include "abi/abi.h"
#include "zem_km.h"

using namespace zemkm;

namespace {

int check_key(const unsigned char *key, int bits, const ZEMKM_AES_KEY *schedule) {
    if (key == nullptr || schedule == nullptr) return ZEMKM_E_NULL;
    if (bits != 128 && bits != 192 && bits != 256) return ZEMKM_E_KEY_BITS;
    return ZEMKM_OK;
}

[[gnu::noinline]] int set_encrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) {
    const int rc = check_key(key, bits, schedule);
    if (rc == ZEMKM_OK) aes::set_encrypt_key(key, bits, schedule);
    return rc;
}

[[gnu::noinline]] int set_decrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) {
    const int rc = check_key(key, bits, schedule);
    if (rc == ZEMKM_OK) aes::set_decrypt_key(key, bits, schedule);
    return rc;
}

[[gnu::noinline]] void encrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) {
    if (in != nullptr && out != nullptr && schedule != nullptr && aes::usable(schedule)) {
        aes::encrypt(in, out, schedule);
    }
}

[[gnu::noinline]] void decrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) {
    if (in != nullptr && out != nullptr && schedule != nullptr && aes::usable(schedule)) {
        aes::decrypt(in, out, schedule);
    }
}

}  // namespace

extern "C" int ZEMKM_AES_set_encrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) {
    return call_scrubbed(abi::kAesDepth, set_encrypt_key, key, bits, schedule);
}

extern "C" int ZEMKM_AES_set_decrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) {
    return call_scrubbed(abi::kAesDepth, set_decrypt_key, key, bits, schedule);
}

extern "C" void ZEMKM_AES_encrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) {
    call_scrubbed(abi::kAesDepth, encrypt, in, out, schedule);
}

extern "C" void ZEMKM_AES_decrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) {
    call_scrubbed(abi::kAesDepth, decrypt, in, out, schedule);
}
