// Deltas of the format written by hand, for the tests of the engines that
// apply them (the encoder is the author's tool's, not linked into them).
#pragma once

#include "archive/delta.h"

#include <cstdint>
#include <string>

namespace delta_test {

inline void number(std::string& out, std::uint64_t v)
{
    if (v < 240) {
        out += static_cast<char>(v);
    } else if (v < 2288) {
        out += static_cast<char>(0xF0 + (v - 240) / 256);
        out += static_cast<char>((v - 240) % 256);
    } else {
        out += static_cast<char>(0xFE);
        for (int i = 0; i < 8; ++i)
            out += static_cast<char>(((v - 2288) >> (8 * i)) & 0xFF);
    }
}

inline std::uint32_t crc_of(const std::string& s)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// A delta of the format by hand (the encoder is the author's tool's): the
// common prefix taken from the old file, its first byte shifted by one so
// that the difference stream is used, the rest written as it is.
inline std::string delta_of(const std::string& old_bytes, const std::string& new_bytes)
{
    archive::delta::header_t h{old_bytes.size(), crc_of(old_bytes), new_bytes.size(), crc_of(new_bytes)};
    std::string out = archive::delta::header_bytes(h);
    std::size_t common = 0;
    while (common < old_bytes.size() && common < new_bytes.size() && old_bytes[common] == new_bytes[common])
        ++common;
    std::string ctrl, same, counts, lits;
    std::size_t add = common;
    if (common < old_bytes.size() && common < new_bytes.size()) {
        add = common + 1; // one differing byte after the run
        same.clear();
        number(same, common);
        number(counts, 1);
        lits += static_cast<char>(static_cast<unsigned char>(new_bytes[common]) -
                                  static_cast<unsigned char>(old_bytes[common]));
    } else if (common) {
        number(same, common);
    }
    std::string extra = new_bytes.substr(add);
    number(ctrl, 0);
    number(ctrl, add);
    number(ctrl, extra.size());
    number(out, 1);
    number(out, ctrl.size());
    number(out, same.size());
    number(out, counts.size());
    number(out, lits.size());
    number(out, extra.size());
    return out + ctrl + same + counts + lits + extra;
}

} // namespace delta_test
