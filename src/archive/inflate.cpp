// Stored entries and the deflate decoder (RFC 1951). Codes are decoded by a
// direct lookup whose entries carry the code length, with second-level
// tables for long codes; a fast loop works from a 64-bit bit buffer and
// checks the input and output bounds once per symbol; the window is the
// writer's previous and current buffers.
#include "archive/archive.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace archive {
namespace {

// Entry layout: bits 0-4 the bits to consume in all (code and extra bits;
// for a second-level pointer the root bits), bits 5-8 the code's own length
// at this level, bits 9-12 the extra bits (or the second-level table's
// bits), bits 13-16 the kind, bits 17-31 the value.
enum : std::uint32_t {
    kind_literal = 1u << 13,
    kind_subtable = 1u << 14,
    kind_end = 1u << 15,
    kind_invalid = 1u << 16,
};
constexpr std::uint32_t invalid_entry = kind_invalid;

inline std::uint32_t total_bits(std::uint32_t e) { return e & 31; }
inline std::uint32_t code_bits(std::uint32_t e) { return (e >> 5) & 15; }
inline std::uint32_t extra_bits(std::uint32_t e) { return (e >> 9) & 15; }
inline std::uint32_t value_of(std::uint32_t e) { return e >> 17; }
inline std::uint32_t with_value(std::uint32_t v) { return v << 17; }
inline std::uint32_t with_extra(std::uint32_t x) { return x << 9; }
// The code's own length and the total with its extra bits.
inline std::uint32_t with_length(std::uint32_t e, std::uint32_t code) { return e | (code << 5) | (code + extra_bits(e)); }

enum table_index { dyn_litlen = 0, dyn_dist = 1, codelen = 2, fixed_litlen = 3, fixed_dist = 4 };

constexpr std::uint32_t litlen_root = 11;
constexpr std::uint32_t dist_root = 8;
constexpr std::uint32_t codelen_root = 7;
// Loose upper bounds: the root plus a full second-level table per symbol.
constexpr std::uint32_t litlen_capacity = (1u << litlen_root) + 288u * (1u << (15 - litlen_root));
constexpr std::uint32_t dist_capacity = (1u << dist_root) + 32u * (1u << (15 - dist_root));
constexpr std::uint32_t codelen_capacity = 1u << codelen_root;

constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t codelen_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

std::uint32_t litlen_value(std::uint32_t sym)
{
    if (sym < 256)
        return kind_literal | with_value(sym);
    if (sym == 256)
        return kind_end;
    if (sym <= 285)
        return with_value(length_base[sym - 257]) | with_extra(length_extra[sym - 257]);
    return kind_invalid;
}

std::uint32_t dist_value(std::uint32_t sym)
{
    if (sym < 30)
        return with_value(dist_base[sym]) | with_extra(dist_extra[sym]);
    return kind_invalid;
}

std::uint32_t codelen_value(std::uint32_t sym) { return with_value(sym); }

using value_fn = std::uint32_t (*)(std::uint32_t);

struct byte_reversal {
    std::uint8_t table[256];
    constexpr byte_reversal() : table()
    {
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b)
                r |= ((i >> b) & 1) << (7 - b);
            table[i] = static_cast<std::uint8_t>(r);
        }
    }
};
constexpr byte_reversal reversed_bytes;

// The low `length` bits of `code` in reverse order (length at most 16).
inline std::uint32_t reverse_bits(std::uint32_t code, std::uint32_t length)
{
    std::uint32_t r = (std::uint32_t(reversed_bytes.table[code & 0xFF]) << 8) | reversed_bytes.table[(code >> 8) & 0xFF];
    return r >> (16 - length);
}

// A template on the meaning of the symbols so that it is inlined: tables are
// built for every dynamic block, and small entries are mostly tables.
template <value_fn value>
bool build(huffman_table_t& t)
{
    std::uint32_t count[16] = {};
    for (std::uint32_t s = 0; s < t.symbol_count; ++s)
        count[t.lengths[s] & 15]++;
    count[0] = 0;
    std::int32_t left = 1;
    for (int l = 1; l <= 15; ++l) {
        left = (left << 1) - static_cast<std::int32_t>(count[l]);
        if (left < 0)
            return false; // over-subscribed
    }
    std::uint32_t root = t.root_bits;
    std::uint32_t root_size = 1u << root;
    // A complete code fills every entry; only an incomplete one leaves holes
    // that must decode as invalid.
    bool complete = left == 0;
    if (!complete)
        std::fill(t.entries, t.entries + root_size, invalid_entry);
    t.size = root_size;

    std::uint16_t offset[17] = {};
    for (int l = 1; l <= 15; ++l)
        offset[l + 1] = static_cast<std::uint16_t>(offset[l] + count[l]);
    std::uint16_t sorted[288];
    for (std::uint32_t s = 0; s < t.symbol_count; ++s)
        if (t.lengths[s])
            sorted[offset[t.lengths[s]]++] = static_cast<std::uint16_t>(s);

    std::uint32_t max_len = 0;
    for (int l = 15; l >= 1; --l)
        if (count[l]) {
            max_len = static_cast<std::uint32_t>(l);
            break;
        }
    std::uint32_t remaining[16];
    std::memcpy(remaining, count, sizeof count);
    std::uint32_t code = 0, index = 0;
    std::uint32_t current_prefix = ~0u, sub_base = 0, sub_bits = 0;
    for (std::uint32_t l = 1; l <= max_len; ++l) {
        for (std::uint32_t k = 0; k < count[l]; ++k, ++code) {
            std::uint32_t sym = sorted[index++];
            std::uint32_t rev = reverse_bits(code, l);
            if (l <= root) {
                std::uint32_t e = with_length(value(sym), l);
                for (std::uint32_t i = rev; i < root_size; i += 1u << l)
                    t.entries[i] = e;
            } else {
                std::uint32_t prefix = rev & (root_size - 1);
                if (prefix != current_prefix) {
                    std::uint32_t bits = l - root;
                    std::int32_t room = 1 << bits;
                    while (bits + root < max_len) {
                        room -= static_cast<std::int32_t>(remaining[bits + root]);
                        if (room <= 0)
                            break;
                        ++bits;
                        room <<= 1;
                    }
                    std::uint32_t size = 1u << bits;
                    if (t.size + size > t.capacity || t.size > 0x7FFF)
                        return false;
                    sub_base = t.size;
                    sub_bits = bits;
                    if (!complete)
                        std::fill(t.entries + sub_base, t.entries + sub_base + size, invalid_entry);
                    t.size += size;
                    t.entries[prefix] = kind_subtable | with_value(sub_base) | with_extra(sub_bits) | (root << 5) | root;
                    current_prefix = prefix;
                }
                if (l - root > sub_bits)
                    return false;
                std::uint32_t e = with_length(value(sym), l - root);
                for (std::uint32_t i = rev >> root; i < (1u << sub_bits); i += 1u << (l - root))
                    t.entries[sub_base + i] = e;
            }
            remaining[l]--;
        }
        code <<= 1;
    }
    return true;
}

// The entry for the bits at the start of `bits`, and its code's length
// (without extra bits).
inline std::uint32_t lookup(const huffman_table_t& t, std::uint64_t bits, std::uint32_t& length)
{
    std::uint32_t e = t.entries[bits & ((1u << t.root_bits) - 1)];
    if (e & kind_subtable) {
        std::uint32_t root = total_bits(e);
        e = t.entries[value_of(e) + ((bits >> root) & ((1u << extra_bits(e)) - 1))];
        length = root + code_bits(e);
        return e;
    }
    length = code_bits(e);
    return e;
}

// Slow symbol decode through the reader: one 32-bit look-ahead.
inline std::uint32_t decode_slow(archive_reader_t& r, const huffman_table_t& t)
{
    std::uint32_t length;
    std::uint32_t e = lookup(t, r.peek_bits(), length);
    if (e & kind_invalid)
        return e;
    r.skip_bits(length);
    return e;
}

inline std::uint32_t load32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

struct inflater {
    entry_writer_t& w;
    archive_reader_t& r;
    std::uint64_t limit_total; // the header's uncompressed size
    archive_status_t result = ok;

    std::uint64_t produced() const { return w.bytes_before_current() + std::uint64_t(w.write_position - w.current); }

    // Where output must stop in the current buffer to stay within the header's size.
    std::uint8_t* budget_end() const
    {
        std::uint64_t before = w.bytes_before_current();
        std::uint64_t room = limit_total > before ? limit_total - before : 0;
        if (room >= std::uint64_t(w.buffer_end - w.current))
            return w.buffer_end;
        return w.current + room;
    }

    bool room_for(std::uint32_t n)
    {
        if (produced() + n > limit_total) {
            result = combine_status(result, read_error);
            return false;
        }
        return true;
    }

    bool put_literal(std::uint8_t b)
    {
        if (w.write_position == w.buffer_end && !w.switch_buffer())
            return false;
        *w.write_position++ = b;
        return true;
    }

    // A match in pieces: from the previous buffer, then the current one,
    // switching buffers when the current one fills.
    bool copy_match(std::uint32_t length, std::uint32_t distance)
    {
        while (length) {
            if (w.write_position == w.buffer_end && !w.switch_buffer())
                return false;
            std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(w.buffer_end - w.write_position));
            std::uint32_t filled = static_cast<std::uint32_t>(w.write_position - w.current);
            std::uint8_t* out = w.write_position;
            if (distance <= filled) {
                const std::uint8_t* src = out - distance;
                for (std::uint32_t i = 0; i < n; ++i)
                    out[i] = src[i];
            } else {
                std::uint32_t back = distance - filled;
                n = std::min(n, back);
                if (w.previous)
                    std::memcpy(out, w.previous_end - back, n);
                else
                    std::memset(out, 0, n); // before the start of the entry
            }
            w.write_position += n;
            length -= n;
        }
        return true;
    }

    bool stored_block()
    {
        if (r.position & 7)
            r.skip_bits(8 - (r.position & 7));
        std::uint32_t len = r.get_bits(16);
        r.skip_bits(16);
        if (is_fatal(r.status)) {
            result = combine_status(result, r.status);
            return false;
        }
        if (!room_for(len))
            return false;
        copy_stored_bytes(w, r, len);
        if (is_fatal(r.status)) {
            result = combine_status(result, r.status);
            return false;
        }
        if (is_fatal(w.status)) {
            result = combine_status(result, w.status);
            return false;
        }
        return true;
    }

    bool read_code_lengths(inflate_tables_t& tables)
    {
        huffman_table_t& ll = tables.table[dyn_litlen];
        huffman_table_t& dd = tables.table[dyn_dist];
        huffman_table_t& cl = tables.table[codelen];
        std::uint32_t hlit = r.get_bits(5) + 257;
        std::uint32_t hdist = r.get_bits(5) + 1;
        std::uint32_t hclen = r.get_bits(4) + 4;
        ll.symbol_count = static_cast<std::uint16_t>(hlit);
        dd.symbol_count = static_cast<std::uint16_t>(hdist);
        cl.symbol_count = 19;
        std::memset(cl.lengths, 0, sizeof cl.lengths);
        for (std::uint32_t i = 0; i < hclen; ++i)
            cl.lengths[codelen_order[i]] = static_cast<std::uint8_t>(r.get_bits(3));
        if (is_fatal(r.status) || !build<codelen_value>(cl))
            return false;
        std::uint8_t lengths[288 + 32];
        std::uint32_t total = hlit + hdist, n = 0;
        while (n < total) {
            std::uint32_t e = decode_slow(r, cl);
            if (e & kind_invalid)
                return false;
            if (is_fatal(r.status))
                return false;
            std::uint32_t sym = value_of(e);
            if (sym < 16) {
                lengths[n++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            std::uint32_t repeat;
            std::uint8_t v = 0;
            if (sym == 16) {
                repeat = 3 + r.get_bits(2);
                v = n ? lengths[n - 1] : 0;
            } else if (sym == 17) {
                repeat = 3 + r.get_bits(3);
            } else {
                repeat = 11 + r.get_bits(7);
            }
            if (is_fatal(r.status))
                return false;
            repeat = std::min(repeat, total - n); // cut at the end of the sequence
            std::memset(lengths + n, v, repeat);
            n += repeat;
        }
        std::memcpy(ll.lengths, lengths, hlit);
        std::memcpy(dd.lengths, lengths + hlit, hdist);
        return build<litlen_value>(ll) && build<dist_value>(dd);
    }

    // One block of fixed or dynamic codes. False ends the entry.
    bool codes_block(const huffman_table_t& ll, const huffman_table_t& dd)
    {
        for (;;) {
            int fast = fast_loop(ll, dd);
            if (fast < 0)
                return false;
            if (fast == 1)
                return true;
            if (fast == 2)
                continue;
            // Near a bound: one symbol the careful way.
            int step = slow_symbol(ll, dd);
            if (step < 0)
                return false;
            if (step == 0)
                return true; // end of block
        }
    }

    // 1 a symbol was decoded, 0 end of block, -1 failure.
    int slow_symbol(const huffman_table_t& ll, const huffman_table_t& dd)
    {
        std::uint32_t e = decode_slow(r, ll);
        if (is_fatal(r.status)) {
            result = combine_status(result, r.status);
            return -1;
        }
        if (e & kind_invalid) {
            result = combine_status(result, read_error);
            return -1;
        }
        if (e & kind_literal) {
            if (!room_for(1))
                return -1;
            if (!put_literal(static_cast<std::uint8_t>(value_of(e)))) {
                result = combine_status(result, w.status);
                return -1;
            }
            return 1;
        }
        if (e & kind_end)
            return 0;
        std::uint32_t length = value_of(e) + r.get_bits(extra_bits(e));
        std::uint32_t d = decode_slow(r, dd);
        if (is_fatal(r.status)) {
            result = combine_status(result, r.status);
            return -1;
        }
        if (d & kind_invalid) {
            result = combine_status(result, read_error);
            return -1;
        }
        std::uint32_t distance = value_of(d) + r.get_bits(extra_bits(d));
        if (is_fatal(r.status)) {
            result = combine_status(result, r.status);
            return -1;
        }
        if (!room_for(length))
            return -1;
        if (!copy_match(length, distance)) {
            result = combine_status(result, w.status);
            return -1;
        }
        return 1;
    }

    // The fast loop of a 32-bit machine, where a 64-bit bit buffer costs a
    // register pair and a double shift per step: a 32-bit buffer, refilled
    // without branches to at least 24 bits, once per literal/length code and
    // once more before its distance (a length code takes at most 15 + 5 bits,
    // a distance code 15 + 13, so a long distance code may need one more).
    // Same bounds and outcomes as fast_loop. Kept out of line: inlined into
    // the block loop it competes for the seven registers with the caller's.
    [[gnu::noinline]] int fast_loop_narrow(const huffman_table_t& ll, const huffman_table_t& dd)
    {
        std::int32_t in_limit_bytes = r.limit / 8 - 16;
        std::int32_t start_byte = r.position / 8;
        if (start_byte > in_limit_bytes)
            return 0;
        std::uint8_t* out_end = budget_end();
        if (out_end - w.write_position < 258)
            return 0;
        std::uint8_t* out_fast_end = out_end - 258;

        const std::uint8_t* in = r.data + start_byte;
        const std::uint8_t* const in_end = r.data + in_limit_bytes;
        std::uint32_t bitbuf = load32(in) >> (r.position & 7);
        std::uint32_t bitcnt = 24 - static_cast<std::uint32_t>(r.position & 7);
        in += 3;

        std::uint8_t* out = w.write_position;
        std::uint8_t* const cur = w.current;
        const std::uint8_t* const prev = w.previous;
        const std::uint8_t* const prev_end = w.previous_end;
        const std::uint32_t* const llt = ll.entries;
        const std::uint32_t* const ddt = dd.entries;
        // The roots are fixed: constant masks leave the few registers to the loop.
        constexpr std::uint32_t llmask = (1u << litlen_root) - 1;
        constexpr std::uint32_t ddmask = (1u << dist_root) - 1;
        int outcome = 0;
        std::uint32_t pending_length = 0, pending_distance = 0;

        // The bytes at `in` continue the stream at bit `bitcnt`; the bits above
        // bitcnt are already the stream's, so OR-ing the next word over them
        // changes nothing.
        auto refill = [&] {
            bitbuf |= load32(in) << bitcnt;
            in += (31 - bitcnt) >> 3;
            bitcnt |= 24;
        };
        auto consume = [&](std::uint32_t n) {
            bitbuf >>= n;
            bitcnt -= n;
        };
        auto field = [&](std::uint32_t entry) {
            return value_of(entry) + ((bitbuf & ((1u << total_bits(entry)) - 1)) >> code_bits(entry));
        };

        while (in <= in_end && out <= out_fast_end) {
            refill();
            std::uint32_t e = llt[bitbuf & llmask];
            if (e & kind_literal) {
                consume(total_bits(e));
                *out++ = static_cast<std::uint8_t>(value_of(e));
                // A second literal from the same refill: a root code takes at
                // most 11 of the 24 bits, and a root literal at most 11 more.
                e = llt[bitbuf & llmask];
                if (e & kind_literal) {
                    consume(total_bits(e));
                    *out++ = static_cast<std::uint8_t>(value_of(e));
                    // A third when the counted bits still hold its code.
                    e = llt[bitbuf & llmask];
                    if ((e & kind_literal) && total_bits(e) <= bitcnt) {
                        consume(total_bits(e));
                        *out++ = static_cast<std::uint8_t>(value_of(e));
                    }
                }
                continue;
            }
            if (e & kind_subtable) {
                consume(total_bits(e));
                e = llt[value_of(e) + (bitbuf & ((1u << extra_bits(e)) - 1))];
                if (e & kind_literal) {
                    consume(total_bits(e));
                    *out++ = static_cast<std::uint8_t>(value_of(e));
                    continue;
                }
            }
            if (e & (kind_end | kind_invalid)) {
                if (e & kind_invalid) {
                    outcome = -1;
                    break;
                }
                consume(total_bits(e));
                outcome = 1;
                break;
            }
            std::uint32_t length = field(e);
            consume(total_bits(e));
            refill();
            std::uint32_t d = ddt[bitbuf & ddmask];
            if (d & kind_subtable) {
                consume(total_bits(d));
                d = ddt[value_of(d) + (bitbuf & ((1u << extra_bits(d)) - 1))];
                if (total_bits(d) > bitcnt)
                    refill();
            }
            if (d & kind_invalid) {
                outcome = -1;
                break;
            }
            std::uint32_t distance = field(d);
            consume(total_bits(d));

            if (distance > static_cast<std::uint32_t>(out - cur)) {
                if (!prev) {
                    pending_length = length;
                    pending_distance = distance;
                    outcome = 2;
                    break;
                }
                std::uint32_t back = distance - static_cast<std::uint32_t>(out - cur);
                std::uint32_t first = back < length ? back : length;
                const std::uint8_t* from = prev_end - back;
                for (std::uint32_t i = 0; i < first; i += 8)
                    std::memcpy(out + i, from + i, 8);
                out += first;
                length -= first;
                if (!length)
                    continue;
            }
            copy_in_window(out, distance, length);
            out += length;
        }
        return finish_fast(out, in, bitcnt, outcome, pending_length, pending_distance);
    }

    // A match whose source lies in the current buffer, word by word: the
    // copies may run up to 7 bytes past its end, which the fast loop's room
    // and the buffer's slack hold.
    static void copy_in_window(std::uint8_t* out, std::uint32_t distance, std::uint32_t length)
    {
        const std::uint8_t* src = out - distance;
        std::uint8_t* dst = out;
        std::uint8_t* const end = out + length;
        if (distance >= 8) {
            do {
                std::memcpy(dst, src, 8);
                dst += 8;
                src += 8;
            } while (dst < end);
        } else if (distance == 1) {
            std::memset(dst, *src, length);
        } else {
            // Short periods: widen the pattern once, then copy words.
            for (std::uint32_t i = 0; i < 8; ++i)
                dst[i] = src[i];
            if (length > 8) {
                std::uint32_t period = distance;
                while (period < 8)
                    period += distance;
                dst += 8;
                src = dst - period;
                while (dst < end) {
                    std::memcpy(dst, src, 8);
                    dst += 8;
                    src += 8;
                }
            }
        }
    }

    int finish_fast(std::uint8_t* out, const std::uint8_t* in, std::uint32_t bitcnt, int outcome,
                    std::uint32_t pending_length, std::uint32_t pending_distance)
    {
        w.write_position = out;
        r.position = static_cast<std::int32_t>((in - r.data) * 8) - static_cast<std::int32_t>(bitcnt);
        if (r.position >= r.limit)
            r.fill();
        if (outcome == -1) {
            result = combine_status(result, read_error);
            return -1;
        }
        if (outcome == 2) {
            if (!room_for(pending_length))
                return -1;
            if (!copy_match(pending_length, pending_distance)) {
                result = combine_status(result, w.status);
                return -1;
            }
        }
        return outcome;
    }

    // Decodes while at least 8 input bytes lie below the reader's limit and
    // 258 bytes of room are left in the output buffer. 0: a bound was
    // reached; 1: end of block; 2: a match from the previous buffer was
    // copied, go on; -1: failure (in result).
    int fast_loop(const huffman_table_t& ll, const huffman_table_t& dd)
    {
        if constexpr (sizeof(std::uintptr_t) < 8)
            return fast_loop_narrow(ll, dd);
        std::int32_t in_limit_bytes = r.limit / 8 - 8;
        std::int32_t start_byte = r.position / 8;
        if (start_byte > in_limit_bytes)
            return 0;
        // With room for more than the whole buffer, the last symbol may run
        // into the buffer's slack; otherwise every symbol must fit before the
        // header's size.
        std::uint8_t* out_end = budget_end();
        std::uint8_t* out_fast_end;
        if (out_end == w.buffer_end) {
            out_fast_end = w.buffer_end - 1;
        } else {
            if (out_end - w.write_position < 258)
                return 0;
            out_fast_end = out_end - 258;
        }
        if (w.write_position > out_fast_end)
            return 0;

        const std::uint8_t* in = r.data + start_byte;
        const std::uint8_t* in_end = r.data + in_limit_bytes;
        std::uint64_t bitbuf = 0;
        std::uint32_t bitcnt = 0;
        bitbuf = load64(in);
        in += 7;
        bitcnt = 56;
        {
            std::uint32_t skip = static_cast<std::uint32_t>(r.position & 7);
            bitbuf >>= skip;
            bitcnt -= skip;
        }
        std::uint8_t* out = w.write_position;
        std::uint8_t* const cur = w.current;
        const std::uint8_t* const prev = w.previous;
        const std::uint8_t* const prev_end = w.previous_end;
        const std::uint32_t* const llt = ll.entries;
        const std::uint32_t* const ddt = dd.entries;
        const std::uint64_t llmask = (1u << ll.root_bits) - 1;
        const std::uint64_t ddmask = (1u << dd.root_bits) - 1;
        int outcome = 0; // 0 bounds reached, 1 end of block, -1 invalid code, 2 slow match
        std::uint32_t pending_length = 0, pending_distance = 0;

        auto consume = [&](std::uint32_t n) {
            bitbuf >>= n;
            bitcnt -= n;
        };
        // The bit buffer holds 64 real bits after a refill, so an entry can be
        // looked up ahead as long as less than 64 - 11 bits were used since.
        std::uint32_t e = llt[bitbuf & llmask];
        while (in <= in_end && out <= out_fast_end) {
            bitbuf |= load64(in) << bitcnt;
            in += (63 - bitcnt) >> 3;
            bitcnt |= 56;

            if (e & kind_literal) {
                consume(total_bits(e));
                *out++ = static_cast<std::uint8_t>(value_of(e));
                e = llt[bitbuf & llmask];
                if (e & kind_literal) {
                    consume(total_bits(e));
                    *out++ = static_cast<std::uint8_t>(value_of(e));
                    e = llt[bitbuf & llmask];
                    if (e & kind_literal) {
                        consume(total_bits(e));
                        *out++ = static_cast<std::uint8_t>(value_of(e));
                        e = llt[bitbuf & llmask];
                    }
                }
                continue;
            }
            if (e & kind_subtable) {
                consume(total_bits(e));
                e = llt[value_of(e) + (bitbuf & ((1u << extra_bits(e)) - 1))];
                if (e & kind_literal) {
                    consume(total_bits(e));
                    *out++ = static_cast<std::uint8_t>(value_of(e));
                    e = llt[bitbuf & llmask];
                    continue;
                }
            }
            if (e & (kind_end | kind_invalid)) {
                if (e & kind_invalid) {
                    outcome = -1;
                    break;
                }
                consume(total_bits(e));
                outcome = 1;
                break;
            }
            std::uint32_t length =
                value_of(e) + static_cast<std::uint32_t>((bitbuf & ((std::uint64_t(1) << total_bits(e)) - 1)) >> code_bits(e));
            consume(total_bits(e));

            std::uint32_t d = ddt[bitbuf & ddmask];
            if (d & kind_subtable) {
                consume(total_bits(d));
                d = ddt[value_of(d) + (bitbuf & ((1u << extra_bits(d)) - 1))];
            }
            if (d & kind_invalid) {
                outcome = -1;
                break;
            }
            std::uint32_t distance =
                value_of(d) + static_cast<std::uint32_t>((bitbuf & ((std::uint64_t(1) << total_bits(d)) - 1)) >> code_bits(d));
            consume(total_bits(d));
            e = llt[bitbuf & llmask];

            if (distance > static_cast<std::uint32_t>(out - cur)) {
                if (!prev) {
                    // Before the first byte of the entry: the careful copy writes zeros.
                    pending_length = length;
                    pending_distance = distance;
                    outcome = 2;
                    break;
                }
                // The first part lies at the end of the previous buffer; it never
                // overlaps the output, and the buffer's slack covers the word reads.
                std::uint32_t back = distance - static_cast<std::uint32_t>(out - cur);
                std::uint32_t first = back < length ? back : length;
                const std::uint8_t* from = prev_end - back;
                for (std::uint32_t i = 0; i < first; i += 8)
                    std::memcpy(out + i, from + i, 8);
                out += first;
                length -= first;
                if (!length)
                    continue;
            }
            const std::uint8_t* src = out - distance;
            std::uint8_t* dst = out;
            out += length;
            if (distance >= 8) {
                do {
                    std::memcpy(dst, src, 8);
                    dst += 8;
                    src += 8;
                } while (dst < out);
            } else if (distance == 1) {
                std::memset(dst, *src, length);
            } else {
                // Short periods: widen the pattern once, then copy words.
                for (std::uint32_t i = 0; i < 8; ++i)
                    dst[i] = src[i];
                if (length > 8) {
                    std::uint32_t period = distance;
                    // A multiple of the period that is at least 8.
                    while (period < 8)
                        period += distance;
                    dst += 8;
                    src = dst - period;
                    while (dst < out) {
                        std::memcpy(dst, src, 8);
                        dst += 8;
                        src += 8;
                    }
                }
            }
        }
        w.write_position = out;
        r.position = static_cast<std::int32_t>((in - r.data) * 8) - static_cast<std::int32_t>(bitcnt);
        if (r.position >= r.limit)
            r.fill();
        if (outcome == -1) {
            result = combine_status(result, read_error);
            return -1;
        }
        if (produced() > limit_total) {
            result = combine_status(result, read_error);
            return -1;
        }
        if (out >= w.buffer_end) {
            // The bytes past the end belong at the start of the next buffer.
            std::uint32_t over = static_cast<std::uint32_t>(out - w.buffer_end);
            std::uint8_t carry[writer_slack];
            std::memcpy(carry, w.buffer_end, over);
            w.write_position = w.buffer_end;
            if (!w.switch_buffer()) {
                result = combine_status(result, w.status);
                return -1;
            }
            std::memcpy(w.write_position, carry, over);
            w.write_position += over;
            if (outcome == 0)
                outcome = 2;
        }
        if (outcome == 2 && pending_length) {
            if (!room_for(pending_length))
                return -1;
            if (!copy_match(pending_length, pending_distance)) {
                result = combine_status(result, w.status);
                return -1;
            }
        }
        return outcome;
    }
};

} // namespace

bool build_table(huffman_table_t& table)
{
    // Stand-alone use (tests): take the literal/length meaning.
    return build<litlen_value>(table);
}

inflate_tables_ptr make_inflate_tables()
{
    inflate_tables_ptr t;
    try {
        t = std::make_unique<inflate_tables_t>();
        t->storage = std::make_unique<std::uint32_t[]>(2 * litlen_capacity + 2 * dist_capacity + codelen_capacity);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::uint32_t* p = t->storage.get();
    const std::uint32_t caps[5] = {litlen_capacity, dist_capacity, codelen_capacity, litlen_capacity, dist_capacity};
    const std::uint32_t roots[5] = {litlen_root, dist_root, codelen_root, litlen_root, dist_root};
    for (int i = 0; i < 5; ++i) {
        t->table[i].entries = p;
        t->table[i].capacity = caps[i];
        t->table[i].root_bits = roots[i];
        p += caps[i];
    }
    huffman_table_t& fl = t->table[fixed_litlen];
    fl.symbol_count = 288;
    for (int s = 0; s < 288; ++s)
        fl.lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    huffman_table_t& fd = t->table[fixed_dist];
    fd.symbol_count = 32;
    std::fill(fd.lengths, fd.lengths + 32, 5);
    build<litlen_value>(fl);
    build<dist_value>(fd);
    return t;
}

void copy_stored_bytes(entry_writer_t& w, archive_reader_t& r, std::uint32_t count)
{
    while (count && !is_fatal(w.status) && !is_fatal(r.status)) {
        if (w.write_position == w.buffer_end && !w.switch_buffer())
            return;
        std::int32_t held = r.limit / 8 - r.position / 8;
        if (held <= 0) {
            if (r.remaining <= 0) {
                r.status = read_error;
                return;
            }
            r.fill();
            continue;
        }
        std::uint32_t n = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(w.buffer_end - w.write_position));
        n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(held));
        std::memcpy(w.write_position, r.data + r.position / 8, n);
        w.write_position += n;
        r.position += static_cast<std::int32_t>(n) * 8;
        if (r.position >= r.limit)
            r.fill();
        count -= n;
    }
}

namespace {

// A decode that failed must leave nothing of its buffers in the file.
void finish(std::unique_ptr<entry_writer_t> w, archive_status_t& result, decode_job_t& job)
{
    std::uint64_t produced = w->bytes_before_current() + std::uint64_t(w->write_position - w->current);
    job.produced = produced;
    if (!is_fatal(result) && !is_fatal(w->status)) {
        if (produced != job.uncompressed_size)
            result = combine_status(result, read_error);
    }
    if (is_fatal(result) && !is_fatal(w->status))
        w->status = result;
    result = combine_status(result, close_entry_writer(std::move(w)));
}

} // namespace

archive_status_t copy_stored_entry(decode_job_t* job)
{
    std::unique_ptr<entry_writer_t> w = open_entry_writer(job, 327680);
    if (!w) {
        job->reader->align_and_skip(job->compressed_size);
        return no_memory;
    }
    archive_status_t result = w->status;
    archive_reader_t& r = *job->reader;
    if (!is_fatal(w->status) && job->compressed_size > 0 && w->current) {
        if (job->compressed_size > job->uncompressed_size) {
            // More bytes than the header promises: damaged, write nothing.
            result = combine_status(result, read_error);
            r.align_and_skip(job->compressed_size);
        } else {
            if (r.position & 7)
                r.position = (r.position + 7) & ~7;
            copy_stored_bytes(*w, r, job->compressed_size);
            result = combine_status(result, is_fatal(r.status) ? r.status : ok);
            result = combine_status(result, w->status);
        }
        finish(std::move(w), result, *job);
        return result;
    }
    finish(std::move(w), result, *job);
    r.align_and_skip(job->compressed_size);
    return result;
}

archive_status_t inflate_entry(decode_job_t* job)
{
    std::unique_ptr<entry_writer_t> w = open_entry_writer(job, 32768);
    archive_reader_t& r = *job->reader;
    if (!w) {
        r.align_and_skip(job->compressed_size);
        return no_memory;
    }
    inflater inf{*w, r, job->uncompressed_size};
    inf.result = w->status;
    if (is_fatal(w->status) || job->compressed_size == 0 || !w->current) {
        finish(std::move(w), inf.result, *job);
        r.align_and_skip(job->compressed_size);
        return inf.result;
    }
    inflate_tables_t& tables = *job->tables;
    for (;;) {
        std::uint32_t final_block = r.get_bits(1);
        std::uint32_t type = r.get_bits(2);
        if (is_fatal(r.status)) {
            inf.result = combine_status(inf.result, r.status);
            break;
        }
        if (type == 0) {
            inf.stored_block();
        } else if (type == 1 || type == 2) {
            bool ready = true;
            if (type == 2 && !inf.read_code_lengths(tables)) {
                inf.result = combine_status(inf.result, is_fatal(r.status) ? r.status : read_error);
                ready = false;
            }
            if (ready) {
                const huffman_table_t& ll = tables.table[type == 1 ? fixed_litlen : dyn_litlen];
                const huffman_table_t& dd = tables.table[type == 1 ? fixed_dist : dyn_dist];
                inf.codes_block(ll, dd);
            }
            inf.result = combine_status(inf.result, w->status);
        } else {
            inf.result = combine_status(inf.result, read_error);
        }
        if (is_fatal(inf.result) || final_block)
            break;
    }
    archive_status_t result = inf.result;
    finish(std::move(w), result, *job);
    return result;
}

archive_status_t decode_entry(decode_job_t* job)
{
    if (!job)
        return no_memory;
    if (job->method == 0)
        return copy_stored_entry(job);
    if (job->method == 8)
        return inflate_entry(job);
    return bad_archive;
}

} // namespace archive
