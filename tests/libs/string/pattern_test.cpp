// The pattern matcher in both encodings: classes, sets, quantifiers, anchors, balances, frontiers,
// captures and back-references, every pattern error with its message, the nesting budget, searching,
// iterating and replacing. Subjects and patterns sit in heap blocks of exactly their size, without a NUL,
// so that AddressSanitizer catches any read past either.
#include "charset/text_test_util.h"
#include "libs/string/pattern.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The values are bits, so a case's modes field is tested with c.modes & m: BOTH (3) has the bits
// of ISO (1) and UTF (2) and runs in each encoding with one expected text.
enum Mode { ISO = 1, UTF = 2, BOTH = 3 };

// Describes the match: "start-end:result|result..." with byte offsets, positions as "#n"; "-" for no
// match; "E<code>" for an error.
std::string describe(qmMatchState &ms, const char *s, const char *e) {
    // Both ends are measured from the start of the subject and the second is exclusive: "ll" in
    // "hello" gives 2-4. They are byte offsets in either encoding, so "é" in UTF-8 is 0-2.
    std::string out = std::to_string(s - ms.src_init) + "-" + std::to_string(e - ms.src_init) + ":";
    // A pattern without captures still yields one result, the whole match, which is why "o w" is
    // expected as "4-7:o w".
    for (int i = 0; i < pattern_result_count(&ms); i++) {
        qmCaptureValue v;
        // An error while reading a capture discards the text built so far. The answer then starts
        // with "E", whereas a described match starts with a digit, and iterate relies on that
        // difference.
        if (int err = pattern_get_capture(&ms, i, s, e, &v)) return "E" + std::to_string(err);
        if (i) out += "|";
        // A position capture is shown by its number, not by text. Text is copied by pointer and
        // length, so a NUL inside a match survives, as the "%z" case needs.
        out += v.is_position ? "#" + std::to_string(int(v.position)) : std::string(v.text, v.len);
    }
    return out;
}

std::string find(const std::string &subject, const std::string &pattern, bool utf8, size_t start = 0) {
    // The heap copies must live until the return: the match state is set up on them, and describe
    // still subtracts from src_init and copies text out of them.
    ExactBytes subj(subject), pat(pattern);
    qmMatchState ms;
    pattern_init(&ms, subj.begin(), subj.size, pat.begin(), pat.size, utf8);
    const char *s, *e;
    // Failure and no match arrive by different ways: a nonzero return is the error code, while a
    // zero return with s null means that nothing matched.
    if (int err = pattern_find(&ms, start, true, &s, &e)) return "E" + std::to_string(err);
    return s ? describe(ms, s, e) : "-";
}

// Every match of the iterator, joined by ", ".
std::string iterate(const std::string &subject, const std::string &pattern, bool utf8) {
    ExactBytes subj(subject), pat(pattern);
    qmMatchState ms;
    pattern_init(&ms, subj.begin(), subj.size, pat.begin(), pat.size, utf8);
    std::string out;
    // The position belongs to the caller and is passed by address, so each pattern_next call goes
    // on where the one before stopped.
    size_t pos = 0;
    // An iterator that failed to advance after an empty match would loop forever, so the loop ends
    // after 100 rounds and the comparison then fails. The counter also tells the first match,
    // which gets no separator.
    for (int guard = 0; guard < 100; guard++) {
        const char *s, *e;
        // The code is appended to the matches already found, so a test can see how far the
        // iteration came before it failed.
        if (int err = pattern_next(&ms, &pos, &s, &e)) return out + "E" + std::to_string(err);
        if (!s) break;
        std::string d = describe(ms, s, e);
        if (d[0] == 'E') return out + d;
        if (guard) out += ", ";
        // Drops the "start-end:" prefix. The first colon is the one after the offsets, as these
        // hold digits and a hyphen only, so a colon within the matched text is kept.
        out += d.substr(d.find(':') + 1);
    }
    return out;
}

// Carries the replacement through the untyped context pointer of pattern_replace. It borrows the
// bytes, so their block must outlive the call, and it needs the length because the block has no
// closing NUL.
struct ReplaceCtx {
    const char *repl;
    size_t len;
};

// Callback that pattern_replace runs for a match: it expands the "%" items of the replacement and
// appends to out. A nonzero return ends the replacing and comes back as pattern_replace's own
// error, as "E1582" for "%x" shows.
int replace_with_text(void *ctx, qmMatchState *ms, const char *s, const char *e, std::string *out) {
    auto *r = static_cast<ReplaceCtx *>(ctx);
    return pattern_expand_replacement(ms, s, e, r->repl, r->len, out);
}

// "result/count", or "E<code>".
std::string replace(const std::string &subject, const std::string &pattern, const std::string &repl,
                    bool utf8, long long max = -1) {
    ExactBytes subj(subject), pat(pattern), rep(repl);
    qmMatchState ms;
    pattern_init(&ms, subj.begin(), subj.size, pat.begin(), pat.size, utf8);
    ReplaceCtx ctx{rep.begin(), rep.size};
    std::string out;
    long long count;
    // Negative means no limit. Size plus one is enough, since a subject of n bytes has at most n +
    // 1 places to match: the empty pattern in "abc" matches before each letter and at the end, 4
    // times.
    if (max < 0) max = (long long)subject.size() + 1;
    // The partly built output is dropped on an error; the caller gets the code alone.
    if (int err = pattern_replace(&ms, max, replace_with_text, &ctx, &out, &count))
        return "E" + std::to_string(err);
    return out + "/" + std::to_string(count);
}

// One row of a table: the encodings to run in, the two inputs and the text that find must return.
// The strings end at their first NUL, so subjects that contain one are tested outside the tables.
struct Case {
    int modes;
    const char *subject;
    const char *pattern;
    const char *want;
};

// Runs each row once for each encoding named in its modes. A mismatch is reported and the
// remaining rows still run.
void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases)
        for (int m : {ISO, UTF})
            if (c.modes & m) {
                // The message names the encoding, because a BOTH row runs twice and the values
                // alone would not tell which run failed.
                EXPECT_EQ(find(c.subject, c.pattern, m == UTF), c.want)
                    << (m == UTF ? "UTF-8" : "ISO 8859-1") << " subject \"" << c.subject << "\" pattern \""
                    << c.pattern << "\"";
            }
}

TEST(Pattern, LiteralsQuantifiersAndAnchors) {
    // The leftmost start wins, even with an empty match: "l*" in "hello" stops at 0-0 before
    // reaching "ll". "-" repeats as little as it can, so "a-" alone takes nothing, but "a-b" has
    // to stretch over three letters to reach the b. Likewise "<.->" ends at the first ">" (0-3)
    // and "<.*>" at the last (0-6).
    run_cases({
        {BOTH, "hello world", "o w", "4-7:o w"},
        {BOTH, "hello", "l+", "2-4:ll"},
        {BOTH, "hello", "l*", "0-0:"}, // the empty run at the start
        {BOTH, "hello", "el*o", "1-5:ello"},
        {BOTH, "aaab", "a-b", "0-4:aaab"},
        {BOTH, "aaab", "a-", "0-0:"},
        {BOTH, "<a><b>", "<.->", "0-3:<a>"},
        {BOTH, "<a><b>", "<.*>", "0-6:<a><b>"},
        {BOTH, "color colour", "colou?r", "0-5:color"},
        {BOTH, "colour", "colou?r", "0-6:colour"},
        {BOTH, "xab", "x?ab", "0-3:xab"},
        {BOTH, "abc", "^b", "-"}, // anchored: tried at the start only
        {BOTH, "abc", "^a", "0-1:a"},
        {BOTH, "a^b", "a^b", "0-3:a^b"}, // "^" inside the pattern is a character
        {BOTH, "abc", "c$", "2-3:c"},
        {BOTH, "abc", "b$", "-"},
        {BOTH, "c$x", "c$x", "0-3:c$x"}, // "$" before the end is a character
        {BOTH, "abc", "$", "3-3:"},
        {BOTH, "", "", "0-0:"},
        {BOTH, "", ".*", "0-0:"},
        {BOTH, "", "a", "-"},
        {BOTH, "a.b", "%.", "1-2:."},
        {BOTH, "a%b", "%%", "1-2:%"},
        {BOTH, "a+b", "a%+b", "0-3:a+b"},
        {BOTH, "xxxa", "a", "3-4:a"},
        {BOTH, "xxxaa", "a+", "3-5:aa"},
    });
}

TEST(Pattern, StartPosition) {
    // The search begins at offset 1 and so misses the first "abc", yet the reported 3-6 is still
    // counted from the start of the subject.
    EXPECT_EQ(find("abcabc", "abc", false, 1), "3-6:abc");
    EXPECT_EQ(find("abcabc", "^abc", false, 3), "3-6:abc"); // the anchor ties the match to the start given
    // A start equal to the length is valid and finds the empty match at the end. One byte further
    // gives no match, not an error, even for the empty pattern, which would match anywhere else.
    EXPECT_EQ(find("abc", "$", false, 3), "3-3:");
    EXPECT_EQ(find("abc", "", false, 4), "-");
    EXPECT_EQ(find("äbä", "ä", true, 2), "3-5:ä"); // start is a byte offset
}

TEST(Pattern, ClassesInBothModes) {
    // An upper-case class letter is the complement of the lower-case one: "%D+" skips "123" and
    // takes 3-6. The same letters have different lengths in the two encodings, so "ÄÖÜabc" ends at
    // 3 * 2 + 3 = 9 in UTF-8 and at 6 in ISO 8859-1.
    run_cases({
        {BOTH, "x 12 y", "%d+", "2-4:12"},
        {BOTH, "ab12", "%a+", "0-2:ab"},
        {BOTH, "ab 12", "%s", "2-3: "},
        {BOTH, "aB", "%u", "1-2:B"},
        {BOTH, "aBc", "%l+", "0-1:a"},
        {BOTH, "a.b", "%p", "1-2:."},
        {BOTH, "a\tb", "%c", "1-2:\t"},
        {BOTH, "xyz0Fg", "%x+", "3-5:0F"},
        {BOTH, "a b_c", "%w+", "0-1:a"},
        {BOTH, " \x7f!", "%g", "2-3:!"},
        {BOTH, "123abc", "%D+", "3-6:abc"},
        {BOTH, "  a", "%S", "2-3:a"},
        {BOTH, "ab1", "%A", "2-3:1"},
        {BOTH, "aB", "%L", "1-2:B"},
        {BOTH, "Ab", "%U", "1-2:b"},
        {BOTH, "ab,c", "%P+", "0-2:ab"},
        {BOTH, "aa!", "%W", "2-3:!"},
        {BOTH, "ffz", "%X", "2-3:z"},
        {BOTH, "a\tb", "%C+", "0-1:a"},
        {BOTH, "a\x01", "%z", "-"},
        {BOTH, "a b", "%G", "1-2: "},
        // Letters and other characters of the encodings.
        {UTF, "ÄÖÜabc", "%a+", "0-9:ÄÖÜabc"},
        {ISO,
         "\xC4\xD6\xDC"
         "abc",
         "%a+",
         "0-6:\xC4\xD6\xDC"
         "abc"},
        {UTF, "aÄ", "%u", "1-3:Ä"},
        {ISO, "a\xC4", "%u", "1-2:\xC4"},
        {UTF, "xé", "%l", "0-1:x"},
        {ISO, "X\xB5", "%l", "1-2:\xB5"},
        {UTF, "x¡", "%p", "1-3:¡"}, // U+00A1 is punctuation
        {ISO, "x\xA1", "%p", "-"},  // above 127: in no POSIX class
        {UTF, "x\u00A0", "%s", "1-3:\u00A0"},
        {ISO, "x\xA0", "%s", "-"},
        {UTF, "gＡ", "%x", "1-4:Ａ"}, // fullwidth A
        {UTF, "x٣", "%d", "1-3:٣"},   // Arabic-Indic three
        {ISO, "x\xA0", "%c", "-"},
        {UTF, "x\u0085", "%c", "1-3:\u0085"},
        {UTF, "aéb", "%W", "-"},
        {ISO,
         "a\xE9"
         "b",
         "%W", "-"},
        // A non-letter after "%" is that character; with UTF-8 a whole one.
        {UTF, "aÄb", "%Ä", "1-3:Ä"},
        {UTF, "aäb", "%Ä", "-"},
    });
    for (bool utf8 : {false, true}) {
        // The explicit length 5 keeps the embedded NUL, where a plain literal would end after
        // "ab". The expected text is 5 bytes too: "2-3:" and the NUL itself.
        EXPECT_EQ(find(std::string("ab\0cd", 5), "%z", utf8), std::string("2-3:\0", 5));
        // The run from offset 0 covers "ab" and meets the NUL instead of the end, so "$" fails
        // there and the search moves on until "cd" at 3-5 fits.
        EXPECT_EQ(find(std::string("ab\0cd", 5), "%Z+$", utf8), "3-5:cd");
    }
}

TEST(Pattern, DotAndLiteralsStepOverWholeCharacters) {
    // "é" is two bytes, C3 A9. In UTF-8 the dot takes both; in ISO 8859-1 it takes C3 alone, so
    // "aéb" needs two dots between a and b. Quantifiers must also repeat whole characters: "é+"
    // over three of them ends at 6, and "€?€" uses 3 bytes for each sign.
    run_cases({
        {UTF, "é", ".", "0-2:é"},
        {ISO, "é", ".", "0-1:\xC3"},
        {UTF, "aéb", "a.b", "0-4:aéb"},
        {ISO, "aéb", "a.b", "-"},
        {ISO, "aéb", "a..b", "0-4:aéb"},
        {UTF, "éééx", "é+", "0-6:ééé"},
        {UTF, "aéé", "aé-$", "0-5:aéé"},
        {UTF, "€€", "€?€", "0-6:€€"},
        {UTF, "x😀y", "x.y", "0-6:x😀y"},
        {UTF, "é😀", ".*", "0-6:é😀"},
        {UTF, "ab😀", ".-$", "0-6:ab😀"},
    });
}

TEST(Pattern, Sets) {
    // Position decides what a special character means in a set: "]" right after "[" or "[^" is a
    // member, "-" at the end is a plain hyphen, and "^" anywhere but first is itself. UTF-8 ranges
    // compare code points, so ñ (U+00F1) lies in "[à-ÿ]" (U+00E0 to U+00FF).
    run_cases({
        {BOTH, "x-5", "[%d-]+", "1-3:-5"},
        {BOTH, "a]b", "[]]", "1-2:]"},
        {BOTH, "a]b", "[]a]+", "0-2:a]"},
        {BOTH, "]x", "[^]]", "1-2:x"},
        {BOTH, "abc", "[^a]+", "1-3:bc"},
        {BOTH, "a^b", "[b^]+", "1-3:^b"},
        {BOTH, "hello", "[a-f]", "1-2:e"},
        {BOTH, "-a", "[a-]+", "0-2:-a"},
        {BOTH, "_x1 y", "[%a_]+", "0-2:_x"},
        {BOTH, "a]b", "[%]]", "1-2:]"},
        {BOTH, "a%b", "[%%]", "1-2:%"},
        {BOTH, "x5Q", "[%dQ]+", "1-3:5Q"},
        {BOTH, "ab5", "[^%a]", "2-3:5"},
        {BOTH, "b-", "[a-c-]+", "0-2:b-"},
        {UTF, "xéy", "[éa]", "1-3:é"},
        {UTF, "aña", "[à-ÿ]", "1-3:ñ"},
        {UTF, "Ωω", "[Α-Ω]+", "0-2:Ω"},
        {UTF, "éa", "[^é]", "2-3:a"},
        {ISO,
         "\xE9"
         "a",
         "[\xE0-\xFF]", "0-1:\xE9"},
        {UTF, "xÄ", "[%u]", "1-3:Ä"},
    });
}

TEST(Pattern, BalancesAndFrontiers) {
    // "%b()" counts depth: in "a(b(c)d)e" it rises to 1 at offset 1 and 2 at 3, falls to 1 at 5
    // and 0 at 7, so the match is 1-8. With equal delimiters the second one closes. "%f[set]" is
    // an empty match where the character before is outside the set and the current one inside;
    // before the start, 0 is taken, hence "%f[^%z]" matches at 0.
    run_cases({
        {BOTH, "a(b(c)d)e", "%b()", "1-8:(b(c)d)"},
        {BOTH, "a(b", "%b()", "-"},
        {BOTH, "x'a'b'", "%b''", "1-4:'a'"},
        {BOTH, "f(a(b)c)(d)", "%b()%b()", "1-11:(a(b)c)(d)"},
        {UTF, "x«a«b»c»y", "%b«»", "1-12:«a«b»c»"},
        {BOTH, "THE (quick) fox", "%f[%a]%a+", "0-3:THE"},
        {BOTH, "ab", "%f[%z]", "2-2:"}, // at the end the current character counts as 0
        {BOTH, "abc", "%f[%l]", "0-0:"},
        {BOTH, "12ab", "%f[%a]", "2-2:"},
        {BOTH, "ab", "%f[^%z]", "0-0:"},
        {UTF, "aé", "%f[%W]", "3-3:"}, // é is a letter in UTF-8
        {ISO, "aé", "%f[%W]", "2-2:"}, // its second byte is no letter in ISO 8859-1
        {UTF, "éa", "%f[a]a", "2-3:a"},
    });
    // The frontier consumes nothing, so the results hold the words alone, without the comma or the
    // spaces before them.
    EXPECT_EQ(iterate("hello, big world", "%f[%w]%w+", false), "hello, big, world");
    EXPECT_EQ(iterate("éa bé", "%f[%a]%a+", true), "éa, bé");
}

TEST(Pattern, CapturesAndBackReferences) {
    // Captures are numbered by their opening parenthesis, so "((a)(b))" gives ab, a, b. Positions
    // count from 1, one more than the offset: "()ll()" matches at 2-4 and reports #3 and #5.
    // Before the x in "ÄÖx" lie two characters or four bytes, hence #3 in UTF-8 and #5 in ISO
    // 8859-1.
    run_cases({
        {BOTH, "hello world", "(%a+) (%a+)", "0-11:hello|world"},
        {BOTH, "hello", "()ll()", "2-4:#3|#5"},
        {BOTH, "abcd", "((a)(b))", "0-2:ab|a|b"},
        {BOTH, "abc", "a()", "0-1:#2"},
        {BOTH, "x=1", "(%w+)=(%w*)", "0-3:x|1"},
        {BOTH, "x=", "(%w+)=(%w*)", "0-2:x|"},
        {BOTH, "the the cat", "(%a+) %1", "0-7:the"},
        {BOTH, "x ab ab", "(%a+) %1", "2-7:ab"},
        {BOTH, "abc abd", "(%a+) %1$", "-"},
        {BOTH, "aa", "()a%1", "-"}, // a position capture has no text to repeat
        {BOTH, "\"hi\" 'x'", "([\"'])(.-)%1", "0-4:\"|hi"},
        // Position captures count characters with UTF-8 and bytes with ISO 8859-1.
        {UTF, "ÄÖx", "()", "0-0:#1"},
        {UTF, "ÄÖx", "()x", "4-5:#3"},
        {ISO, "ÄÖx", "()x", "4-5:#5"},
        {ISO, "\xC4\xD6x", "()x", "2-3:#3"},
        {UTF, "éé", "é()é()", "0-4:#2|#3"},
    });
}

// Every pattern error, raised when the search reaches the faulty item, with the message scripts see.
TEST(Pattern, ErrorsAndTheirMessages) {
    // The text is null in rows whose code already had its message compared in an earlier row. "[]"
    // is an open set because its "]" counts as a member, and "[%]" because the "%" escapes it. In
    // a pattern "%0" is invalid, although in a replacement it stands for the whole match.
    struct {
        const char *subject, *pattern;
        int code;
        const char *text;
    } cases[] = {
        {"a", "%0", 1461, "Invalid capture index!"},
        {"a", "%1", 1461, nullptr},
        {"aa", "(a%1)", 1461, nullptr}, // the capture is still open
        {"a", "a)", 1462, "Invalid pattern capture!"},
        {"a", "%", 1463, "Malformed pattern (ends with '%')!"},
        {"a", "a%", 1463, nullptr},
        {"a", "[a", 1464, "Malformed pattern (missing ']')!"},
        {"a", "[", 1464, nullptr},
        {"a", "[]", 1464, nullptr},
        {"a", "[^]", 1464, nullptr},
        {"a", "[%]", 1464, nullptr},
        {"a", "[a%", 1464, nullptr},
        {"a", "%f[a", 1464, nullptr},
        {"a", "%b", 1465, "Unbalanced pattern!"},
        {"a", "%b(", 1465, nullptr},
        {"a", "(((((((((((((((((((((((((((((((((", 1466, "Too many captures!"}, // 33
        {"a", "%f", 1467, "Missing '[' after '%f' in pattern!"},
        {"a", "%fa", 1467, nullptr},
        {"a", "(a", 1468, "Unfinished capture!"},
        {"a", "()(", 1468, nullptr},
    };
    for (const auto &c : cases) {
        for (bool utf8 : {false, true})
            EXPECT_EQ(find(c.subject, c.pattern, utf8), "E" + std::to_string(c.code))
                << "pattern \"" << c.pattern << "\" utf8 " << utf8;
        if (c.text) {
            char buf[200];
            get_error_text(c.code, buf, sizeof buf);
            EXPECT_STREQ(buf, c.text);
        }
    }
    // These two codes have no row above: 1581 needs a far longer pattern and 1582 comes from a
    // replacement string, so their messages are looked up directly.
    char buf[200];
    get_error_text(1581, buf, sizeof buf);
    EXPECT_STREQ(buf, "Pattern is too complex!");
    get_error_text(1582, buf, sizeof buf);
    EXPECT_STREQ(buf, "Invalid use of escape character in replacement string!");
    // An error is raised only where matching reaches the item, as it is read, not compiled.
    EXPECT_EQ(find("xyz", "a%", false), "-");
    // 32 captures are allowed.
    std::string subject(32, 'a'), pattern;
    // Each group takes one letter, so 32 groups use up the 32-letter subject. Comparing the first
    // 7 characters, "0-32:a|", is enough to show that the whole subject matched and captures were
    // returned.
    for (int i = 0; i < 32; i++)
        pattern += "(a)";
    EXPECT_EQ(find(subject, pattern, true).substr(0, 7), "0-32:a|");
}

TEST(Pattern, NestingBudget) {
    std::string subject(400, 'a'), pattern;
    // Each "a?" that takes its letter costs a level of nesting. The subject has 400 letters, more
    // than the pattern can use, so the pattern's length alone decides the result.
    for (int i = 0; i < 199; i++)
        pattern += "a?";
    for (bool utf8 : {false, true}) {
        EXPECT_EQ(find(subject, pattern, utf8), "0-199:" + std::string(199, 'a')) << utf8;
        // One item more, 200 in all, crosses the limit. The error ends the search; it does not
        // count as a failed attempt to be retried from the next start.
        EXPECT_EQ(find(subject, pattern + "a?", utf8), "E1581") << utf8;
    }
    // Deep patterns of every recursive kind end with the error, never with a stack overflow.
    std::string minimal, greedy;
    // A minimal repetition first tries to take nothing and hands over to the rest of the pattern,
    // so these 5000 items would nest 5000 deep without consuming a single letter.
    for (int i = 0; i < 5000; i++)
        minimal += "a-";
    EXPECT_EQ(find(subject, minimal + "b", false), "E1581");
    for (int i = 0; i < 250; i++)
        greedy += "a*";
    EXPECT_EQ(find(subject, greedy, true), "E1581");
    // Long flat patterns and subjects need no depth.
    std::string big(100000, 'x');
    // A run of one repeated item and a row of plain characters must be handled by looping. If
    // either cost a level per character, 100000 of them would end in error 1581.
    EXPECT_EQ(find(big + "y", "x*y", false), "0-100001:" + big + "y");
    // The size is the 9 characters of "0-100000:" plus the 100000 matched letters.
    EXPECT_EQ(find(big, big, true).size(), 100009u);
}

TEST(Pattern, StepLimitOfTheFuzzTargets) {
    // There is no b to find, so the six stars try every way of sharing out the letters: from the
    // first start alone there are 1,947,792 ways to give six runs a total of at most 30.
    ExactBytes subj(std::string(30, 'a')), pat(std::string("a*a*a*a*a*a*b"));
    qmMatchState ms;
    pattern_init(&ms, subj.begin(), subj.size, pat.begin(), pat.size, false);
    // Set on this one state after pattern_init. Running out of steps gives the same code as
    // nesting too deeply, so callers need to handle one error for both.
    ms.steps_left = 1000;
    const char *s, *e;
    EXPECT_EQ(pattern_find(&ms, 0, true, &s, &e), 1581);
}

TEST(Pattern, Iteration) {
    EXPECT_EQ(iterate("one two  three", "%a+", false), "one, two, three");
    EXPECT_EQ(iterate("key=val, k2=v2", "(%w+)=(%w+)", false), "key|val, k2|v2");
    // Four empty matches, one before each letter and one at the end, joined by three separators.
    EXPECT_EQ(iterate("abc", "", false), ", , , ");
    EXPECT_EQ(iterate("abc", "()", false), "#1, #2, #3, #4");
    EXPECT_EQ(iterate("a^b", "^b", false), "^b"); // no anchor in iteration
    EXPECT_EQ(iterate("abc", "x*", true), ", , , ");
    // After an empty match the iterator steps over a whole UTF-8 character.
    EXPECT_EQ(iterate("äb€", "()", true), "#1, #2, #3, #4");
    EXPECT_EQ(iterate("äb€", ".", true), "ä, b, €");
    // In ISO 8859-1 the same "ä" counts as two characters, so "äb" has three of them and four
    // places to match.
    EXPECT_EQ(iterate("äb", "()", false), "#1, #2, #3, #4");
    // The very first call fails, so nothing precedes the code.
    EXPECT_EQ(iterate("ab", "(", false), "E1468");
}

TEST(Pattern, Replace) {
    // For "l*" in "hello" the empty run is replaced before h and before e, then "ll", then the
    // empty runs before o and at the end: x h x e x x o x, 5 replacements. An anchored pattern is
    // tried at the start alone, so "^a" changes one letter of "aaa". A max of 0 returns the
    // subject unchanged.
    struct {
        int modes;
        const char *subject, *pattern, *repl;
        long long max;
        const char *want;
    } cases[] = {
        {BOTH, "hello world", "(%w+)", "<%1>", -1, "<hello> <world>/2"},
        {BOTH, "hello world", "%w+", "%0 %0", -1, "hello hello world world/2"},
        {BOTH, "abc", "%w", "%1", -1, "abc/3"}, // %1 without captures: the whole match
        {BOTH, "abc", "", "-", -1, "-a-b-c-/4"},
        {BOTH, "hello", "l*", "x", -1, "xhxexxox/5"}, // an empty match right after "ll" counts too
        {BOTH, "abc", "^a", "x", -1, "xbc/1"},
        {BOTH, "aaa", "^a", "x", -1, "xaa/1"},
        {BOTH, "aaa", "^", "x", -1, "xaaa/1"},
        {BOTH, "aaa", "a", "b", 2, "bba/2"},
        {BOTH, "aaa", "a", "b", 0, "aaa/0"},
        {BOTH, "abc", "x", "y", -1, "abc/0"},
        {BOTH, "", "", "x", -1, "x/1"},
        {BOTH, "abc", "()b", "%1", -1, "a2c/1"},
        {BOTH, "a%b", "%%", "%%%%", -1, "a%%b/1"},
        {BOTH, "abc", "(b)", "%2", -1, "E1461"},
        {BOTH, "abc", "b", "%x", -1, "E1582"},
        {BOTH, "abc", "b", "x%", -1, "E1582"},
        {BOTH, "abc", "x", "%x", -1, "abc/0"}, // the replacement is read only for a match
        {BOTH, "abc", "[", "x", -1, "E1464"},
        {UTF, "äbç", ".", "[%0]", -1, "[ä][b][ç]/3"},
        {UTF, "äx", "x", "y", -1, "äy/1"},
        {UTF, "äb", "", "-", -1, "-ä-b-/3"},
        {UTF, "äöü", "ö", "o", -1, "äoü/1"},
        {ISO, "äb", "", "-", -1, "-\xC3-\xA4-b-/4"},
        {UTF, "ÄÖx", "()x", "%1", -1, "ÄÖ3/1"},
    };
    for (const auto &c : cases)
        for (int m : {ISO, UTF})
            if (c.modes & m) {
                // A max of -1 goes through as it is; replace turns it into its limit.
                EXPECT_EQ(replace(c.subject, c.pattern, c.repl, m == UTF, c.max), c.want)
                    << c.subject << " / " << c.pattern << " / " << c.repl << (m == UTF ? " UTF-8" : " ISO");
            }
}

TEST(Pattern, CharacterIndexes) {
    ExactBytes subj(std::string("aé€😀b"));
    qmMatchState ms;
    // No matching is done here, so the pattern is empty; the state is needed for its subject and
    // encoding.
    pattern_init(&ms, subj.begin(), subj.size, "", 0, true);
    const char *b = subj.begin();
    // The characters start at bytes 0, 1, 3, 6 and 10, and the subject ends at 11. Indexes count
    // from 0 here, so the b at byte 10 is number 4, while a position capture there would report 5.
    EXPECT_EQ(pattern_char_index(&ms, b + 10), 4u);
    EXPECT_EQ(pattern_char_index(&ms, b + 3), 2u); // going back counts again from the start
    EXPECT_EQ(pattern_char_index(&ms, b + 11), 5u);
    EXPECT_EQ(pattern_char_len(&ms, b + 6), 4u);
    // At the end of the subject the length is 0, and no byte may be read to find that out, as the
    // block ends there.
    EXPECT_EQ(pattern_char_len(&ms, b + 11), 0u);
}

} // namespace
