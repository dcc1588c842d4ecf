// Clearing what a call leaves on the stack and in the registers after it.
//
// Code that handles secrets holds them where the compiler puts them: in
// registers, and spilled into its frames when the registers run out. The
// holders of secret.h wipe what the code names; these helpers clear the
// rest once the code has returned.
#pragma once

#include <stddef.h>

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

}  // namespace zemkm
