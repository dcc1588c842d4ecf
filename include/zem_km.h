/*
 * zem_km.h - password-protected data encryption keys.
 *
 * libzem_km wraps a random 32-byte data encryption key (DEK) under a key
 * derived from a user password and keeps it in a fixed 112-byte envelope
 * record (the EDK). The library carries its own AES, SHA-256, HMAC-SHA256,
 * PBKDF2 and an ANSI X9.31 AES-128 random generator, and guards itself like
 * a validated cryptographic module: the first status query after the device
 * starts runs known-answer self-tests and an integrity check of the library
 * file, and the password operations are refused until that has passed.
 *
 * Every symbol below is documented here and only here.
 *
 * Conventions
 *  - Outputs come first; every input pointer is followed by its length.
 *  - Lengths are byte counts, except AES key lengths and the pbkdf output
 *    length, which are in bits.
 *  - Functions returning int return ZEMKM_OK (0) or one of the negative
 *    ZEMKM_E_* codes, unless their entry says otherwise.
 *  - Passwords are NUL-terminated strings in writable memory. The password
 *    operations consume them: once the status gate and the argument checks
 *    have passed, every password string passed in is overwritten with zeros
 *    before the call returns, whatever the result. On the ZEMKM_E_NOT_READY
 *    and ZEMKM_E_NULL refusals at entry nothing of the caller's is touched;
 *    the same codes passed up later from the key derivation (a status that
 *    changed meanwhile, a password over 32 bytes) come after the checks.
 *  - The envelope operations refuse buffers that share bytes: a `dek` that
 *    overlaps the record (except in decrypt_EDK), or a password (with its
 *    terminator) that overlaps `dek` or the record, returns ZEMKM_E_NULL
 *    after the status gate and the null checks, with nothing written and the
 *    passwords kept.
 *  - No function allocates, except alloc_DEK.
 *  - Every operation that handles a password, a key, a DEK, a seed, an AES
 *    or generator schedule or an HMAC state clears, before it returns, the
 *    stack it used and the registers it may have left them in.
 *  - There is no initialisation call: the first status query (get_fips_status,
 *    which every password operation makes) runs the power-up checks.
 *  - The status is published device-wide in the status property. On Android
 *    that is the system property rw.km_fips_status; on a Linux host it is a
 *    file of that name in the directory $ZEMKM_PROPERTY_DIR (ignored in
 *    setuid programs), by default /run/zem_km. A program that may not write
 *    there (or, on Android, whose set the policy refuses) publishes nothing:
 *    while nothing is published, each such process runs the checks once and
 *    keeps their outcome (see get_fips_status), and an unprivileged one gets
 *    0 (ready) when they pass.
 *    A published error lasts until the device restarts (on a host, until the
 *    file is removed): every process then refuses the password operations.
 *  - Concurrency: the library starts no threads. Any function may run on
 *    any number of threads at once, the first status queries included, as
 *    long as no two calls share a buffer that either of them writes (a DEK,
 *    a record, a password, which the password operations overwrite); a
 *    ZEMKM_SHA256_CTX or ZEMKM_PRNG_CTX must not be shared between threads
 *    while in use. The first status query of a process waits while another
 *    thread of it runs the power-up checks (a second at most for a thread
 *    that left them: see below), and on hosts the writers of the
 *    status property take a lock on its store, waiting 50 ms at most for a
 *    holder that does not let go (a stopped process, say) before they go on
 *    without it; nothing else locks. Even then a "ready" that a writer
 *    decided on before an error was published is never written over that
 *    error.
 *  - Thread cancellation is held off while a call holds the store's lock or
 *    the power-up runner's turn, or has a file or the entropy device open: a
 *    cancel that arrives meanwhile takes effect at the caller's next
 *    cancellation point after the call. Asynchronous signals are held off
 *    while a call holds the store's lock or has a file, the store or the
 *    entropy device open (for the integrity check, most of the power-up
 *    checks), and are delivered when it lets go; the signals of a fault
 *    (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are not.
 *  - Leaving a call through longjmp (from a signal handler) is not
 *    supported. No lock or descriptor is left behind, since none is held
 *    where a handler can run, but what the call was doing is lost: a status
 *    query left in the power-up checks keeps the runner's turn, which the
 *    same thread's next query takes over at once, another thread's once the
 *    thread that left it has ended or after waiting a second; the module
 *    status is 1 until a query completes; thread cancellation stays disabled
 *    in the thread that left; a record or DEK being written is incomplete.
 */
#ifndef ZEM_KM_H
#define ZEM_KM_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZEMKM_API __attribute__((visibility("default")))
#else
#define ZEMKM_API
#endif

/* The package version and its date; the command, the pkg-config file, the
 * CMake package and the manual page take theirs from here. Macros, not
 * exported symbols. */
#define ZEMKM_VERSION_MAJOR 1
#define ZEMKM_VERSION_MINOR 0
#define ZEMKM_VERSION_PATCH 0
#define ZEMKM_VERSION_STRING "1.0.0"
#define ZEMKM_VERSION_DATE "2027-01-03"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Result codes
 * ---------------------------------------------------------------------- */

#define ZEMKM_OK 0
/* A required pointer is null; in pbkdf also a password over 32 bytes, a
 * salt over 64 bytes, zero iterations or an output length that cannot be
 * produced; in the generator also a seed length with a null seed or a draw
 * from a context without a key; in HMAC a negative key length; in
 * encrypt_dek a mode other than 1 or 2. */
#define ZEMKM_E_NULL (-1)
#define ZEMKM_E_KEY_BITS (-2)     /* AES key length not 128, 192 or 256 bits */
#define ZEMKM_E_MAC (-3)          /* wrong password or altered record */
#define ZEMKM_E_KDF_SELFTEST (-4) /* pbkdf_selftest derived other bytes */
#define ZEMKM_E_HMAC \
    (-5)                            /* HMAC failed inside the key derivation (kept
                                      * for callers; the derivation has no such
                                      * failure) */
#define ZEMKM_E_PASSWORD_SHORT (-6) /* password shorter than 4 bytes */
#define ZEMKM_E_SALT_SHORT (-7)     /* salt shorter than 16 bytes */
#define ZEMKM_E_NOT_READY (-8)      /* the module status is not ready */
#define ZEMKM_E_RNG (-9)            /* generator key/seed or continuity test failed */
/* Opening or reading the entropy device failed, it is no character device,
 * or its seed failed a health test (see generate_dek_salt). */
#define ZEMKM_E_ENTROPY (-10)

/* ------------------------------------------------------------------------
 * Module status
 * ---------------------------------------------------------------------- */

#define ZEMKM_STATUS_READY 0
#define ZEMKM_STATUS_UNDEFINED 1
#define ZEMKM_STATUS_ERROR_INTEGRITY 2
#define ZEMKM_STATUS_ERROR_SELFTEST 3
#define ZEMKM_STATUS_ERROR_PRNG 4

/* The status strings and the status property's name. Each variable points
 * at its string ("ready", "undefined", "error_integrity", "error_selftest",
 * "error_continuity", "rw.km_fips_status"); the library reads them through
 * these variables at every use. */
ZEMKM_API extern const char *KM_FIPS_STATUS_READY;
ZEMKM_API extern const char *KM_FIPS_STATUS_UNDEFINED;
ZEMKM_API extern const char *KM_FIPS_STATUS_ERROR_INTEGRITY;
ZEMKM_API extern const char *KM_FIPS_STATUS_ERROR_SELFTEST;
ZEMKM_API extern const char *KM_FIPS_STATUS_ERROR_PRNG;
ZEMKM_API extern const char *KM_FIPS_PROPERTY_NAME;

/* Sets this process's module status to `status` (any value) and, if the
 * status property now reads "undefined" (or has no value) or "ready",
 * writes the status string of `status` into it: "ready" for 0,
 * "error_integrity" for 2, "error_selftest" for 3, "error_continuity" for
 * 4, nothing for any other value. An error already in the property stays.
 * In a process that runs another copy than the installed file (see
 * get_fips_status) it only sets the status. */
ZEMKM_API void setzem_km_fips_status(int status);

/* Publishes this process's module status: if `current_value` is "undefined"
 * or "ready", writes the status string of the module status into the
 * property (nothing when the status is 1 or unlisted); for any other value,
 * or NULL, writes nothing. An error string is written whatever the property
 * holds; "ready" only if the property, read when it is about to be written,
 * also reads "undefined" (or has no value) or "ready", and still does as it
 * is written: never over an error. Does not change the status. In a process
 * that runs another copy than the installed file (see get_fips_status) it
 * writes nothing. */
ZEMKM_API void update_system_property(const char *current_value);

/* The status query and gate of every password operation. Reads the status
 * property once:
 *  - "ready", "error_integrity", "error_selftest", "error_continuity": sets
 *    the module status to 0, 2, 3 or 4 and returns it; nothing is run;
 *  - no value or "undefined" (the first query after the device starts):
 *    runs the four self-tests (SHA-256, HMAC, AES, generator; all four
 *    always run), then, if they all passed, the integrity check of the
 *    library file; publishes "ready", "error_selftest" or "error_integrity"
 *    and returns 0, 3 or 2. If the property no longer reads "undefined" or
 *    "ready" when "ready" would be written (another process published
 *    meanwhile), nothing is written: an error string sets its status and is
 *    returned; an unrecognised value leaves this process ready (0). If the
 *    library file cannot be opened or read for want of descriptors or
 *    memory, or the open or a read is interrupted or would block (EMFILE,
 *    ENFILE, ENOMEM, EAGAIN, EINTR), nothing is published and the result
 *    is 1: this process refuses the password operations until a later
 *    query runs the checks again. If after the write the property still
 *    reads "undefined" or has no value (the write was refused: the store's
 *    permissions, the platform's policy), the process keeps the outcome:
 *    while the property reads so, later queries return it and run nothing;
 *    once a query has read any other value, the next one to find none runs
 *    the checks again. Threads whose queries meet while the checks run wait
 *    for that one run and all return its outcome;
 *  - any other value: changes nothing and returns the current module status.
 * Before all this, the first query of a process (or its first call that may
 * publish) compares the file that holds this library's loaded code, as the
 * process's own map (/proc/self/maps) shows it, with the file at the path
 * that the integrity check reads, by device and inode: not by a name, which
 * may since lead elsewhere. If they differ (a copy loaded through
 * LD_LIBRARY_PATH or from a memfd, a file removed, renamed or replaced after
 * loading), or no file holds the code (an anonymous mapping), the query and
 * every later one return 2 without reading the property or running the
 * checks, and no call of the process publishes anything (_all_checks,
 * update_system_property, setzem_km_fips_status, a generator failure):
 * another copy says nothing about the installed file. Where the map cannot
 * be read (/proc not mounted), the file at the name the dynamic linker
 * recorded for the library is compared instead, and a name that leads to no
 * file is refused too; but a copy loaded by a relative name, or whose name
 * was since replaced by a link to the installed file, then passes for it. A
 * link to the installed file, or a bind mount of it, is that file; when
 * nothing is at the path, the checks run and the integrity check gives the
 * verdict.
 * Once the property holds a status the query takes no lock.
 * Returns ZEMKM_STATUS_READY (0) when the module may be used. */
ZEMKM_API int get_fips_status(void);

/* Runs the four self-tests and, if they pass, the integrity check, sets the
 * module status to 0, 2 or 3 and publishes it as update_system_property
 * does with `current_value` (the property's value as the caller read it;
 * NULL writes nothing). Unlike get_fips_status it does not read the
 * property and runs the checks whatever the value. If the library file
 * cannot be opened or read for one of the reasons of the moment listed at
 * get_fips_status (EMFILE, ENFILE, ENOMEM, EAGAIN, EINTR), the module
 * status is left at 1 and nothing is written, whatever `current_value`. In
 * a process that runs another copy than the installed file (see
 * get_fips_status) it only sets the module status to 2 and writes nothing. */
ZEMKM_API void _all_checks(const char *current_value);

/* Results of integrity_check. ZEMKM_INTEGRITY_NO_MEMORY no longer arises:
 * the file passes through a small fixed buffer and nothing is allocated for
 * it. It stays defined for callers that name it. */
#define ZEMKM_INTEGRITY_OK 0
#define ZEMKM_INTEGRITY_NO_FILE 1       /* the file does not open */
#define ZEMKM_INTEGRITY_SIZE 2          /* 32 bytes or shorter, or its size is unknown */
#define ZEMKM_INTEGRITY_NO_MEMORY 3     /* no memory for its contents (not returned) */
#define ZEMKM_INTEGRITY_BODY_SHORT 4    /* the body reads short */
#define ZEMKM_INTEGRITY_TRAILER_SHORT 5 /* the trailer reads short */
#define ZEMKM_INTEGRITY_MISMATCH 6      /* the trailer differs */

/* Checks the library file against its 32-byte trailer, the HMAC-SHA256 of
 * all bytes before it under the build's integrity key, reading the file
 * piece by piece through a small fixed buffer (it allocates nothing).
 * Returns ZEMKM_INTEGRITY_OK when it matches, else the first failure
 * (ZEMKM_INTEGRITY_NO_FILE, _SIZE, _BODY_SHORT, _TRAILER_SHORT, _MISMATCH, in
 * the order the check meets them; a read error counts as reading short). */
ZEMKM_API int integrity_check(void);

/* ------------------------------------------------------------------------
 * Known-answer self-tests. Each returns 0 when every case gives the expected
 * output, else the 1-based number of the first failing case.
 * ---------------------------------------------------------------------- */

#define ZEMKM_SELFTEST_PASS 0
#define ZEMKM_SELFTEST_SHA256_ABC 1      /* the SHA-256 test's one case */
#define ZEMKM_SELFTEST_HMAC_CASES 8      /* the HMAC test's cases: 1 to 8 */
#define ZEMKM_SELFTEST_AES_ENCRYPT_128 1 /* the AES test's encryption cases: */
#define ZEMKM_SELFTEST_AES_ENCRYPT_192 2 /*   1 to 3 for 128, 192, 256 bits */
#define ZEMKM_SELFTEST_AES_ENCRYPT_256 3
#define ZEMKM_SELFTEST_AES_DECRYPT_128 4 /* its decryption cases: 4 to 6 */
#define ZEMKM_SELFTEST_AES_DECRYPT_192 5
#define ZEMKM_SELFTEST_AES_DECRYPT_256 6
#define ZEMKM_SELFTEST_PRNG_CASES 5 /* the generator test's cases: 1 to 5 */

/* SHA-256 of "abc" (FIPS 180-2). 0 or 1. */
ZEMKM_API int ZEMKM_SHA2_selftest(void);
/* Eight HMAC-SHA256 cases (RFC 4231 shapes). 0, or 1 to 8. */
ZEMKM_API int ZEMKM_HMAC_SHA256_selftest(void);
/* FIPS-197 Appendix C at 128, 192 and 256 bits: 1 to 3 the first failing
 * encryption, 4 to 6 the first failing decryption (3 + its number), 0 pass. */
ZEMKM_API int ZEMKM_aes_selftest(void);
/* Five AES-128 X9.31 generator cases: 0, 1 to 5, or ZEMKM_E_RNG when the
 * generator itself failed (it has then set the module status to 4). */
ZEMKM_API int ZEMKM_PRNG_selftest(void);
/* PBKDF2-HMAC-SHA256 of RFC 6070's fifth case inputs, 4096 iterations, 40
 * bytes. Queries the module status first. Returns 0, ZEMKM_E_NOT_READY,
 * or ZEMKM_E_KDF_SELFTEST. Not one of the power-up tests. */
ZEMKM_API int pbkdf_selftest(void);

/* ------------------------------------------------------------------------
 * Key envelope (EDK)
 *
 * The EDK is 112 bytes; multi-byte integers are little-endian:
 *   0   4  magic          0x1001E4B1 (bytes B1 E4 01 10)
 *   4   4  version        2
 *   8  24  reserved       zero
 *  32  32  encrypted_dek  the DEK under AES-256 in counter mode
 *  64  32  mac            HMAC-SHA256 of encrypted_dek under the wrapping key
 *  96  16  salt           PBKDF2 salt of the wrapping key
 * The wrapping key is PBKDF2-HMAC-SHA256(password, salt, 4096 iterations,
 * 32 bytes); it is both the AES-256 key and the HMAC key. The counter mode
 * starts from the build's initial counter block and counts in its byte 0
 * only; a record opens only under the counter block it was made with.
 * Nothing reads magic, version or reserved.
 * ---------------------------------------------------------------------- */

#define ZEMKM_DEK_SIZE 32
#define ZEMKM_SALT_SIZE 16
#define ZEMKM_EDK_SIZE 112
#define ZEMKM_EDK_MAGIC 0x1001E4B1u
#define ZEMKM_EDK_VERSION 2u
#define ZEMKM_EDK_MAGIC_OFFSET 0
#define ZEMKM_EDK_VERSION_OFFSET 4
#define ZEMKM_EDK_RESERVED_OFFSET 8
#define ZEMKM_EDK_RESERVED_SIZE 24
#define ZEMKM_EDK_ENCRYPTED_DEK_OFFSET 32
#define ZEMKM_EDK_MAC_OFFSET 64
#define ZEMKM_EDK_MAC_SIZE 32
#define ZEMKM_EDK_SALT_OFFSET 96

/* Makes a new random DEK and a record for it under `password`. Writes the
 * DEK (32 bytes) to `dek` and all 112 bytes of `edk`.
 * ZEMKM_E_NOT_READY, ZEMKM_E_NULL (a null pointer, or buffers that overlap:
 * see Conventions): nothing written, password kept.
 * ZEMKM_E_PASSWORD_SHORT (under 4 bytes), ZEMKM_E_NULL (over 32 bytes),
 * ZEMKM_E_RNG, ZEMKM_E_ENTROPY: the record must not be used; its header
 * and salt and `dek` may already be written; the password is wiped. */
ZEMKM_API int create_EDK(unsigned char *dek, unsigned char *edk, char *password);

/* Tells whether `password` opens `edk`. After the gate, ZEMKM_E_NULL for a
 * null pointer or a password inside the record (password kept). Returns 0
 * when the password opens it,
 * ZEMKM_E_MAC when it does not (wrong password or altered record), or the
 * derivation's code (ZEMKM_E_PASSWORD_SHORT, ZEMKM_E_NULL for a password
 * over 32 bytes). Never writes the record; wipes the password. */
ZEMKM_API int verify_EDK(const unsigned char *edk, char *password);

/* Recovers the DEK of `edk` into `dek` (32 bytes) with `password`. `dek`
 * may overlap the record, for instance lie over its own ciphertext
 * (dek == edk + 32) or over the header (dek == edk): the whole record is
 * read before the DEK is written. Codes as verify_EDK, and ZEMKM_E_NULL for
 * a password that overlaps `dek` or the record; on failure `dek` is not
 * written. Wipes the password. */
ZEMKM_API int decrypt_EDK(unsigned char *dek, const unsigned char *edk, char *password);

/* Opens `edk` with `old_password`, writes the DEK to `dek` and re-wraps it
 * in place under `new_password` (encrypted_dek and mac change; header and
 * salt stay). Codes as decrypt_EDK for the old password; ZEMKM_E_NULL also
 * for a new password that overlaps `dek` or the record. If the old password
 * opens the record but the new one is refused (ZEMKM_E_PASSWORD_SHORT,
 * ZEMKM_E_NULL), `dek` holds the DEK and the record is unchanged. Wipes
 * both passwords. On success and on that failure the caller must wipe `dek`. */
ZEMKM_API int change_EDK(unsigned char *dek, unsigned char *edk, char *old_password, char *new_password);

/* The record's bare counter-mode transform: writes to `out` the 32 bytes at
 * `in` transformed under the 32-byte AES-256 `key` (its own inverse; `out`
 * may equal `in`). `mode` must be 1 or 2, which do the same. Returns 0;
 * ZEMKM_E_NULL for a null pointer or another mode, with `out` unwritten.
 * Not gated by the module status. */
ZEMKM_API int encrypt_dek(unsigned char *out, const unsigned char *in, const unsigned char *key, int mode);

/* A new 32-byte heap buffer for a DEK (contents undefined), or NULL: plain
 * memory from malloc, nothing more (not locked, not guarded). `dek`
 * arguments may be any writable 32 bytes; alloc_DEK is a convenience, and
 * free_DEK is the pair that wipes before it releases. */
ZEMKM_API unsigned char *alloc_DEK(void);

/* Zeroes the 32 bytes of a buffer from alloc_DEK and releases it; NULL is
 * ignored. */
ZEMKM_API void free_DEK(unsigned char *dek);

/* Fills `dek` (32 bytes) and `salt` (16 bytes) with three blocks of a
 * generator freshly seeded from 16 bytes of the entropy device. The device
 * must be a character device: anything else (a regular file, which gives
 * every process the same bytes; a FIFO, a directory) gives ZEMKM_E_ENTROPY
 * at once, without waiting for data. Before it keys the generator, the seed
 * passes three health tests: it may not be 16 identical bytes, nor have one
 * byte value in 6 or more of its 16 places (a seed of a uniform source is
 * refused so about 7 times in 10^9), nor equal the previous seed that
 * passed them in this process (of which only a digest is kept). Not caught:
 * a character device that replays one random-looking seed in every
 * process. Each process compares only with its own previous seed, the
 * library keeps nothing across processes, and no test of 16 bytes can tell
 * one fixed seed that looks random from a random one. Returns 0;
 * ZEMKM_E_NULL (nothing read or written); ZEMKM_E_ENTROPY (the device did
 * not open or is of another type, a read failed, ten reads returned no
 * data, or the seed failed a health test; outputs unwritten, nothing
 * published); ZEMKM_E_RNG (a draw failed; earlier blocks may be written).
 * Not gated. */
ZEMKM_API int generate_dek_salt(unsigned char *dek, unsigned char *salt);

/* ------------------------------------------------------------------------
 * Password key derivation
 * ---------------------------------------------------------------------- */

/* The lengths of password the derivation takes, in bytes (the terminator
 * not counted): fewer is ZEMKM_E_PASSWORD_SHORT, more is ZEMKM_E_NULL, in
 * pbkdf and in every envelope operation. Macros, not exported symbols.
 * The minimum is the format's floor, not advice: whoever holds a record can
 * test a guess with one derivation of 4096 iterations, about a third of a
 * millisecond on one core of a current x86 CPU ("zemkm benchmark" measures
 * the one at hand), so thousands of guesses a second per core, and more on
 * hardware built for it. Passwords of 12 bytes or more, drawn at random
 * (several random words), make that search long. */
#define ZEMKM_PASSWORD_MIN 4
#define ZEMKM_PASSWORD_MAX 32

/* PBKDF2-HMAC-SHA256 (RFC 8018): writes floor(key_bits / 8) bytes of
 * DK(password, salt, iterations) to `out`, and nothing after them. Checks,
 * in this order: ZEMKM_E_NOT_READY (module not ready); ZEMKM_E_NULL (a null
 * pointer, salt over 64 bytes, password over 32 bytes); ZEMKM_E_PASSWORD_SHORT
 * (under 4 bytes); ZEMKM_E_SALT_SHORT (under 16 bytes); ZEMKM_E_NULL
 * (iterations 0, or key_bits above 2^32 - 256). key_bits 0 returns 0 and
 * writes nothing. pbkdf reads all its inputs before it writes `out`. */
ZEMKM_API int pbkdf(unsigned char *out, const unsigned char *password, uint32_t password_len, const unsigned char *salt,
                    uint32_t salt_len, uint32_t iterations, uint32_t key_bits);

/* ------------------------------------------------------------------------
 * Random generator: ANSI X9.31 A.2.4 with AES-128
 * ---------------------------------------------------------------------- */

/* AES key schedule: round-key words, most significant byte first, and the
 * round count (10, 12 or 14). */
typedef struct ZEMKM_AES_KEY {
    uint32_t rd_key[60];
    int32_t rounds;
} ZEMKM_AES_KEY;

/* Generator state. DT is a big-endian counter started from the clock; I, V,
 * R are the X9.31 vectors of the latest draw; last_R the previous output. */
typedef struct ZEMKM_PRNG_CTX {
    ZEMKM_AES_KEY aes_key;
    unsigned char DT[16];
    unsigned char I[16];
    unsigned char V[16];
    unsigned char R[16];
    unsigned char last_R[16];
} ZEMKM_PRNG_CTX;

/* Clears `ctx` and keys it: K is the build's base key with every whole
 * 16-byte chunk of `seed` folded in (bytes 1-15 into K and V, byte 0 into K
 * for even and into V for odd chunks; seeds under 16 bytes fold nothing);
 * DT gets the clock's nanoseconds. Overwrites the `seed_len` bytes of `seed`
 * with zeros. Returns 0; ZEMKM_E_NULL for a null `ctx` or a null `seed` with
 * a non-zero length (nothing touched); ZEMKM_E_RNG when K equals the seed
 * over min(seed_len, 16) bytes (a non-null seed of length 0 always does):
 * the module status is then 4 and the context must not be drawn from. */
/* The leading underscore is part of the exported name:
 * NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
ZEMKM_API int _ZEMKM_PRNG_init(ZEMKM_PRNG_CTX *ctx, unsigned char *seed, uint32_t seed_len);
/* _ZEMKM_PRNG_init(ctx, NULL, 0). */
ZEMKM_API int ZEMKM_PRNG_init(ZEMKM_PRNG_CTX *ctx);
/* _ZEMKM_PRNG_init(ctx, seed, seed_len): a complete re-initialisation. */
ZEMKM_API int ZEMKM_PRNG_set_seed(ZEMKM_PRNG_CTX *ctx, unsigned char *seed, uint32_t seed_len);

/* One X9.31 draw: writes 16 bytes to `out`. With `test_block` (48 bytes: DT,
 * V, AES-128 key) the draw starts from that state instead. Returns 0;
 * ZEMKM_E_RNG when the block equals the previous one (continuity test;
 * module status set to 4, `out` untouched, the context stays failing);
 * ZEMKM_E_NULL for a null `ctx` or `out`, or, without a test block, a
 * context that holds no AES-128 schedule (never or unsuccessfully
 * initialised); nothing is written then. */
/* The leading underscore is part of the exported name:
 * NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
ZEMKM_API int _ZEMKM_PRNG_get16(ZEMKM_PRNG_CTX *ctx, unsigned char *out, const unsigned char *test_block);
/* _ZEMKM_PRNG_get16(ctx, out, NULL). */
ZEMKM_API int ZEMKM_PRNG_get16(ZEMKM_PRNG_CTX *ctx, unsigned char *out);

/* ------------------------------------------------------------------------
 * SHA-256 (FIPS 180-2) and HMAC-SHA256 (RFC 2104)
 * ---------------------------------------------------------------------- */

/* Running SHA-256 state. state: chaining words H0..H7; bitcount: bits
 * absorbed; buffer: the waiting partial block ((bitcount / 8) mod 64 bytes
 * at its start), the rest scratch. */
typedef struct ZEMKM_SHA256_CTX {
    uint32_t state[8];
    uint64_t bitcount;
    unsigned char buffer[64];
} ZEMKM_SHA256_CTX;

/* Starts a hash: initial chaining words, zero count, zero buffer. NULL is
 * ignored. */
ZEMKM_API void ZEMKM_SHA256_Init(ZEMKM_SHA256_CTX *ctx);
/* Absorbs `len` bytes of `data`. A null `ctx`, a null `data` or `len` 0
 * leaves the context unchanged. */
ZEMKM_API void ZEMKM_SHA256_Update(ZEMKM_SHA256_CTX *ctx, const unsigned char *data, uint32_t len);
/* Pads, writes the 32-byte digest and zeroes the whole context. A null
 * `digest` only zeroes the context; a null `ctx` is ignored. */
ZEMKM_API void ZEMKM_SHA256_Final(ZEMKM_SHA256_CTX *ctx, unsigned char *digest);
/* Compresses one 64-byte block into ctx->state; bitcount is not changed and
 * waiting bytes in the buffer are lost: the buffer then holds the block's
 * message schedule words W48..W63 (W[t] in bytes 4 (t mod 16) onward, host
 * order) on every CPU. A null argument is ignored. */
ZEMKM_API void ZEMKM_SHA256_Transform(ZEMKM_SHA256_CTX *ctx, const unsigned char *block);

/* Writes HMAC-SHA256(key, data) (32 bytes) to `out`. Keys over 64 bytes are
 * hashed first. `out` may overlap `data` or `key`. A null `data` is the
 * empty message; `key` may be null when `key_len` is 0. Returns 0, or
 * ZEMKM_E_NULL with nothing written for a null `out`, a negative `key_len`
 * or a null `key` with `key_len` above 0. */
ZEMKM_API int ZEMKM_HMAC_SHA256(unsigned char *out, const unsigned char *data, uint32_t data_len,
                                const unsigned char *key, int32_t key_len);

/* ------------------------------------------------------------------------
 * AES block cipher (FIPS-197)
 *
 * Every routine runs in constant time: no branch and no memory index
 * depends on the key or the data. One is chosen on the first AES call, the
 * first that the build includes and the CPU runs:
 *   - on x86 CPUs with the AES instructions (Silvermont, Airmont, Goldmont
 *     and later; builds with ZEMKM_AES_INSTRUCTIONS on): those instructions;
 *   - on x86 CPUs with SSSE3 but not the AES instructions (Bonnell,
 *     Saltwell; builds with ZEMKM_SSSE3 on): a vector-permute routine, its
 *     S-box a computation in GF(2^4) by 16-byte SSSE3 shuffles;
 *   - elsewhere: a bitsliced routine on 32-bit words, its S-box a circuit of
 *     logic operations.
 * All write and read the same ZEMKM_AES_KEY contents, word for word, and
 * give the same results: a record set up by one routine works with any.
 * ---------------------------------------------------------------------- */

/* Expands a 128-, 192- or 256-bit key into `schedule`. Returns 0;
 * ZEMKM_E_NULL for a null pointer, else ZEMKM_E_KEY_BITS for another bit
 * count; on failure the record is unchanged. */
ZEMKM_API int ZEMKM_AES_set_encrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule);
/* Builds the equivalent-inverse-cipher schedule for ZEMKM_AES_decrypt.
 * Codes as ZEMKM_AES_set_encrypt_key. */
ZEMKM_API int ZEMKM_AES_set_decrypt_key(const unsigned char *key, int bits, ZEMKM_AES_KEY *schedule);
/* Encrypts one 16-byte block; `out` may equal `in`. Does nothing for a null
 * pointer or a record whose round count is not 10, 12 or 14. */
ZEMKM_API void ZEMKM_AES_encrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule);
/* Decrypts one block with a schedule from ZEMKM_AES_set_decrypt_key (an
 * encryption schedule gives wrong output, undetected). As encrypt otherwise. */
ZEMKM_API void ZEMKM_AES_decrypt(const unsigned char *in, unsigned char *out, const ZEMKM_AES_KEY *schedule);

#ifdef __cplusplus
}
#endif

#endif /* ZEM_KM_H */
