#include "platform/reg_text.h"

#include "platform/registry.h"

#include <cstdio>

namespace platform::reg_text {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex_value(char c) { return c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10); }

std::string_view trim_left(std::string_view s, std::string_view blank)
{
    while (!s.empty() && blank.find(s.front()) != std::string_view::npos)
        s.remove_prefix(1);
    return s;
}

std::string_view trim(std::string_view s, std::string_view blank)
{
    s = trim_left(s, blank);
    while (!s.empty() && blank.find(s.back()) != std::string_view::npos)
        s.remove_suffix(1);
    return s;
}

bool parse_hex_number(std::string_view s, std::uint64_t& out, std::size_t max_digits)
{
    if (s.empty() || s.size() > max_digits)
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_hex(c))
            return false;
        v = v * 16 + hex_value(c);
    }
    out = v;
    return true;
}

bool parse_hex_number(std::string_view s, std::uint32_t& out)
{
    std::uint64_t v = 0;
    if (!parse_hex_number(s, v, 8))
        return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool parse_hex_list(std::string_view s, std::string& out, byte_digits_t digits)
{
    bool want_byte = true;
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (!want_byte) {
            if (c != ',')
                return false;
            ++i;
            want_byte = true;
            continue;
        }
        if (!is_hex(c))
            return false;
        unsigned v = hex_value(c);
        ++i;
        if (i < s.size() && is_hex(s[i]))
            v = v * 16 + hex_value(s[i++]);
        else if (digits == byte_digits_t::two)
            return false;
        out.push_back(static_cast<char>(v));
        want_byte = false;
    }
    return true;
}

bool is_typed_data(std::string_view text)
{
    return text.substr(0, 6) == "dword:" || text.substr(0, 4) == "hex:" || text.substr(0, 4) == "hex(";
}

std::string parse_typed_data(std::string_view text, std::string_view blank, byte_digits_t digits,
                             std::uint32_t& type, std::string& data)
{
    if (text.substr(0, 6) == "dword:") {
        std::uint32_t d = 0;
        if (!parse_hex_number(trim(text.substr(6), blank), d))
            return "bad dword value";
        type = reg_dword;
        data.assign({static_cast<char>(d), static_cast<char>(d >> 8), static_cast<char>(d >> 16),
                     static_cast<char>(d >> 24)});
        return {};
    }
    std::size_t start = 4;
    type = reg_binary;
    if (text[3] == '(') {
        std::size_t close = text.find("):");
        if (close == std::string_view::npos || !parse_hex_number(text.substr(4, close - 4), type))
            return "bad hex(N): type";
        start = close + 2;
    }
    if (!parse_hex_list(text.substr(start), data, digits))
        return "bad hex data";
    return {};
}

std::string dword_text(std::string_view b)
{
    auto at = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", at(0) | at(1) << 8 | at(2) << 16 | at(3) << 24);
    return std::string("dword:") + buf;
}

std::string hex_head(std::uint32_t type)
{
    if (type == reg_binary)
        return "hex:";
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(type));
    return buf;
}

void append_hex_list(std::string& out, std::string_view bytes, std::size_t column, std::string_view line_end)
{
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
        column += 2;
        if (i + 1 < bytes.size()) {
            out += ',';
            if (++column > 76) {
                out += '\\';
                out += line_end;
                out += "  ";
                column = 2;
            }
        }
    }
}

} // namespace platform::reg_text
