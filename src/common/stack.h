// Clearing what a call leaves on the stack and in the registers after it.
//
// Code that handles secrets holds them where the compiler puts them: in
// registers, and spilled into its frames when the registers run out. The
// holders of secret.h wipe what the code names; these helpers clear the
// rest once the code has returned.
#pragma once

#include <stddef.h>

#include <type_traits>

// The registers that a call may clobber and that may hold data, one list of
// each kind per architecture; every clearing block is built from them. The
// general registers are those that the calling convention does not preserve,
// each as (its full name, its 32-bit name).
// clang-format off
#if defined(__x86_64__)
#define ZEMKM_GENERAL_REGISTERS(X) \
    X(rax, eax) X(rcx, ecx) X(rdx, edx) X(rsi, esi) X(rdi, edi) X(r8, r8d) X(r9, r9d) X(r10, r10d) X(r11, r11d)
#define ZEMKM_XMM_REGISTERS(X) \
    X(xmm0) X(xmm1) X(xmm2) X(xmm3) X(xmm4) X(xmm5) X(xmm6) X(xmm7) \
    X(xmm8) X(xmm9) X(xmm10) X(xmm11) X(xmm12) X(xmm13) X(xmm14) X(xmm15)
// The AVX-512 registers beyond the ZMM halves of XMM0-15.
#define ZEMKM_ZMM_REGISTERS(X) \
    X(zmm16) X(zmm17) X(zmm18) X(zmm19) X(zmm20) X(zmm21) X(zmm22) X(zmm23) \
    X(zmm24) X(zmm25) X(zmm26) X(zmm27) X(zmm28) X(zmm29) X(zmm30) X(zmm31)
#elif defined(__i386__)
#define ZEMKM_GENERAL_REGISTERS(X) X(eax, eax) X(ecx, ecx) X(edx, edx)
#define ZEMKM_XMM_REGISTERS(X) X(xmm0) X(xmm1) X(xmm2) X(xmm3) X(xmm4) X(xmm5) X(xmm6) X(xmm7)
#define ZEMKM_ZMM_REGISTERS(X)
#endif
#define ZEMKM_MASK_REGISTERS(X) X(k0) X(k1) X(k2) X(k3) X(k4) X(k5) X(k6) X(k7)
// clang-format on

// The pieces of the clearing blocks, from those lists.
#define ZEMKM_ZERO_GENERAL(full, low) "xorl %%" #low ", %%" #low "\n\t"
#define ZEMKM_ZERO_XMM(r) "pxor %%" #r ", %%" #r "\n\t"
#define ZEMKM_ZERO_ZMM(r) "vpxord %%" #r ", %%" #r ", %%" #r "\n\t"
#define ZEMKM_ZERO_MASK(r) "kxorw %%" #r ", %%" #r ", %%" #r "\n\t"
#define ZEMKM_CLOBBER_GENERAL(full, low) , #full
#define ZEMKM_CLOBBER(r) , #r

// A 32-bit build for the base instruction set has no XMM registers for the
// compiler to name or to keep values in: the clearing code clobbers them
// unnamed there.
#if defined(__x86_64__) || defined(__SSE__)
#define ZEMKM_XMM_CLOBBERS ZEMKM_XMM_REGISTERS(ZEMKM_CLOBBER)
#else
#define ZEMKM_XMM_CLOBBERS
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

// The registers that a body may leave data in once it has returned.
enum class Registers : unsigned char {
    // The general registers that a call may clobber and XMM0-15 (XMM0-7 in
    // 32-bit builds): all that a body can write when it is built without AVX
    // (so it cannot reach the upper halves of the vector registers, ZMM16-31
    // or the mask registers) and calls nothing outside the library. These and
    // the stack just below the entry are cleared inline, without a call.
    kSse,
    // Every register that clear_registers() zeroes: for any other body.
    kAll,
};

// What an entry clears after a body it runs: the stack below its own frame
// that the body's frames reach, with room to spare (a multiple of 64, at
// least 64, at most kMaxStackClear), and the registers the body may leave
// data in. Each routine family's table and each path that runs no routine
// of its own declares one; the tests measure the depths against what the
// bodies use.
struct Clearing {
    size_t depth;
    Registers registers;
};

// A body whose own frames reach `outer` and that runs a routine declaring
// `inner` below them.
constexpr Clearing operator+(const Clearing &outer, const Clearing &inner) noexcept {
    return {outer.depth + inner.depth, outer.registers > inner.registers ? outer.registers : inner.registers};
}

// Zeroes the `n` bytes (a multiple of 64, at least 64) just below the stack
// pointer and the registers of Registers::kSse, inline in the caller and
// without a call.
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
        "add %0, %%rsp\n\t" ZEMKM_XMM_REGISTERS(ZEMKM_ZERO_XMM) ZEMKM_GENERAL_REGISTERS(ZEMKM_ZERO_GENERAL)
        :
        : "r"(n)
        : "cc", "memory" ZEMKM_GENERAL_REGISTERS(ZEMKM_CLOBBER_GENERAL) ZEMKM_XMM_CLOBBERS);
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
        "add %0, %%esp\n\t" ZEMKM_XMM_REGISTERS(ZEMKM_ZERO_XMM) ZEMKM_GENERAL_REGISTERS(ZEMKM_ZERO_GENERAL)
        :
        : "r"(n)
        : "cc", "memory" ZEMKM_GENERAL_REGISTERS(ZEMKM_CLOBBER_GENERAL) ZEMKM_XMM_CLOBBERS);
#else
    clear_stack(n);
    clear_registers();
#endif
}

namespace detail {

// `body` in a frame of its own, never merged into its caller's.
template <auto body, class... A>
__attribute__((noinline)) auto own_frame(A... args) noexcept {
    return body(args...);
}

// `body` one frame further down, below a spacer, so that every byte its
// frames use lies in what clear_stack(n) from the caller overwrites.
template <auto body, class... A>
__attribute__((noinline)) auto spaced(A... args) noexcept {
    unsigned char spacer[64];
    __asm__ __volatile__("" : : "r"(spacer) : "memory");  // it takes its room in the frame
    return own_frame<body, A...>(args...);
}

}  // namespace detail

// Runs `body(args...)`, then clears what `c` declares: the stack the body's
// frames used and the registers it may have left data in. What an exported
// operation that handled secrets does before it returns; only the result
// survives.
template <auto body, class... A>
inline auto call_scrubbed(const Clearing &c, A... args) noexcept {
    constexpr bool kVoid = std::is_void_v<decltype(body(args...))>;
    if (c.registers == Registers::kSse) {
        if constexpr (kVoid) {
            detail::own_frame<body, A...>(args...);
            clear_below_and_sse(c.depth);
            return;
        } else {
            const auto result = detail::own_frame<body, A...>(args...);
            clear_below_and_sse(c.depth);
            return result;
        }
    }
    if constexpr (kVoid) {
        detail::spaced<body, A...>(args...);
        clear_stack(c.depth);
        clear_registers();
    } else {
        const auto result = detail::spaced<body, A...>(args...);
        clear_stack(c.depth);
        clear_registers();
        return result;
    }
}

}  // namespace zemkm
