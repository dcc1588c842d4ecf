/*
 * Turns raw fuzzer bytes into test cases and works out with OpenSSL what the library must answer
 * for them. Input hands out bytes front to back, so the order of the reads is the input format.
 * RecordCase reads flags, record and password in turn, then asks the oracle for the expected code
 * and key. The initialiser at the end routes the library's property and clock calls to two globals
 * here, which keep their values from one input to the next, so a target that depends on a changed
 * one must set it again.
 */
#include "support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "platform/platform.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace zemkm::fuzz {

void fail(const char *what, const char *file, int line) {
    fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, what);
    abort();
}

uint8_t Input::byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
}

uint32_t Input::u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
    return v;
}

std::vector<unsigned char> Input::bytes(size_t n) {
    std::vector<unsigned char> out = take(n);
    // Only ever pads: take returns at most n bytes.
    out.resize(n, 0);
    return out;
}

std::vector<unsigned char> Input::take(size_t max) {
    const size_t n = max < n_ ? max : n_;
    std::vector<unsigned char> out(p_, p_ + n);
    p_ += n;
    n_ -= n;
    return out;
}

// text_ is declared before p_ and so is built first, which the malloc size relies on. Without a
// NUL, find returns the end and all bytes are kept.
Password::Password(const std::vector<unsigned char> &bytes)
    : text_(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0)),
      p_(static_cast<char *>(malloc(text_.size() + 1))) {
    if (p_ == nullptr) abort();
    memcpy(p_, text_.c_str(), text_.size() + 1);
}

Password::~Password() { free(p_); }

bool Password::wiped() const {
    // The length comes from text_, the untouched copy, because a wiped buffer no longer shows its
    // own. The bound includes the terminator.
    for (size_t i = 0; i <= text_.size(); ++i) {
        if (p_[i] != '\0') return false;
    }
    return true;
}

namespace {

std::string g_property = "ready";
uint32_t g_nanoseconds = 0;

void property_get(const char *, char value[platform::kPropertyValueMax], const char *fallback) {
    // An empty g_property stands for a property without a value, so the caller's fallback is
    // returned.
    const std::string &v = g_property.empty() ? std::string(fallback) : g_property;
    snprintf(value, platform::kPropertyValueMax, "%s", v.c_str());
}

void property_set(const char *, const char *value, const char *) { g_property = value; }

uint32_t clock_nanoseconds() { return g_nanoseconds; }

int no_store_lock() { return -1; }
void no_store_unlock(int) {}

// The test build's native table with the store and the clock replaced. No
// target reads the entropy device or the library file.
platform::Ops memory_ops() {
    platform::Ops ops = platform::kTestingOps;
    ops.property_get = property_get;
    ops.property_set = property_set;
    ops.property_lock = no_store_lock;
    ops.property_unlock = no_store_unlock;
    ops.clock_nanoseconds = clock_nanoseconds;
    return ops;
}

}  // namespace

void set_clock(uint32_t nanoseconds) { g_nanoseconds = nanoseconds; }
void set_property(const char *value) { g_property = value; }
std::string property() { return g_property; }

namespace oracle {

namespace {

constexpr unsigned char kInitialCounter[16] = {ZEMKM_INITIAL_COUNTER_BYTES};

}  // namespace

void sha256(const unsigned char *data, size_t len, unsigned char out[32]) {
    // An empty vector may give a null data pointer; this byte supplies a valid address that is
    // never read, as the length is 0.
    static const unsigned char empty = 0;
    SHA256(len != 0 ? data : &empty, len, out);
}

void hmac_sha256(const unsigned char *key, size_t key_len, const unsigned char *data, size_t len,
                 unsigned char out[32]) {
    static const unsigned char empty = 0;
    unsigned int out_len = 0;
    if (HMAC(EVP_sha256(), key_len != 0 ? key : &empty, static_cast<int>(key_len), len != 0 ? data : &empty, len, out,
             &out_len) == nullptr ||
        out_len != 32) {
        fail("OpenSSL HMAC", __FILE__, __LINE__);
    }
}

void aes_block(const unsigned char *key, size_t key_len, bool encrypt, const unsigned char in[16],
               unsigned char out[16]) {
    // Any length other than 16 or 24 selects AES-256, so the key must then have 32 bytes.
    const EVP_CIPHER *cipher = key_len == 16   ? EVP_aes_128_ecb()
                               : key_len == 24 ? EVP_aes_192_ecb()
                                               : EVP_aes_256_ecb();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // With padding on, a decrypting update would hold back the last block and n would be 0; off,
    // the one update yields all 16 bytes.
    const bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) fail("OpenSSL AES", __FILE__, __LINE__);
}

int password_code(const std::string &password) {
    // Lengths 4 to 32 pass: 3 is too short, 33 too long. RecordCase takes up to 40 bytes, so both
    // refusals can be reached.
    if (password.size() > 32) return ZEMKM_E_NULL;
    if (password.size() < 4) return ZEMKM_E_PASSWORD_SHORT;
    return ZEMKM_OK;
}

int open_record(const std::string &password, const unsigned char *edk, unsigned char key[32]) {
    if (const int refused = password_code(password); refused != 0) return refused;
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), edk + ZEMKM_EDK_SALT_OFFSET,
                          ZEMKM_SALT_SIZE, 4096, EVP_sha256(), 32, key) != 1) {
        fail("OpenSSL PBKDF2", __FILE__, __LINE__);
    }
    unsigned char mac[32];
    // The MAC covers the encrypted DEK only. A changed header goes unnoticed, while a changed salt
    // shows through the different key.
    hmac_sha256(key, 32, edk + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, 32, mac);
    return memcmp(mac, edk + ZEMKM_EDK_MAC_OFFSET, 32) == 0 ? ZEMKM_OK : ZEMKM_E_MAC;
}

void unwrap(const unsigned char *edk, const unsigned char key[32], unsigned char dek[32]) {
    // Counter mode that counts in byte 0 of the block only.
    unsigned char counter[16];
    unsigned char stream[16];
    memcpy(counter, kInitialCounter, 16);
    for (int half = 0; half < 2; ++half) {
        aes_block(key, 32, true, counter, stream);
        for (int i = 0; i < 16; ++i)
            dek[16 * half + i] = stream[i] ^ edk[ZEMKM_EDK_ENCRYPTED_DEK_OFFSET + 16 * half + i];
        // Wraps without a carry: a first byte of 0xff becomes 0x00 and byte 1 stays as it was.
        counter[0] = static_cast<unsigned char>(counter[0] + 1);
    }
}

Opened open_or_seal(std::vector<unsigned char> &edk, const std::string &password, bool seal) {
    Opened o{};
    o.code = open_record(password, edk.data(), o.key);
    // A password refused for its length has no derived key to seal with, so its code stands even
    // when seal is set.
    if (seal && o.code == ZEMKM_E_MAC) {
        hmac_sha256(o.key, 32, edk.data() + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, 32, edk.data() + ZEMKM_EDK_MAC_OFFSET);
        o.code = ZEMKM_OK;
    }
    return o;
}

}  // namespace oracle

// Members initialise in declaration order, which must match the input format. expected comes last
// because it needs the password and may rewrite the MAC inside edk.
RecordCase::RecordCase(Input &in)
    : seal((in.byte() & 1) != 0),
      edk(in.bytes(ZEMKM_EDK_SIZE)),
      password(in.take(40)),
      expected(oracle::open_or_seal(edk, password.text(), seal)) {}

}  // namespace zemkm::fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Static, so the table outlives this call and its address stays valid while the targets run.
    static const zemkm::platform::Ops ops = zemkm::fuzz::memory_ops();
    zemkm::platform::set_ops(&ops);
    return 0;
}
