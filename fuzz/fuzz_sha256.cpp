// SHA-256 in arbitrary pieces against OpenSSL.
// Input: pieces, each a length byte n and then n message bytes; n = 255 is
// an Update with a null pointer, which must change nothing. The message is
// hashed in those pieces and in one Update, and both must match.
#include <string.h>

#include "support.h"
#include "zem_km.h"

using namespace zemkm::fuzz;

namespace {

bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

void finish(ZEMKM_SHA256_CTX &ctx, const unsigned char want[32]) {
    unsigned char digest[32];
    ZEMKM_SHA256_Final(&ctx, digest);
    FUZZ_CHECK(memcmp(digest, want, 32) == 0);
    FUZZ_CHECK(all_zero(&ctx, sizeof ctx));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    std::vector<unsigned char> message;
    ZEMKM_SHA256_CTX pieces;
    ZEMKM_SHA256_Init(&pieces);
    while (in.left() > 0) {
        const uint8_t n = in.byte();
        if (n == 255) {
            ZEMKM_SHA256_Update(&pieces, nullptr, 64);
            continue;
        }
        // Exactly sized, so that a read past the piece is caught.
        const std::vector<unsigned char> piece = in.take(n);
        ZEMKM_SHA256_Update(&pieces, piece.empty() ? nullptr : piece.data(), static_cast<uint32_t>(piece.size()));
        message.insert(message.end(), piece.begin(), piece.end());
    }

    unsigned char want[32];
    oracle::sha256(message.data(), message.size(), want);
    finish(pieces, want);

    ZEMKM_SHA256_CTX whole;
    ZEMKM_SHA256_Init(&whole);
    ZEMKM_SHA256_Update(&whole, message.data(), static_cast<uint32_t>(message.size()));
    finish(whole, want);
    return 0;
}
