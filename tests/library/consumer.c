/* A program that uses the library as any caller would: through the public
 * header (strict C99) and the shared library. It checks that the library
 * reaches "ready" against a fresh property store of its own, and that its
 * integrity check passes on the file it names.
 *
 *   consumer [STATUS INTEGRITY]   expected results, default 0 0
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "layout_asserts.h"
#include "zem_km.h"

static int read_property(const char *dir, char *value, size_t size) {
    char path[4096];
    FILE *f;
    size_t n;
    value[0] = '\0';
    if (snprintf(path, sizeof path, "%s/%s", dir, KM_FIPS_PROPERTY_NAME) >= (int)sizeof path) return 0;
    f = fopen(path, "rb");
    if (f == NULL) return 0;
    n = fread(value, 1, size - 1, f);
    value[n] = '\0';
    fclose(f);
    return unlink(path) == 0;
}

int main(int argc, char **argv) {
    const char *tmp = getenv("TMPDIR");
    const int want_status = argc > 2 ? atoi(argv[1]) : 0;
    const int want_integrity = argc > 2 ? atoi(argv[2]) : 0;
    const char *want_property = want_status == 0 ? "ready" : "error_integrity";
    char store[4096];
    char property[92];
    int status, again, integrity, ok;

    /* Never the machine's store: a status written there would stay. */
    snprintf(store, sizeof store, "%s/zemkm-consumer-XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
    if (mkdtemp(store) == NULL) {
        perror("mkdtemp");
        return 2;
    }
    setenv("ZEMKM_PROPERTY_DIR", store, 1);

    status = get_fips_status();
    again = get_fips_status();
    integrity = integrity_check();
    read_property(store, property, sizeof property);
    rmdir(store);

    printf("get_fips_status %d, again %d, integrity_check %d, property \"%s\"\n", status, again, integrity, property);
    ok = status == want_status && again == want_status && integrity == want_integrity &&
         strcmp(property, want_property) == 0;
    return ok ? 0 : 1;
}
