// The version file "omra.inf", the ordering of version texts and the checks
// that decide whether the patch applies to the installation.
#include "driver/driver.h"

#include "platform/ini.h"
#include "platform/nocase.h"
#include "platform/path_limit.h"
#include "ui/ui.h"

#include <string_view>

namespace driver {
namespace {

// The version file's two sections, in the order the file keeps them.
constexpr const char* section_names[] = {"Corvexa", "Version Info"};
// Version and Platform are kept under this name and under the next one too in part, so each read
// or write has to name its section.
constexpr const char* corvexa = section_names[0];
constexpr const char* version_info = section_names[1];

// A value of the file is read into a buffer of the design's 260 bytes.
constexpr auto value_buffer = static_cast<std::uint32_t>(platform::path_buffer_size);

// Treats a text that is not defined (null) and one defined as "" alike, so the checks below skip
// both.
bool empty(const char* s) { return !s || !*s; }

// The range from '\t' to '\r' also takes in line feed, vertical tab and form feed, whatever the
// locale.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The leading whole number of a text, as its sign and its digits without
// leading zeros, so that numbers of any length compare exactly.
struct whole_number_t {
    bool negative = false;
    std::string_view digits; // empty for 0
};

// Blanks, one sign and leading zeros are passed over: "  -007.5" gives negative with digits "7",
// and "abc" gives 0. The digits are a view into s, so the text must outlive the result.
whole_number_t leading_number(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && is_blank(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    while (i < s.size() && s[i] == '0')
        ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    whole_number_t n;
    n.digits = s.substr(start, i - start);
    n.negative = negative && !n.digits.empty(); // -0 is 0
    return n;
}

// Needs digits without leading zeros: then the longer text is the larger number ("10" over "9"),
// and at equal length byte order is numeric order.
int compare_magnitude(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_numbers(const whole_number_t& a, const whole_number_t& b)
{
    if (a.negative != b.negative)
        return a.negative ? -1 : 1;
    // Between two negative numbers the larger magnitude is the smaller value: -12 against -3
    // compares 12 with 3, gets 1 and returns -1.
    int c = compare_magnitude(a.digits, b.digits);
    return a.negative ? -c : c;
}

// The leading whole number as a signed 32-bit value, saturated.
long long leading_value(const char* text)
{
    whole_number_t n = leading_number(text);
    long long v = 0;
    for (char c : n.digits) {
        v = v * 10 + (c - '0');
        // Stopping here keeps v from overflowing on long digit runs. The cap is the magnitude of
        // the lowest 32-bit value, so "-3000000000" gives -2147483648, while the last line cuts
        // the positive case to 2147483647.
        if (v > 0x80000000LL) {
            v = 0x80000000LL;
            break;
        }
    }
    v = n.negative ? -v : v;
    return v > 0x7FFFFFFFLL ? 0x7FFFFFFFLL : v;
}

std::string version_file_path(const run_state_t& state)
{
    std::string_view dir = state.install_directory;
    // Keeps the separator single when the directory already ends in one: "C:\Game\" gives
    // "C:\Game\omra.inf".
    while (!dir.empty() && dir.back() == '\\')
        dir.remove_suffix(1);
    return std::string(dir) + "\\omra.inf";
}

std::string read_value(const std::string& file, const char* section, const char* key, const char* default_value)
{
    return platform::profiles().get_string(file, section, key, default_value, value_buffer);
}

void write_value(const std::string& file, const char* section, const char* key, std::string_view value)
{
    // The run goes on whether the file took it or not.
    (void)platform::profiles().write_string(file, section, key, value);
}

const ldl_block_t* global_strings()
{
    return ldl_find_block(ldl_patch_script(), "global_strings");
}

// Forced mode says the check's message and does not wait for its OK.
void show(platform::window_t owner, std::string_view text, bool forced = false)
{
    ui::message(owner, text, "", platform::mb_ok, forced);
}

void show_if_defined(platform::window_t owner, const char* text, bool forced)
{
    if (text)
        show(owner, text, forced);
}

// One match among the listed platforms is enough. A patch that lists none, or an installation that
// records none, passes.
bool platform_passes(const run_state_t& state)
{
    const ldl_block_t* strings = global_strings();
    const ldl_attr_t* valid = ldl_next_numbered_attr(strings, nullptr, "szValidPlatform");
    if (!valid || state.installed.platform.empty())
        return true;
    for (; valid; valid = ldl_next_numbered_attr(strings, valid, "szValidPlatform"))
        if (platform::equal_nocase(valid->value, state.installed.platform))
            return true;
    return false;
}

bool build_code_passes(run_state_t& state)
{
    // Cleared first, because the early return below passes without a match and would otherwise
    // leave the code of an earlier check for version_file_io to use.
    state.matched_build_code.reset();
    const ldl_block_t* strings = global_strings();
    const ldl_attr_t* code = ldl_next_numbered_attr(strings, nullptr, "szQA");
    if (state.installed.build_code.empty() || !code)
        return true;
    for (; code; code = ldl_next_numbered_attr(strings, code, "szQA"))
        if (platform::equal_nocase(code->value, state.installed.build_code)) {
            // The attribute's name is kept, not its value: version_file_io builds the name of the
            // new code's text from it.
            state.matched_build_code = std::string(code->name);
            return true;
        }
    return false;
}

bool language_passes(const run_state_t& state)
{
    const char* valid = state.texts.szValidLanguage;
    if (state.installed.language.empty() || empty(valid))
        return true;
    long long installed = leading_value(state.installed.language.c_str());
    long long bits = leading_value(valid);
    // Below 128 the valid language is a bit mask, from there on a single exact number. With "6",
    // an installed 2 passes (2 & 6 is 2) and 8 fails; with "1033" only 1033 passes.
    if (bits < 128)
        return (static_cast<std::uint32_t>(installed) & static_cast<std::uint32_t>(bits)) != 0;
    return installed == bits;
}

// Both limits belong to the range. If either limit or the installed branch is missing, there is
// nothing to test and the branch passes.
bool branch_passes(const run_state_t& state)
{
    const char* low = state.texts.szValidBranchLow;
    const char* high = state.texts.szValidBranchHigh;
    const char* branch = state.installed.branch.c_str();
    if (empty(low) || empty(high) || empty(branch))
        return true;
    return version_compare(low, branch) <= 0 && version_compare(branch, high) <= 0;
}

} // namespace

// Returns -1, 0 or 1. The whole numbers decide first, so "10.2" ranks above "9.5"; an empty a
// gives -1 before b is looked at.
int version_compare(const char* a, const char* b)
{
    if (empty(a))
        return -1;
    if (empty(b))
        return 1;
    if (int c = compare_numbers(leading_number(a), leading_number(b)))
        return c;
    std::string_view x(a), y(b);
    std::size_t dot_a = x.find('.'), dot_b = y.find('.');
    // With equal whole numbers, a text without a dot ranks above one with a dot: "1" is above
    // "1.5".
    if (dot_a == std::string_view::npos)
        return dot_b != std::string_view::npos ? 1 : 0;
    if (dot_b == std::string_view::npos)
        return -1;
    // Byte by byte as unsigned values, as a string comparison does.
    int c = x.substr(dot_a).compare(y.substr(dot_b));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void version_file_io(run_state_t& state, int mode)
{
    std::string file = version_file_path(state);
    // A path the 260-byte buffers cannot hold is no file at all.
    bool usable = file.size() <= platform::max_path_chars;
    if (mode == version_read) {
        installed_t& in = state.installed;
        if (!usable) {
            in = installed_t{};
            in.version = "0.0";
            return;
        }
        in.platform = read_value(file, corvexa, "Platform", "");
        in.build_code = read_value(file, version_info, "QA", "");
        in.language = read_value(file, corvexa, "Language", "");
        in.version = read_value(file, corvexa, "Version", "0.0");
        in.branch = read_value(file, version_info, "Branch", "");
        return;
    }
    if (mode != version_write || !usable)
        return;
    // Written after the job, while the journal still stands: set aside
    // (a copy, as the file may be written in place), so that a run cut short between this and the
    // journal's end puts it back with the files. The files are patched, so
    // it is written even where the journal cannot take it.
    if (state.journal)
        state.journal->before_rewrite(file);
    const texts_t& t = state.texts;
    if (t.szPatchVersion)
        write_value(file, corvexa, "Version", t.szPatchVersion);
    if (t.szPlatform)
        write_value(file, corvexa, "Platform", t.szPlatform);
    if (t.szDisplayPatchVersion)
        write_value(file, version_info, "Version", t.szDisplayPatchVersion);
    if (t.szDisplayPatchVersionName)
        write_value(file, version_info, "VersionName", t.szDisplayPatchVersionName);
    if (state.matched_build_code && state.matched_build_code->size() >= 5) {
        std::string partner = "szQAout_" + state.matched_build_code->substr(5);
        if (const char* code = global_string(partner.c_str()))
            write_value(file, version_info, "QA", code);
    }
    if (t.szBranch)
        write_value(file, version_info, "Branch", t.szBranch);
}

int check_applicability(run_state_t& state, platform::window_t owner, int* exit_code)
{
    const texts_t& t = state.texts;

    if (!platform_passes(state)) {
        show_if_defined(owner, t.szWrongPlatform, state.forced);
        return 0;
    }

    if (!build_code_passes(state) || !language_passes(state)) {
        show_if_defined(owner, t.szWrongLocale, state.forced);
        return 0;
    }

    const char* installed = state.installed.version.c_str();
    if (!(version_compare(t.szFromVersion, installed) <= 0 && version_compare(installed, t.szPatchVersion) < 0)) {
        bool current = version_compare(installed, t.szPatchVersion) >= 0;
        if (current && exit_code)
            *exit_code = 1;
        if (state.forced)
            return 0;
        if (current) {
            show_if_defined(owner, t.szPatchUnnecessary, state.forced);
        } else if (t.szWrongPatch) {
            std::string_view from = t.szDisplayFromVersion ? t.szDisplayFromVersion : "";
            show(owner, ldl_fill_text(t.szWrongPatch, {from, from}));
        }
        return 0;
    }

    if (!branch_passes(state)) {
        show_if_defined(owner, t.szWrongBranch, state.forced);
        return 0;
    }
    return 1;
}

} // namespace driver
