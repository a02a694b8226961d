// patchkit's commands. Each command file registers its commands with
// PATCHKIT_COMMAND; main() dispatches on the first argument.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace patchkit {

using args_t = std::span<const std::string>;
// Runs one command with the arguments after its name; returns the exit code.
using command_fn = int (*)(args_t args);

struct registrar {
    registrar(const char* name, const char* usage, command_fn run);
};

// Prints "patchkit: MESSAGE" on standard error and returns `code`.
int fail(int code, std::string_view message);

// A path argument in its Windows form (a host path becomes its Z: form on
// Linux); messages keep the form the user typed.
std::string windows_path(const std::string& arg);

// Helpers that one command lends another.
// A value written as an LDL literal (cmd_ldl.cpp).
std::string ldl_literal(std::string_view value);
// Checks the language files of the scripts in DIR (a Windows path) as setup
// reads them, naming DIR as `shown`; 0 when setup takes every one of them.
// `show_present` also lists the optional texts found (cmd_ldl.cpp).
int check_texts(const std::string& dir, const std::string& shown, bool show_present);
// Every entry of a plain ZIP reads back, problems on standard error (cmd_archive.cpp).
bool payload_passes_check(const std::string& path, const std::string& shown);
// Binds PAYLOAD to PATCHER as OUT (Windows paths), replacing OUT when
// `replace`; 0, or the exit code after the message on standard error
// naming the files as shown (cmd_bind.cpp).
int bind_payload(const std::string& patcher, const std::string& payload, const std::string& out, bool replace,
                 const std::string& patcher_shown, const std::string& payload_shown, const std::string& out_shown);

// Whether a bound patcher is signed and whether its signature covers its
// whole archive (signing.cpp); `offset` is the bound archive's, 0 for none.
// Empty text for a file that is neither a PE nor an ELF program.
struct signature_report_t {
    enum kind_t { none, not_applicable, unsigned_pe, covers, not_covered } kind = none;
    std::string text;
};
signature_report_t signature_report(const std::string& path, std::uint32_t offset);

} // namespace patchkit

#define PATCHKIT_CONCAT2(a, b) a##b
#define PATCHKIT_CONCAT(a, b) PATCHKIT_CONCAT2(a, b)
#define PATCHKIT_COMMAND(name, usage, fn) \
    static const ::patchkit::registrar PATCHKIT_CONCAT(patchkit_command_, __LINE__)(name, usage, fn)
