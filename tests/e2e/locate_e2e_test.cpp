// The built patcher, bound with a payload of its own, finds an installed
// product by each of its three ways: the command line (a dropped folder,
// quoted because its path holds blanks, and "-here"), the product's key with
// its App Paths entry, and its Uninstall entry. The product lives below
// "C:\Program Files" of a throwaway Wine prefix: on Linux the native patcher
// reads the prefix's hive files, which real Wine wrote; under Wine the
// Windows patcher reads the registry that the test wrote through the API.
//
// What shows that it was found: the welcome naming the dropped directory,
// and for every way the version check's "already current" message where a
// product that is not found gets the not-installed text.
#include "driver/driver.h"
#include "archive_fixture.h"
#include "registry/registry.h"
#include "run_patcher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

using e2e::ldl_literal;
using e2e::outcome_t;
using e2e::run_patcher;
#ifndef _WIN32
using e2e::shell_quote;
#endif
using testing_support::TempDir;

namespace {

// The product's place, as the registry and the command line name it.
const std::string program_files = "C:\\Program Files\\Corvexa E2E Games";
const std::string product = program_files + "\\Prod";
const std::string game_key = "Corvexa E2E\\Example Game";
const std::string app_name = "corvexa-e2e-game.exe";
const std::string uninstall_name = "Corvexa E2E Example Game";
const std::string app_paths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + app_name;
const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + uninstall_name;
// Unquoted, as the maker's installer writes it: both paths hold blanks.
const std::string uninstall_string = product + "\\Uninstall\\unin.exe " + product + "\\Uninstall\\prod.log";

const char* const welcome = "Welcome to the update.";
const char* const already_current = "The game is already current.";
const char* const not_installed = "The game is not installed";

// A payload whose one language file holds every text setup requires and,
// on top, the given ones (the way to the product).
std::string payload(const std::map<std::string, std::string>& way)
{
    std::map<std::string, std::string> texts;
    for (const auto& row : driver::required_texts)
        texts[row.key] = row.key;
    texts["szWelcome"] = welcome;
    texts["szWelcomeLocation"] = "Update the game in %s?";
    texts["szNotInstalledA"] = std::string(not_installed) + " (%s).";
    texts["szNotInstalledB"] = std::string(not_installed) + " (%s to %s).";
    texts["szPatchUnnecessary"] = already_current;
    texts["szWrongPatch"] = "Version %s is needed (%s).";
    texts["szFromVersion"] = texts["szDisplayFromVersion"] = "1.00";
    texts["szPatchVersion"] = texts["szDisplayPatchVersion"] = "1.10";
    for (const auto& [key, value] : way)
        texts[key] = value;
    return archive_test::build_zip(e2e::script_entries(e2e::language_file(texts)));
}

class LocateE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
#ifndef _WIN32
        prefix_ = std::make_unique<testing_support::WinePrefix>("e2e-wine-prefix");
        if (!prefix_->ready())
            return;
        use_prefix_ = std::make_unique<testing_support::ScopedEnv>("WINEPREFIX", prefix_->path().c_str());
#endif
        dir_ = std::make_unique<TempDir>();
        for (const char* file : {"game.exe", "Uninstall\\unin.exe"})
            if (!platform::write_whole_file(make_below(product, file), "MZ"))
                return;
        platform::write_whole_file(product + "\\omra.inf", "[Corvexa]\r\nVersion=1.10\r\n");
        ready_ = write_registry();
    }
    static void TearDownTestSuite()
    {
        testing_support::remove_tree(program_files);
#ifdef _WIN32
        registry::reg_delete_tree(platform::hkey_local_machine, "SOFTWARE\\Corvexa E2E");
        registry::reg_delete_tree(platform::hkey_local_machine, app_paths.c_str());
        registry::reg_delete_tree(platform::hkey_local_machine, uninstall.c_str());
#endif
        dir_.reset();
#ifndef _WIN32
        use_prefix_.reset();
        prefix_.reset();
#endif
    }
    void SetUp() override
    {
        if (!ready_)
            GTEST_SKIP() << "no Wine prefix with the example product";
    }

    // Makes the directories of `dir`\`relative` and returns that path.
    static std::string make_below(const std::string& dir, const std::string& relative)
    {
        std::string path = dir + "\\" + relative;
        for (std::size_t i = 3; i < path.size(); ++i)
            if (path[i] == '\\')
                platform::files().create_directory(path.substr(0, i));
        return path;
    }

    // The product's keys: the product key with its App Paths entry, and the
    // Uninstall entry.
    static bool write_registry()
    {
        struct value_t {
            std::string key;
            const char* name; // null: the default value
            std::string data;
        } values[] = {
            {"SOFTWARE\\" + game_key, "EXE", app_name},
            {app_paths, nullptr, product + "\\game.exe"},
            {app_paths, "Path", product},
            {uninstall, "DisplayName", "Example Game"},
            {uninstall, "EXE", product + "\\game.exe"},
            {uninstall, "UninstallString", uninstall_string},
        };
#ifdef _WIN32
        for (const auto& v : values) {
            platform::hkey_t k = registry::reg_create_key(platform::hkey_local_machine, v.key.c_str(), nullptr);
            if (!k)
                return false;
            registry::reg_set_value(k, v.name, platform::reg_sz, v.data.c_str(),
                                    static_cast<std::uint32_t>(v.data.size() + 1));
            registry::reg_close_key(k);
        }
        return true;
#else
        // Real Wine writes them; its server keeps them in memory until it
        // ends, which is when the hive files hold them.
        std::string file = "REGEDIT4\r\n";
        std::string last;
        for (const auto& v : values) {
            if (v.key != last)
                file += "\r\n[HKEY_LOCAL_MACHINE\\" + v.key + "]\r\n";
            last = v.key;
            file += (v.name ? ldl_literal(v.name) : std::string("@")) + "=" + ldl_literal(v.data) + "\r\n";
        }
        std::string reg = dir_->write("keys.reg", file);
        return prefix_->run("wine regedit /S " + shell_quote(reg)) == 0 && prefix_->run("wineserver -w") == 0;
#endif
    }

    // The built patcher bound with the payload, in a folder of its own.
    std::string bound_patcher(const std::map<std::string, std::string>& way)
    {
        TempDir& dir = *dir_;
        std::string zip = dir.write("payload.zip", payload(way));
        std::string exe = make_below(dir.path(), "patch" + std::to_string(++count_) + "\\patch.exe");
        std::string out;
        EXPECT_EQ(e2e::bind_patcher(zip, exe, &out), 0) << out;
        return exe;
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline bool ready_ = false;
    static inline int count_ = 0;
#ifndef _WIN32
    static inline std::unique_ptr<testing_support::WinePrefix> prefix_;
    static inline std::unique_ptr<testing_support::ScopedEnv> use_prefix_;
#endif
};

struct way_t {
    const char* what;
    std::map<std::string, std::string> texts;
    std::string arguments;
    bool start_in_product; // else in the patcher's own folder's parent
    std::string first_box;  // the welcome; empty: forced mode, no welcome
    std::string then;       // what the checks said
    int exit_code;
};

TEST_F(LocateE2E, FindsTheProductByEachWay)
{
#ifdef _WIN32
    const std::string dropped = "\"" + product + "\"";
#else
    const std::string dropped = shell_quote(product); // one argument: the entry quotes it as the shell would
#endif
    const std::string location = "Update the game in " + product + "?";
    const way_t ways[] = {
        {"a dropped folder with blanks", {{"szExePath", "game.exe"}}, dropped, false, location, already_current, 1},
        {"-here", {{"szExePath", "game.exe"}}, "-here", true, location, already_current, 1},
        {"the game key with App Paths", {{"szRegGameKey", game_key}}, "", false, welcome, already_current, 1},
        {"the uninstall entry", {{"szUninstallKey", uninstall_name}}, "", false, welcome, already_current, 1},
        {"the dropped folder unquoted, without a registry way", {{"szExePath", "game.exe"}},
#ifdef _WIN32
         product,
#else
         "C:\\\\Program Files\\\\Corvexa E2E Games\\\\Prod", // three arguments
#endif
         false, welcome, not_installed, 6},
        {"a product key that does not exist", {{"szRegGameKey", "Corvexa E2E\\Nothing"}}, "", false, welcome,
         not_installed, 6},
        // Forced mode asks nothing and keeps quiet about the version range,
        // but says that the product is not there.
        {"forced, found", {{"szUninstallKey", uninstall_name}}, "-forced", false, "", "", 1},
        {"forced, not found", {{"szRegGameKey", "Corvexa E2E\\Nothing"}}, "-forced", false, "", not_installed, 0},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.what);
        std::string exe = bound_patcher(w.texts);
        outcome_t run = run_patcher(exe, w.arguments, w.start_in_product ? product : dir_->path(), platform::id_yes);
        EXPECT_EQ(run.exit_code, w.exit_code) << run.said;
        std::size_t first = run.said.find(w.first_box);
        EXPECT_NE(first, std::string::npos) << run.said;
        EXPECT_NE(run.said.find(w.then, first), std::string::npos) << run.said;
        if (w.first_box.empty()) {
            EXPECT_EQ(run.said.find(welcome), std::string::npos) << run.said;
            EXPECT_EQ(run.said.find(already_current), std::string::npos) << run.said;
        }
        if (w.then != std::string(not_installed)) {
            EXPECT_EQ(run.said.find(not_installed), std::string::npos) << run.said;
        }
    }
}

TEST_F(LocateE2E, DecliningTheWelcomeEndsTheRunWithSeven)
{
    std::string exe = bound_patcher({{"szUninstallKey", uninstall_name}});
    outcome_t run = run_patcher(exe, "", dir_->path(), platform::id_no);
    EXPECT_EQ(run.exit_code, 7) << run.said;
    EXPECT_NE(run.said.find(welcome), std::string::npos) << run.said;
    EXPECT_EQ(run.said.find(already_current), std::string::npos) << run.said;
}

} // namespace
