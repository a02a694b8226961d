// What the benchmarks share: the sample files (the Calgary and Canterbury
// corpora plus data generated here), raw deflate streams of them made by
// zlib at level 6 (as zip -6 makes them), and an in-memory file for the
// engine's reader.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "memory_file.h"
#include "platform/files.h"

namespace bench {

struct sample_t {
    std::string name;
    std::string data;
};

inline std::string corpus_dir()
{
    if (const char* dir = std::getenv("PATCHER_CORPORA"))
        return dir;
    return BENCH_CORPORA_DIR;
}

inline bool read_file(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// A fixed-seed generator so that every run compresses the same bytes.
struct xorshift {
    std::uint64_t s;
    std::uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
};

// Words drawn from a skewed vocabulary with punctuation: text that deflate
// codes mostly with short matches and literals.
inline std::string generated_words(std::size_t size)
{
    static const char* vocabulary[] = {
        "the",     "of",     "and",      "patch",   "file",    "version", "install", "game",    "data",   "archive",
        "entry",   "to",     "in",       "is",      "that",    "a",       "for",     "with",    "player", "level",
        "texture", "sound",  "map",      "update",  "restart", "windows", "folder",  "shortcut", "script", "registry",
        "copy",    "shared", "language", "product", "build",   "branch",  "check",   "value",   "block",  "string",
    };
    constexpr std::uint32_t words = sizeof vocabulary / sizeof vocabulary[0];
    xorshift g{0x9E3779B97F4A7C15ull};
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) {
        // Square the draw: low indices are much more frequent.
        std::uint32_t r = g.below(words * words);
        std::uint32_t i = static_cast<std::uint32_t>(std::uint64_t(r) * r / (std::uint64_t(words) * words * words));
        out += vocabulary[i % words];
        std::uint32_t p = g.below(16);
        out += p == 0 ? ". " : p == 1 ? ", " : p == 2 ? "\n" : " ";
    }
    out.resize(size);
    return out;
}

// Structured binary records with small counters and repeated fields, like
// tables in a game's data files: long matches at many distances.
inline std::string generated_records(std::size_t size)
{
    xorshift g{0x2545F4914F6CDD1Dull};
    std::string out;
    out.reserve(size + 64);
    std::uint32_t id = 0;
    while (out.size() < size) {
        unsigned char rec[32];
        std::uint32_t kind = g.below(8);
        std::memset(rec, 0, sizeof rec);
        std::memcpy(rec, &id, 4);
        rec[4] = static_cast<unsigned char>(kind);
        std::uint32_t v = g.below(1000);
        std::memcpy(rec + 8, &v, 4);
        for (int i = 12; i < 12 + int(kind) * 2; ++i)
            rec[i] = static_cast<unsigned char>(g.below(4));
        out.append(reinterpret_cast<char*>(rec), sizeof rec);
        ++id;
    }
    out.resize(size);
    return out;
}

// Incompressible bytes: deflate emits stored blocks.
inline std::string generated_random(std::size_t size)
{
    xorshift g{0xD1B54A32D192ED03ull};
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t v = g.next();
        std::memcpy(&out[i], &v, 8);
    }
    return out;
}

// Long runs and short periods: matches at distance 1 to 7, the overlapping copies.
inline std::string generated_runs(std::size_t size)
{
    xorshift g{0x94D049BB133111EBull};
    std::string out;
    out.reserve(size + 600);
    while (out.size() < size) {
        std::uint32_t period = 1 + g.below(7);
        std::uint32_t count = 8 + g.below(500);
        std::string unit;
        for (std::uint32_t i = 0; i < period; ++i)
            unit += static_cast<char>('a' + g.below(26));
        for (std::uint32_t i = 0; i < count; ++i)
            out += unit[i % period];
        out += static_cast<char>(g.below(256));
    }
    out.resize(size);
    return out;
}

inline const char* const calgary_files[] = {"bib",    "book1",  "book2",  "geo",    "news",   "obj1",
                                            "obj2",   "paper1", "paper2", "paper3", "paper4", "paper5",
                                            "paper6", "pic",    "progc",  "progl",  "progp",  "trans"};
inline const char* const canterbury_files[] = {"alice29.txt", "asyoulik.txt", "cp.html", "fields.c",
                                               "grammar.lsp", "kennedy.xls",  "lcet10.txt", "plrabn12.txt",
                                               "ptt5",        "sum",          "xargs.1"};

// Every sample, corpus files first; a missing corpus file is left out (the
// caller reports how many were found).
inline std::vector<sample_t> load_samples()
{
    std::vector<sample_t> out;
    std::string dir = corpus_dir();
    for (const char* f : calgary_files) {
        sample_t s{std::string("calgary/") + f, {}};
        if (read_file(dir + "/calgary/" + f, s.data))
            out.push_back(std::move(s));
    }
    for (const char* f : canterbury_files) {
        sample_t s{std::string("canterbury/") + f, {}};
        if (read_file(dir + "/canterbury/" + f, s.data))
            out.push_back(std::move(s));
    }
    constexpr std::size_t mib = 1 << 20;
    out.push_back({"gen/words-8M", generated_words(8 * mib)});
    out.push_back({"gen/records-8M", generated_records(8 * mib)});
    out.push_back({"gen/runs-8M", generated_runs(8 * mib)});
    out.push_back({"gen/random-8M", generated_random(8 * mib)});
    return out;
}

// A raw deflate stream (no zlib header) at `level`, as ZIP entries hold them.
inline std::string raw_deflate(const std::string& in, int level = 6)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A read-only file over a string: the engine's reader fed from memory.
using memory_file = testing_support::MemoryFile;

} // namespace bench
