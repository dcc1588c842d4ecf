//! Records pass between the zemkm command and the crate both ways: one the
//! command made is opened and re-keyed here, and the command opens it again.
mod common;

use std::fs;
use std::path::Path;
use std::process::Command;

use common::{pw, store, work_dir};
use zem_km::Record;

fn zemkm(command: &Path, dir: &Path, args: &[&str]) -> (i32, String) {
    // The command inherits ZEMKM_PROPERTY_DIR, so it uses this program's store.
    let out = Command::new(command).args(args).current_dir(dir).output().expect("zemkm runs");
    let stderr = String::from_utf8_lossy(&out.stderr);
    (out.status.code().unwrap_or(-1), String::from_utf8_lossy(&out.stdout).into_owned() + &stderr)
}

fn hex(bytes: &[u8]) -> String {
    bytes.iter().map(|b| format!("{:02x}", b)).collect()
}

#[test]
fn records_shared_with_the_command() {
    // Built by cargo, build.rs names the command beside the library; the
    // platform's build has none to name.
    let command = match option_env!("ZEMKM_TEST_COMMAND") {
        Some(command) => Path::new(command),
        None => {
            eprintln!("skipped: no zemkm command is known to this build");
            return;
        }
    };
    assert!(command.is_file(), "{} is missing", command.display());
    store();
    let dir = work_dir("command");
    fs::write(dir.join("old.pw"), "correct horse\n").unwrap();
    fs::write(dir.join("new.pw"), "battery staple\n").unwrap();

    let made = zemkm(command, &dir, &["create", "made.edk", "--dek-out", "dek.bin", "--password-file", "old.pw"]);
    assert_eq!(made.0, 0, "{}", made.1);
    let dek = fs::read(dir.join("dek.bin")).unwrap();
    let mut record = Record::try_from(&fs::read(dir.join("made.edk")).unwrap()[..]).unwrap();
    assert_eq!(&zem_km::open(&record, pw("correct horse")).unwrap().as_bytes()[..], &dek[..]);

    assert_eq!(
        &zem_km::change(&mut record, pw("correct horse"), pw("battery staple")).unwrap().as_bytes()[..],
        &dek[..]
    );
    fs::write(dir.join("changed.edk"), record.as_bytes()).unwrap();
    assert_eq!(
        zemkm(command, &dir, &["open", "changed.edk", "--hex", "--password-file", "new.pw"]),
        (0, hex(&dek) + "\n")
    );
    assert_eq!(zemkm(command, &dir, &["verify", "changed.edk", "--password-file", "old.pw"]).0, 1);

    let (dek, record) = zem_km::create(pw("correct horse")).unwrap();
    fs::write(dir.join("created.edk"), record.as_bytes()).unwrap();
    assert_eq!(
        zemkm(command, &dir, &["open", "created.edk", "--hex", "--password-file", "old.pw"]),
        (0, hex(dek.as_bytes()) + "\n")
    );
    let _ = fs::remove_dir_all(&dir);
}
