// The string commands through the engine, in both encodings: substrings, searching, replacing, case,
// character classes, codes and offsets, editing, numbers, checksums and encodings, with the errors and
// their message texts. Each table passes the encoding explicitly; a few cases check the defaults.
#include "strlib_test_util.h"

#include "charset/text_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <unistd.h>

using namespace strlib_test;
using namespace std::string_literals;

namespace {

// UTF-8 characters.
#define a_ "\xC3\xA4" // U+00E4
// Each letter is its own string literal, so a hex escape ends at the literal's edge. Written as
// one literal, "\xA4b" would read the b as a further hex digit.
#define A_ "\xC3\x84" // U+00C4
#define o_ "\xC3\xB6" // U+00F6
#define O_ "\xC3\x96" // U+00D6
#define u_ "\xC3\xBC" // U+00FC
#define U_ "\xC3\x9C" // U+00DC
// U+20AC takes three bytes and has no ISO 8859-1 code, so ConvertStr turns it into '?' in that
// direction.
#define EURO "\xE2\x82\xAC"
// Four bytes but one character: StrLen of "a\0b" plus this gives 4 in UTF-8.
#define CLEF "\xF0\x9D\x84\x9E" // U+1D11E
// The same letters in ISO 8859-1.
#define la "\xE4"
// One byte per letter, for rows that pass I. Such a byte standing alone is not valid UTF-8.
#define LA "\xC4"
#define lo "\xF6"
#define lu "\xFC"
#define LU "\xDC"

// Passed as the last argument to choose how a command counts: characters with U, bytes with I.
// ConvertStr takes the same numbers as its source and target encodings.
const Value U = N(1), I = N(0); // ENCODING_UTF8, ENCODING_ISO8859_1

// Serves as a function value for ToString to print. The return value is the count of results left
// on the stack, here none.
int no_results(qmVmState *) {
    return 0;
}

// A row holds a command, its arguments and the expected results: strings in single quotes, several
// results joined by commas, an error as E and its code. An expected text with a zero byte needs
// the s suffix, because a plain literal would end at that byte when it becomes a std::string.
TEST_F(StrLib, Substrings) {
    run({
        {"MidStr", {SB("abc"), N(5)}, "''"},
        {"MidStr", {SB("abc"), N(1), N(-1)}, "'bc'"},
        {"MidStr", {SB("abc"), N(1)}, "'bc'"},
        {"MidStr", {SB("abc"), N(0), N(0)}, "''"},
        {"MidStr", {SB("abc"), N(1), N(-2)}, "''"},
        {"MidStr", {SB("abc"), N(1), N(9)}, "'bc'"},
        {"MidStr", {SB("abc"), N(-1)}, "E1055"},
        {"MidStr", {SB("a" a_ "b" EURO "c"), N(1), N(3), U}, "'" a_ "b" EURO "'"},
        {"MidStr", {SB("a" la "b"), N(1), N(1), I}, "'" la "'"},
        {"MidStr", {SB("a\0b"), N(1), N(2), I}, "'\0b'"s},
        {"LeftStr", {SB(a_ o_ u_), N(2), U}, "'" a_ o_ "'"},
        {"LeftStr", {SB(a_ o_ u_), N(2), I}, "'" a_ "'"},
        {"LeftStr", {SB("abc"), N(0)}, "''"},
        {"LeftStr", {SB("abc"), N(-3)}, "''"},
        {"LeftStr", {SB("abc"), N(10)}, "'abc'"},
        {"RightStr", {SB(a_ o_ u_), N(2), U}, "'" o_ u_ "'"},
        {"RightStr", {SB(la lo lu), N(2), I}, "'" lo lu "'"},
        {"RightStr", {SB("abc"), N(0)}, "''"},
        {"RightStr", {SB("abc"), N(7)}, "'abc'"},
        {"UnleftStr", {SB(a_ o_ u_), N(1), U}, "'" o_ u_ "'"},
        {"UnleftStr", {SB("abc"), N(5)}, "''"},
        {"UnleftStr", {SB("abc"), N(-1)}, "E1055"},
        {"UnrightStr", {SB(a_ o_ u_), N(1), U}, "'" a_ o_ "'"},
        {"UnrightStr", {SB(la lo lu), N(1), I}, "'" la lo "'"},
        {"UnrightStr", {SB("abc"), N(4)}, "''"},
        {"UnrightStr", {SB("abc"), N(-1)}, "E1055"},
        {"UnmidStr", {SB("a" a_ "bc"), N(1), N(2), U}, "'ac'"},
        {"UnmidStr", {SB("a" la "bc"), N(1), N(2), I}, "'ac'"},
        {"UnmidStr", {SB("abc"), N(1), N(10)}, "'a'"},
        {"UnmidStr", {SB("abc"), N(5), N(1)}, "'abc'"},
        {"UnmidStr", {SB("abc"), N(1), N(0)}, "'abc'"},
        {"UnmidStr", {SB("abc"), N(-1), N(1)}, "E1055"},
        {"UnmidStr", {SB("abc"), N(1), N(-1)}, "E1055"},
        {"AddStr", {SB("a\0"), SB("b")}, "'a\0b'"s},
        {"AddStr", {N(1), SB("x")}, "'1x'"},
    });
}

TEST_F(StrLib, LengthsAndOffsets) {
    // In "a" a_ "b" the characters begin at bytes 0, 1 and 3, so ByteOffset 2 gives 3 under U.
    // CharOffset 2 gives 1, since byte 2 is the second half of character 1. The position just
    // behind the text is refused both ways. ValidateStr reports bad input as a result instead of
    // raising E1588: a 0 and the place where the bad sequence starts, or a 1 and the character
    // count, which is -1 under I.
    run({
        {"StrLen", {SB(a_), U}, "1"},
        {"StrLen", {SB(a_), I}, "2"},
        {"StrLen", {SB("a\0b" CLEF), U}, "4"},
        {"ByteLen", {SB(a_)}, "2"},
        {"ByteLen", {SB("")}, "0"},
        {"CharWidth", {SB(a_), N(0), U}, "2"},
        {"CharWidth", {SB("a" CLEF), N(1), U}, "4"},
        {"CharWidth", {SB(a_), N(1), I}, "1"},
        {"CharWidth", {SB("a"), N(1)}, "E1055"},
        {"CharWidth", {SB("")}, "E1055"},
        {"ByteOffset", {SB("a" a_ "b"), N(2), U}, "3"},
        {"ByteOffset", {SB("a" a_ "b"), N(2), I}, "2"},
        {"ByteOffset", {SB("a" a_ "b"), N(3), U}, "E1055"},
        {"ByteOffset", {SB("abc"), N(-1), I}, "E1055"},
        {"CharOffset", {SB("a" a_ "b"), N(2), U}, "1"},
        {"CharOffset", {SB("a" a_ "b"), N(3), U}, "2"},
        {"CharOffset", {SB("a" a_ "b"), N(3), I}, "3"},
        {"CharOffset", {SB("a" a_ "b"), N(4), U}, "E1055"},
        {"CharOffset", {SB("ab"), N(-1), U}, "E1055"},
        {"ValidateStr", {SB("a" a_), U}, "1, 2"},
        {"ValidateStr", {SB("a\xC3"), U}, "0, 1"},
        {"ValidateStr", {SB("ab\xED\xA0\x80"), U}, "0, 2"},
        {"ValidateStr", {SB("a\xC3"), I}, "1, -1"},
    });
}

// After text and search string come the case flag (1 exact, 0 ignoring case), the start offset and
// the encoding. Offsets and results share one unit: searching a_ "b" a_ "b" for b from 2 finds
// character 3 under U, but byte 2 under I, because the first letter fills bytes 0 and 1.
TEST_F(StrLib, Searching) {
    // An empty search string matches nothing in any of these commands. A start past the end is a
    // plain miss (-1) for FindStr but E1055 for ReverseFindStr, which therefore also refuses an
    // empty text. Searching backwards, the start is the last place where a match may begin: "bc"
    // in "abcabc" from 3 gives 1, not 4. CountStr goes on behind each match, so "aaaa" holds "aa"
    // twice, not three times.
    run({
        {"FindStr", {SB("hello world"), SB("o")}, "4"},
        {"FindStr", {SB("hello world"), SB("o"), N(1), N(5)}, "7"},
        {"FindStr", {SB(""), SB("a")}, "-1"},
        {"FindStr", {SB("abc"), SB("")}, "-1"},
        {"FindStr", {SB("abc"), SB("a"), N(1), N(10)}, "-1"},
        {"FindStr", {SB("abc"), SB("a"), N(1), N(-1)}, "E1055"},
        {"FindStr", {SB("HELLO"), SB("ell")}, "-1"},
        {"FindStr", {SB("HELLO"), SB("ell"), N(0)}, "1"},
        {"FindStr", {SB(a_ "b" a_ "b"), SB("b"), N(1), N(2), U}, "3"},
        {"FindStr", {SB(a_ "b" a_ "b"), SB("b"), N(1), N(2), I}, "2"},
        {"FindStr", {SB("a" a_ o_ U_), SB(u_), N(0), N(0), U}, "3"},
        {"FindStr", {SB("a" la lo LU), SB(lu), N(0), N(0), I}, "3"},
        {"FindStr", {SB("a" la lo LU), SB(lu), N(1), N(0), I}, "-1"},
        {"FindStr", {SB("a\0b"), SB("b")}, "2"},
        {"ReverseFindStr", {SB("abcabc"), SB("bc")}, "4"},
        {"ReverseFindStr", {SB("abcabc"), SB("bc"), N(1), N(3)}, "1"},
        {"ReverseFindStr", {SB("abc"), SB("abcd")}, "-1"},
        {"ReverseFindStr", {SB("abc"), SB("x")}, "-1"},
        {"ReverseFindStr", {SB("abc"), SB("b"), N(1), N(-1)}, "E1055"},
        {"ReverseFindStr", {SB("abc"), SB("b"), N(1), N(3)}, "E1055"},
        {"ReverseFindStr", {SB(""), SB("b")}, "E1055"},
        {"ReverseFindStr", {SB(a_ "b" a_ "b"), SB("B"), N(0), N(3), U}, "3"},
        {"ReverseFindStr", {SB(a_ "b" a_ "b"), SB(a_), N(1), N(1), U}, "0"},
        {"ReverseFindStr", {SB(la "b" la "b"), SB(LA), N(0), N(3), I}, "2"},
        {"CountStr", {SB("aaaa"), SB("aa")}, "2"},
        {"CountStr", {SB("abab"), SB("B")}, "0"},
        {"CountStr", {SB("abab"), SB("B"), N(0)}, "2"},
        {"CountStr", {SB("abab"), SB("b"), N(1), N(2)}, "1"},
        {"CountStr", {SB("abab"), SB("")}, "0"},
        {"CountStr", {SB("abab"), SB("b"), N(1), N(-1)}, "E1055"},
        {"CountStr", {SB(a_ A_ a_), SB(a_), N(0), N(0), U}, "3"},
        {"CountStr", {SB(la LA), SB(la), N(0), N(0), I}, "2"},
        {"StartsWith", {SB("Hello"), SB("He")}, "1"},
        {"StartsWith", {SB("Hello"), SB("he")}, "0"},
        {"StartsWith", {SB("Hello"), SB("he"), N(0)}, "1"},
        {"StartsWith", {SB("Hello"), SB("")}, "0"},
        {"StartsWith", {SB("He"), SB("Hello"), N(0)}, "0"},
        {"StartsWith", {SB(A_ "rger"), SB(a_ "R"), N(0), U}, "1"},
        {"StartsWith", {SB(LA "rger"), SB(la "R"), N(0), I}, "1"},
        {"EndsWith", {SB("Hello"), SB("LO"), N(0)}, "1"},
        {"EndsWith", {SB("Hello"), SB("LO")}, "0"},
        {"EndsWith", {SB("Hello"), SB("")}, "0"},
        {"EndsWith", {SB("lo"), SB("hello"), N(0)}, "0"},
        {"EndsWith", {SB("x" O_), SB(o_), N(0), U}, "1"},
        {"EndsWith", {SB("x" LU), SB(lu), N(0), I}, "1"},
    });
}

TEST_F(StrLib, Replacing) {
    // Matches are taken from the left without overlap and the result is not searched again: "aaa"
    // with "aa" to "b" becomes "ba". Text before the start offset is kept, so "a-b-c" from 2 keeps
    // its first dash. In the oversized row the result would be 70000 * 70000 = 4,900,000,000
    // bytes, which in 32 bits would wrap to 605,032,704 and look possible, so the length must be
    // worked out in a wider type.
    run({
        {"ReplaceStr", {SB("a-b-c"), SB("-"), SB("+")}, "'a+b+c'"},
        {"ReplaceStr", {SB("a-b-c"), SB("-"), SB("+"), N(1), N(2)}, "'a-b+c'"},
        {"ReplaceStr", {SB("aAa"), SB("a"), SB("x")}, "'xAx'"},
        {"ReplaceStr", {SB("aAa"), SB("a"), SB("x"), N(0)}, "'xxx'"},
        {"ReplaceStr", {SB("abc"), SB(""), SB("x")}, "'abc'"},
        {"ReplaceStr", {SB(""), SB("a"), SB("x")}, "''"},
        {"ReplaceStr", {SB("aaa"), SB("aa"), SB("b")}, "'ba'"},
        {"ReplaceStr", {SB("abc"), SB("b"), SB("")}, "'ac'"},
        {"ReplaceStr", {SB("abc"), SB("b"), SB("x"), N(1), N(-1)}, "E1055"},
        {"ReplaceStr", {SB(A_ "pfel " a_ "pfel"), SB(a_), SB("ae"), N(0), N(0), U}, "'aepfel aepfel'"},
        {"ReplaceStr", {SB(a_ "x" a_ "x"), SB("x"), SB("-"), N(1), N(2), U}, "'" a_ "x" a_ "-'"},
        {"ReplaceStr", {SB(LA "pfel"), SB(la), SB("ae"), N(0), N(0), I}, "'aepfel'"},
        {"ReplaceStr", {SB("a\0b\0"), SB("\0"), SB("-")}, "'a-b-'"},
        // a result no string could hold is refused before it is built
        {"ReplaceStr", {S(std::string(70000, 'a')), SB("a"), S(std::string(70000, 'b'))}, "E1000"},
    });
}

// A case map may change the byte length, so a result buffer can't be assumed to match the input:
// U+0131 shrinks from two bytes to one. The sharp s, \xC3\x9F, has no single capital letter and
// stays as it is.
TEST_F(StrLib, CaseMaps) {
    run({
        {"LowerStr", {SB(A_ O_ U_ " ABC"), U}, "'" a_ o_ u_ " abc'"},
        {"UpperStr", {SB(a_ o_ u_ " abc \xC3\x9F"), U}, "'" A_ O_ U_ " ABC \xC3\x9F'"},
        {"UpperStr", {SB("\xC4\xB1"), U}, "'I'"},        // U+0131 becomes one byte
        {"LowerStr", {SB("\xC4\xB0"), U}, "'i'"},        // U+0130
        {"UpperStr", {SB("\xC2\xB5"), U}, "'\xCE\x9C'"}, // U+00B5 to U+039C
        {"LowerStr", {SB("A\0B"), U}, "'a\0b'"s},
        {"UpperStr",
         {SB(la "\xFF\xFE"
                "a"),
          I},
         "'" LA "\xFF\xFE"
         "A'"},
        {"LowerStr",
         {SB(LA "\xDE"
                "A"),
          I},
         "'" la "\xDE"
         "a'"},
        {"LowerStr", {SB(A_), I}, "'\xE3\x84'"}, // bytes of UTF-8 taken as ISO 8859-1 letters
        {"UpperStr", {SB("\xC3"), U}, "E1588"},
    });
}

// The second argument is the position of the character to test, 0 by default, so an empty text is
// already out of range. The whole text is checked for valid UTF-8 first: "a\xC3" fails with E1588
// although the character at 0 is sound.
TEST_F(StrLib, CharacterClasses) {
    run({
        {"IsAlpha", {SB(a_), N(0), U}, "1"},
        {"IsAlpha", {SB(la), N(0), I}, "1"},
        {"IsAlpha", {SB("\xD7"), N(0), I}, "1"},
        {"IsAlpha", {SB("1")}, "0"},
        {"IsAlpha", {SB("a" a_), N(1), U}, "1"},
        {"IsAlpha", {SB("a"), N(1)}, "E1055"},
        {"IsAlpha", {SB("")}, "E1055"},
        {"IsAlpha", {SB("a"), N(-1)}, "E1055"},
        {"IsAlNum", {SB("5")}, "1"},
        {"IsAlNum", {SB("\xC2\xB2"), N(0), U}, "1"}, // U+00B2 is a number
        {"IsAlNum", {SB("-")}, "0"},
        {"IsDigit", {SB("\xD9\xA3"), N(0), U}, "1"}, // U+0663
        {"IsDigit", {SB("\xB2"), N(0), I}, "0"},
        {"IsDigit", {SB("7"), N(0), I}, "1"},
        {"IsUpper", {SB(A_), N(0), U}, "1"},
        {"IsUpper", {SB(LA), N(0), I}, "1"},
        {"IsUpper", {SB(la), N(0), I}, "0"},
        {"IsLower", {SB(a_), N(0), U}, "1"},
        {"IsLower", {SB("\xDF"), N(0), I}, "1"},
        {"IsSpace", {SB("\xC2\xA0"), N(0), U}, "1"},
        {"IsSpace", {SB("\xA0"), N(0), I}, "0"},
        {"IsSpace", {SB("\v"), N(0), I}, "1"},
        {"IsPunct", {SB("!")}, "1"},
        {"IsPunct", {SB("\xA1"), N(0), I}, "0"},
        {"IsPunct", {SB("\xC2\xA1"), N(0), U}, "1"},
        {"IsCntrl", {SB("\x7F"), N(0), I}, "1"},
        {"IsCntrl", {SB("\xC2\x85"), N(0), U}, "1"},
        {"IsCntrl", {SB("\x85"), N(0), I}, "0"},
        {"IsXDigit", {SB("f")}, "1"},
        {"IsXDigit", {SB("g")}, "0"},
        {"IsXDigit", {SB("\xEF\xBC\xA1"), N(0), U}, "1"}, // U+FF21
        {"IsGraph", {SB(" ")}, "0"},
        {"IsGraph", {SB("\xCC\x81"), N(0), U}, "1"}, // a combining mark
        {"IsPrint", {SB(" ")}, "1"},
        {"IsPrint", {SB("\t")}, "0"},
        {"IsPrint", {SB("\xA0"), N(0), I}, "0"},
        {"IsPrint", {SB("\xE9"), N(0), I}, "1"},
        {"IsAlpha", {SB("a\xC3"), N(0), U}, "E1588"},
    });
}

// Zero is treated in three ways: Chr refuses it under U and gives an empty text under I, while
// ByteChr gives a real zero byte. StrToArray ends its list with a 0, and ArrayToStr stops at the
// first 0 or non-number, so one can read what the other writes.
TEST_F(StrLib, CodesAndBytes) {
    // Under I, Chr refuses codes above 255, but ArrayToStr keeps just the low byte: 0x1E4 becomes
    // 0xE4. ConvertStr hands the text back when both encodings are equal, even for the unknown 2.
    // Once they differ, an unknown one is E1303 even for an empty text.
    run({
        {"Chr", {N(65)}, "'A'"},
        {"Chr", {N(228), U}, "'" a_ "'"},
        {"Chr", {N(228), I}, "'" la "'"},
        {"Chr", {N(0x1D11E), U}, "'" CLEF "'"},
        {"Chr", {N(0), U}, "E1055"},
        {"Chr", {N(0), I}, "''"},
        {"Chr", {N(256), I}, "E1055"},
        {"Chr", {N(-1), I}, "E1055"},
        {"Chr", {N(0x110000), U}, "E1055"},
        {"Chr", {N(-1), U}, "E1055"},
        {"Chr", {N(0xD800), U}, "E1055"}, // a surrogate alone is no UTF-8
        {"Asc", {SB("A")}, "65"},
        {"Asc", {SB(a_), N(0), U}, "228"},
        {"Asc", {SB(a_), N(0), I}, "195"},
        {"Asc", {SB("a" EURO), N(1), U}, "8364"},
        {"Asc", {SB("")}, "0"},
        {"Asc", {SB("ab"), N(2)}, "E1055"},
        {"Asc", {SB("ab"), N(-1)}, "E1055"},
        {"ByteAsc", {SB(a_), N(1)}, "164"},
        {"ByteAsc", {SB("a")}, "97"},
        {"ByteAsc", {SB("a"), N(1)}, "E1055"},
        {"ByteChr", {N(255)}, "'\xFF'"},
        {"ByteChr", {N(0)}, "'\0'"s},
        {"ByteChr", {N(256)}, "E1055"},
        {"ByteChr", {N(-1)}, "E1055"},
        {"StrToArray", {SB("a" a_), U}, "{97, 228, 0}"},
        {"StrToArray", {SB("a" a_), I}, "{97, 195, 164, 0}"},
        {"StrToArray", {SB(""), U}, "{0}"},
        {"ArrayToStr", {Arg::list({N(97), N(228), N(0x1D11E)}), U}, "'a" a_ CLEF "'"},
        {"ArrayToStr", {Arg::list({N(97), N(0x1E4), N(98)}), I}, "'a" la "b'"},
        {"ArrayToStr", {Arg::list({N(97), N(0), N(98)}), U}, "'a'"},
        {"ArrayToStr", {Arg::list({N(97), SB("x"), N(98)}), U}, "'a'"},
        {"ArrayToStr", {Arg::list({}), U}, "''"},
        {"ArrayToStr", {Arg::list({N(0x110000)}), U}, "E1055"},
        {"ArrayToStr", {SB("x")}, "E1140"},
        {"ReverseStr", {SB("a" a_ "b" EURO), U}, "'" EURO "b" a_ "a'"},
        {"ReverseStr", {SB("ab" la), I}, "'" la "ba'"},
        {"ReverseStr", {SB("")}, "''"},
        {"ConvertStr", {SB(la), N(0), N(1)}, "'" a_ "'"},
        {"ConvertStr", {SB(a_ EURO), N(1), N(0)}, "'" la "?'"},
        {"ConvertStr", {SB("a\0" la), N(0), N(1)}, "'a\0" a_ "'"s},
        {"ConvertStr", {SB("x"), N(1), N(1)}, "'x'"},
        {"ConvertStr", {SB("x"), N(2), N(2)}, "'x'"},
        {"ConvertStr", {SB("x"), N(0), N(2)}, "E1303"},
        {"ConvertStr", {SB(""), N(2), N(1)}, "E1303"},
    });
}

// SplitStr returns the list and its length. Its third argument joins runs of separators, yet one
// at either end still yields an empty piece: ",a," gives three. TrimStr cuts at the left with 0
// and at the right with 1, and its second text must be exactly one character, so a two-byte letter
// is refused under I.
TEST_F(StrLib, Editing) {
    run({
        {"SplitStr", {SB("a,,b"), SB(",")}, "{'a', '', 'b'}, 3"},
        {"SplitStr", {SB("a,,b"), SB(","), N(1)}, "{'a', 'b'}, 2"},
        {"SplitStr", {SB(",a,"), SB(","), N(1)}, "{'', 'a', ''}, 3"},
        {"SplitStr", {SB("abc"), SB(",")}, "{'abc'}, 1"},
        {"SplitStr", {SB(""), SB(",")}, "{''}, 1"},
        {"SplitStr", {SB("a::b:c"), SB("::")}, "{'a', 'b:c'}, 2"},
        {"SplitStr", {SB(a_ "," o_), SB(",")}, "{'" a_ "', '" o_ "'}, 2"},
        {"SplitStr", {SB("a,b"), SB("")}, "E1055"},
        {"InsertStr", {SB("abc"), SB("XY"), N(1)}, "'aXYbc'"},
        {"InsertStr", {SB("abcd"), SB("XY"), N(1), N(1)}, "'aXYd'"},
        {"InsertStr", {SB("abc"), SB("XY"), N(2), N(1)}, "'abXY'"},
        {"InsertStr", {SB("abc"), SB("XY"), N(10)}, "'abcXY'"},
        {"InsertStr", {SB(""), SB("XY"), N(3)}, "'XY'"},
        {"InsertStr", {SB("abc"), SB(""), N(1)}, "'abc'"},
        {"InsertStr", {SB("abc"), SB("X"), N(-1)}, "E1055"},
        {"InsertStr", {SB(a_ o_ u_), SB("X"), N(1), N(0), U}, "'" a_ "X" o_ u_ "'"},
        {"InsertStr", {SB(a_ o_ u_), SB("XY"), N(1), N(1), U}, "'" a_ "XY'"},
        {"InsertStr", {SB(a_ o_), SB("X"), N(1), N(1), I}, "'\xC3X" o_ "'"},
        {"RepeatStr", {SB("ab"), N(3)}, "'ababab'"},
        {"RepeatStr", {SB("ab"), N(0)}, "''"},
        {"RepeatStr", {SB(""), N(1000000)}, "''"},
        {"RepeatStr", {SB("ab"), N(-1)}, "E1055"},
        {"RepeatStr", {SB("ab"), N(2147483647)}, "E1000"}, // longer than any string can be
        {"TrimStr", {SB("xxaxx"), SB("x"), N(0)}, "'axx'"},
        {"TrimStr", {SB("xxaxx"), SB("x"), N(1)}, "'xxa'"},
        {"TrimStr", {SB("aaa"), SB("a"), N(1)}, "''"},
        {"TrimStr", {SB("aa"), SB("ab"), N(0)}, "E1055"},
        {"TrimStr", {SB("aa"), SB(""), N(0)}, "E1055"},
        {"TrimStr", {SB(a_ a_ "a" a_), SB(a_), N(1), U}, "'" a_ a_ "a'"},
        {"TrimStr", {SB(a_ a_ "a"), SB(a_), N(0), U}, "'a'"},
        {"TrimStr", {SB(a_ "a"), SB(a_), N(0), I}, "E1055"},
        {"TrimStr", {SB(la la "a"), SB(la), N(0), I}, "'a'"},
        {"StripStr", {SB(" \t a b \n\r\v\f")}, "'a b'"},
        {"StripStr", {SB("  ")}, "''"},
        {"StripStr",
         {SB("\xA0"
             "a")},
         "'\xA0"
         "a'"},
        {"EmptyStr", {SB(" \t\n")}, "1"},
        {"EmptyStr", {SB("")}, "1"},
        {"EmptyStr", {SB(" a ")}, "0"},
    });
}

// Val returns the number and how many characters it used: "1e" gives 1 and 1, because an exponent
// without digits is left unread. ToNumber with a base instead wants the whole text to fit, apart
// from blanks around it, and gives 0 otherwise: " -7z \t" in base 36 is -(7 * 36 + 35) = -287,
// while "12x" in base 16 is 0. Too many digits stop at the largest signed 64-bit value.
TEST_F(StrLib, Numbers) {
    // StrStr cuts digits off and does not round. The type number sets the width: BinStr with 6
    // writes 16 digits, so 0x11234 loses its top bit. ByteVal reads the highest byte first by
    // default: 01 02 03 04 is 16777216 + 131072 + 768 + 4 = 16909060. Types 11 and 12 take four
    // and eight bytes as IEEE floats, where 3F 80 00 00 is 1 and 1e300 overflows to infinity, 7F
    // 80 00 00.
    run({
        {"Val", {SB("12abc")}, "12, 2"},
        {"Val", {SB("$FF")}, "255, 3"},
        {"Val", {SB("$-10")}, "-16, 4"},
        {"Val", {SB("0x1f")}, "31, 4"},
        {"Val", {SB("-0x10")}, "-16, 5"},
        {"Val", {SB("%101")}, "5, 4"},
        {"Val", {SB("-3.5e2x")}, "-350, 6"},
        {"Val", {SB(".5")}, "0.5, 2"},
        {"Val", {SB("5.")}, "5, 2"},
        {"Val", {SB("1e")}, "1, 1"},
        {"Val", {SB("abc")}, "0, 0"},
        {"Val", {SB(" 1")}, "0, 0"},
        {"Val", {SB("$")}, "0, 0"},
        {"Val", {SB("%2")}, "0, 0"},
        {"StrStr", {N(3.14159)}, "'3.14'"},
        {"StrStr", {N(2)}, "'2'"},
        {"StrStr", {N(3.14159), N(0)}, "'3'"},
        {"StrStr", {N(3.14159), N(-1)}, "'3.'"},
        {"StrStr", {N(3.1), N(5)}, "'3.1'"},
        {"StrStr", {N(-0.125), N(1)}, "'-0.1'"},
        {"StrStr", {N(1.23456e20), N(2)}, "'1.23e+20'"}, // the exponent stays
        {"StrStr", {N(1.5e-7), N(0)}, "'1e-07'"},
        {"HexStr", {N(255)}, "'$FF'"},
        {"HexStr", {N(0)}, "'$0'"},
        {"HexStr", {N(4294967296.5)}, "'$100000000'"},
        {"BinStr", {N(5)}, "'" + std::string(29, '0') + "101'"},
        {"BinStr", {N(5), N(7)}, "'00000101'"},
        {"BinStr", {N(0x11234), N(6)}, "'0001001000110100'"},
        {"BinStr", {N(-1)}, "'" + std::string(32, '1') + "'"},
        {"BinStr", {N(5), N(2)}, "''"},
        {"PadNum", {N(5), N(3)}, "'005'"},
        {"PadNum", {N(1234), N(2)}, "'1234'"},
        {"PadNum", {N(0), N(1)}, "'0'"},
        {"PadNum", {N(-1), N(3)}, "E1055"},
        {"PadNum", {N(5), N(0)}, "E1055"},
        {"ToNumber", {N(42)}, "42"},
        {"ToNumber", {SB("12")}, "12"},
        {"ToNumber", {SB("zz")}, "0"},
        {"ToNumber", {Arg::list({})}, "0"},
        {"ToNumber", {SB("ff"), N(16)}, "255"},
        {"ToNumber", {SB("0x1F"), N(16)}, "31"},
        {"ToNumber", {SB("101"), N(2)}, "5"},
        {"ToNumber", {SB(" -7z \t"), N(36)}, "-287"},
        {"ToNumber", {SB("12x"), N(16)}, "0"},
        {"ToNumber", {SB("99999999999999999999"), N(16)}, "9.2233720368548e+18"},
        {"ToNumber", {SB("1"), N(37)}, "E1055"},
        {"ToNumber", {SB("1"), N(1)}, "E1055"},
        {"ByteVal", {SB("\x01\x02\x03\x04")}, "16909060"},
        {"ByteVal", {SB("\x01\x02\x03\x04"), N(1), N(2)}, "67305985"},
        {"ByteVal", {SB("\xFF\xFF\xFF\xFF")}, "4294967295"},
        {"ByteVal", {SB("\xFF\xFE"), N(6)}, "65534"},
        {"ByteVal", {SB("\xFF\xFE"), N(6), N(1)}, "65279"},
        {"ByteVal", {SB("\x80"), N(7)}, "128"},
        {"ByteVal", {SB("\x3F\x80\x00\x00"), N(11)}, "1"},
        {"ByteVal", {SB("\x00\x00\x80\x3F"), N(11), N(2)}, "1"},
        {"ByteVal", {SB("\x3F\xF0\x00\x00\x00\x00\x00\x00"), N(12)}, "1"},
        {"ByteVal", {SB("abc"), N(1)}, "E1146"},
        {"ByteVal", {SB("abcd"), N(3)}, "E1055"},
        {"ByteStrStr", {N(16909060)}, "'\x01\x02\x03\x04'"},
        {"ByteStrStr", {N(16909060), N(1), N(2)}, "'\x04\x03\x02\x01'"},
        {"ByteStrStr", {N(258), N(6), N(2)}, "'\x02\x01'"},
        {"ByteStrStr", {N(-1), N(7)}, "'\xFF'"},
        {"ByteStrStr", {N(1), N(11)}, "'\x3F\x80\0\0'"s},
        {"ByteStrStr", {N(1e300), N(11)}, "'\x7F\x80\0\0'"s},
        {"ByteStrStr", {N(1), N(12), N(2)}, "'\0\0\0\0\0\0\xF0\x3F'"s},
        {"ByteStrStr", {N(1), N(3)}, "E1055"},
        // the byte commands read every order but 0 as little-endian, where Poke and Peek read 3 as
        // big-endian; an empty text has no bytes rather than an unknown size
        {"ByteVal", {SB("\x01\x02"), N(6), N(3)}, "513"},
        {"ByteVal", {SB("\x01\x02"), N(6), N(-1)}, "513"},
        {"ByteStrStr", {N(258), N(6), N(3)}, "'\x02\x01'"},
        {"ByteStrStr", {N(258), N(6), N(1)}, "'\x02\x01'"},
        {"ByteVal", {SB(""), N(7)}, "E1146"},
        {"ByteVal", {SB(""), N(2)}, "E1055"},
        {"ByteVal", {SB("abcd"), N(13)}, "E1055"},
        {"ByteStrStr", {N(1), N(0)}, "E1055"},
    });
}

// The checksums refuse an empty text, while Base64Str gives an empty one back. Base64Str needs its
// second argument: 0 encodes, 1 decodes. Decoding skips line breaks but fails on other foreign
// characters and on a lone fifth character, whose 6 bits can't fill a byte. The CRC must come out
// unsigned, as 3421780262 is above 2^31.
TEST_F(StrLib, ChecksumsAndBase64) {
    run({
        {"MD5Str", {SB("abc")}, "'900150983cd24fb0d6963f7d28e17f72'"},
        {"MD5Str", {SB("")}, "E1055"},
        {"CRC32Str", {SB("123456789")}, "3421780262"},
        {"CRC32Str", {SB("")}, "E1055"},
        {"Base64Str", {SB("foob"), N(0)}, "'Zm9vYg=='"},
        {"Base64Str", {SB("Zm9vYg=="), N(1)}, "'foob'"},
        {"Base64Str", {SB("Zm9v\nYmFy"), N(1)}, "'foobar'"},
        {"Base64Str", {SB(""), N(0)}, "''"},
        {"Base64Str", {SB("Zm9v!"), N(1)}, "E1323"},
        {"Base64Str", {SB("Zm9vY"), N(1)}, "E1323"},
        {"Base64Str", {SB("x")}, "E1014"},
    });
}

// Random bytes through MD5Str and Base64Str give what md5sum and base64 of coreutils give.
TEST_F(StrLib, ChecksumsMatchCoreutils) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // MD5 pads with one byte and an 8-byte length to blocks of 64: 55 bytes just fill one block,
    // 64 force a second. For Base64 the sizes leave a remainder of 1 after division by 3, apart
    // from 65537, which leaves 2, so both forms of padding occur.
    for (size_t size : {1u, 55u, 64u, 1000u, 65537u}) {
        std::string data(size, '\0');
        for (char &c : data)
            c = char(rng());
        // mkstemp writes the final name over the X characters, so this must be a writable array,
        // set up afresh for each size.
        char path[] = "/tmp/strlib_md5_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
        close(fd);
        auto tool = [&](const std::string &cmd) {
            std::string out;
            FILE *p = popen((cmd + " " + path).c_str(), "r");
            char buf[4096];
            // The test of p stands inside the loop condition, so a failed popen yields an empty
            // text and the comparisons below fail instead of reading from a null stream.
            for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
                out.append(buf, n);
            if (p) pclose(p);
            return out;
        };
        // md5sum prints 32 hex digits followed by the file name, so only the digits are kept.
        const std::string md5 = tool("md5sum").substr(0, 32);
        // With -w0 the tool neither wraps lines nor ends with a newline, so its output can be
        // compared and decoded as it is.
        const std::string b64 = tool("base64 -w0");
        // Both tools must have run by now, since they read the file by its name.
        unlink(path);
        EXPECT_EQ(call("MD5Str", {S(data)}).values, "'" + md5 + "'") << size;
        EXPECT_EQ(call("Base64Str", {S(data), N(0)}).values, "'" + b64 + "'") << size;
        EXPECT_EQ(call("Base64Str", {S(b64), N(1)}).values, "'" + data + "'") << size;
    }
}

// The number in a text counts arguments from 1 and points at the faulty one, so the bad search
// string of FindStr is argument 2.
TEST_F(StrLib, ErrorTexts) {
    Out r = call("StrLen", {SB("a\xC3"), U});
    EXPECT_EQ(r.code, 1588);
    EXPECT_EQ(r.text, "Invalid UTF-8 string in argument 1!");
    r = call("FindStr", {SB("a"), SB("\xFF"), N(1), N(0), U});
    EXPECT_EQ(r.text, "Invalid UTF-8 string in argument 2!");
    r = call("MidStr", {SB("abc"), N(-1)});
    EXPECT_EQ(r.text, "Wrong usage/parameters for this command!\nRead the documentation!");
    // Without a type ByteVal wants four bytes, and two are too few.
    r = call("ByteVal", {SB("ab")});
    EXPECT_EQ(r.text, "Specified offset is out of range!");
    r = call("ConvertStr", {SB("a"), N(0), N(2)});
    EXPECT_EQ(r.text, "Error converting text to Unicode!");
    r = call("FindStr", {SB("a")});
    EXPECT_EQ(r.text, "Not enough arguments!");
    // LowerStr takes a text and an encoding; the third value is refused rather than ignored.
    r = call("LowerStr", {SB("a"), U, N(3)});
    EXPECT_EQ(r.text, "Too many arguments for this function!");
    r = call("Chr", {SB("x")});
    EXPECT_EQ(r.text, "Number expected in argument 1!");
    // an encoding argument that is neither encoding
    EXPECT_EQ(call("StrLen", {SB("a"), N(2)}).values, "E1055");
}

// These calls leave out the encoding or the case flag on purpose, so each result shows which
// default is in force. The order matters: every step builds on the setting made before it.
TEST_F(StrLib, DefaultEncodingAndIgnoreCase) {
    // the default follows the UTF-8 mode until the text library sets it
    {
        ModeGuard utf8(1);
        EXPECT_EQ(call("StrLen", {SB(a_)}).values, "1");
    }
    {
        ModeGuard iso(0);
        EXPECT_EQ(call("StrLen", {SB(a_)}).values, "2");
        // The mode is still 0 here, so a length of 1 shows that a default set by hand wins over
        // the mode.
        string_set_default_encoding(ENCODING_UTF8);
        EXPECT_EQ(call("StrLen", {SB(a_)}).values, "1");
    }
    string_set_default_encoding(ENCODING_ISO8859_1);
    EXPECT_EQ(call("StrLen", {SB(a_)}).values, "2");
    EXPECT_EQ(call("StrLen", {SB("\xC3")}).values, "1"); // no UTF-8 check
    // -1 is neither encoding and drops the choice made above. The setter takes no VM state, so the
    // choice is not tied to this test's engine.
    string_set_default_encoding(-1);

    EXPECT_EQ(call("FindStr", {SB("HELLO"), SB("ell")}).values, "-1");
    // The empty string means the command returned no results. From here on, a search without a
    // case flag ignores case.
    EXPECT_EQ(call("IgnoreCase", {N(1)}).values, "");
    EXPECT_EQ(call("FindStr", {SB("HELLO"), SB("ell")}).values, "1");
    EXPECT_EQ(call("CountStr", {SB("aA"), SB("a")}).values, "2");
    EXPECT_EQ(call("StartsWith", {SB("Hello"), SB("hE")}).values, "1");
    // A flag given in the call wins over IgnoreCase: 1 still searches exactly.
    EXPECT_EQ(call("FindStr", {SB("HELLO"), SB("ell"), N(1)}).values, "-1");
    EXPECT_EQ(call("IgnoreCase", {B(false)}).values, "");
    EXPECT_EQ(call("FindStr", {SB("HELLO"), SB("ell")}).values, "-1");
}

TEST_F(StrLib, CompareStr) {
    // Reduces the result to its sign, as the size of the number is not part of what is checked
    // here.
    auto sign = [&](const std::vector<Arg> &args) {
        Out r = call("CompareStr", args);
        // An error has to leave before std::stod, which would throw on a text such as "E1588".
        if (r.code) return r.values;
        double v = std::stod(r.values);
        return std::string(v < 0 ? "<" : v > 0 ? ">" : "=");
    };
    for (int mode : {0, 1}) {
        ModeGuard m(mode);
        EXPECT_EQ(sign({SB("a"), SB("b")}), "<") << mode;
        EXPECT_EQ(sign({SB("b"), SB("a")}), ">") << mode;
        EXPECT_EQ(sign({SB("abc"), SB("abc")}), "=") << mode;
        EXPECT_EQ(sign({SB("ABC"), SB("abc"), N(0)}), "=") << mode;
        // Which of the two comes first is left open; they must merely differ when case counts.
        EXPECT_NE(sign({SB("ABC"), SB("abc"), N(1)}), "=") << mode;
    }
    // enc chooses only the check of the arguments
    EXPECT_EQ(sign({SB("\xC3"), SB("a"), N(1), U}), "E1588");
    EXPECT_NE(sign({SB("\xC3"), SB("a"), N(1), I}), "E1588");
}

TEST_F(StrLib, ToStringOfEveryType) {
    // Numbers show at most 14 significant digits: 123456789012345 has 15 and loses its last one,
    // and 1e15 switches to an exponent.
    run({
        {"ToString", {NIL}, "'Nil'"},
        {"ToString", {B(true)}, "'true'"},
        {"ToString", {B(false)}, "'false'"},
        {"ToString", {N(0.1)}, "'0.1'"},
        {"ToString", {N(1e15)}, "'1e+15'"},
        {"ToString", {N(123456789012345)}, "'1.2345678901234e+14'"},
        {"ToString", {SB("a\0b")}, "'a\0b'"s},
    });
    // The address differs from run to run, so just the quote, the type name and the first 0 are
    // compared.
    EXPECT_EQ(call("ToString", {Arg::list({})}).values.substr(0, 9), "'Table: 0");
    EXPECT_EQ(call("ToString", {Arg::function(no_results)}).values.substr(0, 12), "'Function: 0");
    // light userdata, and back to its address
    Out r = call("ToUserData", {N(4096)});
    // The printed form of a result names just the type, so the address itself is checked by
    // calling the VM directly below.
    EXPECT_EQ(r.values, "userdata");
    qmVmState *L = e.state();
    // Calling by hand: push the global's name, swap it for the function, push one argument, then
    // call for one result. The address 4096 must print as 0x1000.
    vm_push_string(L, "tostring");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_pointer(L, reinterpret_cast<void *>(uintptr_t(4096)));
    ASSERT_EQ(vm_protected_call(L, 1, 1, 0), 0);
    EXPECT_STREQ(vm_to_string(L, -1), "UserData: 0x1000");
    vm_set_top(L, 0);
    vm_push_string(L, "tonumber");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_pointer(L, reinterpret_cast<void *>(uintptr_t(4096)));
    ASSERT_EQ(vm_protected_call(L, 1, 1, 0), 0);
    // tonumber turns the pointer back into the same number.
    EXPECT_EQ(vm_to_number(L, -1), 4096);
    vm_set_top(L, 0);
}

int tostring_meta(qmVmState *L) {
    vm_push_string(L, "custom");
    return 1;
}
// Returns a table where a text is due, to provoke the error.
int tostring_meta_table(qmVmState *L) {
    vm_new_table(L);
    return 1;
}

// A table whose metatable has "__tostring" prints through it; one that returns no text fails cleanly.
TEST_F(StrLib, ToStringMetamethod) {
    qmVmState *L = e.state();
    for (qmCommandFunc meta : {tostring_meta, tostring_meta_table}) {
        vm_push_string(L, "tostring");
        vm_get_field(L, VM_GLOBALS_INDEX);
        // The first table is the value to print, the second becomes its metatable.
        vm_new_table(L);
        vm_new_table(L);
        vm_push_string(L, "__tostring");
        vm_push_command(L, meta, 0);
        // The stack now ends in metatable, key and function, so the metatable is at -3. Setting
        // the field takes off key and function, which leaves the metatable on top and the value at
        // -2 for the next call.
        vm_direct_set(L, -3);
        vm_set_metatable(L, -2);
        const int code = vm_protected_call(L, 1, 1, 0);
        if (meta == tostring_meta) {
            ASSERT_EQ(code, 0);
            EXPECT_STREQ(vm_to_string(L, -1), "custom");
        } else {
            // The protected call must hand back this code as a normal return value, so that the
            // loop and the engine can carry on.
            EXPECT_EQ(code, ERR_STRCALLBACK);
        }
        // Clears the result or the error, so each pass starts with an empty stack.
        vm_set_top(L, 0);
    }
}

TEST_F(StrLib, RegisteredAsLowerCaseGlobals) {
    int n = 0;
    // The command table ends with an entry whose name is null.
    for (const qmCommandEntry *c = string_commands; c->name; c++, n++) {
        std::string key = c->name;
        // The cast below keeps bytes above 127 from reaching std::tolower as negative values, for
        // which it is undefined.
        for (char &ch : key)
            ch = char(std::tolower(uint8_t(ch)));
        EXPECT_EQ(e.global(key).type, QM_TFUNCTION) << key;
    }
    // Adding or removing a string command means changing this count too.
    EXPECT_EQ(n, 69);
    // Must stop the test on null, because the next line reads through the pointer.
    ASSERT_NE(library_records(), nullptr);
    EXPECT_STREQ(library_records()->name, "string");
}

} // namespace
