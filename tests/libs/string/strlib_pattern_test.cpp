// The string commands that run the pattern matcher and the evaluator, and the table images: positions
// and captures of PatternFindStrDirect and PatternFindStrShort, the iterator of PatternFindStr,
// PatternReplaceStr with strings, tables, commands and script functions, every pattern error with its
// text, Eval with its options and script variables, SerializeTable and DeserializeTable.
#include "strlib_test_util.h"

#include "charset/text_test_util.h"

using namespace strlib_test;
using namespace std::string_literals;

namespace {

// The bytes of the UTF-8 letters are spelled out, so the tests don't depend on the encoding of the
// source. As separate literals they also end their hex escapes: in a_ "b" the b is not read as
// another hex digit.
#define a_ "\xC3\xA4"
#define o_ "\xC3\xB6"
#define u_ "\xC3\xBC"
#define A_ "\xC3\x84"

// Values for the encoding argument of the pattern commands: 1 selects UTF-8 and 0 ISO 8859-1. The
// same search for ö in "äöü" gives 1, 1 with the first and 2, 3 with the second.
const Value U = N(1), I = N(0);

TEST_F(StrLib, PatternFindDirectAndShort) {
    // PatternFindStrDirect returns the first and last position, counted from 0 and both inclusive,
    // so "o w" is 4, 6. An empty match ends one before its start: "$" gives 5, 4. Captures follow,
    // and a position capture still counts from 1. The start argument counts characters of the
    // encoding. A start beyond the text is an error for PatternFindStrDirect, while
    // PatternFindStrShort returns -1; a negative one is an error for both.
    run({
        {"PatternFindStrDirect", {SB("hello world"), SB("o w")}, "4, 6"}, // positions only
        {"PatternFindStrDirect", {SB("hello"), SB("(l+)(o)")}, "2, 4, 'll', 'o'"},
        {"PatternFindStrDirect", {SB("hello"), SB("x")}, "-1"},
        {"PatternFindStrDirect", {SB("hello"), SB("l"), N(3)}, "3, 3"},
        {"PatternFindStrDirect", {SB("hello"), SB("$"), N(5)}, "5, 4"},
        {"PatternFindStrDirect", {SB("hello"), SB("l"), N(-1)}, "E1055"},
        {"PatternFindStrDirect", {SB("hello"), SB("l"), N(6)}, "E1055"},
        {"PatternFindStrDirect", {SB("xab"), SB("^ab")}, "-1"},
        {"PatternFindStrDirect", {SB("abx"), SB("^ab")}, "0, 1"},
        {"PatternFindStrDirect", {SB("x^ab"), SB("%^a")}, "1, 2"},
        {"PatternFindStrDirect", {SB(a_ o_ u_), SB(o_), N(0), U}, "1, 1"},
        {"PatternFindStrDirect", {SB("a" a_ o_ u_), SB(a_ "+" o_), N(0), U}, "1, 2"},
        {"PatternFindStrDirect", {SB(a_ o_ u_), SB("()" u_), N(0), U}, "2, 2, 3"},
        {"PatternFindStrDirect", {SB(a_ o_ u_), SB(o_), N(0), I}, "2, 3"},
        {"PatternFindStrDirect", {SB(a_ o_ u_), SB("%a+"), N(1), U}, "1, 2"},
        {"PatternFindStrDirect", {SB("\xE4\xF6\xFC"), SB("%a+"), N(1), I}, "1, 2"},
        {"PatternFindStrDirect", {SB("\xE4"), SB("."), N(0), U}, "E1588"},
        {"PatternFindStrShort", {SB("key=val"), SB("(%w+)=(%w+)")}, "'key', 'val'"},
        {"PatternFindStrShort", {SB("abc"), SB("b")}, "'b'"},
        {"PatternFindStrShort", {SB("abc"), SB("x")}, "-1"},
        {"PatternFindStrShort", {SB("abcb"), SB("b"), N(2)}, "'b'"},
        {"PatternFindStrShort", {SB("abc"), SB("b"), N(5)}, "-1"},
        {"PatternFindStrShort", {SB("abc"), SB("b"), N(-1)}, "E1055"},
        {"PatternFindStrShort", {SB("a(b(c)d)e"), SB("%b()")}, "'(b(c)d)'"},
        {"PatternFindStrShort", {SB("THE (quick) fox"), SB("%f[%a]%a+"), N(4)}, "'quick'"},
        {"PatternFindStrShort", {SB("say hello hello"), SB("(%a+) %1")}, "'hello'"},
        {"PatternFindStrShort", {SB(A_ "BC"), SB("%u+"), N(0), U}, "'" A_ "BC'"},
    });
}

TEST_F(StrLib, PatternErrors) {
    struct Err {
        const char *pattern;
        int code;
        const char *text;
    };
    // Each pattern fails on the first item that the one-letter subject "a" lets it reach, so one
    // subject serves them all. The row of parentheses has 33, one more than the 32 captures
    // allowed.
    const Err errs[] = {
        {"%", 1463, "Malformed pattern (ends with '%')!"},
        {"[a", 1464, "Malformed pattern (missing ']')!"},
        {"%b(", 1465, "Unbalanced pattern!"},
        {"(((((((((((((((((((((((((((((((((", 1466, "Too many captures!"},
        {"%f", 1467, "Missing '[' after '%f' in pattern!"},
        {"%1", 1461, "Invalid capture index!"},
        {")", 1462, "Invalid pattern capture!"},
        {"(a", 1468, "Unfinished capture!"},
    };
    for (const Err &c : errs) {
        for (const Value &enc : {U, I}) {
            for (const char *cmd : {"PatternFindStrDirect", "PatternFindStrShort"}) {
                Out r = call(cmd, {SB("a"), S(c.pattern), N(0), enc});
                EXPECT_EQ(r.code, c.code) << cmd << " " << c.pattern;
                EXPECT_EQ(r.text, c.text) << c.pattern;
            }
            // The replacement "%1" is valid even without captures, so the code returned can come
            // from the pattern alone.
            EXPECT_EQ(call("PatternReplaceStr", {SB("a"), S(c.pattern), SB("%1"), N(5), enc}).code, c.code)
                << c.pattern;
        }
    }
    std::string pattern;
    // 201 optional items, each able to take a letter of the 300, nest deeper than the matcher
    // allows. The command must pass this error on with its text like the others.
    for (int i = 0; i < 201; i++)
        pattern += "a?";
    Out r = call("PatternFindStrShort", {S(std::string(300, 'a')), S(pattern)});
    EXPECT_EQ(r.code, 1581);
    EXPECT_EQ(r.text, "Pattern is too complex!");
}

// Every match of PatternFindStr's iterator, each as [results], or E<code> where a call failed.
std::string iterate(qmh::Engine &e, const std::vector<Arg> &args) {
    qmVmState *L = e.state();
    // Makes room for the command, its arguments and a few values more before anything is pushed.
    vm_check_stack(L, int(args.size()) + 4);
    // The command is looked up under its lower-case name. The key goes on the stack first, the
    // lookup puts the command in its place, and the arguments must follow it for the call.
    vm_push_string(L, "patternfindstr");
    vm_get_field(L, VM_GLOBALS_INDEX);
    for (const Arg &a : args)
        push_arg(e, a);
    std::string out;
    // The call leaves one value, the iterator function, in slot 1, and the loop below depends on
    // finding it there. On failure the stack is emptied, so the next call in the same test starts
    // clean.
    if (int code = vm_protected_call(L, int(args.size()), 1, 0)) {
        vm_set_top(L, 0);
        return "E" + std::to_string(code);
    }
    // Bounds the loop, so an iterator that stops advancing fails the comparison and doesn't hang
    // the test.
    for (int guard = 0; guard < 100; guard++) {
        // A call uses up the function it runs, so a copy is called and the iterator itself stays
        // in slot 1 for the next round.
        vm_push_copy(L, 1);
        // The result count -1 keeps everything the iterator returns, since the number depends on
        // the captures of the pattern.
        if (int code = vm_protected_call(L, 0, -1, 0)) {
            out += "E" + std::to_string(code);
            break;
        }
        // All that lies above the iterator is a result. The iteration ends when a call returns no
        // values, not when it returns an empty string, which is a valid match.
        const int n = vm_get_top(L) - 1;
        if (n == 0) break;
        out += "[";
        for (int i = 2; i <= vm_get_top(L); i++)
            out += (i > 2 ? " " : "") + render_value(L, i);
        out += "]";
        // Removes the results but keeps the iterator; leftover values would be counted as results
        // of the next round.
        vm_set_top(L, 1);
    }
    vm_set_top(L, 0);
    return out;
}

TEST_F(StrLib, PatternFindIterator) {
    EXPECT_EQ(iterate(e, {SB("one two  three"), SB("%a+")}), "['one']['two']['three']");
    EXPECT_EQ(iterate(e, {SB("k=v, x=y"), SB("(%w+)=(%w+)")}), "['k' 'v']['x' 'y']");
    // The empty run matches before a, before b and at the end, so two letters give three results.
    EXPECT_EQ(iterate(e, {SB("ab"), SB("x*")}), "['']['']['']");
    // the iterator takes a leading "^" literally
    EXPECT_EQ(iterate(e, {SB("a^b^"), SB("^.?")}), "['^b']['^']");
    // "äxö" has three characters in five bytes, so the position captures run to 3 or to 5,
    // depending on the encoding argument.
    EXPECT_EQ(iterate(e, {SB(a_ "x" o_), SB("()."), U}), "[1][2][3]");
    EXPECT_EQ(iterate(e, {SB(a_ "x" o_), SB("()."), I}), "[1][2][3][4][5]");
    EXPECT_EQ(iterate(e, {SB(a_ o_), SB("x*"), U}), "['']['']['']");
    EXPECT_EQ(iterate(e, {SB("abc"), SB("[a")}), "E1464");
    // E4 alone is not a complete UTF-8 character, so the subject is refused and not matched byte
    // by byte.
    EXPECT_EQ(iterate(e, {SB("\xE4"), SB("."), U}), "E1588");
}

// Shows which arguments a replacement function gets: it joins them with "|", so "a=1" with two
// captures becomes "<a|1>". Like the commands below, it pushes its result and returns the number
// of values pushed.
int wrap_command(qmVmState *L) {
    std::string s = "<";
    for (int i = 1; i <= vm_get_top(L); i++)
        s += std::string(vm_to_string(L, i)) + (i < vm_get_top(L) ? "|" : "");
    s += ">";
    vm_push_string(L, s.c_str());
    return 1;
}
// A nil result keeps the matched text, but the match still counts: "ab" stays as it is with 2
// replacements.
int keep_command(qmVmState *L) {
    vm_push_nil(L);
    return 1;
}
// False has the same effect as nil.
int false_command(qmVmState *L) {
    vm_push_boolean(L, 0);
    return 1;
}
// Zero is a value, not a refusal: it is converted to text, so "ab" becomes "00".
int number_command(qmVmState *L) {
    vm_push_number(L, 0);
    return 1;
}
// A table can't be turned into replacement text, which must end in error 1583.
int table_command(qmVmState *L) {
    vm_new_table(L);
    return 1;
}
// Returns an error code in place of a result count; PatternReplaceStr must hand it on to its
// caller as E1055.
int failing_command(qmVmState *) {
    return ERR_WRONGUSAGE;
}

TEST_F(StrLib, PatternReplace) {
    // Covers each outcome of a table lookup with the match as key: a gives a string, b a number
    // that becomes text, c gives false and d has no entry. The last two keep their letter, so
    // "abcd" becomes "12cd", and all 4 matches count.
    const Arg map = Arg::table({{"a", SB("1")}, {"b", N(2)}, {"c", B(false)}});
    // The fourth argument limits the number of replacements, and 0 leaves the text alone. Without
    // captures "%1" means the whole match, so "%1%%" turns b into "b%". A faulty replacement such
    // as "%x" goes unnoticed when nothing matches. The replacement may be a string, number, table
    // or function; true and nil are refused.
    run({
        {"PatternReplaceStr", {SB("hello world"), SB("o"), SB("0")}, "'hell0 w0rld', 2"},
        {"PatternReplaceStr", {SB("hello world"), SB("o"), SB("0"), N(1)}, "'hell0 world', 1"},
        {"PatternReplaceStr", {SB("hello world"), SB("o"), SB("0"), N(0)}, "'hello world', 0"},
        {"PatternReplaceStr", {SB("abc"), SB("%w"), SB("%0%0")}, "'aabbcc', 3"},
        {"PatternReplaceStr", {SB("abc"), SB("(b)"), SB("[%1]")}, "'a[b]c', 1"},
        {"PatternReplaceStr", {SB("abc"), SB("b"), SB("%1%%")}, "'ab%c', 1"},
        {"PatternReplaceStr", {SB("abc"), SB("()b"), SB("%1")}, "'a2c', 1"},
        {"PatternReplaceStr", {SB("abc"), SB("b"), SB("%2")}, "E1461"},
        {"PatternReplaceStr", {SB("abc"), SB("b"), SB("%x")}, "E1582"},
        {"PatternReplaceStr", {SB("abc"), SB("b"), SB("%")}, "E1582"},
        {"PatternReplaceStr", {SB("abc"), SB("x"), SB("%x")}, "'abc', 0"},
        {"PatternReplaceStr", {SB("abc"), SB("^a"), SB("X")}, "'Xbc', 1"},
        {"PatternReplaceStr", {SB("aaa"), SB("^a"), SB("X")}, "'Xaa', 1"},
        {"PatternReplaceStr", {SB("abc"), SB(""), SB("-")}, "'-a-b-c-', 4"},
        {"PatternReplaceStr", {SB(a_ o_ u_), SB("."), SB("<%0>"), N(10), U}, "'<" a_ "><" o_ "><" u_ ">', 3"},
        {"PatternReplaceStr", {SB(a_ o_), SB(""), SB("-"), N(10), U}, "'-" a_ "-" o_ "-', 3"},
        {"PatternReplaceStr", {SB("\xE4\xF6"), SB("."), SB("<%0>"), N(10), I}, "'<\xE4><\xF6>', 2"},
        {"PatternReplaceStr", {SB("a1b22"), SB("%d+"), N(7)}, "'a7b7', 2"},
        {"PatternReplaceStr", {SB("abcd"), SB("%w"), map}, "'12cd', 4"},
        {"PatternReplaceStr",
         {SB("a=1, b=2"), SB("(%w+)=(%w+)"), Arg::function(wrap_command)},
         "'<a|1>, <b|2>', 2"},
        {"PatternReplaceStr", {SB("ab"), SB("%w"), Arg::function(keep_command)}, "'ab', 2"},
        {"PatternReplaceStr", {SB("ab"), SB("%w"), Arg::function(false_command)}, "'ab', 2"},
        {"PatternReplaceStr", {SB("ab"), SB("%w"), Arg::function(number_command)}, "'00', 2"},
        {"PatternReplaceStr", {SB("ab"), SB("%w"), Arg::function(table_command)}, "E1583"},
        {"PatternReplaceStr", {SB("ab"), SB("%w"), Arg::function(failing_command)}, "E1055"},
        {"PatternReplaceStr", {SB("ab"), SB("%w"), B(true)}, "E1055"},
        {"PatternReplaceStr", {SB("ab"), SB("%w"), NIL}, "E1055"},
    });
}

// A replacement function written as script code.
TEST_F(StrLib, PatternReplaceWithScriptFunction) {
    // The counts in CALL and RETURN are one more than the number of values: CALL r0, 4, 3 passes
    // the three arguments in r1 to r3 and keeps two results, the text and the count. The inner
    // function joins its argument to a copy of itself, so the two runs of "a-bc" become "aa" and
    // "bcbc".
    qmh::Result r = e.run(R"(
.function main
    GLOBAL_GET  r0, "patternreplacestr"
    LOADCONST   r1, "a-bc"
    LOADCONST   r2, "%w+"
    MAKECLOSURE r3, twice
    CALL        r0, 4, 3
    RETURN      r0, 3, 0
    .function twice
        .params 1
        COPY    r1, r0
        JOIN    r2, r0, r1
        RETURN  r2, 2, 0
    .end
.end
)");
    // Stops here when the script failed, as there would be no values to compare.
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (std::vector<Value>{S("aa-bcbc"), N(2)}));
}

TEST_F(StrLib, Format) {
    // Longer than any width that fits in two digits, so it shows that a width pads but does not
    // cut, while a precision does.
    const std::string long_text(150, 'x');
    // Missing arguments count as 0 or as empty text. Integers keep their low 32 bits: 4294967301
    // is 2^32 + 5 and prints 5, and -1 prints as FFFFFFFF with "%X". "%c" keeps the low 8 bits, so
    // 321 = 256 + 65 gives A. "%q" puts a backslash before quotes, backslashes and newlines and
    // writes NUL as \000. Widths and precisions of three digits are refused.
    run({
        {"FormatStr", {SB("%d")}, "'0'"},
        {"FormatStr", {SB("%5.2f"), N(3.14159)}, "' 3.14'"},
        {"FormatStr", {SB("%s-%s|"), SB("a")}, "'a-|'"},
        {"FormatStr", {SB("100%%")}, "'100%'"},
        {"FormatStr", {SB("plain")}, "'plain'"},
        {"FormatStr", {SB("")}, "''"},
        {"FormatStr", {SB("%-5d|"), N(42)}, "'42   |'"},
        {"FormatStr", {SB("%05d"), N(-42)}, "'-0042'"},
        {"FormatStr", {SB("%+d % d"), N(5), N(5)}, "'+5  5'"},
        {"FormatStr", {SB("%#d"), N(5)}, "'5'"},
        {"FormatStr", {SB("%d %i"), N(3.99), N(-3.99)}, "'3 -3'"},
        {"FormatStr", {SB("%d"), N(4294967301.0)}, "'5'"},
        {"FormatStr", {SB("%x %X %o"), N(255), N(-1), N(8)}, "'ff FFFFFFFF 10'"},
        {"FormatStr", {SB("%#x %#o %u"), N(255), N(8), N(-1)}, "'0xff 010 4294967295'"},
        {"FormatStr", {SB("%e|%G|%g"), N(12345.678), N(0.00001), N(1e8)}, "'1.234568e+04|1E-05|1e+08'"},
        {"FormatStr", {SB("%#.0f %5.f"), N(3), N(2.5)}, "'3.     2'"},
        {"FormatStr", {SB("%c%3c|%-3c|"), N(65), N(66), N(67)}, "'A  B|C  |'"},
        {"FormatStr", {SB("%c"), N(0)}, "'\0'"s},
        {"FormatStr", {SB("%c"), N(321)}, "'A'"},
        {"FormatStr", {SB("%s %s"), N(12), NIL}, "'12 '"},
        {"FormatStr", {SB("%5s|%-5s|%05s"), SB("ab"), SB("ab"), SB("ab")}, "'   ab|ab   |   ab'"},
        {"FormatStr", {SB("%.2s|%.s|"), SB("abcdef"), SB("abc")}, "'ab||'"},
        {"FormatStr", {SB("[%s]"), SB("a\0b")}, "'[a\0b]'"s},
        {"FormatStr", {SB("%5s"), S(long_text)}, "'" + long_text + "'"},
        {"FormatStr", {SB("%.3s"), S(long_text)}, "'xxx'"},
        {"FormatStr", {SB("%.2s|%.3s"), SB(a_ "b"), SB(a_ "b")}, "'" a_ "|" a_ "b'"},
        {"FormatStr", {SB("%q"), SB("a\"b\\c\nd\0e")}, "'\"a\\\"b\\\\c\\\nd\\000e\"'"s},
        {"FormatStr", {SB("%q"), NIL}, "'\"\"'"},
        {"FormatStr", {SB("%----------------d|"), N(1)}, "'1|'"}, // 18 characters
        {"FormatStr", {SB("abc%")}, "E1055"},
        {"FormatStr", {SB("%-----------------d"), N(1)}, "E1055"}, // 19 characters
        {"FormatStr", {SB("%123d"), N(1)}, "E1055"},
        {"FormatStr", {SB("%.123f"), N(1)}, "E1055"},
        {"FormatStr", {SB("%y"), N(1)}, "E1055"},
        {"FormatStr", {SB("%D"), N(1)}, "E1055"},
        {"FormatStr", {SB("%5%"), N(1)}, "E1055"},
        {"FormatStr", {SB("%ld"), N(1)}, "E1055"},
        {"FormatStr", {SB("%n"), N(1)}, "E1055"},
        {"FormatStr", {SB("%p"), N(1)}, "E1055"},
        {"FormatStr", {SB("%*d"), N(1)}, "E1055"},
        {"FormatStr", {SB("%.5"), N(1)}, "E1055"},
        {"FormatStr", {SB("%d"), SB("abc")}, "E1138"},
        {"FormatStr", {SB("%s"), Arg::list({})}, "E1139"},
        {"FormatStr", {}, "E1014"},
    });
    // the widest pieces stay whole
    Out r = call("FormatStr", {SB("%99.99f"), N(-1e308)});
    // Adds up the two quotes of the rendered value, the minus sign, 309 digits before the point,
    // the point and 99 decimals, 412 in all. The width of 99 is already exceeded and adds nothing.
    EXPECT_EQ(r.values.size(), 2 + 1 + 309 + 1 + 99u);
    r = call("FormatStr", {SB("%5d %d"), N(1), SB("x")});
    // The format string counts as argument 1, so the second value to be formatted is argument 3.
    EXPECT_EQ(r.text, "Number expected in argument 3!");
    // ISO 8859-1 as the default: precision counts bytes
    string_set_default_encoding(ENCODING_ISO8859_1);
    EXPECT_EQ(call("FormatStr", {SB("%.1s"), SB(a_)}).values, "'\xC3'");
}

TEST_F(StrLib, Eval) {
    // Wraps the items in the options table that Eval takes as its second argument, under the key
    // "variables".
    auto vars = [](std::vector<Arg> items) {
        return Arg::table({{"variables", Arg::list(std::move(items))}});
    };
    // Script globals for the "mapvariables" rows: one holds a number, the other text that can't be
    // used in a calculation.
    e.set_global("level", N(5));
    e.set_global("title", S("x"));
    // Powers group from the right, so 2^3^2 is 2^9 = 512, and bind tighter than the sign, so -2^2
    // is -4. "\" divides and drops the fraction: -7\2 is -3. Bit operators work on 32 bits and
    // shift by the count modulo 32, so 1 << 33 is 1 << 1 = 2. Names ignore case, and a variable
    // without a value is 0: x*10 + speed is 2 * 10 + 0. With "nodeclare" an unknown name counts as
    // 0, but a global holding text stays an error.
    run({
        {"Eval", {SB("2+3*4")}, "14"},
        {"Eval", {SB("2^3^2")}, "512"},
        {"Eval", {SB("-2^2")}, "-4"},
        {"Eval", {SB("-7\\2")}, "-3"},
        {"Eval", {SB("1 << 33")}, "2"},
        {"Eval", {SB("~0")}, "4294967295"},
        {"Eval", {SB("1 <= 2")}, "1"},
        {"Eval", {SB("1<=2")}, "E1024"},
        {"Eval", {SB("1 2")}, "E1018"},
        {"Eval", {SB("7%0")}, "E1089"},
        {"Eval", {SB("(1")}, "E1186"},
        {"Eval", {SB("1 .. 2")}, "E1187"},
        {"Eval", {SB("")}, "E1024"},
        {"Eval", {SB("x")}, "E1024"},
        {"Eval", {SB("3"), NIL}, "3"},
        {"Eval", {SB("3"), SB("x")}, "E1140"},
        {"Eval",
         {SB("x*10 + speed"),
          vars({Arg::table({{"name", SB("x")}, {"value", N(2)}}), Arg::table({{"name", SB("Speed")}})})},
         "20"},
        {"Eval", {SB("x"), vars({Arg::table({{"name", SB("1x")}})})}, "E1055"},
        {"Eval", {SB("x"), vars({Arg::table({{"value", N(1)}})})}, "E1055"},
        {"Eval", {SB("x"), vars({Arg::table({{"name", N(1)}})})}, "E1055"},
        {"Eval", {SB("x"), vars({SB("x")})}, "E1055"},
        {"Eval", {SB("x"), vars({Arg::table({{"name", SB("x")}, {"value", SB("a")}})})}, "E1189"},
        {"Eval", {SB("x"), Arg::table({{"variables", SB("x")}})}, "E1055"},
        {"Eval", {SB("Level * 2"), Arg::table({{"mapvariables", N(1)}})}, "10"},
        {"Eval", {SB("nosuch"), Arg::table({{"mapvariables", N(1)}})}, "E1629"},
        {"Eval", {SB("title"), Arg::table({{"mapvariables", N(1)}, {"nodeclare", N(1)}})}, "E1629"},
        {"Eval", {SB("nosuch + 1"), Arg::table({{"mapvariables", B(true)}, {"nodeclare", N(1)}})}, "1"},
        {"Eval", {SB("foo + 1"), Arg::table({{"nodeclare", N(1)}})}, "1"},
        {"Eval", {SB("level"), Arg::table({{"mapvariables", N(0)}})}, "E1024"},
    });
    EXPECT_EQ(call("Eval", {SB("7%0")}).text, "Division by zero!");
    // An unknown global gets the message about a missing number, the same code 1629 that a global
    // holding text gives.
    EXPECT_EQ(call("Eval", {SB("nosuch"), Arg::table({{"mapvariables", N(1)}})}).text, "Number expected!");
    EXPECT_EQ(call("Eval", {SB("1 .. 2")}).text, "This operator cannot be used here!");
}

TEST_F(StrLib, TableImages) {
    qmVmState *L = e.state();
    // Mixes a string, a fraction and a nested list, so that a round trip has to keep types, depth
    // and the order of the list.
    const Arg table = Arg::table({{"name", SB("x")}, {"n", N(1.5)}, {"list", Arg::list({N(1), SB("two")})}});
    for (const char *adapter : {"default", "inbuilt"}) {
        vm_push_string(L, "serializetable");
        vm_get_field(L, VM_GLOBALS_INDEX);
        push_arg(e, table);
        vm_push_string(L, adapter);
        // Asserted, not merely expected: the steps below take the image from the top of the stack
        // and make no sense after a failed call.
        ASSERT_EQ(vm_protected_call(L, 2, 1, 0), 0) << adapter;
        ASSERT_EQ(vm_type(L, -1), QM_TSTRING);
        if (std::string(adapter) == "inbuilt") {
            // The inbuilt image starts with this mark. Only the first four bytes are compared,
            // which leaves the rest of the format free to the round trip below.
            EXPECT_EQ(std::string(vm_to_string(L, -1), 4), "QMT0");
        }
        vm_push_string(L, "deserializetable");
        vm_get_field(L, VM_GLOBALS_INDEX);
        // The image is already on the stack when the command is fetched, so the command has to be
        // moved below it: a call expects the function first, then the image, then the adapter
        // name.
        vm_insert(L, -2);
        vm_push_string(L, adapter);
        ASSERT_EQ(vm_protected_call(L, 2, 1, 0), 0) << adapter;
        // The rendered text lists the keys in alphabetical order, not in the order the table was
        // built, so one text fits both adapters.
        EXPECT_EQ(render_value(L, -1), "{'list'={1, 'two'}, 'n'=1.5, 'name'='x'}") << adapter;
        // Empties the stack, so the second adapter starts from the same state as the first.
        vm_set_top(L, 0);
    }
    // An unknown adapter is an error whose text contains the requested name.
    Out r = call("SerializeTable", {table, SB("nosuch")});
    EXPECT_EQ(r.code, 1531);
    EXPECT_EQ(r.text, "Cannot find plugin nosuch!");
    // The text lacks the "QMT0" mark, so the inbuilt adapter must refuse it with an error and
    // return no table.
    EXPECT_EQ(call("DeserializeTable", {SB("garbage"), SB("inbuilt")}).values, "E1328");
    // Input cut off after a key. The check asks for some error and leaves open which code the
    // default adapter gives.
    EXPECT_NE(call("DeserializeTable", {SB("{\"a\": ")}).code, 0);
    EXPECT_EQ(call("SerializeTable", {SB("x")}).values, "E1140");
}

} // namespace
