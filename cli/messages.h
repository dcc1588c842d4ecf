// Exit codes and the words for the library's results.
#pragma once

#include <string>
#include <utility>

#include "zem_km.h"

#define ZEMKM_CLI_TEXT(x) #x
#define ZEMKM_CLI_NUMBER(x) ZEMKM_CLI_TEXT(x)
// "4 to 32 bytes", from the library's own limits.
#define ZEMKM_CLI_PASSWORD_LIMITS \
    ZEMKM_CLI_NUMBER(ZEMKM_PASSWORD_MIN) " to " ZEMKM_CLI_NUMBER(ZEMKM_PASSWORD_MAX) " bytes"

namespace zemkm::cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitRefused = 1,   // wrong password or damaged record
    kExitUsage = 2,     // bad command line or unacceptable password
    kExitNotReady = 3,  // the module status is not ready
    kExitFailure = 4,   // files, devices, a record of the wrong size, anything else
};

// Ends the command: main prints the message and exits with the code. Thrown
// rather than exiting on the spot so that every secret buffer on the way is
// wiped as the stack unwinds.
struct Failure {
    Failure(int code, std::string text, std::string next = {}, bool again = false)
        : exit_code(code), message(std::move(text)), hint(std::move(next)), retry(again) {}

    int exit_code;
    std::string message;  // one line; escaped when printed
    std::string hint;     // a line of its own after it, when not empty
    bool retry = false;   // at a terminal, the answer may be given again
};

// `text` as it may reach a terminal: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 as \xHH, so that no name can send an escape
// sequence.
std::string shown(const std::string &text);

// One line for a library result code (ZEMKM_OK and ZEMKM_E_*).
const char *code_message(int code);
// The exit code for a library result code.
int exit_code_for(int code);
// The status string of a module status, from the library's exported
// variables; "unknown" for a value that has none.
const char *status_string(int status);
// Whether `value` is one of the five status strings.
bool is_status_string(const char *value);
// What integrity_check's result means.
const char *integrity_meaning(int result);
// The file that the integrity check reads: the path in the loaded library's
// path slot; a note in parentheses when that cannot be found.
std::string integrity_file();
// ZEMKM_E_ENTROPY with the device's name and what opening and reading it
// gives now: a device that reads now returned a seed that the health test
// refused.
std::string entropy_failure();

}  // namespace zemkm::cli
