//! How a system service keeps its data key: made with its record on the
//! first start, the record stored, opened again on a later start, and
//! re-wrapped when the user changes the password.
//!
//!   ZEMKM_PROPERTY_DIR=$(mktemp -d) cargo run --example service -- RECORD
//!
//! (on a host, a property store of its own; on a device the library uses
//! the system property.) The passwords would come from the user; here they
//! are fixed.
use std::env;
use std::error::Error;
use std::fs;
use std::path::PathBuf;

use zem_km::{Password, Record, Status};

fn main() -> Result<(), Box<dyn Error>> {
    let path = PathBuf::from(env::args_os().nth(1).ok_or("usage: service RECORD")?);
    let status = zem_km::status();
    if status != Status::Ready {
        return Err(format!("the key module is not ready: {:?}", status).into());
    }

    // First start: a new key, and its record stored.
    let (dek, record) = zem_km::create(Password::new("correct horse")?)?;
    fs::write(&path, record.as_bytes())?;
    println!("{}: record made", path.display());

    // A later start: the stored record opened with the user's password.
    let mut record = Record::try_from(&fs::read(&path)?[..])?;
    let opened = zem_km::open(&record, Password::new("correct horse")?)?;
    println!("opened: the key is the one made: {}", opened == dek);

    // The user changes the password: the record is re-wrapped in place and
    // stored again (a service would write a new file and rename it over).
    let key = zem_km::change(&mut record, Password::new("correct horse")?, Password::new("battery staple")?)?;
    fs::write(&path, record.as_bytes())?;
    println!("password changed: the key stays: {}", key == dek);

    match zem_km::verify(&record, Password::new("correct horse")?) {
        Err(e) => println!("the old password: {}", e),
        Ok(()) => return Err("the old password still opens the record".into()),
    }
    Ok(())
}
