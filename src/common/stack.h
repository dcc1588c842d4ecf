// Clearing what a call leaves on the stack and in the registers after it.
//
// Code that handles secrets holds them where the compiler puts them: in
// registers, and spilled into its frames when the registers run out. The
// holders of secret.h wipe what the code names; these helpers clear the
// rest once the code has returned.
#pragma once

#include <stddef.h>

// A 32-bit build for the base instruction set has no XMM registers for the
// compiler to name or to keep values in: the clearing code clobbers them
// unnamed there.
#if defined(__i386__) && defined(__SSE__)
#define ZEMKM_XMM0_7_CLOBBERS , "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"
#else
#define ZEMKM_XMM0_7_CLOBBERS
#endif

namespace zemkm {

// Unoptimised builds give every temporary a slot of its own: their frames
// are many times larger.
#ifdef __OPTIMIZE__
inline constexpr size_t kFrameScale = 1;
#else
inline constexpr size_t kFrameScale = 32;
#endif
inline constexpr size_t kMaxStackClear = 4096 * kFrameScale;

// Overwrites the `n` bytes (at most kMaxStackClear) of stack just below the
// caller's frame, except for the few at the very top that clear_stack's own
// return address and saved registers take.
void clear_stack(size_t n) noexcept;

// Zeroes every register that a call may clobber and that may hold data: the
// general ones that the calling convention does not preserve, every vector
// register (XMM, and where the CPU has them the YMM and ZMM halves, ZMM16 to
// ZMM31 and the mask registers). Does not touch the stack.
void clear_registers() noexcept;

// Runs `body` one frame further down, below a spacer, so that every byte its
// frames use lies in what clear_stack(n) from the caller overwrites. `body`
// must not be inlined into it.
template <class R, class... P, class... A>
__attribute__((noinline)) R call_spaced(R (*body)(P...), A... args) {
    unsigned char spacer[64];
    __asm__ __volatile__("" : : "r"(spacer) : "memory");  // it takes its room in the frame
    return body(args...);
}

// Runs `body` and clears the `n` bytes of stack below the caller's frame.
template <class... P, class... A>
inline void call_and_clear(size_t n, void (*body)(P...), A... args) noexcept {
    call_spaced(body, args...);
    clear_stack(n);
}

// Runs `body`, then clears `n` bytes of stack and the registers: what an
// exported operation that handled secrets does before it returns. Only the
// result survives.
template <class R, class... P, class... A>
inline R call_scrubbed(size_t n, R (*body)(P...), A... args) noexcept {
    const R result = call_spaced(body, args...);
    clear_stack(n);
    clear_registers();
    return result;
}

template <class... P, class... A>
inline void call_scrubbed(size_t n, void (*body)(P...), A... args) noexcept {
    call_spaced(body, args...);
    clear_stack(n);
    clear_registers();
}

// Zeroes the `n` bytes (a multiple of 64, at least 64) just below the stack pointer, the
// general registers that a call may clobber and XMM0-15 (XMM0-7 in 32-bit
// builds), inline in the caller and without a call. Enough after a body
// that is built for the base instruction set, with no AVX (so it cannot
// write the upper halves of the vector registers, ZMM16-31 or the mask
// registers), and that calls nothing outside the library: the AES routines.
// Every other body clears with call_scrubbed().
inline void clear_below_and_sse(size_t n) noexcept {
#if defined(__x86_64__)
    // The stack pointer moves down first, so that every store lands above
    // it: what lies below the stack pointer is no one's memory.
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\t"
        "sub %0, %%rsp\n\t"
        "mov %%rsp, %%rax\n\t"
        "lea (%%rsp, %0), %%rcx\n\t"
        "1:\n\t"
        "movups %%xmm0, (%%rax)\n\tmovups %%xmm0, 16(%%rax)\n\t"
        "movups %%xmm0, 32(%%rax)\n\tmovups %%xmm0, 48(%%rax)\n\t"
        "add $64, %%rax\n\tcmp %%rcx, %%rax\n\tjb 1b\n\t"
        "add %0, %%rsp\n\t"
        "pxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15\n\t"
        "xorl %%eax, %%eax\n\txorl %%ecx, %%ecx\n\txorl %%edx, %%edx\n\txorl %%esi, %%esi\n\t"
        "xorl %%edi, %%edi\n\txorl %%r8d, %%r8d\n\txorl %%r9d, %%r9d\n\txorl %%r10d, %%r10d\n\t"
        "xorl %%r11d, %%r11d"
        :
        : "r"(n)
        : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
          "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");
#elif defined(__i386__)
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\t"
        "sub %0, %%esp\n\t"
        "mov %%esp, %%eax\n\t"
        "lea (%%esp, %0), %%ecx\n\t"
        "1:\n\t"
        "movups %%xmm0, (%%eax)\n\tmovups %%xmm0, 16(%%eax)\n\t"
        "movups %%xmm0, 32(%%eax)\n\tmovups %%xmm0, 48(%%eax)\n\t"
        "add $64, %%eax\n\tcmp %%ecx, %%eax\n\tjb 1b\n\t"
        "add %0, %%esp\n\t"
        "pxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "xorl %%eax, %%eax\n\txorl %%ecx, %%ecx\n\txorl %%edx, %%edx"
        :
        : "r"(n)
        : "eax", "ecx", "edx", "cc", "memory" ZEMKM_XMM0_7_CLOBBERS);
#else
    clear_stack(n);
    clear_registers();
#endif
}

// Runs `body`, then clears with clear_below_and_sse(n): for bodies that
// meet its terms. `body` must not be inlined into it.
template <class R, class... P, class... A>
inline R call_scrubbed_sse(size_t n, R (*body)(P...), A... args) noexcept {
    const R result = body(args...);
    clear_below_and_sse(n);
    return result;
}

template <class... P, class... A>
inline void call_scrubbed_sse(size_t n, void (*body)(P...), A... args) noexcept {
    body(args...);
    clear_below_and_sse(n);
}

}  // namespace zemkm
