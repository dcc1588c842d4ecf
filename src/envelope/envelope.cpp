// The envelope record: create, verify, open and re-wrap.
#include <stdint.h>
#include <string.h>

#include "common/secret.h"
#include "kdf/pbkdf2.h"
#include "zem_km.h"
#include "zem_km_config.h"

using namespace zemkm;

namespace {

constexpr unsigned char kInitialCounter[16] = {ZEMKM_INITIAL_COUNTER_BYTES};
constexpr uint32_t kIterations = 4096;
constexpr uint32_t kKeyBits = 256;

using WrappingKey = Bytes<32>;
using Mac = Bytes<ZEMKM_EDK_MAC_SIZE>;

// AES-256 in counter mode over 32 bytes. The counter is byte 0 of the
// block, without carry: stored records depend on exactly this.
void ctr_transform(unsigned char *out, const unsigned char *in, const unsigned char *key) {
    Secret<ZEMKM_AES_KEY> schedule;
    Bytes<16> counter;
    Bytes<16> stream;
    (void)ZEMKM_AES_set_encrypt_key(key, 256, &schedule.get());
    memcpy(counter.data(), kInitialCounter, 16);
    for (int half = 0; half < 2; ++half) {
        ZEMKM_AES_encrypt(counter.data(), stream.data(), &schedule.get());
        for (int i = 0; i < 16; ++i) out[16 * half + i] = stream[i] ^ in[16 * half + i];
        counter[0] = static_cast<unsigned char>(counter[0] + 1);
    }
}

// A password's length as pbkdf takes it. Anything over the longest password
// stays over it: a length of 2^32 + 4 must not pass as 4.
uint32_t password_length(const char *password) {
    const size_t n = strlen(password);
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// The key derivation of `password` under the record's salt, as pbkdf takes it.
kdf::Request request(WrappingKey &key, const char *password, const unsigned char *edk) {
    return {key.data(), reinterpret_cast<const unsigned char *>(password), password_length(password),
            edk + ZEMKM_EDK_SALT_OFFSET, ZEMKM_SALT_SIZE};
}

int derive(WrappingKey &key, const char *password, const unsigned char *edk) {
    const kdf::Request r = request(key, password, edk);
    return pbkdf(r.out, r.password, r.password_len, r.salt, r.salt_len, kIterations, kKeyBits);
}

int compute_mac(unsigned char *mac, const unsigned char *edk, const WrappingKey &key) {
    return ZEMKM_HMAC_SHA256(mac, edk + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, 32, key.data(), 32);
}

// Checks the record's MAC with the wrapping key.
int check_mac(const unsigned char *edk, const WrappingKey &key) {
    Mac mac;
    const int rc = compute_mac(mac.data(), edk, key);
    if (rc != 0) return rc;
    return equal_ct(mac.data(), edk + ZEMKM_EDK_MAC_OFFSET, ZEMKM_EDK_MAC_SIZE) ? ZEMKM_OK : ZEMKM_E_MAC;
}

// Derives the wrapping key and checks the record's MAC with it.
int open_record(WrappingKey &key, const char *password, const unsigned char *edk) {
    const int rc = derive(key, password, edk);
    return rc != 0 ? rc : check_mac(edk, key);
}

bool overlap(const void *a, size_t a_len, const void *b, size_t b_len) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + b_len && y < x + a_len;
}

// Wraps `dek` into the record under `key`: encrypted DEK, then its MAC.
int seal(unsigned char *edk, const unsigned char *dek, const WrappingKey &key) {
    ctr_transform(edk + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, dek, key.data());
    return compute_mac(edk + ZEMKM_EDK_MAC_OFFSET, edk, key);
}

// Consumes a password: zeroes it on every way out, once armed.
class PasswordWipe {
public:
    explicit PasswordWipe(char *password) noexcept : p_(password) {}
    ~PasswordWipe() { wipe(p_, strlen(p_)); }
    PasswordWipe(const PasswordWipe &) = delete;
    PasswordWipe &operator=(const PasswordWipe &) = delete;

private:
    char *p_;
};

void store_le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

extern "C" int create_EDK(unsigned char *dek, unsigned char *edk, char *password) {
    if (get_fips_status() != ZEMKM_STATUS_READY) return ZEMKM_E_NOT_READY;
    if (edk == nullptr || dek == nullptr || password == nullptr) return ZEMKM_E_NULL;
    const PasswordWipe consume(password);
    WrappingKey key;

    memset(edk, 0, ZEMKM_EDK_ENCRYPTED_DEK_OFFSET);
    store_le32(edk + ZEMKM_EDK_MAGIC_OFFSET, ZEMKM_EDK_MAGIC);
    store_le32(edk + ZEMKM_EDK_VERSION_OFFSET, ZEMKM_EDK_VERSION);
    int rc = generate_dek_salt(dek, edk + ZEMKM_EDK_SALT_OFFSET);
    if (rc != 0) return rc;
    if ((rc = derive(key, password, edk)) != 0) return rc;
    return seal(edk, dek, key);
}

extern "C" int verify_EDK(const unsigned char *edk, char *password) {
    if (get_fips_status() != ZEMKM_STATUS_READY) return ZEMKM_E_NOT_READY;
    if (password == nullptr || edk == nullptr) return ZEMKM_E_NULL;
    const PasswordWipe consume(password);
    WrappingKey key;
    return open_record(key, password, edk);
}

extern "C" int decrypt_EDK(unsigned char *dek, const unsigned char *edk, char *password) {
    if (get_fips_status() != ZEMKM_STATUS_READY) return ZEMKM_E_NOT_READY;
    if (edk == nullptr || dek == nullptr || password == nullptr) return ZEMKM_E_NULL;
    const PasswordWipe consume(password);
    WrappingKey key;
    const int rc = open_record(key, password, edk);
    if (rc != 0) return rc;
    ctr_transform(dek, edk + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, key.data());
    return ZEMKM_OK;
}

extern "C" int change_EDK(unsigned char *dek, unsigned char *edk, char *old_password, char *new_password) {
    if (get_fips_status() != ZEMKM_STATUS_READY) return ZEMKM_E_NOT_READY;
    if (edk == nullptr || dek == nullptr || new_password == nullptr || old_password == nullptr) {
        return ZEMKM_E_NULL;
    }
    // Destroyed in reverse order: the old password is wiped first.
    const PasswordWipe consume_new(new_password);
    const PasswordWipe consume_old(old_password);
    WrappingKey key;
    WrappingKey new_key;
    const kdf::Request old_r = request(key, old_password, edk);
    const kdf::Request new_r = request(new_key, new_password, edk);

    // The old password's derivation, with pbkdf's refusals first.
    int rc = kdf::admit(old_r, kIterations, kKeyBits);
    if (rc != 0) return rc;
    // The new key is derived now, side by side with the old one, whenever
    // the steps up to its own derivation cannot change it: its argument
    // checks depend on the password's length only, and nothing is written
    // before it but `dek`, which must then hold neither the new password nor
    // the salt. It is computed for nothing (and wiped) when the old password
    // fails.
    const bool ahead = kdf::check(new_r, kIterations, kKeyBits) == 0 &&
                       !overlap(new_password, new_r.password_len + 1, dek, ZEMKM_DEK_SIZE) &&
                       !overlap(new_r.salt, new_r.salt_len, dek, ZEMKM_DEK_SIZE);
    const kdf::Request both[2] = {old_r, new_r};
    if ((rc = kdf::derive(both, ahead ? 2 : 1, kIterations, kKeyBits)) != 0) return rc;
    if ((rc = check_mac(edk, key)) != 0) return rc;
    ctr_transform(dek, edk + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, key.data());

    // The record changes only once the new key exists, so a refused new
    // password leaves it opening with the old one. A key derived ahead still
    // passes pbkdf's status query here, where pbkdf would have asked.
    rc = ahead ? kdf::admit(new_r, kIterations, kKeyBits) : derive(new_key, new_password, edk);
    if (rc != 0) return rc;
    return seal(edk, dek, new_key);
}

extern "C" int encrypt_dek(unsigned char *out, const unsigned char *in, const unsigned char *key, int mode) {
    if (in == nullptr || out == nullptr || key == nullptr) return ZEMKM_E_NULL;
    // Any other mode would leave `out` unwritten; reporting 0 for it would
    // pass off a failure as success.
    if (mode != 1 && mode != 2) return ZEMKM_E_NULL;
    ctr_transform(out, in, key);
    return ZEMKM_OK;
}
