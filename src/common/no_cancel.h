// Holding off thread cancellation while the library is in the middle of
// something that must not be left half-done: a lock held, a descriptor open,
// the power-up runner's word taken. A cancel that arrives meanwhile is acted
// on at the caller's next cancellation point after the scope.
#pragma once

#include <signal.h>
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

// Cancellation and the asynchronous signals held off, where a descriptor or
// the store's lock is held: a handler that left by longjmp would leave the
// lock taken or the descriptor open for good. A signal that arrives
// meanwhile is delivered when the scope ends. The signals of a fault stay
// open: blocked, they would kill the process.
class NoSignals {
public:
    NoSignals() noexcept {
        sigset_t held;
        (void)sigfillset(&held);
        constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
        for (const int s : kFaults) (void)sigdelset(&held, s);
        (void)pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~NoSignals() { (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    NoSignals(const NoSignals &) = delete;
    NoSignals &operator=(const NoSignals &) = delete;

private:
    const NoCancel no_cancel_;
    sigset_t previous_;
};

}  // namespace zemkm
