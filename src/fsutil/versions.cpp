// File versions and last-write times, as the "version" and "time" update
// rules compare them.
#include "fsutil/fsutil.h"

#include "platform/platform.h"
#include "platform/version.h"

#include <cstdio>
#include <cstring>

namespace fsutil {
namespace {

// The decimal integer at the cursor as the C library reads one: optional
// whitespace, an optional sign, digits; 0 without digits. Clamped to int.
long long component(const char* p)
{
    // The range from tab to carriage return takes in line feed, vertical tab and form feed as
    // well.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long n = 0;
    // Digits past the limit are still stepped over but no longer added, so n stays below
    // 21474836480 and a digit run of any length cannot overflow.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (n < 0x80000000LL)
            n = n * 10 + (*p - '0');
    // The negative limit is one larger: "-2147483648" keeps its value, while "2147483648" becomes
    // 2147483647.
    if (n > 0x7FFFFFFFLL)
        n = negative ? 0x80000000LL : 0x7FFFFFFFLL;
    return negative ? -n : n;
}

} // namespace

// A missing file gives "0"; a file that stands but has no version gives null, and so does a null
// buffer. `size` changes only when the text was cut.
char* file_version_text(std::string_view path, char* buffer, std::uint32_t* size)
{
    char text[64];
    if (platform::files().get_attributes(path) == platform::invalid_attributes) {
        std::strcpy(text, "0");
    } else {
        platform::file_version_t v;
        if (!platform::file_version(path, v))
            return nullptr;
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(v.ms >> 16), static_cast<int>(v.ms & 0xFFFF),
                      static_cast<int>(v.ls >> 16), static_cast<int>(v.ls & 0xFFFF));
    }
    // A size of 0 must be kept out, since *size - 1 would wrap around to a huge length.
    if (buffer && size && *size) {
        std::size_t n = std::strlen(text);
        std::size_t keep = n < *size - 1 ? n : *size - 1;
        std::memcpy(buffer, text, keep);
        buffer[keep] = 0;
        if (n >= *size)
            *size = static_cast<std::uint32_t>(n + 1);
    }
    return buffer;
}

std::optional<std::string> file_version_copy(std::string_view path)
{
    char buffer[100];
    std::uint32_t size = sizeof buffer;
    if (!file_version_text(path, buffer, &size))
        return std::nullopt;
    return std::string(buffer);
}

// Null stands for a file without a version and "0" for a missing one. The result -2 means that
// neither has a version, which sends decide_copy on to its next rule.
int compare_version_texts(const char* a, const char* b)
{
    if (!a && !b)
        return -2;
    bool a_text = a && *a, b_text = b && *b;
    if (a_text && b_text) {
        const char* pa = a;
        const char* pb = b;
        while (pa || pb) {
            long long x = pa ? component(pa) : 0;
            long long y = pb ? component(pb) : 0;
            if (x != y)
                return x < y ? -1 : 1;
            if (pa) {
                pa = std::strchr(pa, '.');
                if (pa)
                    ++pa;
            }
            if (pb) {
                pb = std::strchr(pb, '.');
                if (pb)
                    ++pb;
            }
        }
        return 0;
    }
    // Only one side has text here: a missing file ranks below one without a version, and a real
    // version against none counts as equal.
    if (a_text)
        return std::strcmp(a, "0") == 0 ? -1 : 0;
    if (!b)
        return 0;
    return std::strcmp(b, "0") == 0 ? 1 : 0;
}

int compare_file_versions(std::string_view a, std::string_view b)
{
    auto va = file_version_copy(a);
    auto vb = file_version_copy(b);
    return compare_version_texts(va ? va->c_str() : nullptr, vb ? vb->c_str() : nullptr);
}

bool file_version_readable(std::string_view path)
{
    auto& files = platform::files();
    std::uint32_t a = files.get_kind(path);
    if (a == platform::invalid_attributes || (a & platform::attr_directory))
        return true;
    // The open that the version reader itself makes.
    return files.open(path, platform::access_read, platform::share_read | platform::share_write,
                      platform::open_existing) != nullptr;
}

// Failure gives 0, so a file that is missing or cannot be opened ranks as older than one with a
// nonzero time, and two such files compare equal.
std::uint64_t last_write_time(std::string_view path)
{
    platform::file_ptr f = platform::files().open(path, platform::access_read,
                                                  platform::share_read | platform::share_write, platform::open_existing);
    platform::file_time_t t = 0;
    if (!f || !f->get_times(nullptr, nullptr, &t))
        return 0;
    return t;
}

int compare_file_times(std::string_view a, std::string_view b)
{
    std::uint64_t ta = last_write_time(a), tb = last_write_time(b);
    return ta < tb ? -1 : ta > tb ? 1 : 0;
}

} // namespace fsutil
