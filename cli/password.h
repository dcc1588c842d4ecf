// Where passwords come from, and the checks they pass before the library
// sees them.
#pragma once

#include <string>

#include "secret.h"

namespace zemkm::cli {

struct PasswordSource {
    enum Kind { kTerminal, kFile, kDescriptor };
    Kind kind = kTerminal;
    std::string path;  // kFile
    int fd = -1;       // kDescriptor
};

// Reads a password into `out` (its bytes, without terminator) and refuses,
// with exit code 2, one outside 4 to 32 bytes or holding a NUL byte; `what`
// names it in messages ("the password"). On the terminal the answer is not
// echoed, and with `confirm` it is asked twice and two different answers are
// refused; a stop (Ctrl-Z) at the prompt restores the terminal, and on
// continuing echo goes off again and the prompt is shown again. From a file
// or descriptor it is the first line without its newline (and without one
// carriage return before it). Throws Failure.
void read_password(const PasswordSource &source, const std::string &prompt, bool confirm, const char *what,
                   SecretBuffer &out);

// Makes every signal whose default action ends the process (those not
// ignored already) restore the terminal and wipe the secrets first, and
// then end the process as it would have. Called once at start.
void guard_signals();

// Writes `password` into `out` as a NUL-terminated string, the writable copy
// that a library call consumes.
void password_copy(const SecretBuffer &password, SecretBuffer &out);

}  // namespace zemkm::cli
