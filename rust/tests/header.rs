//! The declarations of `zem_km::raw` against `include/zem_km.h`: the same
//! names on both sides, and a C compiler that reads the header and then
//! each declaration of the crate written in C, so that any type of a
//! parameter, result or variable, any constant's value and any structure's
//! layout that differs is an error. A control shows that one wrong type is
//! caught.
use std::collections::BTreeSet;
use std::env;
use std::fs;
use std::mem::{align_of, size_of, MaybeUninit};
use std::path::{Path, PathBuf};
use std::process::Command;
use std::ptr::addr_of;

use zem_km::raw::{self, ZEMKM_AES_KEY, ZEMKM_PRNG_CTX, ZEMKM_SHA256_CTX};

fn include_dir() -> PathBuf {
    Path::new(env!("CARGO_MANIFEST_DIR")).join("../include")
}

fn header() -> String {
    fs::read_to_string(include_dir().join("zem_km.h")).expect("include/zem_km.h")
}

/// The names the header exports (functions and variables) and the macros
/// it defines, from its text.
fn header_names(text: &str) -> (BTreeSet<String>, BTreeSet<String>) {
    let mut exported = BTreeSet::new();
    let mut macros = BTreeSet::new();
    for line in text.lines() {
        if let Some(rest) = line.strip_prefix("#define ") {
            macros.insert(rest.split(|c: char| !(c.is_alphanumeric() || c == '_')).next().unwrap().to_string());
        }
    }
    let mut rest = text;
    // Each declaration starts a line; the macro's own definition does not.
    while let Some(at) = rest.find("\nZEMKM_API ") {
        rest = &rest[at + "\nZEMKM_API ".len()..];
        let declaration = &rest[..rest.find(';').unwrap()];
        let before = declaration.split('(').next().unwrap();
        let name = before.rsplit(|c: char| !(c.is_alphanumeric() || c == '_')).next().unwrap();
        exported.insert(name.to_string());
    }
    (exported, macros)
}

/// The C spelling of a type as the crate writes it.
fn c_type(rust: &str) -> String {
    let rust: String = rust.chars().filter(|c| !c.is_whitespace()).collect();
    if let Some(pointee) = rust.strip_prefix("*mut") {
        return format!("{} *", c_type(pointee));
    }
    if let Some(pointee) = rust.strip_prefix("*const") {
        return format!("const {} *", c_type(pointee));
    }
    match rust.as_str() {
        "()" => "void".into(),
        "c_int" => "int".into(),
        "c_char" => "char".into(),
        "c_uchar" => "unsigned char".into(),
        "u32" => "uint32_t".into(),
        "i32" => "int32_t".into(),
        "u64" => "uint64_t".into(),
        name if name.starts_with("ZEMKM_") => name.into(),
        other => panic!("no C type for the Rust type {}", other),
    }
}

/// The C redeclaration of each of the crate's declarations.
fn c_declarations() -> String {
    let mut c = String::new();
    for d in raw::DECLARATIONS {
        if d.result == "static" {
            c += &format!("extern {}{};\n", c_type(d.params[0]), d.name);
        } else {
            let params: Vec<String> = d.params.iter().map(|p| c_type(p)).collect();
            let params = if params.is_empty() { "void".into() } else { params.join(", ") };
            c += &format!("{} {}({});\n", c_type(d.result), d.name, params);
        }
    }
    c
}

macro_rules! offset {
    ($t:ty, $field:ident) => {{
        let value = MaybeUninit::<$t>::uninit();
        let base = value.as_ptr();
        // SAFETY: only the field's address is taken, never read.
        let field = unsafe { addr_of!((*base).$field) };
        (stringify!($t), stringify!($field), field as usize - base as usize)
    }};
}

fn c_layout_asserts() -> String {
    let mut c = String::new();
    for (name, size, align) in [
        ("ZEMKM_AES_KEY", size_of::<ZEMKM_AES_KEY>(), align_of::<ZEMKM_AES_KEY>()),
        ("ZEMKM_PRNG_CTX", size_of::<ZEMKM_PRNG_CTX>(), align_of::<ZEMKM_PRNG_CTX>()),
        ("ZEMKM_SHA256_CTX", size_of::<ZEMKM_SHA256_CTX>(), align_of::<ZEMKM_SHA256_CTX>()),
    ] {
        c += &format!("_Static_assert(sizeof({0}) == {1} && _Alignof({0}) == {2}, \"{0}\");\n", name, size, align);
    }
    for (t, field, at) in [
        offset!(ZEMKM_AES_KEY, rd_key),
        offset!(ZEMKM_AES_KEY, rounds),
        offset!(ZEMKM_PRNG_CTX, aes_key),
        offset!(ZEMKM_PRNG_CTX, DT),
        offset!(ZEMKM_PRNG_CTX, I),
        offset!(ZEMKM_PRNG_CTX, V),
        offset!(ZEMKM_PRNG_CTX, R),
        offset!(ZEMKM_PRNG_CTX, last_R),
        offset!(ZEMKM_SHA256_CTX, state),
        offset!(ZEMKM_SHA256_CTX, bitcount),
        offset!(ZEMKM_SHA256_CTX, buffer),
    ] {
        c += &format!("_Static_assert(offsetof({0}, {1}) == {2}, \"{0}.{1}\");\n", t, field, at);
    }
    c
}

/// Compiles `body` after the header; Err holds the compiler's complaint.
fn compile(name: &str, body: &str) -> Result<(), String> {
    let dir = Path::new(env!("CARGO_TARGET_TMPDIR")).join("header");
    fs::create_dir_all(&dir).unwrap();
    let file = dir.join(format!("{}.c", name));
    fs::write(&file, format!("#include <stddef.h>\n#include <stdint.h>\n#include \"zem_km.h\"\n{}", body)).unwrap();
    let cc = env::var("CC").unwrap_or_else(|_| "cc".into());
    let out = Command::new(&cc)
        .args(["-std=c11", "-Wall", "-Werror", "-fsyntax-only", "-I"])
        .arg(include_dir())
        .arg(&file)
        .output()
        .unwrap_or_else(|e| panic!("{}: {}", cc, e));
    if out.status.success() {
        Ok(())
    } else {
        Err(String::from_utf8_lossy(&out.stderr).into_owned())
    }
}

#[test]
fn the_same_names_as_the_header() {
    let (exported, macros) = header_names(&header());
    let declared: BTreeSet<String> = raw::DECLARATIONS.iter().map(|d| d.name.to_string()).collect();
    assert_eq!(declared, exported);

    // Every macro but the include guard and the visibility attribute.
    let mut constants: BTreeSet<String> = raw::CONSTANTS.iter().map(|(name, _)| name.to_string()).collect();
    constants.extend(["ZEM_KM_H", "ZEMKM_API", "ZEMKM_VERSION_STRING", "ZEMKM_VERSION_DATE"].map(String::from));
    assert_eq!(constants, macros);
    for (name, value) in
        [("ZEMKM_VERSION_STRING", raw::ZEMKM_VERSION_STRING), ("ZEMKM_VERSION_DATE", raw::ZEMKM_VERSION_DATE)]
    {
        let define = format!("#define {} \"{}\"\n", name, value);
        assert!(header().contains(&define), "the header lacks: {}", define);
    }
}

#[test]
fn declarations_compile_against_the_header() {
    let mut body = c_declarations() + &c_layout_asserts();
    for (name, value) in raw::CONSTANTS {
        body += &format!("_Static_assert(({}) == ({}), \"{}\");\n", name, value, name);
    }
    if let Err(e) = compile("declarations", &body) {
        panic!("the crate's declarations differ from the header:\n{}", e);
    }
}

#[test]
fn a_wrong_declaration_is_caught() {
    let declarations = c_declarations();
    let right = "int verify_EDK(const unsigned char *, char *);";
    assert!(declarations.contains(right), "{}", declarations);
    for (what, wrong) in [
        ("a const password", "int verify_EDK(const unsigned char *, const char *);"),
        ("a signed length", "int pbkdf(unsigned char *, const unsigned char *, int32_t, const unsigned char *, uint32_t, uint32_t, uint32_t);"),
        ("a wrong value", "_Static_assert(ZEMKM_E_MAC == -4, \"\");"),
        ("a wrong offset", "_Static_assert(offsetof(ZEMKM_SHA256_CTX, buffer) == 32, \"\");"),
    ] {
        assert!(compile("wrong", wrong).is_err(), "not caught: {}", what);
    }
}
