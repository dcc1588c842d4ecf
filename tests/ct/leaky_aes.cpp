// AES on lookup tables, the constant-time check's control. Not constant
// time: every table lookup is indexed by bytes of the key and the data, so
// cache timing can reveal them, and the check must report it. Never part of
// the library.
#include "leaky_aes.h"

#include <stddef.h>

#include "leaky_aes_tables.h"

namespace zemkm::test {

namespace table {

using aes::kTables;

namespace {

// Entry x packs S[x] times one MixColumns column, most significant byte first, so a single lookup
// does SubBytes and MixColumns for one byte. Te0[0] is 0xc66363a5: S[0] is 0x63, and the column 2,
// 1, 1, 3 gives c6, 63, 63, a5.
constexpr const uint32_t (&Te0)[256] = kTables.te[0];
constexpr const uint32_t (&Te1)[256] = kTables.te[1];
constexpr const uint32_t (&Te2)[256] = kTables.te[2];
constexpr const uint32_t (&Te3)[256] = kTables.te[3];
// The same layout for decryption: the inverse S-box value of x times one InvMixColumns column.
constexpr const uint32_t (&Td0)[256] = kTables.td[0];
constexpr const uint32_t (&Td1)[256] = kTables.td[1];
constexpr const uint32_t (&Td2)[256] = kTables.td[2];
constexpr const uint32_t (&Td3)[256] = kTables.td[3];
// Plain inverse S-box bytes, for the last decryption round, which has no InvMixColumns.
constexpr const uint8_t (&Td4)[256] = kTables.inv_sbox;

// Byte 0 is the most significant, matching load() and store().
constexpr uint32_t b0(uint32_t w) { return w >> 24; }
constexpr uint32_t b1(uint32_t w) { return (w >> 16) & 0xff; }
constexpr uint32_t b2(uint32_t w) { return (w >> 8) & 0xff; }
constexpr uint32_t b3(uint32_t w) { return w & 0xff; }

// S[x] in each byte position, masked out of the entry that holds S[x] there.
constexpr uint32_t s_at0(uint32_t x) { return Te2[x] & 0xff000000U; }
// For x = 0, Te3 holds 0x6363a5c6 and the mask leaves 0x00630000.
constexpr uint32_t s_at1(uint32_t x) { return Te3[x] & 0x00ff0000U; }
constexpr uint32_t s_at2(uint32_t x) { return Te0[x] & 0x0000ff00U; }
constexpr uint32_t s_at3(uint32_t x) { return Te1[x] & 0x000000ffU; }

// SubWord(RotWord(w)).
constexpr uint32_t sub_rot(uint32_t w) { return s_at0(b1(w)) ^ s_at1(b2(w)) ^ s_at2(b3(w)) ^ s_at3(b0(w)); }
constexpr uint32_t sub(uint32_t w) { return s_at0(b0(w)) ^ s_at1(b1(w)) ^ s_at2(b2(w)) ^ s_at3(b3(w)); }

// Assembles the word byte by byte, so the result is big-endian on any host and p needs no
// alignment.
uint32_t load(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}  // namespace

// Expects bits to be 128, 192 or 256, giving nk = 4, 6 or 8 and 10, 12 or 14 rounds; the value is
// not checked here.
void set_encrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept {
    uint32_t *rk = schedule->rd_key;
    const int nk = bits / 32;
    schedule->rounds = nk + 6;
    for (int i = 0; i < nk; ++i) rk[i] = load(key + 4 * static_cast<size_t>(i));

    // Each group derives the next nk words; the last group stops as soon as
    // word 4 * (rounds + 1) - 1 has been written.
    const int total = 4 * (schedule->rounds + 1);
    // A 128-bit key needs 44 words: ten groups of four, which use all ten round constants. A
    // 256-bit key needs 60, so its seventh group stops after four words.
    for (int i = nk, group = 0; i < total; ++group) {
        uint32_t *g = rk + i;
        g[0] = g[-nk] ^ sub_rot(g[-1]) ^ kTables.rcon[group];
        for (int j = 1; j < nk && i + j < total; ++j) {
            // Only 256-bit keys put the fifth word of a group through an extra SubWord, without
            // rotation or round constant.
            const uint32_t temp = (nk == 8 && j == 4) ? sub(g[j - 1]) : g[j - 1];
            g[j] = g[j - nk] ^ temp;
        }
        i += nk;
    }
}

// Builds the schedule for decrypt(), which applies InvMixColumns before adding the round key and
// so needs transformed keys in reverse order.
void set_decrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept {
    set_encrypt_key(key, bits, schedule);

    uint32_t *rk = schedule->rd_key;
    const int nr = schedule->rounds;
    // Swaps whole round keys and keeps the word order inside each. With 10 rounds, five swaps run
    // and round key 5 stays in the middle.
    for (int i = 0, j = 4 * nr; i < j; i += 4, j -= 4) {
        for (int k = 0; k < 4; ++k) {
            const uint32_t t = rk[i + k];
            rk[i + k] = rk[j + k];
            rk[j + k] = t;
        }
    }
    // The first and last round keys are left out because no InvMixColumns accompanies them. Td
    // undoes an S-box step as it multiplies, so each byte goes through S first and only the
    // InvMixColumns product remains.
    for (int i = 4; i < 4 * nr; ++i) {
        const uint32_t w = rk[i];
        rk[i] = Td0[s_at3(b0(w))] ^ Td1[s_at3(b1(w))] ^ Td2[s_at3(b2(w))] ^ Td3[s_at3(b3(w))];
    }
}

// The whole input is loaded before the first store, so in and out may be the same buffer.
void encrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *key) noexcept {
    const uint32_t *rk = key->rd_key;
    uint32_t s0 = load(in) ^ rk[0];
    uint32_t s1 = load(in + 4) ^ rk[1];
    uint32_t s2 = load(in + 8) ^ rk[2];
    uint32_t s3 = load(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;

    // Two rounds per pass; the last pass leaves after its first round, so
    // rounds - 1 full rounds run in all.
    for (int r = key->rounds >> 1;;) {
        // Taking each byte from the next column along performs ShiftRows.
        t0 = Te0[b0(s0)] ^ Te1[b1(s1)] ^ Te2[b2(s2)] ^ Te3[b3(s3)] ^ rk[4];
        t1 = Te0[b0(s1)] ^ Te1[b1(s2)] ^ Te2[b2(s3)] ^ Te3[b3(s0)] ^ rk[5];
        t2 = Te0[b0(s2)] ^ Te1[b1(s3)] ^ Te2[b2(s0)] ^ Te3[b3(s1)] ^ rk[6];
        t3 = Te0[b0(s3)] ^ Te1[b1(s0)] ^ Te2[b2(s1)] ^ Te3[b3(s2)] ^ rk[7];
        // Moves on before the exit test, so rk[0] to rk[3] are the right key both for the second
        // round of the pass and for the final round. With 10 rounds, r starts at 5: five first
        // halves and four second halves make nine full rounds.
        rk += 8;
        if (--r == 0) break;
        s0 = Te0[b0(t0)] ^ Te1[b1(t1)] ^ Te2[b2(t2)] ^ Te3[b3(t3)] ^ rk[0];
        s1 = Te0[b0(t1)] ^ Te1[b1(t2)] ^ Te2[b2(t3)] ^ Te3[b3(t0)] ^ rk[1];
        s2 = Te0[b0(t2)] ^ Te1[b1(t3)] ^ Te2[b2(t0)] ^ Te3[b3(t1)] ^ rk[2];
        s3 = Te0[b0(t3)] ^ Te1[b1(t0)] ^ Te2[b2(t1)] ^ Te3[b3(t2)] ^ rk[3];
    }

    // The final round has no MixColumns, so it uses the masked S-box bytes.
    store(out, (s_at0(b0(t0)) ^ s_at1(b1(t1)) ^ s_at2(b2(t2)) ^ s_at3(b3(t3))) ^ rk[0]);
    store(out + 4, (s_at0(b0(t1)) ^ s_at1(b1(t2)) ^ s_at2(b2(t3)) ^ s_at3(b3(t0))) ^ rk[1]);
    store(out + 8, (s_at0(b0(t2)) ^ s_at1(b1(t3)) ^ s_at2(b2(t0)) ^ s_at3(b3(t1))) ^ rk[2]);
    store(out + 12, (s_at0(b0(t3)) ^ s_at1(b1(t0)) ^ s_at2(b2(t1)) ^ s_at3(b3(t2))) ^ rk[3]);
}

// Needs a schedule from set_decrypt_key(); one from set_encrypt_key() has the wrong order and
// untransformed keys.
void decrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *key) noexcept {
    const uint32_t *rk = key->rd_key;
    uint32_t s0 = load(in) ^ rk[0];
    uint32_t s1 = load(in + 4) ^ rk[1];
    uint32_t s2 = load(in + 8) ^ rk[2];
    uint32_t s3 = load(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;

    for (int r = key->rounds >> 1;;) {
        // The columns are picked in the opposite direction to encrypt(), which performs
        // InvShiftRows.
        t0 = Td0[b0(s0)] ^ Td1[b1(s3)] ^ Td2[b2(s2)] ^ Td3[b3(s1)] ^ rk[4];
        t1 = Td0[b0(s1)] ^ Td1[b1(s0)] ^ Td2[b2(s3)] ^ Td3[b3(s2)] ^ rk[5];
        t2 = Td0[b0(s2)] ^ Td1[b1(s1)] ^ Td2[b2(s0)] ^ Td3[b3(s3)] ^ rk[6];
        t3 = Td0[b0(s3)] ^ Td1[b1(s2)] ^ Td2[b2(s1)] ^ Td3[b3(s0)] ^ rk[7];
        rk += 8;
        if (--r == 0) break;
        s0 = Td0[b0(t0)] ^ Td1[b1(t3)] ^ Td2[b2(t2)] ^ Td3[b3(t1)] ^ rk[0];
        s1 = Td0[b0(t1)] ^ Td1[b1(t0)] ^ Td2[b2(t3)] ^ Td3[b3(t2)] ^ rk[1];
        s2 = Td0[b0(t2)] ^ Td1[b1(t1)] ^ Td2[b2(t0)] ^ Td3[b3(t3)] ^ rk[2];
        s3 = Td0[b0(t3)] ^ Td1[b1(t2)] ^ Td2[b2(t1)] ^ Td3[b3(t0)] ^ rk[3];
    }

    // Final round for one output word: each argument supplies the byte at its own position, and
    // the caller's argument order does InvShiftRows.
    const auto inv = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t{Td4[b0(a)]} << 24) ^ (uint32_t{Td4[b1(b)]} << 16) ^ (uint32_t{Td4[b2(c)]} << 8) ^
               uint32_t { Td4[b3(d)] };
    };
    store(out, inv(t0, t3, t2, t1) ^ rk[0]);
    store(out + 4, inv(t1, t0, t3, t2) ^ rk[1]);
    store(out + 8, inv(t2, t1, t0, t3) ^ rk[2]);
    store(out + 12, inv(t3, t2, t1, t0) ^ rk[3]);
}

}  // namespace table

// constinit makes the table ready before any dynamic initializer runs, and the extern declaration
// in the header gives this const object external linkage.
constinit const aes::Routines kLeakyTable = {
    .set_encrypt_key = table::set_encrypt_key,
    .set_decrypt_key = table::set_decrypt_key,
    .encrypt = table::encrypt,
    .decrypt = table::decrypt,
    .clearing = {.depth = 1024 * kFrameScale, .registers = Registers::kSse},
    .name = "table",
};

}  // namespace zemkm::test
