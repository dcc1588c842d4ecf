// The host's stand-in for the device-wide property service: one file per
// property in a directory shared by every process of the machine.
#pragma once

#include "platform/platform.h"

namespace zemkm::platform::host {

// The store's directory: $ZEMKM_PROPERTY_DIR when set (ignored in setuid
// programs), else the directory fixed at build time.
const char *property_dir();

// What property_get reads for a store or file that cannot be taken as a
// value: a text that matches no status string ('?' never starts one).
inline constexpr char kUnreadable[] = "?unreadable";

void property_get(const char *name, char value[kPropertyValueMax], const char *fallback);
// As platform.h says; the store is made when missing.
void property_set(const char *name, const char *value, const char *expected);

// An exclusive flock on the file "~lock" in the store (created, mode 0600,
// when missing; '~' never occurs in a property name), opened without
// following a link and taken only as a regular file of one link owned by the
// store's owner: a descriptor, or -1 when the store cannot be locked by this
// process (it may not write there, the lock file is something else) or when
// another holder has kept it for 50 ms. Unlocking closes the descriptor.
int property_lock();
void property_unlock(int handle);

#ifdef ZEMKM_TESTING
namespace testing {
// Calls `hook` (nullptr: none) at the named points of the store's writers:
// "store made" and "store mode set" while the store is made, "locked" once
// the lock is taken and "waiting" before each millisecond of waiting for it,
// "staged" once a value's staging file exists and "compared" once it is
// about to be renamed into place. A test may stop or kill the writer there.
void set_pause(void (*hook)(const char *point));
}  // namespace testing
#endif

}  // namespace zemkm::platform::host
