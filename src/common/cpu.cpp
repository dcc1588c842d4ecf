// The one reader of cpuid and xgetbv.
#include "common/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace zemkm::cpu {

namespace {

#if defined(__x86_64__) || defined(__i386__)

// The Atoms before Goldmont by their family 6 model numbers.
struct AtomModel {
    unsigned model;
    const char *core;
};
constexpr AtomModel kAtomModels[] = {
    {0x1c, "Bonnell"},    {0x26, "Bonnell"},    {0x27, "Saltwell"},   {0x35, "Saltwell"},
    {0x36, "Saltwell"},   {0x37, "Silvermont"}, {0x4a, "Silvermont"}, {0x4d, "Silvermont"},
    {0x5a, "Silvermont"}, {0x5d, "Silvermont"}, {0x4c, "Airmont"},    {0x75, "Airmont"},
};

// The entry of this CPU's model when it is an Intel family 6 CPU of the list.
const AtomModel *atom_model() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) return nullptr;
    if (b != signature_INTEL_ebx || c != signature_INTEL_ecx || d != signature_INTEL_edx) return nullptr;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || ((a >> 8) & 0xf) != 6) return nullptr;
    const unsigned model = ((a >> 4) & 0xf) | ((a >> 12) & 0xf0);
    for (const AtomModel &m : kAtomModels)
        if (m.model == model) return &m;
    return nullptr;
}

// xgetbv needs the attribute; it runs only where cpuid says the system has
// enabled it (OSXSAVE).
ZEMKM_TARGET("xsave") uint32_t read() noexcept {
    uint32_t f = kKnown;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
    if ((d & bit_SSE2) != 0) f |= kSse2;
    if ((c & bit_SSSE3) != 0) f |= kSsse3;
    if ((c & bit_SSE4_1) != 0) f |= kSse41;
    if ((c & bit_AES) != 0) f |= kAesni;
    if (atom_model() != nullptr) f |= kAtomBeforeGoldmont;
    const bool osxsave = (c & bit_OSXSAVE) != 0, avx = (c & bit_AVX) != 0;
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    const bool leaf7 = __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) != 0;
    if (leaf7 && (b7 & bit_SHA) != 0) f |= kSha;
    if ((f & kSse2) != 0 && osxsave && avx) {
        const unsigned long long xcr0 = __builtin_ia32_xgetbv(0);
        if ((xcr0 & 0x6) == 0x6) {
            f |= kAvx;
            if (leaf7 && (b7 & bit_AVX512F) != 0 && (xcr0 & 0xE0) == 0xE0) f |= kAvx512;
        }
    }
    return f;
}

#else

uint32_t read() noexcept { return kKnown; }

#endif

// Racing first uses read alike.
constinit uint32_t g_features = 0;

}  // namespace

uint32_t features() noexcept {
    uint32_t f = __atomic_load_n(&g_features, __ATOMIC_RELAXED);
    if (f == 0) {
        f = read();
        __atomic_store_n(&g_features, f, __ATOMIC_RELAXED);
    }
    return f;
}

const char *atom_core() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    const AtomModel *m = atom_model();
    return m != nullptr ? m->core : nullptr;
#else
    return nullptr;
#endif
}

}  // namespace zemkm::cpu
