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

} // namespace patchkit

#define PATCHKIT_CONCAT2(a, b) a##b
#define PATCHKIT_CONCAT(a, b) PATCHKIT_CONCAT2(a, b)
#define PATCHKIT_COMMAND(name, usage, fn) \
    static const ::patchkit::registrar PATCHKIT_CONCAT(patchkit_command_, __LINE__)(name, usage, fn)
