// The POSIX calls that both platforms share: the clock, the entropy device,
// the library file and the file the code runs from, a store lock for stores
// that have none, and the table that puts them beside a property store.
#pragma once

#include "platform/platform.h"

namespace zemkm::platform::posix {

uint32_t clock_nanoseconds();
int open_device(const char *path);
ssize_t read_device(int fd, void *buf, size_t len);
void close_device(int fd);
int open_file(const char *path);
off_t file_size(int fd);
ssize_t read_file(int fd, void *buf, size_t len);
void close_file(int fd);
bool runs_from_other_file(const char *path);
int no_lock();
void no_unlock(int handle);

// A platform's table: its property store and these calls for the rest.
constexpr Ops with_store(decltype(Ops::property_get) get, decltype(Ops::property_set) set,
                         decltype(Ops::property_lock) lock, decltype(Ops::property_unlock) unlock) {
    return {
        .property_get = get,
        .property_set = set,
        .property_lock = lock,
        .property_unlock = unlock,
        .clock_nanoseconds = clock_nanoseconds,
        .open_device = open_device,
        .read_device = read_device,
        .close_device = close_device,
        .open_file = open_file,
        .file_size = file_size,
        .read_file = read_file,
        .close_file = close_file,
        .runs_from_other_file = runs_from_other_file,
    };
}

#ifdef ZEMKM_TESTING
// The table as the test build uses it natively (see kTestingOps).
constexpr bool never_other_file(const char *) { return false; }
constexpr Ops for_test_program(Ops native) {
    native.runs_from_other_file = never_other_file;
    return native;
}
#endif

}  // namespace zemkm::platform::posix
