#include "messages.h"

#include "zem_km.h"

namespace zemkm::cli {

const char *code_message(int code) {
    switch (code) {
        case ZEMKM_OK: return "success";
        case ZEMKM_E_NULL:
            return "argument refused by the library (a null pointer or a password over " ZEMKM_CLI_NUMBER(
                ZEMKM_PASSWORD_MAX) " bytes)";
        case ZEMKM_E_KEY_BITS: return "AES key length not 128, 192 or 256 bits";
        case ZEMKM_E_MAC: return "wrong password or damaged record";
        case ZEMKM_E_KDF_SELFTEST: return "the key derivation self-test derived other bytes";
        case ZEMKM_E_HMAC: return "HMAC failed inside the key derivation";
        case ZEMKM_E_PASSWORD_SHORT: return "password shorter than " ZEMKM_CLI_NUMBER(ZEMKM_PASSWORD_MIN) " bytes";
        case ZEMKM_E_SALT_SHORT: return "salt shorter than 16 bytes";
        case ZEMKM_E_NOT_READY: return "module not ready";
        case ZEMKM_E_RNG:
            return "the random generator failed its key/seed or continuity test; the module now reports "
                   "error_continuity";
        case ZEMKM_E_ENTROPY: return "the entropy device could not be opened or read";
        default: return "unexpected result from the library";
    }
}

int exit_code_for(int code) {
    switch (code) {
        case ZEMKM_OK: return kExitOk;
        case ZEMKM_E_MAC: return kExitRefused;
        case ZEMKM_E_PASSWORD_SHORT: return kExitUsage;
        case ZEMKM_E_NOT_READY: return kExitNotReady;
        default: return kExitFailure;
    }
}

namespace {

// Each module status and its string, the library's exported variable.
struct StatusText {
    int status;
    const char *const *string;
};

const StatusText kStatusTexts[] = {
    {ZEMKM_STATUS_READY, &KM_FIPS_STATUS_READY},
    {ZEMKM_STATUS_UNDEFINED, &KM_FIPS_STATUS_UNDEFINED},
    {ZEMKM_STATUS_ERROR_INTEGRITY, &KM_FIPS_STATUS_ERROR_INTEGRITY},
    {ZEMKM_STATUS_ERROR_SELFTEST, &KM_FIPS_STATUS_ERROR_SELFTEST},
    {ZEMKM_STATUS_ERROR_PRNG, &KM_FIPS_STATUS_ERROR_PRNG},
};

}  // namespace

const char *status_string(int status) {
    for (const StatusText &t : kStatusTexts)
        if (t.status == status) return *t.string;
    return "unknown";
}

const char *integrity_meaning(int result) {
    switch (result) {
        case ZEMKM_INTEGRITY_OK: return "intact: the trailer matches the HMAC-SHA256 of the file";
        case ZEMKM_INTEGRITY_NO_FILE: return "the library file does not open";
        case ZEMKM_INTEGRITY_SIZE: return "the library file is no longer than its trailer, or its size is unknown";
        case ZEMKM_INTEGRITY_NO_MEMORY: return "no memory for the library file's contents";
        case ZEMKM_INTEGRITY_BODY_SHORT: return "the library file's body reads short";
        case ZEMKM_INTEGRITY_TRAILER_SHORT: return "the library file's trailer reads short";
        case ZEMKM_INTEGRITY_MISMATCH:
            return "the trailer differs from the HMAC-SHA256 of the file: the file was changed";
        default: return "unexpected result";
    }
}

}  // namespace zemkm::cli
