// The incremental SHA-256 over the public context record, and the chosen
// compression routine. Constant time in the data; the lengths are public.
#include "hash/sha256.h"

#include <string.h>

#include "common/secret.h"
#include "zem_km.h"

namespace zemkm::sha256 {

const Routines &routines() noexcept { return Chosen::get(); }

namespace {

// The schedule shares storage with the pending bytes, so each compression overwrites the buffer.
Word *window_of(ZEMKM_SHA256_CTX *ctx) { return reinterpret_cast<Word *>(ctx->buffer); }

// Bytes pending in the buffer, 0 to 63: after 100 bytes `bitcount` is 800, and 100 & 63 gives 36.
unsigned fill_of(const ZEMKM_SHA256_CTX *ctx) { return static_cast<unsigned>((ctx->bitcount >> 3) & 63U); }

}  // namespace

void init(ZEMKM_SHA256_CTX *ctx) noexcept {
    memcpy(ctx->state, kInitialState, sizeof ctx->state);
    memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->bitcount = 0;
}

void update(ZEMKM_SHA256_CTX *ctx, const unsigned char *data, size_t len) noexcept {
    const unsigned fill = fill_of(ctx);
    if (fill != 0) {
        const size_t space = kBlockSize - fill;
        // Strictly less: with 60 bytes pending, 4 more fill the block and compress it, so a full
        // buffer never waits for the next call.
        if (len < space) {
            memcpy(ctx->buffer + fill, data, len);
            ctx->bitcount += uint64_t{len} << 3;
            return;
        }
        memcpy(ctx->buffer + fill, data, space);
        ctx->bitcount += uint64_t{space} << 3;
        data += space;
        len -= space;
        compress(ctx->state, ctx->buffer, 1, window_of(ctx));
    }
    const size_t whole = len / kBlockSize;
    if (whole != 0) {
        // Whole blocks are read straight from `data`; nothing is pending here, so the buffer is
        // free to be the window.
        compress(ctx->state, data, whole, window_of(ctx));
        ctx->bitcount += uint64_t{whole} << 9;
        data += whole * kBlockSize;
        len -= whole * kBlockSize;
    }
    if (len != 0) {
        memcpy(ctx->buffer, data, len);
        ctx->bitcount += uint64_t{len} << 3;
    }
}

void final(ZEMKM_SHA256_CTX *ctx, unsigned char *digest) noexcept {
    if (digest != nullptr) {
        const unsigned fill = fill_of(ctx);
        const uint64_t bits = ctx->bitcount;
        ctx->buffer[fill] = 0x80;
        // The 0x80 byte and the 8-byte length must fit behind the data: 55 + 1 + 8 = 64. From 56
        // pending bytes on, the length goes into a second block.
        if (fill <= 55) {
            memset(ctx->buffer + fill + 1, 0, 55 - fill);
        } else {
            memset(ctx->buffer + fill + 1, 0, 63 - fill);
            compress(ctx->state, ctx->buffer, 1, window_of(ctx));
            // The compression left schedule words in the buffer, so the padding is zeroed again up
            // to the length field.
            memset(ctx->buffer, 0, 56);
        }
        store_be32(ctx->buffer + 56, static_cast<uint32_t>(bits >> 32));
        store_be32(ctx->buffer + 60, static_cast<uint32_t>(bits));
        compress(ctx->state, ctx->buffer, 1, window_of(ctx));
        for (size_t i = 0; i < 8; ++i) store_be32(digest + 4 * i, ctx->state[i]);
    }
    // Runs without a digest too; the context needs init() before it is used again.
    wipe(ctx, sizeof *ctx);
}

void transform(ZEMKM_SHA256_CTX *ctx, const unsigned char *block) noexcept {
    compress(ctx->state, block, 1, window_of(ctx));
}

}  // namespace zemkm::sha256
