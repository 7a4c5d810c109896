// Character classes and case maps: Unicode 8.0 membership and mappings at their edges, the
// per-code-point lookup checked against the range tables for every code point, the ISO 8859-1 tables
// with their historic quirks, and in-place case mapping that never changes a string's byte length.
#include "charset/encoding.h"
#include "charset/text_test_util.h"
#include "charset/unicode_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ClassCase {
    const char *what;
    int (*fn)(uint32_t);
    uint32_t c;
    int want;
};

TEST(TextClasses, UnicodeEdgeCases) {
    const ClassCase cases[] = {
        {"cntrl", uni_is_cntrl, 0x100000, 1},                                     // private use, last plane
        {"cntrl", uni_is_cntrl, 0x10FFFE, 0}, {"cntrl", uni_is_cntrl, 0x200B, 1}, // Cf
        {"graph", uni_is_graph, 0x20, 0},     {"print", uni_is_print, 0x20, 1},
        {"graph", uni_is_graph, 0x301, 1},  // a combining mark
        {"graph", uni_is_graph, 0x3000, 0}, // Zs but white space
        {"print", uni_is_print, 0x0A, 0},     {"alpha", uni_is_alpha, 0xAA, 1},
        {"alpha", uni_is_alpha, 0xAB, 0}, // between the members of a stride row
        {"alpha", uni_is_alpha, 0xB5, 1},     {"alpha", uni_is_alpha, 0x8B3, 1}, // new in 8.0
        {"alpha", uni_is_alpha, 0x8B5, 0},                                       // only assigned in 9.0
        {"alpha", uni_is_alpha, 0xA7AE, 0},                                      // only assigned in 9.0
        {"alnum", uni_is_alnum, 0xB2, 1},                                        // superscript two: No
        {"alnum", uni_is_alnum, 0x2160, 1},                                      // Roman numeral one
        {"lower", uni_is_lower, 0xAA, 1},                                        // Other_Lowercase
        {"lower", uni_is_lower, 0xAB70, 1}, // Cherokee small letter, new in 8.0
        {"upper", uni_is_upper, 0x2160, 1}, // Other_Uppercase
        {"upper", uni_is_upper, 0x1C5, 0},  // titlecase
        {"digit", uni_is_digit, 0x663, 1},    {"digit", uni_is_digit, 0xB2, 0},
        {"xdigit", uni_is_xdigit, 0xFF21, 1}, {"xdigit", uni_is_xdigit, 0xFF27, 0},
        {"xdigit", uni_is_xdigit, 0x663, 0},  {"punct", uni_is_punct, '$', 1}, // Sc
        {"punct", uni_is_punct, '+', 1},                                       // Sm
        {"punct", uni_is_punct, 0xA9, 0},                                      // So is not punctuation
        {"space", uni_is_space, 0x85, 1},     {"space", uni_is_space, 0x200B, 0},
        {"alpha", uni_is_alpha, 0x110000, 0}, {"cntrl", uni_is_cntrl, 0xFFFFFFFF, 0},
        {"graph", uni_is_graph, 0x378, 0}, // unassigned
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.c), c.want) << c.what << " U+" << std::hex << c.c;
}

TEST(TextCase, MapsAndFolding) {
    const struct {
        uint32_t (*fn)(uint32_t);
        const char *what;
        uint32_t in, out;
    } cases[] = {
        {uni_to_upper, "upper", 0xB5, 0x39C},
        {uni_fold, "fold", 0xB5, 0x3BC},
        {uni_to_lower, "lower", 0x130, 0x69},
        {uni_to_lower, "lower", 0x100, 0x101},
        {uni_to_lower, "lower", 0x101, 0x101}, // inside a stride row, off its stride
        {uni_to_upper, "upper", 0xFF, 0x178},
        {uni_to_lower, "lower", 0x212A, 0x6B}, // Kelvin sign
        {uni_fold, "fold", 0x212A, 0x6B},
        {uni_fold, "fold", 0x17F, 0x73},    // long s
        {uni_fold, "fold", 0x1E9E, 0xDF},   // capital sharp s folds simply
        {uni_fold, "fold", 0xDF, 0xDF},     // no full folding to "ss"
        {uni_fold, "fold", 0xAB70, 0x13A0}, // Cherokee folds to its capitals in 8.0
        {uni_to_upper, "upper", 0x1C5, 0x1C4},
        {uni_to_title, "title", 0x1C6, 0x1C5},
        {uni_to_title, "title", 0x1C5, 0x1C5},
        {uni_to_upper, "upper", 0x10428, 0x10400}, // Deseret
        {uni_to_upper, "upper", 0x131, 0x49},
        {uni_fold, "fold", 0x130, 0x130}, // only a full (F) or Turkic (T) folding exists
        {uni_to_lower, "lower", 0x110000, 0x110000},
        {uni_fold, "fold", 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.in), c.out) << c.what << " U+" << std::hex << c.in;
}

// The two-level lookup and the binary search over the range tables must agree everywhere.
TEST(TextTables, LookupAgreesWithRangeTablesForEveryCodePoint) {
    const struct {
        const qmUnicodeRange *table;
        size_t rows;
        uint16_t bit;
    } classes[] = {
        {uni_alpha_table, uni_alpha_rows, UNI_ALPHA},    {uni_lower_table, uni_lower_rows, UNI_LOWER},
        {uni_upper_table, uni_upper_rows, UNI_UPPER},    {uni_cntrl_table, uni_cntrl_rows, UNI_CNTRL},
        {uni_digit_table, uni_digit_rows, UNI_DIGIT},    {uni_xdigit_table, uni_xdigit_rows, UNI_XDIGIT},
        {uni_punct_table, uni_punct_rows, UNI_PUNCT},    {uni_space_table, uni_space_rows, UNI_SPACE},
        {uni_graph_table, uni_graph_rows, UNI_GRAPH},    {uni_marks_table, uni_marks_rows, UNI_MARKS},
        {uni_number_table, uni_number_rows, UNI_NUMBER},
    };
    for (uint32_t c = 0; c < 0x110010; c++) {
        const qmUniRecord &r = uni_record(c);
        for (const auto &k : classes)
            ASSERT_EQ((r.classes & k.bit) != 0, uni_range_member(k.table, k.rows, c) != 0)
                << "class bit " << k.bit << " U+" << std::hex << c;
        ASSERT_EQ(uni_to_lower(c), uni_case_range_map(uni_to_lower_table, uni_to_lower_rows, c)) << c;
        ASSERT_EQ(uni_to_upper(c), uni_case_range_map(uni_to_upper_table, uni_to_upper_rows, c)) << c;
        ASSERT_EQ(uni_fold(c), uni_case_range_map(uni_fold_table, uni_fold_rows, c)) << c;
        ASSERT_EQ(uni_to_title(c), uni_case_range_map(uni_to_title_table, uni_to_title_rows, c)) << c;
    }
    // Sorted, disjoint rows whose last member lies on the stride; stride 0 only for a single point.
    for (const auto &k : classes)
        for (size_t i = 0; i < k.rows; i++) {
            const qmUnicodeRange &r = k.table[i];
            ASSERT_LE(r.first, r.last);
            if (r.stride == 0) {
                ASSERT_EQ(r.first, r.last);
            } else {
                ASSERT_EQ((r.last - r.first) % r.stride, 0u);
            }
            if (i) {
                ASSERT_LT(k.table[i - 1].last, r.first);
            }
        }
}

TEST(TextClasses, Latin1PinnedTables) {
    EXPECT_EQ(latin1_to_upper(0xFE), 0xFE);
    EXPECT_EQ(latin1_to_upper(0xFF), 0xFF);
    EXPECT_EQ(latin1_to_upper(0xFD), 0xDD);
    EXPECT_EQ(latin1_to_upper(0xF7), 0xF7);
    EXPECT_EQ(latin1_to_upper(0xE9), 0xC9);
    EXPECT_EQ(latin1_to_upper(0xB5), 0xB5);
    EXPECT_EQ(latin1_to_lower(0xDE), 0xDE);
    EXPECT_EQ(latin1_to_lower(0xDD), 0xFD);
    EXPECT_EQ(latin1_to_lower(0xD7), 0xD7);
    EXPECT_EQ(latin1_to_lower('Q'), 'q');
    EXPECT_EQ(latin1_to_lower(300), 300);

    EXPECT_TRUE(latin1_is_alpha(0xD7));
    EXPECT_FALSE(latin1_is_alpha(0xF7));
    EXPECT_TRUE(latin1_is_alpha(0xFF));
    EXPECT_FALSE(latin1_is_alpha(0xAA));
    EXPECT_TRUE(latin1_is_alnum('7'));
    EXPECT_FALSE(latin1_is_alnum('_'));
    for (int c : {0xA8, 0xB5, 0xB8, 0xBD, 0xDF, 0xFF})
        EXPECT_TRUE(latin1_is_lower(c)) << c;
    for (int c : {0xA6, 0xB4, 0xBC, 0xBE, 0xDE})
        EXPECT_TRUE(latin1_is_upper(c)) << c;
    EXPECT_FALSE(latin1_is_upper(0xD7));
    EXPECT_FALSE(latin1_is_lower(0xF7));
    for (int c : {0x20, 0x7F, 0xA0, 0x9F, 0x00})
        EXPECT_FALSE(latin1_is_graph(c)) << c;
    for (int c : {0x21, 0x7E, 0xA1, 0xFF})
        EXPECT_TRUE(latin1_is_graph(c)) << c;
    for (int c : {-1, 256, 0x10000}) {
        EXPECT_FALSE(latin1_is_alpha(c) || latin1_is_alnum(c) || latin1_is_graph(c) || latin1_is_lower(c) ||
                     latin1_is_upper(c));
    }
}

TEST(TextClasses, FollowTheMode) {
    {
        ModeGuard latin1(0);
        EXPECT_TRUE(char_is_alpha(0xD7));
        EXPECT_EQ(char_to_upper(0xFF), 0xFFu);
        EXPECT_EQ(char_to_upper(0xE4), 0xC4u);
        EXPECT_EQ(char_to_upper(0x3B1), 0x3B1u); // beyond a byte: unchanged, in no class
        EXPECT_FALSE(char_is_graph(0x301));
        EXPECT_FALSE(char_is_alnum(0x1E9));
        EXPECT_EQ(char_to_lower(0xC9), 0xE9u);
    }
    ModeGuard utf8(1);
    EXPECT_FALSE(char_is_alpha(0xD7));
    EXPECT_EQ(char_to_upper(0xFF), 0x178u);
    EXPECT_EQ(char_to_upper(0x3B1), 0x391u);
    EXPECT_TRUE(char_is_graph(0x301));
    EXPECT_TRUE(char_is_alnum(0x663));
    EXPECT_EQ(char_to_lower(0x130), 0x69u);
}

TEST(TextCase, InPlaceUtf8KeepsByteLength) {
    ModeGuard utf8(1);
    const struct {
        std::string in, lower, upper;
    } cases[] = {
        {"Straße Äö", "straße äö", "STRAßE ÄÖ"},
        {"\xC4\xB1", "\xC4\xB1", "\xC4\xB1"},             // dotless i: its capital is one byte, so it stays
        {"\xC5\xBF", "\xC5\xBF", "\xC5\xBF"},             // long s likewise
        {"\xE2\x84\xAA", "\xE2\x84\xAA", "\xE2\x84\xAA"}, // Kelvin sign: lower-case k is one byte
        {"\xC8\xBF", "\xC8\xBF", "\xC8\xBF"},             // U+023F: capital takes three bytes
        {"\xCE\xB1\xCE\x91", "\xCE\xB1\xCE\xB1", "\xCE\x91\xCE\x91"},
        {"A\x80\x62\xC3", "a\x80\x62\xC3", "A\x80\x42\xC3"}, // broken bytes stay as they are
        {"\xC1\x81\x61", "\xC1\x81\x61", "\xC1\x81\x41"},    // an overlong "A" is not a letter
    };
    for (const auto &c : cases) {
        ExactText lo(c.in), up(c.in);
        EXPECT_EQ(text_lower_inplace(lo.get()), lo.get());
        EXPECT_EQ(std::string(lo.get()), c.lower) << testing::PrintToString(c.in);
        EXPECT_EQ(text_upper_inplace(up.get()), up.get());
        EXPECT_EQ(std::string(up.get()), c.upper) << testing::PrintToString(c.in);
    }
    EXPECT_EQ(text_lower_inplace(nullptr), nullptr);
}

TEST(TextCase, InPlaceLatin1MapsBytes) {
    ModeGuard latin1(0);
    char a[] = "\xC9t\xE9 \xFF\xDE\xD7";
    EXPECT_EQ(std::string(text_lower_inplace(a)), "\xE9t\xE9 \xFF\xDE\xD7");
    EXPECT_EQ(std::string(text_upper_inplace(a)), "\xC9T\xC9 \xFF\xDE\xD7");
    ModeGuard utf8(1); // the latin1_ forms ignore the mode
    char b[] = "\xC3\xA9\xE9";
    EXPECT_EQ(std::string(latin1_str_upper(b)), "\xC3\xA9\xC9");
    EXPECT_EQ(std::string(latin1_str_lower(b)), "\xE3\xA9\xE9");
}

} // namespace
