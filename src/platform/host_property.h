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
void property_set(const char *name, const char *value);

// An exclusive flock on the file "~lock" in the store (created, mode 0600,
// when missing; '~' never occurs in a property name): a descriptor, or -1
// when the store cannot be locked by this process, for instance when it may
// not write there, or when another holder has kept it for two seconds.
// Unlocking closes the descriptor.
int property_lock();
void property_unlock(int handle);

}  // namespace zemkm::platform::host
