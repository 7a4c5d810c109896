// Conversions between ISO 8859-1 and UTF-8: sizes, characters that ISO 8859-1 cannot hold, broken
// sequences (never decoded into a character they only resemble), tracked positions and the pairs
// that convert_encoding refuses.
#include "charset/encoding.h"
#include "charset/text_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace std::string_literals;

namespace {

// Takes ownership of a malloc'ed result, copies it and frees it, so it can be used inside an
// expectation. A null result becomes "<null>" and shows up as a mismatch instead of a crash. The
// copy ends at the first NUL, so results with embedded NULs have to be checked directly.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    std::free(p);
    return s;
}

TEST(TextConvert, Latin1ToUtf8EveryByteRoundTrips) {
    std::string all;
    // Starts at 1 because the conversion is called with length 0, which means up to the NUL; a
    // zero byte would end the input early.
    for (int c = 1; c < 256; c++)
        all += char(c);
    char *utf8 = latin1_to_utf8(all.c_str(), 0);
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(std::strlen(utf8), all.size() + 128); // one extra byte for each of 0x80-0xFF
    EXPECT_TRUE(utf8_validate_count(utf8, std::strlen(utf8), nullptr));
    EXPECT_EQ(take(utf8_to_latin1(utf8, 0)), all);
    // take() above freed only the text converted back, so this first result still has to be
    // released.
    std::free(utf8);

    EXPECT_EQ(take(latin1_to_utf8("caf\xE9", 0)), "caf\xC3\xA9");
    EXPECT_EQ(take(latin1_to_utf8("\xBF\xC0", 0)), "\xC2\xBF\xC3\x80");
    EXPECT_EQ(take(latin1_to_utf8("", 0)), "");
    EXPECT_EQ(latin1_to_utf8(nullptr, 0), nullptr);
}

TEST(TextConvert, Latin1ToUtf8ExplicitLengthKeepsNulAndFitsTheBuffer) {
    ExactBytes in("a\0\xE9zz"s);
    // Only 3 of the 5 bytes are converted: a, NUL and 0xE9 become 4 bytes, and the terminator
    // follows at out[4].
    char *out = latin1_to_utf8(in.begin(), 3);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, 4), "a\0\xC3\xA9"s);
    EXPECT_EQ(out[4], 0);
    std::free(out);

    // The worst case is two bytes for each input byte plus the NUL. Three 0xFF bytes fill 6 of the
    // 7, and the returned count leaves out the terminator.
    char buf[2 * 3 + 1];
    EXPECT_EQ(latin1_to_utf8_into("\xFF\xFF\xFF", buf, 0), 6u);
    EXPECT_EQ(std::string(buf), "\xC3\xBF\xC3\xBF\xC3\xBF");
}

TEST(TextConvert, Utf8ToLatin1CharactersAndBrokenSequences) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xC3\xA9", "\xE9"},
        {"\xE2\x82\xAC", "?"}, // U+20AC is above 255
        {"a😀b", "a?b"},
        {"\xC2\x80\xC3\xBF", "\x80\xFF"},
        {"\xC3", "?"},              // truncated
        {"\xC1\x81", "?"},          // overlong "A" stays broken
        {"\xC0\xAF", "?"},          // overlong "/"
        {"\xED\xA0\x80\x78", "?x"}, // surrogate: one broken character
        {"\x80\x80x", "?x"},        // stray continuation bytes
        {"\xC3\xA9\xA9", "\xE9?"},
        {"\xFC\x80\x80\x80\x80\x80\x80\x7A", "?z"}, // over-long run of continuation bytes
    };
    for (const auto &[in, want] : cases) {
        SCOPED_TRACE(testing::PrintToString(in));
        ExactText t(in);
        EXPECT_EQ(take(utf8_to_latin1(t.get(), 0)), want);
        ExactBytes b(in);
        // The block has no NUL, so the rows must not be empty: a length of 0 would make the
        // conversion search for one.
        EXPECT_EQ(take(utf8_to_latin1(b.begin(), b.size)), want);
        // No row grows in conversion, so the input size plus a NUL is enough. The X filling
        // exposes a terminator that was not written.
        std::string buf(in.size() + 1, 'X');
        EXPECT_EQ(utf8_to_latin1_into(b.begin(), buf.data(), b.size), want.size());
        EXPECT_EQ(std::string(buf.c_str()), want);
    }
    ExactBytes cut("\xC3\xA9");
    EXPECT_EQ(take(utf8_to_latin1(cut.begin(), 1)), "?"); // the length cuts the sequence
}

TEST(TextConvert, Utf8ToLatin1TrackedPositionFollowsTheConversion) {
    const std::string src = "a\xE2\x82\xAC"
                            "b"; // a € b
    struct Case {
        // Byte offset into src, where the euro sign covers 1 to 3 and b sits at 4. Offset 2,
        // inside the sign, maps to 1, the place of its '?'; offset 5 is the end and maps to 3.
        size_t at;
        long want; // offset in the result; -1: left alone
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {4, 2}, {5, 3}};
    for (const auto &c : cases) {
        const char *track = src.c_str() + c.at;
        char *out = utf8_to_latin1_tracked(src.c_str(), &track);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), "a?b");
        EXPECT_EQ(track - out, c.want) << c.at;
        std::free(out);

        char buf[8];
        // Has to be set again, as the first call moved track into the block that was just freed.
        track = src.c_str() + c.at;
        EXPECT_EQ(utf8_to_latin1_tracked_into(src.c_str(), buf, 0, &track), 3u);
        EXPECT_EQ(track - buf, c.want);
    }
    // A position outside the source text must come back unchanged.
    const std::string other = "elsewhere";
    const char *track = other.c_str();
    std::free(utf8_to_latin1_tracked(src.c_str(), &track));
    EXPECT_EQ(track, other.c_str());
}

TEST(TextConvert, ConvertEncodingPairsAndTags) {
    EXPECT_EQ(take(convert_encoding("\xE9t\xE9", ENCODING_ISO8859_1, ENCODING_UTF8, nullptr)),
              "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(take(convert_encoding("\xC3\xA9t\xE2\x82\xAC", ENCODING_UTF8, ENCODING_ISO8859_1, nullptr)),
              "\xE9t?");
    // Tag 1 carries the input length in bytes, the unknown tag 7 is passed over and the zero tag
    // ends the list. A length of 2 converts just the first character and drops "zzz".
    const qmTagItem len2[] = {{7, 99}, {1, 2}, {0, 0}};
    EXPECT_EQ(take(convert_encoding("\xC3\xA9zzz", ENCODING_UTF8, ENCODING_ISO8859_1, len2)), "\xE9");
    // An explicit length of 0 still converts up to the NUL, as in the direct calls.
    const qmTagItem len0[] = {{1, 0}, {0, 0}};
    EXPECT_EQ(take(convert_encoding("ab", ENCODING_ISO8859_1, ENCODING_UTF8, len0)), "ab");

    const int refused[][2] = {{0, 0}, {1, 1}, {ENCODING_AMIGA, 1}, {1, ENCODING_AMIGA}, {-1, 1}, {0, 7}};
    for (const auto &pair : refused)
        EXPECT_EQ(convert_encoding("x", pair[0], pair[1], nullptr), nullptr);
    // The pair 0 to 1 is accepted below, so the null text alone causes this refusal.
    EXPECT_EQ(convert_encoding(nullptr, 0, 1, nullptr), nullptr);

    char *r = convert_encoding("x", 0, 1, nullptr);
    convert_encoding_free(r);
    convert_encoding_free(nullptr);
}

} // namespace
