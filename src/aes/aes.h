// AES-128/192/256 (FIPS-197): key schedules and single blocks over the
// public ZEMKM_AES_KEY record. The callers have checked the arguments: the
// pointers are valid, `bits` is 128, 192 or 256 and a schedule's round count
// is 10, 12 or 14.
//
// Three routines write and read the same record, word for word, and each
// runs in constant time: the one on the x86 AES instructions, the
// vector-permute one on SSSE3 and the bitsliced one on 32-bit words. A
// schedule set up by any works with every other's block functions: a
// routine that needs the round keys in another form derives it within the
// call and keeps nothing of it.
#pragma once

#include <stddef.h>

#include "common/choice.h"
#include "common/stack.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace zemkm::aes {

struct Routines {
    // The round-key words, most significant byte first, and the round count.
    void (*set_encrypt_key)(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept;
    // The equivalent inverse cipher's schedule: the encryption schedule in
    // reverse order of rounds, InvMixColumns applied to the middle round keys.
    void (*set_decrypt_key)(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept;
    // One block; `out` may equal `in`.
    void (*encrypt)(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) noexcept;
    void (*decrypt)(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) noexcept;
    // How deep below a caller's frame the four functions' frames reach, with
    // room to spare (measured by the tests), and the registers they may leave
    // data in: what the exported entries clear after them.
    Clearing clearing;
    const char *name;
};

// Every routine of this build, each with the features it needs, the
// preferred first. routines() is the first that this CPU runs, chosen on
// first use, never at load time.
extern const Routines kAesni;      // on the AES instructions (aes_aesni.cpp)
extern const Routines kVpaes;      // on SSSE3 byte shuffles (aes_vpaes.cpp)
extern const Routines kBitsliced;  // on bit slices of 32-bit words (aes_bitsliced.cpp)

inline constexpr Candidate<Routines> kRoutines[] = {
#if ZEMKM_HAVE_AESNI
    {&kAesni, cpu::kAesni | cpu::kSsse3},
#endif
#if ZEMKM_HAVE_VPAES
    {&kVpaes, cpu::kSsse3},
#endif
    {&kBitsliced, 0},
};
using Chosen = Choice<Routines, kRoutines>;

const Routines &routines() noexcept;

inline void set_encrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept {
    routines().set_encrypt_key(key, bits, schedule);
}

inline void set_decrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) noexcept {
    routines().set_decrypt_key(key, bits, schedule);
}

inline void encrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) noexcept {
    routines().encrypt(in, out, schedule);
}

inline void decrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) noexcept {
    routines().decrypt(in, out, schedule);
}

// True when `schedule` holds a round count that the block functions take.
inline bool usable(const ZEMKM_AES_KEY *schedule) noexcept {
    return schedule->rounds == 10 || schedule->rounds == 12 || schedule->rounds == 14;
}

}  // namespace zemkm::aes
