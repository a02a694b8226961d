/*
 * Keeps the offset of an appended archive inside the executable's own header, in four
 * little-endian bytes. field_position recognises the header and gives the place of those bytes;
 * executable_format reports only the kind, while find_bound_archive goes on to read or overwrite
 * them. Binding records the current file size, so it must happen before the archive is appended.
 */
#include "driver/driver.h"

#include "platform/platform.h"

#include <cstring>

namespace driver {
namespace {

std::uint32_t le32(const unsigned char* p)
{
    // Each byte is widened before its shift, so a high top byte cannot reach an int's sign bit.
    // Bytes 50 45 00 00 give 0x00004550.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool read_exact(platform::File& f, void* buffer, std::uint32_t n)
{
    std::uint32_t got = 0;
    // A short read counts as failure, so callers never look at a partly filled buffer.
    return f.read(buffer, n, got) && got == n;
}

// Where the offset field lives in this executable, or -1 when the file is
// neither a PE nor an ELF executable.
std::int64_t field_position(platform::File& f, executable_format_t* format = nullptr)
{
    unsigned char head[64];
    if (!read_exact(f, head, sizeof head))
        return -1;
    if (head[0] == 'M' && head[1] == 'Z') {
        std::uint32_t pe = le32(head + 60);
        unsigned char sig[4];
        if (f.seek(pe, platform::seek_begin) != pe || !read_exact(f, sig, 4) || le32(sig) != 0x00004550u)
            return -1;
        if (format)
            *format = format_pe;
        // With the signature at 0x80 the field is at 0x88.
        return static_cast<std::int64_t>(pe) + 8; // over signature, machine and section count
    }
    if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
        if (format)
            *format = format_elf;
        return 12;
    }
    return -1;
}

} // namespace

executable_format_t executable_format(std::string_view path)
{
    platform::file_ptr f = platform::files().open(path, platform::access_read, platform::share_read, platform::open_existing);
    executable_format_t format = format_none;
    if (!f || field_position(*f, &format) < 0)
        return format_none;
    return format;
}

std::uint32_t find_bound_archive(std::string_view path, int mode)
{
    bool bind = mode != bound_read;
    platform::file_ptr f =
        bind ? platform::files().open(path, platform::access_read_write, platform::share_none, platform::open_existing)
             : platform::files().open(path, platform::access_read, platform::share_read, platform::open_existing);
    if (!f)
        return 0;
    std::int64_t at = field_position(*f);
    if (at < 0)
        return 0;
    std::int64_t size = f->size();
    if (size < 0)
        return 0;
    auto size32 = static_cast<std::uint32_t>(size); // files of 4 GiB are outside the format
    // field_position leaves the file positioned after the bytes it checked, hence this seek.
    if (f->seek(at, platform::seek_begin) != at)
        return 0;
    unsigned char field[4];
    if (!bind) {
        if (!read_exact(*f, field, 4))
            return 0;
        std::uint32_t v = le32(field);
        // An unbound PE still holds its link time here: 0x5F000000 exceeds the size of a
        // 5,000,000-byte file, so the result is 0.
        return v <= size32 ? v : 0;
    }
    put_le32(field, size32);
    std::uint32_t put = 0;
    return (f->write(field, 4, put) && put == 4) ? 1 : 0;
}

} // namespace driver
