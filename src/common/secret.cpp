#include "common/secret.h"

#include <string.h>

namespace zemkm {

void wipe(void *p, size_t n) noexcept {
    if (p == nullptr || n == 0) return;
    memset(p, 0, n);
    // The compiler must assume the asm reads the zeroed memory, so it cannot
    // drop the memset as a dead store.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

bool equal_ct(const void *a, const void *b, size_t n) noexcept {
    const volatile unsigned char *x = static_cast<const volatile unsigned char *>(a);
    const volatile unsigned char *y = static_cast<const volatile unsigned char *>(b);
    unsigned diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned>(x[i] ^ y[i]);
    return diff == 0;
}

}  // namespace zemkm
