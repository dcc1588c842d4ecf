// The routines of a family as the tests run them: by the names in the
// library's own list of the family (kRoutines beside each family's
// choice), each with the library switched to it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/choice.h"

namespace zemkm::test {

// The names of the routines that this build has, the preferred first.
template <class Chosen>
std::vector<std::string> routine_names() {
    std::vector<std::string> names;
    for (const auto &c : Chosen::kCandidates) names.emplace_back(c.table->name);
    return names;
}

// A test that runs once on each routine of the family that `Chosen` chooses
// from, with the library switched to it. It skips the routines that this
// CPU cannot run.
template <class Chosen>
class OnEach : public ::testing::TestWithParam<std::string> {
protected:
    using Routines = typename Chosen::Routines;

    void SetUp() override {
        routine_ = Chosen::runnable(GetParam().c_str());
        if (routine_ == nullptr) GTEST_SKIP() << "no " << GetParam() << " routine on this CPU";
        Chosen::use(routine_);
    }
    void TearDown() override { Chosen::use(nullptr); }
    const Routines &routine() const { return *routine_; }

private:
    const Routines *routine_ = nullptr;
};

// Instantiates `suite`, a test of OnEach<Chosen>, once on each routine's name.
#define ZEMKM_ON_EACH(prefix, suite, Chosen)                                                           \
    INSTANTIATE_TEST_SUITE_P(prefix, suite, ::testing::ValuesIn(zemkm::test::routine_names<Chosen>()), \
                             [](const auto &p) { return p.param; })

}  // namespace zemkm::test
