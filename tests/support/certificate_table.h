// A certificate table after a bound patcher's archive, laid out as a
// signing tool appends one (padding to 8 bytes, a WIN_CERTIFICATE record,
// the optional header's security directory pointing at it), with bytes in
// place of a real signature: the patcher and the author's checks judge the
// layout, never the signature itself.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

inline std::uint32_t get_le32(const std::string& s, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

inline void put_le32(std::string& s, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}

// Where the security directory entry of the PE image `s` lies, or 0 when it
// has none (not a PE32 or PE32+ image, or too few directories).
inline std::size_t security_directory_at(const std::string& s)
{
    if (s.size() < 64 || s[0] != 'M' || s[1] != 'Z')
        return 0;
    std::size_t pe = get_le32(s, 60), opt = pe + 24;
    if (opt + 2 > s.size())
        return 0;
    unsigned magic = static_cast<unsigned char>(s[opt]) | static_cast<unsigned char>(s[opt + 1]) << 8;
    std::size_t count_at = opt + (magic == 0x20b ? 108 : 92);
    if (count_at + 4 > s.size() || get_le32(s, count_at) < 5 || count_at + 4 + 5 * 8 > s.size())
        return 0;
    return count_at + 4 + 4 * 8;
}

// Appends a table of `body` bytes; a PE image's directory points at it (an
// ELF file has no such directory: the bytes only follow its archive).
// Returns the table's offset.
inline std::size_t append_certificate_table(std::string& s, std::size_t body = 1200)
{
    while (s.size() % 8)
        s += '\0';
    std::size_t at = s.size();
    std::string record(8 + body, '\x5a');
    put_le32(record, 0, static_cast<std::uint32_t>(record.size()));
    record[4] = 0x00, record[5] = 0x02; // revision 2.0
    record[6] = 0x02, record[7] = 0x00; // PKCS#7 signed data
    s += record;
    if (std::size_t dir = security_directory_at(s)) {
        put_le32(s, dir, static_cast<std::uint32_t>(at));
        put_le32(s, dir + 4, static_cast<std::uint32_t>(record.size()));
    }
    return at;
}

} // namespace testing_support
