#include "archive/archive.h"

#include <cstdio>

namespace archive {
namespace {

constexpr std::uint32_t priority[] = {11, 2, 1, 6, 12, 7, 4, 5, 13, 3, 9, 8};

} // namespace

archive_status_t combine_status(std::uint32_t a, std::uint32_t b)
{
    for (std::uint32_t code : priority)
        if (code == a || code == b)
            return static_cast<archive_status_t>(code);
    return ok;
}

const char* status_name(std::uint32_t status)
{
    switch (status) {
    case ok: return "ok";
    case no_memory: return "no_memory";
    case no_archive: return "no_archive";
    case cannot_write: return "cannot_write";
    case read_error: return "read_error";
    case crc_mismatch: return "crc_mismatch";
    case bad_archive: return "bad_archive";
    case replaced: return "replaced";
    case replace_at_restart: return "replace_at_restart";
    case cancelled: return "cancelled";
    case skipped: return "skipped";
    }
    static thread_local char text[24];
    std::snprintf(text, sizeof text, "status %u", static_cast<unsigned>(status));
    return text;
}

} // namespace archive
