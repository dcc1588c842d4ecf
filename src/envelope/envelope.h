// The envelope operations behind the exported ones. The callers have run the
// status gate and checked the pointers, and no buffer overlaps another except
// decrypt's `dek` and `edk`; the passwords are NUL-terminated and the callers
// wipe them afterwards.
#pragma once

namespace zemkm::envelope {

int create(unsigned char *dek, unsigned char *edk, const char *password) noexcept;
int verify(const unsigned char *edk, const char *password) noexcept;
int decrypt(unsigned char *dek, const unsigned char *edk, const char *password) noexcept;
int change(unsigned char *dek, unsigned char *edk, const char *old_password, const char *new_password) noexcept;

// The record's counter-mode transform of 32 bytes under a 32-byte key; `out`
// may equal `in`.
void transform(unsigned char *out, const unsigned char *in, const unsigned char *key) noexcept;

}  // namespace zemkm::envelope
