// SHA-256 for the Atoms without the SHA extensions, ordered for the in-order
// ones (Bonnell, Saltwell): 32-bit x86 with SSSE3, two instructions a cycle
// in program order, and one port for every memory access, rotate and vector
// shift. Silvermont and Airmont take it too: on their pipeline model it runs
// a chain block in 0.75 of the SSSE3 routine's cycles. The rounds and the
// message schedule are one instruction stream, ordered for that core by
// tools/sha256_atom.py: the schedule's vector work, computed a group of
// four rounds ahead, and the a-half of each round fill the cycles in which
// a round waits on its own chain. Written in assembly, whole, because a
// compiler orders for an out-of-order core and spills where it likes.
// Constant time: no branch and no memory index depends on the data.
#include "common/stack.h"
#include "hash/sha256.h"

#if ZEMKM_HAVE_ATOM

#if !defined(__i386__)
#error "the Atom routine is 32-bit x86 assembly: configure with ZEMKM_ATOM=OFF"
#endif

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

// Below the caller's frame: call_spaced's frame (its spacer, the arguments,
// about 100 bytes), the return address, 16 bytes of saved registers, up to
// 12 of alignment and the frames that the head of sha256_atom.inc gives
// (chain 576 bytes, compression 432). The compression's clear stays within
// what the hash primitives' callers clear after them.
constexpr size_t kAtomCompressFrame = 576 * kFrameScale;
static_assert(kChainFrame >= 736 * kFrameScale);

void compress_atom(uint32_t state[8], const unsigned char *blocks, size_t n, Word *window) noexcept {
    call_and_clear(kAtomCompressFrame, zemkm_sha256_atom_compress, state, blocks, n, window, kRoundConstants);
}

void chain_atom(const Chain &c, uint32_t n) noexcept {
    call_and_clear(kChainFrame, zemkm_sha256_atom_chain, &c, n, kRoundConstants);
}

__attribute__((noinline)) void run_chains(const Chain *a, const Chain *b, uint32_t n) {
    zemkm_sha256_atom_chain(a, n, kRoundConstants);
    zemkm_sha256_atom_chain(b, n, kRoundConstants);
}

// One core, in order: two chains run one after the other.
void chain2_atom(const Chain &a, const Chain &b, uint32_t n) noexcept {
    call_and_clear(kChainFrame, run_chains, &a, &b, n);
}

}  // namespace

constinit const Routines kAtom = {compress_atom, chain_atom, chain2_atom, "atom"};

}  // namespace zemkm::sha256

#endif
