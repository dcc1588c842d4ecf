// Handling of secret bytes: the one wipe primitive, constant-time
// comparison and a holder that wipes its contents on every way out of scope.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zemkm {

// Overwrites n bytes at p with zeros. The stores survive optimisation even
// when the memory is never read again or released right afterwards.
void wipe(void *p, size_t n) noexcept;

// True when the n bytes at a and b are equal. The time taken depends on n
// only, never on where the first difference is.
bool equal_ct(const void *a, const void *b, size_t n) noexcept;

// A value that holds secret bytes. It starts zeroed and is wiped when it
// goes out of scope, so no early return can leave key material behind.
template <class T>
class Secret {
public:
    Secret() noexcept : value_{} {}
    ~Secret() { wipe(&value_, sizeof value_); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    T &get() noexcept { return value_; }
    const T &get() const noexcept { return value_; }
    T *operator->() noexcept { return &value_; }
    void clear() noexcept { wipe(&value_, sizeof value_); }

private:
    T value_;
};

// A secret byte array: Bytes<32> key; key.data() ... ; wiped on scope exit.
template <size_t N>
class Bytes {
public:
    Bytes() noexcept : b_{} {}
    ~Bytes() { wipe(b_, N); }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;

    unsigned char *data() noexcept { return b_; }
    const unsigned char *data() const noexcept { return b_; }
    unsigned char &operator[](size_t i) noexcept { return b_[i]; }
    unsigned char operator[](size_t i) const noexcept { return b_[i]; }
    static constexpr size_t size() noexcept { return N; }
    void clear() noexcept { wipe(b_, N); }

private:
    unsigned char b_[N];
};

}  // namespace zemkm
