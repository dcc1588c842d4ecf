// The one reader of cpuid and xgetbv.
#include "common/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace zemkm::cpu {

namespace {

#if defined(__x86_64__) || defined(__i386__)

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

}  // namespace zemkm::cpu
