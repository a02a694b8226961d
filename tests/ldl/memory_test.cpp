// The heap a script takes while it is read, against the size of its files,
// for the shapes that cost the most per byte. The allocation counter below
// serves the whole test program; only this file reads it.
#include "ldl_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Live and peak bytes of operator new; each block carries its size in front.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t header = alignof(std::max_align_t);

void* counted(std::size_t n)
{
    void* p = std::malloc(n + header);
    if (!p)
        throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    std::size_t live = g_live.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(p) + header;
}

void uncounted(void* p)
{
    if (!p)
        return;
    char* base = static_cast<char*>(p) - header;
    g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
    std::free(base);
}

} // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

// The bound that docs/ldl.md states: so many bytes per byte of text, and
// so many for each block (of which a script holds one per 16 bytes of text
// once it has a few thousand).
constexpr std::size_t per_byte = sizeof(void*) == 4 ? 6 : 10;
constexpr std::size_t per_block = sizeof(void*) == 4 ? 56 : 96;

// Distinct short names: a, b, ..., then two letters and so on.
std::string short_name(std::size_t i)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string out;
    for (++i; i; i /= sizeof letters - 1)
        out += letters[i % (sizeof letters - 1)];
    return out;
}

struct memory_case {
    const char* what;
    std::string (*line)(std::size_t i);
};

const memory_case memory_cases[] = {
    // The shape of the report: 255-character headers whose parts make blocks.
    // The shape of the report, within the depth limit: 255-character headers
    // of 32 parts, each making a block with a long full name.
    {"255-character dotted headers",
     [](std::size_t i) {
         std::string h = short_name(i);
         for (std::size_t k = 1; k < ldl_max_depth; ++k)
             h += ".abcdefg";
         return h.substr(0, 255) + " { }\n";
     }},
    {"dotted headers at the depth limit",
     [](std::size_t i) {
         std::string h = short_name(i);
         for (std::size_t k = 1; k < ldl_max_depth; ++k)
             h += ".a";
         return h + " { }\n";
     }},
    {"nameless parts at the depth limit",
     [](std::size_t i) { return short_name(i) + std::string(ldl_max_depth - 1, '.') + " { }\n"; }},
    {"distinct 255-character names", [](std::size_t i) { return (short_name(i) + std::string(255, 'z')).substr(0, 255) + " { }\n"; }},
    {"short sibling blocks", [](std::size_t i) { return short_name(i) + " { }\n"; }},
    {"short attributes", [](std::size_t i) { return (i == 0 ? "g {\n" : "") + ("string " + short_name(i) + " \"\"\n"); }},
    {"long template lists",
     [](std::size_t i) {
         std::string h = i == 0 ? "t { }\nb" : "b";
         for (int k = 0; k < 1000; ++k)
             h += ":t";
         return h + " { }\n";
     }},
};

void PrintTo(const memory_case& c, std::ostream* os) { *os << c.what; }

class Memory : public testing::TestWithParam<memory_case> {};

// Peak heap growth while the script of about `size` bytes is opened.
std::size_t peak_while_reading(ldl_test::Scripts& s, const memory_case& c, std::size_t size, std::size_t& written)
{
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += c.line(i);
    written = text.size();
    s.write("main.ldl", text);
    text = std::string();
    std::size_t before = g_live.load();
    g_peak.store(before);
    s.open();
    return g_peak.load() - before;
}

TEST_P(Memory, StaysASmallMultipleOfTheText)
{
    const memory_case& c = GetParam();
    ldl_test::Scripts s;
    std::size_t written = 0;
    std::size_t peak = peak_while_reading(s, c, 1u << 20, written);
    ASSERT_TRUE(s.script) << c.what;
    std::size_t blocks = ldl_test::shape(s.script.get()).blocks;
    EXPECT_LE(peak, per_byte * written + per_block * blocks)
        << c.what << ": " << peak << " bytes for " << written << " bytes and " << blocks << " blocks";
}

INSTANTIATE_TEST_SUITE_P(Limits, Memory, testing::ValuesIn(memory_cases));

} // namespace
