// The choice of AES routine. Not secret-dependent: it depends only on the
// CPU's features.
#include "aes/aes.h"

#include "zem_km_config.h"

namespace zemkm::aes {

namespace {

const Routines *choose() noexcept {
#if ZEMKM_HAVE_AESNI
    if (cpu_has_aesni()) return &kAesni;
#endif
    return &kTable;
}

// Chosen on first use, never at load time. Racing first uses choose alike.
constinit const Routines *g_routines = nullptr;

}  // namespace

const Routines &routines() noexcept {
    const Routines *r = __atomic_load_n(&g_routines, __ATOMIC_RELAXED);
    if (r == nullptr) {
        r = choose();
        __atomic_store_n(&g_routines, r, __ATOMIC_RELAXED);
    }
    return *r;
}

#ifdef ZEMKM_TESTING
void testing::use(const Routines *r) noexcept { __atomic_store_n(&g_routines, r, __ATOMIC_RELAXED); }

const char *testing::routine_name() noexcept { return routines().name; }
#endif

}  // namespace zemkm::aes
