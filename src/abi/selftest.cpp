// The known-answer self-tests.
#include "power_up/selftest.h"
#include "abi/abi.h"
#include "hash/sha256.h"
#include "kdf/pbkdf2.h"
#include "power_up/checks.h"
#include "zem_km.h"

using namespace zemkm;

namespace {

int kdf_selftest() {
    // The gate sits in the scrubbed body, and a module that is not ready returns here without
    // running the derivation test.
    if (power_up::query() != ZEMKM_STATUS_READY) return ZEMKM_E_NOT_READY;
    return kdf::selftest();
}

}  // namespace

// This and the next three self-tests run whatever the module status; only pbkdf_selftest is gated.
extern "C" int ZEMKM_SHA2_selftest(void) { return power_up::sha256_selftest(); }

extern "C" int ZEMKM_HMAC_SHA256_selftest(void) { return power_up::hmac_selftest(); }

extern "C" int ZEMKM_aes_selftest(void) { return power_up::aes_selftest(); }

// A generator failure publishes (see rng.cpp).
extern "C" int ZEMKM_PRNG_selftest(void) {
    (void)power_up::runs_other_file();
    return power_up::prng_selftest();
}

extern "C" int pbkdf_selftest(void) {
    return call_scrubbed<kdf_selftest>(abi::kDerivation + sha256::routines().clearing);
}
