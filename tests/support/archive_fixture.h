// Test helpers: the in-memory file, a ZIP writer for crafted archives, a
// fixed-code deflate writer, and small extraction shortcuts.
#pragma once

#include "archive/internal.h"
#include "fsutil/fsutil.h"
#include "platform/platform.h"
#include "memory_file.h"
#include "test_support.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace archive_test {

using testing_support::MemoryFile;

// Builds ZIP archives and deflate streams in memory and runs them through the extractor. A test
// fills zip_entry records, build_zip turns them into the bytes of an archive, and extract_zip
// writes those bytes to disk and calls archive::extract_archive on them. build_zip compresses
// nothing itself: an entry with a compressed method needs its packed bytes supplied, for example
// from fixed_stream or from a BitWriter driven by hand with fixed_symbol and fixed_match.
inline std::uint32_t crc32_of(std::string_view data)
{
    // The table is built on the first call and shared by later ones.
    static archive::crc_table_ptr table(archive::make_crc_table(0x04C11DB7u, 0));
    // CRC-32 as ZIP stores it starts from all ones and is inverted at the end; both steps happen
    // here, around update_crc.
    return ~archive::update_crc(0xFFFFFFFFu, data.data(), static_cast<std::int32_t>(data.size()), table.get());
}

// One archive member. The optional fields replace computed header values without touching the
// bytes written, so a header can be made to disagree with its data.
struct zip_entry {
    std::string name;
    std::string data;                 // the uncompressed bytes
    std::uint16_t method = 0;
    std::optional<std::string> packed; // the entry data as stored (default: data)
    std::uint16_t flags = 0;
    // An override goes into the local and the central record alike.
    std::optional<std::uint32_t> crc, uncompressed_size, compressed_size;
    // DOS time keeps seconds halved, so the low five bits hold 1 for 2 seconds.
    std::uint16_t time = 0x5821;      // 11:01:02
    std::uint16_t date = 0x5A21;      // 2025-01-01
    std::string extra;
    // Not copied from `extra`: the two records can carry different extra fields.
    std::optional<std::string> central_extra; // the central record's (default: none)
};

// Low byte first; bits above the sixteenth are dropped, so 70000 (0x11170) is written as 70 11.
inline void put16(std::string& s, std::uint32_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A ZIP archive of the entries (local headers, central directory, end
// record), after `prefix` (a stand-in for the patcher in front of it).
inline std::string build_zip(const std::vector<zip_entry>& entries, std::string prefix = "", bool central = true,
                             std::string comment = "")
{
    std::string out = prefix, cd;
    for (const auto& e : entries) {
        std::string packed = e.packed ? *e.packed : e.data;
        // Taken over the uncompressed data, even when `packed` holds something else.
        std::uint32_t crc = e.crc ? *e.crc : crc32_of(e.data);
        std::uint32_t usize = e.uncompressed_size ? *e.uncompressed_size : static_cast<std::uint32_t>(e.data.size());
        std::uint32_t csize = e.compressed_size ? *e.compressed_size : static_cast<std::uint32_t>(packed.size());
        // Offsets count from the end of the prefix: with a 100-byte prefix the first entry is
        // still at 0.
        std::uint32_t offset = static_cast<std::uint32_t>(out.size() - prefix.size());
        put32(out, 0x04034B50);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, e.time);
        put16(out, e.date);
        put32(out, crc);
        put32(out, csize);
        put32(out, usize);
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(e.extra.size()));
        out += e.name + e.extra + packed;
        // The central record is gathered in `cd` during the same pass, because the directory must
        // follow the last entry's data.
        put32(cd, 0x02014B50);
        put16(cd, 20);
        put16(cd, 20);
        put16(cd, e.flags);
        put16(cd, e.method);
        put16(cd, e.time);
        put16(cd, e.date);
        put32(cd, crc);
        put32(cd, csize);
        put32(cd, usize);
        put16(cd, static_cast<std::uint32_t>(e.name.size()));
        put16(cd, static_cast<std::uint32_t>(e.central_extra ? e.central_extra->size() : 0));
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, 0);
        put32(cd, offset);
        cd += e.name + e.central_extra.value_or("");
    }
    // Without the directory the result is the prefix and local entries alone, with no end record
    // either.
    if (!central)
        return out;
    // Must be taken before `cd` is appended, while `out` still ends where the directory begins.
    std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size() - prefix.size());
    out += cd;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(cd.size()));
    put32(out, cd_offset);
    put16(out, static_cast<std::uint32_t>(comment.size()));
    out += comment;
    return out;
}

// Writes deflate blocks bit by bit, least significant bit first.
class BitWriter {
public:
    // For header fields and extra bits; Huffman codes go through code(), which sends the bits in
    // the opposite order.
    void bits(std::uint32_t value, std::uint32_t n)
    {
        for (std::uint32_t i = 0; i < n; ++i)
            bit((value >> i) & 1);
    }
    // A Huffman code: most significant bit first.
    void code(std::uint32_t value, std::uint32_t n)
    {
        for (std::uint32_t i = n; i-- > 0;)
            bit((value >> i) & 1);
    }
    // Pads with zero bits to the next byte boundary; writes nothing when already on one.
    void align()
    {
        while (count_)
            bit(0);
    }
    void bytes(std::string_view s)
    {
        // Pending bits must be flushed first, or they would land after these bytes.
        align();
        out_ += s;
    }
    std::string finish()
    {
        align();
        return out_;
    }

private:
    // `b` must be 0 or 1. Between calls count_ stays within 0 to 7, and a full byte moves to out_
    // at once.
    void bit(std::uint32_t b)
    {
        cur_ |= b << count_;
        if (++count_ == 8) {
            out_ += static_cast<char>(cur_);
            cur_ = 0;
            count_ = 0;
        }
    }
    std::string out_;
    std::uint32_t cur_ = 0, count_ = 0;
};

// Fixed-code symbols.
inline void fixed_symbol(BitWriter& w, std::uint32_t sym)
{
    // The four ranges have code lengths 8, 9, 7 and 8. Symbol 200, for instance, becomes the
    // nine-bit code 0x190 + 56 = 0x1C8.
    if (sym < 144)
        w.code(0x30 + sym, 8);
    else if (sym < 256)
        w.code(0x190 + sym - 144, 9);
    else if (sym < 280)
        w.code(sym - 256, 7);
    else
        w.code(0xC0 + sym - 280, 8);
}

// Writes a back-reference as length symbol, length extra bits, distance code, distance extra bits.
// Length must be 3 to 258 and distance 1 to 32768; the table searches have no lower stop of their
// own.
inline void fixed_match(BitWriter& w, std::uint32_t length, std::uint32_t distance)
{
    static const std::uint16_t lbase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27,
                                            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const std::uint8_t lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const std::uint16_t dbase[30] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769,
                                            1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const std::uint8_t dextra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    int li = 28;
    // Finds the largest base not above the length: 12 gives index 8 (base 11), so symbol 265 and
    // one extra bit of value 1.
    while (lbase[li] > length)
        --li;
    if (length == 258)
        li = 28;
    else if (li == 28)
        li = 27;
    fixed_symbol(w, 257 + li);
    w.bits(length - lbase[li], lextra[li]);
    int di = 29;
    while (dbase[di] > distance)
        --di;
    // Distance codes are a plain five bits in a fixed block. Distance 6 gives code 4 (base 5) and
    // one extra bit of value 1.
    w.code(static_cast<std::uint32_t>(di), 5);
    w.bits(distance - dbase[di], dextra[di]);
}

// A final fixed-code block of the bytes as literals: a complete deflate stream.
inline std::string fixed_stream(std::string_view data)
{
    BitWriter w;
    // The final-block flag, then block type 1 in two bits, which selects the fixed codes.
    w.bits(1, 1);
    w.bits(1, 2);
    // The cast keeps bytes from 0x80 up in 128 to 255 where char is signed.
    for (char c : data)
        fixed_symbol(w, static_cast<unsigned char>(c));
    // End of block, required even for empty data, whose whole stream is then the bytes 03 00.
    fixed_symbol(w, 256);
    return w.finish();
}

// Extracts `zip` (written to a file in `dir`) with the pattern into dir\out.
inline std::uint32_t extract_zip(const testing_support::TempDir& dir, const std::string& zip, std::string pattern = "",
                                 std::uint32_t flags = archive::copy_recurse | archive::copy_from_archive,
                                 archive::extract_callback_t callback = nullptr, void* user = nullptr,
                                 std::uint32_t perform = 1, std::string out = "out",
                                 const archive::extract_links_t& links = {})
{
    std::string file = dir.write("archive.zip", zip);
    std::string dest = dir / out;
    platform::files().create_directory(dest);
    // The pattern travels as a further path component behind the archive's own name; an empty one
    // passes the archive path alone.
    std::string source = pattern.empty() ? file : file + "\\" + pattern;
    return archive::extract_archive(source.c_str(), dest.c_str(), flags, nullptr, callback, user, perform, 0, links);
}

// Every file and directory below `dir`, relative, directories with a
// trailing backslash, in sorted order.
std::vector<std::string> list_tree(const std::string& dir);

} // namespace archive_test
