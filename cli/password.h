// Where passwords come from, and the checks they pass before the library
// sees them.
#pragma once

#include <functional>
#include <string>

#include "secret.h"

namespace zemkm::cli {

struct PasswordSource {
    enum Kind { kTerminal, kFile, kDescriptor };
    Kind kind = kTerminal;
    std::string path;    // kFile
    int fd = -1;         // kDescriptor
    std::string option;  // the option that gave it, for messages; empty: the terminal
};

// Refuses, with exit code 2, a password file or descriptor that is a
// terminal: read from there, the password would show as it is typed. Opens
// nothing but character devices, so a FIFO's writer is not disturbed.
void refuse_terminal_source(const PasswordSource &source);

// Checks a password that passed the length checks, against a record for
// instance; throws Failure, with `retry` set for a wrong password.
using Acceptance = std::function<void(const SecretBuffer &)>;

// Reads a password into `out` (its bytes, without terminator) and refuses,
// with exit code 2, none at all, one outside 4 to 32 bytes or one holding a
// NUL byte; `what` names it in messages ("the password"); `accept`, when
// given, checks it further. On the terminal the answer is not echoed, and
// with `confirm` it is asked twice and two different answers are refused,
// and an answer under the advised length draws a warning, never a refusal;
// every refusal but an ended input (Ctrl-D at either prompt, which ends the
// command) is reported and asked again, up to `tries` answers in all. A stop (Ctrl-Z, or SIGSTOP with echo turned on
// meanwhile) at the prompt restores the terminal, and on continuing echo
// goes off again and the prompt is shown again. From a file or descriptor it
// is the first line without its newline (and without one carriage return
// before it), read once, never again. Throws Failure.
void read_password(const PasswordSource &source, const std::string &prompt, bool confirm, const char *what,
                   SecretBuffer &out, const Acceptance &accept = {}, int tries = 1);

// Makes every signal whose default action ends the process (those not
// ignored already) restore the terminal and wipe the secrets first, and
// then end the process as it would have. Called once at start.
void guard_signals();

// Writes `password` into `out` as a NUL-terminated string, the writable copy
// that a library call consumes.
void password_copy(const SecretBuffer &password, SecretBuffer &out);

}  // namespace zemkm::cli
