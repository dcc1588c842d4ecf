// The library file that the integrity check reads.
#pragma once

#include <stddef.h>

namespace zemkm::power_up {

// The path slot: a marker, then the path, NUL-padded. The install step
// rewrites the path in the installed file (before sealing it), so the slot
// must be read through library_path(), never folded at compile time.
// A macro, not a constant, so that debug information holds no second copy.
#define ZEMKM_PATH_MARKER "zemkm-lib-path:"
inline constexpr size_t kPathMarkerSize = sizeof ZEMKM_PATH_MARKER;
inline constexpr size_t kPathCapacity = 512;

struct PathSlot {
    char marker[kPathMarkerSize];
    char path[kPathCapacity];
};

// External linkage, so that debug information records its address rather
// than a copy of its bytes: the install step must find exactly one slot.
extern const PathSlot kLibraryPathSlot;

const char *library_path() noexcept;

// The body passes through this much stack at a time: the check allocates
// nothing, whatever the size of the file, and a chunk of 8 KiB keeps the
// reads few (a 1 KiB chunk made the first query half again as slow).
inline constexpr size_t kReadChunk = 8192;

struct Integrity {
    int code;  // ZEMKM_INTEGRITY_OK or the first failure, a ZEMKM_INTEGRITY_* result
    // The file could not be opened or read for a reason of the moment (out
    // of descriptors or memory, interrupted, would block), not because of
    // what it holds: no verdict on the file.
    bool transient;
};

// Checks the library file against its trailer.
Integrity check_library_file() noexcept;

}  // namespace zemkm::power_up
