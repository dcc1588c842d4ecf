//! The envelope calls through the safe types: success, every refusal they
//! can meet with a ready module, the passwords' checks, the error codes.
mod common;

use std::thread;

use common::{pw, store};
use zem_km::{raw, Dek, Error, Password, Record, Status, DEK_SIZE, RECORD_SIZE};

#[test]
fn create_verify_open() {
    store();
    assert_eq!(zem_km::status(), Status::Ready);
    let (dek, record) = zem_km::create(pw("correct horse")).unwrap();
    assert_ne!(dek.as_bytes(), &[0; DEK_SIZE]);
    zem_km::verify(&record, pw("correct horse")).unwrap();
    assert!(zem_km::open(&record, pw("correct horse")).unwrap() == dek);

    // Each record has a key and a salt of its own.
    let (other, other_record) = zem_km::create(pw("correct horse")).unwrap();
    assert!(other != dek);
    assert_ne!(other_record.as_bytes()[raw::ZEMKM_EDK_SALT_OFFSET..], record.as_bytes()[raw::ZEMKM_EDK_SALT_OFFSET..]);
}

#[test]
fn wrong_password_or_altered_record_refused() {
    store();
    let (dek, record) = zem_km::create(pw("correct horse")).unwrap();
    assert_eq!(zem_km::verify(&record, pw("Correct horse")), Err(Error::WrongPasswordOrAlteredRecord));
    assert_eq!(zem_km::open(&record, pw("correct horsf")).unwrap_err(), Error::WrongPasswordOrAlteredRecord);

    // Nothing reads the header; the key, the MAC and the salt are all bound.
    let cases: &[(usize, bool)] = &[
        (raw::ZEMKM_EDK_MAGIC_OFFSET, true),
        (raw::ZEMKM_EDK_VERSION_OFFSET, true),
        (raw::ZEMKM_EDK_RESERVED_OFFSET + 23, true),
        (raw::ZEMKM_EDK_ENCRYPTED_DEK_OFFSET, false),
        (raw::ZEMKM_EDK_MAC_OFFSET - 1, false),
        (raw::ZEMKM_EDK_MAC_OFFSET, false),
        (raw::ZEMKM_EDK_SALT_OFFSET - 1, false),
        (raw::ZEMKM_EDK_SALT_OFFSET, false),
        (RECORD_SIZE - 1, false),
    ];
    for &(offset, opens) in cases {
        let mut bytes = *record.as_bytes();
        bytes[offset] ^= 0x01;
        let altered = Record::from_bytes(bytes);
        match zem_km::open(&altered, pw("correct horse")) {
            Ok(again) => assert!(opens && again == dek, "byte {} altered, opened", offset),
            Err(e) => assert!(!opens && e == Error::WrongPasswordOrAlteredRecord, "byte {}: {:?}", offset, e),
        }
        assert_eq!(zem_km::verify(&altered, pw("correct horse")).is_ok(), opens, "byte {}", offset);
    }
}

#[test]
fn change_rewraps_in_place() {
    store();
    let (dek, record) = zem_km::create(pw("correct horse")).unwrap();
    let mut changed = record.clone();
    assert!(zem_km::change(&mut changed, pw("correct horse"), pw("battery staple")).unwrap() == dek);
    assert_eq!(zem_km::verify(&changed, pw("correct horse")), Err(Error::WrongPasswordOrAlteredRecord));
    assert!(zem_km::open(&changed, pw("battery staple")).unwrap() == dek);
    // Header and salt stay; the wrapped key and its MAC change.
    let (old, new) = (record.as_bytes(), changed.as_bytes());
    let key = raw::ZEMKM_EDK_ENCRYPTED_DEK_OFFSET..raw::ZEMKM_EDK_SALT_OFFSET;
    assert_eq!(old[..key.start], new[..key.start]);
    assert_eq!(old[key.end..], new[key.end..]);
    assert_ne!(old[key.clone()], new[key]);

    // A wrong old password changes nothing.
    let before = changed.clone();
    assert_eq!(
        zem_km::change(&mut changed, pw("correct horse"), pw("tr0ub4dor")).unwrap_err(),
        Error::WrongPasswordOrAlteredRecord
    );
    assert_eq!(changed, before);
}

#[test]
fn passwords_checked_when_made() {
    store();
    let cases: &[(&[u8], Option<Error>)] = &[
        (b"", Some(Error::PasswordTooShort)),
        (b"abc", Some(Error::PasswordTooShort)),
        (b"abcd", None),
        (&[0xff; 32], None),
        (&[b'a'; 33], Some(Error::PasswordTooLong)),
        (b"ab\0cd", Some(Error::PasswordContainsNul)),
        (b"abcd\0", Some(Error::PasswordContainsNul)),
    ];
    for &(bytes, want) in cases {
        match Password::new(bytes) {
            Err(e) => assert_eq!(Some(e), want, "{:?}", bytes),
            Ok(password) => {
                assert_eq!(want, None, "{:?}", bytes);
                // The shortest and longest pass the library's own checks too.
                let (dek, record) = zem_km::create(password).unwrap();
                assert!(zem_km::open(&record, Password::new(bytes).unwrap()).unwrap() == dek);
            }
        }
    }
}

#[test]
fn every_code_has_its_error() {
    let cases = [
        (raw::ZEMKM_E_MAC, Error::WrongPasswordOrAlteredRecord, "wrong password or altered record"),
        (raw::ZEMKM_E_NOT_READY, Error::NotReady, "the module is not ready"),
        (raw::ZEMKM_E_PASSWORD_SHORT, Error::PasswordTooShort, "password shorter than 4 bytes"),
        (raw::ZEMKM_E_NULL, Error::PasswordTooLong, "password longer than 32 bytes"),
        (raw::ZEMKM_E_RNG, Error::Rng, "the random generator failed a test"),
        (raw::ZEMKM_E_ENTROPY, Error::Entropy, "the entropy device failed or gave a bad seed"),
        (raw::ZEMKM_E_KEY_BITS, Error::Unexpected(raw::ZEMKM_E_KEY_BITS), "unexpected result code -2"),
    ];
    for (code, error, message) in cases {
        assert_eq!(Error::from_code(code), error);
        assert_eq!(error.code(), Some(code));
        let boxed: Box<dyn std::error::Error + Send + Sync> = Box::new(error);
        assert_eq!(boxed.to_string(), message);
    }
    assert_eq!(Error::PasswordContainsNul.code(), None);
    assert_eq!(Error::RecordLength(111).to_string(), "a record is 112 bytes, not 111");
}

#[test]
fn records_from_bytes() {
    for len in [0, RECORD_SIZE - 1, RECORD_SIZE + 1] {
        assert_eq!(Record::try_from(&vec![0; len][..]), Err(Error::RecordLength(len)));
    }
    let bytes: Vec<u8> = (0..RECORD_SIZE as u8).collect();
    assert_eq!(&Record::try_from(&bytes[..]).unwrap().as_bytes()[..], &bytes[..]);
}

#[test]
fn secrets_never_shown() {
    store();
    let (dek, record) = zem_km::create(pw("correct horse")).unwrap();
    assert_eq!(format!("{:?}", dek), "Dek(..)");
    assert_eq!(format!("{:?}", pw("correct horse")), "Password(..)");
    assert_eq!(format!("{:?}", record), "Record(..)");
}

// The header allows any number of threads as long as no buffer that a call
// writes is shared: a record is only read by open and verify.
#[test]
fn one_record_opened_on_many_threads() {
    fn shareable<T: Send + Sync>() {}
    shareable::<Dek>();
    shareable::<Record>();
    shareable::<Password>();
    shareable::<Error>();

    store();
    let (dek, record) = zem_km::create(pw("correct horse")).unwrap();
    thread::scope(|s| {
        let handles: Vec<_> = (0..4).map(|_| s.spawn(|| zem_km::open(&record, pw("correct horse")).unwrap())).collect();
        for h in handles {
            assert!(h.join().unwrap() == dek);
        }
    });
}
