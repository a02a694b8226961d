// The delta decoder (delta.h, docs/delta.md). Memory: one block of the
// delta (block_limit), a window of the old file and a run of the new one,
// whatever the files' sizes. Every number is checked against what is left
// before it is used.
#include "archive/delta.h"

#include "archive/internal.h"
#include "platform/files.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace archive::delta {
namespace {

// The size of one window; old_reader_t holds eight of them, 512 KiB in all.
constexpr std::uint32_t old_window = 64u << 10;
constexpr std::uint32_t proof_chunk = 256u << 10;
// A run is handed to update_crc as a signed 32-bit count, so this must stay below 2 GiB.
constexpr std::uint32_t out_run = 256u << 10;
constexpr std::uint32_t in_chunk = 64u << 10;

// The top byte is widened to unsigned before its shift, since as a plain int a value of 0x80 or
// more would reach the sign bit.
std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }
void put32(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
}
// Low half first, which is the order le64 reads back.
void put64(std::string& s, std::uint64_t v)
{
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}

// A number as the format writes it (docs/delta.md, "Numbers"): 0-239 in
// one byte; 0xF0-0xF7 and one more byte for 240-2287; 0xF8-0xFE followed
// by 2 to 8 bytes, low first, for 2288 and up; 0xFF is none.
// `next` serves the bytes one at a time.
template <class Next>
bool parse_number(Next&& next, std::uint64_t& v, delta_error_t& error)
{
    // v is written only on success. When next fails it has set the error itself; this function
    // adds only bad_number.
    unsigned char b0, b;
    if (!next(b0))
        return false;
    if (b0 < 0xF0) {
        v = b0;
        return true;
    }
    if (b0 < 0xF8) {
        if (!next(b))
            return false;
        // The first byte's low three bits are the high part: 0xF1 0x05 gives 240 + 256 + 5 = 501.
        v = 240 + ((static_cast<std::uint64_t>(b0 - 0xF0) << 8) | b);
        return true;
    }
    if (b0 == 0xFF) {
        error = delta_error_t::bad_number;
        return false;
    }
    // 0xF8 gives 2 bytes and 0xFE gives 8, so the shifts below stay under 64 bits. For example
    // 0xF8 0x10 0x00 reads as 16 + 2288 = 2304.
    int k = b0 - 0xF6;
    std::uint64_t l = 0;
    for (int i = 0; i < k; ++i) {
        if (!next(b))
            return false;
        l |= static_cast<std::uint64_t>(b) << (8 * i);
    }
    // Tested before the addition, which would otherwise wrap to a small number that passes later
    // checks.
    if (l > ~std::uint64_t(0) - 2288) {
        error = delta_error_t::bad_number;
        return false;
    }
    v = l + 2288;
    return true;
}

// Reads from a block already in memory and moves p past the number. Running out of bytes means
// that the block's stream lengths are wrong, so the error is bad_block and not delta_ends.
bool take_number(const unsigned char*& p, const unsigned char* end, std::uint64_t& v, delta_error_t& error)
{
    return parse_number(
        [&](unsigned char& b) {
            if (p == end) {
                error = delta_error_t::bad_block;
                return false;
            }
            b = *p++;
            return true;
        },
        v, error);
}

// The delta's bytes through a buffer.
class input_t {
public:
    input_t(delta_source_t& src) : src_(src), buf_(in_chunk) {}

    // One byte; false at the end (`error` says which) or on error.
    bool byte(unsigned char& b, delta_error_t& error)
    {
        // A refill overwrites the buffer from its start, so it may happen only once every buffered
        // byte has been used.
        if (at_ == have_ && !fill(error))
            return false;
        b = buf_[at_++];
        return true;
    }
    // For the numbers in front of each block, read directly from the delta; those inside a block
    // go through take_number.
    bool number(std::uint64_t& v, delta_error_t& error)
    {
        return parse_number([&](unsigned char& b) { return byte(b, error); }, v, error);
    }
    // Gathers n bytes across as many refills as it takes. With n = 0 it succeeds without touching
    // the source, which a block of empty streams relies on.
    bool exact(unsigned char* out, std::size_t n, delta_error_t& error)
    {
        while (n) {
            if (at_ == have_ && !fill(error))
                return false;
            std::size_t k = std::min<std::size_t>(n, have_ - at_);
            std::memcpy(out, buf_.data() + at_, k);
            at_ += k;
            out += k;
            n -= k;
        }
        return true;
    }
    // Whether the delta ends here; false with an error set otherwise.
    bool at_end(delta_error_t& error)
    {
        if (at_ < have_) {
            error = delta_error_t::trailing_data;
            return false;
        }
        // Here running out of bytes is the wanted outcome, so fill reports into a local error and
        // the caller's stays untouched on success.
        delta_error_t e = delta_error_t::none;
        if (fill(e)) {
            error = delta_error_t::trailing_data;
            return false;
        }
        if (e != delta_error_t::delta_ends) {
            error = e;
            return false;
        }
        return true;
    }

private:
    bool fill(delta_error_t& error)
    {
        std::uint32_t got = 0;
        if (!src_.read(buf_.data(), in_chunk, got)) {
            error = delta_error_t::delta_read_error;
            return false;
        }
        // A source claiming more than it was asked for is refused, as have_ would then point past
        // the buffer. Zero bytes from a successful read is the end.
        if (got == 0 || got > in_chunk) {
            error = got == 0 ? delta_error_t::delta_ends : delta_error_t::delta_read_error;
            return false;
        }
        // Set only after a good read: after a failed one at_ still equals have_, so no old bytes
        // are served again.
        at_ = 0;
        have_ = got;
        return true;
    }

    delta_source_t& src_;
    std::vector<unsigned char> buf_;
    std::size_t at_ = 0, have_ = 0;
};

// The old file through a few windows that follow the reads. Stretches
// are often short and far apart (a few bytes that match somewhere else,
// then back to where the last long stretch ended), so a refill reads what
// the current operation will use, from a little before its position
// (small seeks back are common), at least a page and at most a window,
// into the window used longest ago; a read as long as a window goes
// straight to its destination.
class old_reader_t {
public:
    old_reader_t(old_source_t& src, std::uint64_t size) : src_(src), size_(size), buf_(old_window * slots) {}
    // The next reads are of [pos, end).
    void expect(std::uint64_t pos, std::uint64_t end) { want_end_ = std::max(end, pos + page); }
    // n bytes at `pos`, all inside the file (the caller checked).
    bool read(std::uint64_t pos, unsigned char* out, std::uint32_t n)
    {
        while (n) {
            slot_t* w = nullptr;
            // An empty slot has have = 0 and cannot match. Windows may overlap; whichever is
            // picked holds the same bytes of the file.
            for (slot_t& s : slot_)
                if (pos >= s.start && pos < s.start + s.have)
                    w = &s;
            if (!w) {
                // Only what no window holds comes here. A read that starts inside a window first
                // copies that part, and the rest goes direct if it is still this long.
                if (n >= old_window)
                    return src_.read_at(pos, out, n);
                // Slots not yet filled have used = 0 and so are taken before one that was filled
                // is given up.
                w = &slot_[0];
                for (slot_t& s : slot_)
                    if (s.used < w->used)
                        w = &s;
                w->start = pos > back ? pos - back : 0;
                // For 100 bytes expected at 10000 in a large file, want_end_ is 14096 and the
                // window starts at 8976, so 5120 bytes are read. The limits keep the read inside
                // both the slot's share of the buffer and the file.
                std::uint64_t end = std::min({std::max(want_end_, pos + n), w->start + old_window, size_});
                w->have = static_cast<std::uint32_t>(end - w->start);
                if (w->have == 0 || !src_.read_at(w->start, data(*w), w->have)) {
                    // The slot's bytes are no longer what start and have describe, so it is marked
                    // empty and later lookups pass it by.
                    w->have = 0;
                    return false;
                }
            }
            // Stamped on every use, not just on a refill, so a window that keeps serving reads is
            // not the next to be replaced.
            w->used = ++clock_;
            std::uint32_t off = static_cast<std::uint32_t>(pos - w->start);
            // The window may end before the read does; the loop then looks up the rest at the new
            // position.
            std::uint32_t k = std::min(n, w->have - off);
            std::memcpy(out, data(*w) + off, k);
            out += k;
            pos += k;
            n -= k;
        }
        return true;
    }

private:
    static constexpr std::uint64_t page = 4096, back = 1024;
    static constexpr int slots = 8;
    // Covers the file's bytes from start up to start + have; used is the clock value of its last
    // use.
    struct slot_t {
        std::uint64_t start = 0, used = 0;
        std::uint32_t have = 0;
    };
    // The slot's index in slot_ selects its share of the buffer, so s must be a reference to an
    // element of that array and not to a copy.
    unsigned char* data(const slot_t& s) { return buf_.data() + (&s - slot_) * old_window; }
    old_source_t& src_;
    std::uint64_t size_;
    std::vector<unsigned char> buf_;
    slot_t slot_[slots];
    std::uint64_t want_end_ = 0, clock_ = 0;
};

// The new file through a run buffer, counted and summed on the way out.
class output_t {
public:
    output_t(new_sink_t& sink, const crc_table_t* crc) : sink_(sink), crc_(crc), buf_(out_run) {}
    // Room for up to n bytes at the end of the run; flushes when full.
    unsigned char* room(std::uint32_t& n)
    {
        if (used_ == out_run && !flush())
            return nullptr;
        // n is lowered to what fits, so callers loop: with 10 bytes free and 100 wanted, they get
        // 10 now and the rest after a flush.
        n = std::min(n, out_run - used_);
        return buf_.data() + used_;
    }
    // Takes in bytes already placed where room pointed, and no more than the n it gave back. Until
    // then a failed read of the old file leaves the run as it was.
    void commit(std::uint32_t n) { used_ += n; }
    bool flush()
    {
        if (used_ == 0)
            return true;
        // The CRC covers the run exactly once, just before it leaves; bytes still in the buffer
        // are in neither crc_value nor written.
        crc_value = update_crc(crc_value, buf_.data(), static_cast<std::int32_t>(used_), crc_);
        if (!sink_.write(buf_.data(), used_)) {
            // Remembered so that apply can report a write error whatever the block returned.
            failed = true;
            return false;
        }
        written += used_;
        used_ = 0;
        return true;
    }
    // The register, preset and finally inverted as ZIP's CRC-32 is.
    std::uint32_t crc_value = 0xFFFFFFFFu;
    std::uint64_t written = 0;
    bool failed = false;

private:
    new_sink_t& sink_;
    const crc_table_t* crc_;
    std::vector<unsigned char> buf_;
    std::uint32_t used_ = 0;
};

// A block's five streams (docs/delta.md, "Blocks").
enum { s_ctrl, s_same, s_counts, s_lits, s_extra, stream_count };
// Pointers into the block buffer in apply, valid until that buffer is filled with the next block.
struct block_t {
    const unsigned char* begin[stream_count];
    const unsigned char* end[stream_count];
};

// Each operation seeks in the old file, writes add bytes made from it, then copy bytes taken from
// the delta. pos and made belong to the caller because both run on from one block to the next. On
// entry pos is at most old_size and made at most new_size, and every check below relies on that.
delta_error_t run_block(const block_t& blk, std::uint64_t ops, old_reader_t& old, std::uint64_t old_size,
                  std::uint64_t& pos, output_t& out, std::uint64_t& made, std::uint64_t new_size)
{
    const unsigned char *ctrl = blk.begin[s_ctrl], *same = blk.begin[s_same], *counts = blk.begin[s_counts];
    const unsigned char *lits = blk.begin[s_lits], *extra = blk.begin[s_extra];
    const unsigned char* const ctrl_end = blk.end[s_ctrl];
    delta_error_t error = delta_error_t::none;
    for (std::uint64_t i = 0; i < ops; ++i) {
        std::uint64_t zz, add, copy;
        if (!take_number(ctrl, ctrl_end, zz, error) || !take_number(ctrl, ctrl_end, add, error) ||
            !take_number(ctrl, ctrl_end, copy, error))
            return error;
        // The seek, as a magnitude and a direction, checked without overflow.
        std::uint64_t back = zz & 1, dist = (zz >> 1) + back;
        // The lowest bit is the direction: 6 is three forward, 5 is three back, and 1 is one back.
        // Since pos never exceeds old_size, the subtraction cannot wrap.
        if (back ? dist > pos : dist > old_size - pos)
            return delta_error_t::old_out_of_range;
        pos = back ? pos - dist : pos + dist;
        // Compared with the room left rather than summed, since add + copy could wrap. The second
        // test is reached only when add fits, so its subtraction stays in range.
        if (add > new_size - made || copy > new_size - made - add)
            return delta_error_t::past_new_size;
        // This one check covers all the old-file reads of the operation; old_reader_t does not
        // repeat it.
        if (add > old_size - pos)
            return delta_error_t::old_out_of_range;
        old.expect(pos, pos + add);
        std::uint64_t left = add;
        // Unchanged and changed runs take turns until add is used up. For add = 10 the streams may
        // hold same 4, count 3, same 3; no count follows the run that finishes it. A first run of
        // 0 lets an operation begin with changed bytes.
        while (left) {
            std::uint64_t z, c;
            if (!take_number(same, blk.end[s_same], z, error))
                return error;
            if (z > left)
                return delta_error_t::bad_block;
            left -= z;
            while (z) {
                // Limited before the cast so that no high bits are lost; room may lower it again.
                std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(z, out_run));
                unsigned char* to = out.room(n);
                if (!to)
                    return delta_error_t::write_error;
                if (!old.read(pos, to, n))
                    return delta_error_t::old_read_error;
                out.commit(n);
                pos += n;
                z -= n;
            }
            if (!left)
                break;
            if (!take_number(counts, blk.end[s_counts], c, error))
                return error;
            // An empty changed run is refused. The last test keeps lits[k] below inside its
            // stream.
            if (c == 0 || c > left || c > static_cast<std::uint64_t>(blk.end[s_lits] - lits))
                return delta_error_t::bad_block;
            left -= c;
            while (c) {
                std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(c, out_run));
                unsigned char* to = out.room(n);
                if (!to)
                    return delta_error_t::write_error;
                if (!old.read(pos, to, n))
                    return delta_error_t::old_read_error;
                // The old byte is already in place and the difference is added modulo 256: 250
                // with a difference of 10 becomes 4.
                for (std::uint32_t k = 0; k < n; ++k)
                    to[k] = static_cast<unsigned char>(to[k] + lits[k]);
                out.commit(n);
                lits += n;
                pos += n;
                c -= n;
            }
        }
        if (copy > static_cast<std::uint64_t>(blk.end[s_extra] - extra))
            return delta_error_t::bad_block;
        // The loop counts copy down to zero, and the full length is still needed for made.
        const std::uint64_t copied = copy;
        while (copy) {
            std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(copy, out_run));
            unsigned char* to = out.room(n);
            if (!to)
                return delta_error_t::write_error;
            std::memcpy(to, extra, n);
            out.commit(n);
            extra += n;
            copy -= n;
        }
        // Counts bytes placed in the output buffer, so it can run ahead of out.written until the
        // next flush.
        made += add + copied;
    }
    // Every stream must be used to its last byte. Leftovers mean that the declared lengths and the
    // operations disagree.
    if (ctrl != ctrl_end || same != blk.end[s_same] || counts != blk.end[s_counts] || lits != blk.end[s_lits] ||
        extra != blk.end[s_extra])
        return delta_error_t::bad_block;
    return delta_error_t::none;
}

} // namespace

const char* error_text(delta_error_t error)
{
    switch (error) {
    case delta_error_t::none: return "no error";
    case delta_error_t::not_a_delta: return "not a delta of this format";
    case delta_error_t::old_differs: return "the old file differs from the one the delta was made from";
    case delta_error_t::old_read_error: return "the old file could not be read";
    case delta_error_t::delta_read_error: return "the delta could not be read";
    case delta_error_t::delta_ends: return "the delta ends early";
    case delta_error_t::bad_block: return "a block of the delta is damaged";
    case delta_error_t::bad_number: return "a number in the delta is too large";
    case delta_error_t::old_out_of_range: return "the delta reads outside the old file";
    case delta_error_t::past_new_size: return "the delta writes past the new file's size";
    case delta_error_t::trailing_data: return "bytes follow the delta's last block";
    case delta_error_t::write_error: return "the new file could not be written";
    case delta_error_t::new_differs: return "the new file's CRC-32 differs from the delta's";
    case delta_error_t::no_memory: return "out of memory";
    case delta_error_t::cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "unknown delta error";
}

// The size is tested first, so the fields are read only when all 32 bytes are there. Both CRCs
// stand between the two sizes, unlike the order of header_t's members. When the new size is over
// the limit, h has already been filled, so use it only if the result is none.
delta_error_t parse_header(const void* data, std::size_t size, header_t& h)
{
    auto p = static_cast<const unsigned char*>(data);
    if (size < header_size || std::memcmp(p, magic, 4) != 0 || le32(p + 4) != 0)
        return delta_error_t::not_a_delta;
    h.old_size = le64(p + 8);
    h.old_crc32 = le32(p + 16);
    h.new_crc32 = le32(p + 20);
    h.new_size = le64(p + 24);
    if (h.new_size > new_size_limit)
        return delta_error_t::not_a_delta;
    return delta_error_t::none;
}

// The mirror of parse_header, to be changed together with it: 4 magic, 4 zero, 8 + 4 for the old
// file, 4 + 8 for the new one make header_size bytes.
std::string header_bytes(const header_t& h)
{
    std::string s(reinterpret_cast<const char*>(magic), 4);
    put32(s, 0);
    put64(s, h.old_size);
    put32(s, h.old_crc32);
    put32(s, h.new_crc32);
    put64(s, h.new_size);
    return s;
}

std::string header_extra(std::string_view delta)
{
    header_t h;
    if (parse_header(delta.data(), delta.size(), h) != delta_error_t::none)
        return {};
    std::string s;
    // Tag and length go low byte first, as ZIP extra fields have them. With the header the record
    // is 36 bytes.
    s += static_cast<char>(extra_tag & 0xFF);
    s += static_cast<char>(extra_tag >> 8);
    s += static_cast<char>(header_size);
    s += '\0';
    return s + std::string(delta.substr(0, header_size));
}

delta_error_t header_from_extra(std::string_view extra, header_t& h)
{
    auto p = reinterpret_cast<const unsigned char*>(extra.data());
    std::size_t at = 0;
    // A record's length is tested before at moves past it, so at never passes the end and the
    // subtraction cannot wrap. Fewer than four bytes left cannot hold a record and end the search.
    while (extra.size() - at >= 4) {
        std::uint32_t tag = p[at] | (p[at + 1] << 8), length = p[at + 2] | (p[at + 3] << 8);
        if (length > extra.size() - at - 4)
            break;
        // The first record with this tag decides, good or bad; later ones are not looked at.
        if (tag == extra_tag)
            return length == header_size ? parse_header(p + at + 4, length, h) : delta_error_t::not_a_delta;
        at += 4 + length;
    }
    return delta_error_t::not_a_delta;
}

delta_error_t check_old(old_source_t& old, std::uint64_t old_size, const header_t& header)
{
    // A different size settles it without reading the file.
    if (old_size != header.old_size)
        return delta_error_t::old_differs;
    crc_table_ptr table(make_crc_table(0x04C11DB7u, 0));
    std::vector<unsigned char> buf;
    try {
        buf.resize(proof_chunk);
    } catch (const std::bad_alloc&) {
        return delta_error_t::no_memory;
    }
    if (!table)
        return delta_error_t::no_memory;
    std::uint32_t crc = 0xFFFFFFFFu;
    // An empty old file skips the loop and has CRC 0, which the header must then hold too.
    for (std::uint64_t pos = 0; pos < old_size;) {
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(proof_chunk, old_size - pos));
        if (!old.read_at(pos, buf.data(), n))
            return delta_error_t::old_read_error;
        crc = update_crc(crc, buf.data(), static_cast<std::int32_t>(n), table.get());
        pos += n;
    }
    return ~crc == header.old_crc32 ? delta_error_t::none : delta_error_t::old_differs;
}

apply_result_t apply(old_source_t& old, std::uint64_t old_size, delta_source_t& delta, new_sink_t& sink)
{
    apply_result_t r;
    try {
        input_t in(delta);
        unsigned char head[header_size];
        delta_error_t e = delta_error_t::none;
        if (!in.exact(head, header_size, e)) {
            // Something too short to hold a header is called not a delta rather than a cut one; a
            // read error keeps its own code.
            r.error = e == delta_error_t::delta_ends ? delta_error_t::not_a_delta : e;
            return r;
        }
        if ((r.error = parse_header(head, header_size, r.header)) != delta_error_t::none)
            return r;
        const header_t& h = r.header;
        // The whole old file is read and proven before the sink gets its first byte, so a wrong
        // old file produces no output.
        if ((r.error = check_old(old, old_size, h)) != delta_error_t::none)
            return r;
        crc_table_ptr table(make_crc_table(0x04C11DB7u, 0));
        if (!table) {
            r.error = delta_error_t::no_memory;
            return r;
        }
        old_reader_t old_in(old, old_size);
        output_t out(sink, table.get());
        std::vector<unsigned char> block;
        std::uint64_t pos = 0, made = 0;
        // The exits from here on go through this so that written tells how much the sink took. The
        // earlier returns leave it at 0, as nothing was written.
        auto finish = [&](delta_error_t error) {
            r.written = out.written;
            r.error = error;
            return r;
        };
        // A new file of size 0 has no blocks: the delta must end right after the header, and the
        // CRC must be 0.
        while (made < h.new_size) {
            std::uint64_t ops, len[stream_count];
            if (!in.number(ops, e))
                return finish(e);
            for (std::uint64_t& l : len)
                if (!in.number(l, e))
                    return finish(e);
            std::uint64_t total = 0;
            for (std::uint64_t l : len) {
                // Each length is limited before it is added, so the sum of five cannot wrap and
                // hide a huge one.
                if (l > block_limit)
                    return finish(delta_error_t::bad_block);
                total += l;
            }
            // Checked before the resize, so a damaged length cannot ask for more than block_limit
            // bytes.
            if (ops == 0 || ops > block_ops_limit || total > block_limit)
                return finish(delta_error_t::bad_block);
            block.resize(total);
            if (!in.exact(block.data(), total, e))
                return finish(e);
            block_t b;
            const unsigned char* at = block.data();
            // The streams lie end to end in the order of the enumeration; since total is the sum
            // of their lengths, the last one ends at the end of the block.
            for (int k = 0; k < stream_count; ++k) {
                b.begin[k] = at;
                at += len[k];
                b.end[k] = at;
            }
            if ((e = run_block(b, ops, old_in, old_size, pos, out, made, h.new_size)) != delta_error_t::none)
                return finish(out.failed ? delta_error_t::write_error : e);
            // Emptying the run after each block makes out.written exact for progress, and for the
            // size check after the last block.
            if (!out.flush())
                return finish(delta_error_t::write_error);
            if (!sink.progress(out.written))
                return finish(delta_error_t::cancelled);
        }
        if (!in.at_end(e))
            return finish(e);
        // The register is still in its raw form and is inverted here to compare with the header.
        if (out.written != h.new_size || ~out.crc_value != h.new_crc32)
            return finish(delta_error_t::new_differs);
        return finish(delta_error_t::none);
    } catch (const std::bad_alloc&) {
        r.error = delta_error_t::no_memory;
        return r;
    }
}

// --- over files ----------------------------------------------------------------

namespace {

class file_old_t : public old_source_t {
public:
    explicit file_old_t(platform::File& f) : f_(f) {}
    bool read_at(std::uint64_t position, void* buffer, std::uint32_t n) override
    {
        // Seeks before every read, so callers may jump about freely. A seek that lands elsewhere
        // is a failure, since its bytes would be the wrong ones.
        if (f_.seek(static_cast<std::int64_t>(position), platform::seek_begin) != static_cast<std::int64_t>(position))
            return false;
        auto p = static_cast<unsigned char*>(buffer);
        while (n) {
            std::uint32_t got = 0;
            // A read may return less than asked, so it is repeated; reaching the end before n
            // bytes breaks read_at's promise and fails.
            if (!f_.read(p, n, got) || got == 0)
                return false;
            p += got;
            n -= got;
        }
        return true;
    }

private:
    platform::File& f_;
};

// Short reads are passed on as they are, since input_t asks again when its buffer is used up.
class file_delta_t : public delta_source_t {
public:
    explicit file_delta_t(platform::File& f) : f_(f) {}
    bool read(void* buffer, std::uint32_t n, std::uint32_t& got) override { return f_.read(buffer, n, got); }

private:
    platform::File& f_;
};

class file_new_t : public new_sink_t {
public:
    explicit file_new_t(platform::File& f) : f_(f) {}
    bool write(const void* data, std::uint32_t n) override
    {
        auto p = static_cast<const unsigned char*>(data);
        while (n) {
            std::uint32_t put = 0;
            // A write that succeeds but takes no bytes counts as a failure, or the loop would
            // never end.
            if (!f_.write(p, n, put) || put == 0)
                return false;
            p += put;
            n -= put;
        }
        return true;
    }

private:
    platform::File& f_;
};

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

} // namespace

apply_result_t apply_files(platform::Files& files, std::string_view old_path, std::string_view delta_path,
                           std::string_view new_path, std::string* why)
{
    apply_result_t r;
    auto say = [&](std::string text) {
        if (why)
            *why = std::move(text);
    };
    // No one writes the old file while it is proven and read.
    platform::file_ptr old = files.open(old_path, platform::access_read, platform::share_read, platform::open_existing);
    if (!old) {
        r.error = delta_error_t::old_read_error;
        say("cannot open " + quoted(old_path) + " (error " + std::to_string(platform::last_error()) + ")");
        return r;
    }
    std::int64_t old_size = old->size();
    platform::file_ptr delta =
        files.open(delta_path, platform::access_read, platform::share_read, platform::open_existing);
    if (old_size < 0 || !delta) {
        r.error = old_size < 0 ? delta_error_t::old_read_error : delta_error_t::delta_read_error;
        say("cannot open " + quoted(old_size < 0 ? old_path : delta_path) + " (error " +
            std::to_string(platform::last_error()) + ")");
        return r;
    }
    // Opened after both inputs, so a missing one leaves a file already at new_path alone. From
    // here on that file's old content is gone, even if the delta then fails.
    platform::file_ptr out =
        files.open(new_path, platform::access_write, platform::share_none, platform::create_always);
    if (!out) {
        r.error = delta_error_t::write_error;
        say("cannot create " + quoted(new_path) + " (error " + std::to_string(platform::last_error()) + ")");
        return r;
    }
    file_old_t o(*old);
    file_delta_t d(*delta);
    file_new_t n(*out);
    r = apply(o, static_cast<std::uint64_t>(old_size), d, n);
    // Data may still be refused when it is flushed, so success stands only after this.
    if (r.error == delta_error_t::none && !out->flush())
        r.error = delta_error_t::write_error;
    // The handle shares nothing, so it must be closed before the file can be deleted below.
    out.reset();
    if (r.error != delta_error_t::none) {
        files.delete_file(new_path);
        std::string what = r.error == delta_error_t::old_differs ? quoted(old_path) + ": " : quoted(delta_path) + ": ";
        say(what + error_text(r.error));
    }
    return r;
}

delta_error_t check_old_file(platform::Files& files, std::string_view old_path, std::string_view delta_path,
                       header_t* header)
{
    platform::file_ptr delta =
        files.open(delta_path, platform::access_read, platform::share_read, platform::open_existing);
    if (!delta)
        return delta_error_t::delta_read_error;
    unsigned char head[header_size];
    std::uint32_t have = 0;
    // Only the header is read, in as many reads as it takes; the blocks are not looked at, so this
    // result says nothing about them.
    while (have < header_size) {
        std::uint32_t got = 0;
        if (!delta->read(head + have, header_size - have, got))
            return delta_error_t::delta_read_error;
        if (got == 0)
            return delta_error_t::not_a_delta;
        have += got;
    }
    header_t h;
    if (delta_error_t e = parse_header(head, header_size, h); e != delta_error_t::none)
        return e;
    // Handed out before the proof, so the caller has the header even when the old file turns out
    // to differ.
    if (header)
        *header = h;
    return check_old_file(files, old_path, h);
}

delta_error_t check_old_file(platform::Files& files, std::string_view old_path, const header_t& h)
{
    platform::file_ptr old = files.open(old_path, platform::access_read, platform::share_read, platform::open_existing);
    // A missing file is an answer, not a failure: it is not the old file. Other errors, such as a
    // file held by another process, leave the question open.
    if (!old)
        return platform::last_error() == platform::error_file_not_found ? delta_error_t::old_differs : delta_error_t::old_read_error;
    std::int64_t size = old->size();
    if (size < 0)
        return delta_error_t::old_read_error;
    file_old_t o(*old);
    return check_old(o, static_cast<std::uint64_t>(size), h);
}

delta_error_t check_new_file(platform::Files& files, std::string_view path, const header_t& header)
{
    platform::file_ptr f = files.open(path, platform::access_read, platform::share_read, platform::open_existing);
    // A file that cannot be opened, for whatever reason, counts as not being the new file.
    if (!f)
        return delta_error_t::old_differs;
    std::int64_t size = f->size();
    if (size < 0)
        return delta_error_t::old_read_error;
    // check_old looks only at the old fields, so a copy with the new file's size and CRC-32 in
    // their place lets it prove the new file. The caller's header is unchanged.
    header_t as_old = header;
    as_old.old_size = header.new_size;
    as_old.old_crc32 = header.new_crc32;
    file_old_t o(*f);
    return check_old(o, static_cast<std::uint64_t>(size), as_old);
}

} // namespace archive::delta
