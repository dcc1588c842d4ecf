// The host's file-backed property store, called directly.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_property.h"
#include "status/status.h"
#include "support/temp_dir.h"
#include "zem_km.h"
#include "zem_km_config.h"

namespace {

namespace host = zemkm::platform::host;
using zemkm::platform::kPropertyValueMax;
using zemkm::test::read_file;
using zemkm::test::TempDir;
using zemkm::test::write_file;

constexpr const char *kName = "rw.km_fips_status";
constexpr const char *kDefault = "no-value";

mode_t mode_of(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A value that is neither "no value" nor anything a test planted: what the
// store must report for an entry it cannot take as a value.
void expect_unrecognised(const std::string &value) {
    EXPECT_NE(value, kDefault);
    for (const char *planted : {"ready", "rea", "undefined", "error_selftest", ""}) EXPECT_NE(value, planted);
}

// Counts a writer's waits for the store's lock, 1 ms each, in this process.
int g_waits = 0;
void count_wait(const char *point) {
    if (strcmp(point, "waiting") == 0) ++g_waits;
}
class WaitCount {
public:
    WaitCount() {
        g_waits = 0;
        host::testing::set_pause(count_wait);
    }
    ~WaitCount() { host::testing::set_pause(nullptr); }
    int count() const { return g_waits; }
};

// In a child: stops it at the named point of a write.
const char *g_stop_at = "";
void stop_here(const char *point) {
    if (strcmp(point, g_stop_at) == 0) raise(SIGSTOP);
}

// The store is `root/store`, so that a name escaping it would land in `root`.
class HostStore : public ::testing::Test {
protected:
    HostStore() : store(root.file("store")) {
        mkdir(store.c_str(), 0755);
        use_store(store);
    }

    static void use_store(const std::string &dir) { setenv("ZEMKM_PROPERTY_DIR", dir.c_str(), 1); }

    static std::string get(const char *name, const char *fallback = kDefault) {
        char value[kPropertyValueMax];
        memset(value, 0xff, sizeof value);
        host::property_get(name, value, fallback);
        EXPECT_NE(memchr(value, '\0', sizeof value), nullptr) << "value not terminated";
        return value;
    }

    std::string path(const std::string &name) const { return store + "/" + name; }

    TempDir root;
    const std::string store;
};

TEST_F(HostStore, NoValueReadsAsTheDefault) {
    EXPECT_EQ(get(kName), kDefault) << "missing file";
    write_file(path(kName), "");
    EXPECT_EQ(get(kName), kDefault) << "empty file";
    EXPECT_EQ(get(kName, nullptr), "") << "no default given";
    const std::string long_default(200, 'd');
    EXPECT_EQ(get(kName, long_default.c_str()), long_default.substr(0, kPropertyValueMax - 1));

    use_store(root.file("absent"));
    EXPECT_EQ(get(kName), kDefault) << "missing store";
    EXPECT_EQ(entries(root.path()), std::vector<std::string>{"store"}) << "a read created the store";
}

TEST_F(HostStore, SetWritesExactlyTheValueBytes) {
    const std::vector<std::string> values = {"ready", "x", "two words\nand a line", std::string(91, 'v')};
    for (const std::string &value : values) {
        SCOPED_TRACE(value);
        host::property_set(kName, value.c_str(), nullptr);
        EXPECT_EQ(get(kName), value);
        EXPECT_EQ(read_file(path(kName)), value) << "no newline, nothing else";
        EXPECT_TRUE(S_ISREG(mode_of(path(kName))));
        EXPECT_EQ(mode_of(path(kName)) & 07777, 0644U);
        EXPECT_EQ(entries(store), std::vector<std::string>{kName}) << "a temporary file was left";
    }
}

TEST_F(HostStore, ValuesOverNinetyOneBytes) {
    host::property_set(kName, "ready", nullptr);
    host::property_set(kName, std::string(92, 'v').c_str(), nullptr);
    EXPECT_EQ(read_file(path(kName)), "ready") << "a 92-byte value was written";
    host::property_set("rw.other", std::string(500, 'v').c_str(), nullptr);
    EXPECT_EQ(entries(store), std::vector<std::string>{kName});

    // Someone else's longer value is not taken for "no value", nor cut short.
    for (size_t len : {92, 93, 4096}) {
        SCOPED_TRACE(len);
        write_file(path(kName), std::string(len, 'v'));
        const std::string value = get(kName);
        expect_unrecognised(value);
        EXPECT_NE(value, std::string(91, 'v'));
    }
}

// Entries that exist but hold no value that can be read must never read as
// "no value": that could hide an error another process published.
TEST_F(HostStore, EntriesThatAreNotPlainValues) {
    const std::string outside = root.file("outside");
    write_file(outside, "ready");
    struct Case {
        const char *what;
        std::function<void(const std::string &)> plant;
    } const cases[] = {
        {"a NUL byte", [](const std::string &p) { write_file(p, std::string("rea\0dy", 6)); }},
        {"a directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }},
        {"a FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0644); }},
        {"a symlink to a value", [&](const std::string &p) { (void)symlink(outside.c_str(), p.c_str()); }},
        {"a dangling symlink", [&](const std::string &p) { (void)symlink(root.file("nowhere").c_str(), p.c_str()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(path(kName));
        c.plant(path(kName));
        expect_unrecognised(get(kName));
    }

    // A write replaces a planted link itself and leaves its target alone.
    std::filesystem::remove_all(path(kName));
    ASSERT_EQ(symlink(outside.c_str(), path(kName).c_str()), 0);
    host::property_set(kName, "error_selftest", nullptr);
    EXPECT_EQ(read_file(outside), "ready");
    EXPECT_TRUE(S_ISREG(mode_of(path(kName))));
    EXPECT_EQ(get(kName), "error_selftest");
}

TEST_F(HostStore, UnreadableFileOrStore) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads whatever the modes say";
    write_file(path(kName), "ready");
    chmod(path(kName).c_str(), 0);
    expect_unrecognised(get(kName));
    chmod(path(kName).c_str(), 0644);

    chmod(store.c_str(), 0);
    expect_unrecognised(get(kName));
    chmod(store.c_str(), 0755);
}

TEST_F(HostStore, StoreDirectoryIsNeverFollowed) {
    write_file(path(kName), "ready");
    const std::string link = root.file("link");
    ASSERT_EQ(symlink(store.c_str(), link.c_str()), 0);
    use_store(link);
    expect_unrecognised(get(kName));
    host::property_set(kName, "error_integrity", nullptr);
    host::property_set("rw.new", "error_integrity", nullptr);
    EXPECT_EQ(read_file(path(kName)), "ready");
    EXPECT_EQ(entries(store), std::vector<std::string>{kName});

    // Anything but a missing store may hide a published value.
    write_file(root.file("file"), "ready");
    use_store(root.file("file"));
    expect_unrecognised(get(kName));
    host::property_set(kName, "error_integrity", nullptr);
    EXPECT_EQ(read_file(root.file("file")), "ready");
}

TEST_F(HostStore, BadNamesAreRefused) {
    // Plant values where a careless store would find them.
    mkdir(path("a").c_str(), 0755);
    write_file(path("a") + "/b", "ready");
    write_file(path("x~1"), "ready");
    const std::string too_long(224, 'n');
    const std::vector<std::string> before = entries(store);

    for (const char *name :
         {"", ".", "..", "a/b", "../x", "/x", "x y", "x~1", "tab\t", "nl\n", "caf\xc3\xa9", "*", too_long.c_str()}) {
        SCOPED_TRACE(std::string("name \"") + name + "\"");
        host::property_set(name, "error_selftest", nullptr);
        EXPECT_EQ(get(name), kDefault);
    }
    host::property_set(nullptr, "error_selftest", nullptr);
    EXPECT_EQ(get(nullptr), kDefault);

    EXPECT_EQ(entries(store), before);
    EXPECT_EQ(entries(path("a")), std::vector<std::string>{"b"});
    EXPECT_EQ(read_file(path("a") + "/b"), "ready");
    EXPECT_EQ(entries(root.path()), std::vector<std::string>{"store"});

    const std::vector<std::string> good = {"A-Z_a.z-09", ".hidden", "...", std::string(223, 'n')};
    for (const std::string &name : good) {
        SCOPED_TRACE(name);
        host::property_set(name.c_str(), "ready", nullptr);
        EXPECT_EQ(get(name.c_str()), "ready");
    }
}

TEST_F(HostStore, CreatesAMissingStoreWithFixedModes) {
    const mode_t saved = umask(0);
    for (const mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        umask(mask);
        const std::string dir = root.file("new");
        std::filesystem::remove_all(dir);
        use_store(dir);
        host::property_set(kName, "ready", nullptr);
        EXPECT_TRUE(S_ISDIR(mode_of(dir)));
        EXPECT_EQ(mode_of(dir) & 07777, 0755U);
        EXPECT_EQ(mode_of(dir + "/" + kName) & 07777, 0644U);
        EXPECT_EQ(get(kName), "ready");
    }
    umask(saved);

    // Only the last component is created: a store whose parent is missing
    // cannot be written, and the write fails unnoticed.
    use_store(root.file("missing/store"));
    host::property_set(kName, "ready", nullptr);
    EXPECT_FALSE(std::filesystem::exists(root.file("missing")));
}

// Two writers replace the value over and over while this process reads it:
// every read must give one whole value (or none yet), never a mix or a part.
TEST_F(HostStore, ReaderSeesOnlyWholeValuesWhileOthersWrite) {
    const std::string long_value(91, 'L');
    const std::vector<std::vector<std::string>> alternating = {{"ready", "error_continuity"},
                                                               {"error_selftest", long_value}};
    std::set<std::string> allowed = {kDefault};
    std::vector<pid_t> writers;
    for (const auto &values : alternating) {
        allowed.insert(values.begin(), values.end());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < 500; ++i) host::property_set(kName, values[i % 2].c_str(), nullptr);
            _exit(0);
        }
        writers.push_back(pid);
    }

    size_t bad = 0;
    std::string first_bad;
    std::vector<int> exits;
    while (exits.size() < writers.size()) {
        const std::string value = get(kName);
        if (allowed.count(value) == 0 && bad++ == 0) first_bad = value;
        for (pid_t pid : writers) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) exits.push_back(st);
        }
    }
    for (int st : exits) EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(bad, 0U) << "first torn read: \"" << first_bad << "\"";
    const std::string last = get(kName);
    EXPECT_TRUE(allowed.count(last) == 1 && last != kDefault) << last;
    EXPECT_EQ(entries(store), std::vector<std::string>{kName}) << "temporary files were left";
}

// The environment variable is read at every call.
TEST_F(HostStore, EnvironmentChoosesTheStore) {
    EXPECT_EQ(host::property_dir(), store);
    host::property_set(kName, "ready", nullptr);

    TempDir other;
    use_store(other.path());
    EXPECT_EQ(host::property_dir(), other.path());
    EXPECT_EQ(get(kName), kDefault);
    use_store(store);
    EXPECT_EQ(get(kName), "ready");

    // Without it, the build's directory. Only asked for, never used here.
    unsetenv("ZEMKM_PROPERTY_DIR");
    EXPECT_STREQ(host::property_dir(), ZEMKM_PROPERTY_DIR_DEFAULT);
    use_store("");
    EXPECT_STREQ(host::property_dir(), ZEMKM_PROPERTY_DIR_DEFAULT);
    use_store(store);
}

// A writer holding the store's lock keeps every other writer out, and no
// reader waits for it. A writer gives up waiting after 50 ms at most and
// goes on unlocked: the holder may be stopped for good.
TEST_F(HostStore, WriterLockExcludesOtherWritersButNoReader) {
    host::property_set(kName, "ready", nullptr);
    const int lock = host::property_lock();
    ASSERT_GE(lock, 0);
    EXPECT_TRUE(S_ISREG(mode_of(path("~lock"))));
    EXPECT_EQ(mode_of(path("~lock")) & 07777, 0600U) << "only who may write the store may hold it";
    EXPECT_EQ(get(kName), "ready");

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(lock);  // the lock stays with the parent's descriptor
        WaitCount waits;
        const int mine = host::property_lock();
        _exit(mine < 0 && waits.count() >= 1 && waits.count() <= 50 ? 0 : 91);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the lock was taken, or waited for past 50 ms";
    host::property_unlock(lock);
    const int next = host::property_lock();
    EXPECT_GE(next, 0) << "released";
    host::property_unlock(next);
}

// A writer stopped while it holds the lock, at each step of a write of
// "ready" that it decided on what it read, while another writer publishes
// an error past it; then let go on, or killed. The error stays, the other
// writer waits 50 ms at most, and nothing is left behind.
TEST_F(HostStore, AHeldUpWriterNeverWritesReadyOverALaterError) {
    for (const char *point : {"locked", "staged", "compared"}) {
        for (const bool killed : {false, true}) {
            SCOPED_TRACE(std::string("stopped once ") + point + (killed ? ", then killed" : ", then let go on"));
            std::filesystem::remove(path(kName));
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                g_stop_at = point;
                host::testing::set_pause(stop_here);
                zemkm::status::set_and_publish(ZEMKM_STATUS_READY);
                _exit(0);
            }
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
            ASSERT_TRUE(WIFSTOPPED(st)) << "never reached " << point;
            {
                WaitCount waits;
                zemkm::status::set_and_publish(ZEMKM_STATUS_ERROR_SELFTEST);
                EXPECT_GE(waits.count(), 1) << "did not wait for the holder";
                EXPECT_LE(waits.count(), 50) << "waited past 50 ms";
            }
            EXPECT_EQ(get(kName), "error_selftest");
            kill(pid, killed ? SIGKILL : SIGCONT);
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            EXPECT_EQ(get(kName), "error_selftest") << "the held-up \"ready\" landed";
            EXPECT_EQ(entries(store), (std::vector<std::string>{kName, "~lock"}));
        }
    }
}

// waitpid, again when a signal interrupts it; says why when it fails.
pid_t wait_for(pid_t pid, int *st, int options) {
    pid_t r;
    while ((r = waitpid(pid, st, options)) < 0 && errno == EINTR) {
    }
    if (r < 0) ADD_FAILURE() << "waitpid: " << strerror(errno);
    return r;
}

// The same against random stops of a writer that keeps publishing "ready":
// each time, an error is published past it, it runs on for a while, and the
// error must still be there when it is stopped again.
TEST_F(HostStore, RandomStopsOfAWriterLoseNoError) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (;;) zemkm::status::set_and_publish(ZEMKM_STATUS_READY);
    }
    std::mt19937 random(23);
    int lost = 0, held = 0;
    for (int round = 0; round < 40; ++round) {
        usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        kill(pid, SIGSTOP);
        int st = 0;
        ASSERT_EQ(wait_for(pid, &st, WUNTRACED), pid);
        WaitCount waits;
        zemkm::status::set_and_publish(ZEMKM_STATUS_ERROR_SELFTEST);
        if (waits.count() > 0) ++held;
        EXPECT_LE(waits.count(), 50);
        kill(pid, SIGCONT);
        usleep(2000);
        kill(pid, SIGSTOP);
        ASSERT_EQ(wait_for(pid, &st, WUNTRACED), pid);
        if (get(kName) != "error_selftest") ++lost;
        std::filesystem::remove(path(kName));  // no value: the writer goes on writing "ready"
        kill(pid, SIGCONT);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(lost, 0) << "errors lost in 40 rounds, " << held << " of them with the lock held";
}

// The lock file is taken only as a regular file of one link that the
// store's owner made, and never through a link: anything else leaves the
// store unlockable (writes go on unlocked), and the planted file's target
// is neither locked nor changed.
TEST_F(HostStore, APlantedLockFileIsNotTaken) {
    const std::string target = root.file("target");
    struct Case {
        const char *what;
        std::function<void()> plant;
    } const cases[] = {
        {"a symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), path("~lock").c_str()), 0); }},
        {"a dangling symbolic link", [&] { ASSERT_EQ(symlink(root.file("none").c_str(), path("~lock").c_str()), 0); }},
        {"a hard link", [&] { ASSERT_EQ(link(target.c_str(), path("~lock").c_str()), 0); }},
        {"another user's file",
         [&] {
             write_file(path("~lock"), "");
             ASSERT_EQ(chown(path("~lock").c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's file" && geteuid() != 0) continue;
        std::filesystem::remove(path("~lock"));
        write_file(target, "");
        chmod(target.c_str(), 0644);
        c.plant();
        EXPECT_LT(host::property_lock(), 0);
        EXPECT_EQ(mode_of(target) & 07777, 0644U) << "the target was changed";
        EXPECT_FALSE(std::filesystem::exists(root.file("none"))) << "a file was made through the link";
        host::property_set(kName, "error_selftest", nullptr);
        EXPECT_EQ(get(kName), "error_selftest");
    }
}

// The store appears with its final mode or not at all, whatever the umask
// and wherever its maker is killed: at each step of making it, and at
// random moments.
TEST_F(HostStore, AKilledMakerNeverLeavesAStoreWithTheWrongMode) {
    const std::string dir = root.file("new");
    use_store(dir);
    const auto make = [&](const char *stop_at) {
        const pid_t pid = fork();
        if (pid == 0) {
            umask(0777);
            g_stop_at = stop_at;
            host::testing::set_pause(stop_here);
            host::property_set(kName, "ready", nullptr);
            _exit(0);
        }
        return pid;
    };
    const auto check = [&] {
        struct stat st = {};
        if (lstat(dir.c_str(), &st) != 0) return;  // not at all
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755U);
    };
    for (const char *point : {"store made", "store mode set"}) {
        SCOPED_TRACE(point);
        std::filesystem::remove_all(dir);
        const pid_t pid = make(point);
        ASSERT_GE(pid, 0);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(st)) << "never reached " << point;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_FALSE(std::filesystem::exists(dir));
    }
    std::mt19937 random(2);
    for (int i = 0; i < 100; ++i) {
        std::filesystem::remove_all(dir);
        const pid_t pid = make("");
        ASSERT_GE(pid, 0);
        usleep(std::uniform_int_distribution<useconds_t>(0, 400)(random));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        check();
    }
    std::filesystem::remove_all(dir);
    const mode_t saved = umask(0777);
    host::property_set(kName, "ready", nullptr);
    umask(saved);
    check();
    EXPECT_EQ(get(kName), "ready");
}

// A maker killed between making the store under its temporary name and
// renaming it leaves that directory behind. The next maker removes every
// one a maker no longer running left, empty and of this user, before it
// makes the store; a live maker's, another user's, a full one, a file and
// other names stay.
TEST_F(HostStore, TemporaryStoresThatDeadMakersLeftAreRemoved) {
    const std::string dir = root.file("new");
    use_store(dir);
    for (int i = 0; i < 4; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_stop_at = "store made";
            host::testing::set_pause(stop_here);
            host::property_set(kName, "ready", nullptr);
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(st));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Each maker removed what the one before it left: only the last one's
    // is there, beside the store's parent.
    EXPECT_EQ(entries(root.path()).size(), 2U) << ::testing::PrintToString(entries(root.path()));

    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string d = std::to_string(dead), live = std::to_string(getpid());
    std::vector<std::string> stay = {"new~" + live + ".0.1", "new~" + d + ".0.2", "new~" + d + ".0.3",
                                     "new~" + d + ".x.1",    "new~" + d + ".1",   "new~" + d + ".0.1~",
                                     "other~" + d + ".0.1",  "new~~" + d + ".0.1"};
    for (const std::string &name : stay) ASSERT_EQ(mkdir(root.file(name).c_str(), 0700), 0) << name;
    write_file(root.file("new~" + d + ".0.2/inside"), "");  // not empty
    std::filesystem::remove(root.file("new~" + d + ".0.3"));
    write_file(root.file("new~" + d + ".0.3"), "");  // a file
    if (geteuid() == 0) {
        stay.push_back("new~" + d + ".0.4");
        ASSERT_EQ(mkdir(root.file(stay.back()).c_str(), 0700), 0);
        ASSERT_EQ(chown(root.file(stay.back()).c_str(), 65534, 65534), 0);
    }

    host::property_set(kName, "ready", nullptr);
    EXPECT_EQ(get(kName), "ready");
    stay.push_back("new");
    stay.push_back("store");
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(entries(root.path()), stay);
}

// A writer killed for going over its file-size limit, at every write,
// leaves no file in the store; a staging file that a writer killed on a
// file system without unnamed files left is removed by the next writer.
TEST_F(HostStore, AWriterKilledMidWriteLeavesNothing) {
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            setrlimit(RLIMIT_FSIZE, &none);
            signal(SIGXFSZ, SIG_DFL);
            host::property_set(kName, "ready", nullptr);
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ) << "status " << st;
    }
    EXPECT_TRUE(entries(store).empty()) << ::testing::PrintToString(entries(store));

    write_file(path(std::string(kName) + "~4242.0.1"), "ready");
    write_file(path("rw.other~4242.0.1"), "ready");  // another property's
    host::property_set(kName, "error_selftest", nullptr);
    EXPECT_EQ(entries(store), (std::vector<std::string>{kName, "rw.other~4242.0.1"}));
    EXPECT_EQ(get(kName), "error_selftest");
}

// A lock file that is not a plain file (or that this process may not open
// for writing) leaves the store unlockable: writes go on unlocked, as on a
// platform without a lock. A FIFO in its place does not stall the attempt.
TEST_F(HostStore, AStoreThatCannotBeLockedStillTakesWrites) {
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "directory");
        std::filesystem::remove_all(path("~lock"));
        ASSERT_EQ(fifo ? mkfifo(path("~lock").c_str(), 0600) : mkdir(path("~lock").c_str(), 0700), 0);
        EXPECT_LT(host::property_lock(), 0);
        host::property_set(kName, fifo ? "ready" : "error_selftest", nullptr);
        EXPECT_EQ(get(kName), fifo ? "ready" : "error_selftest");
    }
    host::property_unlock(-1);  // a handle from a failed lock is harmless
}

}  // namespace
