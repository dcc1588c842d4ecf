// The integrity check of the library file, and the status query's verdict
// on it.
#define _GNU_SOURCE 1
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "module/status.h"
#include "power_up.h"
#include "support/temp_dir.h"
#include "zem_km.h"

namespace {

using zemkm::test::PowerUp;
using zemkm::test::sample_body;
using zemkm::test::sealed;
using zemkm::test::set_status_property;
using zemkm::test::status_property;
using zemkm::test::write_file;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEMKM_ALLOCATOR_ABORTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZEMKM_ALLOCATOR_ABORTS 1
#endif
#endif

// A stream over `data` whose end, as seek and tell report it, is at
// `reported`: reads deliver the real bytes and then end early.
struct Lying {
    std::string data;
    off64_t reported;
    bool seek_fails = false;
    off64_t pos = 0;
};

FILE *lying_stream(const std::string &data, off64_t reported, bool seek_fails = false) {
    cookie_io_functions_t io = {};
    io.read = [](void *c, char *buf, size_t size) -> ssize_t {
        auto *s = static_cast<Lying *>(c);
        if (s->pos >= static_cast<off64_t>(s->data.size())) return 0;
        const size_t n = std::min(size, s->data.size() - static_cast<size_t>(s->pos));
        memcpy(buf, s->data.data() + s->pos, n);
        s->pos += static_cast<off64_t>(n);
        return static_cast<ssize_t>(n);
    };
    io.seek = [](void *c, off64_t *offset, int whence) -> int {
        auto *s = static_cast<Lying *>(c);
        if (s->seek_fails) return -1;
        const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->reported;
        s->pos = *offset = base + *offset;
        return 0;
    };
    io.close = [](void *c) {
        delete static_cast<Lying *>(c);
        return 0;
    };
    return fopencookie(new Lying{data, reported, seek_fails}, "rb", io);
}

std::string flipped(std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

const std::string kFile = sealed(sample_body(5000));

struct FileRow {
    const char *name;
    std::function<FILE *(const std::string &path)> open;  // given the fixture's path
    int returns;
};

void PrintTo(const FileRow &row, std::ostream *os) { *os << row.name; }

// Writes `content` to the fixture's path and opens it as the platform would.
std::function<FILE *(const std::string &)> file(const std::string &content) {
    return [content](const std::string &path) {
        write_file(path, content);
        return fopen(path.c_str(), "rb");
    };
}

std::function<FILE *(const std::string &)> stream(const std::string &data, off64_t reported, bool seek_fails = false) {
    return [=](const std::string &) { return lying_stream(data, reported, seek_fails); };
}

class IntegrityCheck : public PowerUp, public ::testing::WithParamInterface<FileRow> {};

// integrity_check names the first failure; the status query publishes any
// failure as "error_integrity" and returns 2.
TEST_P(IntegrityCheck, NamesTheFirstFailureAndTheQueryPublishesIt) {
    const FileRow &row = GetParam();
    open_library = [&] { return row.open(library); };

    EXPECT_EQ(integrity_check(), row.returns);
    EXPECT_EQ(fake.file_opens, 1);

    const bool intact = row.returns == 0;
    EXPECT_EQ(get_fips_status(), intact ? ZEMKM_STATUS_READY : ZEMKM_STATUS_ERROR_INTEGRITY);
    EXPECT_EQ(log, (std::vector<std::string>{"integrity", "sha256", "hmac", "aes", "prng", "integrity"}));
    EXPECT_EQ(status_property(), intact ? "ready" : "error_integrity");
}

std::vector<FileRow> file_rows() {
    std::vector<FileRow> rows = {
        {"Intact", file(kFile), 0},
        {"OneByteBody", file(sealed("x")), 0},
        {"Missing", [](const std::string &) { return nullptr; }, 1},
        {"Empty", file(""), 2},
        {"TrailerOnly", file(sealed("")), 2},
        {"SizeUnavailable", stream(kFile, 0, true), 2},
        {"BodyReadsShort", stream(kFile.substr(0, kFile.size() - 40), static_cast<off64_t>(kFile.size())), 4},
        {"TrailerReadsShort", stream(kFile.substr(0, kFile.size() - 16), static_cast<off64_t>(kFile.size())), 5},
        {"FirstBodyByteChanged", file(flipped(kFile, 0)), 6},
        {"MiddleBodyByteChanged", file(flipped(kFile, 2500)), 6},
        {"LastBodyByteChanged", file(flipped(kFile, kFile.size() - 33)), 6},
        {"FirstTrailerByteChanged", file(flipped(kFile, kFile.size() - 32)), 6},
        {"LastTrailerByteChanged", file(flipped(kFile, kFile.size() - 1)), 6},
        {"NoTrailer", file(sample_body(5000)), 6},
        {"ByteAppended", file(kFile + "x"), 6},
    };
#ifndef ZEMKM_ALLOCATOR_ABORTS
    // Only a 64-bit size asks for more than any allocator gives; sanitizer
    // allocators abort on such a request instead of failing it.
    if (sizeof(long) >= 8) rows.push_back({"NoMemoryForTheBody", stream(kFile, off64_t{1} << 62), 3});
#endif
    return rows;
}

INSTANTIATE_TEST_SUITE_P(LibraryFiles, IntegrityCheck, ::testing::ValuesIn(file_rows()), zemkm::test::ByName());

}  // namespace
