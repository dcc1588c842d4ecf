#include "support/stack.h"

#include <pthread.h>
#include <string.h>
#include <sys/mman.h>

#include <stdexcept>

#include "support/instrumented.h"

namespace zemkm::test {

namespace {

constexpr size_t kStackSize = 256 * 1024;

// Calls `fn` below a frame of 32 KiB, so that the thread's own start and
// exit, which run above it, cannot overwrite what the call left behind.
[[gnu::noinline]] void run_deep(const std::function<void()> &fn) {
    unsigned char pad[32 * 1024];
    // The asm takes the array's address, so the frame must really hold it.
    __asm__ __volatile__("" : : "r"(pad) : "memory");
    fn();
    __asm__ __volatile__("" : : "r"(pad) : "memory");
}

void *trampoline(void *fn) {
    run_deep(*static_cast<const std::function<void()> *>(fn));
    return nullptr;
}

}  // namespace

std::vector<unsigned char> stack_after(const std::function<void()> &fn, const unsigned char **base) {
    void *mem = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::runtime_error("mmap failed");
    memset(mem, kStackPaint, kStackSize);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, mem, kStackSize);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()> *>(&fn));
    pthread_attr_destroy(&attr);
    if (rc == 0) pthread_join(thread, nullptr);
    const auto *p = static_cast<const unsigned char *>(mem);
    if (base != nullptr) *base = p;
    std::vector<unsigned char> stack(p, p + kStackSize);
    munmap(mem, kStackSize);
    if (rc != 0) throw std::runtime_error("pthread_create failed");
    return stack;
}

const char *stack_unsearchable() {
    if (ZEMKM_UNDER_ASAN) return "AddressSanitizer moves and poisons stack frames";
    if (under_valgrind()) return "valgrind reports reads of dead stack frames";
    return nullptr;
}

}  // namespace zemkm::test
