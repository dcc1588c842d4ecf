#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zemkm::test {

// One scripted answer of the entropy device: `result` > 0 delivers `bytes`
// (result == bytes.size()), 0 is end of data, -1 a read error.
struct EntropyRead {
    ssize_t result;
    std::string bytes;
};

// A platform whose clock, entropy device and library file the test controls.
// Constructing one installs it; destroying it restores the native platform.
// The property store passes through to the native one, counted. Its calls
// may come from many threads at once; the settings below are made before
// they start.
class FakePlatform {
public:
    FakePlatform();
    ~FakePlatform();
    FakePlatform(const FakePlatform &) = delete;
    FakePlatform &operator=(const FakePlatform &) = delete;

    // Clock: the nanoseconds the generator reads.
    uint32_t nanoseconds = 123456789;

    // Entropy device. With `reads` empty, every read delivers all it asks
    // for from a running byte counter starting at `next_byte`.
    bool open_fails = false;
    // When set, the device is this file, opened and read through the native
    // platform.
    std::string device_file;
    std::deque<EntropyRead> reads;
    unsigned char next_byte = 1;
    int device_opens = 0;
    int device_closes = 0;
    std::string device_path;
    std::vector<size_t> read_lengths;

    // Library file: when `library_file` is set, the integrity check opens it
    // instead of the configured path; `open_file_hook`, when set, decides
    // alone (a descriptor, or -1 with errno set). `reported_size`, when set,
    // is the size the file reports in place of its own (-1: unknown). Read
    // number `failing_read` (0-based) after each opening fails with
    // `read_errno`.
    std::string library_file;
    std::function<int(const char *path)> open_file_hook;
    std::optional<off_t> reported_size;
    int failing_read = -1;
    int read_errno = 0;
    int file_opens = 0;
    int file_reads = 0;  // since the latest opening
    std::string file_path;

    // Whether the library's code runs from another file than the sealed one.
    bool other_file = false;

    // Property store, passed through to the native store.
    std::function<void(const char *name)> before_property_get;
    std::function<void(const char *name, const char *value)> before_property_set;
    int property_gets = 0;
    std::vector<std::string> property_sets;  // the values written, in order
    bool sets_refused = false;               // every set is dropped, as a policy that refuses it would
    int property_locks = 0;                  // writer locks asked for
    int property_locks_held = 0;             // and held now
};

}  // namespace zemkm::test
