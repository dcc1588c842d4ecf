/*
 * Saves the live vector and self-test tables, then swaps the four table entries for wrappers that
 * log a name, run the original and keep its result. The wrappers are plain functions, so they
 * reach the fixture through a file-wide pointer, which allows one fixture at a time. Destruction
 * puts the tables back.
 */
#include "power_up.h"

#include <fcntl.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "zem_km_config.h"

namespace zemkm::test {

namespace {

constexpr unsigned char kIntegrityKey[32] = {ZEMKM_INTEGRITY_KEY_BYTES};
const char *const kNames[4] = {"sha256", "hmac", "aes", "prng"};

PowerUp *g_current = nullptr;
power_up::SelfTest g_original[4];

}  // namespace

std::string sealed(const std::string &body) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kIntegrityKey, sizeof kIntegrityKey, reinterpret_cast<const unsigned char *>(body.data()),
         body.size(), mac, &len);
    // The trailer is the raw 32-byte MAC: a 1-byte body gives 33 bytes.
    return body + std::string(reinterpret_cast<char *>(mac), len);
}

std::string sample_body(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 0x12345678;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the lowest one repeats every 256 steps.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

template <int I>
int PowerUp::recorded() {
    g_current->log.emplace_back(kNames[I]);
    const int r = g_original[I]();
    g_current->results[I] = r;
    if (g_current->after_test) g_current->after_test(I);
    return r;
}

void PowerUp::keep_vectors(bool restore) {
    const auto copy = [restore](auto &live, auto &kept) {
        static_assert(sizeof live == sizeof kept);
        if (restore) memcpy(&live, &kept, sizeof kept);
        else memcpy(&kept, &live, sizeof kept);
    };
    // Pointers are saved, not the bytes behind them, so a test must repoint an expected value: a
    // write in place would not be undone.
    copy(power_up::kSha256Expected, sha256_expected_);
    copy(power_up::kAesEncryptCases, aes_encrypt_);
    copy(power_up::kAesDecryptCases, aes_decrypt_);
    copy(power_up::kHmacCases, hmac_);
    copy(power_up::kPrngCases, prng_);
    copy(power_up::kPowerUpTests, tests_);
}

PowerUp::PowerUp() : library(dir.file("libzem_km.so")) {
    using namespace power_up;
    // Comes before the wrappers go in, or the destructor would restore them.
    keep_vectors(false);
    g_current = this;
    memcpy(g_original, kPowerUpTests, sizeof g_original);
    kPowerUpTests[0] = recorded<0>;
    kPowerUpTests[1] = recorded<1>;
    kPowerUpTests[2] = recorded<2>;
    kPowerUpTests[3] = recorded<3>;

    write_file(library, sealed(sample_body(10000)));
    fake.open_file_hook = [this](const char *) {
        // Logged before opening, so failed attempts show too.
        log.emplace_back("integrity");
        return open_library ? open_library() : open(library.c_str(), O_RDONLY | O_CLOEXEC);
    };
}

PowerUp::~PowerUp() {
    keep_vectors(true);
    g_current = nullptr;
}

}  // namespace zemkm::test
