// Character classes and case mapping: Unicode code points through the generated tables, ISO 8859-1
// bytes through the 256-byte tables below, and the forms that choose between them by text_utf8_mode.
#include "charset/encoding.h"
#include "charset/text_internal.h"
#include "charset/unicode_tables.h"

#include <array>
#include <cstring>

namespace {

// Answers class questions and maps case along two paths: the Unicode predicates and mappings look
// up one record per code point, the latin1_ functions index arrays that are filled at compile
// time. The char_ functions and the in-place text mappers pick a path at each call, so
// text_utf8_mode must match the encoding of the text at that moment. Mapping in place never
// changes a text's length. The two range searches stand apart and work on whatever table the
// caller hands in.
enum : uint8_t { L1_GRAPH = 1, L1_ALPHA = 2, L1_LOWER = 4, L1_UPPER = 8 };

constexpr bool in(int c, int lo, int hi) {
    return c >= lo && c <= hi;
}

// The 8-bit classes keep the program's historic membership: 0xD7 counts as a letter, and the
// positions of the ISO 8859-15 letters (0xA6, 0xA8, 0xB4, 0xB5, 0xB8, 0xBC to 0xBE) as cased ones.
constexpr std::array<uint8_t, 256> latin1_classes = [] {
    // The classes are independent bits: 0xB5 gets L1_GRAPH and L1_LOWER (5) but not L1_ALPHA, and
    // 0xD7 is a letter without case (3). Being lower or upper case therefore does not imply being
    // a letter.
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; c++) {
        uint8_t bits = 0;
        if (in(c, 0x21, 0x7E) || in(c, 0xA1, 0xFF)) bits |= L1_GRAPH;
        if (in(c, 0x41, 0x5A) || in(c, 0x61, 0x7A) || in(c, 0xC0, 0xF6) || in(c, 0xF8, 0xFF))
            bits |= L1_ALPHA;
        if (in(c, 0x61, 0x7A) || c == 0xA8 || c == 0xB5 || c == 0xB8 || c == 0xBD || in(c, 0xDF, 0xF6) ||
            in(c, 0xF8, 0xFF))
            bits |= L1_LOWER;
        if (in(c, 0x41, 0x5A) || c == 0xA6 || c == 0xB4 || c == 0xBC || c == 0xBE || in(c, 0xC0, 0xD6) ||
            in(c, 0xD8, 0xDE))
            bits |= L1_UPPER;
        t[size_t(c)] = bits;
    }
    return t;
}();

// 0xDE/0xFE, 0xD7/0xF7 and 0xFF stay unmapped.
constexpr std::array<uint8_t, 256> latin1_lower_map = [] {
    // Only pairs 0x20 apart are mapped, such as 0xC9 to 0xE9. The class table is wider: 0xA6
    // counts as upper case yet maps to itself.
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; c++)
        t[size_t(c)] = uint8_t(in(c, 0x41, 0x5A) || in(c, 0xC0, 0xD6) || in(c, 0xD8, 0xDD) ? c + 0x20 : c);
    return t;
}();

// Exact inverse of the lower map on the bytes that one changes: 0xE9 goes back to 0xC9, while 0xDF
// stays.
constexpr std::array<uint8_t, 256> latin1_upper_map = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; c++)
        t[size_t(c)] = uint8_t(in(c, 0x61, 0x7A) || in(c, 0xE0, 0xF6) || in(c, 0xF8, 0xFD) ? c - 0x20 : c);
    return t;
}();

inline int has(uint32_t c, uint16_t bits) {
    return (uni_record(c).classes & bits) != 0;
}

// The range test comes first, so -1 or a value above 255 gives 0 and never indexes the table.
inline int latin1_has(int c, uint8_t bit) {
    return in(c, 0, 255) && (latin1_classes[size_t(c)] & bit);
}

// Maps every well-formed character whose mapped form has the same encoded length; other bytes stay.
// ASCII bytes go through `ascii`, whose first half agrees with `map` (names are mostly ASCII).
char *utf8_map_inplace(char *text, uint32_t (*map)(uint32_t), const std::array<uint8_t, 256> &ascii) {
    uint8_t *s = reinterpret_cast<uint8_t *>(text);
    while (*s) {
        if (*s < 0x80) {
            *s = ascii[*s];
            s++;
            continue;
        }
        // No length is known here, so the terminating NUL has to end the check: it is no
        // continuation byte, and a sequence cut short by it is malformed.
        int n = utf8_legal_length(s, SIZE_MAX);
        if (!n) {
            // Only one byte is skipped, so that the next one is tried as a possible lead byte.
            s++;
            continue;
        }
        char enc[5];
        char *end = utf8_put_char(enc, map(utf8_decode_legal(s, n)));
        if (end - enc == n) std::memcpy(s, enc, size_t(n));
        s += n;
    }
    return text;
}

char *latin1_map_inplace(char *text, const std::array<uint8_t, 256> &map) {
    for (uint8_t *s = reinterpret_cast<uint8_t *>(text); *s; s++)
        *s = map[*s];
    return text;
}

} // namespace

// Binary search over the half-open span [lo, hi): the rows must be sorted and must not overlap.
int uni_range_member(const qmUnicodeRange *table, size_t rows, uint32_t c) {
    size_t lo = 0, hi = rows;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const qmUnicodeRange &r = table[mid];
        if (r.last < c) {
            lo = mid + 1;
        } else if (c >= r.first) {
            // A stride of 2 from 0x100 takes in 0x102 but not 0x103. With stride 0 only the first
            // value counts, and the remainder is not computed.
            return r.stride ? (c - r.first) % r.stride == 0 : c == r.first;
        } else {
            hi = mid;
        }
    }
    return 0;
}

uint32_t uni_case_range_map(const qmCaseRange *table, size_t rows, uint32_t c) {
    size_t lo = 0, hi = rows;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const qmCaseRange &r = table[mid];
        if (r.last < c) {
            lo = mid + 1;
        } else if (c >= r.first) {
            bool member = r.stride ? (c - r.first) % r.stride == 0 : c == r.first;
            // A negative delta wraps modulo 2^32 and so subtracts: 0x61 with -32 gives 0x41.
            return member ? c + uint32_t(r.delta) : c;
        } else {
            hi = mid;
        }
    }
    return c;
}

int uni_is_alpha(uint32_t c) {
    return has(c, UNI_ALPHA);
}
int uni_is_alnum(uint32_t c) {
    return has(c, UNI_ALPHA | UNI_NUMBER);
}
int uni_is_lower(uint32_t c) {
    return has(c, UNI_LOWER);
}
int uni_is_upper(uint32_t c) {
    return has(c, UNI_UPPER);
}
int uni_is_cntrl(uint32_t c) {
    return has(c, UNI_CNTRL);
}
int uni_is_digit(uint32_t c) {
    return has(c, UNI_DIGIT);
}
int uni_is_xdigit(uint32_t c) {
    return has(c, UNI_XDIGIT);
}
int uni_is_punct(uint32_t c) {
    return has(c, UNI_PUNCT);
}
int uni_is_space(uint32_t c) {
    return has(c, UNI_SPACE);
}

int uni_is_graph(uint32_t c) {
    uint16_t bits = uni_record(c).classes;
    return !(bits & UNI_SPACE) && (bits & (UNI_GRAPH | UNI_MARKS));
}

// A code point classed as space fails uni_is_graph, so 0x20 is let in by value and other spaces
// stay out.
int uni_is_print(uint32_t c) {
    return c == 0x20 || uni_is_graph(c);
}

int latin1_is_alpha(int c) {
    return latin1_has(c, L1_ALPHA);
}
int latin1_is_alnum(int c) {
    return in(c, 0x30, 0x39) || latin1_has(c, L1_ALPHA);
}
int latin1_is_lower(int c) {
    return latin1_has(c, L1_LOWER);
}
int latin1_is_upper(int c) {
    return latin1_has(c, L1_UPPER);
}
int latin1_is_graph(int c) {
    return latin1_has(c, L1_GRAPH);
}

// Outside UTF-8 mode a value above 0xFF is passed as -1, which belongs to no class.
int char_is_alpha(uint32_t c) {
    return text_utf8_mode ? uni_is_alpha(c) : latin1_is_alpha(c <= 0xFF ? int(c) : -1);
}
int char_is_alnum(uint32_t c) {
    return text_utf8_mode ? uni_is_alnum(c) : latin1_is_alnum(c <= 0xFF ? int(c) : -1);
}
int char_is_graph(uint32_t c) {
    return text_utf8_mode ? uni_is_graph(c) : latin1_is_graph(c <= 0xFF ? int(c) : -1);
}

// The record holds the distance to the mapped character, not the character itself; a distance of 0
// leaves c unchanged.
uint32_t uni_to_lower(uint32_t c) {
    return c + uint32_t(uni_record(c).lower);
}
uint32_t uni_to_upper(uint32_t c) {
    return c + uint32_t(uni_record(c).upper);
}
uint32_t uni_fold(uint32_t c) {
    return c + uint32_t(uni_record(c).fold);
}
uint32_t uni_to_title(uint32_t c) {
    return c + uint32_t(uni_record(c).title);
}

int latin1_to_lower(int c) {
    return in(c, 0, 255) ? latin1_lower_map[size_t(c)] : c;
}
int latin1_to_upper(int c) {
    return in(c, 0, 255) ? latin1_upper_map[size_t(c)] : c;
}

uint32_t char_to_lower(uint32_t c) {
    if (text_utf8_mode) return uni_to_lower(c);
    return c <= 0xFF ? latin1_lower_map[c] : c;
}

uint32_t char_to_upper(uint32_t c) {
    if (text_utf8_mode) return uni_to_upper(c);
    return c <= 0xFF ? latin1_upper_map[c] : c;
}

// In UTF-8 mode the byte table serves only the bytes below 0x80; its upper half would damage
// multi-byte sequences.
char *text_lower_inplace(char *text) {
    if (!text) return text;
    return text_utf8_mode ? utf8_map_inplace(text, uni_to_lower, latin1_lower_map)
                          : latin1_map_inplace(text, latin1_lower_map);
}

char *text_upper_inplace(char *text) {
    if (!text) return text;
    return text_utf8_mode ? utf8_map_inplace(text, uni_to_upper, latin1_upper_map)
                          : latin1_map_inplace(text, latin1_upper_map);
}

// Ignores text_utf8_mode, so the text must be ISO 8859-1: in UTF-8 the lead byte 0xC3 would turn
// into 0xE3.
char *latin1_str_lower(char *text) {
    return text ? latin1_map_inplace(text, latin1_lower_map) : text;
}
char *latin1_str_upper(char *text) {
    return text ? latin1_map_inplace(text, latin1_upper_map) : text;
}

const uint8_t *latin1_upper_table() {
    return latin1_upper_map.data();
}
