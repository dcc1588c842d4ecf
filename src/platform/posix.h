// The POSIX calls that both platforms share: the clock, the entropy device
// and the library file, and a store lock for stores that have none.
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
int no_lock();
void no_unlock(int handle);

}  // namespace zemkm::platform::posix
