/*
 * Builds small PE and ELF images in memory and checks how the offset of an appended archive is
 * stored in an executable and found again. Reading returns the offset, or zero when the file has
 * no usable one; binding stores the file's current size and returns 1 on success. The order is
 * therefore bind first, append the archive second, because the stored size is the place where the
 * archive will begin. The parameterized cases cover reading, and the separate tests cover binding
 * and files that are missing or in use.
 */
#include "driver/driver.h"
#include "test_support.h"

#include <gtest/gtest.h>

using driver::find_bound_archive;
using testing_support::TempDir;

namespace {

// Writes v with the low byte first, whatever the host's byte order: 1000 is 0x3E8 and becomes E8
// 03 00 00. The string must already reach to at + 3.
void put32(std::string& s, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}

// A minimal PE image: "MZ", the PE header at 0x80, the field at 0x88.
std::string pe_image(std::size_t size, std::uint32_t field)
{
    std::string s(size, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    // Offset 60 of the MZ header holds the position of the PE header. The field at 0x88 is 8 bytes
    // into that header, so size has to be at least 0x8C.
    put32(s, 60, 0x80);
    // The length is given because the signature contains two NUL bytes, at which a plain C string
    // would stop.
    s.replace(0x80, 4, std::string("PE\0\0", 4));
    put32(s, 0x88, field);
    return s;
}

std::string elf_image(std::size_t size, std::uint32_t field)
{
    std::string s(size, '\0');
    s.replace(0, 4, "\x7f" "ELF");
    // Bytes 12 to 15 lie in the unused end of the ELF identification, so a value there leaves the
    // fields of the header alone.
    put32(s, 12, field);
    return s;
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct locator_case {
    const char* name;
    std::string image;
    std::uint32_t expected;
};

class LocatorRead : public ::testing::TestWithParam<locator_case> {};

TEST_P(LocatorRead, ReturnsTheStoredOffsetOrZero)
{
    TempDir dir;
    std::string path = dir.write("x.exe", GetParam().image);
    EXPECT_EQ(find_bound_archive(path, driver::bound_read), GetParam().expected);
}

std::string with_zm(std::string s)
{
    s[0] = 'Z';
    s[1] = 'M';
    return s;
}

// An offset equal to the file size is accepted, as that is the state right after binding, but one
// byte more gives zero. The same limit sorts out a real link time: 0x5F000000 is far beyond 4096
// bytes and counts as unbound.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocatorRead,
    ::testing::Values(locator_case{"pe_field_zero", pe_image(4096, 0), 0},
                      locator_case{"pe_field_inside", pe_image(4096, 1000), 1000},
                      locator_case{"pe_field_equals_size", pe_image(4096, 4096), 4096},
                      locator_case{"pe_field_one_past_size", pe_image(4096, 4097), 0},
                      locator_case{"pe_link_time_stamp", pe_image(4096, 0x5F000000), 0},
                      locator_case{"zm_signature", with_zm(pe_image(4096, 100)), 0},
                      locator_case{"shorter_than_64_bytes", std::string("MZ") + std::string(60, '\0'), 0},
                      locator_case{"pe_header_beyond_end", [] { auto s = pe_image(256, 100); put32(s, 60, 4000); return s; }(), 0},
                      locator_case{"no_pe_signature", [] { auto s = pe_image(4096, 100); s[0x80] = 'X'; return s; }(), 0},
                      locator_case{"elf_unbound", elf_image(4096, 0), 0},
                      locator_case{"elf_bound", elf_image(4096, 2048), 2048},
                      locator_case{"elf_field_equals_size", elf_image(4096, 4096), 4096},
                      locator_case{"elf_field_one_past_size", elf_image(4096, 4097), 0},
                      locator_case{"empty_file", std::string(), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Locator, MissingFileGivesZero)
{
    TempDir dir;
    EXPECT_EQ(find_bound_archive(dir / "none.exe", driver::bound_read), 0u);
    EXPECT_EQ(find_bound_archive(dir / "none.exe", driver::bound_bind), 0u);
}

TEST(Locator, BindingStoresTheSizeAtTheTimeStampField)
{
    TempDir dir;
    std::string path = dir.write("p.exe", pe_image(40960, 0x5F5E1000));
    // Binding answers 1 for success and not the offset, which has to be read back separately.
    ASSERT_EQ(find_bound_archive(path, driver::bound_bind), 1u);
    std::string bytes = dir.read("p.exe");
    // 40960 is 0xA000, stored as 00 A0 00 00. The casts to unsigned char matter where char is
    // signed, since A0 would otherwise be extended to a negative number and spoil the sum.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0x88]) | static_cast<unsigned char>(bytes[0x89]) << 8 |
                  static_cast<unsigned char>(bytes[0x8A]) << 16 | static_cast<unsigned char>(bytes[0x8B]) << 24,
              40960);
    // The archive is appended to the bytes read after binding, so the stored size now points at
    // its first byte.
    platform::write_whole_file(path, bytes + "PK\x03\x04 archive");
    EXPECT_EQ(find_bound_archive(path, driver::bound_read), 40960u);
}

TEST(Locator, BindingAnElfStoresTheSizeInItsIdentPadding)
{
    TempDir dir;
    std::string path = dir.write("p", elf_image(8192, 0));
    ASSERT_EQ(find_bound_archive(path, driver::bound_bind), 1u);
    // 8192 is 0x2000, so the second byte of the field, at offset 13, must hold 0x20.
    EXPECT_EQ(static_cast<unsigned char>(dir.read("p")[13]), 8192 >> 8);
    EXPECT_EQ(find_bound_archive(path, driver::bound_read), 8192u);
}

TEST(Locator, BindingRefusesAFileOpenElsewhere)
{
    TempDir dir;
    std::string path = dir.write("p.exe", pe_image(4096, 0x5F000000));
    // Sharing for reading still lets others read the file but not open it for writing, which
    // binding needs.
    platform::file_ptr held = platform::files().open(path, platform::access_read, platform::share_read, platform::open_existing);
    ASSERT_TRUE(held);
    EXPECT_EQ(find_bound_archive(path, driver::bound_bind), 0u);
    // The old time stamp is larger than the file and reads as zero; had the bind gone through,
    // this would return 4096.
    EXPECT_EQ(find_bound_archive(path, driver::bound_read), 0u) << "the field must be unchanged";
}

} // namespace
