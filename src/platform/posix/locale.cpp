/*
 * Turns a POSIX locale name into a Windows language identifier by searching a fixed table, from
 * the most exact match to the loosest. The environment lookup picks one variable's value and hands
 * it to the name lookup, which strips the codeset and then tries the full name, the name without
 * its modifier, and the language alone. Every path ends in an identifier, with 0x0409 as the
 * fallback, so callers get no separate sign of failure.
 */
#include "platform/posix/locale.h"
#include "platform/platform.h"

#include <cstdlib>
#include <string>

namespace platform::posix {
namespace {

struct locale_id_t {
    // Must carry no codeset, since that is cut from the input before comparing.
    const char* name; // "ll" or "ll_CC", optionally with "@modifier"
    // Not unique: he_IL and iw_IL share 0x040D.
    std::uint32_t lcid;
};

// Windows language identifiers of the common locales. A language's first
// row is also its answer for a country that is not listed.
const locale_id_t table[] = {
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409},
    {"en_IE", 0x1809}, {"en_ZA", 0x1C09}, {"en_JM", 0x2009}, {"en_BZ", 0x2809}, {"en_TT", 0x2C09},
    {"en_ZW", 0x3009}, {"en_PH", 0x3409}, {"en_IN", 0x4009}, {"en_MY", 0x4409}, {"en_SG", 0x4809},
    {"fr_FR", 0x040C}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr_LU", 0x140C},
    {"fr_MC", 0x180C},
    {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007}, {"de_LI", 0x1407},
    {"es_ES", 0x0C0A}, {"es_MX", 0x080A}, {"es_GT", 0x100A}, {"es_CR", 0x140A}, {"es_PA", 0x180A},
    {"es_DO", 0x1C0A}, {"es_VE", 0x200A}, {"es_CO", 0x240A}, {"es_PE", 0x280A}, {"es_AR", 0x2C0A},
    {"es_EC", 0x300A}, {"es_CL", 0x340A}, {"es_UY", 0x380A}, {"es_PY", 0x3C0A}, {"es_BO", 0x400A},
    {"es_SV", 0x440A}, {"es_HN", 0x480A}, {"es_NI", 0x4C0A}, {"es_PR", 0x500A}, {"es_US", 0x540A},
    {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004}, {"zh_MO", 0x1404},
    {"ja_JP", 0x0411},
    {"it_IT", 0x0410}, {"it_CH", 0x0810},
    {"pt_PT", 0x0816}, {"pt_BR", 0x0416},
    {"ko_KR", 0x0412},
    {"th_TH", 0x041E},
    {"vi_VN", 0x042A},
    {"he_IL", 0x040D}, {"iw_IL", 0x040D},
    {"ru_RU", 0x0419}, {"ru_MD", 0x0819},
    {"el_GR", 0x0408},
    {"ar_SA", 0x0401}, {"ar_IQ", 0x0801}, {"ar_EG", 0x0C01}, {"ar_LY", 0x1001}, {"ar_DZ", 0x1401},
    {"ar_MA", 0x1801}, {"ar_TN", 0x1C01}, {"ar_OM", 0x2001}, {"ar_YE", 0x2401}, {"ar_SY", 0x2801},
    {"ar_JO", 0x2C01}, {"ar_LB", 0x3001}, {"ar_KW", 0x3401}, {"ar_AE", 0x3801}, {"ar_BH", 0x3C01},
    {"ar_QA", 0x4001},
    {"sv_SE", 0x041D}, {"sv_FI", 0x081D},
    {"sr_RS", 0x0C1A}, {"sr_RS@latin", 0x081A}, {"sr_ME", 0x0C1A}, {"sr@latin", 0x081A}, {"sr", 0x0C1A},
    {"hr_HR", 0x041A}, {"hr_BA", 0x101A}, {"bs_BA", 0x141A},
    {"nb_NO", 0x0414}, {"no_NO", 0x0414}, {"nn_NO", 0x0814},
    {"nl_NL", 0x0413}, {"nl_BE", 0x0813},
    {"af_ZA", 0x0436}, {"sq_AL", 0x041C}, {"eu_ES", 0x042D}, {"be_BY", 0x0423}, {"bg_BG", 0x0402},
    {"ca_ES", 0x0403}, {"cs_CZ", 0x0405}, {"da_DK", 0x0406}, {"et_EE", 0x0425}, {"fo_FO", 0x0438},
    {"fa_IR", 0x0429}, {"fi_FI", 0x040B}, {"hu_HU", 0x040E}, {"is_IS", 0x040F}, {"id_ID", 0x0421},
    {"lv_LV", 0x0426}, {"lt_LT", 0x0427}, {"pl_PL", 0x0415}, {"ro_RO", 0x0418}, {"sk_SK", 0x041B},
    {"sl_SI", 0x0424}, {"tr_TR", 0x041F}, {"uk_UA", 0x0422}, {"hi_IN", 0x0439}, {"ms_MY", 0x043E},
    {"ga_IE", 0x083C}, {"mk_MK", 0x042F}, {"ka_GE", 0x0437}, {"hy_AM", 0x042B}, {"az_AZ", 0x042C},
    {"kk_KZ", 0x043F}, {"sw_KE", 0x0441}, {"ur_PK", 0x0420}, {"bn_IN", 0x0445}, {"ta_IN", 0x0449},
    {"gl_ES", 0x0456}, {"cy_GB", 0x0452}, {"mt_MT", 0x043A}, {"tl_PH", 0x0464}, {"fil_PH", 0x0464},
};

// With neither separator present the whole name is returned. The result is a view into the
// argument, which must outlive it.
std::string_view language_of(std::string_view name) { return name.substr(0, name.find_first_of("_@")); }

} // namespace

std::uint32_t lcid_from_locale(std::string_view locale)
{
    // language[_territory][.codeset][@modifier]; the codeset says nothing here.
    std::string name(locale.substr(0, locale.find('.')));
    // Cutting at the dot also cut off a modifier behind the codeset, so it is put back:
    // "sr_RS.UTF-8@latin" becomes "sr_RS@latin" and yields 0x081A, not the 0x0C1A of plain sr_RS.
    // In "sr_RS@latin" the modifier survived the cut and must not be added twice.
    std::size_t at = locale.find('@');
    if (at != std::string_view::npos && name.find('@') == std::string::npos)
        name += locale.substr(at);
    // "C.UTF-8" also ends here, its codeset being gone already.
    if (name.empty() || name == "C" || name == "POSIX")
        return 0x0409;
    for (const locale_id_t& row : table)
        if (platform::equal_nocase(row.name, name))
            return row.lcid;
    // Without the modifier, then the language alone.
    std::string plain = name.substr(0, name.find('@'));
    for (const locale_id_t& row : table)
        if (platform::equal_nocase(row.name, plain))
            return row.lcid;
    // Table order decides here: "de" or "de_BE" gets 0x0407 from de_DE, the first German row. The
    // view points into plain, which stays alive through the loop.
    std::string_view language = language_of(plain);
    for (const locale_id_t& row : table)
        if (platform::equal_nocase(language_of(row.name), language))
            return row.lcid;
    return 0x0409;
}

std::uint32_t lcid_from_environment()
{
    // The first variable that is set and not empty decides alone, even if its value is unknown:
    // LC_ALL=C with LANG=de_DE gives 0x0409. An empty LC_ALL is passed over.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v)
            return lcid_from_locale(v);
    }
    return 0x0409;
}

} // namespace platform::posix
