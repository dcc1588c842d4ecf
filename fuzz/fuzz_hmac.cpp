// HMAC-SHA256 with arbitrary keys and messages against OpenSSL, the output
// apart from or overlapping the message or the key.
// Input: a flags byte (bits 0-1: the output in its own buffer, over the
// message, over the key; bit 2: 256 more key bytes; bits 3-7: the offset of
// the output in the buffer it overlaps), the key length byte, the key, then
// the message.
#include <string.h>

#include "support.h"
#include "zem_km.h"

using namespace zemkm::fuzz;

namespace {

enum class Out { own, over_message, over_key };

// `bytes` at the front of a buffer that also has room for a 32-byte output
// at `offset`.
std::vector<unsigned char> with_room(const std::vector<unsigned char> &bytes, size_t offset) {
    std::vector<unsigned char> buf = bytes;
    if (buf.size() < offset + 32) buf.resize(offset + 32, 0xee);
    return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.byte();
    const Out where = static_cast<Out>((flags & 3) % 3);
    const size_t offset = flags >> 3;
    const size_t key_len = in.byte() + ((flags & 4) != 0 ? 256U : 0U);
    const std::vector<unsigned char> key = in.take(key_len);
    const std::vector<unsigned char> message = in.take(in.left());

    unsigned char want[32];
    oracle::hmac_sha256(key.data(), key.size(), message.data(), message.size(), want);

    std::vector<unsigned char> key_buf = where == Out::over_key ? with_room(key, offset) : key;
    std::vector<unsigned char> msg_buf = where == Out::over_message ? with_room(message, offset) : message;
    std::vector<unsigned char> own(32);
    unsigned char *out = where == Out::over_key       ? key_buf.data() + offset
                         : where == Out::over_message ? msg_buf.data() + offset
                                                      : own.data();
    // Empty inputs are passed as null pointers, which both allow.
    FUZZ_CHECK(ZEMKM_HMAC_SHA256(out, message.empty() ? nullptr : msg_buf.data(), static_cast<uint32_t>(message.size()),
                                 key.empty() ? nullptr : key_buf.data(), static_cast<int32_t>(key.size())) == ZEMKM_OK);
    FUZZ_CHECK(memcmp(out, want, 32) == 0);
    return 0;
}
