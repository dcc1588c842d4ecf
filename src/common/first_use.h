// A table of routines chosen on first use by the CPU's features, never at
// load time: nothing runs before the first call that needs it.
#pragma once

namespace zemkm {

template <class Table, const Table *(*Choose)() noexcept>
class FirstUse {
public:
    // The chosen table. Racing first uses choose alike, and the tables are
    // constants, so relaxed accesses suffice.
    const Table &get() noexcept {
        const Table *t = __atomic_load_n(&chosen_, __ATOMIC_RELAXED);
        if (t == nullptr) {
            t = Choose();
            __atomic_store_n(&chosen_, t, __ATOMIC_RELAXED);
        }
        return *t;
    }

    // For the tests: makes get() return `t` from now on; nullptr chooses
    // afresh.
    void use(const Table *t) noexcept { __atomic_store_n(&chosen_, t, __ATOMIC_RELAXED); }

private:
    const Table *chosen_ = nullptr;
};

}  // namespace zemkm
