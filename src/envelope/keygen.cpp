// DEK buffers and fresh key material from a newly seeded generator.
#include "envelope/keygen.h"

#include <stdlib.h>

#include "common/no_cancel.h"
#include "common/secret.h"
#include "platform/platform.h"
#include "rng/seed_health.h"
#include "rng/x931.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace zemkm::envelope {

namespace {

constexpr size_t kSeedSize = 16;
constexpr int kMaxEmptyReads = 10;  // the tenth read that returns no data fails

// Reads exactly kSeedSize bytes, continuing short reads where they stopped.
int read_seed(unsigned char *seed) {
    const NoSignals no_signals;  // the device is closed on every way out
    const platform::Ops &os = platform::ops();
    const int fd = os.open_device(ZEMKM_ENTROPY_PATH);
    if (fd < 0) return ZEMKM_E_ENTROPY;
    size_t missing = kSeedSize;
    int empty_reads = 0;
    int rc = ZEMKM_OK;
    while (missing > 0) {
        const ssize_t n = os.read_device(fd, seed + (kSeedSize - missing), missing);
        if (n == 0 && ++empty_reads < kMaxEmptyReads) continue;
        if (n <= 0 || static_cast<size_t>(n) > missing) {
            rc = ZEMKM_E_ENTROPY;
            break;
        }
        missing -= static_cast<size_t>(n);
    }
    os.close_device(fd);
    return rc;
}

}  // namespace

unsigned char *alloc_dek() noexcept { return static_cast<unsigned char *>(malloc(ZEMKM_DEK_SIZE)); }

void free_dek(unsigned char *dek) noexcept {
    wipe(dek, ZEMKM_DEK_SIZE);
    free(dek);
}

int generate(unsigned char *dek, unsigned char *salt) noexcept {
    Bytes<kSeedSize> seed;
    // The generator's key schedule and vectors would let the DEK be
    // recomputed, so the context is wiped too.
    Secret<ZEMKM_PRNG_CTX> prng;
    int rc = read_seed(seed.data());
    if (rc != 0) return rc;
    // A stuck or repeating device is refused like one that cannot be read:
    // nothing is published, since it says nothing of the module.
    if (!rng::seed_healthy(seed.data(), kSeedSize)) return ZEMKM_E_ENTROPY;
    if ((rc = rng::init(&prng.get(), nullptr, 0)) != 0) return rc;
    if ((rc = rng::init(&prng.get(), seed.data(), kSeedSize)) != 0) return rc;
    if ((rc = rng::get16(&prng.get(), dek, nullptr)) != 0) return rc;
    if ((rc = rng::get16(&prng.get(), dek + 16, nullptr)) != 0) return rc;
    return rng::get16(&prng.get(), salt, nullptr);
}

}  // namespace zemkm::envelope
