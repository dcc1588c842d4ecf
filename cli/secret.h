// Buffers for passwords, DEKs and anything derived from them.
#pragma once

#include <stddef.h>

#include "common/secret.h"  // the library's own wipe and constant-time comparison

namespace zemkm::cli {

// One buffer of a small fixed region that is locked against swapping where
// the system allows it and left out of core dumps. Each buffer is wiped when
// it goes out of scope; the whole region is wiped again at exit and on the
// signals that end the program while it asks for a password.
class SecretBuffer {
public:
    static constexpr size_t kCapacity = 128;

    SecretBuffer();
    ~SecretBuffer();
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;

    unsigned char *data() { return data_; }
    const unsigned char *data() const { return data_; }
    char *chars() { return reinterpret_cast<char *>(data_); }
    size_t size() const { return size_; }
    // The first n bytes (n <= kCapacity) are the contents, as written through
    // data(); everything after them is wiped.
    void resize(size_t n);
    void clear();

private:
    unsigned char *data_;
    size_t size_ = 0;
};

// Wipes every buffer; async-signal-safe.
void wipe_all_secrets();

// Makes the process undumpable (no core file, no ptrace by the same user,
// /proc/PID owned by root) with a core size limit of 0, before any secret
// is read: a signal's core would hold the keys.
void keep_secrets_in_process();

}  // namespace zemkm::cli
