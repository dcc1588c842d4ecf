// Test support for the power-up checks: the four self-tests wrapped so that
// a test sees which ran, in what order and with what result, and the library
// file replaced by a fixture sealed independently (OpenSSL's HMAC under the
// build's integrity key).
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "power_up/selftest.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace zemkm::test {

// `body` followed by its integrity trailer.
std::string sealed(const std::string &body);
// `n` bytes standing in for a library's contents.
std::string sample_body(size_t n);

// Names each case of a parameterised test after its row's name.
struct ByName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P> &info) const {
        return info.param.name;
    }
};

class PowerUp : public ::testing::Test {
protected:
    PowerUp();
    ~PowerUp() override;

    // What ran, in order: "sha256", "hmac", "aes", "prng" for the power-up
    // tests, "integrity" for each opening of the library file.
    std::vector<std::string> log;
    // Each power-up test's latest result.
    std::array<int, 4> results{-100, -100, -100, -100};
    // Called after power-up test `i` (0 to 3) has run.
    std::function<void(int i)> after_test;

    TempDir dir;
    FakePlatform fake;
    // The file the integrity check reads: a sealed fixture unless a test
    // writes another. `open_library`, when set, opens it instead (a
    // descriptor, or -1 with errno set).
    std::string library;
    std::function<int()> open_library;

    const std::vector<std::string> kAllTests{"sha256", "hmac", "aes", "prng"};
    const std::vector<std::string> kAllChecks{"sha256", "hmac", "aes", "prng", "integrity"};

private:
    template <int I>
    static int recorded();
    // Saves the vectors and the power-up table that tests may change, or
    // puts the saved ones back.
    void keep_vectors(bool restore);

    const unsigned char *sha256_expected_;
    power_up::AesCase aes_encrypt_[3];
    power_up::AesCase aes_decrypt_[3];
    power_up::HmacCase hmac_[8];
    power_up::PrngCase prng_[5];
    power_up::SelfTest tests_[4];
};

}  // namespace zemkm::test
