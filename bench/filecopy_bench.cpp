// The filecopy directives against the same copies made by direct
// install_copy calls: N one-file archive copies in measuring mode (1, 4 and
// 16 times 256), so the ratio is what reading the script's numbered blocks
// adds; and N blocks without a source, the interpretation alone. Needs the
// zip program for the archive.
// bench-libs: install_engine ldl macros archive fsutil registry platform
#include "install/install.h"
#include "ldl/ldl.h"
#include "macros/macros.h"
#include "platform/platform.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

struct fixture_t {
    fs::path host;           // the work directory
    std::string patch;       // the archive, Windows form
    std::string target;      // the game directory, Windows form
    std::string with_src;    // a script of n blocks that copy one entry each
    std::string without_src; // a script of n blocks without src
};

std::string windows(const fs::path& p) { return platform::path_from_command_line(p.string()); }

const fixture_t& fixture(int n)
{
    static std::map<int, std::unique_ptr<fixture_t>> made;
    auto& slot = made[n];
    if (slot)
        return *slot;
    slot = std::make_unique<fixture_t>();
    fixture_t& f = *slot;
    f.host = fs::temp_directory_path() / ("filecopy-bench-" + std::to_string(n));
    fs::remove_all(f.host);
    fs::create_directories(f.host / "payload");
    fs::create_directories(f.host / "game");
    std::string with = "filecopy\n{\n", without = "filecopy\n{\n";
    for (int i = 0; i < n; ++i) {
        std::string name = "f" + std::to_string(i) + ".dat";
        std::ofstream(f.host / "payload" / name) << "data of " << name << '\n';
        with += "copy_" + std::to_string(i) + " { string src \"" + name + "\" string dest \"" + name + "\" }\n";
        without += "copy_" + std::to_string(i) + " { string dest \"" + name + "\" }\n";
    }
    with += "}\n";
    without += "}\n";
    std::ofstream(f.host / "with.ldl") << with;
    std::ofstream(f.host / "without.ldl") << without;
    std::string command = "cd '" + (f.host / "payload").string() + "' && zip -q -0 -X -r ../patch.zip .";
    if (std::system(command.c_str()) != 0)
        std::abort();
    f.patch = windows(f.host / "patch.zip");
    f.target = windows(f.host / "game");
    f.with_src = windows(f.host / "with.ldl");
    f.without_src = windows(f.host / "without.ldl");
    return f;
}

struct context_closer {
    void operator()(install::install_context_t* c) const { install::install_close(c); }
};

std::unique_ptr<install::install_context_t, context_closer> measuring(const fixture_t& f)
{
    std::unique_ptr<install::install_context_t, context_closer> c(install::install_create(nullptr, nullptr));
    install::install_set_option(c.get(), install::option_target_directory, install::option_text(f.target.c_str()));
    install::install_set_option(c.get(), install::option_perform, 0);
    return c;
}

// range(1): 1 the blocks copy, 0 they have no source.
void BM_Directives(benchmark::State& state)
{
    int n = static_cast<int>(state.range(0));
    const fixture_t& f = fixture(n);
    ldl_ptr script(ldl_open((state.range(1) ? f.with_src : f.without_src).c_str()));
    macros::macro_context_t m;
    m.install_dir = f.target;
    m.executable_path = f.patch;
    for (auto _ : state) {
        auto c = measuring(f);
        install::run_filecopy_directives(script.get(), c.get(), m);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The peer: the same copies, each one call.
void BM_DirectCopies(benchmark::State& state)
{
    int n = static_cast<int>(state.range(0));
    const fixture_t& f = fixture(n);
    for (auto _ : state) {
        auto c = measuring(f);
        for (int i = 0; i < n; ++i) {
            std::string name = "f" + std::to_string(i) + ".dat";
            install::install_copy(c.get(), (f.patch + "\\" + name).c_str(), name.c_str(), install::copy_from_archive);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

BENCHMARK(BM_Directives)->ArgsProduct({{256, 1024, 4096}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectCopies)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
