// What the fuzz targets share: reading the input front to back, failing
// loudly on a mismatch, an in-memory platform, and OpenSSL as the reference.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zemkm::fuzz {

// Reports a broken expectation and aborts, which libFuzzer records as a
// crash together with the input that caused it.
[[noreturn]] void fail(const char *what, const char *file, int line);

#define FUZZ_CHECK(cond)                                             \
    do {                                                             \
        if (!(cond)) ::zemkm::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (0)

// The fuzzer's input, consumed from the front; reads past its end give
// zeros, so every input decodes to some case.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}

    uint8_t byte();
    uint32_t u32();                               // little-endian
    std::vector<unsigned char> bytes(size_t n);   // exactly n, zero-padded
    std::vector<unsigned char> take(size_t max);  // at most max, what is left
    size_t left() const { return n_; }

private:
    const uint8_t *p_;
    size_t n_;
};

// A NUL-terminated password in a heap block of exactly its size, so that the
// library reading or writing one byte past it is caught. Built from the
// bytes up to the first NUL.
class Password {
public:
    explicit Password(const std::vector<unsigned char> &bytes);
    ~Password();
    Password(const Password &) = delete;
    Password &operator=(const Password &) = delete;

    char *get() { return p_; }
    const std::string &text() const { return text_; }
    // Every byte of the original string is now zero.
    bool wiped() const;

private:
    std::string text_;
    char *p_;
};

// Every target runs on a platform whose status property lives in memory and
// starts as "ready", and whose clock gives the nanoseconds set here; nothing
// touches the machine. Installed before the first input.
void set_clock(uint32_t nanoseconds);
void set_property(const char *value);
std::string property();

// References computed with OpenSSL only.
namespace oracle {

void sha256(const unsigned char *data, size_t len, unsigned char out[32]);
void hmac_sha256(const unsigned char *key, size_t key_len, const unsigned char *data, size_t len,
                 unsigned char out[32]);
// One block under AES with a 16-, 24- or 32-byte key, either direction.
void aes_block(const unsigned char *key, size_t key_len, bool encrypt, const unsigned char in[16],
               unsigned char out[16]);

// The envelope. The code with which the key derivation refuses a password
// for its length, or 0.
int password_code(const std::string &password);
// The code that opening a record with `password` must give (0, ZEMKM_E_MAC
// or password_code's refusal), and, unless refused, the wrapping key.
int open_record(const std::string &password, const unsigned char *edk, unsigned char key[32]);
// The DEK that `edk`'s encrypted DEK holds under `key`.
void unwrap(const unsigned char *edk, const unsigned char key[32], unsigned char dek[32]);

// An arbitrary record and what opening it with a password must give. With
// `seal`, a record that the password does not open gets the MAC that makes
// it open, so that both outcomes are reached.
struct Opened {
    int code;
    unsigned char key[32];
};
Opened open_or_seal(std::vector<unsigned char> &edk, const std::string &password, bool seal);

}  // namespace oracle

// The input of the verify and decrypt targets: a flags byte (bit 0: seal,
// as above), the 112-byte record, then the password (at most 40 bytes).
struct RecordCase {
    explicit RecordCase(Input &in);

    const bool seal;
    std::vector<unsigned char> edk;
    Password password;
    const oracle::Opened expected;
};

}  // namespace zemkm::fuzz
