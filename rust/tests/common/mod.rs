//! What every test program here does before its first call of the library:
//! a fresh property store of its own, so that no test reads or writes the
//! machine's (a status published there would stay until the next restart).
#![allow(dead_code)]

use std::env;
use std::ffi::CStr;
use std::fs;
use std::path::PathBuf;
use std::sync::Once;

use zem_km::{raw, Password};

/// Where this program keeps its files: cargo's scratch directory for the
/// tests when it is built by cargo, else the system's temporary directory.
fn scratch() -> PathBuf {
    let base = option_env!("CARGO_TARGET_TMPDIR").map(PathBuf::from).unwrap_or_else(env::temp_dir);
    let program = env::current_exe().ok().and_then(|p| p.file_stem().map(|s| s.to_string_lossy().into_owned()));
    base.join(format!("{}-{}", program.unwrap_or_else(|| "zem_km".into()), std::process::id()))
}

/// The property store of this program, made and named in
/// `ZEMKM_PROPERTY_DIR` on the first call, before any test calls the
/// library. Every test calls it first.
pub fn store() -> PathBuf {
    static MADE: Once = Once::new();
    let dir = scratch().join("store");
    MADE.call_once(|| {
        let _ = fs::remove_dir_all(&dir);
        fs::create_dir_all(&dir).expect("a fresh property store");
        env::set_var("ZEMKM_PROPERTY_DIR", &dir);
    });
    dir
}

/// A fresh directory for a test's files, beside the store.
pub fn work_dir(name: &str) -> PathBuf {
    let dir = scratch().join(name);
    let _ = fs::remove_dir_all(&dir);
    fs::create_dir_all(&dir).expect("a work directory");
    dir
}

/// Sets the status property as the library would read it.
pub fn set_property(value: &str) {
    // SAFETY: the library's variable points at a static string.
    let name = unsafe { CStr::from_ptr(raw::KM_FIPS_PROPERTY_NAME) };
    fs::write(store().join(name.to_str().unwrap()), value).expect("the status property written");
}

pub fn pw(text: &str) -> Password {
    Password::new(text).expect("a valid password")
}
