/*
 * Finds and stores the offset of an archive appended to an executable, inside a header field of
 * that executable, and reads a PE file's certificate table entry. Both jobs, and the format query,
 * first go through field_position, which recognises the format and yields the field's place. Each
 * public call opens the file afresh and shares no state with the others. A file that can't be
 * opened, read or recognised gives the empty answer: format_none, an absent table or 0.
 */
#include "driver/driver.h"

#include "platform/platform.h"

#include <cstring>

namespace driver {
namespace {

std::uint32_t le32(const unsigned char* p)
{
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
    // A short read counts as failure, so callers never decode bytes the file didn't supply.
    std::uint32_t got = 0;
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
        // Bytes 60 to 63 of the DOS header hold the PE header's file offset; with 0x80 there, the
        // returned field position is 0x88.
        std::uint32_t pe = le32(head + 60);
        unsigned char sig[4];
        if (f.seek(pe, platform::seek_begin) != pe || !read_exact(f, sig, 4) || le32(sig) != 0x00004550u)
            return -1;
        if (format)
            *format = format_pe;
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

certificate_table_t certificate_table(std::string_view path)
{
    certificate_table_t table;
    platform::file_ptr f = platform::files().open(path, platform::access_read, platform::share_read, platform::open_existing);
    executable_format_t format = format_none;
    if (!f)
        return table;
    std::int64_t at = field_position(*f, &format);
    if (at < 0 || format != format_pe)
        return table;
    // The COFF header (20 bytes from the signature's end) names the optional
    // header's size; the directory's place in it depends on PE32 or PE32+.
    std::int64_t coff = at - 4;
    unsigned char head[20];
    if (f->seek(coff, platform::seek_begin) != coff || !read_exact(*f, head, sizeof head))
        return table;
    std::uint32_t optional_size = static_cast<std::uint32_t>(head[16] | head[17] << 8);
    unsigned char opt[240] = {};
    // 240 bytes hold a PE32+ optional header with its usual 16 directories (112 + 16 * 8). A
    // larger header is cut, a smaller one read only to its stated size.
    std::uint32_t want = optional_size < sizeof opt ? optional_size : sizeof opt;
    if (want < 2 || !read_exact(*f, opt, want))
        return table;
    std::uint32_t magic = static_cast<std::uint32_t>(opt[0] | opt[1] << 8);
    std::uint32_t count_at = magic == 0x20b ? 108 : magic == 0x10b ? 92 : 0;
    if (count_at == 0 || want < count_at + 4)
        return table;
    constexpr std::uint32_t security_entry = 4;
    // The directories follow the 4-byte count: entry 4 lies at 108 + 4 + 32 = 144 in PE32+, at 92
    // + 4 + 32 = 128 in PE32.
    std::uint32_t entry_at = count_at + 4 + 8 * security_entry;
    // The count must exceed 4 for entry 4 to exist, and its 8 bytes must lie within what was read.
    if (le32(opt + count_at) <= security_entry || want < entry_at + 8)
        return table;
    table.offset = le32(opt + entry_at); // a file offset, not an address
    table.size = le32(opt + entry_at + 4);
    table.present = table.offset != 0 && table.size != 0;
    if (!table.present)
        table.offset = table.size = 0;
    return table;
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
    // field_position leaves the file position behind the bytes it examined, so both modes must
    // seek back to the field.
    if (f->seek(at, platform::seek_begin) != at)
        return 0;
    unsigned char field[4];
    if (!bind) {
        if (!read_exact(*f, field, 4))
            return 0;
        std::uint32_t v = le32(field);
        // A value past the end can't be an offset into this file and reads as none. Equality
        // passes: it is the state right after binding, before anything is appended.
        return v <= size32 ? v : 0;
    }
    // The field is overwritten in place, so the length stays the same and the stored size is where
    // the next appended byte lands. Binding therefore has to come before appending.
    put_le32(field, size32);
    std::uint32_t put = 0;
    return (f->write(field, 4, put) && put == 4) ? 1 : 0;
}

} // namespace driver
