// Shapes of script for the tests and the benchmark of ldl/: a language file,
// and the shapes that cost the reader the most per byte of text. Each is a
// generator of its i-th line.
#pragma once

#include "ldl/ldl.h"

#include <cstddef>
#include <string>

namespace ldl_shapes {

// Distinct short names: b, c, ..., then two characters and so on.
inline std::string short_name(std::size_t i)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string out;
    for (++i; i; i /= sizeof letters - 1)
        out += letters[i % (sizeof letters - 1)];
    return out;
}

// Line i of a shape; `first` when it begins a file.
struct shape_t {
    const char* name;
    std::string (*line)(std::size_t i, bool first);
};

inline const shape_t shapes[] = {
    {"language",
     [](std::size_t i, bool) -> std::string {
         std::string n = std::to_string(i);
         if (i == 0)
             return "base { string szIcon \"TARGETDIR:/prod.ico\" string szWorkDir \"TARGETDIR:/\" }\n";
         if (i % 4 == 0)
             return "global_strings\n{\n    string szText_" + n + " \"The text number " + n +
                    " that the user reads,\\r\\nwith a second line.\"\n}\n";
         return "filecopy.copy_" + n + ":base\n{\n    string szSource \"ZIPDIR:/data/file" + n +
                ".dat\"   # from the archive\n    string szTarget \"TARGETDIR:/data/file" + n + ".dat\"\n}\n";
     }},
    // The shape of the report that 16 MiB took 3.2 GB, within the depth
    // limit: 255-character headers of 32 parts, each part a block with a
    // long full name.
    {"dotted",
     [](std::size_t i, bool) {
         std::string h = short_name(i);
         for (std::size_t k = 1; k < ldl_max_depth; ++k)
             h += ".abcdefg";
         return h.substr(0, 255) + " { }\n";
     }},
    {"dotted-short",
     [](std::size_t i, bool) {
         std::string h = short_name(i);
         for (std::size_t k = 1; k < ldl_max_depth; ++k)
             h += ".a";
         return h + " { }\n";
     }},
    {"nameless", [](std::size_t i, bool) { return short_name(i) + std::string(ldl_max_depth - 1, '.') + " { }\n"; }},
    {"long-names",
     [](std::size_t i, bool) { return (short_name(i) + std::string(ldl_max_name, 'z')).substr(0, ldl_max_name) + " { }\n"; }},
    {"siblings", [](std::size_t i, bool) { return short_name(i) + " { }\n"; }},
    {"attributes",
     [](std::size_t i, bool first) { return (first ? "g {\n" : "") + ("string " + short_name(i) + " \"\"\n"); }},
    {"templates",
     [](std::size_t, bool first) {
         std::string h = first ? "t { }\nb" : "b";
         for (int k = 0; k < 1000; ++k)
             h += ":t";
         return h + " { }\n";
     }},
};

// One file of the shape, `size` bytes or a line more, from line `next` on;
// `next` is left at the line after it.
inline std::string text(const shape_t& shape, std::size_t size, std::size_t& next)
{
    std::string out;
    while (out.size() < size)
        out += shape.line(next++, out.empty());
    return out;
}

} // namespace ldl_shapes
