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
#if defined(__BIONIC__)
    // Bionic has no thread cancellation.
    NoCancel() noexcept = default;
#else
    NoCancel() noexcept { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~NoCancel() { (void)pthread_setcancelstate(previous_, &previous_); }

private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
#endif

public:
    NoCancel(const NoCancel &) = delete;
    NoCancel &operator=(const NoCancel &) = delete;
};

}  // namespace zemkm
