// AES-128/192/256 in both directions against OpenSSL, and bad key lengths,
// on each routine that this build and CPU have: the exported functions are
// switched to each in turn, every routine must write the same records, and
// each routine's blocks must work on the first routine's records.
// Input: a key-size byte (mod 4: 128, 192, 256 bits, or 3: the bit count is
// the next two bytes, signed), a flags byte (bit 0: transform in place), the
// 32 key bytes (only the first bits / 8 are used), then 16-byte blocks, the
// last one zero-padded.
#include <string.h>

#include <iterator>
#include <vector>

#include "aes/aes.h"
#include "support.h"
#include "zem_km.h"

using namespace zemkm::fuzz;

namespace {

void run(void (*transform)(const unsigned char *, unsigned char *, const ZEMKM_AES_KEY *),
         const ZEMKM_AES_KEY &schedule, const unsigned char *in, unsigned char *out, bool in_place) {
    if (in_place) {
        memcpy(out, in, 16);
        transform(out, out, &schedule);
    } else {
        transform(in, out, &schedule);
    }
}

// The routines of this build and CPU, from the library's own list.
std::vector<const zemkm::aes::Routines *> routines() {
    std::vector<const zemkm::aes::Routines *> all;
    for (const auto &c : zemkm::aes::kRoutines)
        if (c.runs()) all.push_back(c.table);
    return all;
}

int check(const uint8_t *data, size_t size, const ZEMKM_AES_KEY *first_enc, const ZEMKM_AES_KEY *first_dec,
          ZEMKM_AES_KEY *enc, ZEMKM_AES_KEY *dec);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<const zemkm::aes::Routines *> all = routines();
    ZEMKM_AES_KEY enc[std::size(zemkm::aes::kRoutines)], dec[std::size(zemkm::aes::kRoutines)];
    for (size_t i = 0; i < all.size(); ++i) {
        zemkm::aes::Chosen::use(all[i]);
        check(data, size, i == 0 ? nullptr : &enc[0], i == 0 ? nullptr : &dec[0], &enc[i], &dec[i]);
    }
    zemkm::aes::Chosen::use(nullptr);
    return 0;
}

namespace {

int check(const uint8_t *data, size_t size, const ZEMKM_AES_KEY *first_enc, const ZEMKM_AES_KEY *first_dec,
          ZEMKM_AES_KEY *enc_out, ZEMKM_AES_KEY *dec_out) {
    Input in(data, size);
    const uint8_t kind = in.byte() % 4;
    int bits = 128 + 64 * kind;
    if (kind == 3) bits = static_cast<int16_t>(in.byte() | (in.byte() << 8));
    const bool in_place = (in.byte() & 1) != 0;
    const std::vector<unsigned char> key_bytes = in.bytes(32);

    if (bits != 128 && bits != 192 && bits != 256) {
        ZEMKM_AES_KEY schedule;
        memset(&schedule, 0x5a, sizeof schedule);
        const ZEMKM_AES_KEY before = schedule;
        FUZZ_CHECK(ZEMKM_AES_set_encrypt_key(key_bytes.data(), bits, &schedule) == ZEMKM_E_KEY_BITS);
        FUZZ_CHECK(ZEMKM_AES_set_decrypt_key(key_bytes.data(), bits, &schedule) == ZEMKM_E_KEY_BITS);
        FUZZ_CHECK(memcmp(&schedule, &before, sizeof schedule) == 0);
        return 0;
    }

    // Exactly the key's bytes, so that a read past them is caught.
    const std::vector<unsigned char> key(key_bytes.begin(), key_bytes.begin() + bits / 8);
    ZEMKM_AES_KEY &enc = *enc_out;
    ZEMKM_AES_KEY &dec = *dec_out;
    FUZZ_CHECK(ZEMKM_AES_set_encrypt_key(key.data(), bits, &enc) == ZEMKM_OK);
    FUZZ_CHECK(ZEMKM_AES_set_decrypt_key(key.data(), bits, &dec) == ZEMKM_OK);
    FUZZ_CHECK(enc.rounds == bits / 32 + 6 && dec.rounds == enc.rounds);
    const size_t used = sizeof(uint32_t) * 4 * static_cast<size_t>(enc.rounds + 1);
    if (first_enc != nullptr) FUZZ_CHECK(memcmp(first_enc->rd_key, enc.rd_key, used) == 0);
    if (first_dec != nullptr) FUZZ_CHECK(memcmp(first_dec->rd_key, dec.rd_key, used) == 0);

    do {
        const std::vector<unsigned char> block = in.bytes(16);
        unsigned char want[16];
        unsigned char got[16];
        unsigned char back[16];
        oracle::aes_block(key.data(), key.size(), true, block.data(), want);
        run(ZEMKM_AES_encrypt, enc, block.data(), got, in_place);
        FUZZ_CHECK(memcmp(got, want, 16) == 0);
        run(ZEMKM_AES_decrypt, dec, got, back, in_place);
        FUZZ_CHECK(memcmp(back, block.data(), 16) == 0);

        oracle::aes_block(key.data(), key.size(), false, block.data(), want);
        run(ZEMKM_AES_decrypt, dec, block.data(), got, in_place);
        FUZZ_CHECK(memcmp(got, want, 16) == 0);

        // The first routine's records with this routine's blocks.
        if (first_enc != nullptr) {
            oracle::aes_block(key.data(), key.size(), true, block.data(), want);
            run(ZEMKM_AES_encrypt, *first_enc, block.data(), got, in_place);
            FUZZ_CHECK(memcmp(got, want, 16) == 0);
            run(ZEMKM_AES_decrypt, *first_dec, got, back, in_place);
            FUZZ_CHECK(memcmp(back, block.data(), 16) == 0);
        }
    } while (in.left() > 0);
    return 0;
}

}  // namespace
