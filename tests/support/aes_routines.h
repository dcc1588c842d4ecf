// Each AES routine by name, and a fixture that runs a test once on each with
// the library switched to it.
#pragma once

#include <string>

#include "aes/aes.h"
#include "support/routines.h"

namespace zemkm::test {

// The routine of that name when this build and CPU have it, else nullptr.
inline const aes::Routines *aes_routine_named(const std::string &name) { return aes::Chosen::runnable(name.c_str()); }

inline const std::vector<std::string> kAesRoutineNames = routine_names<aes::Chosen>();

using OnEachAesRoutine = OnEach<aes::Chosen>;

#define ZEMKM_ON_EACH_AES_ROUTINE(suite) ZEMKM_ON_EACH(AesRoutines, suite, zemkm::aes::Chosen)

}  // namespace zemkm::test
