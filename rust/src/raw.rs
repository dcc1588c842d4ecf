//! The C ABI as `include/zem_km.h` declares it, one to one: every function,
//! variable, constant and structure. Each is documented in the header only;
//! the test `header` compiles these declarations against it.
//!
//! Everything here is `unsafe` to call and follows the header's rules: the
//! password operations overwrite the NUL-terminated passwords they are
//! given, and no two calls may share a buffer that either of them writes.
//! The safe types of the crate are built on the envelope and status calls.
//! The structures are plain data, so `Send` and `Sync`: the calls that
//! change one take `*mut`, and a context in use by one thread is the
//! caller's to keep from others, as the header asks.
#![allow(non_camel_case_types, non_upper_case_globals, non_snake_case)]

use std::os::raw::{c_char, c_int, c_uchar};

/// One function or variable as declared here, for the header check.
#[doc(hidden)]
#[derive(Debug)]
pub struct Declaration {
    pub name: &'static str,
    /// The parameters' Rust types as written, or the variable's type.
    pub params: &'static [&'static str],
    /// The result's Rust type as written, `()` for none; `static` for a variable.
    pub result: &'static str,
}

macro_rules! declarations {
    (
        $(static $var:ident: $var_ty:ty;)*
        $(fn $name:ident($($arg:ident: $ty:ty),* $(,)?) $(-> $ret:ty)?;)*
    ) => {
        extern "C" {
            $(pub static $var: $var_ty;)*
            $(pub fn $name($($arg: $ty),*) $(-> $ret)?;)*
        }

        #[doc(hidden)]
        pub const DECLARATIONS: &[Declaration] = &[
            $(Declaration { name: stringify!($var), params: &[stringify!($var_ty)], result: "static" },)*
            $(Declaration {
                name: stringify!($name),
                params: &[$(stringify!($ty)),*],
                result: declarations!(@result $($ret)?),
            },)*
        ];
    };
    (@result) => { "()" };
    (@result $ret:ty) => { stringify!($ret) };
}

macro_rules! constants {
    ($($name:ident: $ty:ty = $value:expr;)*) => {
        $(pub const $name: $ty = $value;)*

        /// Every integer constant with its value, for the header check.
        #[doc(hidden)]
        pub const CONSTANTS: &[(&str, i64)] = &[$((stringify!($name), $name as i64)),*];
    };
}

constants! {
    ZEMKM_VERSION_MAJOR: c_int = 1;
    ZEMKM_VERSION_MINOR: c_int = 0;
    ZEMKM_VERSION_PATCH: c_int = 0;

    ZEMKM_OK: c_int = 0;
    ZEMKM_E_NULL: c_int = -1;
    ZEMKM_E_KEY_BITS: c_int = -2;
    ZEMKM_E_MAC: c_int = -3;
    ZEMKM_E_KDF_SELFTEST: c_int = -4;
    ZEMKM_E_HMAC: c_int = -5;
    ZEMKM_E_PASSWORD_SHORT: c_int = -6;
    ZEMKM_E_SALT_SHORT: c_int = -7;
    ZEMKM_E_NOT_READY: c_int = -8;
    ZEMKM_E_RNG: c_int = -9;
    ZEMKM_E_ENTROPY: c_int = -10;

    ZEMKM_STATUS_READY: c_int = 0;
    ZEMKM_STATUS_UNDEFINED: c_int = 1;
    ZEMKM_STATUS_ERROR_INTEGRITY: c_int = 2;
    ZEMKM_STATUS_ERROR_SELFTEST: c_int = 3;
    ZEMKM_STATUS_ERROR_PRNG: c_int = 4;

    ZEMKM_INTEGRITY_OK: c_int = 0;
    ZEMKM_INTEGRITY_NO_FILE: c_int = 1;
    ZEMKM_INTEGRITY_SIZE: c_int = 2;
    ZEMKM_INTEGRITY_NO_MEMORY: c_int = 3;
    ZEMKM_INTEGRITY_BODY_SHORT: c_int = 4;
    ZEMKM_INTEGRITY_TRAILER_SHORT: c_int = 5;
    ZEMKM_INTEGRITY_MISMATCH: c_int = 6;

    ZEMKM_SELFTEST_PASS: c_int = 0;
    ZEMKM_SELFTEST_SHA256_ABC: c_int = 1;
    ZEMKM_SELFTEST_HMAC_CASES: c_int = 8;
    ZEMKM_SELFTEST_AES_ENCRYPT_128: c_int = 1;
    ZEMKM_SELFTEST_AES_ENCRYPT_192: c_int = 2;
    ZEMKM_SELFTEST_AES_ENCRYPT_256: c_int = 3;
    ZEMKM_SELFTEST_AES_DECRYPT_128: c_int = 4;
    ZEMKM_SELFTEST_AES_DECRYPT_192: c_int = 5;
    ZEMKM_SELFTEST_AES_DECRYPT_256: c_int = 6;
    ZEMKM_SELFTEST_PRNG_CASES: c_int = 5;

    ZEMKM_DEK_SIZE: usize = 32;
    ZEMKM_SALT_SIZE: usize = 16;
    ZEMKM_EDK_SIZE: usize = 112;
    ZEMKM_EDK_MAGIC: u32 = 0x1001_E4B1;
    ZEMKM_EDK_VERSION: u32 = 2;
    ZEMKM_EDK_MAGIC_OFFSET: usize = 0;
    ZEMKM_EDK_VERSION_OFFSET: usize = 4;
    ZEMKM_EDK_RESERVED_OFFSET: usize = 8;
    ZEMKM_EDK_RESERVED_SIZE: usize = 24;
    ZEMKM_EDK_ENCRYPTED_DEK_OFFSET: usize = 32;
    ZEMKM_EDK_MAC_OFFSET: usize = 64;
    ZEMKM_EDK_MAC_SIZE: usize = 32;
    ZEMKM_EDK_SALT_OFFSET: usize = 96;

    ZEMKM_PASSWORD_MIN: usize = 4;
    ZEMKM_PASSWORD_MAX: usize = 32;
}

pub const ZEMKM_VERSION_STRING: &str = "1.0.0";
pub const ZEMKM_VERSION_DATE: &str = "2027-01-03";

#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct ZEMKM_AES_KEY {
    pub rd_key: [u32; 60],
    pub rounds: i32,
}

#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct ZEMKM_PRNG_CTX {
    pub aes_key: ZEMKM_AES_KEY,
    pub DT: [c_uchar; 16],
    pub I: [c_uchar; 16],
    pub V: [c_uchar; 16],
    pub R: [c_uchar; 16],
    pub last_R: [c_uchar; 16],
}

#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct ZEMKM_SHA256_CTX {
    pub state: [u32; 8],
    pub bitcount: u64,
    pub buffer: [c_uchar; 64],
}

declarations! {
    static KM_FIPS_STATUS_READY: *const c_char;
    static KM_FIPS_STATUS_UNDEFINED: *const c_char;
    static KM_FIPS_STATUS_ERROR_INTEGRITY: *const c_char;
    static KM_FIPS_STATUS_ERROR_SELFTEST: *const c_char;
    static KM_FIPS_STATUS_ERROR_PRNG: *const c_char;
    static KM_FIPS_PROPERTY_NAME: *const c_char;

    fn setzem_km_fips_status(status: c_int);
    fn update_system_property(current_value: *const c_char);
    fn get_fips_status() -> c_int;
    fn _all_checks(current_value: *const c_char);
    fn integrity_check() -> c_int;

    fn ZEMKM_SHA2_selftest() -> c_int;
    fn ZEMKM_HMAC_SHA256_selftest() -> c_int;
    fn ZEMKM_aes_selftest() -> c_int;
    fn ZEMKM_PRNG_selftest() -> c_int;
    fn pbkdf_selftest() -> c_int;

    fn create_EDK(dek: *mut c_uchar, edk: *mut c_uchar, password: *mut c_char) -> c_int;
    fn verify_EDK(edk: *const c_uchar, password: *mut c_char) -> c_int;
    fn decrypt_EDK(dek: *mut c_uchar, edk: *const c_uchar, password: *mut c_char) -> c_int;
    fn change_EDK(
        dek: *mut c_uchar,
        edk: *mut c_uchar,
        old_password: *mut c_char,
        new_password: *mut c_char,
    ) -> c_int;
    fn encrypt_dek(out: *mut c_uchar, input: *const c_uchar, key: *const c_uchar, mode: c_int) -> c_int;
    fn alloc_DEK() -> *mut c_uchar;
    fn free_DEK(dek: *mut c_uchar);
    fn generate_dek_salt(dek: *mut c_uchar, salt: *mut c_uchar) -> c_int;

    fn pbkdf(
        out: *mut c_uchar,
        password: *const c_uchar,
        password_len: u32,
        salt: *const c_uchar,
        salt_len: u32,
        iterations: u32,
        key_bits: u32,
    ) -> c_int;

    fn _ZEMKM_PRNG_init(ctx: *mut ZEMKM_PRNG_CTX, seed: *mut c_uchar, seed_len: u32) -> c_int;
    fn ZEMKM_PRNG_init(ctx: *mut ZEMKM_PRNG_CTX) -> c_int;
    fn ZEMKM_PRNG_set_seed(ctx: *mut ZEMKM_PRNG_CTX, seed: *mut c_uchar, seed_len: u32) -> c_int;
    fn _ZEMKM_PRNG_get16(ctx: *mut ZEMKM_PRNG_CTX, out: *mut c_uchar, test_block: *const c_uchar) -> c_int;
    fn ZEMKM_PRNG_get16(ctx: *mut ZEMKM_PRNG_CTX, out: *mut c_uchar) -> c_int;

    fn ZEMKM_SHA256_Init(ctx: *mut ZEMKM_SHA256_CTX);
    fn ZEMKM_SHA256_Update(ctx: *mut ZEMKM_SHA256_CTX, data: *const c_uchar, len: u32);
    fn ZEMKM_SHA256_Final(ctx: *mut ZEMKM_SHA256_CTX, digest: *mut c_uchar);
    fn ZEMKM_SHA256_Transform(ctx: *mut ZEMKM_SHA256_CTX, block: *const c_uchar);
    fn ZEMKM_HMAC_SHA256(
        out: *mut c_uchar,
        data: *const c_uchar,
        data_len: u32,
        key: *const c_uchar,
        key_len: i32,
    ) -> c_int;

    fn ZEMKM_AES_set_encrypt_key(key: *const c_uchar, bits: c_int, schedule: *mut ZEMKM_AES_KEY) -> c_int;
    fn ZEMKM_AES_set_decrypt_key(key: *const c_uchar, bits: c_int, schedule: *mut ZEMKM_AES_KEY) -> c_int;
    fn ZEMKM_AES_encrypt(input: *const c_uchar, out: *mut c_uchar, schedule: *const ZEMKM_AES_KEY);
    fn ZEMKM_AES_decrypt(input: *const c_uchar, out: *mut c_uchar, schedule: *const ZEMKM_AES_KEY);
}
