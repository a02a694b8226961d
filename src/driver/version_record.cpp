// The registry's version record: below HKEY_LOCAL_MACHINE\SOFTWARE\<game
// key>, one subkey per version. After a successful job only the newest one
// stays, renamed to the patch's display version, with a "Version" value.
#include "driver/driver.h"

#include "registry/registry.h"
#include "ui/ui.h"

#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

namespace driver {
namespace {

using platform::hkey_t;
using platform::hkey_local_machine;

constexpr const char* plain_waiting_text = "Waiting for the Wine programs of this prefix to end...";

// Steps 2 to 8 of the record. The product key stays open throughout, so a
// store that writes when its last key closes writes the record whole; its
// flush says whether it reached the disk. error_busy when a busy registry
// would not take it (then nothing of it was kept); the other failures are
// left unreported, as the run goes on either way.
std::uint32_t write_record(const std::string& product_path, const char* display, std::string& detail)
{
    auto& reg = platform::registry();
    hkey_t product = 0;
    std::uint32_t e = reg.create_key(hkey_local_machine, product_path, platform::reg_option_non_volatile,
                                     platform::key_all_access, product, nullptr);
    if (e != platform::error_success) {
        detail = reg.last_detail();
        return e == platform::error_busy ? e : platform::error_success;
    }

    // The newest version, and every name: deleting while enumerating by
    // index would skip the key that moves into a deleted one's place.
    std::string newest;
    std::vector<std::string> names;
    for (std::uint32_t i = 0;; ++i) {
        registry::reg_text_t name = registry::reg_enum_subkey(product, i);
        if (!name)
            break;
        names.emplace_back(name.get());
        if (version_compare(name.get(), newest.c_str()) > 0)
            newest = names.back();
    }
    for (const std::string& name : names)
        if (name != newest)
            registry::reg_delete_tree(product, name.c_str());

    bool moved = !newest.empty() && registry::reg_move_tree(product, newest.c_str(), product, display, 1, 0) == 1;
    if (!moved)
        registry::reg_close_key(registry::reg_create_key(product, display, nullptr));
    if (hkey_t version = registry::reg_open_key(product, display)) {
        std::string_view text = display;
        registry::reg_set_value(version, "Version", platform::reg_sz, text.data(),
                                static_cast<std::uint32_t>(text.size() + 1));
        registry::reg_close_key(version);
    }

    e = reg.flush_key(product);
    detail = e == platform::error_success ? std::string() : reg.last_detail();
    registry::reg_close_key(product);
    if (e == platform::error_busy)
        return e;

    // A store that refused the first change (a server started after the
    // wait) has nothing to flush: what is on disk tells.
    std::string version_path = product_path + "\\" + display;
    std::uint32_t size = 0;
    registry::reg_data_t stored =
        registry::reg_read_value(hkey_local_machine, version_path.c_str(), "Version", nullptr, &size);
    if (stored && std::string_view(reinterpret_cast<const char*>(stored.get())) == display)
        return platform::error_success;
    e = reg.check_writable(hkey_local_machine);
    if (e != platform::error_busy)
        return platform::error_success;
    detail = reg.last_detail();
    return e;
}

void sleep_for(std::uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void show_on_terminal(std::string_view text)
{
    std::cerr << text << '\n';
}

// The message of a record that a busy registry kept out; true when the user
// asks to try again.
bool report_busy(const run_state_t& state, const std::string& detail)
{
    std::string text = "The version record could not be written to the registry, because a Wine program of this "
                       "prefix still runs";
    if (!detail.empty())
        text += " (" + detail + ")";
    text += ".";
    if (state.forced) {
        ui::message(state.status_dialog, text, "", platform::mb_ok | platform::mb_icon_error, true);
        return false;
    }
    text += " Close the Windows programs of that prefix, then choose OK to try again, or Cancel to go on without "
            "the record.";
    return ui::message(state.status_dialog, text, "", platform::mb_ok_cancel | platform::mb_icon_error) ==
           platform::id_ok;
}

} // namespace

std::uint32_t wait_for_registry(hkey_t key, const char* waiting_text, const registry_wait_t& wait)
{
    auto& reg = platform::registry();
    std::uint32_t e = reg.check_writable(key);
    if (e != platform::error_busy)
        return e;
    std::string_view text = waiting_text && *waiting_text ? waiting_text : plain_waiting_text;
    if (wait.show)
        wait.show(text);
    else
        show_on_terminal(text);
    for (std::uint32_t i = 0; i < wait.polls && e == platform::error_busy; ++i) {
        if (wait.pause)
            wait.pause(wait.pause_ms);
        else
            sleep_for(wait.pause_ms);
        e = reg.check_writable(key);
    }
    return e;
}

void update_version_record(run_state_t& state) { update_version_record(state, registry_wait_t{}); }

void update_version_record(run_state_t& state, const registry_wait_t& wait)
{
    const char* game_key = global_string("szRegGameKey");
    if (!game_key)
        return;
    // A key that names nothing ("", "\") would make HKLM\SOFTWARE itself
    // the product key, and every other program's key a version to delete.
    if (registry::reg_split_path(game_key).empty())
        return;
    // A version subkey needs a name.
    const char* display = state.texts.szDisplayPatchVersion;
    if (!display || !*display)
        return;
    std::string product_path = std::string("SOFTWARE\\") + game_key;
    // While the journal stands, a run cut short puts the record back too.
    if (state.journal)
        state.journal->note_record(product_path);

    // The waiting text blinks in the status window where there is one, and
    // is a line on the terminal where there is none.
    registry_wait_t waiting = wait;
    bool blinking = false;
    if (!waiting.show)
        waiting.show = [&](std::string_view text) {
            if (state.status_dialog) {
                platform::ui().set_blink(state.status_dialog, true);
                blinking = true;
            } else {
                show_on_terminal(text);
            }
        };
    for (;;) {
        std::uint32_t e = wait_for_registry(hkey_local_machine, state.texts.szPleaseWait, waiting);
        if (blinking) {
            platform::ui().set_blink(state.status_dialog, false);
            blinking = false;
        }
        std::string detail = platform::registry().last_detail();
        // Another refusal than a busy store: the steps meet it and go on.
        if (e != platform::error_busy)
            e = write_record(product_path, display, detail);
        if (e != platform::error_busy)
            return;
        if (!report_busy(state, detail))
            return;
    }
}

} // namespace driver
