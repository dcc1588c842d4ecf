// The library file that the integrity check reads.
#pragma once

#include <stddef.h>

namespace zemkm::module {

// The path slot: a marker, then the path, NUL-padded. The install step
// rewrites the path in the installed file (before sealing it), so the slot
// must be read through library_path(), never folded at compile time.
inline constexpr char kPathMarker[16] = "zemkm-lib-path:";
inline constexpr size_t kPathCapacity = 512;

struct PathSlot {
    char marker[sizeof kPathMarker];
    char path[kPathCapacity];
};

const char *library_path() noexcept;

}  // namespace zemkm::module
