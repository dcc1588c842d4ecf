// Byte helpers shared by the tests: hex, random bytes, the canary byte and a
// writable password.
#pragma once

#include <stdint.h>

#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zemkm::test {

using ByteVec = std::vector<unsigned char>;

inline ByteVec from_hex(std::string_view hex) {
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        throw std::invalid_argument("not a hex digit");
    };
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
    ByteVec out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

inline std::string to_hex(const unsigned char *p, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

inline ByteVec bytes_of(std::string_view s) { return ByteVec(s.begin(), s.end()); }

inline ByteVec random_bytes(std::mt19937 &rng, size_t n) {
    ByteVec out(n);
    for (auto &b : out) b = static_cast<unsigned char>(rng());
    return out;
}

inline size_t random_below(std::mt19937 &rng, size_t bound) {
    return std::uniform_int_distribution<size_t>(0, bound - 1)(rng);
}

inline ByteVec random_bytes(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    return random_bytes(rng, n);
}

// The byte that fills output buffers before a call, to show what it wrote.
inline constexpr unsigned char kCanary = 0xC5;

// A password in writable memory, as the password operations take it.
class Password {
public:
    explicit Password(const std::string &text) : text_(text), buf_(text.begin(), text.end()) { buf_.push_back('\0'); }
    char *get() { return buf_.data(); }
    bool intact() const { return std::string(buf_.data()) == text_; }
    // Consumed: every byte it had is zero, so it reads as "".
    bool wiped() const {
        for (char c : buf_) {
            if (c != '\0') return false;
        }
        return true;
    }

private:
    std::string text_;
    std::vector<char> buf_;
};

}  // namespace zemkm::test
