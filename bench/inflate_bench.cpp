// bench-libs: archive z deflate patcher_memory_file
// The engine's inflate against zlib's inflate() and libdeflate on the same
// raw deflate streams, per sample, output to memory. The engine runs as an
// entry runs: its reader over 64 KiB chunks of the stream, its writer's
// 32 KiB buffers as the window (decoding to nowhere, so no file and no CRC).
#include "bench_common.h"

#include <benchmark/benchmark.h>

#include "archive/internal.h"

#if __has_include(<libdeflate.h>)
#include <libdeflate.h>
#define BENCH_HAVE_LIBDEFLATE 1
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct stream_t {
    std::string name;
    std::string original;
    std::string packed;
};

std::vector<stream_t>& streams()
{
    static std::vector<stream_t> all = [] {
        std::vector<stream_t> out;
        for (auto& s : bench::load_samples()) {
            std::string packed = bench::raw_deflate(s.data);
            out.push_back({s.name, std::move(s.data), std::move(packed)});
        }
        return out;
    }();
    return all;
}

archive::inflate_tables_t* tables()
{
    static archive::inflate_tables_ptr t = archive::make_inflate_tables();
    return t.get();
}

// One entry's decode by the engine; the status, and the CRC when asked for.
archive::archive_status_t engine_inflate(const stream_t& s, std::uint64_t& produced, const archive::crc_table_t* crc_table,
                                         std::uint32_t* crc)
{
    bench::memory_file file(s.packed);
    std::unique_ptr<archive::archive_reader_t> reader =
        archive::open_archive_reader(&file, 65536, static_cast<std::int64_t>(s.packed.size()));
    archive::decode_job_t job;
    job.tables = tables();
    job.reader = reader.get();
    job.compressed_size = static_cast<std::uint32_t>(s.packed.size());
    job.uncompressed_size = static_cast<std::uint32_t>(s.original.size());
    job.method = 8;
    job.discard = true;
    job.crc = crc;
    job.crc_table = crc_table;
    archive::archive_status_t status = archive::inflate_entry(&job);
    produced = job.produced;
    return status;
}

void bench_engine(benchmark::State& state, const stream_t* s)
{
    // The engine must reproduce the bytes before its figure counts.
    archive::crc_table_ptr crc_table(archive::make_crc_table(0x04C11DB7u, 0));
    std::uint32_t crc = 0;
    std::uint64_t produced = 0;
    if (engine_inflate(*s, produced, crc_table.get(), &crc) != archive::ok || produced != s->original.size() ||
        crc != crc32(0, reinterpret_cast<const Bytef*>(s->original.data()), static_cast<uInt>(s->original.size()))) {
        state.SkipWithError("engine output differs");
        return;
    }
    for (auto _ : state) {
        archive::archive_status_t status = engine_inflate(*s, produced, nullptr, nullptr);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(produced);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->original.size()));
}

void bench_zlib(benchmark::State& state, const stream_t* s)
{
    std::string out(s->original.size(), '\0');
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
        state.SkipWithError("inflateInit2");
        return;
    }
    bool good = true;
    for (auto _ : state) {
        inflateReset(&z);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s->packed.data()));
        z.avail_in = static_cast<uInt>(s->packed.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        good &= inflate(&z, Z_FINISH) == Z_STREAM_END;
        benchmark::ClobberMemory();
    }
    inflateEnd(&z);
    if (!good || out != s->original)
        state.SkipWithError("zlib output differs");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->original.size()));
}

#ifdef BENCH_HAVE_LIBDEFLATE
void bench_libdeflate(benchmark::State& state, const stream_t* s)
{
    std::string out(s->original.size(), '\0');
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    bool good = true;
    for (auto _ : state) {
        size_t got = 0;
        good &= libdeflate_deflate_decompress(d, s->packed.data(), s->packed.size(), out.data(), out.size(), &got) ==
                LIBDEFLATE_SUCCESS;
        benchmark::ClobberMemory();
    }
    libdeflate_free_decompressor(d);
    if (!good || out != s->original)
        state.SkipWithError("libdeflate output differs");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->original.size()));
}
#endif

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // PATCHER_INFLATE_BASELINE=1: the decoder's loop for processors without
    // BMI2, as on a machine that lacks it.
    if (const char* v = std::getenv("PATCHER_INFLATE_BASELINE"); v && *v == '1')
        archive::set_inflate_baseline_only(true);
    for (const stream_t& s : streams()) {
        std::string base = "inflate/" + s.name + "/";
        benchmark::RegisterBenchmark((base + "engine").c_str(), bench_engine, &s);
        benchmark::RegisterBenchmark((base + "zlib").c_str(), bench_zlib, &s);
#ifdef BENCH_HAVE_LIBDEFLATE
        benchmark::RegisterBenchmark((base + "libdeflate").c_str(), bench_libdeflate, &s);
#endif
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
