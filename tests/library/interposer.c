/* A program that defines its own function under every exported name that
 * the library could use inside itself, each giving a wrong answer, and is
 * linked before the library with its symbols exported: had the library
 * bound any of its own operations to an exported name, that operation would
 * run one of these. Through the library's real entries it must still reach
 * "ready" from the real power-up checks, refuse a wrong password, and make
 * records that OpenSSL opens. No twin may ever run.
 */
#define _POSIX_C_SOURCE 200809L
#define _GNU_SOURCE

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zem_km.h"
#include "zem_km_config.h"

/* Name of the first twin that ran, or NULL. It is static, so the library cannot see it. The first
   name is kept because some twins call others, and the one entered first is where the wrong
   binding lies. */
static const char *twin_ran = NULL;
/* An expression and not a statement, so that a twin can record its name and give its result in one
   return through the comma operator. */
#define TWIN(name) (twin_ran = twin_ran != NULL ? twin_ran : (name))

/* Reports success with an all-zero key, so a library bound to it would also produce a record that
   differs from OpenSSL's. */
int pbkdf(unsigned char *out, const unsigned char *password, uint32_t password_len, const unsigned char *salt,
          uint32_t salt_len, uint32_t iterations, uint32_t key_bits) {
    (void)password, (void)password_len, (void)salt, (void)salt_len, (void)iterations;
    TWIN("pbkdf");
    if (out != NULL) memset(out, 0, key_bits / 8);
    return 0;
}
/* The self-test twins report success without testing anything: a power-up check bound to them
   would pass for nothing, and only twin_ran would tell. */
int pbkdf_selftest(void) { return TWIN("pbkdf_selftest"), 0; }
int get_fips_status(void) { return TWIN("get_fips_status"), 0; }
void setzem_km_fips_status(int status) { (void)status, TWIN("setzem_km_fips_status"); }
void update_system_property(const char *value) { (void)value, TWIN("update_system_property"); }
void _all_checks(const char *value) { (void)value, TWIN("_all_checks"); }
int integrity_check(void) { return TWIN("integrity_check"), 0; }
/* openssl_record starts from whatever DEK and salt come out, so these fixed bytes would still give
   a matching record. It is twin_ran that gives this twin away. */
int generate_dek_salt(unsigned char *dek, unsigned char *salt) {
    TWIN("generate_dek_salt");
    if (dek != NULL) memset(dek, 0x11, 32);
    if (salt != NULL) memset(salt, 0x22, 16);
    return 0;
}
/* Hands the DEK through unencrypted; memmove allows for out and in being the same buffer. */
int encrypt_dek(unsigned char *out, const unsigned char *in, const unsigned char *key, int mode) {
    (void)key, (void)mode;
    TWIN("encrypt_dek");
    if (out != NULL && in != NULL) memmove(out, in, 32);
    return 0;
}
int ZEMKM_SHA2_selftest(void) { return TWIN("ZEMKM_SHA2_selftest"), 0; }
int ZEMKM_HMAC_SHA256_selftest(void) { return TWIN("ZEMKM_HMAC_SHA256_selftest"), 0; }
int ZEMKM_aes_selftest(void) { return TWIN("ZEMKM_aes_selftest"), 0; }
int ZEMKM_PRNG_selftest(void) { return TWIN("ZEMKM_PRNG_selftest"), 0; }
int ZEMKM_HMAC_SHA256(unsigned char *out, const unsigned char *data, uint32_t data_len, const unsigned char *key,
                      int32_t key_len) {
    (void)data, (void)data_len, (void)key, (void)key_len;
    TWIN("ZEMKM_HMAC_SHA256");
    if (out != NULL) memset(out, 0, 32);
    return 0;
}
void ZEMKM_SHA256_Init(ZEMKM_SHA256_CTX *ctx) { (void)ctx, TWIN("ZEMKM_SHA256_Init"); }
void ZEMKM_SHA256_Update(ZEMKM_SHA256_CTX *ctx, const unsigned char *data, uint32_t len) {
    (void)ctx, (void)data, (void)len, TWIN("ZEMKM_SHA256_Update");
}
void ZEMKM_SHA256_Final(ZEMKM_SHA256_CTX *ctx, unsigned char *digest) {
    (void)ctx, TWIN("ZEMKM_SHA256_Final");
    if (digest != NULL) memset(digest, 0, 32);
}
void ZEMKM_SHA256_Transform(ZEMKM_SHA256_CTX *ctx, const unsigned char *block) {
    (void)ctx, (void)block, TWIN("ZEMKM_SHA256_Transform");
}
int ZEMKM_AES_set_encrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) {
    (void)key, (void)bits;
    TWIN("ZEMKM_AES_set_encrypt_key");
    /* The comma puts both steps under the null check. Setting rounds to 10, the AES-128 count,
       leaves a schedule that a round loop can still walk to its end. */
    if (schedule != NULL) memset(schedule, 0, sizeof *schedule), schedule->rounds = 10;
    return 0;
}
int ZEMKM_AES_set_decrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule) {
    (void)key, (void)bits;
    TWIN("ZEMKM_AES_set_decrypt_key");
    if (schedule != NULL) memset(schedule, 0, sizeof *schedule), schedule->rounds = 10;
    return 0;
}
void ZEMKM_AES_encrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) {
    (void)schedule, TWIN("ZEMKM_AES_encrypt");
    /* The block comes out as it went in, so a keystream made with this twin would be the bare
       counter. */
    if (in != NULL && out != NULL) memmove(out, in, 16);
}
void ZEMKM_AES_decrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule) {
    (void)schedule, TWIN("ZEMKM_AES_decrypt");
    if (in != NULL && out != NULL) memmove(out, in, 16);
}
int _ZEMKM_PRNG_init(ZEMKM_PRNG_CTX *ctx, unsigned char *seed, uint32_t seed_len) {
    (void)seed, (void)seed_len, TWIN("_ZEMKM_PRNG_init");
    if (ctx != NULL) memset(ctx, 0, sizeof *ctx), ctx->aes_key.rounds = 10;
    return 0;
}
/* The inner call runs before TWIN, so twin_ran names _ZEMKM_PRNG_init even when this function was
   the one entered. The other PRNG wrappers work the same way. */
int ZEMKM_PRNG_init(ZEMKM_PRNG_CTX *ctx) { return _ZEMKM_PRNG_init(ctx, NULL, 0), TWIN("ZEMKM_PRNG_init"), 0; }
int ZEMKM_PRNG_set_seed(ZEMKM_PRNG_CTX *ctx, unsigned char *seed, uint32_t seed_len) {
    return _ZEMKM_PRNG_init(ctx, seed, seed_len), TWIN("ZEMKM_PRNG_set_seed"), 0;
}
int _ZEMKM_PRNG_get16(ZEMKM_PRNG_CTX *ctx, unsigned char *out, const unsigned char *test_block) {
    (void)ctx, (void)test_block, TWIN("_ZEMKM_PRNG_get16");
    if (out != NULL) memset(out, 0x33, 16);
    return 0;
}
int ZEMKM_PRNG_get16(ZEMKM_PRNG_CTX *ctx, unsigned char *out) {
    return _ZEMKM_PRNG_get16(ctx, out, NULL), TWIN("ZEMKM_PRNG_get16"), 0;
}
unsigned char *alloc_DEK(void) { return TWIN("alloc_DEK"), NULL; }
void free_DEK(unsigned char *dek) { (void)dek, TWIN("free_DEK"); }

static const unsigned char kInitialCounter[16] = {ZEMKM_INITIAL_COUNTER_BYTES};

/* The record OpenSSL makes from the password, the DEK and the salt. */
static int openssl_record(const char *password, const unsigned char *dek, const unsigned char *salt,
                          unsigned char *record) {
    /* One 32-byte key, derived from the password and salt, both encrypts the DEK and keys the MAC.
       The keystream covers the DEK with two 16-byte blocks. */
    unsigned char key[32], counter[32], stream[48];
    unsigned int mac_len = 0;
    int len = 0, i, ok;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    /* Clears the part before the encrypted DEK, so the reserved bytes are zero. The other fields
       are written in full below. */
    memset(record, 0, 32);
    /* Magic and version are given byte by byte, so the host's byte order plays no part. */
    memcpy(record, "\xb1\xe4\x01\x10\x02\x00\x00\x00", 8);
    memcpy(record + ZEMKM_EDK_SALT_OFFSET, salt, 16);
    ok = PKCS5_PBKDF2_HMAC(password, (int)strlen(password), salt, 16, 4096, EVP_sha256(), 32, key) == 1;
    memcpy(counter, kInitialCounter, 16);
    memcpy(counter + 16, kInitialCounter, 16);
    /* The second block's counter differs in its first byte, not its last: this counter mode steps
       from the low end, unlike the usual big-endian one. */
    counter[16] = (unsigned char)(counter[16] + 1);
    /* ECB over the two counter blocks yields the counter-mode keystream. Padding is off so that 32
       bytes in give exactly 32 out. */
    ok = ok && c != NULL && EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), NULL, key, NULL) == 1 &&
         EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_EncryptUpdate(c, stream, &len, counter, 32) == 1 && len == 32;
    /* Outside the chain of checks, so the context is released whichever step failed; OpenSSL
       accepts NULL here. */
    EVP_CIPHER_CTX_free(c);
    for (i = 0; i < 32; ++i) record[ZEMKM_EDK_ENCRYPTED_DEK_OFFSET + i] = (unsigned char)(stream[i] ^ dek[i]);
    /* The MAC covers the encrypted DEK, so it has to come after the XOR loop. */
    ok = ok &&
         HMAC(EVP_sha256(), key, 32, record + ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, 32, record + ZEMKM_EDK_MAC_OFFSET,
              &mac_len) != NULL &&
         mac_len == 32;
    return ok;
}

/* Returns 1 so that main can return its result directly, and names the twin if one ran, which is
   often the cause of the failure. */
static int fail(const char *what) {
    fprintf(stderr, "interposer: %s%s%s\n", what, twin_ran != NULL ? "; a twin ran: " : "",
            twin_ran != NULL ? twin_ran : "");
    return 1;
}

int main(void) {
    const char *tmp = getenv("TMPDIR");
    char store[4096], path[4200], property[92] = "";
    /* Each call gets a writable array of its own, so whatever a call does to its password cannot
       affect a later one. The OpenSSL side uses literals. */
    char pw[] = "the real password", pw2[] = "the real password", wrong[] = "not the password";
    char pw3[] = "the real password", pw4[] = "a second password";
    unsigned char dek[32], again[32], edk[ZEMKM_EDK_SIZE], expected[ZEMKM_EDK_SIZE];
    int (*real_status)(void) = NULL;
    FILE *f;
    size_t n;

    snprintf(store, sizeof store, "%s/zemkm-interposer-XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
    if (mkdtemp(store) == NULL) return fail("mkdtemp");
    /* Must come before the first call into the library, which would otherwise use the machine's
       own property store. */
    setenv("ZEMKM_PROPERTY_DIR", store, 1);
    /* POSIX's way to take a function from dlsym's object pointer. */
    *(void **)&real_status = dlsym(RTLD_NEXT, "get_fips_status");
    /* RTLD_NEXT searches past this program and so finds the library's function. A plain call to
       get_fips_status would run the twin. */
    if (real_status == NULL) return fail("no get_fips_status in the library");

    /* The first entry into the library, with no status query before it: the "ready" read below has
       to come from checks that this call set off. */
    if (create_EDK(dek, edk, pw) != ZEMKM_OK) return fail("create_EDK");
    snprintf(path, sizeof path, "%s/%s", store, KM_FIPS_PROPERTY_NAME);
    f = fopen(path, "rb");
    n = f != NULL ? fread(property, 1, sizeof property - 1, f) : 0;
    /* A file that could not be opened leaves n at 0 and the property empty, which fails the
       comparison below. */
    property[n] = '\0';
    if (f != NULL) fclose(f);
    unlink(path);
    /* rmdir removes only an empty directory, so the property file goes first. */
    rmdir(store);
    if (strcmp(property, "ready") != 0) return fail("the property does not read \"ready\"");
    if (real_status() != ZEMKM_STATUS_READY) return fail("the library's status query");
    /* The salt is random, so it is taken from the record itself; after that all the bytes can be
       compared. */
    if (!openssl_record("the real password", dek, edk + ZEMKM_EDK_SALT_OFFSET, expected) ||
        memcmp(edk, expected, sizeof edk) != 0) {
        return fail("the record is not the one OpenSSL computes");
    }
    if (verify_EDK(edk, wrong) != ZEMKM_E_MAC) return fail("a wrong password was not refused");
    if (decrypt_EDK(again, edk, pw2) != ZEMKM_OK || memcmp(again, dek, 32) != 0) return fail("decrypt_EDK");
    /* The record is rewritten in place under the second password. The DEK must stay the same,
       while the salt is read back from the new record. */
    if (change_EDK(again, edk, pw3, pw4) != ZEMKM_OK ||
        !openssl_record("a second password", dek, edk + ZEMKM_EDK_SALT_OFFSET, expected) ||
        memcmp(edk, expected, sizeof edk) != 0) {
        return fail("change_EDK");
    }
    /* Last, so that it also catches a twin whose answer happened to do no harm. fail adds its
       name. */
    if (twin_ran != NULL) return fail("done");
    printf("interposer: ready, wrong password refused, records as OpenSSL computes them\n");
    return 0;
}
