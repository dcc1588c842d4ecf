// Not secret-dependent: the work done depends only on the sizes asked for and
// on the CPU's features.
#include "common/stack.h"

#include "common/cpu.h"
#include "common/secret.h"

namespace zemkm {

__attribute__((noinline)) void clear_stack(size_t n) noexcept {
    if (n > kMaxStackClear) n = kMaxStackClear;
    // The area lies right below this call's own few saved words, where the
    // frame of the routine called before began; the wipe's frame lies just
    // below it, so nothing deeper than `n` is touched.
    auto *area = static_cast<unsigned char *>(__builtin_alloca(n));
    wipe(area, n);
}

#if defined(__x86_64__) || defined(__i386__)

namespace {

// The vector state that the CPU has and the system saves: SSE only, AVX
// (YMM upper halves), or AVX-512 besides (ZMM upper halves, ZMM16-31 in
// 64-bit mode, mask registers).
enum VectorState : int { kNone = 1, kSse, kAvx, kAvx512 };

int vector_state() noexcept {
    const uint32_t f = cpu::features();
    if ((f & cpu::kSse2) == 0) return kNone;
    if ((f & cpu::kAvx) == 0) return kSse;
    return (f & cpu::kAvx512) != 0 ? kAvx512 : kAvx;
}

}  // namespace

#if defined(__i386__)
// The base 32-bit build may not target SSE2; the vector registers are
// cleared only where the CPU has them.
#define ZEMKM_CLEAR_TARGET ZEMKM_TARGET("sse2")
#else
#define ZEMKM_CLEAR_TARGET
#endif

ZEMKM_CLEAR_TARGET __attribute__((noinline)) void clear_registers() noexcept {
    const int state = vector_state();
    // The assembler takes every instruction whatever the compiler targets;
    // each runs only where the CPU has it.
#if defined(__x86_64__)
#define ZEMKM_SKIP_WITHOUT_SSE ""  // every 64-bit CPU has SSE2
#else
#define ZEMKM_SKIP_WITHOUT_SSE "cmpl $2, %0\n\tjl 1f\n\t"
#endif
    __asm__ __volatile__(
        ZEMKM_SKIP_WITHOUT_SSE ZEMKM_XMM_REGISTERS(ZEMKM_ZERO_XMM)
        "cmpl $3, %0\n\tjl 1f\n\t"
        "vzeroall\n\t"
        "cmpl $4, %0\n\tjl 1f\n\t" ZEMKM_ZMM_REGISTERS(ZEMKM_ZERO_ZMM) ZEMKM_MASK_REGISTERS(ZEMKM_ZERO_MASK)
        "1:\n\t" ZEMKM_GENERAL_REGISTERS(ZEMKM_ZERO_GENERAL)
        :
        : "m"(state)
        : "cc", "memory" ZEMKM_GENERAL_REGISTERS(ZEMKM_CLOBBER_GENERAL) ZEMKM_XMM_CLOBBERS);
#undef ZEMKM_SKIP_WITHOUT_SSE
}

#else

// Other CPUs: nothing is known of their registers here.
void clear_registers() noexcept {}

#endif

}  // namespace zemkm
