// The delta encoder of the author's tool: finds, over the whole old file,
// where each stretch of the new file matches the old one exactly or nearly
// (a suffix array of the old file, then matches extended while more of
// their bytes agree than differ), and writes the delta format that the
// patcher's decoder reads (src/archive/delta.h, docs/delta.md).
#pragma once

#include "archive/delta.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace delta_make {

// One stretch of the new file: `add` bytes made from the old file at
// `old_pos` plus a difference, then `extra` bytes of the new file's own.
struct segment_t {
    std::uint64_t new_pos = 0;
    std::uint64_t old_pos = 0;
    std::uint64_t add = 0;
    std::uint64_t extra = 0;
};

// Whether the suffix-array matcher is built in (it needs libdivsufsort,
// which the mingw build has not).
bool have_matcher();

// The segments that make `now` from `old`, front to back, covering every
// byte of `now` once; old positions are relative to old[0]. Without the
// matcher, one segment of `now` whole as extra bytes.
std::vector<segment_t> match(std::span<const unsigned char> old, std::span<const unsigned char> now);

// How the writer lays out a difference (docs/delta.md, "Layout").
struct layout_t {
    // Runs of equal bytes shorter than this between two differing bytes
    // are carried as literals rather than ending the literal run.
    unsigned literal_gap = 1;
};

// Writes the format: begin, then segments in new-file order, then finish.
class writer_t {
public:
    writer_t(std::string& out, const archive::delta::header_t& header, layout_t layout = {});
    // `old` is the old file's bytes at segment.old_pos, `now` the new
    // file's at segment.new_pos (add + extra bytes of each).
    void segment(const segment_t& segment, const unsigned char* old, const unsigned char* now);
    void finish();

private:
    void flush_block();
    void close_op();
    std::size_t block_bytes() const
    {
        return ctrl_.size() + same_.size() + counts_.size() + lits_.size() + extra_.size();
    }
    bool room(std::size_t n) const;

    std::string& out_;
    layout_t layout_;
    std::string ctrl_, same_, counts_, lits_, extra_;
    std::uint32_t ops_ = 0;
    // The operation being built.
    bool open_ = false;
    std::int64_t seek_ = 0;
    std::uint64_t add_ = 0, copy_ = 0;
    std::uint64_t old_pos_ = 0; // where the decoder's old position stands after the last closed operation
    std::uint64_t written_ = 0, new_size_ = 0;
};

// What making a delta may take: the old file, its suffix array (4 bytes a
// byte), the new file and its deflated form for the size shown. Above
// this a file ships whole (docs/delta.md, "Making a delta").
inline constexpr std::uint64_t memory_budget = 1ull << 30;
inline constexpr std::uint64_t fixed_cost = 64ull << 20;
inline bool fits(std::uint64_t old_size, std::uint64_t new_size)
{
    return old_size < (1ull << 31) && new_size < (1ull << 32) &&
           5 * old_size + 2 * new_size + fixed_cost <= memory_budget;
}

// A whole delta of `now` against `old` (both whole in memory).
std::string make_delta(std::span<const unsigned char> old, std::span<const unsigned char> now,
                       layout_t layout = {});

// CRC-32 of the ZIP kind.
std::uint32_t crc32(std::span<const unsigned char> data, std::uint32_t running = 0);

} // namespace delta_make
