// Language and country of the user's environment with their id tables, the forwarders to the catalog
// reader, random bytes, console printing in the program's encoding, and directory monitoring (absent
// here). The ids are those of the LANGUAGE_ and COUNTRY_ script constants.
#include "os/qmos.h"
#include "os/qmos_locale.h"

#include "charset/encoding.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

struct Language {
    const char *code;
    const char *native_name; // UTF-8; only the first rows have one
    // Lower case without spaces or hyphens, also for names of several words ("northndebele",
    // "norwegianbokmal").
    const char *english_name;
    // Not the row's position: "en" stands in the third row and has id 0. The table must be
    // searched, not indexed.
    int id;
};

// Searched from the top, by id or by the two letters of the code. Both are unique here, so the
// order of the rows does not change a result. The ids have a gap: 18 belongs to no row.
constexpr Language kLanguages[] = {
    {"da", "dansk", "danish", 8},
    {"de", "deutsch", "german", 1},
    {"en", "english", "english", 0},
    {"es", "español", "spanish", 5},
    {"fr", "français", "french", 4},
    {"el", "greek", "greek", 13},
    {"it", "italiano", "italian", 3},
    {"hu", "magyar", "hungarian", 12},
    {"nl", "nederlands", "dutch", 2},
    {"no", "norsk", "norwegian", 10},
    {"pl", "polski", "polish", 11},
    {"pt", "português", "portuguese", 6},
    {"fi", "suomi", "finnish", 9},
    {"sv", "svenska", "swedish", 7},
    {"tr", "türkçe", "turkish", 15},
    {"cs", "čeština", "czech", 14},
    {"hr", "hrvatski", "croatian", 16},
    {"ru", nullptr, "russian", 17},
    {"ab", nullptr, "abkhazian", 19},
    {"aa", nullptr, "afar", 20},
    {"af", nullptr, "afrikaans", 21},
    {"ak", nullptr, "akan", 22},
    {"sq", nullptr, "albanian", 23},
    {"am", nullptr, "amharic", 24},
    {"ar", nullptr, "arabic", 25},
    {"an", nullptr, "aragonese", 26},
    {"hy", nullptr, "armenian", 27},
    {"as", nullptr, "assamese", 28},
    {"av", nullptr, "avaric", 29},
    {"ae", nullptr, "avestan", 30},
    {"ay", nullptr, "aymara", 31},
    {"az", nullptr, "azerbaijani", 32},
    {"bm", nullptr, "bambara", 33},
    {"ba", nullptr, "bashkir", 34},
    {"eu", nullptr, "basque", 35},
    {"be", nullptr, "belarusian", 36},
    {"bn", nullptr, "bengali", 37},
    {"bh", nullptr, "bihari", 38},
    {"bi", nullptr, "bislama", 39},
    {"bs", nullptr, "bosnian", 40},
    {"br", nullptr, "breton", 41},
    {"bg", nullptr, "bulgarian", 42},
    {"my", nullptr, "burmese", 43},
    {"ca", nullptr, "catalan", 44},
    {"ch", nullptr, "chamorro", 45},
    {"ce", nullptr, "chechen", 46},
    {"ny", nullptr, "chichewa", 47},
    {"zh", nullptr, "chinese", 48},
    {"cv", nullptr, "chuvash", 49},
    {"kw", nullptr, "cornish", 50},
    {"co", nullptr, "corsican", 51},
    {"cr", nullptr, "cree", 52},
    {"dv", nullptr, "divehi", 53},
    {"dz", nullptr, "dzongkha", 54},
    {"eo", nullptr, "esperanto", 55},
    {"et", nullptr, "estonian", 56},
    {"ee", nullptr, "ewe", 57},
    {"fo", nullptr, "faroese", 58},
    {"fj", nullptr, "fijian", 59},
    {"ff", nullptr, "fulah", 60},
    {"gl", nullptr, "galician", 61},
    {"ka", nullptr, "georgian", 62},
    {"kl", nullptr, "greenlandic", 63},
    {"gn", nullptr, "guarani", 64},
    {"gu", nullptr, "gujarati", 65},
    {"ht", nullptr, "haitian", 66},
    {"ha", nullptr, "hausa", 67},
    {"he", nullptr, "hebrew", 68},
    {"hz", nullptr, "herero", 69},
    {"hi", nullptr, "hindi", 70},
    {"ho", nullptr, "hirimotu", 71},
    {"ia", nullptr, "interlingua", 72},
    {"id", nullptr, "indonesian", 73},
    {"ie", nullptr, "interlingue", 74},
    {"ga", nullptr, "irish", 75},
    {"ig", nullptr, "igbo", 76},
    {"ik", nullptr, "inupiaq", 77},
    {"io", nullptr, "ido", 78},
    {"is", nullptr, "icelandic", 79},
    {"iu", nullptr, "inuktitut", 80},
    {"ja", nullptr, "japanese", 81},
    {"jv", nullptr, "javanese", 82},
    {"kn", nullptr, "kannada", 83},
    {"kr", nullptr, "kanuri", 84},
    {"ks", nullptr, "kashmiri", 85},
    {"kk", nullptr, "kazakh", 86},
    {"km", nullptr, "centralkhmer", 87},
    {"ki", nullptr, "kikuyu", 88},
    {"rw", nullptr, "kinyarwanda", 89},
    {"ky", nullptr, "kirghiz", 90},
    {"kv", nullptr, "komi", 91},
    {"kg", nullptr, "kongo", 92},
    {"ko", nullptr, "korean", 93},
    {"ku", nullptr, "kurdish", 94},
    {"kj", nullptr, "kuanyama", 95},
    {"la", nullptr, "latin", 96},
    {"lb", nullptr, "luxembourgish", 97},
    {"lg", nullptr, "ganda", 98},
    {"li", nullptr, "limburgan", 99},
    {"ln", nullptr, "lingala", 100},
    {"lo", nullptr, "lao", 101},
    {"lt", nullptr, "lithuanian", 102},
    {"lu", nullptr, "lubakatanga", 103},
    {"lv", nullptr, "latvian", 104},
    {"gv", nullptr, "manx", 105},
    {"mk", nullptr, "macedonian", 106},
    {"mg", nullptr, "malagasy", 107},
    {"ms", nullptr, "malay", 108},
    {"ml", nullptr, "malayalam", 109},
    {"mt", nullptr, "maltese", 110},
    {"mi", nullptr, "maori", 111},
    {"mr", nullptr, "marathi", 112},
    {"mh", nullptr, "marshallese", 113},
    {"mn", nullptr, "mongolian", 114},
    {"na", nullptr, "nauru", 115},
    {"nv", nullptr, "navajo", 116},
    {"nd", nullptr, "northndebele", 117},
    {"ne", nullptr, "nepali", 118},
    {"ng", nullptr, "ndonga", 119},
    {"nb", nullptr, "norwegianbokmal", 120},
    {"nn", nullptr, "norwegiannynorsk", 121},
    {"ii", nullptr, "sichuanyi", 122},
    {"nr", nullptr, "southndebele", 123},
    {"oc", nullptr, "occitan", 124},
    {"oj", nullptr, "ojibwa", 125},
    {"cu", nullptr, "churchslavic", 126},
    {"om", nullptr, "oromo", 127},
    {"or", nullptr, "oriya", 128},
    {"os", nullptr, "ossetian", 129},
    {"pa", nullptr, "panjabi", 130},
    {"pi", nullptr, "pali", 131},
    {"fa", nullptr, "persian", 132},
    {"ps", nullptr, "pashto", 133},
    {"qu", nullptr, "quechua", 134},
    {"rm", nullptr, "romansh", 135},
    {"rn", nullptr, "rundi", 136},
    {"ro", nullptr, "romanian", 137},
    {"sa", nullptr, "sanskrit", 138},
    {"sc", nullptr, "sardinian", 139},
    {"sd", nullptr, "sindhi", 140},
    {"se", nullptr, "northernsami", 141},
    {"sm", nullptr, "samoan", 142},
    {"sg", nullptr, "sango", 143},
    {"sr", nullptr, "serbian", 144},
    {"gd", nullptr, "gaelic", 145},
    {"sn", nullptr, "shona", 146},
    {"si", nullptr, "sinhala", 147},
    {"sk", nullptr, "slovak", 148},
    {"sl", nullptr, "slovenian", 149},
    {"so", nullptr, "somali", 150},
    {"st", nullptr, "southernsotho", 151},
    {"su", nullptr, "sundanese", 152},
    {"sw", nullptr, "swahili", 153},
    {"ss", nullptr, "swati", 154},
    {"ta", nullptr, "tamil", 155},
    {"te", nullptr, "telugu", 156},
    {"tg", nullptr, "tajik", 157},
    {"th", nullptr, "thai", 158},
    {"ti", nullptr, "tigrinya", 159},
    {"bo", nullptr, "tibetan", 160},
    {"tk", nullptr, "turkmen", 161},
    {"tl", nullptr, "tagalog", 162},
    {"tn", nullptr, "tswana", 163},
    {"to", nullptr, "tonga", 164},
    {"ts", nullptr, "tsonga", 165},
    {"tt", nullptr, "tatar", 166},
    {"tw", nullptr, "twi", 167},
    {"ty", nullptr, "tahitian", 168},
    {"ug", nullptr, "uighur", 169},
    {"uk", nullptr, "ukrainian", 170},
    {"ur", nullptr, "urdu", 171},
    {"uz", nullptr, "uzbek", 172},
    {"ve", nullptr, "venda", 173},
    {"vi", nullptr, "vietnamese", 174},
    {"wa", nullptr, "walloon", 175},
    {"cy", nullptr, "welsh", 176},
    {"wo", nullptr, "wolof", 177},
    {"fy", nullptr, "westernfrisian", 178},
    {"xh", nullptr, "xhosa", 179},
    {"yi", nullptr, "yiddish", 180},
    {"yo", nullptr, "yoruba", 181},
    {"za", nullptr, "zhuang", 182},
    {"zu", nullptr, "zulu", 183},
};

// The letters are upper case, and qmos_country_id_of compares them as they are. The strings are
// literals, so pointers handed out from a row stay valid for the whole run.
struct Country {
    const char *alpha2;
    // Only handed out, never searched for, so GB and UK can both carry "GBR".
    const char *alpha3;
    // As with the languages, an id is not a row position, and 38 belongs to no row.
    int id;
};

// Two rows carry id 0 (GB and UK); lookups by id find GB first.
constexpr Country kCountries[] = {
    {"AD", "AND", 36},  {"AU", "AUS", 2},   {"AT", "AUT", 34},  {"BE", "BEL", 3},   {"BG", "BGR", 4},
    {"BR", "BRA", 5},   {"CA", "CAN", 6},   {"CH", "CHE", 29},  {"CZ", "CZE", 7},   {"DK", "DNK", 8},
    {"DE", "DEU", 9},   {"ES", "ESP", 10},  {"FI", "FIN", 30},  {"FR", "FRA", 11},  {"GB", "GBR", 0},
    {"UK", "GBR", 0},   {"GR", "GRE", 12},  {"IT", "ITA", 13},  {"IE", "IRL", 33},  {"IS", "ISL", 35},
    {"LI", "LIE", 14},  {"LT", "LTU", 15},  {"LU", "LUX", 16},  {"HU", "HUN", 17},  {"MT", "MLT", 18},
    {"MC", "MCO", 19},  {"NL", "NLD", 20},  {"NO", "NOR", 21},  {"PL", "POL", 22},  {"PT", "PRT", 23},
    {"RO", "ROU", 24},  {"RU", "RUS", 25},  {"SM", "SMR", 26},  {"SE", "SWE", 31},  {"SK", "SVK", 27},
    {"SI", "SVN", 28},  {"TR", "TUR", 32},  {"UA", "UKR", 37},  {"US", "USA", 1},   {"AF", "AFG", 39},
    {"AX", "ALA", 40},  {"AL", "ALB", 41},  {"DZ", "DZA", 42},  {"AS", "ASM", 43},  {"AO", "AGO", 44},
    {"AI", "AIA", 45},  {"AQ", "ATA", 46},  {"AG", "ATG", 47},  {"AR", "ARG", 48},  {"AM", "ARM", 49},
    {"AW", "ABW", 50},  {"AZ", "AZE", 51},  {"BS", "BHS", 52},  {"BH", "BHR", 53},  {"BD", "BGD", 54},
    {"BB", "BRB", 55},  {"BY", "BLR", 56},  {"BZ", "BLZ", 57},  {"BJ", "BEN", 58},  {"BM", "BMU", 59},
    {"BT", "BTN", 60},  {"BO", "BOL", 61},  {"BQ", "BES", 62},  {"BA", "BIH", 63},  {"BW", "BWA", 64},
    {"BV", "BVT", 65},  {"BN", "BRN", 66},  {"BF", "BFA", 67},  {"BI", "BDI", 68},  {"CV", "CPV", 71},
    {"KH", "KHM", 69},  {"CM", "CMR", 70},  {"KY", "CYM", 72},  {"CF", "CAF", 73},  {"TD", "TCD", 74},
    {"CL", "CHL", 75},  {"CN", "CHN", 76},  {"CX", "CXR", 77},  {"CC", "CCK", 78},  {"CO", "COL", 79},
    {"KM", "COM", 80},  {"CG", "COG", 81},  {"CK", "COK", 82},  {"CR", "CRI", 83},  {"HR", "HRV", 85},
    {"CU", "CUB", 86},  {"CW", "CUW", 87},  {"CY", "CYP", 88},  {"DJ", "DJI", 89},  {"DM", "DMA", 90},
    {"DO", "DOM", 91},  {"CD", "COD", 92},  {"EC", "ECU", 93},  {"EG", "EGY", 94},  {"SV", "SLV", 95},
    {"GQ", "GNQ", 96},  {"ER", "ERI", 97},  {"EE", "EST", 98},  {"ET", "ETH", 99},  {"FK", "FLK", 100},
    {"FO", "FRO", 101}, {"FJ", "FJI", 102}, {"GF", "GUF", 103}, {"PF", "PYF", 104}, {"GA", "GAB", 105},
    {"GM", "GMB", 106}, {"GE", "GEO", 107}, {"GH", "GHA", 108}, {"GI", "GIB", 109}, {"GL", "GRL", 110},
    {"GD", "GRD", 111}, {"GP", "GLP", 112}, {"GU", "GUM", 113}, {"GT", "GTM", 114}, {"GG", "GGY", 115},
    {"GN", "GIN", 116}, {"GW", "GNB", 117}, {"GY", "GUY", 118}, {"HT", "HTI", 119}, {"VA", "VAT", 120},
    {"HN", "HND", 121}, {"HK", "HKG", 122}, {"IN", "IND", 123}, {"ID", "IDN", 124}, {"IR", "IRN", 125},
    {"IQ", "IRQ", 126}, {"IM", "IMN", 127}, {"IL", "ISR", 128}, {"CI", "CIV", 84},  {"JM", "JAM", 129},
    {"JP", "JPN", 130}, {"JE", "JEY", 131}, {"JO", "JOR", 132}, {"KZ", "KAZ", 133}, {"KE", "KEN", 134},
    {"KI", "KIR", 135}, {"KP", "PRK", 136}, {"KR", "KOR", 137}, {"KW", "KWT", 138}, {"KG", "KGZ", 139},
    {"LA", "LAO", 140}, {"LV", "LVA", 141}, {"LB", "LBN", 142}, {"LS", "LSO", 143}, {"LR", "LBR", 144},
    {"LY", "LBY", 145}, {"MO", "MAC", 146}, {"MK", "MKD", 147}, {"MG", "MDG", 148}, {"MW", "MWI", 149},
    {"MY", "MYS", 150}, {"MV", "MDV", 151}, {"ML", "MLI", 152}, {"MH", "MHL", 153}, {"MQ", "MTQ", 154},
    {"MR", "MRT", 155}, {"MU", "MUS", 156}, {"YT", "MYT", 157}, {"MX", "MEX", 158}, {"FM", "FSM", 159},
    {"MD", "MDA", 160}, {"MN", "MNG", 161}, {"ME", "MNE", 162}, {"MS", "MSR", 163}, {"MA", "MAR", 164},
    {"MZ", "MOZ", 165}, {"MM", "MMR", 166}, {"NA", "NAM", 167}, {"NR", "NRU", 168}, {"NP", "NPL", 169},
    {"NC", "NCL", 170}, {"NZ", "NZL", 171}, {"NI", "NIC", 172}, {"NE", "NER", 173}, {"NG", "NGA", 174},
    {"NU", "NIU", 175}, {"NF", "NFK", 176}, {"OM", "OMN", 177}, {"PK", "PAK", 178}, {"PW", "PLW", 179},
    {"PS", "PSE", 180}, {"PA", "PAN", 181}, {"PG", "PNG", 182}, {"PY", "PRY", 183}, {"PE", "PER", 184},
    {"PH", "PHL", 185}, {"PN", "PCN", 186}, {"PR", "PRI", 187}, {"QA", "QAT", 188}, {"RE", "REU", 189},
    {"RW", "RWA", 190}, {"BL", "BLM", 191}, {"SH", "SHN", 192}, {"KN", "KNA", 193}, {"LC", "LCA", 194},
    {"VC", "VCT", 195}, {"WS", "WSM", 196}, {"ST", "STP", 197}, {"SA", "SAU", 198}, {"SN", "SEN", 199},
    {"RS", "SRB", 200}, {"SC", "SYC", 201}, {"SL", "SLE", 202}, {"SG", "SGP", 203}, {"SB", "SLB", 204},
    {"SO", "SOM", 205}, {"ZA", "ZAF", 206}, {"SS", "SSD", 207}, {"LK", "LKA", 208}, {"SD", "SDN", 209},
    {"SR", "SUR", 210}, {"SZ", "SWZ", 211}, {"SY", "SYR", 212}, {"TW", "TWN", 213}, {"TJ", "TJK", 214},
    {"TZ", "TZA", 215}, {"TH", "THA", 216}, {"TL", "TLS", 217}, {"TG", "TGO", 218}, {"TO", "TON", 219},
    {"TT", "TTO", 220}, {"TN", "TUN", 221}, {"TM", "TKM", 222}, {"TV", "TUV", 223}, {"UG", "UGA", 224},
    {"AE", "ARE", 225}, {"UY", "URY", 226}, {"UZ", "UZB", 227}, {"VU", "VUT", 228}, {"VE", "VEN", 229},
    {"VN", "VNM", 230}, {"YE", "YEM", 231}, {"ZM", "ZMB", 232},
};

// Gives a pointer into the constant table, which the caller neither frees nor outlives. An id
// without a row, such as 18 or a negative one, gives null, and each caller checks for that.
const Language *language_by_id(int id) {
    for (const Language &l : kLanguages)
        if (l.id == id) return &l;
    return nullptr;
}

// The first match wins, which decides the result for id 0, the one id with two rows. Null for an
// id without a row.
const Country *country_by_id(int id) {
    for (const Country &c : kCountries)
        if (c.id == id) return &c;
    return nullptr;
}

// Compares with the ASCII range instead of calling islower, whose answer depends on the C locale
// and which is undefined for negative char values.
bool is_lower_letter(char c) {
    return c >= 'a' && c <= 'z';
}

// A locale value reduced to language and territory: "de_DE.UTF-8@euro" gives "de_DE"; "C", "POSIX" and
// their encoding variants ("C.UTF-8") give "en". Empty when the value is empty.
std::string identifier_of(const char *value) {
    // The cut comes before the comparison below, so that "C.UTF-8" is already "C" there. A value
    // that starts with "." or "@" becomes empty and counts as not set.
    std::string id(value, std::strcspn(value, ".@"));
    if (id == "C" || id == "POSIX") return "en";
    return id;
}

} // namespace

// Asks LANGUAGE first, then LC_ALL, LC_MESSAGES and LANG, and falls back to "en". LANGUAGE counts
// here even when LC_ALL is "C". Returns 0 only for a missing buffer or a size below 1; otherwise
// the buffer holds a terminated identifier, cut if it is too long.
int qmos_preferred_language(char *buffer, int size) {
    if (!buffer || size <= 0) return 0;
    std::string id;
    // LANGUAGE is a list of preferences separated by ":"; the first non-empty one counts.
    if (const char *list = std::getenv("LANGUAGE")) {
        // Stops at the first piece that yields an identifier. With "::de_DE:fr" the first two
        // rounds find pieces of length 0 and step over one ":" each, the third takes "de_DE", and
        // "fr" is not looked at.
        for (const char *p = list; *p && id.empty();) {
            const size_t n = std::strcspn(p, ":");
            // The piece is copied out because identifier_of reads up to the terminating NUL and
            // does not stop at ":".
            id = identifier_of(std::string(p, n).c_str());
            // Steps over the separator only where there is one. After the last piece p[n] is the
            // terminating NUL, and one step more would leave the string.
            p += n + (p[n] == ':');
        }
    }
    // A variable that is set but empty is passed over like a missing one. "C" is not: LC_ALL=C
    // with LANG=de_DE gives "en", because "en" is not empty and ends the search.
    for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // Tested before each variable is read, so that a result from LANGUAGE also keeps the whole
        // list from being used.
        if (!id.empty()) break;
        if (const char *value = std::getenv(var)) id = identifier_of(value);
    }
    if (id.empty()) id = "en";
    // strncpy writes no NUL when the identifier fills the space, so the last byte is set
    // separately. With a size of 1 the result is an empty string.
    std::strncpy(buffer, id.c_str(), size_t(size) - 1);
    buffer[size - 1] = 0;
    return 1;
}

// Reads the first two letters and ignores the rest after "_" or "-": "pt_BR" and "pt-BR" both give
// 6, the id of "pt". Upper case letters are not accepted. The tests run from left to right and
// stop at the first failure, so a string shorter than two letters is not read past its end.
int qmos_language_id_of(const char *identifier) {
    // Exactly two letters: the three-letter codes of some locales ("fil", "ast") name other languages.
    if (!identifier || !is_lower_letter(identifier[0]) || !is_lower_letter(identifier[1]) ||
        (identifier[2] && identifier[2] != '_' && identifier[2] != '-'))
        return QMOS_LANGUAGE_UNKNOWN;
    for (const Language &l : kLanguages)
        if (l.code[0] == identifier[0] && l.code[1] == identifier[1]) return l.id;
    return QMOS_LANGUAGE_UNKNOWN;
}

// Takes the two characters after the first "_": "de_AT" gives "AT" and so 34. An identifier
// without a territory, such as "en", gives QMOS_COUNTRY_UNKNOWN, and so does a null one. Only "_"
// introduces a territory here, while qmos_language_id_of also accepts "-".
int qmos_country_id_of(const char *identifier) {
    const char *bar = identifier ? std::strchr(identifier, '_') : nullptr;
    // bar[2] is read only when bar[1] is not the end of the string.
    if (!bar || !bar[1] || !bar[2]) return QMOS_COUNTRY_UNKNOWN;
    for (const Country &c : kCountries)
        if (c.alpha2[0] == bar[1] && c.alpha2[1] == bar[2]) return c.id;
    return QMOS_COUNTRY_UNKNOWN;
}

// Without any setting the identifier is "en", so the answer is English (0) and not unknown.
// Cutting a long value to 63 characters does no harm, since only its first three are looked at.
int qmos_system_language() {
    char id[64];
    qmos_preferred_language(id, sizeof id);
    return qmos_language_id_of(id);
}

// Unlike the language, the country has no default: with nothing set, or with "C", the identifier
// is "en", which names no territory, and the result is QMOS_COUNTRY_UNKNOWN.
int qmos_system_country() {
    char id[64];
    qmos_preferred_language(id, sizeof id);
    return qmos_country_id_of(id);
}

// Either output may be null when the caller does not want it. For an unknown id the result is 0
// and the outputs keep their old values, so the caller must test the result first. The strings are
// constants and must not be freed.
int qmos_language_info(int id, const char **code, const char **english_name) {
    const Language *l = language_by_id(id);
    if (!l) return 0;
    if (code) *code = l->code;
    if (english_name) *english_name = l->english_name;
    return 1;
}

// Follows the same rules as qmos_language_info. Id 0 gives "GB", never "UK".
int qmos_country_info(int id, const char **alpha2, const char **alpha3) {
    const Country *c = country_by_id(id);
    if (!c) return 0;
    if (alpha2) *alpha2 = c->alpha2;
    if (alpha3) *alpha3 = c->alpha3;
    return 1;
}

// Null has two meanings: an unknown id, or a language whose row has no native name.
// qmos_language_english_name tells them apart, since each row has an English name.
const char *qmos_language_native_name(int id) {
    const Language *l = language_by_id(id);
    return l ? l->native_name : nullptr;
}

const char *qmos_language_english_name(int id) {
    const Language *l = language_by_id(id);
    return l ? l->english_name : nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Catalogs

namespace {

// Null stands for "no catalog"; qmos_close_catalog accepts it, so a caller can go through open,
// read and close without a reader being set.
qmCatalog *no_catalog(qmVmState *, const char *, void *) {
    return nullptr;
}
// Hands back the caller's own pointer, not a copy, so the result lives only as long as the text
// passed in.
const char *default_text(qmCatalog *, int, const char *text) {
    return text;
}
void close_nothing(qmCatalog *) {}

// No member is ever null, which is why the forwarders below call them without a test. There is no
// lock around it, so the reader has to be set before other threads use catalogs.
qmos_catalog_reader g_reader = {no_catalog, default_text, close_nothing};

} // namespace

// Copies the pointers one by one, so the caller's structure may go away afterwards. Each missing
// function gets its own default, and a null reader brings all three defaults back.
void qmos_set_catalog_reader(const qmos_catalog_reader *reader) {
    g_reader.open = reader && reader->open ? reader->open : no_catalog;
    g_reader.get_string = reader && reader->get_string ? reader->get_string : default_text;
    g_reader.close = reader && reader->close ? reader->close : close_nothing;
}

qmCatalog *qmos_open_catalog(qmVmState *L, const char *name, void *linked_files) {
    return g_reader.open(L, name, linked_files);
}

// A null catalog is passed on as it is, unlike in qmos_close_catalog, so a reader's get_string
// must be ready for it.
const char *qmos_catalog_string(qmCatalog *catalog, int id, const char *text) {
    return g_reader.get_string(catalog, id, text);
}

// A reader's close function therefore never sees null.
void qmos_close_catalog(qmCatalog *catalog) {
    if (catalog) g_reader.close(catalog);
}

// ---------------------------------------------------------------------------------------------------
// Random bytes, console, monitoring

int qmos_random_bytes(void *buffer, int n) {
    // Nothing asked for counts as success, and the buffer is not touched.
    if (n <= 0) return 1;
    // O_CLOEXEC keeps the descriptor out of a program that another thread starts in the meantime.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    auto *p = static_cast<unsigned char *>(buffer);
    int done = 0;
    // One read may deliver fewer bytes than asked for, so each round asks for the rest and appends
    // it at p + done.
    while (done < n) {
        ssize_t got = read(fd, p + done, size_t(n - done));
        // A signal that interrupts the read before it delivers anything is no failure; the same
        // request is made again.
        if (got < 0 && errno == EINTR) continue;
        // An end of file or any other error ends the loop, since going on could spin forever.
        if (got <= 0) break;
        done += int(got);
    }
    close(fd);
    // On 0 the buffer may be partly filled, so its content must not be used as if it were all
    // random.
    return done == n;
}

// In UTF-8 mode the text goes straight to stdout. Otherwise it is formatted into memory first,
// because the arguments as well as the format may hold Latin-1 characters that have to be
// converted.
void qmos_console_vprintf(const char *format, va_list args) {
    if (text_utf8_mode) {
        std::vprintf(format, args);
        return;
    }
    // vsnprintf uses up the list it is given. Measuring works on a copy, so that args is still
    // unread for the real formatting or for the fallback.
    va_list measure;
    va_copy(measure, args);
    // With a null buffer and size 0 nothing is written; n is the length without the terminating
    // NUL, or negative when formatting fails.
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    char *text = n >= 0 ? static_cast<char *>(std::malloc(size_t(n) + 1)) : nullptr;
    // Covers a failed measurement as well as a lack of memory: the text then goes out unconverted
    // instead of being dropped.
    if (!text) {
        std::vprintf(format, args);
        return;
    }
    std::vsnprintf(text, size_t(n) + 1, format, args);
    // Formatted text may hold NULs from "%c": convert and print all n bytes.
    char *wide = static_cast<char *>(std::malloc(2 * size_t(n) + 1));
    // The buffer has two bytes for each input byte, the most that a Latin-1 character takes in
    // UTF-8: 0xE9 becomes 0xC3 0xA9.
    if (wide) {
        std::fwrite(wide, 1, n > 0 ? latin1_to_utf8_into(text, wide, size_t(n)) : 0, stdout);
        std::free(wide);
    } else {
        // Without memory for the conversion the Latin-1 bytes are written as they are: ASCII text
        // still reads correctly, other characters may not.
        std::fwrite(text, 1, size_t(n), stdout);
    }
    std::free(text);
}

// After the call args may be used up, so the only thing left to do with it is va_end.
void qmos_console_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    qmos_console_vprintf(format, args);
    va_end(args);
}

// Null tells the caller that no monitor is running. Nothing is allocated, so qmos_end_monitor has
// nothing to release, whatever it is given.
void *qmos_monitor_directory(const char *, int) {
    return nullptr;
}

void qmos_end_monitor(void *) {}
