// What the version tests share: a patch script made of one "global_strings"
// block, taken as setup takes it (both text tables), and message boxes
// recorded instead of shown.
#pragma once

#include "driver/driver.h"
#include "recording_ui.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace version_testing {

// A script literal: backslashes and quotes escaped.
inline std::string quoted(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Loads a "global_strings" block of `attrs` as the patch script of `state`,
// makes it the script global_string reads, and fills the state's texts from
// it as setup does (cut display versions included).
class PatchScript {
public:
    using attrs_t = std::map<std::string, std::string>;

    void load(driver::run_state_t& state, const attrs_t& attrs)
    {
        std::string text = "global_strings {\n";
        for (const auto& [key, value] : attrs)
            text += "  string " + key + " " + quoted(value) + "\n";
        text += "}\n";
        std::string path = dir_.write("lang.ldl", text);
        ldl_set_patch_script(nullptr);
        state.patch_script.reset(ldl_open(path.c_str()));
        ASSERT_TRUE(state.patch_script) << text;
        ldl_set_patch_script(state.patch_script.get());
        const ldl_block_t* strings = ldl_find_block(state.patch_script.get(), "global_strings");
        state.texts = {};
        for (const auto& row : driver::required_texts)
            state.texts.*row.slot = ldl_get_attr(strings, row.key);
        for (const auto& row : driver::optional_texts)
            state.texts.*row.slot = ldl_get_attr(strings, row.key);
        auto cut = [](const char* s, std::string& into) -> const char* {
            if (!s)
                return nullptr;
            into = s;
            into = into.substr(0, into.find(' '));
            return into.c_str();
        };
        state.texts.szDisplayFromVersion = cut(state.texts.szDisplayFromVersion, state.display_from_version);
        state.texts.szDisplayPatchVersion = cut(state.texts.szDisplayPatchVersion, state.display_patch_version);
    }
    ~PatchScript() { ldl_set_patch_script(nullptr); }

private:
    testing_support::TempDir dir_;
};

using testing_support::RecordingUi;

} // namespace version_testing
