// free_DEK's zeroing reaches the memory although the buffer is released
// right after it: a classic dead store that an optimiser may delete.
//
// The check is made at the one place where the bytes can still be read
// legally, the entry of free(): this program defines free() itself, so the
// library's call to free resolves to it, and it copies the watched buffer
// before handing it to the C library. This program is linked against a
// shared library built from the library's sources with -O2 and link-time
// optimisation (see CMakeLists.txt), where the wipe helper can be inlined
// into free_DEK next to the call to free, and against the shipped library
// as configured.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "support/instrumented.h"
#include "zem_km.h"

// AddressSanitizer brings its own free(); so does valgrind, which also
// takes over the one defined here.
#if !ZEMKM_UNDER_ASAN && defined(__GLIBC__)
#define ZEMKM_OWN_FREE 1
#else
#define ZEMKM_OWN_FREE 0
#endif

#if ZEMKM_OWN_FREE
extern "C" void __libc_free(void *p) noexcept;

namespace {
void *volatile g_watched = nullptr;
unsigned char g_seen[ZEMKM_DEK_SIZE];
volatile int g_releases = 0;
}  // namespace

extern "C" void free(void *p) noexcept {
    if (p != nullptr && p == g_watched) {
        memcpy(g_seen, p, sizeof g_seen);
        g_releases = g_releases + 1;
    }
    __libc_free(p);
}
#endif

namespace {

class FreeDek : public ::testing::Test {
protected:
    void SetUp() override {
#if !ZEMKM_OWN_FREE
        GTEST_SKIP() << "needs to replace glibc's free(), and AddressSanitizer has its own";
#endif
        if (zemkm::test::under_valgrind()) GTEST_SKIP() << "valgrind replaces free() here too";
    }
#if ZEMKM_OWN_FREE
    // A DEK buffer full of key-like bytes, watched by free().
    static unsigned char *watched_dek() {
        auto *dek = static_cast<volatile unsigned char *>(alloc_DEK());
        for (size_t i = 0; i < ZEMKM_DEK_SIZE; ++i) dek[i] = static_cast<unsigned char>(0xA0 + i);
        g_watched = const_cast<unsigned char *>(dek);
        g_releases = 0;
        return const_cast<unsigned char *>(dek);
    }
#endif
};

// The watch sees the bytes as they are when the memory is released.
TEST_F(FreeDek, WatchSeesTheBytesAtRelease) {
#if ZEMKM_OWN_FREE
    unsigned char *dek = watched_dek();
    free(dek);
    ASSERT_EQ(g_releases, 1);
    for (size_t i = 0; i < ZEMKM_DEK_SIZE; ++i) EXPECT_EQ(g_seen[i], 0xA0 + i);
#endif
}

TEST_F(FreeDek, ReleasesZeroedMemory) {
#if ZEMKM_OWN_FREE
    unsigned char *dek = watched_dek();
    free_DEK(dek);
    ASSERT_EQ(g_releases, 1) << "free_DEK did not release through free()";
    for (size_t i = 0; i < ZEMKM_DEK_SIZE; ++i) EXPECT_EQ(g_seen[i], 0) << "byte " << i;
#endif
}

}  // namespace
