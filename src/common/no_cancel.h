// Holding off thread cancellation while the library is in the middle of
// something that must not be left half-done: a lock held, a descriptor open,
// the power-up runner's word taken. A cancel that arrives meanwhile is acted
// on at the caller's next cancellation point after the scope.
#pragma once

#if !defined(__BIONIC__)
#include <pthread.h>
#endif

namespace zemkm {

class NoCancel {
public:
    NoCancel() noexcept {
#if !defined(__BIONIC__)  // Bionic has no thread cancellation
        (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_);
#endif
    }
    ~NoCancel() {
#if !defined(__BIONIC__)
        (void)pthread_setcancelstate(previous_, &previous_);
#endif
    }
    NoCancel(const NoCancel &) = delete;
    NoCancel &operator=(const NoCancel &) = delete;

private:
    [[maybe_unused]] int previous_ = 0;
};

}  // namespace zemkm
