// Each AES routine by name, and a fixture that runs a test once on each with
// the library switched to it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "aes/aes.h"
#include "zem_km_config.h"

namespace zemkm::test {

// The routine of that name ("bitsliced", "vpaes", "aesni") when this build
// and CPU have it, else nullptr.
inline const aes::Routines *aes_routine_named(const std::string &name) {
    if (name == "bitsliced") return &aes::kBitsliced;
#if ZEMKM_HAVE_VPAES
    if (name == "vpaes" && aes::cpu_has_vpaes()) return &aes::kVpaes;
#endif
#if ZEMKM_HAVE_AESNI
    if (name == "aesni" && aes::cpu_has_aesni()) return &aes::kAesni;
#endif
    return nullptr;
}

inline const std::string kAesRoutineNames[] = {"bitsliced", "vpaes", "aesni"};

class OnEachAesRoutine : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        routine_ = aes_routine_named(GetParam());
        if (routine_ == nullptr) GTEST_SKIP() << "no " << GetParam() << " routine in this build or on this CPU";
        aes::testing::use(routine_);
    }
    void TearDown() override { aes::testing::use(nullptr); }
    const aes::Routines &routine() const { return *routine_; }

private:
    const aes::Routines *routine_ = nullptr;
};

#define ZEMKM_ON_EACH_AES_ROUTINE(suite)                                                             \
    INSTANTIATE_TEST_SUITE_P(AesRoutines, suite, ::testing::ValuesIn(zemkm::test::kAesRoutineNames), \
                             [](const auto &p) { return p.param; })

}  // namespace zemkm::test
