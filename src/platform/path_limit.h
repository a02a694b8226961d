// The path limit of the design: path and name buffers hold 260 bytes, so a
// path (or a name, or a text of the same buffers) has at most 259
// characters. An over-long result is refused, never cut or overflowed.
#pragma once

#include <cstddef>

namespace platform {

// The bytes of one path buffer, its terminating NUL included.
inline constexpr std::size_t path_buffer_size = 260;
// The longest path such a buffer holds.
inline constexpr std::size_t max_path_chars = path_buffer_size - 1;

} // namespace platform
