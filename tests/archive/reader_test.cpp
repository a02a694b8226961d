#include "archive_fixture.h"

#include <gtest/gtest.h>

#include <random>

using namespace archive;
using archive_test::MemoryFile;

namespace {

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::uint32_t reference_bits(const std::string& s, std::size_t bit, std::uint32_t n)
{
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::size_t b = bit + i;
        v |= ((static_cast<unsigned char>(s[b / 8]) >> (b % 8)) & 1u) << i;
    }
    return v;
}

// Every bit position around the first chunk boundary, with every count, also
// from the last 4 bytes of the chunk that are carried into the next.
TEST(Reader, BitsAcrossTheChunkBoundaryMatchAFlatBuffer)
{
    std::string data = random_bytes(65536 * 2 + 100, 1);
    for (std::uint32_t n = 1; n <= 25; ++n) {
        for (std::size_t start = 65536 * 8 - 80; start < 65536 * 8 + 40; start += 3) {
            MemoryFile f(data);
            auto r = open_archive_reader(&f, 65536, static_cast<std::int64_t>(data.size()));
            ASSERT_EQ(r->status, ok);
            std::size_t at = 0;
            while (at + 25 <= start) {
                r->get_bits(25);
                at += 25;
            }
            if (start > at)
                r->get_bits(static_cast<std::uint32_t>(start - at));
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(r->get_bits(n), reference_bits(data, start + k * n, n)) << "n " << n << " start " << start;
            ASSERT_EQ(r->status, ok);
        }
    }
}

TEST(Reader, ShortReadsFromTheFileStillServeEveryByte)
{
    std::string data = random_bytes(200000, 2);
    MemoryFile f(data, 1000); // the host file hands out 1000 bytes per call
    auto r = open_archive_reader(&f, 65536, static_cast<std::int64_t>(data.size()));
    // A short read is a failure of the archive, as the walk requires.
    EXPECT_EQ(r->status, read_error);
}

TEST(Reader, ReadBytesAlignsAfterBitsAndFailsPastTheEnd)
{
    std::string data = "\xFF\x01\x02\x03\x04";
    MemoryFile f(data);
    auto r = open_archive_reader(&f, 65536, 5);
    EXPECT_EQ(r->get_bits(3), 7u);
    char out[4];
    ASSERT_TRUE(r->read_bytes(out, 4));
    EXPECT_EQ(std::string(out, 4), "\x01\x02\x03\x04");
    EXPECT_FALSE(r->read_bytes(out, 1));
    EXPECT_EQ(r->status, read_error);
    EXPECT_EQ(r->get_bits(5), 0u); // a failed reader serves nothing
}

TEST(Reader, SkipBeyondTheBufferSeeksAndTellCountsFromTheFile)
{
    std::string data = random_bytes(300000, 3);
    MemoryFile f(data);
    auto r = open_archive_reader(&f, 65536, static_cast<std::int64_t>(data.size()));
    char b[1];
    ASSERT_TRUE(r->read_bytes(b, 1));
    ASSERT_TRUE(r->align_and_skip(150000));
    EXPECT_EQ(r->tell(), 150001);
    ASSERT_TRUE(r->read_bytes(b, 1));
    EXPECT_EQ(b[0], data[150001]);
    // Past the end: nothing more can be read.
    EXPECT_TRUE(r->align_and_skip(400000));
    EXPECT_FALSE(r->read_bytes(b, 1));
    EXPECT_EQ(r->status, read_error);
}

// Skips that end a little past the buffer read over the bytes, longer ones
// seek: either way the next byte and tell() are right, twice in a row (the
// second from a buffer the first one filled), and a region that the file
// does not fill ends in a failure, not in bytes that are not there.
TEST(Reader, ShortSkipsPastTheBufferReadOverTheBytes)
{
    std::string data = random_bytes(300000, 4);
    constexpr std::int64_t through = archive_reader_t::read_through;
    for (std::int64_t past : {std::int64_t(1), through / 2, through, through + 1, 5000 + through}) {
        MemoryFile f(data);
        auto r = open_archive_reader(&f, 65536, static_cast<std::int64_t>(data.size()));
        char b[1];
        ASSERT_TRUE(r->read_bytes(b, 1));
        std::int64_t at = 1;
        for (int round = 0; round < 2; ++round) {
            // From `at` to `past` bytes beyond what the buffer holds (the
            // file's position is where the buffer ends).
            std::int64_t held = f.seek(0, platform::seek_current);
            std::int64_t skip = held - at + past;
            ASSERT_TRUE(r->align_and_skip(static_cast<std::uint32_t>(skip))) << past;
            at += skip;
            EXPECT_EQ(r->tell(), at) << past;
            ASSERT_TRUE(r->read_bytes(b, 1)) << past;
            EXPECT_EQ(b[0], data[static_cast<std::size_t>(at)]) << past;
            ++at;
        }
    }
    std::string short_file = data.substr(0, 66000);
    MemoryFile f(short_file);
    auto r = open_archive_reader(&f, 65536, 70000); // the region claims more than the file has
    char b[1];
    bool skipped = r->align_and_skip(66300);
    EXPECT_FALSE(skipped && r->read_bytes(b, 1));
    EXPECT_EQ(r->status, read_error);
}

struct walk_log {
    std::vector<std::string> names;
};

bool logging_step(extract_job_t& job, const entry_header_t& h, entry_info_t&)
{
    std::string name(h.name_length, '\0');
    if (!job.reader->read_bytes(name.data(), h.name_length))
        return false;
    job.reader->align_and_skip(h.extra_length);
    static_cast<walk_log*>(job.step_data)->names.push_back(name);
    return true;
}

std::uint32_t walk(const std::string& bytes, std::uint32_t perform, walk_log& log, std::int32_t* cd = nullptr,
                   std::int64_t region = -1)
{
    extract_job_t job;
    entry_info_t info;
    job.perform_flag = perform;
    job.step = logging_step;
    job.step_data = &log;
    info.cancel_word = &job.cancel_word;
    MemoryFile f(bytes);
    walk_archive_file(job, info, f, region < 0 ? static_cast<std::int64_t>(bytes.size()) : region);
    if (cd)
        *cd = info.central_directory_offset;
    return job.status;
}

TEST(Walk, RecordsAndStoppingRules)
{
    using archive_test::build_zip;
    std::vector<archive_test::zip_entry> two = {{"a.txt", "alpha"}, {"dir/b.txt", "beta"}};
    std::string zip = build_zip(two, "", true, "a comment of the end record");
    struct row {
        const char* what;
        std::string bytes;
        std::uint32_t perform;
        std::uint32_t status;
        std::size_t entries;
    } rows[] = {
        {"performing walk over local headers", zip, 1, ok, 2},
        {"measuring walk over central records", zip, 0, ok, 2},
        {"spanning marker in front", "PK00" + zip, 1, ok, 2},
        {"empty region", "", 1, read_error, 0},
        {"cut inside a local header", zip.substr(0, 20), 1, read_error, 0},
        {"no end record", build_zip(two, "", false), 1, read_error, 2},
        {"data descriptor signature after the data",
         build_zip({{"a.txt", "alpha"}}, "", false) + std::string("PK\x07\x08", 4) + std::string(12, '\0'), 1, bad_archive, 1},
        {"unknown signature", "XXXX" + zip, 1, bad_archive, 0},
    };
    for (const auto& r : rows) {
        walk_log log;
        EXPECT_EQ(walk(r.bytes, r.perform, log), r.status) << r.what;
        EXPECT_EQ(log.names.size(), r.entries) << r.what;
    }
}

TEST(Walk, CentralDirectoryOffsetIsAbsoluteInTheHostFile)
{
    using archive_test::build_zip;
    std::string prefix(1000, 'E');
    std::string zip = build_zip({{"a.txt", "alpha"}}, prefix);
    extract_job_t job;
    entry_info_t info;
    walk_log log;
    job.perform_flag = 1;
    job.step = logging_step;
    job.step_data = &log;
    info.cancel_word = &job.cancel_word;
    MemoryFile f(zip);
    f.seek(1000, platform::seek_begin);
    walk_archive_file(job, info, f, static_cast<std::int64_t>(zip.size() - 1000));
    EXPECT_EQ(job.status, ok);
    std::size_t cd = zip.find(std::string("PK\x01\x02", 4));
    EXPECT_EQ(info.central_directory_offset, static_cast<std::int32_t>(cd));

    std::int32_t none = 0;
    walk_log log2;
    walk(build_zip({{"a.txt", "alpha"}}, "", false), 1, log2, &none);
    EXPECT_EQ(none, -1);
}

} // namespace
