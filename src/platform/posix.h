// The POSIX calls that both platforms share: the clock, the entropy device
// and the library file.
#pragma once

#include "platform/platform.h"

namespace zemkm::platform::posix {

uint32_t clock_nanoseconds();
int open_device(const char *path);
ssize_t read_device(int fd, void *buf, size_t len);
void close_device(int fd);
FILE *open_file(const char *path);

}  // namespace zemkm::platform::posix
