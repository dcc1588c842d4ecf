// Finds libzem_km for the link: $ZEMKM_LIB_DIR, else the project's default
// build (build/default), else the installed package through pkg-config,
// else the linker's own search path. The crate's tests and examples run
// against the library they were linked with (an rpath to its directory),
// and the tests find the zemkm command beside it.
use std::env;
use std::path::{Path, PathBuf};
use std::process::Command;

fn pkg_config_dir() -> Option<PathBuf> {
    let out = Command::new("pkg-config").args(["--variable=libdir", "zem_km"]).output().ok()?;
    let dir = String::from_utf8(out.stdout).ok()?;
    let dir = dir.trim();
    (out.status.success() && !dir.is_empty()).then(|| PathBuf::from(dir))
}

fn main() {
    println!("cargo:rerun-if-changed=build.rs");
    println!("cargo:rerun-if-env-changed=ZEMKM_LIB_DIR");
    println!("cargo:rerun-if-env-changed=ZEMKM_COMMAND");
    println!("cargo:rerun-if-env-changed=PKG_CONFIG_PATH");

    let manifest = PathBuf::from(env::var_os("CARGO_MANIFEST_DIR").expect("cargo sets CARGO_MANIFEST_DIR"));
    let build_tree = manifest.join("../build/default");
    let dir = match env::var_os("ZEMKM_LIB_DIR") {
        Some(dir) => Some(PathBuf::from(dir)),
        None if build_tree.join("libzem_km.so").is_file() => Some(build_tree),
        None => pkg_config_dir(),
    };
    match &dir {
        Some(dir) => {
            println!("cargo:rustc-link-search=native={}", dir.display());
            println!("cargo:rustc-link-arg=-Wl,-rpath,{}", dir.display());
            println!("cargo:rerun-if-changed={}", dir.join("libzem_km.so").display());
        }
        None => println!(
            "cargo:warning=libzem_km is not in $ZEMKM_LIB_DIR, build/default or pkg-config's zem_km: \
             the linker's own path must have it"
        ),
    }
    println!("cargo:rustc-link-lib=dylib=zem_km");

    // The command beside the library: in a build tree cli/zemkm, in an
    // installed package ../bin/zemkm.
    let command = env::var_os("ZEMKM_COMMAND").map(PathBuf::from).or_else(|| {
        let dir = dir.as_deref().unwrap_or_else(|| Path::new("/usr/lib"));
        [dir.join("cli/zemkm"), dir.join("../bin/zemkm")].into_iter().find(|p| p.is_file())
    });
    if let Some(command) = command {
        println!("cargo:rustc-env=ZEMKM_TEST_COMMAND={}", command.display());
    }
}
