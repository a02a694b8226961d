// Patch setup: the scripts out of the bound archive into a scratch
// directory, the language file as the patch script, its texts, and every
// unpacked file removed again through the scratch log.
#include "driver/driver.h"

#include "fsutil/fsutil.h"
#include "install/install.h"
#include "install/log_format.h"
#include "install/restart.h"
#include "install/uninstall.h"
#include "platform/nocase.h"
#include "platform/interrupts.h"
#include "platform/platform.h"
#include "ui/ui.h"

#include <cstdio>
#include <new>
#include <vector>

namespace driver {
namespace {

constexpr const char* missing_block_text = "Error: required block does not exist.";
constexpr const char* texts_block = "global_strings";
constexpr int scratch_attempts = 2000;

// The numbers that name scratch directories: a linear congruential
// generator whose first state is the seed; each number is bits 16 to 30 of
// the new state.
class scratch_numbers_t {
public:
    explicit scratch_numbers_t(std::uint32_t seed) : state_(seed) {}
    std::uint32_t next()
    {
        state_ = state_ * 214013u + 2531011u;
        return (state_ >> 16) & 0x7FFF;
    }

private:
    std::uint32_t state_;
};

std::string expanded(const macros::macro_context_t& context, std::string path)
{
    std::string out;
    if (!macros::expand_path(context, path, out))
        out.clear();
    return out;
}

// What setup made for its scratch log, outermost directory first.
struct scratch_t {
    std::string log;
    std::string directory;
    std::vector<std::string> made; // directories that did not exist
};

void remove_made(const std::vector<std::string>& made)
{
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        platform::files().remove_directory(*it);
}

// Makes the missing directories down to the scratch directory and a new
// install log there that registers them and itself for deletion, unshared.
// (A log that install_create made would register every directory above it
// as shared, raising counts under SharedDLLs for the temporary directory
// and its parents that the removal lowers only to the one reference it
// assumes for their owner: a count left behind for each of them, and all
// of them when the run is killed in between. This log touches no registry.)
// An existing log is left for install_create to open as it is. False, with
// nothing left behind, when the log cannot be made.
bool make_scratch_log(scratch_t& scratch)
{
    auto& files = platform::files();
    // A link planted in the scratch directory's place would have the
    // scripts written (and files of the same names overwritten) where it
    // points.
    std::uint32_t existing = files.get_attributes(scratch.directory);
    if (existing != platform::invalid_attributes && (existing & platform::attr_reparse_point))
        return false;
    if (files.get_attributes(scratch.log) != platform::invalid_attributes)
        return true;
    std::size_t root = fsutil::path_root_end(scratch.directory);
    if (root == fsutil::npos)
        return false;
    for (std::size_t end = root; end <= scratch.directory.size(); ++end) {
        if (end < scratch.directory.size() && scratch.directory[end] != '\\')
            continue;
        std::string component = scratch.directory.substr(0, end);
        if (component.size() <= root || component.back() == '\\')
            continue;
        std::uint32_t a = files.get_attributes(component);
        if (a != platform::invalid_attributes && (a & platform::attr_directory))
            continue;
        if (a != platform::invalid_attributes || !files.create_directory(component)) {
            remove_made(scratch.made);
            scratch.made.clear();
            return false;
        }
        scratch.made.push_back(component);
    }

    // The log registers what it made for deletion, and itself last.
    std::vector<std::string> paths = scratch.made;
    paths.push_back(scratch.log);
    bool written = install::create_unshared_log(scratch.log, paths, platform::sys().system_time_as_file_time()) ==
                   install::status_done;
    if (!written) {
        remove_made(scratch.made);
        scratch.made.clear();
    }
    return written;
}

// Names and makes the scratch log: the first of the names tried whose
// directory does not exist yet (so that no earlier run's leftovers mix with
// this one's files), else the last one tried. A name that another process
// takes between the look and the making is passed over like a taken one.
// False when the temporary directory is unknown (the name would still
// start with its macro) or the log cannot be made.
bool make_scratch(const macros::macro_context_t& context, scratch_t& scratch)
{
    scratch_numbers_t numbers(platform::sys().tick_count());
    auto& files = platform::files();
    for (int attempt = 1; attempt <= scratch_attempts; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "TEMP:/ptch%04X/patch.log", numbers.next() & 0xFFFF);
        scratch.log = expanded(context, name);
        if (scratch.log.empty() || platform::starts_with_nocase(scratch.log, "TEMP:"))
            return false;
        scratch.directory = scratch.log.substr(0, fsutil::path_directory_cut(scratch.log, false));
        bool last = attempt == scratch_attempts;
        bool free = files.get_attributes(scratch.log) == platform::invalid_attributes &&
                    files.get_attributes(scratch.directory) == platform::invalid_attributes;
        if (!free && !last)
            continue;
        if (make_scratch_log(scratch))
            return true;
        if (!free || last || files.get_attributes(scratch.directory) == platform::invalid_attributes)
            return false;
    }
    return false;
}

// Undoes the scratch log: the unpacked scripts, their directories, the log
// and the directories made for it go. The uninstall does it all when the
// log can be read; what it leaves of the scratch directory that setup made
// held only setup's own files.
void remove_scratch(const scratch_t& scratch)
{
    install::log_list_t collected;
    install::install_uninstall(scratch.log.c_str(), &collected);
    if (collected)
        install::install_uninstall(collected.get(), nullptr);
    collected.reset();

    if (scratch.made.empty())
        return;
    if (platform::files().get_attributes(scratch.directory) != platform::invalid_attributes &&
        scratch.made.back() == scratch.directory)
        fsutil::remove_path(scratch.directory, true, nullptr, nullptr, true, install::restart_deleter());
    // Directories above it only when empty: others may have put files there.
    remove_made(scratch.made);
}

// A display version cut at its first blank.
std::string cut_at_blank(const char* value)
{
    std::string s = value ? value : "";
    return s.substr(0, s.find(' '));
}

// Steps that run with the install context open: unpacking, the language
// file and its texts. The script with every text set, or none.
ldl_ptr load_script(run_state_t& state, install::install_context_t* context, const scratch_t& scratch,
                    const std::string& source_directory, texts_t& texts)
{
    install::install_set_option(context, install::option_archive_offset, state.archive_offset);
    install::install_set_option(context, install::option_target_directory,
                                install::option_text(scratch.directory.c_str()));
    install::install_set_option(context, install::option_source_directory,
                                install::option_text(source_directory.c_str()));
    // Missing scripts show up below, as no language file or no script.
    std::string source = state.executable_path + "\\ldl";
    install::install_copy(context, source.c_str(), ".", install::copy_recurse | install::copy_from_archive);

    if (!platform::sys().set_current_directory(scratch.directory))
        return nullptr;
    std::optional<std::string> language_file = ldl_select_language("language");
    if (!language_file)
        return nullptr;
    std::string path = *language_file;
    std::string expanded_path;
    macros::expand_path(state.macro_context(), path, expanded_path);
    if (expanded_path.empty())
        return nullptr;
    ldl_ptr script(ldl_open(expanded_path.c_str()));
    if (!script ||
        !load_required_texts(script.get(), texts_block, texts, required_texts, required_text_count))
        return nullptr;

    state.display_from_version = cut_at_blank(texts.szDisplayFromVersion);
    state.display_patch_version = cut_at_blank(texts.szDisplayPatchVersion);
    texts.szDisplayFromVersion = state.display_from_version.c_str();
    texts.szDisplayPatchVersion = state.display_patch_version.c_str();
    const ldl_block_t* block = ldl_find_block(script.get(), texts_block);
    for (const text_row_t& row : optional_texts)
        texts.*row.slot = ldl_get_attr(block, row.key);
    return script;
}

} // namespace

bool load_required_texts(const ldl_t* script, const char* block, texts_t& texts, const text_row_t* table,
                         std::size_t rows)
{
    if (!block)
        return true;
    const ldl_block_t* b = ldl_find_block(script, block);
    if (!b) {
        ui::message(nullptr, missing_block_text, block, platform::mb_ok);
        return false;
    }
    for (std::size_t i = 0; i < rows; ++i) {
        const char* value = ldl_get_attr(b, table[i].key);
        if (!value)
            return false;
        texts.*table[i].slot = value;
    }
    return true;
}

const ldl_t* setup_patch(run_state_t& state)
{
    // A run has one patch script; nothing may point at an earlier one.
    ldl_set_patch_script(nullptr);
    state.texts = {};
    state.patch_script.reset();
    state.display_from_version.clear();
    state.display_patch_version.clear();

    scratch_t scratch;
    ldl_ptr script;
    texts_t texts;
    // Ctrl-C while the scratch folder stands takes its course once it is
    // gone: the unpacking asks nothing, so it comes promptly.
    platform::interrupts_blocked_t held;
    try {
        if (!make_scratch(state.macro_context(), scratch))
            return nullptr;
    } catch (const std::bad_alloc&) {
        remove_made(scratch.made);
        return nullptr;
    }

    // From here every way out passes through the removal below.
    std::string before = platform::sys().current_directory();
    std::string source_directory;
    try {
        source_directory = expanded(state.macro_context(), "SRCDIR:/");
        if (install::install_context_ptr context{install::install_create(scratch.log.c_str(), nullptr)}) {
            try {
                script = load_script(state, context.get(), scratch, source_directory, texts);
            } catch (...) {
                script.reset();
            }
        }
    } catch (...) {
        script.reset();
    }
    platform::sys().set_current_directory(source_directory.empty() ? before : source_directory);
    try {
        remove_scratch(scratch);
    } catch (...) {
    }

    if (!script)
        return nullptr;
    state.texts = texts;
    state.patch_script = std::move(script);
    ldl_set_patch_script(state.patch_script.get());
    return state.patch_script.get();
}

} // namespace driver
