/*
 * Converts a shell_link_t to and from the bytes of a Windows link file, wholly in memory. Encoding
 * appends to one Writer in the order the format fixes: header, item list (drive paths only), link
 * information, strings; a block's size is patched in once the block is complete. Decoding walks
 * the same order with a Reader that does not check its own reads, so has() must come before them.
 * The target is taken from the link information first and from the item list only when that gives
 * none.
 */
#include "platform/shell_link.h"

#include "platform/codepage.h"

#include <cstring>
#include <vector>

namespace platform {
namespace {

// Header flags.
enum : std::uint32_t {
    // The optional parts carry no tag of their own: a bit set without its part, or a part without
    // its bit, would shift everything read after it.
    has_id_list = 0x01,
    has_link_info = 0x02,
    has_name = 0x04,
    has_relative_path = 0x08,
    has_working_dir = 0x10,
    has_arguments = 0x20,
    has_icon_location = 0x40,
    // Governs the counted strings after the link information; the paths inside that block follow
    // its own header size instead.
    is_unicode = 0x80,
};
// Link information flags.
enum : std::uint32_t { volume_id_and_local_base_path = 1, common_network_relative_link = 2 };

constexpr std::uint32_t header_size = 0x4C;
constexpr unsigned char link_clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// The shell's "My Computer" folder, the root of a drive path's item list.
constexpr unsigned char my_computer_clsid[16] = {0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10,
                                                 0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
constexpr std::uint32_t sw_shownormal = 1;

// A growing little-endian buffer. The patch methods overwrite bytes that were already written as
// placeholders, so their offset must lie inside the buffer.
class Writer {
public:
    void u8(unsigned v) { out_.push_back(static_cast<char>(v & 0xFF)); }
    void u16(unsigned v)
    {
        u8(v);
        u8(v >> 8);
    }
    void u32(std::uint32_t v)
    {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void bytes(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
    void text(std::string_view s) { out_.append(s); }
    void zeros(std::size_t n) { out_.append(n, '\0'); }
    void patch_u16(std::size_t at, unsigned v)
    {
        out_[at] = static_cast<char>(v & 0xFF);
        out_[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
    void patch_u32(std::size_t at, std::uint32_t v)
    {
        patch_u16(at, v & 0xFFFF);
        patch_u16(at + 2, v >> 16);
    }
    std::size_t size() const { return out_.size(); }
    std::string& str() { return out_; }

private:
    std::string out_;
};

// The backslash is required, so "C:" and "C:a.exe" do not count. id_list relies on this when it
// takes the first three characters as the drive.
bool is_drive_path(std::string_view p)
{
    return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
           p[2] == '\\';
}
bool is_unc_path(std::string_view p) { return p.size() > 2 && p[0] == '\\' && p[1] == '\\'; }

// Empty parts are dropped, so a doubled or trailing backslash makes no item. The views point into
// the caller's text and must not outlive it.
std::vector<std::string_view> components(std::string_view rest)
{
    std::vector<std::string_view> out;
    while (!rest.empty()) {
        std::size_t bs = rest.find('\\');
        std::string_view c = rest.substr(0, bs);
        if (!c.empty())
            out.push_back(c);
        if (bs == std::string_view::npos)
            break;
        rest.remove_prefix(bs + 1);
    }
    return out;
}

// One file-entry item: the name in the code page, then the extension block
// that holds it in UTF-16 (the form the shell has written since its early
// versions, which every reader of the format knows).
void file_entry_item(Writer& w, std::string_view name, bool directory)
{
    // The fields before the name take 2 + 1 + 1 + 4 + 4 + 2 = 14 bytes, the offset at which
    // target_from_id_list looks for it.
    std::size_t start = w.size();
    w.u16(0); // size, patched below
    w.u8(directory ? 0x31 : 0x32);
    w.u8(0);
    w.u32(0); // file size
    w.u32(0); // modification time (DOS form), unknown
    w.u16(directory ? 0x10 : 0);
    w.text(name);
    w.u8(0);
    // Keeps the extension block at an even offset: the name "ab" ends at 14 + 2 + 1 = 17, and one
    // more zero makes it 18.
    if ((w.size() - start) % 2)
        w.u8(0);
    std::size_t ext = w.size();
    std::u16string wide = utf16_from_ansi(name);
    w.u16(0); // extension size, patched below
    w.u16(3); // version
    w.u32(0xBEEF0004);
    w.u32(0); // creation time (DOS form)
    w.u32(0); // access time (DOS form)
    w.u16(0x14);
    w.u16(0); // no localised name
    for (char16_t c : wide)
        w.u16(c);
    w.u16(0);
    // The item's last word is the extension block's offset from the item's start, by which a
    // reader finds the block without measuring the name. For "ab" it is 18, in an item of 46
    // bytes.
    w.u16(static_cast<unsigned>(ext - start));
    // This size takes in the trailing offset word, so it can only be patched after that word is
    // written.
    w.patch_u16(ext, static_cast<unsigned>(w.size() - ext));
    w.patch_u16(start, static_cast<unsigned>(w.size() - start));
}

// `target` must have passed is_drive_path. The list is the root folder, the drive, then one item
// for each path component.
void id_list(Writer& w, std::string_view target)
{
    std::size_t start = w.size();
    w.u16(0);
    w.u16(0x14);
    w.u8(0x1F);
    w.u8(0x50);
    w.bytes(my_computer_clsid, sizeof my_computer_clsid);
    // The drive item is 25 bytes (0x19): 2 of size, 1 of type, 3 of text such as "C:\" and 19
    // zeros.
    w.u16(0x19);
    w.u8(0x2F);
    w.text(target.substr(0, 3));
    w.zeros(0x19 - 3 - 3);
    auto parts = components(target.substr(3));
    // The last component is written as a file, those before it as directories. A bare "C:\" has no
    // components and ends at the drive item.
    for (std::size_t i = 0; i < parts.size(); ++i)
        file_entry_item(w, parts[i], i + 1 < parts.size());
    w.u16(0);
    // The list's size leaves out its own two bytes, unlike the size of an item, but counts the
    // closing zero word.
    w.patch_u16(start, static_cast<unsigned>(w.size() - start - 2));
}

// Offsets in the header count from the block's start; those inside the volume ID or network part
// count from that part's start.
void link_info(Writer& w, std::string_view target, std::uint32_t drive_type)
{
    std::size_t start = w.size();
    w.u32(0);    // size, patched below
    w.u32(0x1C); // header size: no UTF-16 paths
    if (is_unc_path(target)) {
        // \\server\share is the network name, the rest its suffix.
        std::size_t share_end = target.find('\\', 2);
        // The first search finds the end of the server, this one the end of the share:
        // "\\server\share\dir\a.exe" splits into "\\server\share" and "dir\a.exe".
        share_end = share_end == std::string_view::npos ? std::string_view::npos : target.find('\\', share_end + 1);
        std::string_view net = target.substr(0, share_end);
        std::string_view suffix = share_end == std::string_view::npos ? std::string_view() : target.substr(share_end + 1);
        w.u32(common_network_relative_link);
        w.u32(0);    // volume ID
        w.u32(0);    // local base path
        w.u32(0x1C); // common network relative link
        // The suffix follows the 28-byte header and the network part: for "\\server\share" (14
        // characters) that is 28 + 20 + 14 + 1 = 63.
        w.u32(static_cast<std::uint32_t>(0x1C + 0x14 + net.size() + 1));
        w.u32(static_cast<std::uint32_t>(0x14 + net.size() + 1));
        w.u32(0);    // flags: no device name, no provider
        w.u32(0x14); // net name
        w.u32(0);    // device name
        w.u32(0);    // provider type
        w.text(net);
        w.u8(0);
        w.text(suffix);
        w.u8(0);
    } else {
        w.u32(volume_id_and_local_base_path);
        w.u32(0x1C);
        // The path follows the header and the 17-byte volume ID, at 45. For "C:\a.exe" the empty
        // suffix then lies at 45 + 8 + 1 = 54.
        w.u32(0x1C + 0x11);
        w.u32(0);
        w.u32(static_cast<std::uint32_t>(0x1C + 0x11 + target.size() + 1));
        w.u32(0x11); // volume ID: size, drive type, serial, label offset, empty label
        w.u32(drive_type);
        w.u32(0);
        w.u32(0x10);
        w.u8(0);
        w.text(target);
        w.u8(0);
        w.u8(0); // empty common path suffix
    }
    w.patch_u32(start, static_cast<std::uint32_t>(w.size() - start));
}

// Skips the same strings for which encode_shell_link leaves the flag unset; the two conditions
// must stay alike. The count is in UTF-16 units and no terminator follows: "ab" takes 2 + 4 bytes.
void string_data(Writer& w, const std::optional<std::string>& s)
{
    if (!s || s->empty())
        return;
    std::u16string wide = utf16_from_ansi(*s);
    w.u16(static_cast<unsigned>(wide.size()));
    for (char16_t c : wide)
        w.u16(c);
}

// --- reading ---------------------------------------------------------------

class Reader {
public:
    explicit Reader(std::string_view b) : b_(b) {}
    // Compares by subtraction, so that a large `n` cannot wrap round. u16, u32 and take rely on
    // the caller having asked here first.
    bool has(std::size_t n) const { return pos_ <= b_.size() && b_.size() - pos_ >= n; }
    std::uint32_t u16()
    {
        std::uint32_t v = static_cast<unsigned char>(b_[pos_]) | (static_cast<unsigned char>(b_[pos_ + 1]) << 8);
        pos_ += 2;
        return v;
    }
    std::uint32_t u32()
    {
        // Read in its own statement, because the order of two u16() calls within one expression is
        // not fixed.
        std::uint32_t lo = u16();
        return lo | (u16() << 16);
    }
    std::size_t pos() const { return pos_; }
    void skip(std::size_t n) { pos_ += n; }
    std::string_view take(std::size_t n)
    {
        std::string_view s = b_.substr(pos_, n);
        pos_ += n;
        return s;
    }

private:
    std::string_view b_;
    std::size_t pos_ = 0;
};

// Gives 0 when the four bytes do not all lie inside `b`, which the callers treat as a field that
// is absent.
std::uint32_t le32(std::string_view b, std::size_t at)
{
    if (at + 4 > b.size())
        return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// A NUL-terminated string at `offset` inside `block`; none when it runs out.
std::optional<std::string> c_string(std::string_view block, std::uint32_t offset)
{
    if (offset >= block.size())
        return std::nullopt;
    std::size_t end = block.find('\0', offset);
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(block.substr(offset, end - offset));
}
// As c_string, for UTF-16 text returned in the code page; a single byte left at the end is
// ignored.
std::optional<std::string> wide_c_string(std::string_view block, std::uint32_t offset)
{
    std::u16string wide;
    for (std::size_t at = offset; at + 1 < block.size(); at += 2) {
        char16_t c = static_cast<char16_t>(static_cast<unsigned char>(block[at]) |
                                           (static_cast<unsigned char>(block[at + 1]) << 8));
        if (c == 0)
            return ansi_from_utf16(wide);
        wide.push_back(c);
    }
    return std::nullopt;
}

// Puts in a backslash only where the base lacks one: "C:\" and "Games" give "C:\Games". An empty
// base gets none.
std::string join(std::string base, std::string_view suffix)
{
    if (suffix.empty())
        return base;
    if (!base.empty() && base.back() != '\\')
        base += '\\';
    return base + std::string(suffix);
}

bool target_from_link_info(std::string_view info, std::string& target)
{
    // 0x1C bytes hold the seven fields that each such block has, so the reads below stay inside
    // it.
    if (info.size() < 0x1C)
        return false;
    std::uint32_t head = le32(info, 4), flags = le32(info, 8);
    std::uint32_t local_ofs = le32(info, 16), net_ofs = le32(info, 20), suffix_ofs = le32(info, 24);
    // A header of 0x24 bytes or more adds the offsets of UTF-16 paths at 28 and 32. Where one is
    // zero, the code-page string is used instead.
    bool wide = head >= 0x24;
    std::optional<std::string> suffix =
        wide && le32(info, 32) ? wide_c_string(info, le32(info, 32)) : c_string(info, suffix_ofs);
    if (flags & volume_id_and_local_base_path) {
        std::optional<std::string> base =
            wide && le32(info, 28) ? wide_c_string(info, le32(info, 28)) : c_string(info, local_ofs);
        if (!base)
            return false;
        // A missing suffix counts as empty, but a missing base fails, and decode_shell_link then
        // turns to the item list.
        target = join(*base, suffix.value_or(""));
        return true;
    }
    if (flags & common_network_relative_link) {
        // The name's offset counts from the network part, hence the cut. An offset outside the
        // block leaves an empty view, in which c_string finds nothing.
        std::string_view link = net_ofs < info.size() ? info.substr(net_ofs) : std::string_view();
        std::optional<std::string> net = c_string(link, le32(link, 8));
        if (!net)
            return false;
        target = join(*net, suffix.value_or(""));
        return true;
    }
    return false;
}

// The path an item list names, for a link without link information: the
// drive of its volume item and the names of its file entries.
bool target_from_id_list(std::string_view list, std::string& target)
{
    std::string path;
    std::size_t at = 0;
    while (at + 2 <= list.size()) {
        std::size_t size = static_cast<unsigned char>(list[at]) | (static_cast<unsigned char>(list[at + 1]) << 8);
        if (size == 0)
            break;
        // An item needs its two size bytes and a type byte, and must end within the list. The
        // minimum also ensures that the walk moves on.
        if (size < 3 || at + size > list.size())
            return false;
        std::string_view item = list.substr(at, size);
        unsigned type = static_cast<unsigned char>(item[2]);
        // Masking leaves the item's class: 0x2F gives 0x20 (a drive), 0x31 and 0x32 give 0x30
        // (file entries). The root folder's 0x1F gives 0x10 and is passed over.
        if ((type & 0x70) == 0x20 && size >= 6) {
            path = std::string(item.substr(3, 3));
            // A third character other than a backslash is dropped; join adds the backslash when a
            // name follows.
            if (path.size() == 3 && path[2] != '\\')
                path.resize(2);
        } else if ((type & 0x70) == 0x30 && size >= 14) {
            std::optional<std::string> name = c_string(item, 14);
            // The extension block holds the long name in UTF-16.
            std::size_t ext = size >= 2 ? (static_cast<unsigned char>(item[size - 2]) |
                                           (static_cast<unsigned char>(item[size - 1]) << 8))
                                        : 0;
            // An item without an extension block ends in unrelated bytes, so the offset counts
            // only if the block's 20 fixed bytes and the last word fit and the signature matches.
            // Otherwise the code-page name stands.
            if (ext >= 14 && ext + 22 <= size && le32(item, ext + 4) == 0xBEEF0004) {
                if (auto wide = wide_c_string(item.substr(0, size - 2), static_cast<std::uint32_t>(ext + 20)))
                    name = wide;
            }
            if (!name)
                return false;
            path = join(path, *name);
        }
        at += size;
    }
    if (path.empty())
        return false;
    target = path;
    return true;
}

} // namespace

std::optional<std::string> encode_shell_link(const shell_link_t& link, std::uint32_t drive_type)
{
    // Each string is stored behind a 16-bit count, so one that is too long fails the whole
    // encoding before anything is written.
    for (const auto* s : {&link.arguments, &link.working_directory, &link.description, &link.icon_file})
        if (*s && (*s)->size() > shell_link_max_string)
            return std::nullopt;
    // Other targets, network paths among them, are described by the link information alone.
    bool items = is_drive_path(link.target);
    std::uint32_t flags = has_link_info | is_unicode;
    if (items)
        flags |= has_id_list;
    // An empty string is not stored: readers of the format take a string of
    // no characters for a damaged one.
    if (link.description && !link.description->empty())
        flags |= has_name;
    if (link.working_directory && !link.working_directory->empty())
        flags |= has_working_dir;
    if (link.arguments && !link.arguments->empty())
        flags |= has_arguments;
    if (link.icon_file && !link.icon_file->empty())
        flags |= has_icon_location;

    Writer w;
    // The fields from here to the reserved bytes must add up to header_size: 4 + 16 + 4 + 4 + 24 +
    // 4 + 4 + 4 + 2 + 10 = 76. The decoder reads the flags at 20 and the icon index at 56.
    w.u32(header_size);
    w.bytes(link_clsid, sizeof link_clsid);
    w.u32(flags);
    w.u32(0);     // target attributes: unknown
    w.zeros(24);  // creation, access and write times: unknown
    w.u32(0);     // target size
    w.u32(static_cast<std::uint32_t>(link.icon_index));
    w.u32(sw_shownormal);
    w.u16(0);     // hot key
    w.zeros(10);  // reserved
    if (items) {
        id_list(w, link.target);
        // The list's size field has 16 bits; a longer list would have been patched with a
        // truncated size.
        if (w.size() > header_size + 2 + 0xFFFF)
            return std::nullopt;
    }
    link_info(w, link.target, drive_type);
    // The strings stand in the order of their flag bits, with no names to tell them apart. The
    // relative path, which would come second, is not written.
    string_data(w, link.description);
    string_data(w, link.working_directory);
    string_data(w, link.arguments);
    string_data(w, link.icon_file);
    w.u32(0); // no extra data
    return std::move(w.str());
}

bool decode_shell_link(std::string_view bytes, shell_link_t& out, std::string* why)
{
    // Every failure leaves `out` as it was, since the fields are gathered in `link` and moved over
    // only at the end.
    auto fail = [&](const char* reason) {
        if (why)
            *why = reason;
        return false;
    };
    Reader r(bytes);
    if (!r.has(header_size) || le32(bytes, 0) != header_size || std::memcmp(bytes.data() + 4, link_clsid, 16) != 0)
        return fail("not a shell link (no link header)");
    std::uint32_t flags = le32(bytes, 20);
    shell_link_t link;
    link.icon_index = static_cast<std::int32_t>(le32(bytes, 56));
    r.skip(header_size);

    std::string_view items;
    if (flags & has_id_list) {
        if (!r.has(2))
            return fail("cut short in the item list");
        std::uint32_t n = r.u16();
        if (!r.has(n))
            return fail("cut short in the item list");
        items = r.take(n);
    }
    bool have_target = false;
    if (flags & has_link_info) {
        if (!r.has(4))
            return fail("cut short in the link information");
        // Read without advancing, because the size counts its own four bytes and the block's
        // offsets start from them.
        std::uint32_t n = le32(bytes, r.pos());
        if (n < 4 || !r.has(n))
            return fail("cut short in the link information");
        have_target = target_from_link_info(r.take(n), link.target);
    }
    // When neither source names a target, decoding still goes on and can succeed, with link.target
    // left as constructed.
    if (!have_target && !items.empty())
        have_target = target_from_id_list(items, link.target);

    bool unicode = flags & is_unicode;
    // False means only that the data ran out. A string whose bit is unset takes no bytes, and its
    // field stays unset.
    auto read_string = [&](std::uint32_t bit, std::optional<std::string>* field) {
        if (!(flags & bit))
            return true;
        if (!r.has(2))
            return false;
        std::uint32_t count = r.u16();
        // The count is in characters, so a count of 5 covers 10 bytes in UTF-16 and 5 in the code
        // page.
        std::size_t n = unicode ? count * 2u : count;
        if (!r.has(n))
            return false;
        std::string_view raw = r.take(n);
        std::string value;
        if (unicode) {
            std::u16string wide;
            for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
                wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                                     (static_cast<unsigned char>(raw[i + 1]) << 8)));
            value = ansi_from_utf16(wide);
        } else {
            value = std::string(raw);
        }
        // Some writers count a terminating NUL in; the string ends there.
        if (std::size_t nul = value.find('\0'); nul != std::string::npos)
            value.resize(nul);
        // Without a field the string is still consumed, which brings the reader past a relative
        // path to the next string.
        if (field)
            *field = std::move(value);
        return true;
    };
    // The calls run from left to right and each moves the reader, so their order must be that of
    // the file.
    if (!read_string(has_name, &link.description) || !read_string(has_relative_path, nullptr) ||
        !read_string(has_working_dir, &link.working_directory) || !read_string(has_arguments, &link.arguments) ||
        !read_string(has_icon_location, &link.icon_file))
        return fail("cut short in the strings");
    out = std::move(link);
    return true;
}

} // namespace platform
