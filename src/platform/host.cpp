// The host platform: the file-backed property store and POSIX for the rest.
#include "platform/host_property.h"
#include "platform/posix.h"

namespace zemkm::platform {

constinit const Ops kNativeOps = {
    .property_get = host::property_get,
    .property_set = host::property_set,
    .property_lock = host::property_lock,
    .property_unlock = host::property_unlock,
    .clock_nanoseconds = posix::clock_nanoseconds,
    .open_device = posix::open_device,
    .read_device = posix::read_device,
    .close_device = posix::close_device,
    .open_file = posix::open_file,
    .file_size = posix::file_size,
    .read_file = posix::read_file,
    .close_file = posix::close_file,
};

}  // namespace zemkm::platform
