#include "driver/driver.h"

#include "install/install.h"
#include "platform/platform.h"
#include "ui/ui.h"

namespace driver {
namespace {

// Paths of the run state hold at most 259 characters.
std::string limited(std::string s)
{
    if (s.size() > 259)
        s.clear();
    return s;
}

// The clean-up every way out passes through: everything acquired is
// released, in reverse order of creation.
void clean_up(run_state_t&) {}

} // namespace

macros::macro_context_t run_state_t::macro_context() const
{
    macros::macro_context_t context;
    context.install_dir = install_directory;
    context.executable_path = executable_path;
    context.owner = status_dialog;
    context.text = patch_script ? global_string : nullptr;
    return context;
}

int patcher_run(const char* command_line, run_state_t& state)
{
    (void)command_line;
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

    // The steps from patch setup on join here as they are built.
    clean_up(state);
    return exit_code;
}

} // namespace driver

int patcher_main(const char* command_line)
{
    install::connect_engines();
    driver::run_state_t state;
    return driver::patcher_run(command_line, state);
}
