// The status query: the gate of every password operation, which runs the
// power-up checks on a device's first query.
#pragma once

namespace zemkm::power_up {

// True when this process runs the library's code from another file than the
// sealed one, or from one that cannot be identified (see
// Ops::runs_from_other_file); found once, and from then on this process
// publishes nothing (status::refuse_publishing). Every call that may publish
// asks it first.
bool runs_other_file() noexcept;

// Reads the status property and returns this process's module status,
// running the self-tests and the integrity check first when the property
// has no value or reads "undefined" (0 when the module may be used). A
// process whose library code was loaded from another file than the sealed
// one gets 2 at every query, and reads and publishes nothing. A process
// whose run could not publish its outcome (the property still reads
// "undefined" after the write) keeps that outcome while the property reads
// so, and runs the checks again once it has read anything else.
int query() noexcept;

// Runs the self-tests and, if they pass, the integrity check, sets the
// module status from them and publishes it when `current_value` opens the
// write gate; in a process that runs another file than the sealed one, sets
// the status to 2 and does nothing else.
void all_checks(const char *current_value) noexcept;

#ifdef ZEMKM_TESTING
namespace testing {
// Makes the next query look again at the file this process runs from.
void forget_image() noexcept;
// Forgets an outcome kept because it could not be published.
void forget_kept_outcome() noexcept;
}  // namespace testing
#endif

}  // namespace zemkm::power_up
