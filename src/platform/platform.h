// The seam between the library and the system it runs on. Everything the
// library asks of the platform goes through these few calls: the status
// property, the clock, the entropy device and the library file. The shipped
// library binds them at compile time; the test build can swap the table.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

namespace zemkm::platform {

// The platform's largest property value, terminating NUL included.
inline constexpr size_t kPropertyValueMax = 92;

struct Ops {
    // Copies the value of property `name` into `value` (always NUL-terminated),
    // or `fallback` when the property has no value.
    void (*property_get)(const char *name, char value[kPropertyValueMax], const char *fallback);
    // Sets property `name` to `value`; failures go unnoticed.
    void (*property_set)(const char *name, const char *value);
    // Nanoseconds field of CLOCK_REALTIME, 0 when the clock cannot be read.
    uint32_t (*clock_nanoseconds)();
    // open(path, O_RDONLY | O_CLOEXEC), read() and close() of the entropy device.
    int (*open_device)(const char *path);
    ssize_t (*read_device)(int fd, void *buf, size_t len);
    void (*close_device)(int fd);
    // fopen(path, "rb") with close-on-exec, for the integrity check.
    FILE *(*open_file)(const char *path);
};

// The table of the platform this library was built for.
extern const Ops kNativeOps;

#ifdef ZEMKM_TESTING
// Test build only: the table in use, and a way to swap it (nullptr restores
// the native table).
const Ops &ops() noexcept;
void set_ops(const Ops *ops) noexcept;
#else
inline const Ops &ops() noexcept { return kNativeOps; }
#endif

}  // namespace zemkm::platform
