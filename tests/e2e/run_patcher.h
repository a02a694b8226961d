// What the whole-run tests share: script literals, and the built patcher run
// with its questions answered (on Windows through the window system, on
// Linux on the terminal's input).
#pragma once

#include "archive_fixture.h"
#include "platform/ui.h"
#include "test_support.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/posix/pathmap.h"

#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>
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

// How a run is driven beyond the welcome's answer.
struct drive_t {
    int welcome_answer = platform::id_yes;
    // The status window's Cancel: pressed as soon as the window is up and
    // the job can take it (natively Ctrl-C, once the patcher catches it).
    // Each Cancel question gets the next answer; after a No, Cancel is
    // pressed again, while answers remain, once `again_when` holds (say, the
    // performing pass has begun). No answers: Cancel is not pressed.
    std::vector<int> cancel_answers;
    std::function<bool()> again_when;
    // Called while each Cancel question is open, before it is answered: the
    // engine holds meanwhile.
    std::function<void(const std::string& question)> while_asked;
    // Forced mode with the product running: called once when the waiting
    // dialog is up. Natively the dialog is the line `waiting_text`; the
    // Windows dialog draws its text itself and is known by having no button.
    std::function<void()> on_waiting;
    std::string waiting_text;
    int limit_ms = 120000; // then the patcher is ended and the exit code is -1
    // A crash at this moment after the start (0: none): the patcher is
    // killed at once (TerminateProcess under Wine, SIGKILL natively) and
    // the outcome says so.
    int kill_after_ms = 0;
};

struct outcome_t {
    int exit_code = -1;
    std::string said;                           // every message ("caption: text"), in order
    std::vector<std::string> cancel_questions;  // the Cancel questions, in order
    bool waited = false;                        // the waiting dialog was up
    // Windows: the boxes that waited for an answer (natively an OK box
    // prints and goes on, and only questions wait).
    int boxes = 0;
    bool killed = false; // by kill_after_ms, while it still ran
};

#ifdef _WIN32
// Without a window manager Wine waits about two seconds at every window
// close for one to answer; a program whose windows Wine does not hand to a
// window manager closes them at once. (A virtual desktop would do too, but
// the patcher's windows must stay on the test's desktop, where EnumWindows
// finds them.) A setting of the program's name, in the test prefix's
// registry; Windows ignores it.
inline void close_windows_at_once(const std::string& exe)
{
    std::string key = "Software\\Wine\\AppDefaults\\" + exe.substr(exe.find_last_of("\\/") + 1) + "\\X11 Driver";
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExA(k, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2);
    RegCloseKey(k);
}

// The patcher's message boxes, read and answered through the window system:
// the welcome with its answer, the Cancel questions (Yes/No boxes owned by
// the status window) as `drive` says, the restart dialog with its later
// button, every other box with OK.
inline outcome_t run_patcher(const std::string& exe, const std::string& arguments, const std::string& start,
                             const drive_t& drive)
{
    outcome_t result;
    close_windows_at_once(exe);
    std::string line = "\"" + exe + "\" " + arguments;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    // What the patcher writes on its standard error (forced mode's words
    // where a box would wait) goes to a file beside the run, added to
    // `said` at its end.
    char err_name[MAX_PATH] = {}, temp[MAX_PATH] = {};
    GetTempPathA(sizeof temp, temp);
    GetTempFileNameA(temp, "err", 0, err_name);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE err = CreateFileA(err_name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (err != INVALID_HANDLE_VALUE) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdError = err;
    }
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, err != INVALID_HANDLE_VALUE, 0, nullptr,
                                  start.c_str(), &si, &pi);
    if (err != INVALID_HANDLE_VALUE)
        CloseHandle(err);
    auto add_errors = [&] {
        HANDLE f = CreateFileA(err_name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            char chunk[4096];
            DWORD n = 0;
            while (ReadFile(f, chunk, sizeof chunk, &n, nullptr) && n > 0)
                result.said.append(chunk, n);
            CloseHandle(f);
        }
        DeleteFileA(err_name);
    };
    if (!started) {
        add_errors();
        return result;
    }
    std::size_t asked = 0; // Cancel questions answered
    bool press_due = !drive.cancel_answers.empty();
    HWND waiting = nullptr;
    const DWORD began = GetTickCount();
    bool ended = false;
    while (GetTickCount() - began < static_cast<DWORD>(drive.limit_ms)) {
        if (WaitForSingleObject(pi.hProcess, drive.kill_after_ms ? 1 : 5) == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        if (drive.kill_after_ms && GetTickCount() - began >= static_cast<DWORD>(drive.kill_after_ms)) {
            result.killed = TerminateProcess(pi.hProcess, 99) != 0;
            WaitForSingleObject(pi.hProcess, INFINITE);
            ended = true;
            break;
        }
        if (press_due && (asked == 0 || !drive.again_when || drive.again_when())) {
            // A click: the press waits in the window's queue until the job's
            // pump takes it.
            if (HWND status = static_cast<HWND>(testing_support::find_status_window(pi.dwProcessId))) {
                PostMessageA(GetDlgItem(status, IDCANCEL), BM_CLICK, 0, 0);
                press_due = false;
            }
        }
        auto box = static_cast<HWND>(testing_support::find_process_dialog(pi.dwProcessId));
        if (!box)
            continue;
        if (!FindWindowExA(box, nullptr, "Button", nullptr)) {
            // The waiting dialog closes by itself.
            if (box != waiting) {
                waiting = box;
                result.waited = true;
                if (drive.on_waiting)
                    drive.on_waiting();
            }
            continue;
        }
        std::string text = testing_support::dialog_text(box);
        ++result.boxes;
        // With its caption as the terminal shows it.
        char caption[256] = {};
        GetWindowTextA(box, caption, sizeof caption);
        result.said += (*caption ? std::string(caption) + ": " : std::string()) + text + "\n";
        HWND owner = GetWindow(box, GW_OWNER);
        bool cancel_question = GetDlgItem(box, IDNO) && owner && GetDlgItem(owner, 1016) &&
                               asked < drive.cancel_answers.size();
        int answer = IDOK;
        if (cancel_question) {
            result.cancel_questions.push_back(text);
            if (drive.while_asked)
                drive.while_asked(text);
            answer = drive.cancel_answers[asked++];
            press_due = answer == platform::id_no && asked < drive.cancel_answers.size();
        } else if (GetDlgItem(box, IDYES)) {
            answer = drive.welcome_answer;
        } else if (GetDlgItem(box, platform::id_restart_later)) {
            answer = platform::id_restart_later;
        }
        PostMessageA(box, WM_COMMAND, static_cast<WPARAM>(answer), 0);
        for (int i = 0; i < 100 && IsWindow(box) && IsWindowVisible(box); ++i)
            Sleep(20);
    }
    DWORD code = 0;
    if (ended || WaitForSingleObject(pi.hProcess, 1000) == WAIT_OBJECT_0) {
        if (GetExitCodeProcess(pi.hProcess, &code))
            result.exit_code = static_cast<int>(code);
    } else {
        TerminateProcess(pi.hProcess, 99);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    add_errors();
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

// Whether the process catches SIGINT: the terminal's Cancel is live (the
// job's pump has set its handler; before it, Ctrl-C ends the patcher).
inline bool catches_sigint(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    return false;
}

// The terminal's message boxes: the answers go to standard input as each
// question is put, the same ones the Windows driver gives; Cancel is Ctrl-C.
inline outcome_t run_patcher(const std::string& exe, const std::string& arguments, const std::string& start,
                             const drive_t& drive)
{
    outcome_t result;
    auto host = [](const std::string& p) {
        auto h = platform::posix::to_host(p);
        return h ? h->path : p;
    };
    // The words as a shell would split them, but no shell in between: the
    // process is the patcher from the start (a shell catches SIGINT too).
    wordexp_t words{};
    if (wordexp((shell_quote(host(exe)) + " " + arguments).c_str(), &words, WRDE_NOCMD) != 0)
        return result;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        wordfree(&words);
        return result;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        wordfree(&words);
        return result;
    }
    std::string directory = host(start);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // Ctrl-C as on a terminal, also when the test runs in the background.
        signal(SIGINT, SIG_DFL);
        if (chdir(directory.c_str()) == 0)
            execv(words.we_wordv[0], words.we_wordv);
        _exit(127);
    }
    wordfree(&words);
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return result;
    }
    auto answer = [&](const char* word) {
        std::string a = std::string(word) + "\n";
        (void)!write(in[1], a.data(), a.size());
    };
    std::size_t asked = 0, scanned = 0;
    bool press_due = !drive.cancel_answers.empty(), pressed = false;
    const auto began = std::chrono::steady_clock::now();
    const auto limit = began + std::chrono::milliseconds(drive.limit_ms);
    for (;;) {
        if (drive.kill_after_ms && std::chrono::steady_clock::now() >= began + std::chrono::milliseconds(drive.kill_after_ms)) {
            result.killed = kill(pid, SIGKILL) == 0;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int ready = poll(&p, 1, drive.kill_after_ms ? 1 : 2);
        if (ready > 0) {
            char chunk[4096];
            ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0)
                break; // the patcher has ended
            result.said.append(chunk, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            break;
        }
        if (!drive.waiting_text.empty() && !result.waited && result.said.find(drive.waiting_text) != std::string::npos) {
            result.waited = true;
            if (drive.on_waiting)
                drive.on_waiting();
        }
        if (press_due && catches_sigint(pid) && (asked == 0 || !drive.again_when || drive.again_when())) {
            kill(pid, SIGINT);
            press_due = false;
            pressed = true;
        }
        // The next prompt: the question is the line before it.
        static const char* const prompts[] = {"[y/n] ", "[ok/cancel] ", "[now/later] "};
        std::size_t at = std::string::npos;
        int which = 0;
        for (int i = 0; i < 3; ++i) {
            std::size_t f = result.said.find(prompts[i], scanned);
            if (f < at) {
                at = f;
                which = i;
            }
        }
        if (at == std::string::npos)
            continue;
        scanned = at + std::strlen(prompts[which]);
        if (which == 1) {
            answer("cancel"); // nothing here asks to try again
        } else if (which == 2) {
            answer("later");
        } else if (pressed) {
            // "text\n[y/n] ": the line that ends right before the prompt.
            std::size_t end = at > 0 ? at - 1 : 0;
            std::size_t from = end > 0 ? result.said.rfind('\n', end - 1) : std::string::npos;
            from = from == std::string::npos ? 0 : from + 1;
            std::string question = result.said.substr(from, end - from);
            result.cancel_questions.push_back(question);
            if (drive.while_asked)
                drive.while_asked(question);
            int a = drive.cancel_answers[asked++];
            answer(a == platform::id_yes ? "y" : "n");
            pressed = false;
            press_due = a == platform::id_no && asked < drive.cancel_answers.size();
        } else {
            answer(drive.welcome_answer == platform::id_yes ? "y" : "n");
        }
    }
    close(in[1]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
#endif

// The run with only the welcome to answer.
inline outcome_t run_patcher(const std::string& exe, const std::string& arguments, const std::string& start,
                             int welcome_answer)
{
    drive_t drive;
    drive.welcome_answer = welcome_answer;
    return run_patcher(exe, arguments, start, drive);
}

} // namespace e2e
