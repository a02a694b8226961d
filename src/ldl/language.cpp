// Choosing the language file from the "switch" block of language.ldl.
#include "ldl/internal.h"

#include "platform/files.h"
#include "platform/system.h"

#include <string>
#include <string_view>

using namespace ldl_detail;

namespace {

// Finds the child of a script's "switch" block that best fits the system language and hands back
// its "file" value. ldl_select_language opens the script and walks the children; the walk calls
// consider for each one, and a selection_t passed as the context carries the best score and child
// from call to call. The scores come from ldl_language_score, which looks names up in the table of
// languages. The chosen child points into the script, so the script stays open until the value has
// been copied.
struct sublanguage_t {
    const char* suffix;
    std::uint32_t id;
};

// A row is matched by number and name together, since two names may share a primary number:
// Serbian and Croatian are both 0x1A. A row without sublanguages can score 1 at most.
struct language_t {
    const char* name;
    std::uint32_t primary;
    std::initializer_list<sublanguage_t> sublanguages;
};

// Names as the scripts write them (the spellings are part of the format).
const language_t languages[] = {
    {"English", 0x09, {{"_US", 1}, {"_Canadian", 4}, {"_UK", 2}, {"_Austrailan", 3}, {"_NZ", 5}, {"_Irish", 6},
                       {"_SouthAfrica", 7}, {"_Jamaica", 8}, {"_Caribbean", 9}, {"_Belize", 10}, {"_Trinidad", 11}}},
    {"French", 0x0C, {{"_", 1}, {"_Belgian", 2}, {"_Canadian", 3}, {"_Swiss", 4}, {"_Luxembourg", 5}}},
    {"German", 0x07, {{"_", 1}, {"_Swiss", 2}, {"_Austrian", 3}, {"_Luxembourg", 4}, {"_Liechtenstein", 5}}},
    {"Spanish", 0x0A, {{"_", 1}, {"_Mexican", 2}, {"_Modern", 3}, {"_Guatemala", 4}, {"_CostaRica", 5},
                       {"_Panama", 6}, {"_DominicanRepublic", 7}, {"_Venezuela", 8}, {"_Colombia", 9}, {"_Peru", 10},
                       {"_Argentina", 11}, {"_Ecuador", 12}, {"_Chile", 13}, {"_Uruguay", 14}, {"_Paraguay", 15},
                       {"_Bolivia", 16}, {"_ElSalvador", 17}, {"_Honduras", 18}, {"_Nicaragua", 19},
                       {"_PuertoRico", 20}}},
    {"Chinese", 0x04, {{"_Traditional", 1}, {"_Simplified", 2}, {"_HongKong", 3}, {"_Singapore", 4}}},
    {"Japanese", 0x11, {}},
    {"Italian", 0x10, {{"_", 1}, {"_Swiss", 2}}},
    {"Portuguese", 0x16, {{"_", 2}, {"_Brazilian", 1}}},
    {"Korean", 0x12, {{"_", 1}, {"_Johab", 2}}},
    {"Thai", 0x1E, {}},
    {"Vietnamese", 0x2A, {}},
    {"Hebrew", 0x0D, {}},
    {"Russian", 0x19, {}},
    {"Greek", 0x08, {}},
    {"Arabic", 0x01, {{"_SaudiArabia", 1}, {"_Iraq", 2}, {"_Egypt", 3}, {"_Libya", 4}, {"_Algeria", 5},
                      {"_Morocco", 6}, {"_Tunisia", 7}, {"_Oman", 8}, {"_Yemen", 9}, {"_Syria", 10}, {"_Jordan", 11},
                      {"_Lebanon", 12}, {"_Kuwait", 13}, {"_UAE", 14}, {"_Bahrain", 15}, {"_Qatar", 16}}},
    {"Swedish", 0x1D, {{"_", 1}, {"_Finland", 2}}},
    {"Serbian", 0x1A, {{"_Latin", 2}, {"_Cyrillic", 3}}},
    {"Norwegian", 0x14, {{"_Bokmal", 1}, {"_Nynorsk", 2}}},
    {"Dutch", 0x13, {{"_", 1}, {"_Belgian", 2}}},
    {"Afrikaans", 0x36, {}},
    {"Albanian", 0x1C, {}},
    {"Basque", 0x2D, {}},
    {"Belarusian", 0x23, {}},
    {"Bulgarian", 0x02, {}},
    {"Catalan", 0x03, {}},
    {"Croatian", 0x1A, {}},
    {"Czech", 0x05, {}},
    {"Danish", 0x06, {}},
    {"Estonian", 0x25, {}},
    {"Faeroese", 0x38, {}},
    {"Farsi", 0x29, {}},
    {"Finnish", 0x0B, {}},
    {"Hungarian", 0x0E, {}},
    {"Icelandic", 0x0F, {}},
    {"Indonesian", 0x21, {}},
    {"Latvian", 0x26, {}},
    {"Lithuanian", 0x27, {}},
    {"Polish", 0x15, {}},
    {"Romanian", 0x18, {}},
    {"Slovak", 0x1B, {}},
    {"Slovenian", 0x24, {}},
    {"Turkish", 0x1F, {}},
    {"Ukrainian", 0x22, {}},
};

struct selection_t {
    const ldl_block_t* chosen = nullptr;
    // Starts at the score of no match, so only a name scoring 0 or more can be chosen.
    int best = -1;
    std::uint32_t langid = 0;
};

// Returns 1 in every case so that the walk goes on to the next child.
std::uint32_t consider(const ldl_block_t* child, void* context)
{
    auto& sel = *static_cast<selection_t*>(context);
    const char* file = ldl_get_attr(child, "file");
    if (!file)
        return 1;
    // Numbering starts at 0 and ends at the first gap: with language_0, language_1 and language_3
    // the last is not read.
    for (unsigned i = 0;; ++i) {
        std::string key = "language_" + std::to_string(i);
        const char* name = ldl_get_attr(child, key.c_str());
        if (!name)
            break;
        int score = ldl_language_score(name, sel.langid);
        // Only a higher score replaces the best, so among equals the one met first stays.
        if (score > sel.best) {
            sel.best = score;
            // A better match whose file is missing still holds the score.
            if (platform::files().get_attributes(file) == platform::invalid_attributes)
                break;
            sel.chosen = child;
        }
    }
    return 1;
}

} // namespace

// For langid 0x0C07 the primary number is 7 and the sub number 3, so "German_Austrian" scores 2,
// "German" 1 and "German_Swiss" -1.
int ldl_language_score(const char* name, std::uint32_t langid)
{
    if (!name)
        return -1;
    std::string_view n(name);
    std::size_t u = n.find('_');
    std::string_view language = n.substr(0, u);
    // The suffix keeps its "_", which lets the bare "_" entries match: "German_" names sublanguage
    // 1, while "German" has no suffix.
    std::string_view suffix = u == std::string_view::npos ? std::string_view() : n.substr(u);
    if (iequal(language, "default"))
        return 0;
    std::uint32_t primary = langid & 0x3FF, sub = (langid >> 10) & 0x3F;
    for (const language_t& row : languages) {
        if (row.primary != primary || !iequal(language, row.name))
            continue;
        if (suffix.empty())
            return 1;
        for (const sublanguage_t& s : row.sublanguages)
            if (s.id == sub && iequal(suffix, s.suffix))
                return 2;
        // A suffix for another sublanguage counts as no match, not as the plain language.
        return -1;
    }
    return -1;
}

std::optional<std::string> ldl_select_language(const char* base)
{
    if (!base)
        return std::nullopt;
    std::string file = std::string(base) + ".ldl";
    ldl_ptr script(ldl_open(file.c_str()));
    if (!script)
        return std::nullopt;
    const ldl_block_t* sw = ldl_find_block(script.get(), "switch");
    if (!sw)
        return std::nullopt;
    selection_t sel;
    // The mask keeps the language identifier and drops the sort bits of the LCID.
    sel.langid = platform::sys().default_lcid() & 0xFFFF;
    ldl_for_each_child(sw, consider, &sel);
    if (!sel.chosen)
        return std::nullopt;
    // The lookup by path also reaches a child that "switch" only inherits, as ldl_find_block
    // resolves templates.
    std::string path = "switch." + std::string(sel.chosen->name);
    const char* value = ldl_get_attr(ldl_find_block(script.get(), path.c_str()), "file");
    if (!value)
        return std::nullopt;
    return std::string(value);
}
