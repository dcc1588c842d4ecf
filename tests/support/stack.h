// A stack a test can search after a call: for showing that no secret
// outlives the call that used it.
#pragma once

#include <functional>
#include <vector>

namespace zemkm::test {

// The byte the stack is painted with before the call.
inline constexpr unsigned char kStackPaint = 0xA5;

// Runs `fn` on a fresh thread whose stack is painted memory of ours, below a
// deep frame, and returns that whole stack as the thread left it; `base`,
// when given, receives the address that the returned stack's first byte had.
std::vector<unsigned char> stack_after(const std::function<void()> &fn, const unsigned char **base = nullptr);

// Why a dead stack cannot be searched in this run (AddressSanitizer moves
// and poisons frames; valgrind reports every read of a dead one), or null.
const char *stack_unsearchable();

}  // namespace zemkm::test
