// Inflate and CRC-32 of the archive engine against zlib on the same data.
// bench-libs: archive fsutil platform z patcher_memory_file
#include "archive/internal.h"
#include "memory_file.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string sample(std::size_t n)
{
    std::mt19937 rng(42);
    std::vector<std::string> words;
    for (int i = 0; i < 2000; ++i) {
        std::string w;
        for (int k = 0, len = 2 + rng() % 8; k < len; ++k)
            w += static_cast<char>('a' + rng() % 26);
        words.push_back(w);
    }
    std::string s;
    while (s.size() < n) {
        if (rng() % 20 == 0)
            for (int k = 0; k < 200; ++k)
                s += static_cast<char>(rng());
        else
            s += words[rng() % words.size()] + ' ';
    }
    // The last append can overshoot by up to 199 bytes; the cut makes the length exactly n.
    s.resize(n);
    return s;
}

// Negative window bits make zlib write a bare deflate stream without its header and trailer, which
// is the form a ZIP entry holds. The buffer is sized for the worst case up front, so a single
// Z_FINISH call can take the whole input.
std::string raw_deflate(const std::string& data, int level)
{
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Low byte first, as ZIP stores its numbers: 0x5A21 becomes 21 5A.
void put16(std::string& s, std::uint32_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
// Low half first, so 0x04034B50 comes out as 50 4B 03 04, the "PK" signature of a local header.
void put32(std::string& s, std::uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// One deflated entry, its central directory record and the end record: what
// the engine walks (the check finds a local record that the central
// directory does not list damaged).
std::string one_entry_zip(const std::string& data, const std::string& stream)
{
    // ZIP records the CRC of the uncompressed bytes, hence data and not stream.
    auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // The local header and the central record share this run of 26 bytes, so one lambda writes
    // both and they cannot disagree.
    auto fields = [&](std::string& z) {
        put16(z, 20);
        put16(z, 0);
        put16(z, 8);
        put16(z, 0);
        put16(z, 0x5A21);
        put32(z, crc);
        put32(z, static_cast<std::uint32_t>(stream.size()));
        put32(z, static_cast<std::uint32_t>(data.size()));
        // Length of the name "a.bin"; it has to change together with both places that append the
        // name.
        put16(z, 5);
        put16(z, 0);
    };
    std::string z;
    put32(z, 0x04034B50);
    fields(z);
    z += "a.bin" + stream;
    // Offset where the central directory starts, taken before anything of it is written: 30 header
    // bytes, 5 of name, then the stream.
    auto central = static_cast<std::uint32_t>(z.size());
    put32(z, 0x02014B50);
    put16(z, 20);
    fields(z);
    put16(z, 0); // comment, disk, attributes
    put16(z, 0);
    put16(z, 0);
    put32(z, 0);
    put32(z, 0); // the local header's offset
    z += "a.bin";
    // Covers the one central record, 46 fixed bytes plus the name, 51 in all; the end record that
    // follows is not part of it.
    auto central_size = static_cast<std::uint32_t>(z.size() - central);
    put32(z, 0x06054B50);
    put16(z, 0);
    put16(z, 0);
    put16(z, 1);
    put16(z, 1);
    put32(z, central_size);
    put32(z, central);
    put16(z, 0);
    return z;
}

using testing_support::MemoryFile;

// Built on the first call and shared by all the benchmarks here. The size must stay a multiple of
// 32768, because the CRC loops read whole blocks of that size with no shorter last one; 64 MiB
// gives 2048 of them.
const std::string& data()
{
    static const std::string d = sample(64u << 20);
    return d;
}

// Compresses once per level and keeps the result; an empty slot means not made yet. The level is
// the index, so it must lie in 0 to 9.
const std::string& stream(int level)
{
    static std::string s[10];
    if (s[level].empty())
        s[level] = raw_deflate(data(), level);
    return s[level];
}

// Decode to nowhere with the CRC check, through the reader and the writer.
void BM_engine_inflate(benchmark::State& state)
{
    // Compression and archive building happen before the loop and stay out of the timing.
    std::string zip = one_entry_zip(data(), stream(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        MemoryFile f(zip);
        std::vector<archive::checked_entry_t> entries;
        if (archive::check_archive_file(f, static_cast<std::int64_t>(zip.size()), entries) != archive::ok)
            state.SkipWithError("decode failed");
    }
    // Counts uncompressed bytes, so the figures for different levels compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().size()));
}

// zlib's inflate into a 32 KiB buffer with its CRC-32 over every buffer.
void BM_zlib_inflate(benchmark::State& state)
{
    const std::string& s = stream(static_cast<int>(state.range(0)));
    std::vector<unsigned char> out(32768);
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
        z.avail_in = static_cast<uInt>(s.size());
        uLong crc = crc32(0, nullptr, 0);
        int rc;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            // Z_OK means there is more to decode and the buffer is used again; the end of the
            // stream or an error leaves the loop.
            rc = inflate(&z, Z_NO_FLUSH);
            crc = crc32(crc, out.data(), static_cast<uInt>(out.size() - z.avail_out));
        } while (rc == Z_OK);
        inflateEnd(&z);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().size()));
}

// Argument 0 forces the portable code, 1 lets the engine choose. The final complement is left out
// because the value is only consumed, not compared.
void BM_engine_crc(benchmark::State& state)
{
    archive::crc_table_ptr t(archive::make_crc_table(0x04C11DB7u, 0));
    archive::set_crc_portable_only(state.range(0) == 0);
    const std::string& d = data();
    for (auto _ : state) {
        std::uint32_t r = 0xFFFFFFFFu;
        for (std::size_t at = 0; at < d.size(); at += 32768)
            r = archive::update_crc(r, d.data() + at, 32768, t.get());
        benchmark::DoNotOptimize(r);
    }
    // The switch outlives this function, so it is put back for whatever runs next.
    archive::set_crc_portable_only(false);
    // By now the switch is reset and crc_implementation() would no longer describe a portable run,
    // so that label is spelled out.
    state.SetLabel(state.range(0) ? archive::crc_implementation() : "slice8");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

void BM_zlib_crc(benchmark::State& state)
{
    const std::string& d = data();
    for (auto _ : state) {
        uLong r = crc32(0, nullptr, 0);
        for (std::size_t at = 0; at < d.size(); at += 32768)
            r = crc32(r, reinterpret_cast<const Bytef*>(d.data() + at), 32768);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

} // namespace

// The arguments are deflate levels, the same three for both decoders so that they read identical
// streams.
BENCHMARK(BM_engine_inflate)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_inflate)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engine_crc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_crc)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
