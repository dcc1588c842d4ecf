// The shipped libzem_km.so as the build produced it: what it exports, what
// it needs at run time, that nothing runs when it is loaded, and how the
// sealing tool treats it.
#include <dlfcn.h>
#include <elf.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "power_up/integrity.h"
#include "support/temp_dir.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace {

using zemkm::test::read_file;
using zemkm::test::TempDir;
using zemkm::test::write_file;

struct Output {
    int rc;
    std::string out;  // stdout and stderr
};

// Runs the command through the shell, so paths in it need quoted(). rc is the exit code, or -1
// when the command could not be started or was ended by a signal.
Output run(const std::string &cmd) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, "popen failed"};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Called only after the output was read to its end; closing earlier could cut the command off
    // while it is still writing and change its exit status.
    const int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Keeps spaces and shell characters literal. It holds for paths that contain no single quote
// themselves.
std::string quoted(const std::string &s) { return "'" + s + "'"; }

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

#ifdef ZEMKM_INSTRUMENTED
// GTEST_SKIP returns from the function it stands in, so the macro has to be used in the test body
// itself and not in a helper.
#define SKIP_IF_INSTRUMENTED() GTEST_SKIP() << "instrumented build: its runtime adds dependencies and constructors"
#else
#define SKIP_IF_INSTRUMENTED() (void)0
#endif

// ---------------------------------------------------------------------------
// The file the code runs from
// ---------------------------------------------------------------------------

// The shipped library opened as a program would open it, from `file`.
class Opened {
public:
    // RTLD_NOW makes an unresolved symbol fail here and not at some later call. RTLD_LOCAL keeps
    // the names out of other lookups, so the sealed file and a copy can be used one after the
    // other without mixing.
    explicit Opened(const std::string &file) : handle_(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Opened() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // Two owners of one handle would close it twice.
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Looked up through this object's handle, so the answer comes from the file it opened, even
    // though other files define the same names.
    int status() const { return call<int (*)()>("get_fips_status")(); }
    void all_checks(const char *value) const { call<void (*)(const char *)>("_all_checks")(value); }
    // The buffers have the sizes of a DEK and of a whole record, and the password is a writable
    // array because create_EDK takes a plain char pointer.
    int create() const {
        unsigned char dek[32], edk[112];
        char password[] = "a password to refuse";
        return call<int (*)(unsigned char *, unsigned char *, char *)>("create_EDK")(dek, edk, password);
    }

private:
    template <class F>
    F call(const char *name) const {
        return reinterpret_cast<F>(dlsym(handle_, name));
    }
    void *handle_;
};

// A copy of the library loaded from another directory, intact or changed,
// checks the sealed file and would take its verdict for its own: it is
// refused at every query, even on a device already ready, and publishes
// nothing, so that no one can lock the device with a copy of their own. The
// sealed file itself, or a link to it, stays ready.
TEST(RunningFile, ACopyFromAnotherDirectoryIsRefusedAndPublishesNothing) {
    TempDir dir;
    const std::string original = read_file(ZEMKM_LIBRARY_FILE);
    std::string patched = original;
    // Changes the last three bytes, which belong to the 32-byte trailer. XOR with a nonzero value
    // is sure to alter them, while the ELF image stays whole and the file still loads.
    for (size_t i = 1; i <= 3; ++i) patched[patched.size() - i] = static_cast<char>(patched[patched.size() - i] ^ 0x5a);
    write_file(dir.file("copy.so"), original);
    write_file(dir.file("patched.so"), patched);

    {
        // The sealed file runs first and leaves the store "ready", the state from which the first
        // round of the loop starts. The inner scope closes it before a copy is opened.
        const Opened intact(ZEMKM_LIBRARY_FILE);
        ASSERT_TRUE(intact.loaded()) << dlerror();
        EXPECT_EQ(intact.status(), ZEMKM_STATUS_READY);
    }
    EXPECT_EQ(zemkm::test::status_property(), "ready");
    // The order matters: once the status has been cleared for the second round, nothing in the
    // loop makes it ready again.
    for (const bool fresh_store : {false, true}) {
        for (const char *name : {"copy.so", "patched.so"}) {
            SCOPED_TRACE(std::string(name) + (fresh_store ? " on a fresh store" : " on a ready store"));
            if (fresh_store) zemkm::test::set_status_property("");
            // Taken before the copy is opened, so that a write made at load time would show as
            // well.
            const std::string before = zemkm::test::status_property();
            const Opened copy(dir.file(name));
            ASSERT_TRUE(copy.loaded()) << dlerror();
            EXPECT_EQ(copy.status(), ZEMKM_STATUS_ERROR_INTEGRITY);
            EXPECT_EQ(copy.create(), ZEMKM_E_NOT_READY);
            // Asks for the checks once more, since a repeat must neither clear the copy's error
            // nor publish it.
            copy.all_checks("undefined");
            EXPECT_EQ(copy.status(), ZEMKM_STATUS_ERROR_INTEGRITY);
            EXPECT_EQ(zemkm::test::status_property(), before) << "the copy published";
        }
    }
    // The store was last cleared, so "ready" here is published anew by the sealed file: the
    // refused copies left nothing that blocks it.
    const Opened intact(ZEMKM_LIBRARY_FILE);
    EXPECT_EQ(intact.status(), ZEMKM_STATUS_READY);
    EXPECT_EQ(zemkm::test::status_property(), "ready");
}

TEST(RunningFile, ALinkToTheSealedFileIsThatFile) {
    TempDir dir;
    const std::string hard = dir.file("hard.so"), soft = dir.file("soft.so");
    // A symbolic link works across file systems, so this case is always there; the hard link joins
    // the list only if it could be made.
    ASSERT_EQ(symlink(ZEMKM_LIBRARY_FILE, soft.c_str()), 0);
    std::vector<std::string> files = {soft};
    if (link(ZEMKM_LIBRARY_FILE, hard.c_str()) == 0) files.push_back(hard);  // not across file systems
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        // Cleared for each link, so the "ready" below must come from this load and not from the
        // one before.
        zemkm::test::set_status_property("");
        const Opened linked(file);
        ASSERT_TRUE(linked.loaded()) << dlerror();
        EXPECT_EQ(linked.status(), ZEMKM_STATUS_READY);
        EXPECT_EQ(zemkm::test::status_property(), "ready");
    }
}

// A copy of the library, with its trailer changed, that the process keeps
// running from while its name comes to lead to the sealed file, or nowhere:
// the check goes by the file that the process's own map shows holding the
// code, never by a name. Each route is taken in a child (they change its
// directory and mounts); the copy is refused at its first query and every
// call that may publish publishes nothing. The controls, the sealed file
// itself reached by a relative name or a bind mount, stay ready.
std::string patched_library() {
    std::string patched = read_file(ZEMKM_LIBRARY_FILE);
    for (size_t i = 1; i <= 3; ++i) patched[patched.size() - i] = static_cast<char>(patched[patched.size() - i] ^ 0x5a);
    return patched;
}

// What a process that loaded `handle` gets: 0 when refused and silent, 100
// + the status when it was not refused, 90 when nothing was loaded, 91 when
// a call published.
int refused_and_silent(void *handle) {
    if (handle == nullptr) return 90;
    const auto fn = [handle](const char *name) { return dlsym(handle, name); };
    const std::string before = zemkm::test::status_property();
    const int status = reinterpret_cast<int (*)()>(fn("get_fips_status"))();
    if (status != ZEMKM_STATUS_ERROR_INTEGRITY) return 100 + status;
    unsigned char dek[32], edk[112];
    char password[] = "a password to refuse";
    if (reinterpret_cast<int (*)(unsigned char *, unsigned char *, char *)>(fn("create_EDK"))(dek, edk, password) !=
        ZEMKM_E_NOT_READY) {
        return 92;
    }
    reinterpret_cast<void (*)(const char *)>(fn("_all_checks"))("undefined");
    reinterpret_cast<void (*)(int)>(fn("setzem_km_fips_status"))(ZEMKM_STATUS_READY);
    reinterpret_cast<void (*)(const char *)>(fn("update_system_property"))("undefined");
    reinterpret_cast<void (*)(int)>(fn("setzem_km_fips_status"))(ZEMKM_STATUS_ERROR_SELFTEST);
    reinterpret_cast<void (*)(const char *)>(fn("update_system_property"))("undefined");
    return zemkm::test::status_property() == before ? 0 : 91;
}

// The same for the sealed file: 0 when it is ready.
int ready(void *handle) {
    if (handle == nullptr) return 90;
    return reinterpret_cast<int (*)()>(dlsym(handle, "get_fips_status"))();
}

// Run in a program started with LD_LIBRARY_PATH=lib, relative, from the
// directory of the copy: it loads the library by its bare name, moves to a
// directory where lib/ holds a link to the sealed file, and reports.
const bool kRelativeSearchChild = [] {
    const char *then = getenv("ZEMKM_TEST_THEN_DIR");
    if (then == nullptr) return false;
    void *handle = dlopen("libzem_km.so", RTLD_NOW | RTLD_LOCAL);
    _exit(chdir(then) == 0 ? refused_and_silent(handle) : 93);
}();

// Runs `route` in a child and returns its exit code (-1 if it died).
int in_child(const std::function<int()> &route) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(route());
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// A private mount namespace for this child: true when the test can bind.
bool own_mounts() { return unshare(CLONE_NEWNS) == 0 && mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0; }

TEST(RunningFile, ACopyIsKnownByItsMappingWhateverItsNameLeadsTo) {
    TempDir dir;
    const std::string patched = patched_library();
    const std::string original = read_file(ZEMKM_LIBRARY_FILE);
    const std::string a = dir.file("a"), b = dir.file("b");
    for (const std::string &d : {a, a + "/lib", b, b + "/lib"}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    write_file(a + "/lib/libzem_km.so", patched);
    ASSERT_EQ(symlink(ZEMKM_LIBRARY_FILE, (b + "/lib/libzem_km.so").c_str()), 0);
    const auto load = [](const std::string &file) { return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL); };

    // Each route has a copy of its own, at `copy` (never written through a
    // link that a route left: that would change the sealed file).
    std::string copy;
    struct Route {
        const char *what;
        std::function<int()> run;
    } const routes[] = {
        {"a relative dlopen, then a chdir to where the name leads to the sealed file",
         [&] {
             if (chdir(a.c_str()) != 0) return 93;
             void *h = load("lib/libzem_km.so");
             return chdir(b.c_str()) == 0 ? refused_and_silent(h) : 93;
         }},
        {"a relative LD_LIBRARY_PATH entry, then a chdir",
         [&] {
             if (chdir(a.c_str()) != 0 || setenv("LD_LIBRARY_PATH", "lib", 1) != 0 ||
                 setenv("ZEMKM_TEST_THEN_DIR", b.c_str(), 1) != 0) {
                 return 93;
             }
             // By its path, not /proc/self/exe: under valgrind that is the tool.
             execl(ZEMKM_LIBRARY_TEST, "library_test", static_cast<char *>(nullptr));
             return 94;
         }},
        {"the file unlinked after loading",
         [&] {
             write_file(copy, patched);
             void *h = load(copy);
             return unlink(copy.c_str()) == 0 ? refused_and_silent(h) : 93;
         }},
        {"the file renamed after loading",
         [&] {
             write_file(copy, patched);
             void *h = load(copy);
             return rename(copy.c_str(), dir.file("moved.so").c_str()) == 0 ? refused_and_silent(h) : 93;
         }},
        {"its path replaced by a link to the sealed file",
         [&] {
             write_file(copy, patched);
             void *h = load(copy);
             return unlink(copy.c_str()) == 0 && symlink(ZEMKM_LIBRARY_FILE, copy.c_str()) == 0 ? refused_and_silent(h)
                                                                                                : 93;
         }},
        {"a memfd whose descriptor is closed",
         [&] {
             const int fd = memfd_create("libzem_km.so", MFD_CLOEXEC);
             if (fd < 0 || write(fd, patched.data(), patched.size()) != static_cast<ssize_t>(patched.size())) return 93;
             void *h = load("/proc/self/fd/" + std::to_string(fd));
             return close(fd) == 0 ? refused_and_silent(h) : 93;
         }},
        {"the sealed file bound over its path after loading",
         [&] {
             if (!own_mounts()) return 95;
             write_file(copy, patched);
             void *h = load(copy);
             return mount(ZEMKM_LIBRARY_FILE, copy.c_str(), "none", MS_BIND, nullptr) == 0 ? refused_and_silent(h) : 93;
         }},
    };
    int n = 0;
    for (const Route &r : routes) {
        SCOPED_TRACE(r.what);
        copy = dir.file("copy" + std::to_string(++n) + ".so");
        zemkm::test::set_status_property("");
        const int code = in_child(r.run);
        if (code == 95) {
            // Binding needs the right to make a mount namespace (root, or a
            // user namespace where the system allows them).
            std::cout << "[ SKIPPED  ] " << r.what << ": no mount namespace of its own here\n";
            continue;
        }
        EXPECT_EQ(code, 0) << "0 refused and silent; 100 + the status it got; 90 not loaded; 91 published; 92 "
                              "create not refused; 93 a step failed";
        EXPECT_EQ(zemkm::test::status_property(), "");
    }

    // The sealed file by a relative name from its own directory, then a
    // chdir elsewhere; and through a bind mount of it: the same file.
    const std::string sealed = ZEMKM_LIBRARY_FILE;
    const std::string sealed_dir = sealed.substr(0, sealed.rfind('/'));
    zemkm::test::set_status_property("");
    EXPECT_EQ(in_child([&] {
                  if (chdir(sealed_dir.c_str()) != 0) return 93;
                  void *h = load("./" + sealed.substr(sealed.rfind('/') + 1));
                  return chdir("/") == 0 ? ready(h) : 93;
              }),
              ZEMKM_STATUS_READY);
    EXPECT_EQ(zemkm::test::status_property(), "ready");
    zemkm::test::set_status_property("");
    copy = dir.file("mount point");
    write_file(copy, "");
    const int bound = in_child([&] {
        if (!own_mounts()) return 95;
        return mount(ZEMKM_LIBRARY_FILE, copy.c_str(), "none", MS_BIND, nullptr) == 0 ? ready(load(copy)) : 93;
    });
    if (bound != 95) {
        EXPECT_EQ(bound, ZEMKM_STATUS_READY) << "through a bind mount";
    }
    EXPECT_TRUE(read_file(ZEMKM_LIBRARY_FILE) == original) << "a route changed the sealed file";
}

// The shipped library takes only a character device as its entropy source:
// a regular file there (here bound over the device in a mount namespace of
// the child's own) holding a repeating pattern, which would pass every
// health test of a seed in every new process, is refused with
// ZEMKM_E_ENTROPY and nothing is published.
TEST(RunningFile, ARegularFileIsNoEntropySource) {
    TempDir dir;
    std::string pattern;
    for (int i = 0; i < 64; ++i) pattern += "0123456789abcdef";
    write_file(dir.file("pattern"), pattern);
    zemkm::test::set_status_property("ready");
    const int code = in_child([&] {
        if (!own_mounts()) return 95;
        if (mount(dir.file("pattern").c_str(), ZEMKM_ENTROPY_PATH, "none", MS_BIND, nullptr) != 0) return 93;
        void *h = dlopen(ZEMKM_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return 90;
        unsigned char dek[32], edk[112], salt[16];
        char password[] = "a password";
        const int generated =
            reinterpret_cast<int (*)(unsigned char *, unsigned char *)>(dlsym(h, "generate_dek_salt"))(dek, salt);
        const int created = reinterpret_cast<int (*)(unsigned char *, unsigned char *, char *)>(dlsym(h, "create_EDK"))(
            dek, edk, password);
        return generated == ZEMKM_E_ENTROPY && created == ZEMKM_E_ENTROPY ? 0 : 96;
    });
    if (code == 95) GTEST_SKIP() << "no mount namespace of its own here, to put a file at " << ZEMKM_ENTROPY_PATH;
    EXPECT_EQ(code, 0) << "96: a file served as the entropy device";
    EXPECT_EQ(zemkm::test::status_property(), "ready");
}

// ---------------------------------------------------------------------------
// Exports, dependencies, start-up code
// ---------------------------------------------------------------------------

// The library's whole external interface: 'T' functions, 'D' writable data.
const std::map<std::string, char> kExports = {
    {"create_EDK", 'T'},
    {"verify_EDK", 'T'},
    {"decrypt_EDK", 'T'},
    {"change_EDK", 'T'},
    {"encrypt_dek", 'T'},
    {"alloc_DEK", 'T'},
    {"free_DEK", 'T'},
    {"generate_dek_salt", 'T'},
    {"setzem_km_fips_status", 'T'},
    {"update_system_property", 'T'},
    {"get_fips_status", 'T'},
    {"_all_checks", 'T'},
    {"integrity_check", 'T'},
    {"ZEMKM_SHA2_selftest", 'T'},
    {"ZEMKM_HMAC_SHA256_selftest", 'T'},
    {"ZEMKM_aes_selftest", 'T'},
    {"ZEMKM_PRNG_selftest", 'T'},
    {"pbkdf_selftest", 'T'},
    {"pbkdf", 'T'},
    {"_ZEMKM_PRNG_init", 'T'},
    {"ZEMKM_PRNG_init", 'T'},
    {"ZEMKM_PRNG_set_seed", 'T'},
    {"_ZEMKM_PRNG_get16", 'T'},
    {"ZEMKM_PRNG_get16", 'T'},
    {"ZEMKM_SHA256_Init", 'T'},
    {"ZEMKM_SHA256_Update", 'T'},
    {"ZEMKM_SHA256_Final", 'T'},
    {"ZEMKM_SHA256_Transform", 'T'},
    {"ZEMKM_HMAC_SHA256", 'T'},
    {"ZEMKM_AES_set_encrypt_key", 'T'},
    {"ZEMKM_AES_set_decrypt_key", 'T'},
    {"ZEMKM_AES_encrypt", 'T'},
    {"ZEMKM_AES_decrypt", 'T'},
    {"KM_FIPS_STATUS_READY", 'D'},
    {"KM_FIPS_STATUS_UNDEFINED", 'D'},
    {"KM_FIPS_STATUS_ERROR_INTEGRITY", 'D'},
    {"KM_FIPS_STATUS_ERROR_SELFTEST", 'D'},
    {"KM_FIPS_STATUS_ERROR_PRNG", 'D'},
    {"KM_FIPS_PROPERTY_NAME", 'D'},
};

TEST(SharedLibrary, ExportsExactlyTheExternalInterface) {
    SKIP_IF_INSTRUMENTED();
    // -D lists the dynamic symbol table, the names other programs can bind to, and --defined-only
    // leaves out what the library itself imports.
    const Output nm = run(std::string(ZEMKM_NM) + " -D --defined-only " + quoted(ZEMKM_LIBRARY_FILE));
    ASSERT_EQ(nm.rc, 0) << nm.out;
    std::map<std::string, char> exported;
    for (const std::string &l : lines(nm.out)) {
        std::istringstream in(l);
        std::string addr, type, name;
        // A line of a defined symbol reads address, type, name. Anything else stops the test, so a
        // changed output format cannot go unnoticed.
        ASSERT_TRUE(in >> addr >> type >> name) << l;
        exported[name] = type[0];
    }
    // Comparing whole maps catches a missing name, an extra one and a changed kind alike. A weak
    // function, for example, would be listed as 'W' and not 'T'.
    EXPECT_EQ(exported, kExports);
}

// No dynamic relocation names one of the library's own functions: every
// call inside the library is bound at link time, so no program can
// interpose a function of the same name into the library's operations. (The
// status variables are read through their exported names by design.)
TEST(SharedLibrary, BindsNoCallToItsOwnExportedNames) {
    const Output r = run(std::string(ZEMKM_READELF) + " -r -W " + quoted(ZEMKM_LIBRARY_FILE));
    ASSERT_EQ(r.rc, 0) << r.out;
    std::vector<std::string> bound;
    for (const std::string &l : lines(r.out)) {
        std::istringstream in(l);
        std::string offset, info, type, value, name;
        // Headings and relocations without a symbol have fewer than five fields and are passed
        // over. Relative relocations, for example, give only an offset, info, type and address.
        if (!(in >> offset >> info >> type >> value >> name)) continue;
        // Cuts off a symbol version, so that name@VERSION is looked up as name.
        const std::string bare = name.substr(0, name.find('@'));
        const auto it = kExports.find(bare);
        // Only functions count; the 'D' entries are expected to appear here.
        if (it != kExports.end() && it->second == 'T') bound.push_back(l);
    }
    EXPECT_TRUE(bound.empty()) << ::testing::PrintToString(bound);
    // Guards against an empty pass: if no symbol names were printed, bound would be empty too.
    // This variable is read through its exported name, so it has to be in the list.
    EXPECT_NE(r.out.find("KM_FIPS_PROPERTY_NAME"), std::string::npos) << "the search saw no symbol names";
}

// The text between the brackets of each line of `readelf -d` output that
// names `tag`, e.g. "(NEEDED)  Shared library: [libc.so.6]".
std::vector<std::string> dynamic_entries(const std::string &readelf_d, const std::string &tag) {
    std::vector<std::string> out;
    for (const std::string &l : lines(readelf_d)) {
        const size_t open = l.find('[');
        // The tag is compared with its parentheses, so a longer tag that merely contains it does
        // not match.
        if (l.find("(" + tag + ")") == std::string::npos || open == std::string::npos) continue;
        out.push_back(l.substr(open + 1, l.find(']', open) - open - 1));
    }
    return out;
}

// Accepts "libc.so" and "libc.so.6", where the rest is ".6". "libcrypto.so.3" already fails on the
// prefix, and a rest with letters in it is refused.
bool is_libc(const std::string &lib) {
    const std::string base = "libc.so";
    if (lib.compare(0, base.size(), base) != 0) return false;
    const std::string version = lib.substr(base.size());
    return version.empty() || (version[0] == '.' && version.find_first_not_of(".0123456789") == std::string::npos);
}

TEST(SharedLibrary, NeedsNothingButTheCLibrary) {
    SKIP_IF_INSTRUMENTED();
    const Output d = run(std::string(ZEMKM_READELF) + " -d -W " + quoted(ZEMKM_LIBRARY_FILE));
    ASSERT_EQ(d.rc, 0) << d.out;
    EXPECT_EQ(dynamic_entries(d.out, "SONAME"), std::vector<std::string>{"libzem_km.so"});
    const std::vector<std::string> needed = dynamic_entries(d.out, "NEEDED");
    // Without an entry the loop below would check nothing and pass.
    ASSERT_FALSE(needed.empty()) << d.out;
    for (const std::string &lib : needed) EXPECT_TRUE(is_libc(lib)) << "needs " << lib;
}

// Section name to size, from `readelf -S -W`.
std::map<std::string, unsigned long> sections(const std::string &file) {
    const Output s = run(std::string(ZEMKM_READELF) + " -S -W " + quoted(file));
    EXPECT_EQ(s.rc, 0) << s.out;
    std::map<std::string, unsigned long> out;
    for (const std::string &l : lines(s.out)) {
        const size_t close = l.find(']');
        if (l.find('[') == std::string::npos || close == std::string::npos) continue;
        // Parsing starts after the bracket because the index is padded: "[ 1]" would otherwise
        // split into two fields and shift all the others.
        std::istringstream in(l.substr(close + 1));
        std::string name, type, addr, offset, size;
        // Sizes are printed in hexadecimal. The leading dot drops the heading row and the unnamed
        // section 0, whose first field is something else.
        if (in >> name >> type >> addr >> offset >> size && name[0] == '.') out[name] = std::stoul(size, nullptr, 16);
    }
    return out;
}

// Constructors land in .init_array (or, on old toolchains, .ctors) of the
// object that defines them; the library's own objects must have none. The
// linked file may hold the one entry that the toolchain's start files add.
TEST(SharedLibrary, RunsNothingWhenLoaded) {
    SKIP_IF_INSTRUMENTED();
    const std::vector<std::string> objects = lines(read_file(ZEMKM_OBJECTS_LIST));
    // An empty list would let the loop below pass without looking at a single object.
    ASSERT_FALSE(objects.empty());
    for (const std::string &obj : objects) {
        for (const auto &[name, size] : sections(obj)) {
            // Matched as prefixes because a constructor with a priority gets a numbered section,
            // such as .init_array.00100.
            const bool initialiser =
                name.starts_with(".init_array") || name.starts_with(".preinit_array") || name.starts_with(".ctors");
            EXPECT_FALSE(initialiser) << obj << " has start-up code in " << name;
        }
    }

    const std::map<std::string, unsigned long> lib = sections(ZEMKM_LIBRARY_FILE);
    EXPECT_EQ(lib.count(".preinit_array") + lib.count(".ctors"), 0u);
    // The linked file is judged by size: one entry is one pointer, 8 bytes on a 64-bit target. The
    // test's own pointer size fits because it loads this library into its own process.
    if (lib.count(".init_array") != 0) {
        EXPECT_LE(lib.at(".init_array"), sizeof(void *)) << "more than the start files' entry";
    }
}

// ---------------------------------------------------------------------------
// Sealing
// ---------------------------------------------------------------------------

constexpr size_t kTrailer = 32;
// The same key bytes as in the library's configuration, so the expected trailer is computed here
// by OpenSSL, independently of the sealing tool.
constexpr unsigned char kIntegrityKey[32] = {ZEMKM_INTEGRITY_KEY_BYTES};

std::string hmac_of(const std::string &body) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kIntegrityKey, sizeof kIntegrityKey, reinterpret_cast<const unsigned char *>(body.data()),
         body.size(), mac, &len);
    // Built with an explicit length, since a digest may contain zero bytes.
    return std::string(reinterpret_cast<char *>(mac), len);
}

// True when the file ends in the HMAC of the rest under the integrity key.
bool sealed(const std::string &file) {
    // The size is checked first, or the subtraction would wrap for a file shorter than a trailer.
    // A file of exactly 32 bytes has no body and does not count as sealed.
    return file.size() > kTrailer &&
           hmac_of(file.substr(0, file.size() - kTrailer)) == file.substr(file.size() - kTrailer);
}

// Where the ELF image ends: past its last section and the section table.
template <class Ehdr, class Shdr>
size_t image_end(const std::string &f) {
    // Copied out and not cast, because a string's bytes need not be aligned for the header
    // structure.
    Ehdr eh;
    memcpy(&eh, f.data(), sizeof eh);
    // Starts from the end of the section table. The loop moves this further only if some section
    // lies behind the table.
    size_t end = eh.e_shoff + size_t{eh.e_shnum} * eh.e_shentsize;
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Shdr sh;
        memcpy(&sh, f.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        // A NOBITS section such as .bss has a size in memory but takes no bytes in the file, so
        // counting it would put the end too far.
        if (sh.sh_type != SHT_NOBITS) end = std::max<size_t>(end, sh.sh_offset + sh.sh_size);
    }
    return end;
}

size_t elf_image_end(const std::string &f) {
    // Gives 0 for anything too short or without the ELF magic. The header is read only after this
    // check.
    if (f.size() < sizeof(Elf64_Ehdr) || f.compare(0, SELFMAG, ELFMAG) != 0) return 0;
    // The class byte tells whether the headers have the 32-bit or the 64-bit layout, which differ
    // in size and field offsets.
    return f[EI_CLASS] == ELFCLASS64 ? image_end<Elf64_Ehdr, Elf64_Shdr>(f) : image_end<Elf32_Ehdr, Elf32_Shdr>(f);
}

// The marker with its NUL, as the library's path slot starts.
const std::string kMarker(ZEMKM_PATH_MARKER, zemkm::power_up::kPathMarkerSize);

// The path in the file's only slot ("" when there is not exactly one).
std::string slot_path(const std::string &file) {
    const size_t at = file.find(kMarker);
    // The second search starts one byte after the first hit and so finds any further marker, even
    // an overlapping one.
    if (at == std::string::npos || file.find(kMarker, at + 1) != std::string::npos) return "";
    // c_str() makes the copy stop at the first NUL, so the unused rest of the slot is left out.
    return std::string(file.c_str() + at + kMarker.size());
}

// The file with its slot and trailer blanked: what a new path must not change.
std::string without_slot_and_trailer(std::string file) {
    // The file must contain the marker; the callers pass only copies of the library.
    const size_t at = file.find(kMarker) + kMarker.size();
    // Blanks the full capacity and not just the path, so files with paths of different lengths
    // compare equal everywhere else.
    file.replace(at, zemkm::power_up::kPathCapacity, zemkm::power_up::kPathCapacity, '\0');
    return file.substr(0, file.size() - kTrailer);
}

// The arguments go to the shell as they are, so callers quote the paths in them.
Output seal(const std::string &args) { return run(std::string(ZEMKM_SEAL_TOOL) + " " + args); }

TEST(Sealing, BuildTreeLibraryIsSealedOnceForItsOwnPath) {
    const std::string lib = read_file(ZEMKM_LIBRARY_FILE);
    EXPECT_TRUE(sealed(lib));
    // sealed() alone would not show a second sealing, because a trailer over the body and the
    // first trailer is valid too. The file would then be 64 bytes longer than its image, not 32.
    EXPECT_EQ(lib.size(), elf_image_end(lib) + kTrailer) << "not exactly one trailer after the ELF image";
    EXPECT_EQ(slot_path(lib), ZEMKM_LIBRARY_FILE);
}

TEST(Sealing, ASealedFileIsLeftByteForByte) {
    TempDir dir;
    const std::string copy = dir.file("libzem_km.so");
    const std::string original = read_file(ZEMKM_LIBRARY_FILE);
    write_file(copy, original);

    // Once without a path and once with the path the slot already holds: neither gives the tool
    // anything to change.
    for (const std::string &args :
         std::vector<std::string>{quoted(copy), "--path " + quoted(ZEMKM_LIBRARY_FILE) + " " + quoted(copy)}) {
        const Output r = seal(args);
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_NE(r.out.find("already sealed"), std::string::npos) << r.out;
        // EXPECT_TRUE on the comparison keeps the bytes of a whole library out of a failure
        // message.
        EXPECT_TRUE(read_file(copy) == original) << args;
    }
}

TEST(Sealing, ANewPathReplacesSlotAndTrailerInPlace) {
    TempDir dir;
    const std::string copy = dir.file("libzem_km.so");
    const std::string original = read_file(ZEMKM_LIBRARY_FILE);
    write_file(copy, original);
    const std::string elsewhere = "/opt/zemkm/lib/libzem_km.so";

    Output r = seal("--path " + quoted(elsewhere) + " " + quoted(copy));
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out.find("already"), std::string::npos) << r.out;
    const std::string moved = read_file(copy);
    EXPECT_EQ(moved.size(), original.size()) << "one trailer replaced, none added";
    EXPECT_EQ(slot_path(moved), elsewhere);
    EXPECT_TRUE(sealed(moved));
    // Apart from the slot and the trailer, which follows from the slot, not one byte may differ.
    EXPECT_TRUE(without_slot_and_trailer(moved) == without_slot_and_trailer(original));

    r = seal("--path " + quoted(elsewhere) + " " + quoted(copy));
    EXPECT_NE(r.out.find("already sealed"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(copy) == moved);

    r = seal("--path " + quoted(ZEMKM_LIBRARY_FILE) + " " + quoted(copy));
    ASSERT_EQ(r.rc, 0) << r.out;
    // Equality over the whole file also covers the slot behind the path: nothing of the other path
    // may remain after the terminator.
    EXPECT_TRUE(read_file(copy) == original) << "moving back restores the build's file";
}

TEST(Sealing, AnUnsealedFileGetsOneTrailer) {
    TempDir dir;
    const std::string file = dir.file("plain");
    // Neither an ELF file nor one with a slot: without --path the tool only needs bytes to
    // authenticate. The result is 1000 + 32 bytes.
    const std::string body(1000, 'x');
    write_file(file, body);

    Output r = seal(quoted(file));
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(read_file(file), body + hmac_of(body));

    // The second run has to recognise the trailer and not add another.
    r = seal(quoted(file));
    EXPECT_NE(r.out.find("already sealed"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(file), body + hmac_of(body));
}

TEST(Sealing, ThePathSlotHoldsUpTo511Bytes) {
    TempDir dir;
    const std::string file = dir.file("lib.so");
    // One slash and kPathCapacity - 2 letters make kPathCapacity - 1 bytes, which leaves exactly
    // one byte of the slot for the terminating NUL.
    const std::string longest = "/" + std::string(zemkm::power_up::kPathCapacity - 2, 'p');
    // The byte after the slot shows that the longest path stays inside it: a NUL written one place
    // too far would replace the "b" and run on to what follows.
    write_file(file, "a" + kMarker + std::string(zemkm::power_up::kPathCapacity, '\0') + "b");

    const Output r = seal("--path " + quoted(longest) + " " + quoted(file));
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::string out = read_file(file);
    EXPECT_EQ(slot_path(out), longest);
    EXPECT_TRUE(sealed(out));
}

TEST(Sealing, RefusesWhatItCannotSealAndLeavesTheFile) {
    // An empty slot, so the cases with one or two of them fail for their number or for the path's
    // length and not for a malformed slot.
    const std::string slot = kMarker + std::string(zemkm::power_up::kPathCapacity, '\0');
    struct Case {
        const char *name;
        std::string content;  // of FILE; no file when empty
        std::string args;     // FILE stands for the file's path
        const char *says;
    };
    // The path that is too long has 512 bytes, one more than the longest accepted in the test
    // above.
    const Case cases[] = {
        {"no slot", std::string(100, 'x'), "--path /lib/libzem_km.so FILE", "no path slot"},
        {"two slots", "a" + slot + "b" + slot + "c", "--path /lib/libzem_km.so FILE", "more than one path slot"},
        {"path longer than the slot", "a" + slot + "b", "--path /" + std::string(511, 'p') + " FILE", "too long"},
        {"missing file", "", "FILE", "cannot read"},
        {"no file argument", std::string(100, 'x'), "--path /lib/libzem_km.so", "usage"},
        {"unknown option", std::string(100, 'x'), "--strip FILE", "usage"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.file("lib.so");
        if (!c.content.empty()) write_file(file, c.content);
        std::string args = c.args;
        // Only the first FILE is replaced. The case without a file argument has none and goes to
        // the tool unchanged.
        if (const size_t at = args.find("FILE"); at != std::string::npos) args.replace(at, 4, quoted(file));
        const Output r = seal(args);
        EXPECT_NE(r.rc, 0);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // A refused file must keep its content. For the missing file this compares with the empty
        // string, so the tool must not have created one with anything in it.
        EXPECT_EQ(read_file(file), c.content);
    }
}

}  // namespace
