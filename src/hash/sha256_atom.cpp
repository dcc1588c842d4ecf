// SHA-256 for the Atoms without the SHA extensions, ordered for the in-order
// ones (Bonnell, Saltwell): 32-bit x86 with SSSE3, two instructions a cycle
// in program order, and one port for every memory access, rotate and vector
// shift. Silvermont and Airmont take it too: on their pipeline model it runs
// a chain block in 0.73 of the SSSE3 routine's cycles. The rounds and the
// message schedule are one instruction stream, ordered for that core by
// tools/sha256_atom.py: the schedule's vector work, computed a group of
// four rounds ahead, and the a-half of each round fill the cycles in which
// a round waits on its own chain. Written in assembly, whole, because a
// compiler orders for an out-of-order core and spills where it likes.
// Constant time: no branch and no memory index depends on the data.
#include "common/stack.h"
#include "hash/sha256.h"

#if ZEMKM_HAVE_ATOM && defined(__i386__)

extern "C" {
// The chain `c` run `n` steps; `k` is K0..K63.
__attribute__((visibility("hidden"))) void zemkm_sha256_atom_chain(const zemkm::sha256::Chain *c, uint32_t n,
                                                                   const uint32_t *k);
// `n` blocks compressed into `state`, W48..W63 of the last to `window`.
__attribute__((visibility("hidden"))) void zemkm_sha256_atom_compress(uint32_t *state, const unsigned char *blocks,
                                                                      size_t n, zemkm::sha256::Word *window,
                                                                      const uint32_t *k);
}

__asm__(
#include "hash/sha256_atom.inc"
);

namespace zemkm::sha256 {

namespace {

// What the assembly leaves on the stack and in the registers (general and
// XMM0-7 only) the exported entries that run it clear (the table's depth:
// the frames at the head of sha256_atom.inc, 528 bytes at the most, its 16
// bytes of saved registers and 12 of alignment, and these wrappers).
void compress_atom(uint32_t state[8], const unsigned char *blocks, size_t n, Word *window) noexcept {
    zemkm_sha256_atom_compress(state, blocks, n, window, kRoundConstants);
}

void chain_atom(const Chain &c, uint32_t n) noexcept { zemkm_sha256_atom_chain(&c, n, kRoundConstants); }

// One core, in order: two chains run one after the other.
void chain2_atom(const Chain &a, const Chain &b, uint32_t n) noexcept {
    zemkm_sha256_atom_chain(&a, n, kRoundConstants);
    zemkm_sha256_atom_chain(&b, n, kRoundConstants);
}

}  // namespace

constinit const Routines kAtom = {
    .compress = compress_atom,
    .chain = chain_atom,
    .chain2 = chain2_atom,
    .clearing = {.depth = 1024 * kFrameScale, .registers = Registers::kSse},
    .name = "atom",
};

}  // namespace zemkm::sha256

#endif  // ZEMKM_HAVE_ATOM && __i386__
