#include "driver/driver.h"

#include "fsutil/fsutil.h"
#include "platform/platform.h"
#include "process/process.h"
#include "ui/ui.h"

namespace driver {
namespace {

// Paths of the run state hold at most the path limit.
std::string limited(std::string s)
{
    if (s.size() > platform::max_path_chars)
        s.clear();
    return s;
}

// The clean-up every way out passes through: everything acquired is
// released, in reverse order of creation.
void clean_up(run_state_t& state)
{
    state.matched_build_code.reset();
    // The status window goes before the background window that owns it. Handles are set to null
    // once destroyed, so a second call finds nothing to do.
    if (state.status_dialog) {
        platform::ui().destroy_window(state.status_dialog);
        state.status_dialog = nullptr;
    }
    if (state.background_window) {
        platform::ui().destroy_window(state.background_window);
        state.background_window = nullptr;
    }
    // The global script pointer is withdrawn before the script is freed, or later lookups would
    // read freed memory. It is left alone when it points at another script.
    if (state.patch_script && ldl_patch_script() == state.patch_script.get())
        ldl_set_patch_script(nullptr);
    state.patch_script.reset();
    // The texts point into the script just freed and into the state's cut version strings, so they
    // are dropped with it.
    state.texts = texts_t{};
}

const char* or_empty(const char* text) { return text ? text : ""; }

} // namespace

bool forced_mode(const char* command_line)
{
    // The option alone decides when present. Otherwise a file launcher.exe must exist in the
    // current directory and a process of that name must run; a directory so named does not count.
    if (find_option(command_line, "-forced"))
        return true;
    std::uint32_t a = platform::files().get_attributes("launcher.exe");
    return a != platform::invalid_attributes && !(a & platform::attr_directory) &&
           process::is_process_running("LAUNCHER.EXE", 0);
}

namespace {

// Callback for the waiting dialog. The untyped argument must point at a std::string holding the
// executable path, which is what wait_for_product passes.
bool product_still_runs(void* executable)
{
    return process::is_process_running(*static_cast<const std::string*>(executable), 1) != 0;
}

} // namespace

bool wait_for_product(const run_state_t& state)
{
    std::string executable = *state.product_executable;
    if (process::is_process_running(executable, 1))
        platform::ui().waiting_dialog(state.background_window, or_empty(state.texts.szWaitToTerminate),
                                      product_still_runs, &executable);
    if (!process::is_process_running(executable, 0))
        return true;
    // Only forced mode waits for the product: nobody is there to press OK.
    ui::message(state.background_window, or_empty(state.texts.szTerminateTrouble), "", platform::mb_ok, true);
    return false;
}

namespace {

// The welcome question: 6 for Yes, 7 for No.
int ask_welcome(const run_state_t& state)
{
    const char* location = global_string("szWelcomeLocation");
    // The text naming the directory needs both the optional script entry and a directory that was
    // given; otherwise the plain welcome is asked.
    std::string text = location && state.directory_given
                           ? ldl_fill_text(location, {state.install_directory})
                           : std::string(or_empty(state.texts.szWelcome));
    return ui::message(nullptr, text, "", platform::mb_yes_no);
}

void show_not_installed(const run_state_t& state)
{
    const char* from = or_empty(state.texts.szDisplayFromVersion);
    const char* patch = or_empty(state.texts.szDisplayPatchVersion);
    std::string text = std::string_view(from) != "0.0"
                           ? ldl_fill_text(or_empty(state.texts.szNotInstalledB), {from, patch})
                           : ldl_fill_text(or_empty(state.texts.szNotInstalledA), {patch});
    ui::message(state.status_dialog, text, "", platform::mb_ok, state.forced);
}

// The status window: its texts from the script, the run's flags, and the
// backdrop (forced mode) as its owner.
void open_status_dialog(run_state_t& state)
{
    const texts_t& t = state.texts;
    ui::status_texts_t s;
    s.status_title = t.szStatusTitle;
    s.cancel = global_string("szCancel");
    s.copyright_1a = t.szCopyrightString1A;
    s.copyright_1b = t.szCopyrightString1B;
    s.copyright_2 = t.szCopyrightString2;
    s.status_1a = t.szStatusString1A;
    s.status_1b = t.szStatusString1B;
    s.display_from_version = t.szDisplayFromVersion;
    s.display_from_version_name = t.szDisplayFromVersionName;
    s.display_patch_version = t.szDisplayPatchVersion;
    s.display_patch_version_name = t.szDisplayPatchVersionName;
    s.from_version = t.szFromVersion;
    s.patch_version = t.szPatchVersion;
    s.please_wait = t.szPleaseWait;
    s.mishmash_warning = t.szMishmashWarning;
    s.safe_warning = t.szSafeWarning;
    state.status_view = ui::make_status_view(s, state.flags.get());
    // Outside forced mode no background window was created, so the owner is null.
    state.status_dialog = platform::ui().create_status_dialog(state.background_window, state.status_view);
}

} // namespace

macros::macro_context_t run_state_t::macro_context() const
{
    macros::macro_context_t context;
    context.install_dir = install_directory;
    context.executable_path = executable_path;
    context.owner = status_dialog;
    // Until setup has stored a script there is nothing to look texts up in, so the lookup stays
    // null.
    context.text = patch_script ? global_string : nullptr;
    return context;
}

int patcher_run(const char* command_line, run_state_t& state)
{
    if (!command_line)
        command_line = "";
    int exit_code = 0;

    // Where we started and who we are.
    state.start_directory = limited(platform::sys().current_directory());
    state.executable_path = limited(platform::sys().module_path());

    // The archive bound to our own executable.
    state.archive_offset = find_bound_archive(state.executable_path, bound_read);
    if (state.archive_offset == 0) {
        ui::message(nullptr, no_archive_text, nullptr, platform::mb_ok);
        clean_up(state);
        return exit_code;
    }

    // Relative names (the scratch names, "launcher.exe") are our own folder's.
    platform::sys().set_current_directory(macros::executable_directory(state.executable_path));
    state.forced = forced_mode(command_line);

    if (!setup_patch(state)) {
        clean_up(state);
        return exit_code;
    }
    if (state.forced)
        state.background_window = platform::ui().create_background_window();

    locate_product(state, command_line);
    if (state.product_executable)
        fsutil::path_long_name(state.install_directory);

    // A patch that a kill or a power cut interrupted is undone first.
    if (state.product_executable && !recover_interrupted_patch(state)) {
        clean_up(state);
        return exit_code;
    }

    if (state.forced && state.product_executable && !wait_for_product(state)) {
        clean_up(state);
        return exit_code;
    }

    if (!state.forced) {
        exit_code = ask_welcome(state);
        if (exit_code == platform::id_no) {
            clean_up(state);
            return exit_code;
        }
    }

    open_status_dialog(state);
    if (!state.product_executable) {
        show_not_installed(state);
        clean_up(state);
        return exit_code;
    }

    version_file_io(state, version_read);
    if (!check_applicability(state, state.status_dialog, &exit_code)) {
        clean_up(state);
        return exit_code;
    }

    int result = run_patch_job(state);
    exit_code = result;
    if (result != job_failed) {
        // Neither outcome changes what follows: the files are patched.
        version_file_io(state, version_write);
        update_version_record(state);
        finish_journal(state);
    }
    // Files of the old release that the patch would have removed, but that
    // a player changed or another product put there, stay: said, and named.
    std::string kept_note;
    if (result != job_failed && !state.kept_files.empty()) {
        kept_note = "These files of the old version were kept, since they are not as it left them:";
        for (const std::string& name : state.kept_files)
            kept_note += "\n" + name;
    }
    if (!state.forced) {
        std::string text = or_empty(result != job_failed ? state.texts.szPatchSuccessful : state.texts.szPatchUnsuccessful);
        if (!kept_note.empty())
            text += "\n\n" + kept_note;
        ui::message(state.status_dialog, text, "", platform::mb_ok | platform::mb_icon_information);
    } else if (!kept_note.empty()) {
        ui::message(state.status_dialog, kept_note, "", platform::mb_ok | platform::mb_icon_information, true);
    }
    bool restart = false;
    if (result == job_restart && !state.forced)
        restart = platform::ui().restart_dialog(state.status_dialog, or_empty(state.texts.szRestartText),
                                                or_empty(state.texts.szRestartNow),
                                                or_empty(state.texts.szRestartLater)) == platform::id_restart_now;
    clean_up(state);
    if (restart)
        platform::sys().restart_system();
    return exit_code;
}

} // namespace driver

int patcher_main(const char* command_line)
{
    driver::run_state_t state;
    return driver::patcher_run(command_line, state);
}
