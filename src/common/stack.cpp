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
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15\n\t"
        "cmpl $3, %0\n\tjl 1f\n\t"
        "vzeroall\n\t"
        "cmpl $4, %0\n\tjl 1f\n\t"
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
        "kxorw %%k1, %%k1, %%k1\n\tkxorw %%k2, %%k2, %%k2\n\tkxorw %%k3, %%k3, %%k3\n\t"
        "kxorw %%k4, %%k4, %%k4\n\tkxorw %%k5, %%k5, %%k5\n\tkxorw %%k6, %%k6, %%k6\n\t"
        "kxorw %%k7, %%k7, %%k7\n\t"
        "1:\n\t"
        "xorl %%eax, %%eax\n\txorl %%ecx, %%ecx\n\txorl %%edx, %%edx\n\txorl %%esi, %%esi\n\t"
        "xorl %%edi, %%edi\n\txorl %%r8d, %%r8d\n\txorl %%r9d, %%r9d\n\txorl %%r10d, %%r10d\n\t"
        "xorl %%r11d, %%r11d"
        :
        : "m"(state)
        : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
          "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");
#else
    __asm__ __volatile__(
        "cmpl $2, %0\n\tjl 1f\n\t"
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "cmpl $3, %0\n\tjl 1f\n\t"
        "vzeroall\n\t"
        "cmpl $4, %0\n\tjl 1f\n\t"
        "kxorw %%k1, %%k1, %%k1\n\tkxorw %%k2, %%k2, %%k2\n\tkxorw %%k3, %%k3, %%k3\n\t"
        "kxorw %%k4, %%k4, %%k4\n\tkxorw %%k5, %%k5, %%k5\n\tkxorw %%k6, %%k6, %%k6\n\t"
        "kxorw %%k7, %%k7, %%k7\n\t"
        "1:\n\t"
        "xorl %%eax, %%eax\n\txorl %%ecx, %%ecx\n\txorl %%edx, %%edx"
        :
        : "m"(state)
        : "eax", "ecx", "edx", "cc", "memory" ZEMKM_XMM0_7_CLOBBERS);
#endif
}

#else

// Other CPUs: nothing is known of their registers here.
void clear_registers() noexcept {}

#endif

}  // namespace zemkm
