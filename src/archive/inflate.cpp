// Stored entries and the deflate decoder (RFC 1951). Codes are decoded by a
// direct lookup whose entries carry the code length, with second-level
// tables for long codes; a fast loop works from a bit buffer as wide as the
// machine's word and checks the input and output bounds once per symbol
// group; the window is the writer's previous and current buffers.
#include "archive/internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#if defined(__i386__) || defined(__x86_64__)
#define INFLATE_X86 1
#endif

namespace archive {
namespace {

// Entry layout, chosen so that the fast loops do little more than shift by
// the entry itself:
//   bits 0-7   bits to consume: the code and its extra bits (a second-level
//              pointer: the root bits); the shift takes the low bits as is
//   bits 8-15  a literal's byte (stored straight from the register);
//              otherwise bits 8-11 the code's own length at its level (a
//              pointer: the second-level table's bits) and the flags below
//   bits 16-30 the value: length or distance base, code-length symbol, or
//              the second-level table's offset
//   bit 31     literal
enum : std::uint32_t {
    flag_subtable = 1u << 12,
    flag_end = 1u << 13,
    flag_invalid = 1u << 14,
    flag_literal = 1u << 31,
    flags_exceptional = flag_subtable | flag_end | flag_invalid,
};
constexpr std::uint32_t invalid_entry = flag_invalid;

inline bool is_literal(std::uint32_t e) { return static_cast<std::int32_t>(e) < 0; }
inline bool is_invalid(std::uint32_t e) { return !is_literal(e) && (e & flag_invalid); }
inline std::uint32_t consumed_bits(std::uint32_t e) { return e & 0xFF; }
inline std::uint32_t code_bits(std::uint32_t e) { return (e >> 8) & 15; }
constexpr std::uint32_t value_mask = 0x7FFF; // bits 16-30
inline std::uint32_t value_of(std::uint32_t e) { return (e >> 16) & value_mask; }
inline std::uint8_t literal_of(std::uint32_t e) { return static_cast<std::uint8_t>(e >> 8); }
// The length of the code itself (without extra bits) at its level.
inline std::uint32_t own_length(std::uint32_t e) { return is_literal(e) ? consumed_bits(e) : code_bits(e); }
inline std::uint32_t extra_bits(std::uint32_t e) { return consumed_bits(e) - code_bits(e); }

// Value templates carry their extra bits in bits 0-7 until the code's
// length is known.
inline std::uint32_t literal_template(std::uint32_t byte) { return flag_literal | (byte << 8); }
inline std::uint32_t value_template(std::uint32_t value, std::uint32_t extra) { return (value << 16) | extra; }
inline std::uint32_t with_length(std::uint32_t t, std::uint32_t code)
{
    if (is_literal(t))
        return t | code;
    return (t & ~0xFFFu) | (code << 8) | (code + (t & 0xFF));
}

enum table_index { dyn_litlen = 0, dyn_dist = 1, codelen = 2, fixed_litlen = 3, fixed_dist = 4 };

constexpr std::uint32_t litlen_root = 10;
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
constexpr std::uint32_t codelen_symbols = 19;
constexpr std::uint8_t codelen_order[codelen_symbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Code-length symbols from 16 up repeat: 16 the previous length 3 to 6
// times, 17 a zero 3 to 10 times, 18 a zero 11 to 138 times.
constexpr std::uint32_t repeat_previous = 16;
struct length_repeat {
    std::uint32_t base;
    std::uint32_t extra; // bits of the count beyond the base
};
constexpr length_repeat repeats[3] = {{3, 2}, {3, 3}, {11, 7}};
// The most bits one code length can take: a 7-bit code and 7 extra bits.
constexpr std::uint32_t codelen_worst_bits = 7 + 7;

std::uint32_t litlen_value(std::uint32_t sym)
{
    if (sym < 256)
        return literal_template(sym);
    if (sym == 256)
        return flag_end;
    if (sym <= 285)
        return value_template(length_base[sym - 257], length_extra[sym - 257]);
    return invalid_entry;
}

std::uint32_t dist_value(std::uint32_t sym)
{
    if (sym < 30)
        return value_template(dist_base[sym], dist_extra[sym]);
    return invalid_entry;
}

std::uint32_t codelen_value(std::uint32_t sym) { return value_template(sym, 0); }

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
    // A complete code fills every entry; only an incomplete one leaves holes
    // that must decode as invalid.
    bool complete = left == 0;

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
    std::uint32_t* const tab = t.entries;
    const std::uint32_t root = t.root_bits;
    const std::uint32_t root_size = 1u << root;
    t.size = root_size;

    // Codes up to the root length: the codes of length l go into the first
    // 2^l entries, which are then doubled, so that replicating a short code
    // over the root costs bulk copies rather than one store per entry. An
    // entry that no code reaches keeps the invalid start value.
    std::uint32_t code = 0, index = 0;
    tab[0] = tab[1] = invalid_entry;
    for (std::uint32_t l = 1, size = 2;; ++l) {
        for (std::uint32_t k = 0; k < count[l]; ++k, ++code)
            tab[reverse_bits(code, l)] = with_length(value(sorted[index++]), l);
        code <<= 1;
        if (l == root)
            break;
        std::memcpy(tab + size, tab, size * sizeof *tab);
        size <<= 1;
    }

    // Longer codes: a second-level table per root prefix, sized for the
    // codes that share it.
    std::uint32_t remaining[16];
    std::memcpy(remaining, count, sizeof count);
    std::uint32_t current_prefix = ~0u, sub_base = 0, sub_bits = 0;
    for (std::uint32_t l = root + 1; l <= max_len; ++l) {
        for (std::uint32_t k = 0; k < count[l]; ++k, ++code) {
            std::uint32_t sym = sorted[index++];
            std::uint32_t rev = reverse_bits(code, l);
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
                if (t.size + size > t.capacity || t.size > value_mask)
                    return false;
                sub_base = t.size;
                sub_bits = bits;
                if (!complete)
                    std::fill(tab + sub_base, tab + sub_base + size, invalid_entry);
                t.size += size;
                tab[prefix] = flag_subtable | (sub_base << 16) | (sub_bits << 8) | root;
                current_prefix = prefix;
            }
            if (l - root > sub_bits)
                return false;
            std::uint32_t e = with_length(value(sym), l - root);
            for (std::uint32_t i = rev >> root; i < (1u << sub_bits); i += 1u << (l - root))
                tab[sub_base + i] = e;
            remaining[l]--;
        }
        code <<= 1;
    }
    return true;
}

// The entry for the bits at the start of `bits`, and its code's length
// (without extra bits).
inline std::uint32_t lookup(const huffman_table_t& t, std::uint32_t bits, std::uint32_t& length)
{
    std::uint32_t e = t.entries[bits & ((1u << t.root_bits) - 1)];
    if (e & flag_subtable && !is_literal(e)) {
        std::uint32_t root = consumed_bits(e);
        e = t.entries[value_of(e) + ((bits >> root) & ((1u << code_bits(e)) - 1))];
        length = root + own_length(e);
        return e;
    }
    length = own_length(e);
    return e;
}

// Slow symbol decode through the reader: one 32-bit look-ahead.
inline std::uint32_t decode_slow(archive_reader_t& r, const huffman_table_t& t)
{
    std::uint32_t length;
    std::uint32_t e = lookup(t, r.peek_bits(), length);
    if (is_invalid(e))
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

inline void copy4(std::uint8_t* d, const std::uint8_t* s) { std::memcpy(d, s, 4); }
inline void copy8(std::uint8_t* d, const std::uint8_t* s) { std::memcpy(d, s, 8); }

// What a fast loop works on, and what it hands back.
struct fast_io {
    const std::uint8_t* in;      // the byte holding the first unread bit
    const std::uint8_t* in_end;  // the loop starts no group beyond it
    std::uint32_t skip;          // bits of *in already consumed (in), bits left in the buffer (out)
    std::uint8_t* out;
    const std::uint8_t* out_end; // the loop starts no symbol beyond it
    std::uint8_t* cur;           // the current buffer's start
    const std::uint8_t* prev_end; // the previous buffer's end; none before the first switch
    const std::uint32_t* llt;
    const std::uint32_t* ddt;
    std::uint32_t pending_length = 0; // a match from before the entry's start, for the careful copy
    std::uint32_t pending_distance = 0;
};

// The fast loops' bit buffers. A refill without a branch loads a whole
// word and keeps the bytes that fit below its top: 7 (56 bits) of a 64-bit
// word, 3 (24 bits) of a 32-bit one. Both bit counts are all ones in the
// bits of the count that count bytes (56 = 0b111000, 24 = 0b011000), so
// OR-ing one into the count after a refill adds just the bytes it took.
constexpr std::uint32_t wide_refill_bytes = 7, wide_refill_bits = 8 * wide_refill_bytes;
constexpr std::uint32_t narrow_refill_bytes = 3, narrow_refill_bits = 8 * narrow_refill_bytes;
static_assert((wide_refill_bits & 7) == 0 && (wide_refill_bits | 0x38) == wide_refill_bits);
static_assert((narrow_refill_bits & 7) == 0 && (narrow_refill_bits | 0x18) == narrow_refill_bits);
// A shift takes the entry's low bits as they are; the mask is what the
// machine's shift does anyway and keeps the shift defined.
constexpr std::uint32_t wide_shift_mask = 63, narrow_shift_mask = 31;
// Only the low byte of a loop's bit count is meaningful: whole entries are
// subtracted from it.
constexpr std::uint32_t count_mask = 0xFF;
// How far past the start of its last group a fast loop may load: one word
// on a 64-bit machine; on a 32-bit one, up to three refills of a word.
constexpr std::int32_t fast_loop_input_margin = sizeof(std::uintptr_t) < 8 ? 16 : 8;
// The match copies' fixed runs before their loops: five 8-byte words (wide)
// or three 4-byte ones (narrow); most matches end within them.
constexpr std::uint32_t wide_fixed_run = 5 * 8, narrow_fixed_run = 3 * 4;
static_assert(writer_slack >= 258 + wide_fixed_run, "a match's word copies stay in the writer's slack");

// Outcomes of a fast loop.
enum : int {
    fast_bound = 0,
    fast_end_of_block = 1,
    fast_pending = 2,
    fast_failed = -1,           // the caller's failure is taken (not a loop's own outcome)
    fast_invalid_length = -2,   // a literal/length code its table does not define
    fast_invalid_distance = -3, // a distance code its table does not define
};

// Periods under a word: the pattern's bytes, the factor that repeats them
// over a word, and the largest whole number of periods in a word.
struct period_spread {
    std::uint64_t mask;
    std::uint64_t spread;
    std::uint32_t step;
    std::uint32_t step4; // the same in half a word
};
constexpr period_spread make_spread(std::uint32_t d)
{
    if (d == 0)
        return {0, 0, 8, 4};
    std::uint64_t spread = 0;
    for (std::uint32_t s = 0; s < 64; s += 8 * d)
        spread |= std::uint64_t(1) << s;
    return {(std::uint64_t(1) << (8 * d)) - 1, spread, 8 / d * d, d < 4 ? 4 / d * d : d};
}
constexpr period_spread short_period[8] = {make_spread(0), make_spread(1), make_spread(2), make_spread(3),
                                           make_spread(4), make_spread(5), make_spread(6), make_spread(7)};

// A match whose source lies in the current buffer, in words: the copies may
// run up to a few words past its end, which the fast loop's room and the
// buffer's slack hold. Distances of at least a word copy word by word (each
// word's source was written before it), a distance of 1 stores the byte
// spread over a word, and the other short ones first widen the pattern.
[[gnu::always_inline]] inline void copy_match_wide(std::uint8_t* out, std::uint32_t distance, std::uint32_t length)
{
    const std::uint8_t* src = out - distance;
    std::uint8_t* dst = out;
    std::uint8_t* const end = out + length;
    if (distance >= 8) {
        // Most matches are short: a fixed run of words with no loop branch.
        copy8(dst, src);
        copy8(dst + 8, src + 8);
        copy8(dst + 16, src + 16);
        copy8(dst + 24, src + 24);
        copy8(dst + 32, src + 32);
        if (length > wide_fixed_run) {
            dst += wide_fixed_run;
            src += wide_fixed_run;
            do {
                copy8(dst, src);
                dst += 8;
                src += 8;
            } while (dst < end);
        }
    } else {
        // A period under a word: the pattern spread over a word once, then
        // stored at steps of whole periods, with no loads that wait for the
        // stores just made.
        std::uint64_t w = (load64(src) & short_period[distance].mask) * short_period[distance].spread;
        const std::uint32_t step = short_period[distance].step;
        do {
            std::memcpy(dst, &w, 8);
            dst += step;
        } while (dst < end);
    }
}

[[gnu::always_inline]] inline void copy_match_narrow(std::uint8_t* out, std::uint32_t distance, std::uint32_t length)
{
    const std::uint8_t* src = out - distance;
    std::uint8_t* dst = out;
    std::uint8_t* const end = out + length;
    if (distance >= 8) {
        copy4(dst, src);
        copy4(dst + 4, src + 4);
        copy4(dst + 8, src + 8);
        if (length > narrow_fixed_run) {
            dst += narrow_fixed_run;
            src += narrow_fixed_run;
            do {
                copy4(dst, src);
                copy4(dst + 4, src + 4);
                dst += 8;
                src += 8;
            } while (dst < end);
        }
    } else if (distance < 4) {
        std::uint32_t w = (load32(src) & static_cast<std::uint32_t>(short_period[distance].mask)) *
                          static_cast<std::uint32_t>(short_period[distance].spread);
        const std::uint32_t step = short_period[distance].step4;
        do {
            std::memcpy(dst, &w, 4);
            dst += step;
        } while (dst < end);
    } else {
        // As in the wide copy, in a pair of words: bytes 4-7 of the pattern
        // are its bytes from 4 up to the period, then its first ones again.
        std::uint32_t lo = load32(src);
        std::uint32_t hi = lo;
        if (distance > 4) {
            std::uint32_t shift = (distance - 4) * 8;
            hi = (load32(src + 4) & ((1u << shift) - 1)) | (lo << shift);
        }
        const std::uint32_t step = short_period[distance].step;
        do {
            std::memcpy(dst, &lo, 4);
            std::memcpy(dst + 4, &hi, 4);
            dst += step;
        } while (dst < end);
    }
}

// The part of a match that lies at the end of the previous buffer: it never
// overlaps the output, and the buffers' slack takes the words past the end.
[[gnu::always_inline]] inline void copy_from_previous_wide(std::uint8_t* out, const std::uint8_t* from, std::uint32_t n)
{
    copy8(out, from);
    copy8(out + 8, from + 8);
    copy8(out + 16, from + 16);
    copy8(out + 24, from + 24);
    copy8(out + 32, from + 32);
    for (std::uint32_t i = wide_fixed_run; i < n; i += 8)
        copy8(out + i, from + i);
}

[[gnu::always_inline]] inline void copy_from_previous_narrow(std::uint8_t* out, const std::uint8_t* from, std::uint32_t n)
{
    copy4(out, from);
    copy4(out + 4, from + 4);
    copy4(out + 8, from + 8);
    for (std::uint32_t i = narrow_fixed_run; i < n; i += 4)
        copy4(out + i, from + i);
}

// The bits of a length or distance beyond its code: `before` is the buffer
// as it was before the entry's bits were consumed.
template <class word>
[[gnu::always_inline]] inline std::uint32_t field(std::uint32_t e, word before)
{
    // The count is below 32 (bits 5-7 of an entry are clear).
    std::uint32_t bits = static_cast<std::uint32_t>(before) & ((1u << (e & 31)) - 1);
    return value_of(e) + (bits >> code_bits(e));
}

// The fast loop of a 64-bit machine. The bit buffer is refilled without a
// branch once per iteration to at least 56 bits (wide_refill_bits): enough for three root
// literals, or a length code with its extra bits (at most 20) and a distance
// code with its extra bits (at most 28). The bits above the count are the
// stream's own (a refill ORs the same bits over them), and an entry looked
// up there is right as long as its code lies within the 64 bits loaded, so
// the next entry is looked up before the current match is copied.
// `bitcnt` is only meaningful in its low byte: whole entries are subtracted.
[[gnu::always_inline, maybe_unused]] inline int wide_loop(fast_io& io)
{
    const std::uint8_t* in = io.in;
    const std::uint8_t* const in_end = io.in_end;
    std::uint8_t* out = io.out;
    const std::uint8_t* const out_end = io.out_end;
    std::uint8_t* const cur = io.cur;
    const std::uint8_t* const prev_end = io.prev_end;
    const std::uint32_t* const llt = io.llt;
    const std::uint32_t* const ddt = io.ddt;
    constexpr std::uint32_t llmask = (1u << litlen_root) - 1;
    constexpr std::uint32_t ddmask = (1u << dist_root) - 1;

    std::uint64_t bitbuf = load64(in) >> io.skip;
    std::uint32_t bitcnt = wide_refill_bits - io.skip;
    in += wide_refill_bytes;
    int outcome = fast_bound;
    auto consume = [&](std::uint32_t e) {
        bitbuf >>= e & wide_shift_mask;
        bitcnt -= e;
    };

    std::uint32_t e = llt[bitbuf & llmask];
    while (in <= in_end && out <= out_end) {
        bitbuf |= load64(in) << (bitcnt & wide_shift_mask);
        in += wide_refill_bytes - ((bitcnt >> 3) & wide_refill_bytes);
        bitcnt |= wide_refill_bits;

        if (is_literal(e)) {
            consume(e);
            *out++ = literal_of(e);
            e = llt[bitbuf & llmask];
            if (is_literal(e)) {
                consume(e);
                *out++ = literal_of(e);
                e = llt[bitbuf & llmask];
                if (is_literal(e)) {
                    consume(e);
                    *out++ = literal_of(e);
                    e = llt[bitbuf & llmask];
                }
            }
            continue;
        }
        if (e & flags_exceptional) {
            if (e & flag_subtable) {
                consume(e);
                e = llt[value_of(e) + (bitbuf & ((1u << code_bits(e)) - 1))];
                if (is_literal(e)) {
                    consume(e);
                    *out++ = literal_of(e);
                    e = llt[bitbuf & llmask];
                    continue;
                }
            }
            if (e & flags_exceptional) {
                if (e & flag_end) {
                    consume(e);
                    outcome = fast_end_of_block;
                } else {
                    outcome = fast_invalid_length;
                }
                break;
            }
        }
        std::uint64_t before = bitbuf;
        consume(e);
        std::uint32_t length = field(e, before);

        std::uint32_t d = ddt[bitbuf & ddmask];
        if (d & (flag_subtable | flag_invalid)) {
            if (d & flag_subtable) {
                consume(d);
                d = ddt[value_of(d) + (bitbuf & ((1u << code_bits(d)) - 1))];
            }
            if (d & flag_invalid) {
                outcome = fast_invalid_distance;
                break;
            }
        }
        before = bitbuf;
        consume(d);
        std::uint32_t distance = field(d, before);
        e = llt[bitbuf & llmask];

        std::uint32_t filled = static_cast<std::uint32_t>(out - cur);
        if (distance > filled) {
            if (!prev_end) {
                // Before the first byte of the entry: the careful copy writes zeros.
                io.pending_length = length;
                io.pending_distance = distance;
                outcome = fast_pending;
                break;
            }
            // The first part lies at the end of the previous buffer; it never
            // overlaps the output, and the buffer's slack covers the word reads.
            std::uint32_t back = distance - filled;
            std::uint32_t first = back < length ? back : length;
            copy_from_previous_wide(out, prev_end - back, first);
            out += first;
            length -= first;
            if (!length)
                continue;
        }
        copy_match_wide(out, distance, length);
        out += length;
    }
    io.in = in;
    io.skip = bitcnt & count_mask;
    io.out = out;
    return outcome;
}

// The fast loop of a 32-bit machine, where a 64-bit buffer costs a register
// pair and a double shift per step: a 32-bit buffer, refilled without a
// branch to at least 24 bits, once per literal/length code and once more
// before its distance (a distance code and its extra bits take up to 28
// bits, so a long one may need a third). Two root literals always fit in one
// refill, a third when its code lies within the counted bits (an entry is
// replicated over all the bits above its code, so the zeros shifted in above
// the buffer do not change it). Only the low byte of `bitcnt` is meaningful.
[[gnu::always_inline, maybe_unused]] inline int narrow_loop(fast_io& io)
{
    const std::uint8_t* in = io.in;
    const std::uint8_t* const in_end = io.in_end;
    std::uint8_t* out = io.out;
    const std::uint8_t* const out_end = io.out_end;
    const std::uint32_t* const llt = io.llt;
    constexpr std::uint32_t llmask = (1u << litlen_root) - 1;
    constexpr std::uint32_t ddmask = (1u << dist_root) - 1;

    std::uint32_t bitbuf = load32(in) >> io.skip;
    std::uint32_t bitcnt = narrow_refill_bits - io.skip;
    in += narrow_refill_bytes;
    int outcome = fast_bound;
    auto refill = [&] {
        bitbuf |= load32(in) << (bitcnt & narrow_shift_mask);
        in += (~bitcnt >> 3) & narrow_refill_bytes;
        bitcnt |= narrow_refill_bits;
    };
    auto consume = [&](std::uint32_t e) {
        bitbuf >>= e & narrow_shift_mask;
        bitcnt -= e;
    };

    while (in <= in_end && out <= out_end) {
        refill();
        std::uint32_t e = llt[bitbuf & llmask];
        // Literals in pairs, one refill per pair: a loop of its own, so that
        // its few values keep the registers.
        while (is_literal(e)) {
            consume(e);
            *out++ = literal_of(e);
            e = llt[bitbuf & llmask];
            if (!is_literal(e))
                break;
            consume(e);
            *out++ = literal_of(e);
            if (in > in_end || out > out_end)
                goto done;
            refill();
            e = llt[bitbuf & llmask];
        }
        // After a single literal the entry is still right (its index bits
        // were loaded), and the refill leaves them as they are.
        refill();
        if (e & flags_exceptional) {
            if (e & flag_subtable) {
                consume(e);
                e = llt[value_of(e) + (bitbuf & ((1u << code_bits(e)) - 1))];
                if (is_literal(e)) {
                    consume(e);
                    *out++ = literal_of(e);
                    continue;
                }
            }
            if (e & flags_exceptional) {
                if (e & flag_end) {
                    consume(e);
                    outcome = fast_end_of_block;
                } else {
                    outcome = fast_invalid_length;
                }
                break;
            }
        }
        std::uint32_t before = bitbuf;
        consume(e);
        std::uint32_t length = field(e, before);
        refill();
        const std::uint32_t* const ddt = io.ddt;
        std::uint32_t d = ddt[bitbuf & ddmask];
        if (d & (flag_subtable | flag_invalid)) {
            if (d & flag_subtable) {
                consume(d);
                d = ddt[value_of(d) + (bitbuf & ((1u << code_bits(d)) - 1))];
                if (consumed_bits(d) > (bitcnt & count_mask))
                    refill();
            }
            if (d & flag_invalid) {
                outcome = fast_invalid_distance;
                break;
            }
        }
        before = bitbuf;
        consume(d);
        std::uint32_t distance = field(d, before);

        std::uint32_t filled = static_cast<std::uint32_t>(out - io.cur);
        if (distance > filled) {
            if (!io.prev_end) {
                io.pending_length = length;
                io.pending_distance = distance;
                outcome = fast_pending;
                break;
            }
            std::uint32_t back = distance - filled;
            std::uint32_t first = back < length ? back : length;
            copy_from_previous_narrow(out, io.prev_end - back, first);
            out += first;
            length -= first;
            if (!length)
                continue;
        }
        copy_match_narrow(out, distance, length);
        out += length;
    }
done:
    io.in = in;
    io.skip = bitcnt & count_mask;
    io.out = out;
    return outcome;
}

// Each loop once for the baseline processor and once with BMI2's shifts and
// bit extraction (chosen at run time; same results). The machine's word
// picks the loop; the other one is not used.
#if UINTPTR_MAX > 0xFFFFFFFFu
#define INFLATE_LOOP wide_loop
#else
#define INFLATE_LOOP narrow_loop
#endif
[[gnu::noinline]] int fast_loop_baseline(fast_io& io) { return INFLATE_LOOP(io); }
#ifdef INFLATE_X86
[[gnu::noinline, gnu::target("bmi2")]] int fast_loop_bmi2(fast_io& io) { return INFLATE_LOOP(io); }

bool detect_bmi2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2");
}
std::atomic<bool> use_bmi2{detect_bmi2()};
#endif
#undef INFLATE_LOOP

inline int run_fast_loop(fast_io& io)
{
#ifdef INFLATE_X86
    if (use_bmi2.load(std::memory_order_relaxed))
        return fast_loop_bmi2(io);
#endif
    return fast_loop_baseline(io);
}

// The outcomes of one symbol the careful way.
enum : int { slow_end_of_block = 0, slow_symbol_done = 1, slow_failed = -1 };

struct inflater {
    entry_writer_t& w;
    archive_reader_t& r;
    std::uint64_t limit_total; // the header's uncompressed size
    archive_status_t result = ok;
    failure_t failure = failure_t::none; // what the first read_error found

    std::uint64_t produced() const { return w.bytes_before_current() + std::uint64_t(w.write_position - w.current); }

    // The stream is damaged: read_error, and the first reason found stands.
    void fail(failure_t why)
    {
        result = combine_status(result, read_error);
        if (failure == failure_t::none)
            failure = why;
    }
    // The reader failed (the archive ends early, a read failed): its status
    // and its reason.
    void take_reader_failure()
    {
        result = combine_status(result, r.status);
        if (failure == failure_t::none)
            failure = r.failure;
    }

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
            fail(failure_t::output_too_long);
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
        r.skip_bits(16); // NLEN, not compared
        if (is_fatal(r.status)) {
            take_reader_failure();
            return false;
        }
        if (!room_for(len))
            return false;
        copy_stored_bytes(w, r, len);
        if (is_fatal(r.status)) {
            take_reader_failure();
            return false;
        }
        if (is_fatal(w.status)) {
            result = combine_status(result, w.status);
            return false;
        }
        return true;
    }

    // Builds a table from the lengths just read; an over-subscribed set fails.
    template <value_fn value>
    bool build_or_fail(huffman_table_t& t)
    {
        if (build<value>(t))
            return true;
        fail(failure_t::oversubscribed_code);
        return false;
    }

    // The code lengths of a dynamic block into the dynamic tables; false
    // (with the failure taken) ends the entry.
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
        cl.symbol_count = codelen_symbols;
        std::memset(cl.lengths, 0, sizeof cl.lengths);
        for (std::uint32_t i = 0; i < hclen; ++i)
            cl.lengths[codelen_order[i]] = static_cast<std::uint8_t>(r.get_bits(3));
        if (is_fatal(r.status)) {
            take_reader_failure();
            return false;
        }
        if (!build_or_fail<codelen_value>(cl))
            return false;
        std::uint8_t lengths[288 + 32];
        std::uint32_t total = hlit + hdist, n = 0;
        if (r.limit - r.position >= static_cast<std::int32_t>(total * codelen_worst_bits)) {
            // The whole sequence's worst case lies in the buffer: no symbol
            // needs the reader's checks, and each comes from one load.
            std::int32_t pos = r.position;
            const std::uint32_t* const clt = cl.entries;
            while (n < total) {
                std::uint32_t bits = load32(r.data + (pos >> 3)) >> (pos & 7);
                std::uint32_t e = clt[bits & ((1u << codelen_root) - 1)];
                if (is_invalid(e)) {
                    r.position = pos;
                    fail(failure_t::invalid_code_length);
                    return false;
                }
                bits >>= consumed_bits(e);
                pos += static_cast<std::int32_t>(consumed_bits(e));
                std::uint32_t sym = value_of(e);
                if (sym < repeat_previous) {
                    lengths[n++] = static_cast<std::uint8_t>(sym);
                    continue;
                }
                const length_repeat& rep = repeats[sym - repeat_previous];
                std::uint32_t repeat = rep.base + (bits & ((1u << rep.extra) - 1));
                pos += static_cast<std::int32_t>(rep.extra);
                std::uint8_t v = sym == repeat_previous && n ? lengths[n - 1] : 0;
                repeat = std::min(repeat, total - n); // cut at the end of the sequence
                std::memset(lengths + n, v, repeat);
                n += repeat;
            }
            r.position = pos;
            if (r.position >= r.limit)
                r.fill();
        }
        while (n < total) {
            std::uint32_t e = decode_slow(r, cl);
            if (is_fatal(r.status)) {
                take_reader_failure();
                return false;
            }
            if (is_invalid(e)) {
                fail(failure_t::invalid_code_length);
                return false;
            }
            std::uint32_t sym = value_of(e);
            if (sym < repeat_previous) {
                lengths[n++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            const length_repeat& rep = repeats[sym - repeat_previous];
            std::uint32_t repeat = rep.base + r.get_bits(rep.extra);
            std::uint8_t v = sym == repeat_previous && n ? lengths[n - 1] : 0;
            if (is_fatal(r.status)) {
                take_reader_failure();
                return false;
            }
            repeat = std::min(repeat, total - n); // cut at the end of the sequence
            std::memset(lengths + n, v, repeat);
            n += repeat;
        }
        std::memcpy(ll.lengths, lengths, hlit);
        std::memcpy(dd.lengths, lengths + hlit, hdist);
        return build_or_fail<litlen_value>(ll) && build_or_fail<dist_value>(dd);
    }

    // One block of fixed or dynamic codes. False ends the entry.
    bool codes_block(const huffman_table_t& ll, const huffman_table_t& dd)
    {
        for (;;) {
            int fast = fast_loop(ll, dd);
            if (fast == fast_failed)
                return false;
            if (fast == fast_end_of_block)
                return true;
            if (fast == fast_pending)
                continue;
            // Near a bound: one symbol the careful way.
            int step = slow_symbol(ll, dd);
            if (step == slow_failed)
                return false;
            if (step == slow_end_of_block)
                return true;
        }
    }

    int slow_symbol(const huffman_table_t& ll, const huffman_table_t& dd)
    {
        std::uint32_t e = decode_slow(r, ll);
        if (is_fatal(r.status)) {
            take_reader_failure();
            return slow_failed;
        }
        if (is_invalid(e)) {
            fail(failure_t::invalid_literal_length);
            return slow_failed;
        }
        if (is_literal(e)) {
            if (!room_for(1))
                return slow_failed;
            if (!put_literal(literal_of(e))) {
                result = combine_status(result, w.status);
                return slow_failed;
            }
            return slow_symbol_done;
        }
        if (e & flag_end)
            return slow_end_of_block;
        std::uint32_t length = value_of(e) + r.get_bits(extra_bits(e));
        std::uint32_t d = decode_slow(r, dd);
        if (is_fatal(r.status)) {
            take_reader_failure();
            return slow_failed;
        }
        if (is_invalid(d)) {
            fail(failure_t::invalid_distance);
            return slow_failed;
        }
        std::uint32_t distance = value_of(d) + r.get_bits(extra_bits(d));
        if (is_fatal(r.status)) {
            take_reader_failure();
            return slow_failed;
        }
        if (!room_for(length))
            return slow_failed;
        if (!copy_match(length, distance)) {
            result = combine_status(result, w.status);
            return slow_failed;
        }
        return slow_symbol_done;
    }

    // Decodes while the input lies far enough below the reader's limit and
    // the output below the buffer's end (and the header's size): one of the
    // fast loop's outcomes, a negative one with the failure taken.
    int fast_loop(const huffman_table_t& ll, const huffman_table_t& dd)
    {
        // A group of the narrow loop refills up to three times. In the
        // region's last chunk the zeroed slack after the data takes the
        // loads, and a stream that runs past its end is caught by the
        // reader's limit afterwards (the careful path would only find the
        // same), so the loop runs up to the limit itself.
        static_assert(archive_reader_t::slack >= fast_loop_input_margin,
                      "the last chunk's loads read up to the margin past the limit");
        std::int32_t in_limit_bytes = r.limit / 8 - (r.remaining > 0 ? fast_loop_input_margin : 0);
        std::int32_t start_byte = r.position / 8;
        if (start_byte > in_limit_bytes)
            return fast_bound;
        // The last symbol may run past the end of the buffer or the header's
        // size, into the buffer's slack: the bytes past the buffer's end are
        // carried into the next buffer, and output beyond the header's size
        // fails the entry, below.
        std::uint8_t* out_end = budget_end();
        if (w.write_position >= out_end)
            return fast_bound;

        fast_io io;
        io.in = r.data + start_byte;
        io.in_end = r.data + in_limit_bytes;
        io.skip = static_cast<std::uint32_t>(r.position & 7);
        io.out = w.write_position;
        io.out_end = out_end - 1;
        io.cur = w.current;
        io.prev_end = w.previous ? w.previous_end : nullptr;
        io.llt = ll.entries;
        io.ddt = dd.entries;
        int outcome = run_fast_loop(io);

        std::uint8_t* out = io.out;
        w.write_position = out;
        r.position = static_cast<std::int32_t>((io.in - r.data) * 8) - static_cast<std::int32_t>(io.skip);
        if (r.position >= r.limit)
            r.fill();
        if (is_fatal(r.status)) {
            take_reader_failure();
            return fast_failed;
        }
        if (outcome == fast_invalid_length || outcome == fast_invalid_distance) {
            fail(outcome == fast_invalid_length ? failure_t::invalid_literal_length : failure_t::invalid_distance);
            return fast_failed;
        }
        if (produced() > limit_total) {
            fail(failure_t::output_too_long);
            return fast_failed;
        }
        if (out >= w.buffer_end) {
            // The bytes past the end belong at the start of the next buffer.
            std::uint32_t over = static_cast<std::uint32_t>(out - w.buffer_end);
            std::uint8_t carry[writer_slack];
            std::memcpy(carry, w.buffer_end, over);
            w.write_position = w.buffer_end;
            if (!w.switch_buffer()) {
                result = combine_status(result, w.status);
                return fast_failed;
            }
            std::memcpy(w.write_position, carry, over);
            w.write_position += over;
            if (outcome == fast_bound)
                outcome = fast_pending;
        }
        if (outcome == fast_pending && io.pending_length) {
            if (!room_for(io.pending_length))
                return fast_failed;
            if (!copy_match(io.pending_length, io.pending_distance)) {
                result = combine_status(result, w.status);
                return fast_failed;
            }
        }
        return outcome;
    }
};

} // namespace

void set_inflate_baseline_only(bool baseline)
{
#ifdef INFLATE_X86
    use_bmi2.store(!baseline && detect_bmi2());
#else
    (void)baseline;
#endif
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
                r.fail(read_error, failure_t::archive_ends);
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

// Writer buffers: stored entries copy in large pieces; a deflated entry's
// previous buffer is its 32 KiB window.
constexpr std::uint32_t stored_buffer_size = 327680;
constexpr std::uint32_t deflated_buffer_size = 32768;

enum : std::uint32_t { block_stored = 0, block_fixed = 1, block_dynamic = 2 };

// A decode that failed must leave nothing of its buffers in the file.
// `short_output` is what output short of the header's size means.
void finish(std::unique_ptr<entry_writer_t> w, archive_status_t& result, failure_t failure, decode_job_t& job,
            failure_t short_output)
{
    std::uint64_t produced = w->bytes_before_current() + std::uint64_t(w->write_position - w->current);
    job.produced = produced;
    if (!is_fatal(result) && !is_fatal(w->status)) {
        if (produced != job.uncompressed_size) {
            result = combine_status(result, read_error);
            failure = produced < job.uncompressed_size ? short_output : failure_t::output_too_long;
        }
    }
    if (result == read_error)
        job.failure = failure;
    if (is_fatal(result) && !is_fatal(w->status))
        w->status = result;
    result = combine_status(result, close_entry_writer(std::move(w)));
}

} // namespace

archive_status_t copy_stored_entry(decode_job_t* job)
{
    std::unique_ptr<entry_writer_t> w = open_entry_writer(job, stored_buffer_size);
    if (!w) {
        job->reader->align_and_skip(job->compressed_size);
        return no_memory;
    }
    archive_status_t result = w->status;
    failure_t failure = failure_t::none;
    archive_reader_t& r = *job->reader;
    if (!is_fatal(w->status) && job->compressed_size > 0 && w->current) {
        if (job->compressed_size > job->uncompressed_size) {
            // More bytes than the header promises: damaged, write nothing.
            result = combine_status(result, read_error);
            failure = failure_t::stored_size_mismatch;
            r.align_and_skip(job->compressed_size);
        } else {
            if (r.position & 7)
                r.position = (r.position + 7) & ~7;
            copy_stored_bytes(*w, r, job->compressed_size);
            if (is_fatal(r.status)) {
                result = combine_status(result, r.status);
                failure = r.failure;
            }
            result = combine_status(result, w->status);
        }
        finish(std::move(w), result, failure, *job, failure_t::stored_size_mismatch);
        return result;
    }
    finish(std::move(w), result, failure, *job, failure_t::stored_size_mismatch);
    r.align_and_skip(job->compressed_size);
    return result;
}

archive_status_t inflate_entry(decode_job_t* job)
{
    std::unique_ptr<entry_writer_t> w = open_entry_writer(job, deflated_buffer_size);
    archive_reader_t& r = *job->reader;
    if (!w) {
        r.align_and_skip(job->compressed_size);
        return no_memory;
    }
    inflater inf{*w, r, job->uncompressed_size};
    inf.result = w->status;
    if (is_fatal(w->status) || job->compressed_size == 0 || !w->current) {
        finish(std::move(w), inf.result, inf.failure, *job, failure_t::output_too_short);
        r.align_and_skip(job->compressed_size);
        return inf.result;
    }
    inflate_tables_t& tables = *job->tables;
    for (;;) {
        std::uint32_t final_block = r.get_bits(1);
        std::uint32_t type = r.get_bits(2);
        if (is_fatal(r.status)) {
            inf.take_reader_failure();
            break;
        }
        if (type == block_stored) {
            inf.stored_block();
        } else if (type == block_fixed || type == block_dynamic) {
            if (type == block_fixed || inf.read_code_lengths(tables)) {
                const huffman_table_t& ll = tables.table[type == block_fixed ? fixed_litlen : dyn_litlen];
                const huffman_table_t& dd = tables.table[type == block_fixed ? fixed_dist : dyn_dist];
                inf.codes_block(ll, dd);
            }
            inf.result = combine_status(inf.result, w->status);
        } else {
            inf.fail(failure_t::invalid_block_type);
        }
        if (is_fatal(inf.result) || final_block)
            break;
    }
    archive_status_t result = inf.result;
    finish(std::move(w), result, inf.failure, *job, failure_t::output_too_short);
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
