#include "delta_make.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#ifdef DELTA_HAVE_DIVSUFSORT
#include <divsufsort.h>
#endif

namespace delta_make {
namespace {

using archive::delta::block_limit;
using archive::delta::block_ops_limit;

// A number as the format writes it (docs/delta.md, "Numbers"): its
// magnitude in the first byte, which is what deflate's codes see best.
void put_number(std::string& s, std::uint64_t v)
{
    if (v < 240) {
        s.push_back(static_cast<char>(v));
    } else if (v < 2288) {
        v -= 240;
        s.push_back(static_cast<char>(0xF0 | (v >> 8)));
        s.push_back(static_cast<char>(v & 0xFF));
    } else {
        v -= 2288;
        int k = 2;
        while (k < 8 && (v >> (8 * k)) != 0)
            ++k;
        s.push_back(static_cast<char>(0xF6 + k));
        for (int i = 0; i < k; ++i)
            s.push_back(static_cast<char>(v >> (8 * i)));
    }
}

std::uint64_t zigzag(std::int64_t v)
{
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// The largest literal run or extra piece in one go: a quarter block, so
// that a block holds several and splitting wastes little.
constexpr std::uint64_t piece_limit = block_limit / 4;
// What closing an operation and the block header may still add.
constexpr std::size_t reserve = 64;

} // namespace

std::uint32_t crc32(std::span<const unsigned char> data, std::uint32_t running)
{
    static const auto table = [] {
        std::array<std::array<std::uint32_t, 256>, 8> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (int i = 0; i < 256; ++i)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        return t;
    }();
    std::uint32_t c = ~running;
    const unsigned char* p = data.data();
    std::size_t n = data.size();
    while (n >= 8) {
        std::uint32_t a = c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        c = table[7][a & 0xFF] ^ table[6][(a >> 8) & 0xFF] ^ table[5][(a >> 16) & 0xFF] ^ table[4][a >> 24] ^
            table[3][p[4]] ^ table[2][p[5]] ^ table[1][p[6]] ^ table[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--)
        c = table[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

// --- the writer -------------------------------------------------------------------

writer_t::writer_t(std::string& out, const archive::delta::header_t& header, layout_t layout)
    : out_(out), layout_(layout), new_size_(header.new_size)
{
    out_ += archive::delta::header_bytes(header);
}

bool writer_t::room(std::size_t n) const { return block_bytes() + n + reserve <= block_limit; }

void writer_t::close_op()
{
    if (!open_)
        return;
    put_number(ctrl_, zigzag(seek_));
    put_number(ctrl_, add_);
    put_number(ctrl_, copy_);
    old_pos_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(old_pos_) + seek_) + add_;
    written_ += add_ + copy_;
    open_ = false;
    seek_ = 0;
    add_ = copy_ = 0;
    if (++ops_ == block_ops_limit)
        flush_block();
}

void writer_t::flush_block()
{
    if (ops_ == 0)
        return;
    put_number(out_, ops_);
    put_number(out_, ctrl_.size());
    put_number(out_, same_.size());
    put_number(out_, counts_.size());
    put_number(out_, lits_.size());
    put_number(out_, extra_.size());
    out_ += ctrl_;
    out_ += same_;
    out_ += counts_;
    out_ += lits_;
    out_ += extra_;
    ctrl_.clear();
    same_.clear();
    counts_.clear();
    lits_.clear();
    extra_.clear();
    ops_ = 0;
}

void writer_t::segment(const segment_t& s, const unsigned char* old, const unsigned char* now)
{
    close_op();
    open_ = true;
    seek_ = static_cast<std::int64_t>(s.old_pos) - static_cast<std::int64_t>(old_pos_);
    // Starts a new operation where the block is full: the position carries on.
    auto split = [&] {
        close_op();
        flush_block();
        open_ = true;
    };
    std::uint64_t i = 0;
    while (i < s.add) {
        std::uint64_t z = 0;
        while (i + z < s.add && old[i + z] == now[i + z])
            ++z;
        if (!room(20))
            split();
        put_number(same_, z);
        add_ += z;
        i += z;
        if (i == s.add)
            break;
        // A literal run ends at a run of at least literal_gap equal bytes.
        std::uint64_t c = 0, same = 0;
        while (i + c < s.add && c < piece_limit) {
            if (old[i + c] == now[i + c]) {
                std::uint64_t r = 0;
                while (i + c + r < s.add && r < layout_.literal_gap && old[i + c + r] == now[i + c + r])
                    ++r;
                if (r >= layout_.literal_gap || i + c + r == s.add)
                    break;
                c += r;
                same += r;
            } else {
                ++c;
            }
        }
        if (!room(10 + c)) {
            split();
            put_number(same_, 0);
        }
        put_number(counts_, c);
        for (std::uint64_t k = 0; k < c; ++k)
            lits_.push_back(static_cast<char>(now[i + k] - old[i + k]));
        add_ += c;
        i += c;
    }
    std::uint64_t e = 0;
    while (e < s.extra) {
        std::uint64_t n = std::min<std::uint64_t>(s.extra - e, piece_limit);
        if (!room(n))
            split();
        extra_.append(reinterpret_cast<const char*>(now + s.add + e), n);
        copy_ += n;
        e += n;
    }
}

void writer_t::finish()
{
    close_op();
    flush_block();
    if (written_ != new_size_)
        throw std::logic_error("delta writer: the segments do not cover the new file");
}

// --- the matcher ------------------------------------------------------------------

#ifdef DELTA_HAVE_DIVSUFSORT
bool have_matcher() { return true; }

namespace {

std::uint64_t common_prefix(const unsigned char* a, std::uint64_t an, const unsigned char* b, std::uint64_t bn)
{
    std::uint64_t n = std::min(an, bn), i = 0;
    while (i + 8 <= n) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return i + static_cast<std::uint64_t>(__builtin_ctzll(x ^ y) / 8);
        i += 8;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// The longest match of `key` among the old file's suffixes: its length,
// and its position in `pos`.
class finder_t {
public:
    finder_t(std::span<const unsigned char> old) : old_(old), sa_(old.size())
    {
        if (!old.empty() && divsufsort(old.data(), sa_.data(), static_cast<saidx_t>(old.size())) != 0)
            throw std::runtime_error("delta matcher: the suffix array could not be made");
    }

    std::uint64_t find(const unsigned char* key, std::uint64_t key_n, std::uint64_t& pos) const
    {
        std::size_t n = sa_.size();
        if (n == 0 || key_n == 0) {
            pos = 0;
            return 0;
        }
        std::size_t lo = 0, hi = n - 1;
        // The binary search compares at most this many bytes: past it two
        // suffixes count as equal, and either is as good a match.
        constexpr std::uint64_t compare_limit = 1u << 12;
        while (hi - lo > 1) {
            std::size_t mid = lo + (hi - lo) / 2;
            std::uint64_t at = static_cast<std::uint64_t>(sa_[mid]);
            std::uint64_t m = std::min({old_.size() - at, key_n, compare_limit});
            int c = std::memcmp(old_.data() + at, key, m);
            if (c < 0 || (c == 0 && m == old_.size() - at && m < std::min(key_n, compare_limit)))
                lo = mid;
            else
                hi = mid;
        }
        std::uint64_t a = static_cast<std::uint64_t>(sa_[lo]), b = static_cast<std::uint64_t>(sa_[hi]);
        std::uint64_t la = common_prefix(old_.data() + a, old_.size() - a, key, key_n);
        std::uint64_t lb = common_prefix(old_.data() + b, old_.size() - b, key, key_n);
        pos = la >= lb ? a : b;
        return std::max(la, lb);
    }

private:
    std::span<const unsigned char> old_;
    std::vector<saidx_t> sa_;
};

// How many more agreeing bytes a new match needs over the current
// alignment to start a new stretch (measured over the benchmark's pairs:
// 4 and 16 both make larger deltas).
constexpr std::int64_t better_by = 8;
// And a match more than this far from the current alignment needs this
// many more again: a short match far away costs a seek in the delta and a
// read of the old file where the decoder's window is not (measured: the
// deltas get smaller, and the 18 MB DLL's apply reads the old file a
// quarter as often).
constexpr std::int64_t far_away = 64 << 10, far_by = 16;
std::int64_t far_cost(std::int64_t jump) { return jump > far_away || jump < -far_away ? far_by : 0; }

} // namespace

std::vector<segment_t> match(std::span<const unsigned char> old_span, std::span<const unsigned char> now_span)
{
    const unsigned char* old = old_span.data();
    const unsigned char* now = now_span.data();
    const std::int64_t old_n = static_cast<std::int64_t>(old_span.size());
    const std::int64_t new_n = static_cast<std::int64_t>(now_span.size());
    std::vector<segment_t> out;
    if (old_n == 0) {
        if (new_n)
            out.push_back({0, 0, 0, static_cast<std::uint64_t>(new_n)});
        return out;
    }
    finder_t finder(old_span);
    std::int64_t scan = 0, len = 0, pos = 0, last_scan = 0, last_pos = 0, last_offset = 0;
    while (scan < new_n) {
        std::int64_t old_score = 0;
        std::int64_t sc = scan += len;
        for (; scan < new_n; ++scan) {
            std::uint64_t p = 0;
            len = static_cast<std::int64_t>(finder.find(now + scan, static_cast<std::uint64_t>(new_n - scan), p));
            pos = static_cast<std::int64_t>(p);
            for (; sc < scan + len; ++sc)
                if (sc + last_offset >= 0 && sc + last_offset < old_n && old[sc + last_offset] == now[sc])
                    ++old_score;
            // An exact continuation of the last alignment, or a match
            // clearly better than it: end the stretch here.
            if ((len == old_score && len != 0) || len > old_score + better_by + far_cost(pos - scan - last_offset))
                break;
            if (scan + last_offset >= 0 && scan + last_offset < old_n && old[scan + last_offset] == now[scan])
                --old_score;
        }
        if (len == old_score && scan != new_n)
            continue;
        // The last alignment extended forward while more bytes agree than not.
        std::int64_t lenf = 0;
        {
            std::int64_t s = 0, best = 0;
            for (std::int64_t i = 0; last_scan + i < scan && last_pos + i < old_n;) {
                if (old[last_pos + i] == now[last_scan + i])
                    ++s;
                ++i;
                if (s * 2 - i > best * 2 - lenf) {
                    best = s;
                    lenf = i;
                }
            }
        }
        // The new alignment extended backward the same way.
        std::int64_t lenb = 0;
        if (scan < new_n) {
            std::int64_t s = 0, best = 0;
            for (std::int64_t i = 1; scan >= last_scan + i && pos >= i; ++i) {
                if (old[pos - i] == now[scan - i])
                    ++s;
                if (s * 2 - i > best * 2 - lenb) {
                    best = s;
                    lenb = i;
                }
            }
        }
        // Where the two overlap, the split that keeps the most agreeing bytes.
        if (last_scan + lenf > scan - lenb) {
            std::int64_t overlap = (last_scan + lenf) - (scan - lenb);
            std::int64_t s = 0, best = 0, lens = 0;
            for (std::int64_t i = 0; i < overlap; ++i) {
                if (now[last_scan + lenf - overlap + i] == old[last_pos + lenf - overlap + i])
                    ++s;
                if (now[scan - lenb + i] == old[pos - lenb + i])
                    --s;
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }
        segment_t seg;
        seg.new_pos = static_cast<std::uint64_t>(last_scan);
        seg.old_pos = static_cast<std::uint64_t>(last_pos);
        seg.add = static_cast<std::uint64_t>(lenf);
        seg.extra = static_cast<std::uint64_t>((scan - lenb) - (last_scan + lenf));
        if (seg.add || seg.extra)
            out.push_back(seg);
        last_scan = scan - lenb;
        last_pos = pos - lenb;
        last_offset = pos - scan;
    }
    return out;
}
#else
bool have_matcher() { return false; }

std::vector<segment_t> match(std::span<const unsigned char>, std::span<const unsigned char> now)
{
    std::vector<segment_t> out;
    if (!now.empty())
        out.push_back({0, 0, 0, now.size()});
    return out;
}
#endif

std::string make_delta(std::span<const unsigned char> old, std::span<const unsigned char> now, layout_t layout)
{
    archive::delta::header_t h;
    h.old_size = old.size();
    h.old_crc32 = crc32(old);
    h.new_size = now.size();
    h.new_crc32 = crc32(now);
    std::string out;
    writer_t w(out, h, layout);
    for (const segment_t& s : match(old, now))
        w.segment(s, old.data() + s.old_pos, now.data() + s.new_pos);
    w.finish();
    return out;
}

} // namespace delta_make
