// The choice of a routine family's table by what the CPU offers: each family
// lists its tables, the preferred first, with the features each one needs;
// the first that this CPU has is chosen on first use, never at load time.
// Not secret-dependent: the choice depends only on the CPU.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/cpu.h"

namespace zemkm {

template <class Table>
struct Candidate {
    const Table *table;
    uint32_t needs;  // bits of cpu::Feature; 0 for the routine that runs everywhere
    // Further bits that the CPU must have for the routine to be chosen, not
    // to run: the cores it is written for. 0 for none.
    uint32_t chosen_on = 0;

    bool runs() const noexcept { return cpu::has(needs); }
    bool fits() const noexcept { return cpu::has(needs | chosen_on); }
};

// `kList`: a family's candidates, ending with one that needs nothing.
template <class Table, const auto &kList>
class Choice {
    static_assert(kList[sizeof kList / sizeof kList[0] - 1].needs == 0 &&
                      kList[sizeof kList / sizeof kList[0] - 1].chosen_on == 0,
                  "the last routine must run everywhere");

public:
    using Routines = Table;
    static constexpr const auto &kCandidates = kList;

    // The chosen table. Racing first uses choose alike, and the tables are
    // constants, so relaxed accesses suffice.
    static const Table &get() noexcept {
        const Table *t = __atomic_load_n(&chosen_, __ATOMIC_RELAXED);
        if (t == nullptr) {
            t = first_that_fits();
            __atomic_store_n(&chosen_, t, __ATOMIC_RELAXED);
        }
        return *t;
    }

    // The table of that name when this build has it and this CPU runs it
    // (chosen here or not), else nullptr.
    static const Table *runnable(const char *name) noexcept {
        for (const Candidate<Table> &c : kList)
            if (strcmp(c.table->name, name) == 0) return c.runs() ? c.table : nullptr;
        return nullptr;
    }

#ifdef ZEMKM_TESTING
    // Makes get() return `t` from now on; nullptr chooses afresh.
    static void use(const Table *t) noexcept { __atomic_store_n(&chosen_, t, __ATOMIC_RELAXED); }
#endif

private:
    static const Table *first_that_fits() noexcept {
        const Candidate<Table> *c = kList;
        while (!c->fits()) ++c;  // stops at the last one at the latest: it runs everywhere
        return c->table;
    }

    static constinit inline const Table *chosen_ = nullptr;
};

}  // namespace zemkm
