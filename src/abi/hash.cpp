// SHA-256 and HMAC-SHA256.
#include "abi/abi.h"
#include "hash/hmac_sha256.h"
#include "hash/sha256.h"
#include "zem_km.h"

using namespace zemkm;

namespace {

// The context operations' and HMAC's own frames, and the routine's below them.
Clearing hashing() { return abi::kHashContext + sha256::routines().clearing; }

void init(ZEMKM_SHA256_CTX *ctx) {
    if (ctx != nullptr) sha256::init(ctx);
}

void update(ZEMKM_SHA256_CTX *ctx, const unsigned char *data, uint32_t len) {
    // An empty update, with len 0 or null data, leaves the context untouched.
    if (ctx != nullptr && data != nullptr && len != 0) sha256::update(ctx, data, len);
}

void final(ZEMKM_SHA256_CTX *ctx, unsigned char *digest) {
    // Only ctx is tested here; digest is passed on as given.
    if (ctx != nullptr) sha256::final(ctx, digest);
}

void transform(ZEMKM_SHA256_CTX *ctx, const unsigned char *block) {
    if (ctx != nullptr && block != nullptr) sha256::transform(ctx, block);
}

int mac(unsigned char *out, const unsigned char *data, uint32_t data_len, const unsigned char *key, int32_t key_len) {
    // The sign test must precede the cast to size_t below, which would turn a key_len of -1 into a
    // huge length. A null key is accepted only with length 0, as the empty key.
    if (out == nullptr || key_len < 0 || (key == nullptr && key_len > 0)) return ZEMKM_E_NULL;
    // Null data counts as the empty message whatever data_len says: null with 64 gives the MAC of
    // zero bytes.
    hmac::sha256(out, data, data != nullptr ? data_len : 0, key, static_cast<size_t>(key_len));
    return ZEMKM_OK;
}

}  // namespace

// Called directly, without clearing: it takes no message, key or digest.
extern "C" void ZEMKM_SHA256_Init(ZEMKM_SHA256_CTX *ctx) { init(ctx); }

extern "C" void ZEMKM_SHA256_Update(ZEMKM_SHA256_CTX *ctx, const unsigned char *data, uint32_t len) {
    call_scrubbed<update>(hashing(), ctx, data, len);
}

extern "C" void ZEMKM_SHA256_Final(ZEMKM_SHA256_CTX *ctx, unsigned char *digest) {
    call_scrubbed<final>(hashing(), ctx, digest);
}

extern "C" void ZEMKM_SHA256_Transform(ZEMKM_SHA256_CTX *ctx, const unsigned char *block) {
    call_scrubbed<transform>(hashing(), ctx, block);
}

extern "C" int ZEMKM_HMAC_SHA256(unsigned char *out, const unsigned char *data, uint32_t data_len,
                                 const unsigned char *key, int32_t key_len) {
    return call_scrubbed<mac>(hashing(), out, data, data_len, key, key_len);
}
