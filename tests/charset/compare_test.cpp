// Case-insensitive comparisons in both modes, their counted forms on exact-size buffers, the
// locale-aware compare and the case-insensitive search.
#include "charset/encoding.h"
#include "charset/text_test_util.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using namespace std::string_literals;

namespace {

// Reduces a result to -1, 0 or 1, because the 8-bit compare returns a byte difference: "a" against
// "c" gives -2 there, and the tables only hold signs.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// The signs are for a against b. The loop also swaps the operands and expects the negated sign, so
// a row covers both orders.
struct NocaseCase {
    const char *a, *b;
    int utf8, latin1; // expected signs in each mode
};

TEST(TextCompareNocase, BothModes) {
    const NocaseCase cases[] = {
        {"hello", "HELLO", 0, 0},
        {"OnMouseDown", "onmousedown", 0, 0},
        {"\xC3\x84", "\xC3\xA4", 0, -1}, // Ä/ä as UTF-8; as bytes 0x84 and 0xA4 differ
        {"\xC4", "\xE4", 0, 0},          // Ä/ä as ISO 8859-1; lone bytes in UTF-8 stand for themselves
        {"a", "b", -1, -1},
        {"abc", "ab", 1, 1},
        {"", "a", -1, -1},
        {"", "", 0, 0},
        {"\xC5\xBF", "S", 0, 1},     // long s folds to s
        {"\xE2\x84\xAA", "k", 0, 1}, // Kelvin sign folds to k
        {"Straße", "STRASSE", 1, 1}, // simple folding only
        {"\xCE\xA3\xCE\xB1", "\xCF\x83\xCE\x91", 0, -1},
        {"_", "a", -1, 1},      // folding lower-cases, the 8-bit compare upper-cases
        {"\xC3", "\xC3", 0, 0}, // broken text compares byte for byte
        {"\xC3\xA9", "\xC3", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " vs " +
                     testing::PrintToString(std::string(c.b)));
        ExactText a(c.a), b(c.b);
        {
            ModeGuard utf8(1);
            // No sign() around the result: in UTF-8 mode the value itself has to be -1, 0 or 1,
            // while the 8-bit mode below only fixes the sign.
            EXPECT_EQ(text_compare_nocase(a.get(), b.get()), c.utf8);
            EXPECT_EQ(text_compare_nocase(b.get(), a.get()), -c.utf8);
            // The count of 100 is larger than any string in the table, so the terminating NUL has
            // to end the comparison and the outcome must match the uncounted form.
            EXPECT_EQ(sign(text_compare_nocase_n(a.get(), b.get(), 100)), c.utf8);
        }
        ModeGuard latin1(0);
        EXPECT_EQ(sign(text_compare_nocase(a.get(), b.get())), c.latin1);
        EXPECT_EQ(sign(text_compare_nocase(b.get(), a.get())), -c.latin1);
        EXPECT_EQ(sign(text_compare_nocase_n(a.get(), b.get(), 100)), c.latin1);
    }
}

TEST(TextCompareNocase, Latin1GivesTheDifferenceOfUpperCasedBytes) {
    EXPECT_EQ(latin1_compare_nocase("a", "c"), 'A' - 'C');
    // 0xFF has no upper-case partner within ISO 8859-1 and must stay as it is. Subtracting 0x20 as
    // for its neighbours would give 0xDF and a wrong 0 instead of 32.
    EXPECT_EQ(latin1_compare_nocase("\xFF", "\xDF"), 0xFF - 0xDF);
    EXPECT_EQ(latin1_compare_nocase("ab", "AB"), 0);
    // After the matching first letter, 'B' meets the terminator of the shorter string, so the
    // result is 'B' - 0.
    EXPECT_EQ(latin1_compare_nocase("ab", "A"), 'B');
    EXPECT_EQ(latin1_compare_nocase_n("abX", "ABY", 2), 0);
    EXPECT_EQ(latin1_compare_nocase_n("x", "y", 0), 0);
}

TEST(TextCompareNocase, CountedFormsStopAtTheirLength) {
    // Neither block has a NUL, so only the count of 3 keeps the first call inside its matching
    // letters. With 4, 'd' meets 'X' and the result turns to -1.
    ExactBytes a("ABCdef"), b("abcXYZ");
    EXPECT_EQ(utf8_compare_nocase_n(a.begin(), b.begin(), 3), 0);
    EXPECT_EQ(utf8_compare_nocase_n("ABCdef", "abcXYZ", 4), -1);
    EXPECT_EQ(utf8_compare_nocase_n("abc", "ABCD", 10), -1);
    EXPECT_EQ(utf8_compare_nocase_n("abc", "ABCD", 3), 0);
    ExactBytes e1("\xC3\xA9"), e2("\xC3\x89"); // é and É, cut after the lead byte
    EXPECT_EQ(utf8_compare_nocase_n(e1.begin(), e2.begin(), 1), 0);
    EXPECT_EQ(utf8_compare_nocase_n("\xC3\xA9", "\xC3\x89", 2), 0);

    // The s suffix keeps the bytes behind the embedded NUL; a plain literal would be cut there
    // when converted to std::string.
    ExactBytes n1("a\0B"s), n2("A\0b"s), n3("a\0c"s);
    EXPECT_EQ(text_compare_nocase_len(n1.begin(), n2.begin(), 3), 0); // NUL bytes are compared too
    // Only the byte after the NUL differs, 'c' against 'B', so a compare that stopped at the NUL
    // would return 0 here.
    EXPECT_EQ(text_compare_nocase_len(n3.begin(), n1.begin(), 3), 1);
    ExactBytes u1("\xC3\x84"), u2("\xC3\xA4");
    ModeGuard latin1(0); // UTF-8 rules whatever the mode
    EXPECT_EQ(text_compare_nocase_len(u1.begin(), u2.begin(), 2), 0);
    EXPECT_NE(text_compare_nocase_n(u1.begin(), u2.begin(), 2), 0);
    ExactBytes t1("\xF0\x9F"), t2("\xF0\x9F\x98");
    EXPECT_EQ(text_compare_nocase_len(t1.begin(), t2.begin(), 2), 0);
}

TEST(TextCompareNocase, SamePointerIsEqualWithoutReading) {
    const char *p = "whatever";
    EXPECT_EQ(utf8_compare_nocase(p, p), 0);
    EXPECT_EQ(latin1_compare_nocase(p, p), 0);
    // The null pointers come with a length of 100, so equality has to be decided from the pointers
    // before any byte is read.
    EXPECT_EQ(text_compare_nocase_len(nullptr, nullptr, 100), 0);
    EXPECT_EQ(text_compare_locale(p, p, 1), 0);
}

// Switches the collation locale of the whole process for one scope. An unknown name leaves the
// locale unchanged and sets ok to false, which the tests check before comparing.
struct CollateScope {
    // Must stay declared before ok: members are initialised in declaration order, and the old name
    // has to be read before the switch. It is a copy because a later setlocale call may overwrite
    // the returned string.
    std::string saved = std::setlocale(LC_COLLATE, nullptr);
    bool ok;
    explicit CollateScope(const char *name) : ok(std::setlocale(LC_COLLATE, name) != nullptr) {}
    ~CollateScope() { std::setlocale(LC_COLLATE, saved.c_str()); }
};

TEST(TextCompareLocale, EightBitModeIsByteOrder) {
    ModeGuard latin1(0);
    // With a last argument of 1 case counts, and 0x61 is above 0x42. With 0 the letters compare as
    // a and b, which reverses the order.
    EXPECT_GT(text_compare_locale("a", "B", 1), 0);
    EXPECT_LT(text_compare_locale("a", "B", 0), 0);
    EXPECT_EQ(text_compare_locale("\xE4", "\xC4", 0), 0);
    EXPECT_NE(text_compare_locale("\xE4", "\xC4", 1), 0);
}

TEST(TextCompareLocale, Utf8ModeCollatesCodePointsInTheCLocale) {
    ModeGuard utf8(1);
    CollateScope scope("C.UTF-8");
    ASSERT_TRUE(scope.ok);
    EXPECT_EQ(text_compare_locale("a", "B", 1), 1);
    EXPECT_EQ(text_compare_locale("a", "B", 0), -1);
    EXPECT_EQ(text_compare_locale("\xC3\xA4", "\xC3\x84", 0), 0);
    EXPECT_EQ(text_compare_locale("\xC3\xA4", "\xC3\x84", 1), 1);
    EXPECT_EQ(text_compare_locale("\xE2\x82\xAC", "\xF0\x9F\x98\x80", 1), -1);
    EXPECT_EQ(text_compare_locale("\xC3", "\xED\xA0\x80", 1), -1); // broken bytes still order
    std::string long_a(1000, 'x'), long_b(1000, 'X');
    EXPECT_EQ(text_compare_locale(long_a.c_str(), long_b.c_str(), 0), 0); // beyond the stack buffers
    // Only the last of 1000 characters now differs, so a compare that cut long text short would
    // still report 0.
    long_b.back() = 'Y';
    EXPECT_EQ(text_compare_locale(long_a.c_str(), long_b.c_str(), 0), -1);
}

TEST(TextCompareLocale, Utf8ModeFollowsADictionaryLocale) {
    ModeGuard utf8(1);
    CollateScope scope("en_US.UTF-8");
    if (!scope.ok) GTEST_SKIP() << "locale en_US.UTF-8 is not installed";
    EXPECT_EQ(text_compare_locale("a", "B", 1), -1); // dictionary order, not code points
    // The accent only breaks the tie between equal base letters, so the accented word follows
    // "ete". Against "f" the base letter e decides, although U+00E9 is above 'f' as a code point.
    EXPECT_EQ(text_compare_locale("\xC3\xA9t\xC3\xA9", "ete", 1), 1);
    EXPECT_EQ(text_compare_locale("\xC3\xA9t\xC3\xA9", "f", 1), -1);
}

TEST(TextFindNocase, BothModes) {
    const char *loaders = "plugin|INBUILT|native";
    {
        ModeGuard utf8(1);
        // Results point into the searched text: "plugin|" takes 7 bytes, and "INBUILT|" another 8,
        // which puts "native" at 15.
        EXPECT_EQ(str_find_nocase(loaders, "inbuilt"), loaders + 7);
        EXPECT_EQ(str_find_nocase(loaders, "NATIVE"), loaders + 15);
        EXPECT_EQ(str_find_nocase(loaders, "natives"), nullptr);
        EXPECT_EQ(str_find_nocase(loaders, ""), loaders);
        EXPECT_EQ(str_find_nocase("", "x"), nullptr);
        const char *german = "gro\xC3\x9F\xC3\x84rger";
        // The offset counts bytes, not characters: three letters plus the two bytes of ß make 5.
        EXPECT_EQ(str_find_nocase(german, "\xC3\xA4R"), german + 5);
        const char *broken = "a\xC3z";
        EXPECT_EQ(str_find_nocase(broken, "\xC3Z"), broken + 1);
    }
    ModeGuard latin1(0);
    const char *s = "XX\xC4yy";
    // 0xC4 and 0xE4 are one letter in two cases only under the 8-bit rules, and the match starts
    // behind the two X bytes.
    EXPECT_EQ(str_find_nocase(s, "\xE4Y"), s + 2);
    EXPECT_EQ(str_find_nocase(s, "z"), nullptr);
}

} // namespace
