// Whether a memory tool owns the stack or the heap of this program: tests
// that read dead frames or replace free() cannot run under one.
#pragma once

#include <stdlib.h>
#include <string.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ZEMKM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEMKM_UNDER_ASAN 1
#endif
#endif
#ifndef ZEMKM_UNDER_ASAN
#define ZEMKM_UNDER_ASAN 0
#endif

namespace zemkm::test {

inline bool under_valgrind() {
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND) return true;
#endif
    // Without the header: valgrind preloads its own objects.
    const char *preload = getenv("LD_PRELOAD");
    return preload != nullptr && strstr(preload, "vgpreload") != nullptr;
}

// The CPU model a user-mode emulator runs this program on, as the emulated
// test presets name it (ZEMKM_EXPECT_CPU), or null on the real CPU.
inline const char *emulated_cpu() {
    const char *model = getenv("ZEMKM_EXPECT_CPU");
    return model != nullptr && model[0] != '\0' ? model : nullptr;
}

}  // namespace zemkm::test
