// What the whole-run tests share: script literals, and the built patcher run
// with its questions answered (on Windows through the window system, on
// Linux on the terminal's input).
#pragma once

#include "helpers.h"
#include "platform/ui.h"
#include "test_support.h"

#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/posix/pathmap.h"

#include <cstdio>
#include <sys/wait.h>
#endif

namespace e2e {

inline std::string ldl_literal(const std::string& value)
{
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// A language file: "global_strings" with `texts`, then `more` blocks.
inline std::string language_file(const std::map<std::string, std::string>& texts, const std::string& more = "")
{
    std::string language = "global_strings\n{\n";
    for (const auto& [key, value] : texts)
        language += "    string " + key + " " + ldl_literal(value) + "\n";
    return language + "}\n" + more;
}

// The payload's scripts: a switch that takes `language` whatever the
// system's language, and the language file itself.
inline std::vector<archive_test::zip_entry> script_entries(const std::string& language)
{
    const std::string switch_file = "switch\n{\n}\n\nswitch.string_e\n{\n    string language_0 \"default\"\n"
                                    "    string file \"string_e.ldl\"\n}\n";
    return {{"ldl/language.ldl", switch_file}, {"ldl/string_e.ldl", language}};
}

// Binds the archive `zip` to the built patcher as `exe`: patchkit's exit
// code, its words in `out`.
inline int bind_patcher(const std::string& zip, const std::string& exe, std::string* out)
{
    return testing_support::run_program(testing_support::built_program("patchkit"),
                                        "bind \"" + testing_support::built_program("patcher") + "\" \"" + zip +
                                            "\" -o \"" + exe + "\"",
                                        out);
}

struct outcome_t {
    int exit_code = -1;
    std::string said; // every message, in order
};

#ifdef _WIN32
// The patcher's message boxes, read and answered through the window system:
// the welcome with `welcome_answer`, the restart dialog with its later
// button, every other box with OK.
inline outcome_t run_patcher(const std::string& exe, const std::string& arguments, const std::string& start,
                      int welcome_answer)
{
    outcome_t result;
    std::string line = "\"" + exe + "\" " + arguments;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, start.c_str(), &si, &pi))
        return result;
    for (int waited = 0; waited < 600; ++waited) {
        if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0)
            break;
        auto box = static_cast<HWND>(testing_support::find_process_dialog(pi.dwProcessId));
        if (!box)
            continue;
        result.said += testing_support::dialog_text(box) + "\n";
        int answer = GetDlgItem(box, IDYES)                       ? welcome_answer
                     : GetDlgItem(box, platform::id_restart_later) ? platform::id_restart_later
                                                                    : IDOK;
        PostMessageA(box, WM_COMMAND, static_cast<WPARAM>(answer), 0);
        for (int i = 0; i < 100 && IsWindow(box) && IsWindowVisible(box); ++i)
            Sleep(20);
    }
    DWORD code = 99;
    if (WaitForSingleObject(pi.hProcess, 1000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else
        TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    result.exit_code = static_cast<int>(code);
    return result;
}
#else
inline std::string shell_quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The terminal's message boxes: the answers come on standard input.
inline outcome_t run_patcher(const std::string& exe, const std::string& arguments, const std::string& start,
                      int welcome_answer)
{
    outcome_t result;
    auto host = [](const std::string& p) {
        auto h = platform::posix::to_host(p);
        return h ? h->path : p;
    };
    std::string cmd = "cd " + shell_quote(host(start)) + " && printf '" + (welcome_answer == platform::id_yes ? "y" : "n") +
                      "\\n' | " + shell_quote(host(exe)) + " " + arguments + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return result;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        result.said.append(chunk, n);
    int status = pclose(p);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
#endif

} // namespace e2e
