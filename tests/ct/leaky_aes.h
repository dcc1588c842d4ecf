// A table routine for AES that leaks its key and data through its memory
// indices: what the constant-time check must report.
#pragma once

#include "aes/aes.h"

namespace zemkm::test {

extern const aes::Routines kLeakyTable;

}  // namespace zemkm::test
