// Shell links (".lnk") in the published binary shell-link format: the
// header, the link target's item list, the link information and the
// strings. The posix personality writes and reads its links with it; the
// Windows build has it too, so that its tests can hold it against the
// shell's own link object, and patchkit can show a link on either system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What a link holds, in the ANSI code page. A field that is none or empty
// is not stored, and reads back as none.
struct shell_link_t {
    std::string target;
    std::optional<std::string> arguments;
    std::optional<std::string> working_directory;
    std::optional<std::string> description;
    std::optional<std::string> icon_file;
    std::int32_t icon_index = 0;
};

// Strings of a link hold at most this many characters (the format's
// 16-bit counts); the writer refuses longer ones.
inline constexpr std::size_t shell_link_max_string = 0xFFFF;

// The bytes of a link to `link.target`; `drive_type` (platform::drive_*)
// is recorded for a target on a drive letter. None when a string is too
// long for the format.
std::optional<std::string> encode_shell_link(const shell_link_t& link, std::uint32_t drive_type);

// Reads a link's fields from its bytes. Any bytes are safe: nothing outside
// them is read. False, with the reason in `why` when given, for bytes that
// are no shell link or are cut short.
bool decode_shell_link(std::string_view bytes, shell_link_t& out, std::string* why = nullptr);

} // namespace platform
