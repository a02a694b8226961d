// The registry's version record over a product key of many version subkeys
// (each with a value and a subkey of its own): how its cost grows with 64,
// 256 and 1024 subkeys, against deleting the same tree whole with
// reg_delete_tree, measured in the same run. On Linux the keys live in a
// throwaway prefix's hives; on Windows in the real registry.
// bench-libs: driver registry ldl platform
#include "driver/driver.h"
#include "registry/registry.h"

#include "platform/files.h"
#include "platform/system.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

constexpr const char* product = "SOFTWARE\\PatcherBench\\Game";
constexpr platform::hkey_t hklm = platform::hkey_local_machine;

// The script the record reads its game key from.
struct script_t {
    driver::run_state_t state;
    std::string dir;
    script_t()
    {
        dir = platform::sys().temp_path() + "version-record-bench";
        platform::files().create_directory(dir);
        std::string path = dir + "\\lang.ldl";
        platform::write_whole_file(path, "global_strings {\n string szRegGameKey \"PatcherBench\\\\Game\"\n}\n");
        state.patch_script.reset(ldl_open(path.c_str()));
        ldl_set_patch_script(state.patch_script.get());
        state.texts.szDisplayPatchVersion = "9.0";
    }
    ~script_t()
    {
        ldl_set_patch_script(nullptr);
        platform::files().delete_file(dir + "\\lang.ldl");
        platform::files().remove_directory(dir);
    }
};

void make_versions(int count)
{
    registry::reg_delete_tree(hklm, product);
    platform::hkey_t key = registry::reg_create_key(hklm, product, nullptr);
    for (int i = 0; i < count; ++i) {
        std::string name = "1." + std::to_string(i);
        platform::hkey_t version = registry::reg_create_key(key, name.c_str(), nullptr);
        registry::reg_set_value(version, "v", platform::reg_sz, name.c_str(), static_cast<std::uint32_t>(name.size() + 1));
        registry::reg_close_key(registry::reg_create_key(version, "sub", nullptr));
        registry::reg_close_key(version);
    }
    registry::reg_close_key(key);
}

void BM_VersionRecord(benchmark::State& s)
{
    script_t script;
    for (auto _ : s) {
        s.PauseTiming();
        make_versions(static_cast<int>(s.range(0)));
        s.ResumeTiming();
        driver::update_version_record(script.state);
    }
    registry::reg_delete_tree(hklm, "SOFTWARE\\PatcherBench");
    s.SetItemsProcessed(s.iterations() * s.range(0));
}

void BM_DeleteTreePeer(benchmark::State& s)
{
    for (auto _ : s) {
        s.PauseTiming();
        make_versions(static_cast<int>(s.range(0)));
        s.ResumeTiming();
        registry::reg_delete_tree(hklm, product);
    }
    registry::reg_delete_tree(hklm, "SOFTWARE\\PatcherBench");
    s.SetItemsProcessed(s.iterations() * s.range(0));
}

BENCHMARK(BM_VersionRecord)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteTreePeer)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
#ifndef _WIN32
    // A prefix of the benchmark's own: its hives start empty and go with it.
    char dir[] = "/tmp/version-record-bench-XXXXXX";
    bool own_prefix = !std::getenv("WINEPREFIX") && ::mkdtemp(dir);
    if (own_prefix)
        ::setenv("WINEPREFIX", dir, 1);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
#ifndef _WIN32
    if (own_prefix)
        std::system((std::string("rm -rf '") + dir + "'").c_str());
#endif
    return 0;
}
