// The version resource of a PE file, read from the file itself: PE header,
// resource data directory, the three levels type / name / language, the
// data entry, and the fixed file information at the start of the block.
#include "platform/version.h"

#include <cstring>

namespace platform {
namespace {

constexpr std::uint32_t rt_version = 16;
constexpr std::uint32_t vs_version_info = 1;
constexpr std::uint32_t fixed_info_size = 52;
// A version resource larger than this is not one.
constexpr std::uint32_t max_block = 1u << 20;

// Lets Reader parse an image held in memory. It keeps a pointer and copies nothing, so the buffer
// must outlive it.
class MemorySource final : public ByteSource {
public:
    MemorySource(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t offset, void* buffer, std::uint32_t n) override
    {
        // Comparing n with the space left, rather than offset + n with the size, avoids a sum that
        // could wrap.
        if (offset > size_ || n > size_ - offset)
            return false;
        std::memcpy(buffer, data_ + offset, n);
        return true;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
};

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The part of a section header needed to turn an RVA into a file offset.
struct section_t {
    std::uint32_t va, raw_size, raw_ptr;
};

// Walks from the DOS header to the fixed version data. It is good for a single run, because run
// appends to sections_ and never resets count_; pe_file_version makes a new one for each call.
class Reader {
public:
    explicit Reader(ByteSource& src) : src_(src) {}

    // Any failed read or check ends with false. Only the last step, read_fixed_info, writes to
    // out, so a failure leaves the caller's value as it was.
    bool run(file_version_t& out)
    {
        unsigned char dos[64];
        if (!src_.read_at(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
            return false;
        std::uint64_t pe = u32(dos + 0x3C);
        unsigned char coff[24];
        if (!src_.read_at(pe, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0)
            return false;
        // Offsets in coff count from the "PE" signature, which takes the first 4 of its 24 bytes;
        // the optional header follows directly.
        std::uint32_t sections = u16(coff + 6);
        std::uint32_t opt_size = u16(coff + 20);
        std::uint64_t opt = pe + 24;
        unsigned char magic[2];
        if (!src_.read_at(opt, magic, 2))
            return false;
        // Both are offsets within the optional header. They differ by format because PE32+ has
        // wider fields before them.
        std::uint32_t dirs_at, count_at;
        switch (u16(magic)) {
        case 0x10B: count_at = 92, dirs_at = 96; break;   // PE32
        case 0x20B: count_at = 108, dirs_at = 112; break; // PE32+
        default: return false;
        }
        unsigned char count[4], resdir[8];
        // The resource directory has index 2, so at least three directories of 8 bytes must be
        // declared and must fit in the optional header.
        if (opt_size < dirs_at + 3 * 8 || !src_.read_at(opt + count_at, count, 4) || u32(count) < 3 ||
            !src_.read_at(opt + dirs_at + 2 * 8, resdir, 8))
            return false;
        // The header's stated size, not its format, decides where the section table starts.
        std::uint64_t table = opt + opt_size;
        // The limit of 96 is the size of sections_; sections beyond it are left out, and an RVA
        // inside them won't resolve.
        for (std::uint32_t i = 0; i < sections && i < 96; ++i) {
            unsigned char s[40];
            if (!src_.read_at(table + 40ull * i, s, sizeof s))
                return false;
            sections_[count_] = {u32(s + 12), u32(s + 16), u32(s + 20)};
            ++count_;
        }
        std::uint32_t res_rva = u32(resdir);
        if (res_rva == 0)
            return false;
        // Levels: type RT_VERSION, name VS_VERSION_INFO, then a language.
        std::uint32_t entry = 0;
        // The high bit of an entry means that it leads to another directory. It must be set on the
        // first two levels and clear on the third, where the offset leads to the data entry. The
        // offsets count from the start of the resource directory, hence the mask.
        if (!find_entry(res_rva, 0, rt_version, true, entry) || !(entry & 0x80000000u))
            return false;
        if (!find_entry(res_rva, entry & 0x7FFFFFFFu, vs_version_info, true, entry) || !(entry & 0x80000000u))
            return false;
        if (!find_entry(res_rva, entry & 0x7FFFFFFFu, 0, false, entry) || (entry & 0x80000000u))
            return false;
        unsigned char data_entry[16];
        if (!read_rva(res_rva, entry, data_entry, sizeof data_entry))
            return false;
        // Unlike the offsets before it, the block's address is a full RVA, so read_fixed_info uses
        // it as the base and not res_rva.
        std::uint32_t block_rva = u32(data_entry), block_size = u32(data_entry + 4);
        return read_fixed_info(block_rva, block_size, out);
    }

private:
    // File offset of `n` bytes at an RVA, all inside one section's raw data.
    bool rva_to_offset(std::uint64_t rva, std::uint32_t n, std::uint64_t& offset) const
    {
        for (std::uint32_t i = 0; i < count_; ++i) {
            const section_t& s = sections_[i];
            // Written with subtractions so that nothing wraps. With va 0x1000 and raw_size 0x200,
            // RVA 0x11F0 leaves 16 bytes: a read of 16 passes and one of 17 is refused.
            if (rva >= s.va && rva - s.va < s.raw_size && n <= s.raw_size - (rva - s.va)) {
                offset = s.raw_ptr + (rva - s.va);
                return true;
            }
        }
        return false;
    }

    // The sum is made in 64 bits, so a large offset from the file can't wrap round to a low
    // address.
    bool read_rva(std::uint64_t base, std::uint64_t rel, void* buffer, std::uint32_t n)
    {
        std::uint64_t offset;
        return rva_to_offset(base + rel, n, offset) && src_.read_at(offset, buffer, n);
    }

    // The entry with the given id in the directory at `dir` (relative to the
    // resource section), or with `exact` false the language entry that the
    // system takes: neutral first, else the first one.
    bool find_entry(std::uint32_t res_rva, std::uint32_t dir, std::uint32_t id, bool exact, std::uint32_t& out)
    {
        unsigned char head[16];
        if (!read_rva(res_rva, dir, head, sizeof head))
            return false;
        // Entries with a string name come before those with a number, so the loop starts after the
        // named ones.
        std::uint32_t named = u16(head + 12), ids = u16(head + 14);
        bool found = false;
        for (std::uint32_t i = 0; i < ids; ++i) {
            unsigned char e[8];
            if (!read_rva(res_rva, dir + 16ull + 8ull * (named + i), e, sizeof e))
                return false;
            std::uint32_t name = u32(e);
            if (name & 0x80000000u)
                continue;
            // For languages the id is 0, the neutral one. With entries 1033 and 0, the first is
            // taken for the moment and then replaced by the second, which ends the search.
            if (name == id || (!exact && !found)) {
                out = u32(e + 4);
                found = true;
                if (name == id)
                    return true;
            }
        }
        return found && !exact;
    }

    bool read_fixed_info(std::uint32_t rva, std::uint32_t size, file_version_t& out)
    {
        // Six bytes hold the three 16-bit fields that open the block: its length, the value's
        // length and a type.
        if (size < 6 || size > max_block)
            return false;
        unsigned char head[6];
        if (!read_rva(rva, 0, head, sizeof head))
            return false;
        std::uint32_t length = u16(head), value_length = u16(head + 2);
        // The block's own length may only narrow the size from the data entry, never widen it.
        if (length > size)
            length = size;
        if (value_length < fixed_info_size)
            return false;
        // The key "VS_VERSION_INFO" in UTF-16 with its terminator, then
        // padding to a 32-bit boundary.
        std::uint32_t pos = 6;
        // The key's text isn't compared; the loop only looks for its terminator, and length bounds
        // it when there is none.
        for (;;) {
            unsigned char c[2];
            if (pos + 2 > length || !read_rva(rva, pos, c, 2))
                return false;
            pos += 2;
            if (u16(c) == 0)
                break;
        }
        // The 15 letters and the terminator take 32 bytes, so pos is 38 here and is rounded up to
        // 40.
        pos = (pos + 3) & ~3u;
        unsigned char fixed[fixed_info_size];
        if (pos + fixed_info_size > length || !read_rva(rva, pos, fixed, sizeof fixed))
            return false;
        out.ms = u32(fixed + 8);
        out.ls = u32(fixed + 12);
        return true;
    }

    ByteSource& src_;
    section_t sections_[96] = {};
    std::uint32_t count_ = 0;
};

} // namespace

bool pe_file_version(ByteSource& source, file_version_t& out) { return Reader(source).run(out); }

// Same result for an image in memory; the source lives only for this call.
bool pe_file_version(const void* data, std::size_t size, file_version_t& out)
{
    MemorySource src(data, size);
    return pe_file_version(src, out);
}

} // namespace platform
