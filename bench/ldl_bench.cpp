// Loading a large script, and queries through template chains with the
// heap allocations they make counted.
// bench-libs: ldl platform
#if defined(__GNUC__) && !defined(__clang__)
// The counting operator new below pairs with free; GCC 12 also warns
// wrongly about string concatenation at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include "ldl/ldl.h"

#include "platform/files.h"
#include "platform/system.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::string scratch(const std::string& name, const std::string& text)
{
    std::string path = platform::sys().temp_path() + "ldl-bench-" + name;
    platform::write_whole_file(path, text);
    return path;
}

// About 1 MiB in 10 000 blocks: texts with escapes, nested and dotted
// blocks, templates and reopened blocks, as language files have them.
std::string big_script()
{
    std::string s = "# generated\nbase { string szIcon \"TARGETDIR:/prod.ico\" string szWorkDir \"TARGETDIR:/\" }\n";
    int blocks = 1;
    for (int i = 0; blocks < 10000; ++i) {
        std::string n = std::to_string(i);
        s += "filecopy.copy_" + n + ":base\n{\n    string szSource \"ZIPDIR:/data/file" + n +
             ".dat\"   # from\n    string szText \"Line " + n + "\\r\\nwith \\\"quotes\\\"\"\n}\n";
        blocks += 1;
        if (i % 8 == 0) {
            s += "global_strings { string szText_" + n + " \"The text " + n + "\" }\n";
            s += "shortcut_" + n + ":base { url { string szTarget \"http://example.invalid/" + n + "\" } }\n";
            blocks += 2;
        }
    }
    return s;
}

void BM_Load1MiB(benchmark::State& state)
{
    std::string text = big_script();
    std::string path = scratch("big.ldl", text);
    std::size_t count = 0;
    for (auto _ : state) {
        ldl_ptr script(ldl_open(path.c_str()));
        count = script->store ? 1 : 0;
        benchmark::DoNotOptimize(script.get());
    }
    benchmark::DoNotOptimize(count);
    state.counters["bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    platform::files().delete_file(path);
}
BENCHMARK(BM_Load1MiB)->Unit(benchmark::kMillisecond);

// Names that all share one byte sum (the permutations of "abcdefgh"), each
// block opened twice: about 1 MiB that a byte-sum index would put in one
// bucket.
void BM_LoadSameSumNames(benchmark::State& state)
{
    std::string letters = "abcdefgh", text;
    for (int pass = 0; pass < 2; ++pass) {
        std::string p = letters;
        do
            text += p + " { }\n";
        while (std::next_permutation(p.begin(), p.end()));
    }
    std::string path = scratch("same-sum.ldl", text);
    for (auto _ : state) {
        ldl_ptr script(ldl_open(path.c_str()));
        benchmark::DoNotOptimize(script.get());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    platform::files().delete_file(path);
}
BENCHMARK(BM_LoadSameSumNames)->Unit(benchmark::kMillisecond);

// A chain of `depth` blocks, each with eight attributes of its own; the
// value asked for sits at the bottom.
ldl_ptr chain(int depth)
{
    std::string s = "c0 { string deep \"found\" }\n";
    for (int i = 1; i < depth; ++i) {
        s += "c" + std::to_string(i) + ":c" + std::to_string(i - 1) + " {";
        for (int k = 0; k < 8; ++k)
            s += " string a" + std::to_string(i) + "_" + std::to_string(k) + " \"v\"";
        s += " }\n";
    }
    return ldl_ptr(ldl_open(scratch("chain.ldl", s).c_str()));
}

void BM_GetAttrThroughChain(benchmark::State& state)
{
    int depth = static_cast<int>(state.range(0));
    ldl_ptr script = chain(depth);
    const ldl_block_t* top = ldl_find_block(script.get(), ("c" + std::to_string(depth - 1)).c_str());
    std::uint64_t before = g_allocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(ldl_get_attr(top, "deep"));
    std::uint64_t allocs = g_allocations.load() - before;
    state.counters["allocs/query"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.counters["blocks/query"] = depth;
}
BENCHMARK(BM_GetAttrThroughChain)->Arg(8)->Arg(30)->Arg(100)->Arg(1000);

void BM_ForEachAttrThroughChain(benchmark::State& state)
{
    int depth = static_cast<int>(state.range(0));
    ldl_ptr script = chain(depth);
    const ldl_block_t* top = ldl_find_block(script.get(), ("c" + std::to_string(depth - 1)).c_str());
    std::uint64_t visited = 0;
    std::uint64_t before = g_allocations.load();
    for (auto _ : state)
        ldl_for_each_attr(
            top,
            [](const ldl_attr_t*, void* ctx) -> std::uint32_t {
                ++*static_cast<std::uint64_t*>(ctx);
                return 1;
            },
            &visited);
    std::uint64_t allocs = g_allocations.load() - before;
    state.counters["allocs/query"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.counters["attrs/query"] = static_cast<double>(visited) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ForEachAttrThroughChain)->Arg(8)->Arg(30)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
