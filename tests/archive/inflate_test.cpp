#include "archive_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#ifdef HAVE_ZLIB
#include <zlib.h>
#endif

using namespace archive;
using namespace archive_test;
using testing_support::TempDir;

namespace {

struct outcome {
    std::uint32_t status;
    std::string data;
    bool exists;
};

// One deflated entry holding `stream`, declared to hold `data`, extracted.
outcome inflate_one(const std::string& stream, const std::string& data, std::optional<std::uint32_t> usize = {})
{
    TempDir dir;
    zip_entry e{"f.bin", data, 8, stream};
    e.uncompressed_size = usize;
    std::uint32_t status = extract_zip(dir, build_zip({e}));
    outcome o{status, "", platform::file_exists(dir / "out/f.bin")};
    if (o.exists)
        platform::read_whole_file(dir / "out/f.bin", o.data);
    return o;
}

std::string stored_block(std::string_view data, bool final_block)
{
    BitWriter w;
    w.bits(final_block ? 1 : 0, 1);
    w.bits(0, 2);
    w.align();
    std::string out = w.finish();
    put16(out, static_cast<std::uint32_t>(data.size()));
    put16(out, static_cast<std::uint32_t>(~data.size() & 0xFFFF));
    return out + std::string(data);
}

TEST(Inflate, RunOfLength258AtDistance1AcrossBufferSwitches)
{
    // 'x' then 300 matches of 258 at distance 1: 77401 bytes, two buffer switches.
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixed_symbol(w, 'x');
    for (int i = 0; i < 300; ++i)
        fixed_match(w, 258, 1);
    fixed_symbol(w, 256);
    std::string want(1 + 300 * 258, 'x');
    outcome o = inflate_one(w.finish(), want);
    EXPECT_EQ(o.status, ok);
    EXPECT_TRUE(o.data == want);
}

TEST(Inflate, MatchesFromThePreviousBufferAndAcrossIntoTheCurrentOne)
{
    // 40000 distinct-looking literals, then matches whose source lies in the
    // previous buffer, starts there and runs on into the current one, and lies
    // wholly in the current one, at every position around the switch.
    std::mt19937 rng(9);
    std::string want;
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    for (int i = 0; i < 32760; ++i) {
        char c = static_cast<char>('a' + rng() % 26);
        want += c;
        fixed_symbol(w, static_cast<unsigned char>(c));
    }
    for (int k = 0; k < 400; ++k) {
        std::uint32_t length = 3 + rng() % 256;
        std::uint32_t distance = 1 + rng() % std::min<std::uint32_t>(32768, static_cast<std::uint32_t>(want.size()));
        fixed_match(w, length, distance);
        for (std::uint32_t i = 0; i < length; ++i)
            want += want[want.size() - distance];
        char c = static_cast<char>('a' + rng() % 26);
        want += c;
        fixed_symbol(w, static_cast<unsigned char>(c));
    }
    fixed_symbol(w, 256);
    outcome o = inflate_one(w.finish(), want);
    EXPECT_EQ(o.status, ok);
    EXPECT_TRUE(o.data == want);
}

TEST(Inflate, StoredFixedAndDynamicBlocksInSequence)
{
    std::string want = "stored part;";
    std::string stream = stored_block(want, false);
    BitWriter w;
    w.bits(0, 1);
    w.bits(1, 2);
    for (char c : std::string("fixed part;")) {
        fixed_symbol(w, static_cast<unsigned char>(c));
        want += c;
    }
    fixed_match(w, 10, 11);
    want += want.substr(want.size() - 11, 10);
    fixed_symbol(w, 256);
    // A dynamic block: every literal of length 8, end of block and one length
    // code (3) of length 9 ... written with code lengths 0..15 literally.
    // Code lengths: literals 0-255 length 8 would leave no room, so: 0-127 of
    // length 8, 256 and 257 of length 8 with the rest of the space unused.
    w.bits(0, 1); // not final yet
    w.bits(2, 2);
    std::uint32_t hlit = 258, hdist = 1;
    w.bits(hlit - 257, 5);
    w.bits(hdist - 1, 5);
    w.bits(19 - 4, 4);
    // Code-length code: every symbol 0-18 of length 5 ... a complete code needs
    // 32 codes of length 5; 19 of them is incomplete, which valid encoders never
    // write but decoders accept. Lengths in the arrival order.
    for (int i = 0; i < 19; ++i)
        w.bits(5, 3);
    // Canonical codes for the code-length alphabet: symbol s has code s (5 bits).
    auto cl = [&](std::uint32_t sym) { w.code(sym, 5); };
    for (int s = 0; s < 128; ++s)
        cl(8);
    // 128 zero lengths for literals 128-255: 18 with 11+117, then 17 with 3+7 (10).
    cl(18);
    w.bits(117, 7);
    cl(8); // 256
    cl(8); // 257 (length 3)
    cl(1); // the one distance code
    // Canonical literal/length codes: 0-127 -> 0..127, 256 -> 128, 257 -> 129.
    for (char c : std::string("dynamic!")) {
        w.code(static_cast<unsigned char>(c), 8);
        want += c;
    }
    w.code(129, 8); // length 3
    w.code(0, 1);   // distance 1
    want += "!!!";
    w.code(128, 8); // end of block
    w.bits(1, 1);   // a final, empty stored block
    w.bits(0, 2);
    w.bytes(std::string("\0\0\xFF\xFF", 4));
    std::string stream2 = stream + w.finish();
    outcome o = inflate_one(stream2, want);
    EXPECT_EQ(o.status, ok);
    EXPECT_EQ(o.data, want);
}

// Huffman code lengths for the frequencies (0 for an unused symbol), at most
// 15 bits: the frequencies are flattened until the tree is shallow enough.
std::vector<std::uint32_t> code_lengths(std::vector<std::uint64_t> freq)
{
    for (;;) {
        std::vector<std::uint32_t> len(freq.size(), 0);
        std::vector<std::pair<std::uint64_t, std::vector<std::size_t>>> nodes;
        for (std::size_t s = 0; s < freq.size(); ++s)
            if (freq[s])
                nodes.push_back({freq[s], {s}});
        if (nodes.size() == 1)
            len[nodes[0].second[0]] = 1;
        while (nodes.size() > 1) {
            std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            auto a = std::move(nodes.back());
            nodes.pop_back();
            auto& b = nodes.back();
            b.first += a.first;
            b.second.insert(b.second.end(), a.second.begin(), a.second.end());
            for (std::size_t s : b.second)
                ++len[s];
        }
        if (*std::max_element(len.begin(), len.end()) <= 15)
            return len;
        for (auto& f : freq)
            if (f)
                f = (f + 1) / 2;
    }
}

// Canonical codes (RFC 1951) for the lengths.
std::vector<std::uint32_t> canonical_codes(const std::vector<std::uint32_t>& len)
{
    std::uint32_t count[16] = {}, next[16] = {};
    for (std::uint32_t l : len)
        count[l]++;
    count[0] = 0;
    for (int l = 1, code = 0; l < 16; ++l) {
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    std::vector<std::uint32_t> codes(len.size());
    for (std::size_t s = 0; s < len.size(); ++s)
        if (len[s])
            codes[s] = next[len[s]]++;
    return codes;
}

struct match_classes {
    static int length_index(std::uint32_t length)
    {
        static const std::uint16_t base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        if (length == 258)
            return 28;
        int i = 27;
        while (base[i] > length)
            --i;
        return i;
    }
    static int distance_index(std::uint32_t distance)
    {
        static const std::uint16_t base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        int i = 29;
        while (base[i] > distance)
            --i;
        return i;
    }
    static constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr std::uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                        33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static std::uint32_t distance_extra(int i) { return i < 4 ? 0 : static_cast<std::uint32_t>(i / 2 - 1); }
};

// One dynamic block of literals (0-255) and matches (length, distance),
// with codes made from its own symbol counts. `out` receives its bytes.
struct dynamic_op {
    std::uint32_t length; // 0: a literal
    std::uint32_t value;  // the literal, or the distance
};

void write_dynamic_block(BitWriter& w, const std::vector<dynamic_op>& ops, bool final_block)
{
    std::vector<std::uint64_t> lf(286, 0), df(30, 0);
    lf[256] = 1;
    for (const auto& op : ops) {
        if (!op.length) {
            lf[op.value]++;
        } else {
            lf[257 + match_classes::length_index(op.length)]++;
            df[match_classes::distance_index(op.value)]++;
        }
    }
    if (std::all_of(df.begin(), df.end(), [](std::uint64_t f) { return f == 0; }))
        df[0] = 1;
    std::vector<std::uint32_t> ll = code_lengths(lf), dl = code_lengths(df);
    std::vector<std::uint32_t> lc = canonical_codes(ll), dc = canonical_codes(dl);
    w.bits(final_block ? 1 : 0, 1);
    w.bits(2, 2);
    w.bits(286 - 257, 5);
    w.bits(30 - 1, 5);
    w.bits(19 - 4, 4);
    // The code-length code: lengths 0-15 have codes of 4 bits (code = length).
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int sym : order)
        w.bits(sym < 16 ? 4 : 0, 3);
    for (std::uint32_t l : ll)
        w.code(l, 4);
    for (std::uint32_t l : dl)
        w.code(l, 4);
    for (const auto& op : ops) {
        if (!op.length) {
            w.code(lc[op.value], ll[op.value]);
            continue;
        }
        int li = match_classes::length_index(op.length);
        w.code(lc[257 + li], ll[257 + li]);
        w.bits(op.length - match_classes::length_base[li], match_classes::length_extra[li]);
        int di = match_classes::distance_index(op.value);
        w.code(dc[di], dl[di]);
        w.bits(op.value - match_classes::distance_base[di], match_classes::distance_extra(di));
    }
    w.code(lc[256], ll[256]);
}

// Keeps the decoder on the baseline loop while it lives.
struct baseline_loop {
    explicit baseline_loop(bool on) { set_inflate_baseline_only(on); }
    ~baseline_loop() { set_inflate_baseline_only(false); }
};

TEST(Inflate, EveryMatchClassAndLongCodesOnEveryFastLoop)
{
    // Skewed literals and match shapes give codes of up to 15 bits (second-
    // level entries for literals, lengths and distances); the distances cover
    // the word copies' special cases (1, 2, 3, under a word, overlapping, from
    // the previous buffer); 200 KB of output switch buffers and cross the
    // reader's chunks. The last block has a single distance code.
    std::mt19937 rng(21);
    struct shape {
        std::uint32_t min_distance, max_distance;
    } distances[] = {{1, 1}, {2, 2}, {3, 3}, {4, 7}, {8, 15}, {16, 60}, {61, 2000}, {2001, 32768}};
    struct span {
        std::uint32_t min_length, max_length;
    } lengths[] = {{3, 3}, {4, 10}, {11, 40}, {41, 257}, {258, 258}};
    std::string want;
    BitWriter w;
    for (int block = 0; block < 4; ++block) {
        bool last = block == 3;
        std::vector<dynamic_op> ops;
        while (ops.size() < (last ? 500u : 6000u)) {
            std::uint32_t r = rng();
            if (want.empty() || r % 2) {
                // Zipf-like: byte k with weight about 1/(k+1)^2.
                double u = std::uniform_real_distribution<double>(0, 1)(rng);
                auto byte = static_cast<std::uint32_t>(std::min(255.0, 1.0 / (1.0 - u * 0.996) - 1.0));
                ops.push_back({0, (byte * 37 + block) & 0xFF});
                want += static_cast<char>(ops.back().value);
                continue;
            }
            const shape& d = last ? distances[0] : distances[(r >> 1) % std::size(distances)];
            const span& l = lengths[(r >> 8) % std::size(lengths)];
            std::uint32_t length = l.min_length + rng() % (l.max_length - l.min_length + 1);
            std::uint32_t distance = d.min_distance + rng() % (d.max_distance - d.min_distance + 1);
            distance = std::min<std::uint32_t>(distance, static_cast<std::uint32_t>(want.size()));
            ops.push_back({length, distance});
            for (std::uint32_t i = 0; i < length; ++i)
                want += want[want.size() - distance];
        }
        write_dynamic_block(w, ops, last);
    }
    std::string stream = w.finish();
    ASSERT_GT(want.size(), 200000u);
    for (bool baseline : {false, true}) {
        baseline_loop use(baseline);
        outcome o = inflate_one(stream, want);
        EXPECT_EQ(o.status, ok) << baseline;
        EXPECT_TRUE(o.data == want) << baseline;
    }
}

struct decoded {
    std::uint32_t status;
    failure_t failure;
};

// One entry's decode straight from a reader over `stream` alone (the region
// ends with it), to nowhere: the decoder's own status and what it found.
decoded decode_region(const std::string& stream, std::uint32_t declared)
{
    MemoryFile file(stream);
    inflate_tables_ptr tables = make_inflate_tables();
    std::unique_ptr<archive_reader_t> reader = open_archive_reader(&file, 65536, static_cast<std::int64_t>(stream.size()));
    decode_job_t job;
    job.tables = tables.get();
    job.reader = reader.get();
    job.compressed_size = static_cast<std::uint32_t>(stream.size());
    job.uncompressed_size = declared;
    job.method = 8;
    job.discard = true;
    std::uint32_t status = inflate_entry(&job);
    return {status, job.failure};
}

std::uint32_t inflate_region(const std::string& stream, std::uint32_t declared)
{
    return decode_region(stream, declared).status;
}

TEST(Inflate, AStreamThatEndsPastItsRegionFailsTheEntry)
{
    // A fixed block of literals and matches whose last byte is cut off: the
    // zero bits after the region read as the fixed end-of-block code (seven
    // zeros), so for most lengths only the region's limit tells the cut
    // stream from a good one. Lengths and match spacing vary where the last
    // symbols fall relative to the loops' refills and the region's end.
    for (std::uint32_t n = 40; n < 160; ++n) {
        for (std::uint32_t spacing : {3u, 5u, 11u}) {
            BitWriter w;
            w.bits(1, 1);
            w.bits(1, 2);
            std::string want;
            for (std::uint32_t i = 0; i < n; ++i) {
                if (want.size() >= 8 && i % spacing == 0) {
                    fixed_match(w, 3 + i % 7, 8);
                    for (std::uint32_t k = 0; k < 3 + i % 7; ++k)
                        want += want[want.size() - 8];
                } else {
                    want += "abcdefgh"[(i * 5) % 8];
                    fixed_symbol(w, static_cast<unsigned char>(want.back()));
                }
            }
            fixed_symbol(w, 256);
            std::string whole = w.finish();
            auto declared = static_cast<std::uint32_t>(want.size());
            for (bool baseline : {false, true}) {
                baseline_loop use(baseline);
                ASSERT_EQ(inflate_region(whole, declared), ok) << n << " " << spacing;
                EXPECT_EQ(inflate_region(whole.substr(0, whole.size() - 1), declared), read_error)
                    << n << " " << spacing << " " << baseline;
            }
        }
    }
}

// The start of a final dynamic block with one literal/length symbol count,
// one distance and every code-length code length given (in arrival order).
void dynamic_header(BitWriter& w, std::initializer_list<std::uint32_t> codelen_lengths)
{
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5); // 257 literal/length codes
    w.bits(0, 5); // 1 distance code
    w.bits(static_cast<std::uint32_t>(codelen_lengths.size() - 4), 4);
    for (std::uint32_t l : codelen_lengths)
        w.bits(l, 3);
}

TEST(Inflate, InvalidStreamsEndWithReadErrorAndSayWhatTheyFound)
{
    auto fixed = [](auto body) {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        body(w);
        return w.finish();
    };
    auto dynamic = [](std::initializer_list<std::uint32_t> codelen_lengths, auto body) {
        BitWriter w;
        dynamic_header(w, codelen_lengths);
        body(w);
        return w.finish();
    };
    struct row {
        const char* what;
        std::string stream;
        std::string declared;
        failure_t found; // decoding the stream as its own region
    } rows[] = {
        {"block type 3", std::string("\x07\x00", 2), "x", failure_t::invalid_block_type},
        {"length symbol 286", fixed([](BitWriter& w) { fixed_symbol(w, 'a'); fixed_symbol(w, 286); }), "aaaa",
         failure_t::invalid_literal_length},
        {"distance symbol 30",
         fixed([](BitWriter& w) {
             fixed_symbol(w, 'a');
             fixed_symbol(w, 257);
             w.code(30, 5);
             fixed_symbol(w, 256);
         }),
         "aaaa", failure_t::invalid_distance},
        // Code-length codes 16, 17, 18, 0 all of length 1: four codes of one bit.
        {"over-subscribed code-length code", dynamic({1, 1, 1, 1}, [](BitWriter&) {}), "a",
         failure_t::oversubscribed_code},
        // Codes 16 and 17 of length 2 (00 and 01) leave 10 and 11 undefined.
        {"code-length code not in its table", dynamic({2, 2, 0, 0}, [](BitWriter& w) { w.code(3, 2); }), "a",
         failure_t::invalid_code_length},
        {"stream ends before its final block", stored_block("abc", false), "abc", failure_t::archive_ends},
        {"stream cut in the middle", fixed([](BitWriter& w) { fixed_symbol(w, 'a'); }), "a", failure_t::archive_ends},
        {"more output than the header says",
         fixed([](BitWriter& w) {
             for (char c : std::string("abcdef"))
                 fixed_symbol(w, static_cast<unsigned char>(c));
             fixed_symbol(w, 256);
         }),
         "abc", failure_t::output_too_long},
        {"less output than the header says",
         fixed([](BitWriter& w) {
             fixed_symbol(w, 'a');
             fixed_symbol(w, 256);
         }),
         "abc", failure_t::output_too_short},
    };
    for (const auto& r : rows) {
        // The header's CRC is that of the declared bytes, so only the decoder
        // can catch these.
        outcome o = inflate_one(r.stream, r.declared);
        EXPECT_EQ(o.status, read_error) << r.what;
        EXPECT_FALSE(o.exists) << r.what;
        for (bool baseline : {false, true}) {
            baseline_loop use(baseline);
            decoded d = decode_region(r.stream, static_cast<std::uint32_t>(r.declared.size()));
            EXPECT_EQ(d.status, read_error) << r.what;
            EXPECT_EQ(failure_text(d.failure), std::string(failure_text(r.found))) << r.what << " " << baseline;
        }
    }
}

TEST(Inflate, OversizedOutputStopsBeforeWritingBeyondTheHeader)
{
    // Two megabytes of zeros declared as 100 bytes: status 4, nothing written.
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixed_symbol(w, 0);
    for (int i = 0; i < 8000; ++i)
        fixed_match(w, 258, 1);
    fixed_symbol(w, 256);
    TempDir dir;
    std::string declared(100, '\0');
    std::uint32_t status = extract_zip(dir, build_zip({{"f.bin", declared, 8, w.finish()}}));
    EXPECT_EQ(status, read_error);
    EXPECT_TRUE(list_tree(dir / "out").empty());
}

TEST(Inflate, EmptyEntriesOfBothMethods)
{
    TempDir dir;
    std::string zip = build_zip({{"stored.txt", ""}, {"deflated.txt", "", 8, std::string()}});
    EXPECT_EQ(extract_zip(dir, zip), ok);
    EXPECT_EQ(dir.read("out/stored.txt"), "");
    EXPECT_EQ(dir.read("out/deflated.txt"), "");
}

TEST(Inflate, ZeroDistanceBeforeTheEntryStartIsCaughtByTheCrc)
{
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixed_symbol(w, 'a');
    fixed_match(w, 5, 100); // reaches before the first byte
    fixed_symbol(w, 256);
    outcome o = inflate_one(w.finish(), "abbbbb");
    EXPECT_EQ(o.status, crc_mismatch);
    EXPECT_FALSE(o.exists);
}

TEST(Inflate, RandomDamageNeverEscapesTheBuffers)
{
    // Flipped bytes in a real stream: the decoder ends with 4 or the CRC
    // comparison with 5 (or, rarely, the flip hits nothing that matters).
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    std::string want;
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) {
        char c = static_cast<char>('a' + rng() % 4);
        want += c;
        fixed_symbol(w, static_cast<unsigned char>(c));
        if (i > 50 && i % 7 == 0) {
            std::uint32_t d = 1 + rng() % 50;
            fixed_match(w, 20, d);
            for (int k = 0; k < 20; ++k)
                want += want[want.size() - d];
        }
    }
    fixed_symbol(w, 256);
    std::string stream = w.finish();
    TempDir dir;
    for (int trial = 0; trial < 40; ++trial) {
        std::string damaged = stream;
        damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
        zip_entry e{"f.bin", want, 8, damaged};
        std::uint32_t status = extract_zip(dir, build_zip({e}), "", copy_recurse, nullptr, nullptr, 1,
                                           "t" + std::to_string(trial));
        EXPECT_TRUE(status == ok || status == read_error || status == crc_mismatch || status == bad_archive) << status;
    }
}

TEST(Inflate, UnsupportedMethodsWriteNothingAndStopTheRun)
{
    for (std::uint16_t method : {1, 2, 6, 7, 9, 12, 14, 99}) {
        TempDir dir;
        std::string zip = build_zip({{"a.txt", "first", method, std::string("xxxxx")}, {"b.txt", "second"}});
        EXPECT_EQ(extract_zip(dir, zip), bad_archive) << method;
        EXPECT_TRUE(list_tree(dir / "out").empty()) << method;
    }
}

#ifdef HAVE_ZLIB
std::string zlib_raw(const std::string& data, int level, int strategy, bool mixed = false)
{
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
    std::string out(compressBound(static_cast<uLong>(data.size())) + 1024, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    if (!mixed) {
        z.avail_in = static_cast<uInt>(data.size());
        deflate(&z, Z_FINISH);
    } else {
        // Thirds with stored, fixed and dynamic blocks.
        std::size_t third = data.size() / 3;
        int params[3][2] = {{0, Z_DEFAULT_STRATEGY}, {6, Z_FIXED}, {9, Z_DEFAULT_STRATEGY}};
        for (int i = 0; i < 3; ++i) {
            deflateParams(&z, params[i][0], params[i][1]);
            z.avail_in = static_cast<uInt>(i < 2 ? third : data.size() - 2 * third);
            deflate(&z, i < 2 ? Z_FULL_FLUSH : Z_FINISH);
        }
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(Inflate, ZlibStreamsOfEveryStrategyAndLevel)
{
    std::mt19937 rng(11);
    std::string data;
    while (data.size() < 400000) {
        if (rng() % 3)
            data += std::string("the quick brown fox ").substr(rng() % 10);
        else
            data += static_cast<char>(rng());
    }
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
        for (int level : {0, 1, 5, 9}) {
            outcome o = inflate_one(zlib_raw(data, level, strategy), data);
            EXPECT_EQ(o.status, ok) << strategy << " " << level;
            EXPECT_TRUE(o.data == data) << strategy << " " << level;
        }
    }
    outcome o = inflate_one(zlib_raw(data, 6, Z_DEFAULT_STRATEGY, true), data);
    EXPECT_EQ(o.status, ok);
    EXPECT_TRUE(o.data == data);
}

TEST(Inflate, ZlibStreamsOfEverySmallSize)
{
    // Sizes around the fast loop's bounds and the output buffer.
    std::mt19937 rng(12);
    std::string base;
    while (base.size() < 70000)
        base += "abcabcabd"[rng() % 9];
    TempDir dir;
    std::vector<zip_entry> entries;
    for (std::size_t n : {1u, 2u, 7u, 8u, 9u, 257u, 258u, 259u, 1000u, 32767u, 32768u, 32769u, 65535u, 65536u, 65537u}) {
        std::string data = base.substr(0, n);
        entries.push_back({"s" + std::to_string(n), data, 8, zlib_raw(data, 9, Z_DEFAULT_STRATEGY)});
    }
    EXPECT_EQ(extract_zip(dir, build_zip(entries)), ok);
    for (const auto& e : entries)
        EXPECT_TRUE(dir.read("out/" + e.name) == e.data) << e.name;
}
#endif

} // namespace
