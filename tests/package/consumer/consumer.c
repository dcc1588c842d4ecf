/* A program built against the installed package, as its users build theirs:
 * it reaches "ready" and opens a record it made. */
#include <stdio.h>
#include <string.h>

#include <zem_km.h>

int main(void) {
    unsigned char dek[ZEMKM_DEK_SIZE], again[ZEMKM_DEK_SIZE], edk[ZEMKM_EDK_SIZE];
    char pw1[] = "package consumer", pw2[] = "package consumer";
    const int status = get_fips_status();

    if (status != ZEMKM_STATUS_READY) {
        fprintf(stderr, "module status %d\n", status);
        return 1;
    }
    if (create_EDK(dek, edk, pw1) != ZEMKM_OK || decrypt_EDK(again, edk, pw2) != ZEMKM_OK ||
        memcmp(dek, again, sizeof dek) != 0) {
        fputs("the record did not open to its DEK\n", stderr);
        return 1;
    }
    memset(dek, 0, sizeof dek);
    memset(again, 0, sizeof again);
    puts(KM_FIPS_STATUS_READY);
    return 0;
}
