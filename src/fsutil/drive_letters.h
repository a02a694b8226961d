// Private to fsutil: the per-letter caches' slot of a drive letter.
#pragma once

namespace fsutil::detail {

// A to Z and a to z give 0 to 25; anything else uses no slot.
inline int letter_slot(char c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    return -1;
}

void reset_drive_type_cache();

} // namespace fsutil::detail
