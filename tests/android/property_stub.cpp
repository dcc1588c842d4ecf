// Stands in for the platform's property service: one property, in memory.
#include <string.h>

#include <string>

std::string g_stub_name;
std::string g_stub_value;
bool g_stub_has_value = false;

extern "C" int property_get(const char *key, char *value, const char *default_value) {
    // The default stands in until the first set, and for a key other than the one set last.
    const char *v = (g_stub_has_value && g_stub_name == key) ? g_stub_value.c_str() : default_value;
    const size_t n = strlen(v);
    // The copy takes the terminating NUL too; the returned length leaves it out.
    memcpy(value, v, n + 1);
    return static_cast<int>(n);
}

extern "C" int property_set(const char *key, const char *value) {
    g_stub_name = key;
    g_stub_value = value;
    g_stub_has_value = true;
    return 0;
}
