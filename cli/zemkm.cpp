// zemkm: password-protected DEKs in envelope records, from the command line.
// Built on the public C API only.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "files.h"
#include "hash/sha256.h"
#include "messages.h"
#include "password.h"
#include "secret.h"
#include "zem_km.h"
#ifdef ZEMKM_CLI_HOST_STORE
#include "platform/host_property.h"
#endif

namespace zemkm::cli {

namespace {

// Printed whole to standard output by --help. The password limits come from macros, but the rest
// is plain text: a change to kOptions, to kCommands, to the range in parse_tries or to
// kDefaultTries has to be carried over here by hand.
const char kUsage[] =
    "Usage: zemkm COMMAND [OPTIONS]\n"
    "       zemkm --help | --version\n"
    "\n"
    "Password-protected data encryption keys (DEKs) in 112-byte envelope records.\n"
    "\n"
    "Commands:\n"
    "  create FILE [--dek-out PATH] [--force]\n"
    "                 make a new random DEK and a record for it under a new password;\n"
    "                 --dek-out also writes the 32-byte DEK to PATH, else it is wiped\n"
    "  verify FILE    tell whether a password opens the record\n"
    "  open FILE (--dek-out PATH | --hex) [--force]\n"
    "                 recover the DEK into PATH, or print it in hex\n"
    "  passwd FILE    re-wrap the DEK under a new password, replacing FILE\n"
    "  inspect FILE   show magic, version, reserved bytes and salt; asks no password\n"
    "  status         the module status (the first query runs the power-up checks)\n"
    "  selftest       run every known-answer self-test; the PBKDF2 one queries the\n"
    "                 module status, so on a fresh store it runs the power-up checks\n"
    "                 and publishes their outcome for the whole device\n"
    "  integrity      check the library file against its trailer\n"
    "  benchmark      the AES and SHA-256 routines this CPU runs and the time of one\n"
    "                 unlock (verify_EDK) and of change_EDK, on a record in memory\n"
    "\n"
    "Passwords are " ZEMKM_CLI_PASSWORD_LIMITS
    ", no NUL; " ZEMKM_CLI_NUMBER(ZEMKM_PASSWORD_MIN) " is the format's floor, not advice:\n"
    "whoever holds a record can try one guess per unlock on each core (see\n"
    "benchmark), so choose 12 bytes or more (a new one shorter draws a warning).\n"
    "They are asked on the terminal without echo (Ctrl-D ends the command), twice\n"
    "for a new one, up to three times (--tries N) after a wrong or refused answer;\n"
    "or read once from the first line of a file or an open descriptor that is not\n"
    "a terminal (one \\r before its newline is dropped):\n"
    "  --password-file PATH, --password-fd N          the password (passwd: the current one)\n"
    "  --new-password-file PATH, --new-password-fd N  passwd's new password\n"
    "  --tries N                                      answers asked at the terminal,\n"
    "                                                 when a password is asked there\n"
    "\n"
    "Files are written atomically with mode 0600 and never replaced unless --force\n"
    "is given (create, open), and then only a regular file; the DEK never goes to\n"
    "the record's file. A file of exactly 112 bytes may be a record, the only\n"
    "wrapped copy of its DEK: create and open never replace one, even with --force;\n"
    "remove it first to replace it on purpose. --dek-out - writes the 32 raw bytes\n"
    "to standard output unless it is a terminal. passwd checks the current password\n"
    "first, leaves FILE as it was when anything fails, keeps its owner, group and\n"
    "mode, replaces a symbolic link's target, and refuses a record with more than\n"
    "one name.\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  wrong password or damaged record\n"
    "  2  usage: no or unknown command, bad option, unacceptable password\n"
    "  3  module not ready\n"
    "  4  other failure: files, devices, a record of the wrong size\n";

// One bit each, so that a command's accepted options and the options already seen both fit in an
// unsigned mask. For example verify accepts kPassword | kTries, which is 8 + 32 = 40.
enum OptionFlag : unsigned {
    kDekOut = 1,
    kHex = 2,
    kForce = 4,
    kPassword = 8,
    kNewPassword = 16,
    kTries = 32,
};

// One accepted spelling of an option. Several spellings may carry the same flag, and they then
// exclude each other on one command line.
struct KnownOption {
    const char *name;
    OptionFlag flag;
    bool takes_value;
};

// The -file and -fd forms of a password share a flag, which is how parse refuses --password-file
// together with --password-fd: the second one finds its bit already set.
constexpr KnownOption kOptions[] = {
    {"--dek-out", kDekOut, true},
    {"--hex", kHex, false},
    {"--force", kForce, false},
    {"--password-file", kPassword, true},
    {"--password-fd", kPassword, true},
    {"--new-password-file", kNewPassword, true},
    {"--new-password-fd", kNewPassword, true},
    {"--tries", kTries, true},
};

// Used when --tries is absent. It applies to each password asked, so passwd allows three answers
// for the current one and three more for the new one.
constexpr int kDefaultTries = 3;

// The parsed command line, filled by parse and read-only afterwards. A password source that no
// option touched stays at its default kind, the terminal.
struct Args {
    const char *command = "";
    std::vector<std::string> files;
    // Without a value when --dek-out was not given. It never holds an empty string, because parse
    // refuses an empty option value.
    std::optional<std::string> dek_out;
    bool hex = false;
    bool force = false;
    int tries = kDefaultTries;
    // Kept apart from the number because --tries 3 equals the default, and check_combination must
    // still see that it was given.
    bool tries_given = false;
    PasswordSource password;
    PasswordSource new_password;

    // --dek-out -: the DEK goes to standard output.
    bool dek_to_stdout() const { return dek_out && *dek_out == "-"; }
    // This and dek_to_stdout are both false when --dek-out is absent, so neither is the negation
    // of the other. Only the exact text - means standard output; ./- names a file.
    bool dek_to_file() const { return dek_out && *dek_out != "-"; }
};

// One row of the command table: the exact number of FILE arguments, the mask of accepted
// OptionFlag bits, and the function to run, which returns the exit code or throws Failure.
struct Command {
    const char *name;
    size_t files;
    unsigned options;
    int (*run)(const Args &);
};

// Returns the Failure instead of throwing it, so that the throw stands at the call and the reader
// sees the flow end there. main prints the hint on a line of its own.
Failure usage_error(const std::string &message) {
    return Failure{kExitUsage, message, "Run 'zemkm --help' for the commands and options."};
}

// Indexed by a value from 0 to 15; shared by hex and print_hex.
constexpr char kHexDigits[] = "0123456789abcdef";

// Two lowercase digits a byte, high half first: 0x3f gives "3f". The result is an ordinary string
// that nothing wipes, so it suits the salt and reserved bytes; a DEK goes through print_hex.
std::string hex(const unsigned char *data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kHexDigits[data[i] >> 4];
        out += kHexDigits[data[i] & 15];
    }
    return out;
}

// Puts a value in double quotes with everything but plain printable ASCII escaped, so that control
// bytes in a property cannot act on the terminal. A newline comes out as \x0a.
std::string quoted(const char *value, size_t size) {
    std::string out = "\"";
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        // The quote and the backslash are escaped too, otherwise a value holding them could be
        // mistaken for the closing quote or for an escape.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Exactly a backslash, an x, two digits and the terminating NUL. The unsigned type of
            // c keeps it at two digits: a negative char would print as ffffff80.
            char esc[5];
            (void)snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out + "\"";
}

// Has the same form as the text property_value gives for a readable value, because run_status
// compares the two as strings.
std::string quoted_status(int status) {
    const char *s = status_string(status);
    return quoted(s, strlen(s));
}

// What the status property holds, as the library reads it.
struct PropertyValue {
    // At most one of the three flags below is set. None set means a value that was read but is not
    // one of the status strings.
    std::string text;         // for messages
    bool none = false;        // no value
    bool status = false;      // one of the five status strings
    bool unreadable = false;  // a store or file that cannot be read as a value
};

#ifdef ZEMKM_CLI_HOST_STORE
// Read through the library's own store code.
PropertyValue property_value(int) {
    char value[platform::kPropertyValueMax] = {};
    platform::host::property_get(KM_FIPS_PROPERTY_NAME, value, "");
    PropertyValue v;
    v.none = value[0] == '\0';
    // An unreadable store is reported through a special value rather than an error, so it has to
    // be told apart before the text is quoted or taken for a status.
    v.unreadable = strcmp(value, platform::host::kUnreadable) == 0;
    v.text = v.none ? "(no value)" : v.unreadable ? "(unreadable)" : quoted(value, strlen(value));
    v.status = !v.none && !v.unreadable && is_status_string(value);
    return v;
}
#else
// In this build the property is not read separately: its text is derived from the status the
// library returned, so the two cannot differ.
PropertyValue property_value(int status) {
    PropertyValue v;
    v.text = quoted_status(status);
    v.status = true;
    return v;
}
#endif

// For messages that need the text alone, without the flags.
std::string property_text(int status) { return property_value(status).text; }

// Builds the failure for any status but ready, giving both the status number and what the property
// holds. The path of the library file is added only for an integrity error, where that file is
// what was checked.
Failure not_ready(int status) {
    std::string message = std::string(code_message(ZEMKM_E_NOT_READY)) + ": status " + std::to_string(status) + ", " +
                          KM_FIPS_PROPERTY_NAME + " is " + property_text(status);
    if (status == ZEMKM_STATUS_ERROR_INTEGRITY) message += "; the integrity check reads " + integrity_file();
    return Failure{kExitNotReady, message};
}

// Whether the record's header is the standard one (magic, version, zero
// reserved bytes); the library reads none of it.
bool standard_header(const Record &edk);

// 112 bytes of anything: a record with one odd field is more likely a
// damaged record than this.
bool looks_like_record(const Record &edk);

// Shared by the warning in tries_for and the failure in run_inspect, so that both describe the
// same file in the same words.
std::string not_a_record(const std::string &file) {
    return file + " does not look like an envelope record: neither its magic nor its version is standard";
}

// At a terminal, a file that does not look like a record is said to be so
// before the prompt, and the password is asked once.
int tries_for(const Args &args, const std::string &file, const Record &edk) {
    // A file or descriptor is read once whatever the number is, so args.tries passes through
    // unchanged. For a doubtful file at the terminal, asking again would suggest that the password
    // was at fault.
    if (args.password.kind != PasswordSource::kTerminal || looks_like_record(edk)) return args.tries;
    (void)fprintf(stderr, "zemkm: warning: %s; the password is asked once\n", shown(not_a_record(file)).c_str());
    return 1;
}

// Turns a library return code into a Failure for the caller to throw. The two codes that need more
// than a fixed text come first: a module that is not ready reports its status, and an entropy
// failure has its own explanation.
Failure library_failure(const std::string &file, int code, const Record *edk = nullptr) {
    if (code == ZEMKM_E_NOT_READY) return not_ready(get_fips_status());
    if (code == ZEMKM_E_ENTROPY) return Failure{kExitFailure, file + ": " + entropy_failure()};
    Failure failure{exit_code_for(code), file + ": " + code_message(code)};
    // This one code stands for a wrong password as well as a damaged record. A caller that passes
    // edk gets the hint about the header, which points towards damage; without edk the hint is
    // left out.
    if (code == ZEMKM_E_MAC) {
        failure.retry = true;  // at a terminal, another answer may open it
        if (edk != nullptr && !standard_header(*edk)) failure.message += "; the header is not standard";
    }
    return failure;
}

// Asked before any password, so that nobody types one for nothing.
void require_ready() {
    // The query may itself run the power-up checks, when it is the first one.
    const int status = get_fips_status();
    if (status != ZEMKM_STATUS_READY) throw not_ready(status);
}

void print_secret(const SecretBuffer &text) {
    (void)fflush(stdout);  // what was printed before comes first; errors show at exit
    // Written with write rather than stdio, whose buffer would keep a copy of the key that is not
    // wiped. A pipe may take part of the data, so the loop goes on from done.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        // A signal that arrives before any byte was written is not an error, so the same piece is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 ends the loop as well, since repeating it could go on forever without
        // progress.
        if (n <= 0) throw Failure{kExitFailure, std::string("cannot write the DEK: ") + strerror(errno)};
        done += static_cast<size_t>(n);
    }
}

// The DEK in hex, built in a secret buffer rather than a std::string.
void print_hex(const SecretBuffer &dek) {
    // A DEK of 32 bytes needs 64 digits and a newline, 65 bytes of the 128 available. Anything
    // over 63 bytes would not fit.
    SecretBuffer text;
    for (size_t i = 0; i < dek.size(); ++i) {
        text.data()[2 * i] = static_cast<unsigned char>(kHexDigits[dek.data()[i] >> 4]);
        text.data()[2 * i + 1] = static_cast<unsigned char>(kHexDigits[dek.data()[i] & 15]);
    }
    text.data()[2 * dek.size()] = '\n';
    // The size is set after the digits are written: resize keeps the first n bytes and wipes those
    // after them, so called with a smaller n it would erase digits.
    text.resize(2 * dek.size() + 1);
    print_secret(text);
}

// --dek-out -: refused before any password when standard output is a
// terminal, where raw key bytes would be shown.
void check_dek_stdout(const Args &args) {
    // With no --dek-out or with a path there is nothing to check here, and --hex may then be
    // combined with the path.
    if (!args.dek_to_stdout()) return;
    if (args.hex) throw usage_error("--dek-out - and --hex both write to standard output; give one");
    if (isatty(STDOUT_FILENO))
        throw usage_error(std::string("--dek-out - writes the 32 raw bytes to standard output, which is a terminal; "
                                      "redirect it, or ") +
                          (strcmp(args.command, "open") == 0 ? "print the DEK in hex with --hex"
                                                             : "write the DEK to a file with --dek-out PATH"));
}

// A line about what was done: on standard output, unless that carries the DEK.
FILE *report_stream(const Args &args) { return args.hex || args.dek_to_stdout() ? stderr : stdout; }

// ---------------------------------------------------------------------------

int run_create(const Args &args) {
    // The order matters: every refusal that needs no password comes first, then the prompt, then
    // the library call, then both files, and standard output last.
    const std::string &file = args.files[0];
    check_dek_stdout(args);
    // Both directories are opened now: every later step works in them.
    const Place record_place(file);
    std::optional<Place> key_place;
    // The place is built in the optional only when a path was given; key_place being set is the
    // test for a DEK file from here on.
    if (args.dek_to_file()) key_place.emplace(*args.dek_out, "--dek-out - for standard output");
    // However spelt: ./, dir/../, a linked directory, a hard link.
    if (key_place && one_file(record_place, *key_place))
        throw usage_error("the record and the DEK cannot go to the same file");
    // These checks come before the prompt so that an existing file is refused before a password
    // has been typed twice.
    check_output(record_place, args.force);
    if (key_place) check_output(*key_place, args.force);
    require_ready();

    SecretBuffer password, consumed, dek;
    read_password(args.password, "New password for " + shown(file) + ": ", true, "the password", password, {},
                  args.tries);
    // The library call consumes the string it is given, so it gets a terminated copy and password
    // stays as it was read.
    password_copy(password, consumed);
    Record edk = {};
    // Sets the size that StagedFile and print_secret use later; the library is handed a bare
    // pointer and cannot set it.
    dek.resize(ZEMKM_DEK_SIZE);
    const int rc = create_EDK(dek.data(), edk.data(), consumed.chars());
    if (rc != ZEMKM_OK) throw library_failure(file, rc);

    StagedFile record(record_place, edk.data(), edk.size());
    std::optional<StagedFile> key;
    // Both files are staged before either is committed, so that a failure to stage the DEK is met
    // while no record is in place yet.
    if (key_place) key.emplace(*key_place, dek.data(), dek.size());
    // The record goes first. Should the DEK file fail after it, the DEK can still be recovered
    // from the record; the other way round could leave a DEK without its wrapped copy.
    record.commit(args.force);
    FILE *report = report_stream(args);
    (void)fprintf(report, "%s: new record written\n", shown(file).c_str());
    if (key) {
        try {
            key->commit(args.force);
        } catch (Failure &failure) {
            // Caught by reference and thrown on with a bare throw, so the added words reach main
            // in the same object.
            failure.message += "; the record was written and zemkm open recovers its DEK";
            throw;
        }
        (void)fprintf(report, "%s: DEK written\n", shown(*args.dek_out).c_str());
    }
    // Last, so that the DEK reaches standard output only once its record is written.
    if (args.dek_to_stdout()) print_secret(dek);
    return kExitOk;
}

int run_verify(const Args &args) {
    const std::string &file = args.files[0];
    // A missing or wrongly sized file should stop the command before the module is queried and
    // before a password is asked.
    const Record edk = read_record(Place(file));
    require_ready();
    const int tries = tries_for(args, file, edk);

    SecretBuffer password;
    read_password(
        args.password, "Password for " + shown(file) + ": ", false, "the password", password,
        [&](const SecretBuffer &answer) {
            // Made anew for each answer, since verify_EDK consumes it, and wiped when the lambda
            // returns or throws.
            SecretBuffer consumed;
            password_copy(answer, consumed);
            const int rc = verify_EDK(edk.data(), consumed.chars());
            // For a wrong password the failure carries retry, which lets read_password ask again.
            // Other failures leave retry unset and end the command at once.
            if (rc != ZEMKM_OK) throw library_failure(file, rc, &edk);
        },
        tries);
    printf("%s: the password opens the record\n", shown(file).c_str());
    return kExitOk;
}

int run_open(const Args &args) {
    const std::string &file = args.files[0];
    // --hex and --dek-out PATH may be given together, and both are then served; only the absence
    // of both is refused here.
    if (!args.dek_out && !args.hex) throw usage_error("open needs --dek-out PATH or --hex");
    check_dek_stdout(args);
    const Place record_place(file);
    std::optional<Place> key_place;
    if (args.dek_to_file()) key_place.emplace(*args.dek_out, "--hex or --dek-out - for standard output");
    // Compared as places rather than as text, so another spelling of the record's path is caught
    // too. --force does not lift this.
    if (key_place && one_file(record_place, *key_place)) throw usage_error("the DEK cannot replace its own record");
    if (key_place) check_output(*key_place, args.force);
    const Record edk = read_record(record_place);
    require_ready();
    const int tries = tries_for(args, file, edk);

    SecretBuffer password, dek;
    read_password(
        args.password, "Password for " + shown(file) + ": ", false, "the password", password,
        [&](const SecretBuffer &answer) {
            SecretBuffer consumed;
            password_copy(answer, consumed);
            // Set again for each answer. When read_password returns, dek holds what the accepted
            // answer produced.
            dek.resize(ZEMKM_DEK_SIZE);
            // Decrypting is itself the password check. A verify_EDK beforehand would derive the
            // key twice and double the wait for each answer.
            const int rc = decrypt_EDK(dek.data(), edk.data(), consumed.chars());
            if (rc != ZEMKM_OK) throw library_failure(file, rc, &edk);
        },
        tries);

    if (key_place) {
        // The file comes before any output of the DEK: if the commit fails, the exception leaves
        // the function and nothing is printed.
        StagedFile(*key_place, dek.data(), dek.size()).commit(args.force);
        // With --hex, standard output carries the DEK alone.
        (void)fprintf(report_stream(args), "%s: DEK written\n", shown(*args.dek_out).c_str());
    }
    if (args.hex) print_hex(dek);
    if (args.dek_to_stdout()) print_secret(dek);
    return kExitOk;
}

int run_passwd(const Args &args) {
    const std::string &file = args.files[0];
    // Through a symbolic link, the target is replaced, in its own directory.
    const RecordFile record = read_record_file(file);
    // A second name would go on opening with the old password.
    if (record.st.st_nlink > 1)
        throw Failure{kExitFailure, record.place.path() + " has " + std::to_string(record.st.st_nlink) +
                                        " names (hard links): the others would keep the old password; "
                                        "nothing was changed"};
    require_ready();
    const int tries = tries_for(args, file, record.record);

    // The current password is checked before the new one is asked.
    SecretBuffer old_password, new_password, old_consumed, new_consumed, dek;
    // The buffers above and the one in the lambda take 6 of the 16 slots of the secret region at
    // the same time. A buffer beyond the last free slot aborts the process, so count them before
    // adding more.
    read_password(
        args.password, "Current password for " + shown(file) + ": ", false, "the current password", old_password,
        [&](const SecretBuffer &answer) {
            SecretBuffer consumed;
            password_copy(answer, consumed);
            const int rc = verify_EDK(record.record.data(), consumed.chars());
            if (rc != ZEMKM_OK) throw library_failure(file, rc, &record.record);
        },
        tries);
    read_password(args.new_password, "New password for " + shown(file) + ": ", true, "the new password", new_password,
                  {}, args.tries);
    // Separate copies again, because change_EDK consumes both strings.
    password_copy(old_password, old_consumed);
    password_copy(new_password, new_consumed);
    // The file is replaced only once the new record is complete.
    Record changed = record.record;
    // change_EDK also hands out the DEK. It is not used here, but it needs a secret buffer to land
    // in so that it is wiped on return.
    dek.resize(ZEMKM_DEK_SIZE);
    // Works on the copy in changed; the record as read stays untouched in memory, and the file
    // stays as it is until commit_over.
    const int rc = change_EDK(dek.data(), changed.data(), old_consumed.chars(), new_consumed.chars());
    if (rc != ZEMKM_OK) throw library_failure(file, rc);
    // The stat taken when the record was read goes to both steps, so staging and replacement work
    // from the same view of the old file.
    StagedFile(record.place, changed.data(), changed.size(), &record.st).commit_over(record.st);
    // Names the target as well when FILE was a symbolic link, since the file that changed is then
    // not the one named on the command line.
    if (record.linked)
        printf("%s: password changed in its target %s\n", shown(file).c_str(), shown(record.place.path()).c_str());
    else printf("%s: password changed\n", shown(file).c_str());
    return kExitOk;
}

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters: 01 02
// 00 00 gives 0x0201, which is 513. The casts come before the shifts because a byte of 0x80 or
// more shifted by 24 would not fit an int.
uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// True only if all the reserved bytes are zero; one other byte is enough to make the header
// non-standard.
bool reserved_zero(const Record &edk) {
    const unsigned char *reserved = edk.data() + ZEMKM_EDK_RESERVED_OFFSET;
    bool zero = true;
    for (size_t i = 0; i < ZEMKM_EDK_RESERVED_SIZE; ++i) zero = zero && reserved[i] == 0;
    return zero;
}

// Needs all three fields, whereas looks_like_record is content with magic or version. A record
// with the right magic and an odd version therefore looks like a record but is not standard.
bool standard_header(const Record &edk) {
    return le32(edk.data() + ZEMKM_EDK_MAGIC_OFFSET) == ZEMKM_EDK_MAGIC &&
           le32(edk.data() + ZEMKM_EDK_VERSION_OFFSET) == ZEMKM_EDK_VERSION && reserved_zero(edk);
}

// Two damaged fields are needed before a file is doubted, so a single flipped byte in the header
// does not cost the user the repeated prompts.
bool looks_like_record(const Record &edk) {
    return le32(edk.data() + ZEMKM_EDK_MAGIC_OFFSET) == ZEMKM_EDK_MAGIC ||
           le32(edk.data() + ZEMKM_EDK_VERSION_OFFSET) == ZEMKM_EDK_VERSION;
}

// neverused
int run_inspect(const Args &args) {
    const std::string &file = args.files[0];
    // Nothing here needs the module to be ready or a password: the fields shown are stored in
    // clear, so the command also works while the module refuses its operations.
    const Record edk = read_record(Place(file));
    const uint32_t magic = le32(edk.data() + ZEMKM_EDK_MAGIC_OFFSET);
    const uint32_t version = le32(edk.data() + ZEMKM_EDK_VERSION_OFFSET);
    const bool zero = reserved_zero(edk);
    // The capitals make a deviating field stand out in a column of otherwise equal words.
    auto mark = [](bool ok) { return ok ? "standard" : "NOT standard"; };

    printf("record:   %s (112 bytes)\n", shown(file).c_str());
    printf("magic:    0x%08x (%s)\n", static_cast<unsigned>(magic), mark(magic == ZEMKM_EDK_MAGIC));
    printf("version:  %u (%s)\n", static_cast<unsigned>(version), mark(version == ZEMKM_EDK_VERSION));
    printf("reserved: %s (%s)\n",
           zero ? "all zero" : hex(edk.data() + ZEMKM_EDK_RESERVED_OFFSET, ZEMKM_EDK_RESERVED_SIZE).c_str(),
           mark(zero));
    printf("salt:     %s\n", hex(edk.data() + ZEMKM_EDK_SALT_OFFSET, ZEMKM_SALT_SIZE).c_str());
    // The fields are printed before this refusal, so a file that is no record still shows what it
    // holds. The command then ends with exit code 4, where a merely odd header ends with 0.
    if (!looks_like_record(edk)) {
        printf("header:   not an envelope record's: neither magic nor version is standard\n");
        throw Failure{kExitFailure, not_a_record(file)};
    }
    if (standard_header(edk)) printf("header:   standard\n");
    else
        printf(
            "header:   not standard; the library reads none of magic, version and reserved, so the "
            "record may still open\n");
    return kExitOk;
}

#ifdef ZEMKM_CLI_HOST_STORE
// Why nothing was published: the store is missing or not writable here.
std::string unpublished_reason(const char *dir) {
    // The tests run from the outside in, and the first that fails is the answer: st means
    // something only after stat succeeded, and write permission matters only for a directory.
    struct stat st = {};
    if (stat(dir, &st) != 0) return std::string("the store ") + dir + " cannot be reached: " + strerror(errno);
    if (!S_ISDIR(st.st_mode)) return std::string("the store ") + dir + " is not a directory";
    if (access(dir, W_OK) != 0) return std::string("this user may not write to the store ") + dir;
    // Left over when the store looks usable: then the checks themselves did not get as far as
    // publishing.
    return "the checks did not finish (out of descriptors or memory, or interrupted)";
}

// Whether the store, or the property's file in it, is closed to this user.
bool store_closed(const char *dir) {
    // Only a permission error counts as closed. A missing store or file gives another errno and so
    // returns false, and run_status then describes the value instead.
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES;
    // O_NONBLOCK keeps the open from waiting for a writer should a FIFO stand at that name.
    const int file = openat(fd, KM_FIPS_PROPERTY_NAME, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Taken before either close, which may change errno.
    const bool closed = file < 0 && errno == EACCES;
    if (file >= 0) (void)close(file);
    (void)close(fd);
    return closed;
}

// For a published error whose cause this process's own checks do not find,
// what they find instead; empty otherwise.
std::string foreign_error(int status) {
    // Repeats in this process the check that the published status blames. If it passes here, the
    // error must come from elsewhere; if it fails here too, the result is empty and run_status
    // adds no such note.
    if (status == ZEMKM_STATUS_ERROR_INTEGRITY && integrity_check() == ZEMKM_INTEGRITY_OK)
        return "this file passes its integrity check";
    // The PBKDF2 test is not in this list: it can answer that the module is not ready, which with
    // an error published would say nothing about the routine. The && stops at the first test that
    // fails.
    if (status == ZEMKM_STATUS_ERROR_SELFTEST && ZEMKM_SHA2_selftest() == ZEMKM_SELFTEST_PASS &&
        ZEMKM_HMAC_SHA256_selftest() == ZEMKM_SELFTEST_PASS && ZEMKM_aes_selftest() == ZEMKM_SELFTEST_PASS &&
        ZEMKM_PRNG_selftest() == ZEMKM_SELFTEST_PASS)
        return "this process passes the self-tests";
    return "";
}
#endif

int run_status(const Args &) {
    // Queried before the property is read: the first query runs the power-up checks, and the
    // property then shows their outcome.
    const int status = get_fips_status();
    const PropertyValue value = property_value(status);
    printf("module status:   %s (%d)\n", status_string(status), status);
    printf("status property: %s is %s\n", KM_FIPS_PROPERTY_NAME, value.text.c_str());
#ifdef ZEMKM_CLI_HOST_STORE
    const char *dir = platform::host::property_dir();
    printf("property store:  %s\n", shown(dir).c_str());
    // The order of the branches matters. No value and a closed store are explained first, then a
    // value that is no status; only after that can the text be compared with the status of this
    // process.
    if (value.none) {
        printf("not published:   %s; each process runs the checks again at its first query\n",
               shown(unpublished_reason(dir)).c_str());
    } else if (value.unreadable && store_closed(dir)) {
        printf(
            "note:            this user may not read the store (its permissions): this user's processes "
            "refuse the password operations; the device-wide status is what a user who may read it sees\n");
    } else if (!value.status) {
        // Also reached for an unreadable value when the store is open to this user, which is why
        // the text has two forms.
        const std::string what =
            value.unreadable ? "the property cannot be read as a value" : value.text + " is not a status value";
        printf("note:            %s: every process refuses the password operations until the device restarts\n",
               what.c_str());
    } else if (status != ZEMKM_STATUS_READY && value.text != quoted_status(status)) {
        // Refused without a look at the store: a copy of the library other
        // than the sealed file (see get_fips_status).
        printf(
            "note:            this process loaded another copy of the library than the file that the integrity "
            "check reads; it refuses, and publishes nothing\n");
    } else if (status != ZEMKM_STATUS_READY) {
        // Empty when this process finds the same error itself; the line about another process is
        // then left out.
        const std::string foreign = foreign_error(status);
        if (!foreign.empty()) printf("note:            published by another process or copy; %s\n", foreign.c_str());
        printf("note:            a published error lasts until the device restarts; it is kept in %s/%s\n",
               shown(dir).c_str(), KM_FIPS_PROPERTY_NAME);
    }
#endif
    if (status == ZEMKM_STATUS_ERROR_INTEGRITY) printf("library file:    %s\n", shown(integrity_file()).c_str());
    // The exit code follows the module status alone. A ready module whose status was not published
    // still gives 0, with the note as the only sign.
    return status == ZEMKM_STATUS_READY ? kExitOk : kExitNotReady;
}

// A result from 1 to cases is the number of the failing case: 3 of 7 gives "FAIL (case 3 of 7)".
// Zero, negative or larger numbers are reported as unexpected.
std::string case_failure(int result, int cases) {
    if (result >= 1 && result <= cases)
        return "FAIL (case " + std::to_string(result) + " of " + std::to_string(cases) + ")";
    return "FAIL (unexpected result " + std::to_string(result) + ")";
}

std::string sha256_failure(int result) {
    return result == ZEMKM_SELFTEST_SHA256_ABC ? "FAIL (the \"abc\" case)" : case_failure(result, 1);
}

// Names the direction and key size for the known results; any other number falls to case_failure,
// with the last named constant as the upper bound.
std::string aes_failure(int result) {
    switch (result) {
        case ZEMKM_SELFTEST_AES_ENCRYPT_128: return "FAIL (encryption, 128-bit key)";
        case ZEMKM_SELFTEST_AES_ENCRYPT_192: return "FAIL (encryption, 192-bit key)";
        case ZEMKM_SELFTEST_AES_ENCRYPT_256: return "FAIL (encryption, 256-bit key)";
        case ZEMKM_SELFTEST_AES_DECRYPT_128: return "FAIL (decryption, 128-bit key)";
        case ZEMKM_SELFTEST_AES_DECRYPT_192: return "FAIL (decryption, 192-bit key)";
        case ZEMKM_SELFTEST_AES_DECRYPT_256: return "FAIL (decryption, 256-bit key)";
        default: return case_failure(result, ZEMKM_SELFTEST_AES_DECRYPT_256);
    }
}

// This test has two kinds of failure: a negative result is a library error code with its own text,
// a positive one is a case number.
std::string prng_failure(int result) {
    return result < 0 ? std::string("FAIL: ") + code_message(result) : case_failure(result, ZEMKM_SELFTEST_PRNG_CASES);
}

// A module that is not ready means that the test did not run, which is worded differently from a
// failure and, in run_selftest, gives a different exit code.
std::string pbkdf_failure(int result) {
    return result == ZEMKM_E_NOT_READY ? "not run: " + not_ready(get_fips_status()).message
                                       : std::string("FAIL: ") + code_message(result);
}

int run_selftest(const Args &) {
    // Each test brings its own translation of a failing result, because the numbers mean different
    // things from one test to the next.
    struct Test {
        const char *name;
        int (*run)();
        std::string (*failure)(int);
    };
    static const Test kTests[] = {
        {"SHA-256", ZEMKM_SHA2_selftest, sha256_failure},
        {"HMAC-SHA256", ZEMKM_HMAC_SHA256_selftest, [](int r) { return case_failure(r, ZEMKM_SELFTEST_HMAC_CASES); }},
        {"AES", ZEMKM_aes_selftest, aes_failure},
        {"X9.31 generator", ZEMKM_PRNG_selftest, prng_failure},
        {"PBKDF2", pbkdf_selftest, pbkdf_failure},
    };
    int exit_code = kExitOk;
    for (const Test &test : kTests) {
        // All tests run even after one has failed, so that the list shown is complete.
        const int result = test.run();
        printf("%-16s %s\n", test.name, result == ZEMKM_SELFTEST_PASS ? "pass" : test.failure(result).c_str());
        // A failure outranks a module that is not ready. If AES fails, the code is 4, and a PBKDF2
        // test that then cannot run leaves it at 4; with no failure before it, the code becomes 3.
        if (result == ZEMKM_E_NOT_READY && exit_code == kExitOk) exit_code = kExitNotReady;
        else if (result != ZEMKM_SELFTEST_PASS && result != ZEMKM_E_NOT_READY) exit_code = kExitFailure;
    }
    return exit_code;
}

// Runs the check directly and does not ask for a ready module, so it can be used to look into an
// integrity error. Any result but OK gives exit code 4.
int run_integrity(const Args &) {
    const int result = integrity_check();
    printf("integrity check: %d, %s\n", result, integrity_meaning(result));
    printf("library file:    %s\n", shown(integrity_file()).c_str());
    return result == ZEMKM_INTEGRITY_OK ? kExitOk : kExitFailure;
}

// ---------------------------------------------------------------------------
// benchmark

// This process's CPU time in seconds: a loaded machine does not lengthen it.
double cpu_seconds() {
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Whole seconds plus nanoseconds: 2 s and 500000000 ns give 2.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The median time of `call`, run at least `least` times and for at least
// half a second of CPU time, or until it fails (returns false).
template <class Call>
double median_seconds(int least, Call call) {
    std::vector<double> times;
    double total = 0;
    // Both conditions must be met. Calls of 200 ms stop after the 5 asked for, at one second in
    // all; calls of 10 ms go on to about 50 to fill the half second.
    while (static_cast<int>(times.size()) < least || total < 0.5) {
        const double start = cpu_seconds();
        const bool ok = call();
        // Recorded before the result is looked at, so that times is not empty at the end even when
        // the first call fails.
        times.push_back(cpu_seconds() - start);
        total += times.back();
        if (!ok) break;
    }
    std::sort(times.begin(), times.end());
    // The middle one of an odd count, the upper of the two middle ones of an even count: index 2
    // of 5, index 3 of 6. After a failure the caller checks rc and does not use the number.
    return times[times.size() / 2];
}

// This and the next are 22 and 26 bytes long, within the limits of 4 to 32 that passwords must
// keep. They protect nothing but a record that exists in memory for the length of the command.
constexpr char kBenchPassword[] = "a benchmark's password";
constexpr char kBenchNewPassword[] = "another benchmark password";

int run_benchmark(const Args &) {
    // As at any use: the first query on the device runs the power-up checks.
    require_ready();
    printf("module status:   ready; the power-up checks ran at the first status query, as at any use\n");
    // The command's own copy of the choice that the library makes, from the
    // same sources on the same CPU.
    printf("AES routine:     %s\n", aes::Chosen::get().name);
    // The name only tells which routine was chosen; the times below come from the library's own
    // calls.
    printf("SHA-256 routine: %s\n", sha256::Chosen::get().name);

    Record edk = {};
    SecretBuffer dek, password, new_password;
    dek.resize(ZEMKM_DEK_SIZE);
    // Each call consumes its passwords: a fresh copy every time.
    auto copy = [](SecretBuffer &buffer, const char *text) {
        // The buffer is reused for every run, so it is emptied first. The terminating NUL is
        // copied and counted in the size, as the library takes a C string, and the returned
        // pointer stays valid as long as the buffer lives.
        buffer.clear();
        memcpy(buffer.data(), text, strlen(text) + 1);
        buffer.resize(strlen(text) + 1);
        return buffer.chars();
    };
    int rc = create_EDK(dek.data(), edk.data(), copy(password, kBenchPassword));
    if (rc != ZEMKM_OK) throw library_failure("the benchmark's record", rc);
    // The lambda leaves its code in rc, captured by reference, because median_seconds only learns
    // whether the call succeeded.
    const double verify = median_seconds(5, [&] {
        rc = verify_EDK(edk.data(), copy(password, kBenchPassword));
        return rc == ZEMKM_OK;
    });
    if (rc != ZEMKM_OK) throw library_failure("the benchmark's record", rc);
    const double change = median_seconds(3, [&] {
        // change_EDK rewrites the record it is given. Without a fresh copy the second run would
        // meet a record under the new password, and the old one would no longer open it.
        Record rewrapped = edk;
        rc = change_EDK(dek.data(), rewrapped.data(), copy(password, kBenchPassword),
                        copy(new_password, kBenchNewPassword));
        return rc == ZEMKM_OK;
    });
    if (rc != ZEMKM_OK) throw library_failure("the benchmark's record", rc);
    printf("verify_EDK:      %.2f ms (one unlock: a PBKDF2 derivation of 4096 iterations and the MAC)\n", verify * 1e3);
    printf("change_EDK:      %.2f ms (two derivations: the current password and the new)\n", change * 1e3);
    // The inverse of one unlock in seconds: 20 ms gives 50 guesses per second. verify itself is in
    // seconds; only the printed times are scaled to milliseconds.
    printf("guesses:         %.0f per second per core against a record of 4096 iterations\n", 1 / verify);
    printf("measured:        CPU time of one core, the median of repeated calls on a record in memory\n");
    return kExitOk;
}

// The single list of commands, searched by run. The mask decides what parse accepts, so a new
// option has to be added both to kOptions and to the rows that allow it.
constexpr Command kCommands[] = {
    {"create", 1, kDekOut | kForce | kPassword | kTries, run_create},
    {"verify", 1, kPassword | kTries, run_verify},
    {"open", 1, kDekOut | kHex | kForce | kPassword | kTries, run_open},
    {"passwd", 1, kPassword | kNewPassword | kTries, run_passwd},
    {"inspect", 1, 0, run_inspect},
    {"status", 0, 0, run_status},
    {"selftest", 0, 0, run_selftest},
    {"integrity", 0, 0, run_integrity},
    {"benchmark", 0, 0, run_benchmark},
};

// Checks the number only, not whether the descriptor is open. strtol accepts an empty string as 0
// and may return a long beyond int, hence the tests for both; errno catches what does not even fit
// a long.
int parse_fd(const std::string &option, const std::string &value) {
    char *end = nullptr;
    errno = 0;
    const long fd = strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX)
        throw usage_error(option + " needs a descriptor number, not '" + value + "'");
    return static_cast<int>(fd);
}

// Follows the same pattern as parse_fd. Zero is refused because at least one answer must be read.
int parse_tries(const std::string &value) {
    char *end = nullptr;
    errno = 0;
    const long n = strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || n < 1 || n > 100)
        throw usage_error("--tries needs a number of answers from 1 to 100, not '" + value + "'");
    return static_cast<int>(n);
}

// The kind is taken from the ending of the option's name, so a new password option must end in -fd
// exactly when its value is a descriptor number. The name is kept for messages.
PasswordSource source_of(const std::string &option, const std::string &value) {
    PasswordSource source;
    source.option = option;
    if (option.ends_with("-fd")) {
        source.kind = PasswordSource::kDescriptor;
        source.fd = parse_fd(option, value);
    } else {
        source.kind = PasswordSource::kFile;
        source.path = value;
    }
    return source;
}

// Options that would do nothing in what was asked are refused, as those that
// do not apply to the command are.
void check_combination(const Args &args) {
    // new_password counts for passwd alone. In other commands it keeps its default kind, the
    // terminal, and without the name test verify --password-file F --tries 5 would be let through.
    const bool asks = args.password.kind == PasswordSource::kTerminal ||
                      (strcmp(args.command, "passwd") == 0 && args.new_password.kind == PasswordSource::kTerminal);
    if (args.tries_given && !asks)
        throw usage_error(
            "--tries counts answers at the terminal, and " +
            (strcmp(args.command, "passwd") == 0 ? std::string("neither password is") : "the password is not") +
            " asked there");
    // The last condition leaves open without any destination to run_open, whose message about the
    // missing option is the more useful one.
    if (args.force && strcmp(args.command, "open") == 0 && !args.dek_to_file() && (args.hex || args.dek_to_stdout()))
        throw usage_error(std::string("--force replaces an existing --dek-out PATH; it does nothing for ") +
                          (args.hex ? "--hex" : "--dek-out -"));
    // Before any prompt: a terminal given as a password file would show it.
    refuse_terminal_source(args.password);
    // When no option set it, this is the terminal source and passes, so the call needs no test for
    // the command.
    refuse_terminal_source(args.new_password);
}

// Reads the arguments after the command name and returns them complete or throws a usage error.
// Options and files may be mixed in any order until a -- appears.
Args parse(const Command &command, int argc, char **argv) {
    Args args;
    args.command = command.name;
    unsigned seen = 0;
    bool options_end = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone - and an empty argument are taken as files, as is everything after --, so a file
        // whose name starts with a dash can be given there.
        if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
            args.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        // Split at the first = sign, so --dek-out=a=b has the value a=b. Without one, eq is npos
        // and substr returns the whole argument.
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const KnownOption *option = std::find_if(std::begin(kOptions), std::end(kOptions),
                                                 [&](const KnownOption &o) { return name == o.name; });
        if (option == std::end(kOptions)) throw usage_error("unknown option " + name);
        // Unknown, not applicable and repeated are tested in this order, so the message names the
        // most basic mistake.
        if ((command.options & option->flag) == 0) throw usage_error(name + " does not apply to " + command.name);
        if ((seen & option->flag) != 0) throw usage_error(name + " repeats or contradicts an earlier option");
        seen |= option->flag;
        std::string value;
        if (option->takes_value) {
            // The separate form takes the next argument whatever it looks like and advances i past
            // it: in --dek-out --hex the path is --hex.
            if (eq != std::string::npos) value = arg.substr(eq + 1);
            else if (i + 1 < argc) value = argv[++i];
            else throw usage_error(name + " needs a value");
            if (value.empty()) throw usage_error(name + " needs a value");
        } else if (eq != std::string::npos) {
            throw usage_error(name + " takes no value");
        }
        switch (option->flag) {
            case kDekOut: args.dek_out = value; break;
            case kHex: args.hex = true; break;
            case kForce: args.force = true; break;
            case kPassword: args.password = source_of(name, value); break;
            case kNewPassword: args.new_password = source_of(name, value); break;
            case kTries:
                // The range is checked here, so the commands can rely on a number from 1 to 100.
                args.tries = parse_tries(value);
                args.tries_given = true;
                break;
        }
    }
    // Counted after the loop because files may stand before, between or after the options. The
    // commands rely on it when they read files[0].
    if (args.files.size() != command.files) {
        if (command.files == 0) throw usage_error(std::string(command.name) + " takes no file");
        throw usage_error(std::string(command.name) + " needs exactly one FILE");
    }
    // Done last, when all options are known, since it looks at how they combine.
    check_combination(args);
    return args;
}

// Looks at the whole line before anything is parsed, so zemkm open --help works without a FILE.
// The bare word help counts only in the command's place, which leaves it usable as a file name.
bool asks_help(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        // What follows -- is a file name, even if it reads --help.
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
    }
    return argc > 1 && strcmp(argv[1], "help") == 0;
}

int run(int argc, char **argv) {
    // The two guards come before any argument is read, so that they are in force before a command
    // can ask for a password.
    keep_secrets_in_process();
    guard_signals();
    if (asks_help(argc, argv)) {
        (void)fputs(kUsage, stdout);
        return kExitOk;
    }
    // Recognised only in the command's place, unlike --help; after a command it is an unknown
    // option.
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        if (argc > 2) throw usage_error(std::string("--version takes no arguments, not '") + argv[2] + "'");
        printf("zemkm %s\n", ZEMKM_VERSION_STRING);
        return kExitOk;
    }
    if (argc < 2) throw usage_error("no command given");
    // parse runs as the argument of the call, so the whole line has been accepted before the
    // command does anything.
    for (const Command &command : kCommands)
        if (strcmp(argv[1], command.name) == 0) return command.run(parse(command, argc, argv));
    throw usage_error(std::string("unknown command '") + argv[1] + "'");
}

}  // namespace

}  // namespace zemkm::cli

// Turns every outcome into an exit code and a message on standard error.
int main(int argc, char **argv) {
    using namespace zemkm::cli;
    int exit_code;
    // Catching here also makes sure that the stack unwinds, which runs the destructors that wipe
    // the secret buffers; an exception nobody catches may end the process without them.
    try {
        exit_code = run(argc, argv);
    } catch (const Failure &failure) {
        (void)fprintf(stderr, "zemkm: %s\n", shown(failure.message).c_str());
        if (!failure.hint.empty()) (void)fprintf(stderr, "%s\n", failure.hint.c_str());
        exit_code = failure.exit_code;
    } catch (const std::exception &e) {
        (void)fprintf(stderr, "zemkm: %s\n", e.what());
        // Errors from the standard library, such as a failed allocation, carry no exit code of
        // their own and count as other failures.
        exit_code = kExitFailure;
    }
    // Standard output is buffered, so a full disk or closed pipe may show only now. It turns a
    // success into exit code 4, but an error already found keeps its own code.
    if (fflush(stdout) != 0 && exit_code == kExitOk) {
        (void)fprintf(stderr, "zemkm: cannot write the output: %s\n", strerror(errno));
        exit_code = kExitFailure;
    }
    return exit_code;
}
