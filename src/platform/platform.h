// The seam between the library and the system it runs on. Everything the
// library asks of the platform goes through these few calls: the status
// property, the clock, the entropy device and the library file. The shipped
// library binds them at compile time; the test build can swap the table.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace zemkm::platform {

// The platform's largest property value, terminating NUL included.
inline constexpr size_t kPropertyValueMax = 92;

struct Ops {
    // Copies the value of property `name` into `value` (always NUL-terminated),
    // or `fallback` when the property has no value.
    void (*property_get)(const char *name, char value[kPropertyValueMax], const char *fallback);
    // Sets property `name` to `value`; failures go unnoticed. With
    // `expected` not null, the value is written only if the property still
    // reads `expected` (or has no value) when it is written: a writer that
    // decided on what it read, and was held up past the lock's wait meanwhile,
    // does not write over what came after. Without it the value is written
    // whatever came before or meanwhile.
    void (*property_set)(const char *name, const char *value, const char *expected);
    // Excludes every other writer of the property store of this device until
    // property_unlock, so that a read and the write that depends on it are
    // one step. Returns a handle for property_unlock, or -1 when the store
    // offers no such lock or it cannot be taken within a few tens of
    // milliseconds (writes then go unlocked). Readers never take it.
    int (*property_lock)();
    void (*property_unlock)(int handle);
    // Nanoseconds field of CLOCK_REALTIME, 0 when the clock cannot be read.
    uint32_t (*clock_nanoseconds)();
    // The entropy device: opened without blocking and accepted only as a
    // character device (-1 for anything else; the test build takes a regular
    // file too), then read() and close().
    int (*open_device)(const char *path);
    ssize_t (*read_device)(int fd, void *buf, size_t len);
    void (*close_device)(int fd);
    // The library file, for the integrity check: open(path, O_RDONLY |
    // O_CLOEXEC), its size (seek to the end and back; -1 when unknown),
    // read() and close(). Failures return -1 with errno set.
    int (*open_file)(const char *path);
    off_t (*file_size)(int fd);
    ssize_t (*read_file)(int fd, void *buf, size_t len);
    void (*close_file)(int fd);
    // True when the code of this library was loaded from another file than
    // the one at `path`: the file that the process's own map shows holding
    // the code differs from it by device or inode, or no file holds it (an
    // anonymous mapping); where the map cannot be read, the file at the name
    // the dynamic linker recorded differs, or nothing is there. False when
    // they are the same file, or when nothing is at `path` (the integrity
    // check then gives the verdict).
    bool (*runs_from_other_file)(const char *path);
};

// The table of the platform this library was built for.
extern const Ops kNativeOps;

#ifdef ZEMKM_TESTING
// Test build only. The test build's code lies in the test program, not in a
// library file: its native table is the platform's with the loaded file
// taken to be the sealed one. Fakes copy it and replace what they fake.
extern const Ops kTestingOps;
// The table in use, and a way to swap it (nullptr restores kTestingOps).
const Ops &ops() noexcept;
void set_ops(const Ops *ops) noexcept;
#else
inline const Ops &ops() noexcept { return kNativeOps; }
#endif

}  // namespace zemkm::platform
