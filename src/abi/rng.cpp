// The X9.31 generator.
#include "abi/abi.h"
#include "power_up/checks.h"
#include "rng/x931.h"
#include "zem_km.h"

using namespace zemkm;

namespace {

int init(ZEMKM_PRNG_CTX *ctx, unsigned char *seed, uint32_t seed_len) {
    if (ctx == nullptr) return ZEMKM_E_NULL;
    // A null seed is valid with length 0, which is what ZEMKM_PRNG_init passes.
    if (seed_len != 0 && seed == nullptr) return ZEMKM_E_NULL;
    return rng::init(ctx, seed, seed_len);
}

int get16(ZEMKM_PRNG_CTX *ctx, unsigned char *out, const unsigned char *test_block) {
    if (ctx == nullptr || out == nullptr) return ZEMKM_E_NULL;
    // The keyed test applies only without a test block; a call that supplies one goes through on
    // an unkeyed context. It follows the null test because it is handed ctx.
    if (test_block == nullptr && !rng::keyed(ctx)) return ZEMKM_E_NULL;  // never, or unsuccessfully, initialised
    return rng::get16(ctx, out, test_block);
}

}  // namespace

// A failed key/seed or continuity test publishes: in another copy of the
// library it must not (see module.cpp). Asked outside the scrubbed call, whose
// stack it would only deepen.
extern "C" int _ZEMKM_PRNG_init(ZEMKM_PRNG_CTX *ctx, unsigned char *seed, uint32_t seed_len) {
    (void)power_up::runs_other_file();
    return call_scrubbed<init>(abi::kPrimitive, ctx, seed, seed_len);
}

extern "C" int ZEMKM_PRNG_init(ZEMKM_PRNG_CTX *ctx) {
    (void)power_up::runs_other_file();
    return call_scrubbed<init>(abi::kPrimitive, ctx, static_cast<unsigned char *>(nullptr), uint32_t{0});
}

extern "C" int ZEMKM_PRNG_set_seed(ZEMKM_PRNG_CTX *ctx, unsigned char *seed, uint32_t seed_len) {
    (void)power_up::runs_other_file();
    return call_scrubbed<init>(abi::kPrimitive, ctx, seed, seed_len);
}

extern "C" int _ZEMKM_PRNG_get16(ZEMKM_PRNG_CTX *ctx, unsigned char *out, const unsigned char *test_block) {
    (void)power_up::runs_other_file();
    return call_scrubbed<get16>(abi::kPrimitive, ctx, out, test_block);
}

extern "C" int ZEMKM_PRNG_get16(ZEMKM_PRNG_CTX *ctx, unsigned char *out) {
    (void)power_up::runs_other_file();
    return call_scrubbed<get16>(abi::kPrimitive, ctx, out, static_cast<const unsigned char *>(nullptr));
}
