// bench-libs: archive z deflate patcher_memory_file
// update_crc against zlib's crc32() (and libdeflate's) on 1 MiB and 64 KiB
// buffers at every start alignment from 0 to 15. "engine" is what the
// machine runs (the carry-less multiply fold where the processor has it),
// "engine-portable" the word-wide tables that every processor runs.
#include "bench_common.h"

#include <benchmark/benchmark.h>

#include "archive/internal.h"

#if __has_include(<libdeflate.h>)
#include <libdeflate.h>
// Guards both the libdeflate benchmark and its registration, so the program builds without that
// library's header.
#define BENCH_HAVE_LIBDEFLATE 1
#endif

#include <cstdio>
#include <string>

namespace {

const std::string& buffer()
{
    // One block with room for every alignment; aligned to 64 by construction.
    static const std::string data = bench::generated_random((1 << 20) + 64);
    return data;
}

// Rounds the buffer's address up to a multiple of 64, then adds the offset. A base of 0x1010
// rounds to 0x1040, and alignment 3 gives 0x1043.
const std::uint8_t* at_alignment(std::size_t alignment)
{
    auto base = reinterpret_cast<std::uintptr_t>(buffer().data());
    std::uintptr_t aligned = (base + 63) & ~std::uintptr_t(63);
    return reinterpret_cast<const std::uint8_t*>(aligned + alignment);
}

// Made once and kept by the static pointer; callers borrow it and must not free it.
archive::crc_table_t* table()
{
    static archive::crc_table_ptr t(archive::make_crc_table(0x04C11DB7u, 0));
    return t.get();
}

struct case_t {
    std::size_t size;
    std::size_t alignment;
};

// Checks the CRC against zlib's once before timing, so a wrong result is reported as an error and
// gets no speed.
void bench_engine(benchmark::State& state, case_t c, bool portable)
{
    const std::uint8_t* p = at_alignment(c.alignment);
    // Set before the check, so that the check and the timed loop run the same code path.
    archive::set_crc_portable_only(portable);
    std::uint32_t want = static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(c.size)));
    // zlib's crc32() inverts the register on entry and exit by itself; here the all-ones start and
    // the complement do it.
    std::uint32_t got = ~archive::update_crc(0xFFFFFFFFu, p, static_cast<std::int32_t>(c.size), table());
    if (got != want) {
        // The early return needs this reset too, or later benchmarks would stay on the portable
        // path.
        archive::set_crc_portable_only(false);
        state.SkipWithError("engine CRC differs from zlib's");
        return;
    }
    // Read while the switch is still set, so the label names the path being timed.
    state.SetLabel(archive::crc_implementation());
    for (auto _ : state) {
        std::uint32_t r = archive::update_crc(0xFFFFFFFFu, p, static_cast<std::int32_t>(c.size), table());
        benchmark::DoNotOptimize(r);
    }
    archive::set_crc_portable_only(false);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.size));
}

void bench_zlib(benchmark::State& state, case_t c)
{
    const std::uint8_t* p = at_alignment(c.alignment);
    for (auto _ : state) {
        uLong r = crc32(0, p, static_cast<uInt>(c.size));
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.size));
}

#ifdef BENCH_HAVE_LIBDEFLATE
void bench_libdeflate(benchmark::State& state, case_t c)
{
    const std::uint8_t* p = at_alignment(c.alignment);
    for (auto _ : state) {
        std::uint32_t r = libdeflate_crc32(0, p, c.size);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.size));
}
#endif

} // namespace

// The cases are registered at run time, which is why main is written out: 2 sizes by 16
// alignments, each with an engine, a portable and a zlib run, plus libdeflate where present.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (std::size_t size : {std::size_t(1) << 20, std::size_t(64) << 10}) {
        for (std::size_t alignment = 0; alignment < 16; ++alignment) {
            case_t c{size, alignment};
            // Gives names such as crc/64K/align3/engine, which a command-line filter can pick by
            // size, alignment or implementation.
            std::string base = "crc/" + std::string(size == (1u << 20) ? "1M" : "64K") + "/align" +
                               std::to_string(alignment) + "/";
            // The arguments after the function are stored and passed to it behind the state, so
            // each benchmark keeps its own copy of the case.
            benchmark::RegisterBenchmark((base + "engine").c_str(), bench_engine, c, false);
            benchmark::RegisterBenchmark((base + "engine-portable").c_str(), bench_engine, c, true);
            benchmark::RegisterBenchmark((base + "zlib").c_str(), bench_zlib, c);
#ifdef BENCH_HAVE_LIBDEFLATE
            benchmark::RegisterBenchmark((base + "libdeflate").c_str(), bench_libdeflate, c);
#endif
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
