// UTF-8 walking, encoding and validation: the well-formedness table, the lenient decoder on broken
// input (read in exact-size blocks, so a read past the end fails under AddressSanitizer), and
// properties checked over every code point and over random bytes.
#include "charset/encoding.h"
#include "charset/text_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

struct WellFormedCase {
    std::string bytes;
    int ok;
    int count; // characters before the first fault
};

const WellFormedCase well_formed_cases[] = {
    {"", 1, 0},
    {"abc", 1, 3},
    {"a\0b"s, 1, 3},
    {"\xC3\xA9", 1, 1},
    {"\xE2\x82\xAC", 1, 1},
    {"\xF0\x9F\x98\x80", 1, 1},
    {"\xF4\x8F\xBF\xBF", 1, 1},         // U+10FFFF
    {"\xED\x9F\xBF", 1, 1},             // U+D7FF, just below the surrogates
    {"\xEE\x80\x80", 1, 1},             // U+E000, just above them
    {"\xC0\x80", 0, 0},                 // overlong NUL
    {"\xC1\xBF", 0, 0},                 // overlong 2-byte
    {"\xE0\x9F\xBF", 0, 0},             // overlong 3-byte
    {"\xF0\x8F\xBF\xBF", 0, 0},         // overlong 4-byte
    {"\xED\xA0\x80", 0, 0},             // surrogate
    {"\xF4\x90\x80\x80", 0, 0},         // above U+10FFFF
    {"\xF5\x80\x80\x80", 0, 0},         // illegal lead
    {"\xF8\x88\x80\x80\x80", 0, 0},     // 5-byte form
    {"\xFC\x84\x80\x80\x80\x80", 0, 0}, // 6-byte form
    {"\x80", 0, 0},                     // stray continuation byte
    {"a\xC3", 0, 1},                    // lead byte in the last position
    {"ab\xE2\x82", 0, 2},               // truncated sequence
    {"\xC3\xA9\x80", 0, 1},
    {"\xC3\x41", 0, 0},
    {"0123456789abcdefghij\xC3", 0, 20}, // fault behind the 8-byte ASCII steps
    {"0123456789abcdef\xC3\xA9xyz", 1, 20},
};

TEST(TextUtf8Validate, WellFormednessTable) {
    for (const auto &c : well_formed_cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        ExactBytes in(c.bytes);
        int count = -1, bad = -1;
        EXPECT_EQ(utf8_validate_count(in.begin(), in.size, &count), c.ok);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(utf8_validate_count(in.begin(), in.size, nullptr), c.ok);
        EXPECT_EQ(utf8_check_n(in.begin(), in.size, &bad), c.ok ? size_t(c.count) : 0u);
        EXPECT_EQ(bad, !c.ok);
        if (c.bytes.find('\0') == std::string::npos) {
            ExactText t(c.bytes);
            EXPECT_EQ(utf8_check(t.get(), &bad), c.ok ? size_t(c.count) : 0u);
            EXPECT_EQ(bad, !c.ok);
        }
    }
}

TEST(TextUtf8Validate, SanitizeReplacesEachBadByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"aéb", "aéb"},
        {"\xC0\x80x", "??x"},
        {"\xED\xA0\x80", "???"},
        {"ab\xE2\x82", "ab??"},
        {"\xF4\x90\x80\x80!", "?\?\?\?!"},
        {"\xFF\xF0\x9F\x98\x80", "?\xF0\x9F\x98\x80"},
    };
    for (const auto &[in, want] : cases) {
        ExactText src(in);
        std::vector<char> out(in.size() + 1, 'X');
        EXPECT_EQ(utf8_sanitize(src.get(), out.data()), out.data());
        EXPECT_EQ(std::string(out.data()), want);
    }
}

struct ReadCase {
    std::string bytes;
    int len;
    uint32_t cp;
};

TEST(TextUtf8Walk, LenientReadTable) {
    const ReadCase cases[] = {
        {"A", 1, 0x41},
        {"\x80", 1, 0x80}, // a stray continuation byte stands alone
        {"\xC3\xA9", 2, 0xE9},
        {"\xC3", 1, 0xC3}, // incomplete at the end
        {"\xC3\x41", 1, 0xC3},
        {"\xC0\x80", 2, 0}, // walking does not judge overlong forms
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\xE2\x82", 1, 0xE2},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xF0\x9F\x98", 1, 0xF0}, // must stop at the end, not look for a NUL
        {"\xF0\x9F\x98\x41", 1, 0xF0},
        {"\xF8\x88\x80\x80\x80", 5, 0x200000},
        {"\xFC\x84\x80\x80\x80\x80", 6, 0x4000000},
        {"\xFE\x80\x80\x80\x80\x80\x80", 1, 0xFE}, // would need six continuation bytes
        {"\xFF", 1, 0xFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        ExactBytes in(c.bytes);
        uint32_t cp = 12345;
        EXPECT_EQ(utf8_read_char(in.begin(), in.end(), &cp), c.len);
        EXPECT_EQ(cp, c.cp);
        EXPECT_EQ(utf8_skip_char(in.begin(), in.end()), in.begin() + c.len);
    }
    ExactBytes one("x");
    uint32_t cp = 7;
    EXPECT_EQ(utf8_read_char(one.end(), one.end(), &cp), 0);
    EXPECT_EQ(cp, 0u);
    EXPECT_EQ(utf8_skip_char(one.end(), one.end()), one.end());
}

TEST(TextUtf8Walk, PrevNextCountAndOffset) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // a é € 😀
    const char *p = s.c_str(), *end = p + s.size();
    EXPECT_EQ(utf8_prev_char(p, end), p + 6);
    EXPECT_EQ(utf8_prev_char(p, p + 6), p + 3);
    EXPECT_EQ(utf8_prev_char(p, p + 1), p);
    EXPECT_EQ(utf8_prev_char(p, p), p);
    const std::string conts = "\x80\x80";
    EXPECT_EQ(utf8_prev_char(conts.c_str(), conts.c_str() + 2), conts.c_str());

    int index = 0;
    const uint32_t want[] = {0x61, 0xE9, 0x20AC, 0x1F600};
    const int after[] = {1, 3, 6, 10};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(utf8_next_char(p, &index), want[i]);
        EXPECT_EQ(index, after[i]);
    }
    EXPECT_EQ(utf8_next_char(p, &index), 0u); // at the NUL: stays there
    EXPECT_EQ(index, 10);
    std::string long_seq = "\xFC\x80\x80\x80\x80\x80\x80"
                           "b";
    index = 0;
    EXPECT_EQ(utf8_next_char(long_seq.c_str(), &index), uint32_t('?'));
    EXPECT_EQ(index, 7);

    EXPECT_EQ(utf8_count_range(p, end), 4u);
    EXPECT_EQ(utf8_count_chars(p, s.size()), 4u);
    EXPECT_EQ(utf8_count_chars(p, 2), 2u); // cut inside é: the lead counts alone
    EXPECT_EQ(utf8_offset_of_char(p, 0), 0u);
    EXPECT_EQ(utf8_offset_of_char(p, 3), 6u);
    EXPECT_EQ(utf8_offset_of_char(p, 99), s.size()); // past the end: stops at the NUL

    ExactBytes cut("\xE2\x82"); // count_chars must not look at the byte after its length
    EXPECT_EQ(utf8_count_chars(cut.begin(), 1), 1u);
    EXPECT_EQ(utf8_count_range(cut.begin(), cut.end()), 2u);
}

TEST(TextUtf8Encode, PutCharTable) {
    const std::pair<uint32_t, std::string> cases[] = {
        {0x41, "A"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD800, "\xED\xA0\x80"}, // surrogates are encoded like any other value
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, ""},
        {0xFFFFFFFF, ""},
    };
    for (const auto &[cp, want] : cases) {
        char buf[8];
        std::memset(buf, 'X', sizeof buf);
        char *end = utf8_put_char(buf, cp);
        EXPECT_EQ(end, buf + want.size());
        EXPECT_EQ(*end, 0);
        EXPECT_EQ(std::string(buf), want);
    }
    char buf[4];
    {
        ModeGuard latin1(0);
        EXPECT_EQ(char_put(buf, 0x1E9), buf + 1);
        EXPECT_EQ(std::string(buf), "\xE9");
    }
    ModeGuard utf8(1);
    EXPECT_EQ(char_put(buf, 0xE9), buf + 2);
    EXPECT_EQ(std::string(buf), "\xC3\xA9");
}

// Every scalar value encodes to a sequence that validates as one character and decodes back.
TEST(TextUtf8Encode, EveryCodePointRoundTrips) {
    for (uint32_t cp = 1; cp <= 0x10FFFF; cp++) {
        char buf[5];
        char *end = utf8_put_char(buf, cp);
        uint32_t back = 0;
        int count = 0;
        bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        ASSERT_EQ(utf8_validate_count(buf, size_t(end - buf), &count), surrogate ? 0 : 1) << cp;
        ASSERT_EQ(utf8_read_char(buf, end, &back), end - buf) << cp;
        ASSERT_EQ(back, cp);
    }
}

// An independent definition: well-formed means each character re-encodes to the very same bytes
// and is a Unicode scalar value.
bool reference_well_formed(const std::string &s, int *count) {
    *count = 0;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        int n = utf8_read_char(s.data() + i, s.data() + s.size(), &cp);
        char enc[8];
        char *end = utf8_put_char(enc, cp);
        bool scalar = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!scalar || end - enc != n || std::memcmp(enc, s.data() + i, size_t(n)) != 0) return false;
        i += size_t(n);
        ++*count;
    }
    return true;
}

TEST(TextUtf8Validate, RandomBytesAgreeWithReferenceAndStayInBounds) {
    std::mt19937 rng(8101);
    const uint8_t alphabet[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xF8, 0xFC, 0xFF};
    for (int iter = 0; iter < 20000; iter++) {
        std::string s(rng() % 12, '\0');
        for (char &ch : s)
            ch = char(alphabet[rng() % sizeof alphabet]);
        ExactBytes in(s);
        int count = 0, ref_count = 0;
        bool ok = reference_well_formed(s, &ref_count);
        ASSERT_EQ(utf8_validate_count(in.begin(), in.size, &count), int(ok)) << testing::PrintToString(s);
        if (ok) {
            ASSERT_EQ(count, ref_count);
        }

        size_t walked = 0, chars = 0;
        for (const char *p = in.begin(); p < in.end(); chars++) {
            const char *next = utf8_skip_char(p, in.end());
            ASSERT_GT(next, p);
            walked += size_t(next - p);
            p = next;
        }
        ASSERT_EQ(walked, in.size);
        utf8_count_chars(in.begin(), in.size);
        utf8_count_range(in.begin(), in.end());

        std::string text = s.substr(0, s.find('\0'));
        ExactText t(text);
        std::vector<char> clean(text.size() + 1);
        utf8_sanitize(t.get(), clean.data());
        ASSERT_EQ(std::strlen(clean.data()), text.size());
        ASSERT_TRUE(utf8_validate_count(clean.data(), text.size(), nullptr));
        for (int idx = 0; idx < int(text.size());) {
            int before = idx;
            utf8_next_char(t.get(), &idx);
            ASSERT_GT(idx, before);
        }
        utf8_offset_of_char(t.get(), 20);
    }
}

} // namespace
