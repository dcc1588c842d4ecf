// The module status word of this process and the property that mirrors it.
#pragma once

#include "platform/platform.h"

namespace zemkm::status {

int status() noexcept;
void set_status(int s) noexcept;

// Once called, nothing is published by this process again: it runs
// another copy of the library than the sealed file. The publishing calls
// below then only set the status where they set one.
void refuse_publishing() noexcept;
bool publishing_refused() noexcept;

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
// holds off thread cancellation and asynchronous signals meanwhile. Each
// reads the property under the lock, and writes "ready" only when that value
// opens the write gate, and only if the property still reads it: a writer
// held up past the lock's wait never writes "ready" over an error published
// meanwhile. An error is written whatever is there.

// When `current_value` (the property as the caller last read it; may be
// null) opens the write gate, writes the string of this process's status
// into the property (nothing for 1 or an unlisted status).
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

#ifdef ZEMKM_TESTING
namespace testing {
// Lets this process publish again, as at load.
void forget_refusal() noexcept;
}  // namespace testing
#endif

}  // namespace zemkm::status
