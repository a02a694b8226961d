/*
 * Fills "%s" placeholders in a message text and counts them, both through one scanner, so the
 * count always agrees with what a fill consumes. Inserted values are not scanned again.
 */
#include "ldl/ldl.h"

namespace {

// Walks `text`, handing each run of literal bytes to `literal` and each "%s"
// to `placeholder`; "%%" is one literal "%".
template <typename Literal, typename Placeholder>
void walk_text(std::string_view text, Literal literal, Placeholder placeholder)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 == text.size())
            continue;
        char next = text[i + 1];
        if (next != 's' && next != '%')
            continue;
        // For "%%" the run takes in the first percent sign and the second is skipped: "5%% of"
        // arrives as "5%", then " of".
        literal(text.substr(start, i - start + (next == '%' ? 1 : 0)));
        if (next == 's')
            placeholder();
        start = i + 2;
        ++i;
    }
    literal(text.substr(start));
}

} // namespace

std::string ldl_fill_text(std::string_view text, std::initializer_list<std::string_view> values)
{
    std::string out;
    const std::string_view* value = values.begin();
    walk_text(
        text, [&](std::string_view run) { out += run; },
        [&] {
            // Placeholders beyond the last value become nothing; values left over are ignored.
            if (value != values.end())
                out += *value++;
        });
    return out;
}

std::size_t ldl_count_placeholders(std::string_view text)
{
    std::size_t count = 0;
    walk_text(text, [](std::string_view) {}, [&] { ++count; });
    return count;
}
