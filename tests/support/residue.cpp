#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_Transform: the pad states
#include "support/residue.h"

#include <openssl/sha.h>
#include <string.h>

#include <algorithm>

#include "support/oracle.h"
#include "support/stack.h"

namespace zemkm::test {

// How far down the painted stack the call reached, in bytes: shows that the
// search covered memory the call actually used.
size_t depth_used(const ByteVector &stack) {
    size_t i = 0;
    while (i < stack.size() && stack[i] == zemkm::test::kStackPaint) ++i;
    return stack.size() - i;
}

ByteVector bytes_of(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    return ByteVector(b, b + n);
}

// Each 8-byte piece of each secret, as stored and with every 32-bit word
// byte-reversed (key schedules and hash states hold words, not bytes).
std::vector<std::string> residue(const ByteVector &stack, const std::vector<NamedSecret> &secrets) {
    std::vector<std::string> found;
    for (const NamedSecret &s : secrets) {
        for (int swapped = 0; swapped < 2; ++swapped) {
            ByteVector form = s.bytes;
            if (swapped) {
                for (size_t w = 0; w + 4 <= form.size(); w += 4) std::reverse(form.begin() + w, form.begin() + w + 4);
            }
            for (size_t at = 0; at + 8 <= form.size(); at += 8) {
                const auto hit = std::search(stack.begin(), stack.end(), form.begin() + at, form.begin() + at + 8);
                if (hit != stack.end()) {
                    found.push_back(s.name + (swapped ? " (words)" : "") + " bytes " + std::to_string(at) + ".." +
                                    std::to_string(at + 7) + " at stack offset " + std::to_string(hit - stack.begin()));
                }
            }
        }
    }
    return found;
}

// The SHA-256 states after HMAC's key block xor ipad and xor opad: with
// them anyone can compute the HMAC under this password, so every key.
std::vector<NamedSecret> password_secrets(const std::string &name, const std::string &password) {
    std::vector<NamedSecret> out = {{name, ByteVector(password.begin(), password.end())}};
    for (const auto &[pad_name, pad] : {std::pair{"inner", 0x36}, {"outer", 0x5c}}) {
        unsigned char block[64] = {};
        memcpy(block, password.data(), password.size());
        for (unsigned char &b : block) b ^= static_cast<unsigned char>(pad);
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        SHA256_Transform(&ctx, block);
        out.push_back({name + " " + pad_name + " pad state", bytes_of(ctx.h, sizeof ctx.h)});
    }
    return out;
}

NamedSecret key_of(const std::string &name, const std::string &password, const unsigned char *salt) {
    const oracle::Key k = oracle::wrapping_key(password, salt);
    return {name, ByteVector(k.begin(), k.end())};
}

}  // namespace zemkm::test
