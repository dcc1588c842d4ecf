// The envelope record: create, verify, open and re-wrap. As constant in time
// as the AES routine in use; the MAC is compared in constant time.
#include "envelope/envelope.h"

#include <stdint.h>
#include <string.h>

#include "aes/aes.h"
#include "common/secret.h"
#include "envelope/keygen.h"
#include "hash/hmac_sha256.h"
#include "kdf/pbkdf2.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace zemkm::envelope {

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
    aes::set_encrypt_key(key, 256, &schedule.get());
    memcpy(counter.data(), kInitialCounter, 16);
    for (int half = 0; half < 2; ++half) {
        aes::encrypt(counter.data(), stream.data(), &schedule.get());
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

// The derivation as pbkdf runs it: its status gate and checks, then the key.
int derive(WrappingKey &key, const char *password, const unsigned char *edk) {
    return kdf::pbkdf(request(key, password, edk), kIterations, kKeyBits);
}

void compute_mac(unsigned char *mac, const unsigned char *edk, const WrappingKey &key) {
    hmac::sha256(mac, edk + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, 32, key.data(), 32);
}

// Checks the record's MAC with the wrapping key.
int check_mac(const unsigned char *edk, const WrappingKey &key) {
    Mac mac;
    compute_mac(mac.data(), edk, key);
    return equal_ct(mac.data(), edk + ZEMKM_EDK_MAC_OFFSET, ZEMKM_EDK_MAC_SIZE) ? ZEMKM_OK : ZEMKM_E_MAC;
}

// Derives the wrapping key and checks the record's MAC with it.
int open_record(WrappingKey &key, const char *password, const unsigned char *edk) {
    const int rc = derive(key, password, edk);
    return rc != 0 ? rc : check_mac(edk, key);
}

// Wraps `dek` into the record under `key`: encrypted DEK, then its MAC.
int seal(unsigned char *edk, const unsigned char *dek, const WrappingKey &key) {
    ctr_transform(edk + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, dek, key.data());
    compute_mac(edk + ZEMKM_EDK_MAC_OFFSET, edk, key);
    return ZEMKM_OK;
}

void store_le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

int create(unsigned char *dek, unsigned char *edk, const char *password) noexcept {
    WrappingKey key;
    memset(edk, 0, ZEMKM_EDK_ENCRYPTED_DEK_OFFSET);
    store_le32(edk + ZEMKM_EDK_MAGIC_OFFSET, ZEMKM_EDK_MAGIC);
    store_le32(edk + ZEMKM_EDK_VERSION_OFFSET, ZEMKM_EDK_VERSION);
    int rc = generate(dek, edk + ZEMKM_EDK_SALT_OFFSET);
    if (rc != 0) return rc;
    if ((rc = derive(key, password, edk)) != 0) return rc;
    return seal(edk, dek, key);
}

int verify(const unsigned char *edk, const char *password) noexcept {
    WrappingKey key;
    return open_record(key, password, edk);
}

int decrypt(unsigned char *dek, const unsigned char *edk, const char *password) noexcept {
    // `dek` may lie over the record (over its own ciphertext, say): the
    // whole record is read before the DEK is written.
    Bytes<ZEMKM_EDK_SIZE> record;
    memcpy(record.data(), edk, ZEMKM_EDK_SIZE);
    WrappingKey key;
    const int rc = open_record(key, password, record.data());
    if (rc != 0) return rc;
    ctr_transform(dek, record.data() + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, key.data());
    return ZEMKM_OK;
}

int change(unsigned char *dek, unsigned char *edk, const char *old_password, const char *new_password) noexcept {
    WrappingKey key;
    WrappingKey new_key;
    const kdf::Request old_r = request(key, old_password, edk);
    const kdf::Request new_r = request(new_key, new_password, edk);

    // The old password's derivation, with pbkdf's refusals first.
    int rc = kdf::admit(old_r, kIterations, kKeyBits);
    if (rc != 0) return rc;
    // The new key is derived side by side with the old one whenever the new
    // password passes its checks (they depend on its length only, and no
    // buffer overlaps another), and is wiped unused when the old password
    // fails.
    const bool ahead = kdf::check(new_r, kIterations, kKeyBits) == 0;
    const kdf::Request both[2] = {old_r, new_r};
    if ((rc = kdf::derive(both, ahead ? 2 : 1, kIterations, kKeyBits)) != 0) return rc;
    if ((rc = check_mac(edk, key)) != 0) return rc;
    ctr_transform(dek, edk + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, key.data());

    // The record changes only once the new key exists, so a refused new
    // password leaves it opening with the old one. The new password still
    // passes pbkdf's status query and checks here, where pbkdf would have
    // asked.
    if ((rc = kdf::admit(new_r, kIterations, kKeyBits)) != 0) return rc;
    return seal(edk, dek, new_key);
}

void transform(unsigned char *out, const unsigned char *in, const unsigned char *key) noexcept {
    ctr_transform(out, in, key);
}

}  // namespace zemkm::envelope
