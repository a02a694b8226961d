/*
 * Checks the archive code's CRC-32 routines and its rule for merging two statuses into one. The
 * CRC tests build a table from the polynomial in one of two bit orders, hand it to update_crc, and
 * compare with fixed constants or with a plain byte-at-a-time loop. update_crc works on the raw
 * register, so a caller wanting the usual CRC-32 starts from all ones and inverts the end value
 * itself. One test flips a switch that outlasts its calls and has to put it back.
 */
#include "archive_fixture.h"

#include <gtest/gtest.h>

#include <random>

using namespace archive;

namespace {

// Raw register in and out, with no inversion, so the result compares directly with update_crc's.
// The right shift fits only a table of order 0.
std::uint32_t bytewise(std::uint32_t r, const std::string& s, const crc_table_t& t)
{
    for (unsigned char c : s)
        r = (r >> 8) ^ t.entries[(r ^ c) & 0xFF];
    return r;
}

TEST(Crc, TableCheckValuesForBothOrders)
{
    crc_table_ptr reflected(make_crc_table(0x04C11DB7u, 0));
    crc_table_ptr msb(make_crc_table(0x04C11DB7u, 1));
    ASSERT_TRUE(reflected && msb);
    EXPECT_EQ(reflected->entries[1], 0x77073096u);
    // Byte 0x80 has only its last-processed bit set, so its entry is the bare reversed polynomial;
    // in the other order that role falls to byte 1.
    EXPECT_EQ(reflected->entries[128], 0xEDB88320u);
    EXPECT_EQ(reflected->entries[255], 0x2D02EF8Du);
    EXPECT_EQ(msb->entries[1], 0x04C11DB7u);
    EXPECT_EQ(msb->entries[128], 0x690CE0EEu);
    EXPECT_EQ(msb->entries[255], 0xB1F740B4u);
    EXPECT_EQ(reverse_bits32(0x04C11DB7u), 0xEDB88320u);
    EXPECT_EQ(reverse_bits32(1), 0x80000000u);
}

TEST(Crc, PublishedCheckValues)
{
    crc_table_ptr t(make_crc_table(0x04C11DB7u, 0));
    crc_table_ptr m(make_crc_table(0x04C11DB7u, 1));
    EXPECT_EQ(~update_crc(0xFFFFFFFFu, "123456789", 9, t.get()), 0xCBF43926u);
    EXPECT_EQ(~update_crc(0xFFFFFFFFu, "abc", 3, t.get()), 0x352441C2u);
    // The same call with another table: the table alone tells update_crc the bit order.
    EXPECT_EQ(~update_crc(0xFFFFFFFFu, "123456789", 9, m.get()), 0xFC891918u);
}

TEST(Crc, NothingToDoLeavesTheValue)
{
    crc_table_ptr t(make_crc_table(0x04C11DB7u, 0));
    EXPECT_EQ(update_crc(0x1234u, "abc", 0, t.get()), 0x1234u);
    EXPECT_EQ(update_crc(0x1234u, nullptr, 5, t.get()), 0x1234u);
    EXPECT_EQ(update_crc(0x1234u, "abc", 3, nullptr), 0x1234u);
    EXPECT_EQ(update_crc(0x1234u, "abc", -1, t.get()), 0x1234u);
    EXPECT_EQ(~0xFFFFFFFFu, 0u); // an empty entry ends with 0
    free_crc_table(nullptr);
}

// Both the word-wide paths (carry-less multiply where the machine has it, and
// slicing) against the byte-wise definition, for pieces of every size and
// start alignment.
TEST(Crc, PiecesAndAlignmentsMatchTheBytewiseDefinition)
{
    crc_table_ptr t(make_crc_table(0x04C11DB7u, 0));
    std::mt19937 rng(5);
    std::string data(5000, '\0');
    for (char& c : data)
        c = static_cast<char>(rng());
    for (bool portable : {false, true}) {
        set_crc_portable_only(portable);
        for (std::size_t start = 0; start < 16; ++start) {
            for (std::size_t len : {0u, 1u, 3u, 7u, 8u, 15u, 16u, 63u, 64u, 65u, 127u, 128u, 200u, 1000u, 4096u, 4983u}) {
                if (start + len > data.size())
                    continue;
                std::string piece = data.substr(start, len);
                std::uint32_t want = bytewise(0xFFFFFFFFu, piece, *t);
                EXPECT_EQ(update_crc(0xFFFFFFFFu, data.data() + start, static_cast<std::int32_t>(len), t.get()), want)
                    << "start " << start << " len " << len << " portable " << portable;
            }
        }
        std::uint32_t whole = update_crc(0xFFFFFFFFu, data.data(), static_cast<std::int32_t>(data.size()), t.get());
        std::uint32_t r = 0xFFFFFFFFu;
        // n is 0 to 299, clipped at the end; a piece of 0 leaves r alone and the loop draws again.
        for (std::size_t at = 0; at < data.size();) {
            std::size_t n = std::min<std::size_t>(rng() % 300, data.size() - at);
            r = update_crc(r, data.data() + at, static_cast<std::int32_t>(n), t.get());
            at += n;
        }
        EXPECT_EQ(r, whole);
    }
    set_crc_portable_only(false);
}

TEST(Status, CombineFollowsThePriorityOrder)
{
    // The priority is not numeric: 4 wins over 5 but loses to 7, and 0 replaces 10 yet gives way
    // to 5.
    struct row {
        std::uint32_t a, b, want;
    } rows[] = {
        {0, 0, 0}, {0, 5, 5}, {5, 0, 5}, {5, 4, 4}, {9, 8, 9}, {8, 3, 3}, {11, 2, 11}, {12, 6, 6},
        {10, 0, 0}, {10, 8, 8}, {13, 3, 13}, {7, 4, 7}, {1, 6, 1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(combine_status(r.a, r.b), r.want) << r.a << " " << r.b;
    // Fatal exactly when combining with 9 does not give 9.
    for (std::uint32_t s = 0; s < 300; ++s)
        EXPECT_EQ(is_fatal(s), combine_status(s, 9) != 9) << s;
}

} // namespace
