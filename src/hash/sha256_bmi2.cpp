// The scalar SHA-256 routines built for BMI2, chosen where cpuid reports it:
// with the non-destructive rotate (rorx) each sigma is three independent
// rotates and two xors, two steps deep where the nested form is five.
// Constant time: no branch and no memory index depends on the data.
#include <cpuid.h>

#include "common/stack.h"
#include "hash/sha256.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("bmi2")
#endif

#include "hash/sha256_rounds.h"

namespace zemkm::sha256 {

namespace {

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

struct Flat {
    static constexpr uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
    static constexpr uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
    static constexpr uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
    static constexpr uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
};

__attribute__((noinline)) void compress_blocks(uint32_t *state, const unsigned char *blocks, size_t n, Word *window) {
    scalar::compress_blocks<Flat>(state, blocks, n, window);
}

__attribute__((noinline)) void run_chain(const Chain *c, uint32_t n) { scalar::run_chain<Flat>(c, n); }

__attribute__((noinline)) void run_chains(const Chain *a, const Chain *b, uint32_t n) {
    run_chain(a, n);
    run_chain(b, n);
}

}  // namespace

}  // namespace zemkm::sha256

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace zemkm::sha256 {

namespace {

// Built for the base instruction set: these run before anything of BMI2,
// and clear the stack the rounds used (kCompressFrame, kChainFrame).
void compress_bmi2(uint32_t state[8], const unsigned char *blocks, size_t n, Word window[16]) noexcept {
    call_and_clear(kCompressFrame, compress_blocks, state, blocks, n, window);
}

void chain_bmi2(const Chain &c, uint32_t n) noexcept { call_and_clear(kChainFrame, run_chain, &c, n); }

// Scalar rounds are bound by the ALUs: two chains run one after the other.
void chain2_bmi2(const Chain &a, const Chain &b, uint32_t n) noexcept {
    call_and_clear(kChainFrame, run_chains, &a, &b, n);
}

}  // namespace

constinit const Routines kBmi2 = {compress_bmi2, chain_bmi2, chain2_bmi2};

bool cpu_has_bmi2() noexcept {
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_BMI2) != 0;
}

}  // namespace zemkm::sha256
