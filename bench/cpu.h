// The CPU that a benchmark run measures: every figure holds for it only.
#pragma once

#include <cpuid.h>
#include <string.h>

struct Cpu {
    char model[49];
    unsigned family;
    bool sha;    // the SHA extensions
    bool shani;  // and what the library's SHA-extension routine needs beside them
};

inline Cpu this_cpu() {
    Cpu cpu{};
    unsigned a = 0, b = 0, c = 0, d = 0;
    bool ssse3_sse41 = false;
    if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
        // The extended family counts only above base family 15.
        const unsigned base = (a >> 8) & 0xf;
        cpu.family = base == 0xf ? base + ((a >> 20) & 0xff) : base;
        ssse3_sse41 = (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        cpu.sha = (b & bit_SHA) != 0;
    }
    cpu.shani = cpu.sha && ssse3_sse41;
    if (__get_cpuid_max(0x80000000, nullptr) >= 0x80000004) {
        unsigned brand[12];
        for (unsigned i = 0; i < 3; ++i) {
            __get_cpuid(0x80000002 + i, &brand[4 * i], &brand[4 * i + 1], &brand[4 * i + 2], &brand[4 * i + 3]);
        }
        memcpy(cpu.model, brand, sizeof brand);
    }
    const char *m = cpu.model;
    while (*m == ' ') ++m;
    memmove(cpu.model, m, strlen(m) + 1);
    if (cpu.model[0] == '\0') strcpy(cpu.model, "(no brand string)");
    return cpu;
}
