// Private to fsutil: the per-letter caches' slot of a drive letter.
#pragma once

#include "platform/nocase.h"

namespace fsutil::detail {

// A to Z and a to z give 0 to 25; anything else uses no slot.
inline int letter_slot(char c)
{
    char u = platform::fold_case(c);
    return u >= 'A' && u <= 'Z' ? u - 'A' : -1;
}

void reset_drive_type_cache();

} // namespace fsutil::detail
