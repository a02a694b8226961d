// The heap a script takes while it is read, against the size of its files,
// for the shapes that cost the most per byte. The allocation counter below
// serves the whole test program; only this file reads it.
#include "ldl_test_util.h"

#include "ldl/shapes.h"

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

namespace ldl_shapes {
void PrintTo(const shape_t& s, std::ostream* os) { *os << s.name; }
} // namespace ldl_shapes

namespace {

// The bound that docs/ldl.md states: so many bytes per byte of text, and
// so many for each block (of which a script holds one per 16 bytes of text
// once it has a few thousand).
constexpr std::size_t per_byte = sizeof(void*) == 4 ? 6 : 10;
constexpr std::size_t per_block = sizeof(void*) == 4 ? 56 : 96;

class Memory : public testing::TestWithParam<ldl_shapes::shape_t> {};

TEST_P(Memory, StaysASmallMultipleOfTheText)
{
    const ldl_shapes::shape_t& shape = GetParam();
    ldl_test::Scripts s;
    std::size_t next = 0, written = 0;
    {
        std::string text = ldl_shapes::text(shape, 1u << 20, next);
        written = text.size();
        s.write("main.ldl", text);
    }
    // The peak heap growth while the script is opened.
    std::size_t before = g_live.load();
    g_peak.store(before);
    s.open();
    std::size_t peak = g_peak.load() - before;
    ASSERT_TRUE(s.script) << shape.name;
    std::size_t blocks = ldl_test::shape(s.script.get()).blocks;
    EXPECT_LE(peak, per_byte * written + per_block * blocks)
        << shape.name << ": " << peak << " bytes for " << written << " bytes and " << blocks << " blocks";
}

INSTANTIATE_TEST_SUITE_P(Limits, Memory, testing::ValuesIn(ldl_shapes::shapes));

} // namespace
