// The key envelope: records, DEK buffers and key generation.
#include "envelope/envelope.h"

#include <string.h>

#include "abi/abi.h"
#include "envelope/keygen.h"
#include "power_up/checks.h"
#include "zem_km.h"

using namespace zemkm;

namespace {

// True when a password with its terminator overlaps the record or `dek`
// (null for none), or, unless `dek_over_record` is allowed, `dek` overlaps
// the record: the call would corrupt what it reports as a success.
bool shared(const unsigned char *dek, const unsigned char *edk, const char *password, bool dek_over_record = false) {
    const size_t pw = strlen(password) + 1;
    if (abi::overlap(password, pw, edk, ZEMKM_EDK_SIZE)) return true;
    return dek != nullptr && ((!dek_over_record && abi::overlap(dek, ZEMKM_DEK_SIZE, edk, ZEMKM_EDK_SIZE)) ||
                              abi::overlap(password, pw, dek, ZEMKM_DEK_SIZE));
}

int create(unsigned char *dek, unsigned char *edk, char *password) {
    if (power_up::query() != ZEMKM_STATUS_READY) return ZEMKM_E_NOT_READY;
    if (edk == nullptr || dek == nullptr || password == nullptr) return ZEMKM_E_NULL;
    if (shared(dek, edk, password)) return ZEMKM_E_NULL;
    const abi::PasswordWipe consume(password);
    return envelope::create(dek, edk, password);
}

int verify(const unsigned char *edk, char *password) {
    if (power_up::query() != ZEMKM_STATUS_READY) return ZEMKM_E_NOT_READY;
    if (password == nullptr || edk == nullptr) return ZEMKM_E_NULL;
    if (shared(nullptr, edk, password)) return ZEMKM_E_NULL;
    const abi::PasswordWipe consume(password);
    return envelope::verify(edk, password);
}

int decrypt(unsigned char *dek, const unsigned char *edk, char *password) {
    if (power_up::query() != ZEMKM_STATUS_READY) return ZEMKM_E_NOT_READY;
    if (edk == nullptr || dek == nullptr || password == nullptr) return ZEMKM_E_NULL;
    // decrypt reads the whole record before it writes the DEK.
    if (shared(dek, edk, password, true)) return ZEMKM_E_NULL;
    const abi::PasswordWipe consume(password);
    return envelope::decrypt(dek, edk, password);
}

int change(unsigned char *dek, unsigned char *edk, char *old_password, char *new_password) {
    if (power_up::query() != ZEMKM_STATUS_READY) return ZEMKM_E_NOT_READY;
    if (edk == nullptr || dek == nullptr || new_password == nullptr || old_password == nullptr) {
        return ZEMKM_E_NULL;
    }
    if (shared(dek, edk, old_password) || shared(dek, edk, new_password)) return ZEMKM_E_NULL;
    // Destroyed in reverse order: the old password is wiped first.
    const abi::PasswordWipe consume_new(new_password);
    const abi::PasswordWipe consume_old(old_password);
    return envelope::change(dek, edk, old_password, new_password);
}

int transform(unsigned char *out, const unsigned char *in, const unsigned char *key, int mode) {
    if (in == nullptr || out == nullptr || key == nullptr) return ZEMKM_E_NULL;
    // Any other mode would leave `out` unwritten; reporting 0 for it would
    // pass off a failure as success.
    if (mode != 1 && mode != 2) return ZEMKM_E_NULL;
    envelope::transform(out, in, key);
    return ZEMKM_OK;
}

int generate(unsigned char *dek, unsigned char *salt) {
    if (dek == nullptr || salt == nullptr) return ZEMKM_E_NULL;
    return envelope::generate(dek, salt);
}

}  // namespace

extern "C" int create_EDK(unsigned char *dek, unsigned char *edk, char *password) {
    return call_scrubbed<create>(abi::kEnvelope, dek, edk, password);
}

extern "C" int verify_EDK(const unsigned char *edk, char *password) {
    return call_scrubbed<verify>(abi::kEnvelope, edk, password);
}

extern "C" int decrypt_EDK(unsigned char *dek, const unsigned char *edk, char *password) {
    return call_scrubbed<decrypt>(abi::kEnvelope, dek, edk, password);
}

extern "C" int change_EDK(unsigned char *dek, unsigned char *edk, char *old_password, char *new_password) {
    return call_scrubbed<change>(abi::kEnvelope, dek, edk, old_password, new_password);
}

extern "C" int encrypt_dek(unsigned char *out, const unsigned char *in, const unsigned char *key, int mode) {
    return call_scrubbed<transform>(abi::kPrimitive, out, in, key, mode);
}

extern "C" unsigned char *alloc_DEK(void) { return envelope::alloc_dek(); }

extern "C" void free_DEK(unsigned char *dek) {
    if (dek != nullptr) envelope::free_dek(dek);
}

// A generator failure publishes (see rng.cpp).
extern "C" int generate_dek_salt(unsigned char *dek, unsigned char *salt) {
    (void)power_up::runs_other_file();
    return call_scrubbed<generate>(abi::kEnvelope, dek, salt);
}
