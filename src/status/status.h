// The module status word of this process and the property that mirrors it.
#pragma once

#include "platform/platform.h"

namespace zemkm::status {

int status() noexcept;
void set_status(int s) noexcept;

using PropertyValue = char[platform::kPropertyValueMax];

// Reads the status property (default "undefined") into `value`.
void read_property(PropertyValue value) noexcept;

// The status that a property value stands for: 0, 2, 3 or 4 for "ready" and
// the error strings, 1 for "undefined", -1 for anything else.
int status_of(const char *value) noexcept;

// True when the write gate is open: `value` is "undefined" or "ready".
bool may_publish(const char *value) noexcept;

// Every write below holds the store's writer lock from its read of the
// property to its write (where the platform has one: see platform.h), and
// holds off thread cancellation meanwhile. Where a write rests on a value
// read under the lock, its "ready" is written only if the property still
// reads that value: a writer held up past the lock's wait never writes
// "ready" over an error published meanwhile.

// When `current_value` (the property as last read; may be null) opens the
// write gate, writes the string of this process's status into the property
// (nothing for 1 or an unlisted status).
void publish(const char *current_value) noexcept;

// Reads the property, sets this process's status to `s`, then publishes it
// under the write rule: an error already published stays.
void set_and_publish(int s) noexcept;

// Sets the status to `outcome`, the result of power-up checks that ran
// after the property read `current_value`, and publishes it as publish()
// does; but "ready" is written only if the property, read again, still
// opens the write gate: otherwise the value found there is kept and its
// status (if it names one) becomes this process's. Returns the status set.
int publish_checks(int outcome, const char *current_value) noexcept;

}  // namespace zemkm::status
