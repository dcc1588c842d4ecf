// The generator's initialisation with arbitrary seeds, against the folding
// rule written out independently here, then its first draw against X9.31
// computed with OpenSSL's AES.
// Input: the clock's nanoseconds (4 bytes, little-endian), a flags byte
// (bit 0: pass a null seed of the same length), then the seed (the rest).
#include <string.h>

#include "status/status.h"
#include "support.h"
#include "zem_km.h"
#include "zem_km_config.h"

using namespace zemkm::fuzz;

namespace {

constexpr unsigned char kBaseKey[16] = {ZEMKM_RNG_BASE_KEY_BYTES};

struct Folded {
    unsigned char key[16];
    unsigned char v[16];
};

// Every byte of each whole 16-byte chunk goes into K and V at its place in
// the chunk, except byte 0, which goes into K in even chunks and into V in
// odd ones. A trailing partial chunk is ignored.
Folded fold(const std::vector<unsigned char> &seed) {
    Folded f{};
    memcpy(f.key, kBaseKey, 16);
    const size_t whole = seed.size() - seed.size() % 16;
    for (size_t i = 0; i < whole; ++i) {
        const size_t j = i % 16;
        const bool even_chunk = (i / 16) % 2 == 0;
        if (j != 0 || even_chunk) f.key[j] ^= seed[i];
        if (j != 0 || !even_chunk) f.v[j] ^= seed[i];
    }
    return f;
}

bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

void xor16(unsigned char *out, const unsigned char *a, const unsigned char *b) {
    for (int i = 0; i < 16; ++i) out[i] = a[i] ^ b[i];
}

void check_ready(ZEMKM_PRNG_CTX &ctx, const Folded &f, uint32_t nanoseconds) {
    // The schedule is K's: its first four words are K, most significant byte first.
    FUZZ_CHECK(ctx.aes_key.rounds == 10);
    for (int w = 0; w < 4; ++w) {
        const uint32_t want = (uint32_t{f.key[4 * w]} << 24) | (uint32_t{f.key[4 * w + 1]} << 16) |
                              (uint32_t{f.key[4 * w + 2]} << 8) | f.key[4 * w + 3];
        FUZZ_CHECK(ctx.aes_key.rd_key[w] == want);
    }
    unsigned char dt[16] = {};
    for (int i = 0; i < 4; ++i) dt[8 + i] = static_cast<unsigned char>(nanoseconds >> (8 * i));
    FUZZ_CHECK(memcmp(ctx.DT, dt, 16) == 0);
    FUZZ_CHECK(memcmp(ctx.V, f.v, 16) == 0);
    FUZZ_CHECK(all_zero(ctx.I, 16) && all_zero(ctx.R, 16) && all_zero(ctx.last_R, 16));

    // One X9.31 step: I = E(DT), R = E(I ^ V), V' = E(R ^ I), DT' = DT + 1.
    unsigned char i_block[16];
    unsigned char r[16];
    unsigned char v_next[16];
    unsigned char t[16];
    oracle::aes_block(f.key, 16, true, dt, i_block);
    xor16(t, i_block, f.v);
    oracle::aes_block(f.key, 16, true, t, r);
    xor16(t, r, i_block);
    oracle::aes_block(f.key, 16, true, t, v_next);
    dt[15] = static_cast<unsigned char>(dt[15] + 1);  // byte 15 starts at zero: no carry

    unsigned char out[16];
    FUZZ_CHECK(ZEMKM_PRNG_get16(&ctx, out) == ZEMKM_OK);
    FUZZ_CHECK(memcmp(out, r, 16) == 0);
    FUZZ_CHECK(memcmp(ctx.last_R, r, 16) == 0);
    FUZZ_CHECK(memcmp(ctx.V, v_next, 16) == 0);
    FUZZ_CHECK(memcmp(ctx.DT, dt, 16) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint32_t nanoseconds = in.u32();
    const bool null_seed = (in.byte() & 1) != 0;
    std::vector<unsigned char> seed = in.take(in.left());
    set_clock(nanoseconds);
    set_property("ready");
    zemkm::status::set_status(ZEMKM_STATUS_READY);

    ZEMKM_PRNG_CTX ctx;
    memset(&ctx, 0x5a, sizeof ctx);
    const auto len = static_cast<uint32_t>(seed.size());
    if (null_seed) {
        const ZEMKM_PRNG_CTX before = ctx;
        const int rc = _ZEMKM_PRNG_init(&ctx, nullptr, len);
        if (len != 0) {
            FUZZ_CHECK(rc == ZEMKM_E_NULL);
            FUZZ_CHECK(memcmp(&ctx, &before, sizeof ctx) == 0);
            return 0;
        }
        FUZZ_CHECK(rc == ZEMKM_OK);
        check_ready(ctx, fold(seed), nanoseconds);
        FUZZ_CHECK(property() == "ready");
        return 0;
    }

    // The seed in a block of exactly its size; a zero-length seed still has
    // a non-null pointer.
    std::vector<unsigned char> buf = seed;
    buf.reserve(1);
    const Folded f = fold(seed);
    const size_t m = seed.size() < 16 ? seed.size() : 16;
    const bool key_is_seed = memcmp(f.key, buf.data(), m) == 0;

    const int rc = _ZEMKM_PRNG_init(&ctx, buf.data(), len);
    FUZZ_CHECK(all_zero(buf.data(), buf.size()));
    if (key_is_seed) {
        FUZZ_CHECK(rc == ZEMKM_E_RNG);
        FUZZ_CHECK(zemkm::status::status() == ZEMKM_STATUS_ERROR_PRNG);
        FUZZ_CHECK(property() == "error_continuity");
        // Cleared, but for the folded seed vector.
        FUZZ_CHECK(all_zero(&ctx.aes_key, sizeof ctx.aes_key) && all_zero(ctx.DT, 16));
        FUZZ_CHECK(all_zero(ctx.I, 16) && all_zero(ctx.R, 16) && all_zero(ctx.last_R, 16));
        FUZZ_CHECK(memcmp(ctx.V, f.v, 16) == 0);
        return 0;
    }
    FUZZ_CHECK(rc == ZEMKM_OK);
    FUZZ_CHECK(zemkm::status::status() == ZEMKM_STATUS_READY);
    check_ready(ctx, f, nanoseconds);
    FUZZ_CHECK(property() == "ready");
    return 0;
}
