//! The module status and the gate: each status as the property gives it,
//! and every password call refused while the module is not ready. One test,
//! for the status is the process's.
mod common;

use common::{pw, set_property, store};
use zem_km::{raw, Error, Status};

#[test]
fn each_status_and_the_gate() {
    store();
    assert_eq!(zem_km::status(), Status::Ready);
    let (_, mut record) = zem_km::create(pw("correct horse")).unwrap();

    let refused = |record: &mut zem_km::Record| {
        assert_eq!(zem_km::create(pw("correct horse")).unwrap_err(), Error::NotReady);
        assert_eq!(zem_km::verify(record, pw("correct horse")), Err(Error::NotReady));
        assert_eq!(zem_km::open(record, pw("correct horse")).unwrap_err(), Error::NotReady);
        let before = record.clone();
        assert_eq!(zem_km::change(record, pw("correct horse"), pw("battery staple")).unwrap_err(), Error::NotReady);
        assert_eq!(*record, before);
    };

    for (value, status) in [
        ("error_integrity", Status::ErrorIntegrity),
        ("error_selftest", Status::ErrorSelftest),
        ("error_continuity", Status::ErrorPrng),
    ] {
        set_property(value);
        assert_eq!(zem_km::status(), status, "{}", value);
        assert_eq!(Status::from_raw(status.to_raw()), Some(status));
        refused(&mut record);
    }

    // The checks unable to run leave 1; a value the library does not know
    // leaves the process's status as it is.
    set_property("not a status");
    // SAFETY: sets this process's status; the property is not a status
    // value, so nothing is written.
    unsafe { raw::setzem_km_fips_status(raw::ZEMKM_STATUS_UNDEFINED) };
    assert_eq!(zem_km::status(), Status::Undefined);
    refused(&mut record);
    // SAFETY: as above.
    unsafe { raw::setzem_km_fips_status(7) };
    assert_eq!(Status::from_raw(7), None);
    assert_eq!(zem_km::status(), Status::Undefined);
    refused(&mut record);

    set_property("ready");
    assert_eq!(zem_km::status(), Status::Ready);
    zem_km::verify(&record, pw("correct horse")).unwrap();
}
