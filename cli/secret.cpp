#include "secret.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace zemkm::cli {

namespace {

constexpr size_t kSlots = 16;
constexpr size_t kRegionSize = 4096;
static_assert(kSlots * SecretBuffer::kCapacity <= kRegionSize);

// A static page rather than the heap: it cannot fail to be allocated, and
// nothing else ever shares its pages.
alignas(kRegionSize) unsigned char g_region[kRegionSize];
bool g_used[kSlots];
bool g_prepared = false;

void prepare_region() {
    if (g_prepared) return;
    g_prepared = true;
    (void)mlock(g_region, sizeof g_region);  // may be refused: RLIMIT_MEMLOCK
#ifdef MADV_DONTDUMP
    (void)madvise(g_region, sizeof g_region, MADV_DONTDUMP);
#endif
    (void)atexit(wipe_all_secrets);  // without it, each buffer is still wiped on its own
}

}  // namespace

void wipe_all_secrets() { wipe(g_region, sizeof g_region); }

void keep_secrets_in_process() {
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit none = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
}

SecretBuffer::SecretBuffer() {
    prepare_region();
    for (size_t i = 0; i < kSlots; ++i) {
        if (g_used[i]) continue;
        g_used[i] = true;
        data_ = g_region + i * kCapacity;
        return;
    }
    // A fixed handful of buffers is all the commands use.
    wipe_all_secrets();
    (void)fputs("zemkm: internal error: out of secret buffers\n", stderr);
    abort();
}

SecretBuffer::~SecretBuffer() {
    wipe(data_, kCapacity);
    g_used[(data_ - g_region) / kCapacity] = false;
}

void SecretBuffer::resize(size_t n) {
    if (n > kCapacity) abort();
    wipe(data_ + n, kCapacity - n);
    size_ = n;
}

void SecretBuffer::clear() {
    wipe(data_, kCapacity);
    size_ = 0;
}

}  // namespace zemkm::cli
