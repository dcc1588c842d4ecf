// Searching a dead stack for the secrets a call handled: each 8-byte piece
// of each secret, as stored and with its 32-bit words byte-reversed.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace zemkm::test {

using ByteVector = std::vector<unsigned char>;

struct NamedSecret {
    std::string name;
    ByteVector bytes;
};

ByteVector bytes_of(const void *p, size_t n);

// How far down the painted stack a call reached, in bytes: shows that the
// search covered memory the call actually used.
size_t depth_used(const ByteVector &stack);

// Where each piece of each secret was found, named; empty when none was.
std::vector<std::string> residue(const ByteVector &stack, const std::vector<NamedSecret> &secrets);

// The password and the SHA-256 states after HMAC's key block xor ipad and
// xor opad: with them anyone can compute the HMAC under this password.
std::vector<NamedSecret> password_secrets(const std::string &name, const std::string &password);

// The wrapping key of `password` under `salt`, from OpenSSL.
NamedSecret key_of(const std::string &name, const std::string &password, const unsigned char *salt);

}  // namespace zemkm::test
