//! Safe Rust types over libzem_km's C ABI: passwords that are checked when
//! they are made and wiped when they are dropped, DEKs that are wiped when
//! they are dropped and compared in constant time, the 112-byte record, and
//! one error per refusal.
//!
//! ```no_run
//! use zem_km::{Password, Status};
//!
//! # fn main() -> Result<(), zem_km::Error> {
//! assert_eq!(zem_km::status(), Status::Ready);
//! let (dek, record) = zem_km::create(Password::new("correct horse")?)?;
//! let again = zem_km::open(&record, Password::new("correct horse")?)?;
//! assert!(dek == again);
//! # Ok(())
//! # }
//! ```
//!
//! Every call here maps to one call of the library and adds no behaviour of
//! its own. The primitives (AES, SHA-256, HMAC, PBKDF2, the generator and
//! the self-tests) have no safe form; they are in [`raw`], with the rest of
//! the C ABI.
//!
//! Threads: the header lets any function run on any number of threads at
//! once as long as no two calls share a buffer that either of them writes.
//! The types below hold no pointers of the library's and are `Send` and
//! `Sync` by their contents, which matches that rule: the calls that write a
//! buffer ([`change`] the record, every call its passwords and its new DEK)
//! take it by `&mut` or by value, so the borrow checker keeps it to one
//! call; the calls that share one ([`verify`] and [`open`] the record) only
//! read it, which the header allows on any number of threads.
#![deny(unsafe_op_in_unsafe_fn)]

pub mod raw;

use std::fmt;
use std::os::raw::{c_char, c_int};
use std::ptr;
use std::sync::atomic::{compiler_fence, Ordering};

/// Bytes in a DEK.
pub const DEK_SIZE: usize = raw::ZEMKM_DEK_SIZE;
/// Bytes in a record.
pub const RECORD_SIZE: usize = raw::ZEMKM_EDK_SIZE;
/// The shortest password, in bytes.
pub const PASSWORD_MIN: usize = raw::ZEMKM_PASSWORD_MIN;
/// The longest password, in bytes.
pub const PASSWORD_MAX: usize = raw::ZEMKM_PASSWORD_MAX;

/// Overwrites `bytes` with zeros by volatile writes, which the compiler may
/// not drop although nothing reads them after.
fn wipe(bytes: &mut [u8]) {
    for b in bytes.iter_mut() {
        // SAFETY: `b` is a valid, exclusive reference.
        unsafe { ptr::write_volatile(b, 0) };
    }
    compiler_fence(Ordering::SeqCst);
}

/// The module status, as `get_fips_status` returns it.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
pub enum Status {
    /// The power-up checks passed: the password operations may run.
    Ready,
    /// The checks have not run, or could not read the library file for now.
    Undefined,
    /// The library file failed its integrity check.
    ErrorIntegrity,
    /// A known-answer self-test failed.
    ErrorSelftest,
    /// The random generator failed its continuity or key/seed test.
    ErrorPrng,
}

impl Status {
    /// The status of a value of `get_fips_status`; `None` for a value that
    /// is none of the five (only a caller's own `setzem_km_fips_status`
    /// sets one).
    pub fn from_raw(value: c_int) -> Option<Status> {
        match value {
            raw::ZEMKM_STATUS_READY => Some(Status::Ready),
            raw::ZEMKM_STATUS_UNDEFINED => Some(Status::Undefined),
            raw::ZEMKM_STATUS_ERROR_INTEGRITY => Some(Status::ErrorIntegrity),
            raw::ZEMKM_STATUS_ERROR_SELFTEST => Some(Status::ErrorSelftest),
            raw::ZEMKM_STATUS_ERROR_PRNG => Some(Status::ErrorPrng),
            _ => None,
        }
    }

    /// The value `get_fips_status` returns for this status.
    pub fn to_raw(self) -> c_int {
        match self {
            Status::Ready => raw::ZEMKM_STATUS_READY,
            Status::Undefined => raw::ZEMKM_STATUS_UNDEFINED,
            Status::ErrorIntegrity => raw::ZEMKM_STATUS_ERROR_INTEGRITY,
            Status::ErrorSelftest => raw::ZEMKM_STATUS_ERROR_SELFTEST,
            Status::ErrorPrng => raw::ZEMKM_STATUS_ERROR_PRNG,
        }
    }
}

/// Queries the module status (`get_fips_status`): the first query after the
/// device starts runs the power-up checks. A value that is none of the five
/// reads as [`Status::Undefined`]: the password operations refuse it as
/// they refuse that one.
pub fn status() -> Status {
    // SAFETY: no arguments; any thread may query.
    let value = unsafe { raw::get_fips_status() };
    Status::from_raw(value).unwrap_or(Status::Undefined)
}

/// Why a password or an envelope call was refused.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
pub enum Error {
    /// `ZEMKM_E_MAC`: the password does not open the record, or the record
    /// was altered.
    WrongPasswordOrAlteredRecord,
    /// `ZEMKM_E_NOT_READY`: the module status is not ready.
    NotReady,
    /// `ZEMKM_E_PASSWORD_SHORT`: a password under 4 bytes.
    PasswordTooShort,
    /// A password over 32 bytes: refused by [`Password::new`], and the only
    /// cause of the envelope calls' `ZEMKM_E_NULL` that these types leave
    /// (they pass no null pointer and no overlapping buffers).
    PasswordTooLong,
    /// A password with a NUL byte, which would end it early in C.
    PasswordContainsNul,
    /// `ZEMKM_E_RNG`: the random generator failed a test (the module status
    /// is then [`Status::ErrorPrng`]).
    Rng,
    /// `ZEMKM_E_ENTROPY`: the entropy device could not be read, or its seed
    /// failed a health test.
    Entropy,
    /// A record of another length than 112 bytes.
    RecordLength(usize),
    /// A code that the envelope calls do not return.
    Unexpected(c_int),
}

impl Error {
    /// The error of an envelope call's result code other than `ZEMKM_OK`.
    pub fn from_code(code: c_int) -> Error {
        match code {
            raw::ZEMKM_E_MAC => Error::WrongPasswordOrAlteredRecord,
            raw::ZEMKM_E_NOT_READY => Error::NotReady,
            raw::ZEMKM_E_PASSWORD_SHORT => Error::PasswordTooShort,
            raw::ZEMKM_E_NULL => Error::PasswordTooLong,
            raw::ZEMKM_E_RNG => Error::Rng,
            raw::ZEMKM_E_ENTROPY => Error::Entropy,
            other => Error::Unexpected(other),
        }
    }

    /// The library's result code of this error, if it is one.
    pub fn code(&self) -> Option<c_int> {
        match *self {
            Error::WrongPasswordOrAlteredRecord => Some(raw::ZEMKM_E_MAC),
            Error::NotReady => Some(raw::ZEMKM_E_NOT_READY),
            Error::PasswordTooShort => Some(raw::ZEMKM_E_PASSWORD_SHORT),
            Error::PasswordTooLong => Some(raw::ZEMKM_E_NULL),
            Error::Rng => Some(raw::ZEMKM_E_RNG),
            Error::Entropy => Some(raw::ZEMKM_E_ENTROPY),
            Error::Unexpected(code) => Some(code),
            Error::PasswordContainsNul | Error::RecordLength(_) => None,
        }
    }
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match *self {
            Error::WrongPasswordOrAlteredRecord => f.write_str("wrong password or altered record"),
            Error::NotReady => f.write_str("the module is not ready"),
            Error::PasswordTooShort => write!(f, "password shorter than {} bytes", PASSWORD_MIN),
            Error::PasswordTooLong => write!(f, "password longer than {} bytes", PASSWORD_MAX),
            Error::PasswordContainsNul => f.write_str("password contains a NUL byte"),
            Error::Rng => f.write_str("the random generator failed a test"),
            Error::Entropy => f.write_str("the entropy device failed or gave a bad seed"),
            Error::RecordLength(len) => write!(f, "a record is {} bytes, not {}", RECORD_SIZE, len),
            Error::Unexpected(code) => write!(f, "unexpected result code {}", code),
        }
    }
}

impl std::error::Error for Error {}

fn check(code: c_int) -> Result<(), Error> {
    if code == raw::ZEMKM_OK {
        Ok(())
    } else {
        Err(Error::from_code(code))
    }
}

/// A password: 4 to 32 bytes without NUL, kept NUL-terminated in a heap
/// buffer of its own, so that moving a `Password` leaves no copy behind, and
/// zeroed when dropped. The calls that consume a password take it by value;
/// the library has wiped it by the time they return.
pub struct Password {
    buf: Box<[u8; PASSWORD_MAX + 1]>,
}

impl Password {
    /// Copies `bytes` into a new password. Refuses, as the library would,
    /// under 4 bytes ([`Error::PasswordTooShort`]) and over 32
    /// ([`Error::PasswordTooLong`]), and a NUL byte
    /// ([`Error::PasswordContainsNul`]).
    pub fn new<B: AsRef<[u8]> + ?Sized>(bytes: &B) -> Result<Password, Error> {
        let bytes = bytes.as_ref();
        if bytes.len() < PASSWORD_MIN {
            return Err(Error::PasswordTooShort);
        }
        if bytes.len() > PASSWORD_MAX {
            return Err(Error::PasswordTooLong);
        }
        if bytes.contains(&0) {
            return Err(Error::PasswordContainsNul);
        }
        let mut password = Password { buf: Box::new([0; PASSWORD_MAX + 1]) };
        password.buf[..bytes.len()].copy_from_slice(bytes);
        Ok(password)
    }

    fn as_mut_ptr(&mut self) -> *mut c_char {
        self.buf.as_mut_ptr().cast()
    }
}

impl Drop for Password {
    fn drop(&mut self) {
        wipe(&mut self.buf[..]);
    }
}

impl fmt::Debug for Password {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("Password(..)")
    }
}

/// A data encryption key: 32 bytes in a heap buffer of its own, neither
/// `Copy` nor `Clone`, zeroed when dropped, compared in constant time, and
/// never shown by `Debug`.
pub struct Dek {
    bytes: Box<[u8; DEK_SIZE]>,
}

impl Dek {
    fn zeroed() -> Dek {
        Dek { bytes: Box::new([0; DEK_SIZE]) }
    }

    /// The key's bytes.
    pub fn as_bytes(&self) -> &[u8; DEK_SIZE] {
        &self.bytes
    }
}

impl Drop for Dek {
    fn drop(&mut self) {
        wipe(&mut self.bytes[..]);
    }
}

impl PartialEq for Dek {
    /// Reads every byte of both keys whatever they hold: each read is
    /// volatile, so the compiler may neither skip nor stop early.
    fn eq(&self, other: &Dek) -> bool {
        let mut difference = 0u8;
        for (a, b) in self.bytes.iter().zip(other.bytes.iter()) {
            // SAFETY: both are valid references to initialised bytes.
            difference |= unsafe { ptr::read_volatile(a) ^ ptr::read_volatile(b) };
        }
        difference == 0
    }
}

impl Eq for Dek {}

impl fmt::Debug for Dek {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("Dek(..)")
    }
}

/// An envelope record: the 112 bytes that the caller stores. The crate
/// gives its bytes no meaning; the library reads them.
#[derive(Clone, PartialEq, Eq, Hash)]
pub struct Record {
    bytes: [u8; RECORD_SIZE],
}

impl Record {
    /// A record of these bytes.
    pub fn from_bytes(bytes: [u8; RECORD_SIZE]) -> Record {
        Record { bytes }
    }

    /// The record's bytes, to store.
    pub fn as_bytes(&self) -> &[u8; RECORD_SIZE] {
        &self.bytes
    }
}

impl TryFrom<&[u8]> for Record {
    type Error = Error;

    /// Refuses any length but 112 bytes ([`Error::RecordLength`]).
    fn try_from(bytes: &[u8]) -> Result<Record, Error> {
        let bytes = <[u8; RECORD_SIZE]>::try_from(bytes).map_err(|_| Error::RecordLength(bytes.len()))?;
        Ok(Record { bytes })
    }
}

/// Shows no bytes: a record's MAC and salt are what a guesser of the
/// password needs, so they stay out of logs.
impl fmt::Debug for Record {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("Record(..)")
    }
}

/// Makes a new random DEK and its record under `password` (`create_EDK`).
pub fn create(mut password: Password) -> Result<(Dek, Record), Error> {
    let mut dek = Dek::zeroed();
    let mut record = Record { bytes: [0; RECORD_SIZE] };
    // SAFETY: three distinct buffers of the sizes the call writes; the
    // password is NUL-terminated within its buffer.
    check(unsafe { raw::create_EDK(dek.bytes.as_mut_ptr(), record.bytes.as_mut_ptr(), password.as_mut_ptr()) })?;
    Ok((dek, record))
}

/// Tells whether `password` opens `record` (`verify_EDK`).
pub fn verify(record: &Record, mut password: Password) -> Result<(), Error> {
    // SAFETY: the record is only read; the password is NUL-terminated.
    check(unsafe { raw::verify_EDK(record.bytes.as_ptr(), password.as_mut_ptr()) })
}

/// Recovers the DEK of `record` with `password` (`decrypt_EDK`).
pub fn open(record: &Record, mut password: Password) -> Result<Dek, Error> {
    let mut dek = Dek::zeroed();
    // SAFETY: the DEK buffer is the call's own 32 bytes, the record is only
    // read, the password is NUL-terminated.
    check(unsafe { raw::decrypt_EDK(dek.bytes.as_mut_ptr(), record.bytes.as_ptr(), password.as_mut_ptr()) })?;
    Ok(dek)
}

/// Opens `record` with `old`, re-wraps its DEK in place under `new` and
/// returns the DEK (`change_EDK`). On any refusal the record is unchanged.
pub fn change(record: &mut Record, mut old: Password, mut new: Password) -> Result<Dek, Error> {
    let mut dek = Dek::zeroed();
    // SAFETY: four distinct buffers; the record is this call's alone for
    // its duration (`&mut`); both passwords are NUL-terminated.
    check(unsafe {
        raw::change_EDK(dek.bytes.as_mut_ptr(), record.bytes.as_mut_ptr(), old.as_mut_ptr(), new.as_mut_ptr())
    })?;
    Ok(dek)
}
