// The fileremove directives: N listed files of 4 KiB each (1, 4 and 16
// times 100) and one large file, in the measuring pass (each file's CRC-32
// read, nothing changed) and in the performing pass (read again, then
// deleted; the files are linked back in from a kept copy before each run,
// which BM_Relink times alone); and N blocks for files that are not there,
// the reading of the script alone.
// bench-libs: install_engine ldl archive fsutil registry platform
#include "install/install.h"
#include "ldl/ldl.h"
#include "platform/platform.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct fixture_t {
    fs::path host;              // the work directory
    std::string target;         // the game directory, Windows form
    std::string listed, absent; // scripts: the files as they are; files that are not there
    std::vector<std::string> names;
};

std::string windows(const fs::path& p) { return platform::path_from_command_line(p.string()); }

// The CRC-32 of a ZIP entry, bit by bit: the fixture is made once.
std::uint32_t crc32_of(const std::string& bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// n files of `size` bytes each; n == 1 with a large size is the large case.
const fixture_t& fixture(int n, std::size_t size)
{
    static std::map<std::pair<int, std::size_t>, std::unique_ptr<fixture_t>> made;
    auto& slot = made[{n, size}];
    if (slot)
        return *slot;
    slot = std::make_unique<fixture_t>();
    fixture_t& f = *slot;
    f.host = fs::temp_directory_path() / ("fileremove-bench-" + std::to_string(n) + "-" + std::to_string(size));
    fs::remove_all(f.host);
    fs::create_directories(f.host / "kept");
    fs::create_directories(f.host / "game" / "data");
    std::string listed = "fileremove\n{\n", absent = "fileremove\n{\n";
    std::string bytes(size, '\0');
    for (int i = 0; i < n; ++i) {
        std::string name = "f" + std::to_string(i) + ".dat";
        for (std::size_t k = 0; k < size; ++k)
            bytes[k] = static_cast<char>((k * 131 + i * 7) >> 3);
        std::ofstream(f.host / "kept" / name, std::ios::binary) << bytes;
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(crc32_of(bytes)));
        std::string block = " { string dest \"data/" + name + "\" string size \"" + std::to_string(size) +
                            "\" string crc \"" + crc + "\" }\n";
        listed += "remove_" + std::to_string(i) + block;
        absent += "remove_" + std::to_string(i) + " { string dest \"none/" + name + "\" string size \"" +
                  std::to_string(size) + "\" string crc \"" + crc + "\" }\n";
        f.names.push_back(name);
    }
    listed += "}\n";
    absent += "}\n";
    std::ofstream(f.host / "listed.ldl") << listed;
    std::ofstream(f.host / "absent.ldl") << absent;
    f.target = windows(f.host / "game");
    f.listed = windows(f.host / "listed.ldl");
    f.absent = windows(f.host / "absent.ldl");
    return f;
}

// The listed files back in the game, as hard links to the kept copies.
void relink(const fixture_t& f)
{
    fs::create_directories(f.host / "game" / "data");
    for (const std::string& name : f.names) {
        std::error_code ignored;
        fs::create_hard_link(f.host / "kept" / name, f.host / "game" / "data" / name, ignored);
    }
}

struct context_closer {
    void operator()(install::install_context_t* c) const { install::install_close(c); }
};

std::unique_ptr<install::install_context_t, context_closer> pass(const fixture_t& f, std::uint32_t perform)
{
    std::unique_ptr<install::install_context_t, context_closer> c(install::install_create(nullptr, nullptr));
    install::install_set_option(c.get(), install::option_target_directory, install::option_text(f.target.c_str()));
    install::install_set_option(c.get(), install::option_perform, perform);
    return c;
}

std::size_t size_of(const benchmark::State& state) { return state.range(1) ? std::size_t(state.range(1)) << 20 : 4096; }

void BM_Measuring(benchmark::State& state)
{
    const fixture_t& f = fixture(static_cast<int>(state.range(0)), size_of(state));
    relink(f);
    ldl_ptr script(ldl_open(f.listed.c_str()));
    for (auto _ : state) {
        auto c = pass(f, 0);
        install::run_fileremove_directives(script.get(), c.get(), nullptr);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * std::int64_t(size_of(state)));
}

void BM_Performing(benchmark::State& state)
{
    const fixture_t& f = fixture(static_cast<int>(state.range(0)), size_of(state));
    ldl_ptr script(ldl_open(f.listed.c_str()));
    std::vector<std::string> kept;
    for (auto _ : state) {
        relink(f);
        auto c = pass(f, 1);
        install::run_fileremove_directives(script.get(), c.get(), &kept);
    }
    if (!kept.empty() || fs::exists(f.host / "game" / "data"))
        state.SkipWithError("the performing pass left files");
}

void BM_Relink(benchmark::State& state)
{
    const fixture_t& f = fixture(static_cast<int>(state.range(0)), size_of(state));
    for (auto _ : state) {
        relink(f);
        fs::remove_all(f.host / "game" / "data");
    }
}

void BM_Absent(benchmark::State& state)
{
    const fixture_t& f = fixture(static_cast<int>(state.range(0)), size_of(state));
    ldl_ptr script(ldl_open(f.absent.c_str()));
    for (auto _ : state) {
        auto c = pass(f, 0);
        install::run_fileremove_directives(script.get(), c.get(), nullptr);
    }
}

} // namespace

// range(0): files; range(1): each file's size in MiB (0: 4 KiB).
#define FILEREMOVE_SIZES Args({100, 0})->Args({400, 0})->Args({1600, 0})->Args({1, 256})
BENCHMARK(BM_Measuring)->FILEREMOVE_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Performing)->FILEREMOVE_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relink)->FILEREMOVE_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Absent)->Args({100, 0})->Args({400, 0})->Args({1600, 0})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
