// The control routine's AES lookup tables, derived at compile time from the definition of the
// S-box (the multiplicative inverse in GF(2^8) followed by the affine map)
// and the MixColumns and InvMixColumns matrices.
#pragma once

#include <stdint.h>

namespace zemkm::aes {

namespace detail {

constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (; b != 0; b >>= 1, a = xtime(a)) {
        if (b & 1) r ^= a;
    }
    return r;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// The S-box: the inverse in GF(2^8) (through powers of the generator 3)
// followed by the affine map.
struct Sbox {
    uint8_t s[256] = {};
};

constexpr Sbox make_sbox() {
    uint8_t exp[255] = {};
    uint8_t log[256] = {};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = x;
        log[x] = static_cast<uint8_t>(i);
        x = static_cast<uint8_t>(x ^ xtime(x));  // x * 3
    }
    Sbox box;
    for (int v = 0; v < 256; ++v) {
        const uint8_t b = v == 0 ? 0 : exp[(255 - log[v]) % 255];
        box.s[v] = static_cast<uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
    }
    return box;
}

constexpr uint32_t pack(uint8_t s, const uint8_t (&m)[4]) {
    return (uint32_t{gmul(s, m[0])} << 24) | (uint32_t{gmul(s, m[1])} << 16) | (uint32_t{gmul(s, m[2])} << 8) |
           uint32_t{gmul(s, m[3])};
}

struct Tables {
    uint32_t te[4][256] = {};
    uint32_t td[4][256] = {};
    uint8_t inv_sbox[256] = {};
    uint32_t rcon[10] = {};
};

constexpr Tables build() {
    Tables t;
    constexpr uint8_t mix[4][4] = {{2, 1, 1, 3}, {3, 2, 1, 1}, {1, 3, 2, 1}, {1, 1, 3, 2}};
    constexpr uint8_t inv_mix[4][4] = {
        {0x0e, 0x09, 0x0d, 0x0b}, {0x0b, 0x0e, 0x09, 0x0d}, {0x0d, 0x0b, 0x0e, 0x09}, {0x09, 0x0d, 0x0b, 0x0e}};
    const Sbox box = make_sbox();
    uint8_t inv[256] = {};
    for (int x = 0; x < 256; ++x) inv[box.s[x]] = static_cast<uint8_t>(x);
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = box.s[x];
        for (int r = 0; r < 4; ++r) {
            t.te[r][x] = pack(s, mix[r]);
            t.td[r][x] = pack(inv[x], inv_mix[r]);
        }
        t.inv_sbox[x] = inv[x];
    }
    uint8_t rc = 1;
    for (int i = 0; i < 10; ++i, rc = xtime(rc)) t.rcon[i] = uint32_t{rc} << 24;
    return t;
}

}  // namespace detail

inline constexpr detail::Tables kTables = detail::build();

// FIPS-197 spot checks: S-box, inverse S-box, the first MixColumns entries
// and the last round constant.
static_assert(kTables.te[0][0x00] == 0xc66363a5U);
static_assert(kTables.te[0][0x01] == 0xf87c7c84U && kTables.te[1][0x01] == 0x84f87c7cU);
static_assert(kTables.td[0][0x00] == 0x51f4a750U);
static_assert(kTables.inv_sbox[0x63] == 0x00 && kTables.inv_sbox[0x16] == 0xff);
static_assert(kTables.rcon[9] == 0x36000000U);

}  // namespace zemkm::aes
