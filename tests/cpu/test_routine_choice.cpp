// The routine the library chose on this CPU, for every family of routines
// that it chooses by cpuid. What the CPU offers is read here, apart from the
// library's own checks: from the emulated model that ZEMKM_EXPECT_CPU names
// (the emulated presets set it), otherwise from this test's own cpuid.
#include <cpuid.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aes/aes.h"
#include "hash/sha256.h"
#include "zem_km_config.h"

namespace {

namespace sha256 = zemkm::sha256;
namespace aes = zemkm::aes;

// The features that some routine needs.
struct Cpu {
    bool sse2 = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool aes = false;
    bool sha = false;
    bool bmi2 = false;
    unsigned model = 0;  // the family 6 model of an Intel CPU, else 0
    bool operator==(const Cpu &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Cpu &c) {
    return os << "{sse2 " << c.sse2 << ", ssse3 " << c.ssse3 << ", sse4.1 " << c.sse41 << ", aes " << c.aes << ", sha "
              << c.sha << ", bmi2 " << c.bmi2 << ", model " << c.model << "}";
}

// The CPU models of the emulated presets, as qemu-i386 (Debian 12's 7.2)
// presents them.
struct Model {
    const char *name;
    Cpu cpu;
    const char *aes;  // the AES routine that a full build chooses on it
};
constexpr Model kModels[] = {
    // -cpu n270, the Atom N270: SSSE3 and nothing later, the ABI's floor.
    {"bonnell", {.sse2 = true, .ssse3 = true, .model = 0x1c}, "vpaes"},
    // -cpu Denverton: SSE4.2 and the AES instructions. A real Goldmont has the
    // SHA extensions too; the emulator cannot run them and leaves them out.
    {"goldmont", {.sse2 = true, .ssse3 = true, .sse41 = true, .aes = true, .model = 0x5f}, "aesni"},
};

// The Atoms before Goldmont, by family 6 model (Intel's software developer's
// manual, volume 4, and its model tables): Bonnell, Saltwell, Silvermont,
// Airmont.
[[maybe_unused]] bool atom_before_goldmont(unsigned model) {
    for (unsigned m : {0x1cu, 0x26u, 0x27u, 0x35u, 0x36u, 0x37u, 0x4au, 0x4du, 0x5au, 0x5du, 0x4cu, 0x75u})
        if (m == model) return true;
    return false;
}

Cpu cpuid_features() {
    Cpu c;
    unsigned a, b, ecx, edx;
    if (__get_cpuid(0, &a, &b, &ecx, &edx) == 0) return c;
    const bool intel = b == signature_INTEL_ebx && edx == signature_INTEL_edx && ecx == signature_INTEL_ecx;
    if (__get_cpuid(1, &a, &b, &ecx, &edx) == 0) return c;
    if (intel && ((a >> 8) & 0xf) == 6) c.model = ((a >> 4) & 0xf) | ((a >> 12) & 0xf0);
    c.sse2 = (edx & bit_SSE2) != 0;
    c.ssse3 = (ecx & bit_SSSE3) != 0;
    c.sse41 = (ecx & bit_SSE4_1) != 0;
    c.aes = (ecx & bit_AES) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &ecx, &edx) != 0) {
        c.sha = (b & bit_SHA) != 0;
        c.bmi2 = (b & bit_BMI2) != 0;
    }
    return c;
}

const char *expected_model() {
    const char *name = getenv("ZEMKM_EXPECT_CPU");
    return name != nullptr && name[0] != '\0' ? name : nullptr;
}

const Model *model_named(const std::string &name) {
    for (const Model &m : kModels)
        if (name == m.name) return &m;
    return nullptr;
}

// A routine, and what it needs of the CPU.
struct Choice {
    const char *name;
    const void *routine;
    bool (*fits)(const Cpu &);
};

bool always(const Cpu &) { return true; }

// A family: its routines in the order the library prefers them (those that
// this build has), and the one it chooses afresh on this CPU.
struct Family {
    const char *name;
    std::vector<Choice> preference;
    const void *(*chosen)();
};

const std::vector<Family> &families() {
    static const std::vector<Family> table = {
        {"sha256",
         {
#if ZEMKM_HAVE_SHANI
             {"shani", &sha256::kShani, [](const Cpu &c) { return c.ssse3 && c.sse41 && c.sha; }},
#endif
#if ZEMKM_HAVE_ATOM && defined(__i386__)
             {"atom", &sha256::kAtom, [](const Cpu &c) { return c.ssse3 && atom_before_goldmont(c.model); }},
#endif
#if ZEMKM_HAVE_SSSE3
             {"ssse3", &sha256::kSsse3, [](const Cpu &c) { return c.ssse3; }},
#endif
             {"portable", &sha256::kPortable, always},
         },
         []() -> const void * {
             sha256::Chosen::use(nullptr);
             return &sha256::routines();
         }},
        {"aes",
         {
#if ZEMKM_HAVE_AESNI
             {"aesni", &aes::kAesni, [](const Cpu &c) { return c.aes && c.ssse3; }},
#endif
#if ZEMKM_HAVE_VPAES
             {"vpaes", &aes::kVpaes, [](const Cpu &c) { return c.ssse3; }},
#endif
             {"bitsliced", &aes::kBitsliced, always},
         },
         []() -> const void * {
             aes::Chosen::use(nullptr);
             return &aes::routines();
         }},
    };
    return table;
}

void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

class RoutineChoice : public ::testing::TestWithParam<Family> {};

TEST_P(RoutineChoice, IsTheFirstThatTheCpuRuns) {
    Cpu cpu = cpuid_features();
    if (const char *name = expected_model()) {
        const Model *m = model_named(name);
        ASSERT_NE(m, nullptr) << "ZEMKM_EXPECT_CPU names no known model: " << name;
        cpu = m->cpu;
    }
    const Family &family = GetParam();
    const Choice *expected = nullptr;
    for (const Choice &c : family.preference) {
        if (c.fits(cpu)) {
            expected = &c;
            break;
        }
    }
    ASSERT_NE(expected, nullptr) << "no " << family.name << " routine fits " << cpu;
    const void *chosen = family.chosen();
    std::string chosen_name = "one not in the table";
    for (const Choice &c : family.preference)
        if (c.routine == chosen) chosen_name = c.name;
    EXPECT_EQ(chosen_name, expected->name) << family.name << " on " << cpu;
}

INSTANTIATE_TEST_SUITE_P(Families, RoutineChoice, ::testing::ValuesIn(families()),
                         [](const auto &p) { return std::string(p.param.name); });

// Under an emulator, the CPU the programs see is the model the preset names:
// otherwise the choices above would be proven on some other CPU.
TEST(EmulatedCpu, IsTheNamedModel) {
    const char *name = expected_model();
    if (name == nullptr) GTEST_SKIP() << "ZEMKM_EXPECT_CPU is not set: this CPU's own cpuid is the reference";
    const Model *m = model_named(name);
    ASSERT_NE(m, nullptr) << "ZEMKM_EXPECT_CPU names no known model: " << name;
    EXPECT_EQ(cpuid_features(), m->cpu) << name;
}

// The AES routine of each model, named outright rather than derived from the
// preference list above.
TEST(EmulatedCpu, ChoosesTheModelsAesRoutine) {
    const char *name = expected_model();
    if (name == nullptr) GTEST_SKIP() << "ZEMKM_EXPECT_CPU is not set";
    if (!ZEMKM_HAVE_AESNI || !ZEMKM_HAVE_VPAES) GTEST_SKIP() << "a build without every AES routine";
    const Model *m = model_named(name);
    ASSERT_NE(m, nullptr) << "ZEMKM_EXPECT_CPU names no known model: " << name;
    aes::Chosen::use(nullptr);
    EXPECT_STREQ(aes::routines().name, m->aes) << name;
}

}  // namespace
