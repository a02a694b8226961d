// Loading a large script, and queries through template chains with the
// heap allocations they make counted; the peak heap and the speed of
// reading the costliest shapes of script at 1, 4 and 16 MiB.
// bench-libs: ldl platform
#if defined(__GNUC__) && !defined(__clang__)
// The counting operator new below pairs with free; GCC 12 also warns
// wrongly about string concatenation at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include "ldl/internal.h"
#include "ldl/ldl.h"
#include "ldl/shapes.h"

#include "platform/files.h"
#include "platform/system.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {
std::atomic<std::uint64_t> g_allocations{0};
// Live and peak heap bytes; each allocation carries its size in front.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t header = alignof(std::max_align_t);

// Kept out of line: inlined into the deletion of an object whose size GCC
// knows, the read of the size in front looks out of bounds to it.
[[gnu::noinline]] void release(void* p) noexcept
{
    if (!p)
        return;
    char* base = static_cast<char*>(p) - header;
    g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base), std::memory_order_relaxed);
    std::free(base);
}
} // namespace

void* operator new(std::size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(n + header);
    if (!p)
        throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    std::size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
    if (live > g_peak.load(std::memory_order_relaxed))
        g_peak.store(live, std::memory_order_relaxed);
    return static_cast<char*>(p) + header;
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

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

// The shape written as `mib` MiB of files: one file up to the size limit
// of one file, else a main file that imports parts of that size.
struct shape_files {
    std::vector<std::string> paths; // the main file first
    std::size_t bytes = 0;

    shape_files(const ldl_shapes::shape_t& shape, std::size_t mib)
    {
        const std::size_t total = mib << 20, part = std::min(total, ldl_max_file_size - 4096);
        std::string tag = std::string(shape.name) + "-" + std::to_string(mib);
        std::size_t next = 0;
        std::vector<std::string> texts;
        while (bytes < total) {
            texts.push_back(ldl_shapes::text(shape, std::min(part, total - bytes), next));
            bytes += texts.back().size();
        }
        if (texts.size() > 1) {
            std::string main;
            for (std::size_t k = 0; k < texts.size(); ++k)
                main += "import \"ldl-bench-" + tag + "-" + std::to_string(k) + ".ldl\"\n";
            paths.push_back(scratch(tag + ".ldl", main));
            bytes += main.size();
        }
        for (std::size_t k = 0; k < texts.size(); ++k)
            paths.push_back(scratch(texts.size() > 1 ? tag + "-" + std::to_string(k) + ".ldl" : tag + ".ldl", texts[k]));
    }
    ~shape_files()
    {
        for (const std::string& p : paths)
            platform::files().delete_file(p);
    }
};

void BM_Shape(benchmark::State& state, std::size_t shape, std::size_t mib)
{
    static std::unique_ptr<shape_files> files;
    static std::pair<std::size_t, std::size_t> made{~std::size_t(0), 0};
    if (made != std::pair(shape, mib)) {
        files.reset();
        files = std::make_unique<shape_files>(ldl_shapes::shapes[shape], mib);
        made = {shape, mib};
    }
    std::size_t peak = 0, blocks = 0;
    std::uint64_t probes = 0;
    for (auto _ : state) {
        std::size_t before = g_live.load();
        g_peak.store(before);
        ldl_ptr script(ldl_open(files->paths[0].c_str()));
        peak = std::max(peak, g_peak.load() - before);
        probes = script ? script->store->probes : 0;
        if (script) {
            blocks = 0;
            std::vector<const ldl_block_t*> todo{script->top_level};
            while (!todo.empty()) {
                const ldl_block_t* b = todo.back();
                todo.pop_back();
                for (; b; b = b->next_sibling, ++blocks)
                    todo.push_back(b->children);
            }
        }
    }
    double per_byte = static_cast<double>(peak) / static_cast<double>(files->bytes);
    state.counters["heap/byte"] = per_byte;
    double probes_per_kib = static_cast<double>(probes) * 1024 / static_cast<double>(files->bytes);
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["probes/KiB"] = probes_per_kib;
    char label[128];
    std::snprintf(label, sizeof label, "heap %.2f bytes/byte, %zu blocks, %.0f probes/KiB", per_byte, blocks,
                  probes_per_kib);
    state.SetLabel(label);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files->bytes));
}

const int shapes_registered = [] {
    for (std::size_t k = 0; k < std::size(ldl_shapes::shapes); ++k)
        for (std::size_t mib : {1, 4, 16})
            benchmark::RegisterBenchmark(
                ("BM_Shape/" + std::string(ldl_shapes::shapes[k].name) + "/" + std::to_string(mib) + "MiB").c_str(),
                BM_Shape, k, mib);
    return 0;
}();

} // namespace

BENCHMARK_MAIN();
