// The choice of AES routine. Not secret-dependent: it depends only on the
// CPU's features.
#include "aes/aes.h"

#include "common/first_use.h"
#include "zem_km_config.h"

namespace zemkm::aes {

namespace {

const Routines *choose() noexcept {
#if ZEMKM_HAVE_AESNI
    if (cpu_has_aesni()) return &kAesni;
#endif
#if ZEMKM_HAVE_VPAES
    if (cpu_has_vpaes()) return &kVpaes;
#endif
    return &kBitsliced;
}

constinit FirstUse<Routines, choose> g_routines;

}  // namespace

const Routines &routines() noexcept { return g_routines.get(); }

#ifdef ZEMKM_TESTING
void testing::use(const Routines *r) noexcept { g_routines.use(r); }

const char *testing::routine_name() noexcept { return routines().name; }
#endif

}  // namespace zemkm::aes
