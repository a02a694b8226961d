// Delta entries: what the encoder writes, the decoder turns back into the
// new file byte for byte; what a hostile delta asks for (reads outside the
// old file, writes past the new size, streams that end early, numbers past
// any limit) ends in an error, and the new file never grows past its
// declared size.
#include "archive/delta.h"
#include "delta_make.h"
#include "test_support.h"

#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using namespace archive::delta;
using delta_make::segment_t;

// A view that owns nothing: the string must outlive the span. A temporary is fine only within the
// same full expression, as in the CRC test below.
std::span<const unsigned char> bytes(const std::string& s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The old file held in memory. It keeps a reference, so the string given to the constructor must
// outlive it.
class old_t : public old_source_t {
public:
    explicit old_t(const std::string& s) : s_(s) {}
    bool read_at(std::uint64_t pos, void* buf, std::uint32_t n) override
    {
        // The decoder checks positions before reading: a read outside is a fault.
        EXPECT_LE(pos + n, s_.size());
        // EXPECT_LE records the failure but does not stop, so this return is what keeps the memcpy
        // inside the string.
        if (pos + n > s_.size())
            return false;
        std::memcpy(buf, s_.data() + pos, n);
        return true;
    }

private:
    const std::string& s_;
};

class delta_in_t : public delta_source_t {
public:
    // Serves at most `step` bytes a read, as a pipe or the inflater may.
    explicit delta_in_t(const std::string& s, std::uint32_t step = 0xFFFFFFFFu) : s_(s), step_(step) {}
    bool read(void* buf, std::uint32_t n, std::uint32_t& got) override
    {
        // The smallest of what is left, what was asked for and the step. At the end of the string
        // got is 0 and the call still succeeds, so the end of the delta is told by the count and
        // not by the return value.
        got = static_cast<std::uint32_t>(std::min<std::size_t>({s_.size() - at_, n, step_}));
        std::memcpy(buf, s_.data() + at_, got);
        at_ += got;
        return true;
    }

private:
    const std::string& s_;
    std::size_t at_ = 0;
    std::uint32_t step_;
};

// Collects the new file in memory and checks after each write that the total is within the limit.
// The default limit is the largest 64-bit value, which in effect means none.
class sink_t : public new_sink_t {
public:
    explicit sink_t(std::uint64_t limit = ~std::uint64_t(0)) : limit_(limit) {}
    bool write(const void* data, std::uint32_t n) override
    {
        out.append(static_cast<const char*>(data), n);
        // Never past the size the header declared.
        EXPECT_LE(out.size(), limit_);
        return true;
    }
    std::string out;

private:
    std::uint64_t limit_;
};

// Applies a delta held in memory and returns the decoder's verdict; out receives whatever was
// written, also after a failure. The header is parsed here only to learn the declared size. If it
// does not parse the limit is 0, so any write at all fails the test.
apply_result_t run(const std::string& old, const std::string& delta, std::string* out = nullptr,
                   std::uint32_t step = 0xFFFFFFFFu)
{
    header_t h;
    std::uint64_t limit = parse_header(delta.data(), delta.size(), h) == delta_error_t::none ? h.new_size : 0;
    old_t o(old);
    delta_in_t d(delta, step);
    sink_t s(limit);
    apply_result_t r = apply(o, old.size(), d, s);
    if (out)
        *out = s.out;
    return r;
}

// A delta from explicit segments (the writer, in both builds).
std::string write(const std::string& old, const std::string& now, const std::vector<segment_t>& segments)
{
    header_t h;
    h.old_size = old.size();
    h.old_crc32 = delta_make::crc32(bytes(old));
    h.new_size = now.size();
    h.new_crc32 = delta_make::crc32(bytes(now));
    std::string out;
    delta_make::writer_t w(out, h);
    // The segment carries only positions and lengths; the writer takes the bytes from these two
    // pointers, which must point into the strings whose sizes and CRCs went into the header.
    for (const segment_t& s : segments)
        w.segment(s, bytes(old).data() + s.old_pos, bytes(now).data() + s.new_pos);
    w.finish();
    return out;
}

std::string random_bytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// An executable's kind of change: the code moved by a few bytes and every
// pointer in a table shifted by the same amount.
std::pair<std::string, std::string> relocated(std::size_t n, std::uint32_t seed)
{
    std::string old = random_bytes(n, seed);
    // The inserted text is 13 bytes long, so everything behind it moves by 13, the same amount
    // that the loop below adds to the table bytes.
    std::string now = old.substr(0, n / 3) + "inserted code" + old.substr(n / 3);
    // Changes one byte in every 16 from the middle on, which leaves long equal runs between single
    // changed bytes. The sum may wrap within a char, which does no harm as only the resulting byte
    // matters.
    for (std::size_t i = n / 2; i + 4 < now.size(); i += 16)
        now[i] = static_cast<char>(now[i] + 13);
    return {old, now};
}

// 0xCBF43926 is the well-known check value of CRC-32 for the digits 1 to 9.
TEST(DeltaNumbers, CrcIsTheZipOne) { EXPECT_EQ(delta_make::crc32(bytes("123456789")), 0xCBF43926u); }

// --- round trips ----------------------------------------------------------------

struct pair_case_t {
    const char* name;
    std::string old, now;
};

// The cases cover either side being empty, data with nothing in common, blocks taken from a
// different offset, and files large enough to need several blocks.
std::vector<pair_case_t> pairs()
{
    auto [o1, n1] = relocated(200000, 1);
    auto [o2, n2] = relocated(3u << 20, 2); // several blocks and old windows
    std::string r = random_bytes(70000, 3);
    return {
        {"both empty", "", ""},
        {"new empty", r, ""},
        {"old empty", "", r},
        {"the same", r, r},
        {"unrelated", r, random_bytes(50000, 4)},
        {"one byte changed", r, r.substr(0, 999) + "x" + r.substr(1000)},
        {"moved halves", r, r.substr(35000) + r.substr(0, 35000)},
        {"relocated", o1, n1},
        {"relocated, 3 MiB", o2, n2},
        {"zeros then text", std::string(1 << 20, '\0'), std::string(1 << 20, '\0') + "tail"},
    };
}

TEST(DeltaRoundTrip, TheMatcherOrTheWholeFileMakesTheNewFile)
{
    for (const auto& c : pairs()) {
        SCOPED_TRACE(c.name);
        std::string delta = delta_make::make_delta(bytes(c.old), bytes(c.now));
        std::string out;
        // The same delta is read once in pieces as large as the decoder asks for and once in
        // pieces of at most 7 bytes, so that headers, numbers and streams get split between reads.
        for (std::uint32_t step : {0xFFFFFFFFu, 7u}) {
            apply_result_t r = run(c.old, delta, &out, step);
            ASSERT_EQ(r.error, delta_error_t::none) << error_text(r.error);
            ASSERT_TRUE(out == c.now);
            EXPECT_EQ(r.written, c.now.size());
        }
        // Size is checked only when there is a matcher, because the whole-file fallback cannot
        // shrink random data. The first relocated pair has 200013 new bytes, so its delta must
        // stay below 50003.
        if (delta_make::have_matcher() && c.now.size() > 100000) {
            EXPECT_LT(delta.size(), c.now.size() / 4);
        }
    }
}

TEST(DeltaRoundTrip, BlocksSplitLongDifferencesAndExtras)
{
    // A difference of literals and an extra stretch each larger than a
    // block: the writer splits both, the decoder carries the position on.
    std::string old = random_bytes(3u << 20, 5);
    std::string now = random_bytes(3u << 20, 6) + random_bytes(2u << 20, 7);
    // The first segment turns all 3 MiB of the old file into unrelated bytes, so nearly every byte
    // needs a literal. The second adds nothing and carries the remaining 2 MiB as extra bytes.
    std::string delta = write(old, now, {{0, 0, old.size(), 0}, {old.size(), 100, 0, 2u << 20}});
    std::string out;
    apply_result_t r = run(old, delta, &out);
    ASSERT_EQ(r.error, delta_error_t::none) << error_text(r.error);
    EXPECT_TRUE(out == now);
}

// --- hostile deltas -----------------------------------------------------------------

// The format's bytes by hand (docs/delta.md), for deltas the writer never makes.
void number(std::string& s, std::uint64_t v)
{
    // Values below 240 take one byte. Values up to 2287 take two, with the top three bits of v -
    // 240 in the first: 1000 leaves 760, or 0x2F8, and is written F2 F8. Larger ones are 0xFE and
    // then v - 2288 as eight bytes, lowest first.
    if (v < 240) {
        s += static_cast<char>(v);
    } else if (v < 2288) {
        s += static_cast<char>(0xF0 | ((v - 240) >> 8));
        s += static_cast<char>((v - 240) & 0xFF);
    } else {
        s += static_cast<char>(0xFE);
        for (int i = 0; i < 8; ++i)
            s += static_cast<char>((v - 2288) >> (8 * i));
    }
}
// Folds the sign into the lowest bit so that small moves either way stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. INT64_MIN becomes the largest 64-bit value, which number can still write.
std::uint64_t zigzag(std::int64_t v) { return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63); }

// One step of a block. seek moves the position in the old file and may be negative, add is the
// length made from old bytes, and copy is the length taken from extra. same and counts alternate
// within the add: a run of unchanged bytes, then a number of changed ones, whose differences are
// in lits.
struct op_t {
    std::int64_t seek;
    std::uint64_t add, copy;
    std::vector<std::uint64_t> same, counts;
    std::string lits, extra;
};
// Writes the number of ops, the lengths of the five streams, and then the streams themselves in
// that same order. The ops share the streams, so an op that takes too much or too little shifts
// what later ops read. Nothing is validated here, which is what lets the tests build blocks that
// contradict themselves.
std::string block(const std::vector<op_t>& ops)
{
    std::string ctrl, same, counts, lits, extra;
    for (const op_t& o : ops) {
        number(ctrl, zigzag(o.seek));
        number(ctrl, o.add);
        number(ctrl, o.copy);
        for (auto v : o.same)
            number(same, v);
        for (auto v : o.counts)
            number(counts, v);
        lits += o.lits;
        extra += o.extra;
    }
    std::string b;
    number(b, ops.size());
    for (const std::string* s : {&ctrl, &same, &counts, &lits, &extra})
        number(b, s->size());
    return b + ctrl + same + counts + lits + extra;
}
std::string header_for(const std::string& old, const std::string& now)
{
    header_t h;
    h.old_size = old.size();
    h.old_crc32 = delta_make::crc32(bytes(old));
    h.new_size = now.size();
    h.new_crc32 = delta_make::crc32(bytes(now));
    return header_bytes(h);
}

TEST(DeltaHostile, EachFaultIsAnErrorNeverAReadOutsideOrAWritePast)
{
    const std::string old = "0123456789abcdef";
    const std::string now = "0123456789ABCDEFxyz";
    const std::string head = header_for(old, now);
    // What the writer would make: 10 same, 6 changed, then 3 extra.
    const op_t good{0, 16, 3, {10}, {6}, "", "xyz"};
    // The literals are differences, new byte minus old byte, and not the new bytes. Here each is
    // 'A' - 'a', that is -32, stored as 0xE0.
    op_t good_lits = good;
    for (int i = 0; i < 6; ++i)
        good_lits.lits += static_cast<char>(now[10 + i] - old[10 + i]);
    // The unchanged block must decode first; otherwise a case below could fail for some reason
    // other than its one change.
    ASSERT_EQ(run(old, head + block({good_lits})).error, delta_error_t::none);

    // Each change is made to a fresh copy of the good op, so no case inherits the fault of
    // another.
    auto with = [&](auto change) {
        op_t o = good_lits;
        change(o);
        return head + block({o});
    };
    std::string raw_head = head;
    raw_head[4] = 1; // a reserved field set
    std::string big_block = head;
    // One op, then five lengths of which the fourth, for the literals, is one over the limit. No
    // stream bytes follow, so the expected bad_block also shows that the length is refused before
    // its data is asked for.
    number(big_block, 1);
    for (int i = 0; i < 5; ++i)
        number(big_block, i == 3 ? block_limit + 1 : 0);
    std::string many_ops = head;
    number(many_ops, block_ops_limit + 1);
    for (int i = 0; i < 5; ++i)
        number(many_ops, 0);
    std::string no_number = head + std::string("\xFF", 1);
    // Eight 0xFF bytes stand for the largest 64-bit value, and the 2288 that decoding adds back
    // would wrap it round to a small number.
    std::string overflow = head + std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9);
    std::string huge_new = head;
    // The new size starts at byte 24 with its lowest byte first, so setting its fifth byte adds
    // 2^32 to the 19 already there.
    huge_new[24 + 4] = 1; // new size past 4 GiB

    // The expected errors also fix the order of the checks. An add of 20 passes both the 16 old
    // bytes and the 19 new ones, yet must be reported as past_new_size. The huge copy is 2^64 - 6,
    // so adding it to the 16 bytes already made would wrap to 10 and look as if it fitted; the
    // limit has to be compared without that sum.
    struct hostile_t {
        const char* name;
        std::string delta;
        delta_error_t expect;
    } cases[] = {
        {"no magic", "DLT0" + head.substr(4) + block({good_lits}), delta_error_t::not_a_delta},
        {"reserved field", raw_head + block({good_lits}), delta_error_t::not_a_delta},
        {"new size past an entry's", huge_new + block({good_lits}), delta_error_t::not_a_delta},
        {"header only", head, delta_error_t::delta_ends},
        {"seek before the old file", with([](op_t& o) { o.seek = -1; }), delta_error_t::old_out_of_range},
        {"seek past the old file", with([](op_t& o) { o.seek = 17; }), delta_error_t::old_out_of_range},
        {"seek by the most negative", with([](op_t& o) { o.seek = INT64_MIN; }), delta_error_t::old_out_of_range},
        {"add past the old file", with([](op_t& o) { o.seek = 1; }), delta_error_t::old_out_of_range},
        {"add past the new size", with([](op_t& o) { o.add = 20; }), delta_error_t::past_new_size},
        {"copy past the new size", with([](op_t& o) { o.copy = 4; }), delta_error_t::past_new_size},
        {"huge add", with([](op_t& o) { o.add = ~std::uint64_t(0); }), delta_error_t::past_new_size},
        {"huge copy", with([](op_t& o) { o.copy = ~std::uint64_t(0) - 5; }), delta_error_t::past_new_size},
        {"same run past the add", with([](op_t& o) { o.same = {17}; }), delta_error_t::bad_block},
        {"count past the add", with([](op_t& o) { o.counts = {7}; }), delta_error_t::bad_block},
        {"count of zero", with([](op_t& o) { o.counts = {0, 6}; o.same = {10, 0}; }), delta_error_t::bad_block},
        {"lits short", with([](op_t& o) { o.lits.pop_back(); }), delta_error_t::bad_block},
        {"lits left over", with([](op_t& o) { o.lits += 'x'; }), delta_error_t::bad_block},
        {"extra short", with([](op_t& o) { o.extra.pop_back(); }), delta_error_t::bad_block},
        {"extra left over", with([](op_t& o) { o.extra += 'x'; }), delta_error_t::bad_block},
        {"same stream ends", with([](op_t& o) { o.same.clear(); }), delta_error_t::bad_block},
        {"difference that makes other bytes", with([](op_t& o) { o.lits[0] ^= 1; }), delta_error_t::new_differs},
        {"block length past the limit", big_block, delta_error_t::bad_block},
        {"ops past the limit", many_ops, delta_error_t::bad_block},
        {"no number", no_number, delta_error_t::bad_number},
        {"a number past 64 bits", overflow, delta_error_t::bad_number},
        {"bytes after the last block", head + block({good_lits}) + "x", delta_error_t::trailing_data},
        {"a second block past the end", head + block({good_lits}) + block({good_lits}), delta_error_t::trailing_data},
        {"old file of another size", header_for(old + "!", now) + block({good_lits}), delta_error_t::old_differs},
        {"old file of other bytes", header_for("0123456789abcdeF", now) + block({good_lits}), delta_error_t::old_differs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        apply_result_t r = run(old, c.delta, &out);
        EXPECT_EQ(r.error, c.expect) << error_text(r.error);
        // Holds for the failures too. A case such as new_differs is only known once the output has
        // been made, so some output is allowed, but never more than 19 bytes.
        EXPECT_LE(out.size(), now.size());
        if (c.expect == delta_error_t::old_differs) {
            EXPECT_TRUE(out.empty()); // proven before a byte is written
        }
    }
}

TEST(DeltaHostile, EveryCutOfARealDeltaIsAnError)
{
    auto [old, now] = relocated(20000, 8);
    std::string delta = delta_make::make_delta(bytes(old), bytes(now));
    ASSERT_EQ(run(old, delta).error, delta_error_t::none);
    // Tries every proper prefix, from the empty one to the delta without its last byte. Which
    // error results depends on where the cut falls, so only success is ruled out, and ASSERT stops
    // at the first cut that decodes.
    for (std::size_t n = 0; n < delta.size(); ++n) {
        apply_result_t r = run(old, delta.substr(0, n));
        ASSERT_NE(r.error, delta_error_t::none) << n;
    }
    // A flipped byte anywhere: an error or, where deflate's CRC would have
    // caught it first, at worst a checked mismatch; never a crash.
    std::mt19937 rng(9);
    for (int i = 0; i < 2000; ++i) {
        std::string d = delta;
        // The mask is between 1 and 255, never 0, so the chosen byte really changes in each round.
        d[rng() % d.size()] ^= static_cast<char>(1 + rng() % 255);
        std::string out;
        apply_result_t r = run(old, d, &out);
        EXPECT_LE(out.size(), now.size());
        // A changed byte may still decode without an error, but then the output has to be exactly
        // the new file.
        if (r.error == delta_error_t::none) {
            EXPECT_TRUE(out == now);
        }
    }
}

// --- over files --------------------------------------------------------------------

TEST(DeltaFiles, ProofFirstAndNothingLeftBehindOnFailure)
{
    testing_support::TempDir dir;
    auto [old, now] = relocated(100000, 10);
    std::string delta = delta_make::make_delta(bytes(old), bytes(now));
    std::string old_path = dir.write("old.bin", old);
    std::string delta_path = dir.write("d.dlt", delta);
    auto& files = platform::Files::real();

    header_t h;
    // The proof can be run alone, without making any output. The header pointer is optional, and
    // the later calls leave it out.
    EXPECT_EQ(check_old_file(files, old_path, delta_path, &h), delta_error_t::none);
    EXPECT_EQ(h.new_size, now.size());
    std::string why;
    ASSERT_EQ(apply_files(files, old_path, delta_path, dir / "new.bin", &why).error, delta_error_t::none) << why;
    EXPECT_TRUE(dir.read("new.bin") == now);

    // A player's modified file: the proof names it and nothing is written.
    std::string modified = old;
    // The size stays the same and only one byte differs, so the refusal must come from the
    // contents and not from a comparison of lengths.
    modified[500] ^= 1;
    std::string mod_path = dir.write("mod.bin", modified);
    EXPECT_EQ(check_old_file(files, mod_path, delta_path), delta_error_t::old_differs);
    EXPECT_EQ(apply_files(files, mod_path, delta_path, dir / "out.bin", &why).error, delta_error_t::old_differs);
    EXPECT_NE(why.find("mod.bin"), std::string::npos) << why;
    // Invalid attributes mean that nothing exists at that path, not even an empty file.
    EXPECT_EQ(files.get_attributes(dir / "out.bin"), platform::invalid_attributes);
    // No old file at all is the same refusal.
    EXPECT_EQ(check_old_file(files, dir / "missing.bin", delta_path), delta_error_t::old_differs);

    // A damaged delta: the partial work file is removed.
    std::string cut_path = dir.write("cut.dlt", delta.substr(0, delta.size() - 10));
    // The old file is the right one here, so the proof passes and the failure comes from the delta
    // running out. That is the path on which a partly written file has to be cleared away.
    EXPECT_EQ(apply_files(files, old_path, cut_path, dir / "out.bin", &why).error, delta_error_t::delta_ends);
    EXPECT_EQ(files.get_attributes(dir / "out.bin"), platform::invalid_attributes);
}

} // namespace
