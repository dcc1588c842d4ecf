// The host platform: the file-backed property store and POSIX for the rest.
#include "platform/host_property.h"
#include "platform/posix.h"

namespace zemkm::platform {

constinit const Ops kNativeOps = {
    host::property_get, host::property_set,  posix::clock_nanoseconds, posix::open_device,
    posix::read_device, posix::close_device, posix::open_file,
};

}  // namespace zemkm::platform
