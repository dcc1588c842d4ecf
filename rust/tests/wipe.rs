//! Passwords and DEKs are zero when their memory is freed: an allocator
//! that looks at one watched block as it is handed back, before the system
//! allocator has it. One test, for the watch is the program's.
#![deny(unsafe_op_in_unsafe_fn)]

mod common;

use std::alloc::{GlobalAlloc, Layout, System};
use std::sync::atomic::{AtomicUsize, Ordering};

use common::{pw, store};
use zem_km::{Password, DEK_SIZE, PASSWORD_MAX};

/// The size of block to watch for, the watched block's address, and what
/// its bytes were when it was freed.
static WATCH_SIZE: AtomicUsize = AtomicUsize::new(0);
static WATCHED: AtomicUsize = AtomicUsize::new(0);
static FREED: AtomicUsize = AtomicUsize::new(NOT_FREED);
const NOT_FREED: usize = 0;
const FREED_ZERO: usize = 1;
const FREED_NONZERO: usize = 2;

struct Watching;

unsafe impl GlobalAlloc for Watching {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        // SAFETY: as the caller's.
        let p = unsafe { System.alloc(layout) };
        if layout.size() == WATCH_SIZE.load(Ordering::SeqCst) && WATCHED.load(Ordering::SeqCst) == 0 {
            WATCHED.store(p as usize, Ordering::SeqCst);
        }
        p
    }

    unsafe fn dealloc(&self, p: *mut u8, layout: Layout) {
        if p as usize == WATCHED.load(Ordering::SeqCst) {
            // SAFETY: the block is still allocated, of this layout.
            let bytes = unsafe { std::slice::from_raw_parts(p, layout.size()) };
            let state = if bytes.iter().all(|&b| b == 0) { FREED_ZERO } else { FREED_NONZERO };
            FREED.store(state, Ordering::SeqCst);
            WATCHED.store(usize::MAX, Ordering::SeqCst);
        }
        // SAFETY: as the caller's.
        unsafe { System.dealloc(p, layout) }
    }
}

#[global_allocator]
static ALLOCATOR: Watching = Watching;

/// Watches the next block of `size` bytes that `make` allocates, then drops
/// what `make` returned, and tells how the block was when freed.
fn freed<T>(size: usize, make: impl FnOnce() -> T, check: impl FnOnce(&T, usize)) -> usize {
    FREED.store(NOT_FREED, Ordering::SeqCst);
    WATCHED.store(0, Ordering::SeqCst);
    WATCH_SIZE.store(size, Ordering::SeqCst);
    let value = make();
    WATCH_SIZE.store(0, Ordering::SeqCst);
    let watched = WATCHED.load(Ordering::SeqCst);
    assert!(watched != 0 && watched != usize::MAX, "no block of {} bytes was made", size);
    check(&value, watched);
    drop(value);
    FREED.load(Ordering::SeqCst)
}

#[test]
fn secrets_are_zero_when_freed() {
    store();
    // A control: an unwiped buffer is seen.
    assert_eq!(freed(PASSWORD_MAX + 1, || Box::new([0x5a_u8; PASSWORD_MAX + 1]), |_, _| ()), FREED_NONZERO);

    // A password never used still holds its bytes until it is dropped.
    assert_eq!(freed(PASSWORD_MAX + 1, || pw("correct horse"), |_, _| ()), FREED_ZERO);
    let too_long = Password::new(&[b'a'; PASSWORD_MAX + 1]);
    assert!(too_long.is_err());

    let (dek, record) = zem_km::create(pw("correct horse")).unwrap();
    drop(dek);
    let opened = |dek: &zem_km::Dek, at: usize| {
        assert_eq!(dek.as_bytes().as_ptr() as usize, at);
        assert!(dek.as_bytes().iter().any(|&b| b != 0));
    };
    assert_eq!(freed(DEK_SIZE, || zem_km::open(&record, pw("correct horse")).unwrap(), opened), FREED_ZERO);
    assert_eq!(freed(DEK_SIZE, || zem_km::create(pw("correct horse")).unwrap().0, opened), FREED_ZERO);
    let mut changed = record.clone();
    let rekeyed = || zem_km::change(&mut changed, pw("correct horse"), pw("battery staple")).unwrap();
    assert_eq!(freed(DEK_SIZE, rekeyed, opened), FREED_ZERO);
}
