// The status query: the gate of every password operation, which runs the
// power-up checks on a device's first query.
#pragma once

namespace zemkm::power_up {

// Reads the status property and returns this process's module status,
// running the self-tests and the integrity check first when the property
// has no value or reads "undefined" (0 when the module may be used).
int query() noexcept;

// Runs the self-tests and, if they pass, the integrity check, sets the
// module status from them and publishes it when `current_value` opens the
// write gate.
void all_checks(const char *current_value) noexcept;

}  // namespace zemkm::power_up
