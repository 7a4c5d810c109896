// The expression evaluator: priorities and associativity, every operator with its 32-bit conversions,
// the tokenizer's quirks (operator words need a non-name character after them), given variables,
// script variables through the lookup, and each error with its message. Texts sit in heap blocks of
// exactly their size, without a NUL, so that AddressSanitizer catches a read past them.
#include "charset/text_test_util.h"
#include "libs/string/eval.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// "value" formatted with %.17g, or "E<code>".
std::string eval(const std::string &text, const qmEvalOptions *opt = nullptr) {
    ExactBytes t(text);
    double v = 0;
    if (int err = eval_text(t.begin(), t.size, opt, &v)) return "E" + std::to_string(err);
    char buf[64];
    // 17 significant digits tell any two different finite doubles apart, so comparing the texts is
    // as strict as comparing the values. Trailing zeros are dropped: 14.0 gives "14".
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

struct Case {
    const char *expr;
    const char *want;
};

void run(const Case *cases, size_t n, const qmEvalOptions *opt = nullptr) {
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(eval(cases[i].expr, opt), cases[i].want) << "expression \"" << cases[i].expr << "\"";
}

TEST(Eval, PrioritiesAndAssociativity) {
    // Most rows would give another value if grouped differently. 2^3^2 is 2^(3^2) = 512, where
    // grouping from the left gives 64; 10 - 4 - 3 is 3, not 9; 1 << 2 + 1 shifts by 3 and gives 8;
    // not 2 + 3 is (not 2) + 3 = 3, not the 0 of not 5.
    const Case cases[] = {
        {"2+3*4", "14"},     {"(2+3)*4", "20"},     {"2^3^2", "512"},        {"-2^2", "-4"},
        {"2^-1", "0.5"},     {"-2*3", "-6"},        {"2*-3", "-6"},          {"--2", "2"},
        {"10 - 4 - 3", "3"}, {"24 / 4 / 2", "3"},   {"2 + 3 * 4 ^ 2", "50"}, {"2 ^ 3 ^ 0", "2"},
        {"1 + 2 = 3", "1"},  {"1 < 2 = 1", "1"},    {"1 or 0 and 0", "1"},   {"0 and 1 or 5", "5"},
        {"not 1 = 0", "1"},  {"1 + not 0", "2"},    {"not 2 + 3", "3"},      {"1 | 2 & 3", "3"},
        {"6 & 3 ~ 1", "3"},  {"1 ~ 3 | 4", "6"},    {"1 << 2 + 1", "8"},     {"-(2)", "-2"},
        {"((((1))))", "1"},  {" \t2 \t+\t3 ", "5"}, {"5 | 1 = 5", "1"}, // | binds tighter than =
    };
    run(cases, std::size(cases));
}

TEST(Eval, OperatorsAndConversions) {
    // Bit operators work on the low 32 bits and return them unsigned: 4294967297 | 0 is 1, and -1
    // >> 28 shifts in zeros and gives 15. Shift counts wrap at 32, so 1 << 33 is 1 << 1. Integer
    // division cuts both operands first: 7.9\2.9 is 7\2 = 3, while dividing first would give 2.
    // The words and and or return one of their operands, not 0 or 1: 5 and 3 is 3.
    const Case cases[] = {
        {"7/2", "3.5"},
        {"7\\2", "3"},
        {"-7\\2", "-3"},
        {"7%3", "1"},
        {"-7%3", "-1"},
        {"7.9\\2.9", "3"},
        {"5000000000 \\ 1", "-2147483648"}, // out of the int range: the smallest int
        {"-2147483648 \\ -1", "2147483648"},
        {"-2147483648 % -1", "0"},
        {"1 << 33", "2"},
        {"1 << 31", "2147483648"},
        {"-1 >> 28", "15"},
        {"4294967295 << 4", "4294967280"},
        {"~0", "4294967295"},
        {"~-1", "0"},
        {"~1.5", "4294967294"},
        {"5 | 3", "7"},
        {"5 & 3", "1"},
        {"5 ~ 3", "6"},
        {"-1 | 0", "4294967295"},
        {"4294967296 | 0", "0"},
        {"4294967297 | 0", "1"},
        {"1e30 | 0", "0"},
        {"2 ^ 10", "1024"},
        {"1 and 0", "0"},
        {"0 and 1", "0"},
        {"5 and 3", "3"},
        {"0 or 7", "7"},
        {"3 or 7", "3"},
        {"not 0", "1"},
        {"not 5", "0"},
        {"1 = 1", "1"},
        {"1 <> 1", "0"},
        {"1 <> 2", "1"},
        {"3 > 2", "1"},
        {"2 >= 3", "0"},
        {"2 <= 2", "1"},
        {"1 < 1", "0"},
        {"1<2", "1"},
        {"NOT 0", "1"},
        {"1 AND 2", "2"},
        {"0 Or 4", "4"},
        {"1 <<(2)", "4"}, // a parenthesis may follow an operator word
    };
    run(cases, std::size(cases));
}

TEST(Eval, Numbers) {
    // The sign may follow the $ prefix, and a prefix without digits gives 1018, not the 1024 of a
    // missing value. Exponents out of range are no error: they end as inf or 0.
    const Case cases[] = {
        {"$FF", "255"},   {"$ff", "255"},    {"0x10", "16"},
        {"0X1f", "31"},   {"$-10", "-16"},   {"1.5", "1.5"},
        {"1.", "1"},      {"1.5e3", "1500"}, {"2E-2", "0.02"},
        {"007", "7"},     {"1e", "E1018"}, // "e" is left over
        {"0x", "E1018"},  {"$", "E1018"},    {"$g", "E1018"},
        {"1e999", "inf"}, {"1e-999", "0"},   {"4294967296", "4294967296"},
    };
    run(cases, std::size(cases));
}

// Operator words must not be followed by a name character, symbols included.
TEST(Eval, TokenizerQuirks) {
    // In 1 <<$2 the $ counts as a name character, so << is not taken as one operator; < is read
    // alone and the second < stands where a value is due, hence 1024. A word such as and has no
    // shorter reading, so 2and3 ends after the 2 with text left over, hence 1018.
    const Case cases[] = {
        {"1<=2", "E1024"}, // read as < and =
        {"1 <= 2", "1"},    {"1>=2", "E1024"},   {"1<>2", "E1024"},  {"1 <> 2", "1"},
        {"1<<2", "E1024"},  {"1 <<$2", "E1024"}, {"1 <<_", "E1024"}, {"2and3", "E1018"},
        {"1 or2", "E1018"}, {"1 ..2", "E1018"}, // "." is no operator
        {"not(0)", "1"},    {"notx", "E1024"},
    };
    run(cases, std::size(cases));
}

TEST(Eval, ErrorsAndTheirMessages) {
    // The first row of each code carries its message; null in the later rows skips that check.
    // 7\0.5 counts as a division by zero because the divisor is cut to 0 first.
    const struct {
        const char *expr;
        int code;
        const char *text;
    } cases[] = {
        {"1 2", 1018, "General syntax error!"},
        {"1)", 1018, nullptr},
        {"1\n", 1018, nullptr},
        {"", 1024, "Value expected!"},
        {"1 +", 1024, nullptr},
        {")", 1024, nullptr},
        {"*2", 1024, nullptr},
        {"+2", 1024, nullptr},
        {"x", 1024, nullptr}, // a name without variables, nodeclare or mapvariables
        {"1/0", 1089, "Division by zero!"},
        {"0/0", 1089, nullptr},
        {"7%0", 1089, nullptr},
        {"7\\0.5", 1089, nullptr},
        {"(1", 1186, "Unmatched parentheses!"},
        {"((1)", 1186, nullptr},
        {"1 .. 2", 1187, "This operator cannot be used here!"},
        {"(1 .. 2) + 1", 1187, nullptr},
        {"1 .. )", 1024, nullptr}, // both operands are read before the operator fails
    };
    for (const auto &c : cases) {
        EXPECT_EQ(eval(c.expr), "E" + std::to_string(c.code)) << "expression \"" << c.expr << "\"";
        if (c.text) {
            char buf[200];
            get_error_text(c.code, buf, sizeof buf);
            EXPECT_STREQ(buf, c.text);
        }
    }
    // Text after a NUL is not ignored.
    EXPECT_EQ(eval(std::string("1\0+2", 4)), "E1018");
    // No expression in the table gives 1629, so its message is checked directly; the script
    // variable test relies on the code.
    char buf[200];
    get_error_text(1629, buf, sizeof buf);
    EXPECT_STREQ(buf, "Number expected!");
}

TEST(Eval, DeepNestingFailsCleanly) {
    auto parens = [](int n) { return std::string(size_t(n), '(') + "1" + std::string(size_t(n), ')'); };
    // 199 nested parentheses are the deepest that still evaluate. The far larger inputs must end
    // with the same code instead of exhausting the stack.
    EXPECT_EQ(eval(parens(199)), "1");
    EXPECT_EQ(eval(parens(200)), "E1135");
    EXPECT_EQ(eval(parens(100000)), "E1135");
    EXPECT_EQ(eval(std::string(100000, '-') + "1"), "E1135");
    // Power groups from the right, so every further ^ needs another level, and a long chain hits
    // the depth limit without a single parenthesis.
    std::string powers = "1";
    for (int i = 0; i < 50000; i++)
        powers += "^1";
    EXPECT_EQ(eval(powers), "E1135");
    std::string sums = "1";
    for (int i = 0; i < 50000; i++)
        sums += "+1";
    EXPECT_EQ(eval(sums), "50001"); // left-associative operators need no depth
}

TEST(Eval, GivenVariables) {
    // Parallel arrays: the same index in names, lens and values describes one variable. x and x2
    // are both present to show that the whole name is matched: x2 gives 7, not x with a 2 left
    // over.
    const char *names[] = {"x", "Speed", "x2", "_n!$"};
    const size_t lens[] = {1, 5, 2, 4};
    const double values[] = {2, 10, 7, -1};
    qmEvalOptions opt;
    opt.names = names;
    opt.name_lens = lens;
    opt.values = values;
    opt.count = 4;
    const Case cases[] = {
        {"x*3", "6"},
        {"X*3", "6"},
        {"speed+x", "12"},
        {"SPEED", "10"},
        {"x2", "7"},
        {"_N!$", "-1"},
        {"xy", "E1024"}, // no variable, and no name reading without the
                         // switches
        {"x!", "E1024"},
        {"speedx", "E1024"},
    };
    run(cases, std::size(cases), &opt);
    // With nodeclare an unknown name counts as 0, so foo + 1 is 1, while given variables keep
    // their values: x + foo is 2.
    opt.nodeclare = true;
    const Case declared[] = {{"foo + 1", "1"}, {"x + foo", "2"}, {"xy", "0"}};
    run(declared, std::size(declared), &opt);
}

qmEvalVar lookup(void *ctx, const char *name, size_t len, double *value) {
    // Counting through ctx lets the test see that the evaluator passes its context on and really
    // asks here.
    ++*static_cast<int *>(ctx);
    std::string n(name, len);
    if (n == "g") {
        *value = 5;
        return qmEvalVar::Number;
    }
    // value is written for a number alone; the other two results leave it untouched, so a caller
    // must look at the returned kind first.
    if (n == "s") return qmEvalVar::Other;
    return qmEvalVar::Nil;
}

TEST(Eval, ScriptVariables) {
    int calls = 0;
    qmEvalOptions opt;
    opt.mapvariables = true;
    opt.lookup = lookup;
    opt.lookup_ctx = &calls;
    const Case cases[] = {{"g*2", "10"}, {"n", "E1629"}, {"s", "E1629"}, {"g + n", "E1629"}};
    run(cases, std::size(cases), &opt);
    EXPECT_GT(calls, 0);
    // nodeclare turns a nil variable into 0, so n + 1 becomes 1, but s exists with a value that is
    // no number and still fails with 1629.
    opt.nodeclare = true;
    const Case declared[] = {{"n + 1", "1"}, {"s", "E1629"}, {"g", "5"}};
    run(declared, std::size(declared), &opt);
    // A given variable comes before the script's.
    const char *names[] = {"g"};
    // The lookup would give 5 for g, so the result 1 proves which source wins.
    const size_t lens[] = {1};
    const double values[] = {1};
    opt.names = names;
    opt.name_lens = lens;
    opt.values = values;
    opt.count = 1;
    EXPECT_EQ(eval("g", &opt), "1");
    // Names are at most 64 characters.
    EXPECT_EQ(eval(std::string(64, 'q'), &opt), "0");
    EXPECT_EQ(eval(std::string(65, 'q'), &opt), "E1018");
}

TEST(Eval, VariableNames) {
    // A name starts with a letter or underscore; digits, ! and $ are accepted after that, so _a1!$
    // passes and !a does not. Empty names, letters outside ASCII and more than 64 characters are
    // refused with 1055.
    const struct {
        std::string name;
        int want;
    } cases[] = {
        {"x", 0},      {"_a1!$", 0},  {"Zz_9", 0},  {std::string(64, 'a'), 0},    {"", 1055},
        {"1a", 1055},  {"a b", 1055}, {"!a", 1055}, {std::string(65, 'a'), 1055}, {"é", 1055},
        {"a-b", 1055},
    };
    for (const auto &c : cases)
        EXPECT_EQ(eval_check_name(c.name.data(), c.name.size()), c.want) << c.name;
}

TEST(Eval, TokensOneByOne) {
    const std::string text = "<< >> .. <> <= >= and or not $1F x";
    ExactBytes t(text);
    qmEvalState es;
    // Without options there are no variables to match, so x comes back as its own character code.
    eval_init(&es, t.begin(), t.size, nullptr);
    const int want[] = {
        EVAL_TOKEN_SHL, EVAL_TOKEN_SHR, EVAL_TOKEN_CONCAT, EVAL_TOKEN_NE,     EVAL_TOKEN_LE, EVAL_TOKEN_GE,
        EVAL_TOKEN_AND, EVAL_TOKEN_OR,  EVAL_TOKEN_NOT,    EVAL_TOKEN_NUMBER, 'x',           0};
    for (int w : want) {
        ASSERT_EQ(eval_next_token(&es), 0);
        EXPECT_EQ(es.token, w);
    }
    // 265 lies above the byte range, so a number token cannot be confused with a token that is its
    // own character.
    EXPECT_EQ(EVAL_TOKEN_NUMBER, 265);
    // The text has 34 characters and its block holds no NUL, yet the end counts as one more
    // position: pos is 35.
    EXPECT_EQ(es.pos, text.size() + 1); // past the terminating NUL
    ASSERT_EQ(eval_next_token(&es), 0); // and it stays there
    EXPECT_EQ(es.token, 0);
    EXPECT_EQ(es.pos, text.size() + 1);
}

} // namespace
