/*
 * Stands in for the platform under the library, so that a test can script the clock, entropy
 * device and library file and count the calls made. Constructing the object copies the native
 * table, replaces some entries with the functions here and installs the result. Those functions
 * are plain pointers without a context argument, so they find the test's settings and counters
 * through one global pointer. Each then answers from the script or passes the call on to the
 * native table.
 */
#include "support/fake_platform.h"

#include <errno.h>
#include <string.h>

#include <mutex>
#include <stdexcept>

#include "platform/platform.h"

namespace zemkm::test {

namespace {

FakePlatform *g_fake = nullptr;
// The bookkeeping is shared by every thread that calls the library. Hooks
// run outside it.
std::mutex g_mutex;
using Guard = std::lock_guard<std::mutex>;

void property_get(const char *name, char value[platform::kPropertyValueMax], const char *fallback) {
    {
        const Guard guard(g_mutex);
        ++g_fake->property_gets;
    }
    if (g_fake->before_property_get) g_fake->before_property_get(name);
    platform::kTestingOps.property_get(name, value, fallback);
}

void property_set(const char *name, const char *value, const char *expected) {
    if (g_fake->before_property_set) g_fake->before_property_set(name, value);
    {
        // The value is recorded before `sets_refused` is looked at, so a dropped set is listed
        // too.
        const Guard guard(g_mutex);
        g_fake->property_sets.emplace_back(value);
    }
    if (!g_fake->sets_refused) platform::kTestingOps.property_set(name, value, expected);
}

int property_lock() {
    // The native lock is taken before `g_mutex`: a thread waiting for it with the mutex held would
    // keep the holder from getting through `property_unlock`.
    const int handle = platform::kTestingOps.property_lock();
    const Guard guard(g_mutex);
    ++g_fake->property_locks;
    if (handle >= 0) ++g_fake->property_locks_held;
    return handle;
}

void property_unlock(int handle) {
    {
        // Counted down before the native release, so the next holder cannot be counted while this
        // one still is.
        const Guard guard(g_mutex);
        if (handle >= 0) --g_fake->property_locks_held;
    }
    platform::kTestingOps.property_unlock(handle);
}

uint32_t clock_nanoseconds() { return g_fake->nanoseconds; }

constexpr int kFakeFd = 1000;

int open_device(const char *path) {
    const Guard guard(g_mutex);
    ++g_fake->device_opens;
    g_fake->device_path = path;
    if (!g_fake->device_file.empty()) return platform::kTestingOps.open_device(g_fake->device_file.c_str());
    return g_fake->open_fails ? -1 : kFakeFd;
}

ssize_t read_device(int fd, void *buf, size_t len) {
    if (!g_fake->device_file.empty()) return platform::kTestingOps.read_device(fd, buf, len);
    if (fd != kFakeFd) throw std::logic_error("read from an unknown descriptor");
    const Guard guard(g_mutex);
    g_fake->read_lengths.push_back(len);
    auto *out = static_cast<unsigned char *>(buf);
    // The counter runs on across reads and wraps after 255: from 1, a read of 4 gives 1, 2, 3, 4
    // and the next starts at 5.
    if (g_fake->reads.empty()) {
        for (size_t i = 0; i < len; ++i) out[i] = g_fake->next_byte++;
        return static_cast<ssize_t>(len);
    }
    EntropyRead r = g_fake->reads.front();
    g_fake->reads.pop_front();
    // A positive result may be shorter than the request: 8 with 8 bytes answers a read of 16, but
    // 8 with 7 bytes throws. Zero and -1 leave the buffer untouched.
    if (r.result > 0) {
        if (static_cast<size_t>(r.result) > len || r.bytes.size() != static_cast<size_t>(r.result)) {
            throw std::logic_error("scripted read does not fit the request");
        }
        memcpy(out, r.bytes.data(), r.bytes.size());
    }
    return r.result;
}

void close_device(int fd) {
    {
        const Guard guard(g_mutex);
        ++g_fake->device_closes;
    }
    if (!g_fake->device_file.empty()) platform::kTestingOps.close_device(fd);
}

int open_file(const char *path) {
    {
        const Guard guard(g_mutex);
        ++g_fake->file_opens;
        g_fake->file_reads = 0;
        g_fake->file_path = path;
    }
    if (g_fake->open_file_hook) return g_fake->open_file_hook(path);
    return platform::kTestingOps.open_file(g_fake->library_file.empty() ? path : g_fake->library_file.c_str());
}

off_t file_size(int fd) {
    const off_t real = platform::kTestingOps.file_size(fd);
    return g_fake->reported_size ? *g_fake->reported_size : real;
}

ssize_t read_file(int fd, void *buf, size_t len) {
    {
        const Guard guard(g_mutex);
        // Compares the count before this read: with `failing_read` 1, the first read passes and
        // the second fails. The default -1 never matches a count that starts at 0.
        if (g_fake->file_reads++ == g_fake->failing_read) {
            errno = g_fake->read_errno;
            return -1;
        }
    }
    return platform::kTestingOps.read_file(fd, buf, len);
}

bool runs_from_other_file(const char *) { return g_fake->other_file; }

// The test build's native table, with what the fake fakes replaced.
platform::Ops g_fake_ops;

}  // namespace

FakePlatform::FakePlatform() {
    // A throw here skips the destructor, so the first fake stays installed.
    if (g_fake != nullptr) throw std::logic_error("one FakePlatform at a time");
    g_fake = this;
    g_fake_ops = platform::kTestingOps;
    g_fake_ops.property_get = property_get;
    g_fake_ops.property_set = property_set;
    g_fake_ops.property_lock = property_lock;
    g_fake_ops.property_unlock = property_unlock;
    g_fake_ops.clock_nanoseconds = clock_nanoseconds;
    g_fake_ops.open_device = open_device;
    g_fake_ops.read_device = read_device;
    g_fake_ops.close_device = close_device;
    g_fake_ops.open_file = open_file;
    g_fake_ops.file_size = file_size;
    g_fake_ops.read_file = read_file;
    g_fake_ops.runs_from_other_file = runs_from_other_file;
    platform::set_ops(&g_fake_ops);
}

FakePlatform::~FakePlatform() {
    // The native table returns before the pointer is cleared, because the functions above use
    // `g_fake` without a null check.
    platform::set_ops(nullptr);
    g_fake = nullptr;
}

}  // namespace zemkm::test
