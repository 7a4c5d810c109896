// The math library through its script commands: tables of cases for shifts and rotations in 32 and 64
// bits, casts, byte swaps, wrapping, rounding, NaN in Min and Max, the errors 1089 and 1055, argument
// counts and types, the random commands (RndStrong never dividing by zero) and the opener's constants.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "libs/math/math_commands.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"

namespace {

using qmh::N;
using qmh::NIL;
using qmh::S;
using qmh::Value;

const double NaN = std::nan("");
const double Inf = HUGE_VAL;

// The want pointer is borrowed, so its text must live until check returns. Literals do, and so do
// temporary strings built inside the argument list of the check call itself.
struct Case {
    const char *command;
    std::vector<Value> args;
    const char *want; // results as %.17g joined by ", ", or E<code>
};

// GoogleTest builds a new fixture object for each test, so each one has its own engine. The error,
// attribute and command state lives outside the engine and has to be reset separately.
class MathLib : public ::testing::Test {
  protected:
    void SetUp() override {
        reset();
        int opened = -1;
        // The opener runs under protection, so an error it raises comes back as a code here. Its
        // own return value travels out through the void pointer, because a lambda that captures
        // nothing is needed as the callback. The start value -1 makes the second assertion fail if
        // the opener never stored a result.
        ASSERT_EQ(vm_run_protected(
                      e.state(), [](qmVmState *L, void *d) { *static_cast<int *>(d) = open_math_library(L); },
                      &opened),
                  0);
        ASSERT_EQ(opened, 0);
    }
    void TearDown() override { reset(); }
    // Runs both before and after a test: before, so that nothing left by an earlier test is seen,
    // and after, so that nothing is handed on to the next.
    static void reset() {
        errors_reset();
        attributes_reset();
        command_reset();
        script_end_flag = false;
    }

    // Looks the command up in the globals, pushes the arguments, runs it protected and collects
    // what lies above the old stack top. A failing command yields its code and no values.
    qmh::Result call(const char *name, const std::vector<Value> &args) {
        // An error in an earlier case may have left this flag set, and it must not carry over into
        // the next command.
        script_end_flag = false;
        qmVmState *L = e.state();
        const int base = vm_get_top(L);
        // Room for the arguments, the slot that holds first the name and then the function, and
        // one to spare.
        vm_check_stack(L, int(args.size()) + 2);
        vm_push_string(L, text_lower(name).c_str());
        vm_get_field(L, VM_GLOBALS_INDEX);
        for (const Value &v : args)
            e.push(v);
        qmh::Result r;
        // With -1 the call keeps as many results as the command returns, so the two numbers of
        // FrExp both arrive.
        r.code = vm_protected_call(L, int(args.size()), -1, 0);
        if (!r.code)
            for (int i = base + 1; i <= vm_get_top(L); i++)
                r.values.push_back(e.value_at(i));
        // Drops the results, or what a failed call left behind, so that the stack does not grow
        // over a long table of cases.
        vm_set_top(L, base);
        return r;
    }
    // Turns an outcome into one comparable string. Seventeen significant digits tell any two
    // different doubles apart, so comparing text is as strict as comparing the finite numbers
    // themselves. Strings are put in quotes, which keeps the text "3" distinct from the number 3.
    std::string text(const char *name, const std::vector<Value> &args) {
        const qmh::Result r = call(name, args);
        if (r.code) return "E" + std::to_string(r.code);
        std::string out;
        for (const Value &v : r.values) {
            // The longest %.17g output has 24 characters: sign, digit, point, 16 digits and an
            // exponent such as e-308.
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", v.n);
            out += (out.empty() ? "" : ", ") + (v.kind == Value::String ? "'" + v.s + "'" : std::string(buf));
        }
        return out;
    }
    // Uses EXPECT, so a wrong case is reported with its arguments and the rest of the table still
    // runs.
    void check(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            std::string args;
            for (const Value &v : c.args) {
                std::ostringstream os;
                os << v;
                args += (args.empty() ? "" : ", ") + os.str();
            }
            EXPECT_EQ(text(c.command, c.args), c.want) << c.command << "(" << args << ")";
        }
    }
    // The globals are looked up by lower-case name, which lets the tables spell commands in mixed
    // case. The cast matters because std::tolower is undefined for negative char values.
    static std::string text_lower(std::string s) {
        for (char &c : s)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    qmh::Engine e;
};

// Shl and Shr give the unsigned 32-bit word, Sar the signed one: 2147483648 is 0x80000000, and
// shifting it right arithmetically by 31 fills the word with ones, giving -1. The last two cases
// differ from 64-bit mode, where the same shift gives 4294967296.
TEST_F(MathLib, Shifts32) {
    check({
        {"Shr", {N(-1), N(1)}, "2147483647"},
        {"Sar", {N(-8), N(1)}, "-4"},
        {"Shl", {N(1), N(32)}, "1"}, // only the count's low 5 bits
        {"Shl", {N(1), N(31)}, "2147483648"},
        {"Shl", {N(1), N(-1)}, "2147483648"}, // -1 & 31 = 31
        {"Shl", {N(4294967295), N(1)}, "4294967294"},
        {"Shl", {N(1), N(1099511627777)}, "2"}, // 2^40 + 1: low bits 1
        {"Shl", {N(3), N(1.9)}, "6"},
        {"Shr", {N(4294967301), N(0)}, "5"},           // 2^32 + 5: low 32 bits
        {"Shr", {N(-4294967297), N(0)}, "4294967295"}, // through 64 bits
        {"Sar", {N(2147483648), N(31)}, "-1"},
        {"Sar", {N(-1), N(33)}, "-1"},
        {"Shr", {N(NaN), N(0)}, "0"},
        {"Shr", {N(1e30), N(0)}, "0"},
        {"Shl", {NIL, N(3)}, "0"},
        {"Shl", {N(2147483648), N(1), N(0)}, "0"}, // an explicit 0 keeps 32 bits
        {"Shl", {N(2147483648), N(1), NIL}, "0"},
    });
}

// A third argument of 1 selects 64 bits. Counts are not masked here: 64 or -64 shifts everything
// out, and a negative count reverses the direction. Results are read as signed, so 1 shifted left
// by 63 is -2^63. Some expected values are rounded by the double: -1 shifted logically right by
// one is 2^63 - 1, which prints as 2^63, and -16 shifted right by 4 is 2^60 - 1, which prints as
// 2^60.
TEST_F(MathLib, Shifts64) {
    check({
        {"Shl", {N(1), N(63), N(1)}, "-9.2233720368547758e+18"},
        {"Shr", {N(1), N(64), N(1)}, "0"},
        {"Shr", {N(4), N(-1), N(1)}, "8"},
        {"Shr", {N(1), N(0), N(1)}, "1"}, // 0 counts as a left shift by 0
        {"Shl", {N(8), N(-1), N(1)}, "4"},
        {"Shl", {N(1), N(64), N(1)}, "0"},
        {"Shl", {N(1), N(-64), N(1)}, "0"},
        {"Shl", {N(2147483648), N(1), N(1)}, "4294967296"},
        {"Shl", {N(-1), N(-1), N(1)}, "9.2233720368547758e+18"}, // logical
        {"Shr", {N(-16), N(4), N(1)}, "1.152921504606847e+18"},
        {"Sar", {N(-16), N(4), N(1)}, "-1"},
        {"Sar", {N(-16), N(0), N(1)}, "-16"},
        {"Sar", {N(3), N(-2), N(1)}, "12"},
        {"Sar", {N(3), N(64), N(1)}, "0"},
        {"Sar", {N(3), N(-64), N(1)}, "0"},
        // 2^63 up to 2^64 wraps into the top bit, except for Sar; the rest becomes the top bit alone
        {"Shr", {N(9223372036854775808.0), N(63), N(1)}, "1"},
        {"Shr", {N(18446744073709549568.0), N(60), N(1)}, "15"},
        {"Sar", {N(18446744073709549568.0), N(63), N(1)}, "-1"},
        {"Shr", {N(1e30), N(63), N(1)}, "1"},
        {"Shr", {N(-1e30), N(63), N(1)}, "1"},
        {"Shr", {N(NaN), N(63), N(1)}, "1"},
        {"Shr", {N(Inf), N(63), N(1)}, "1"},
        {"Shl", {N(1), N(NaN), N(1)}, "0"},
    });
}

// The third argument picks the width: 1 or none for 32 bits, 6 for 16 and 7 for 8. Counts are
// taken modulo that width, so 33, 17 and 9 each act as 1. For 16 bits, 32769 is 0x8001, and
// rotating it left by one brings the top bit round to give 3. Results are unsigned, hence 255 for
// -1 in 8 bits.
TEST_F(MathLib, Rotations) {
    check({
        {"Rol", {N(2147483649), N(1)}, "3"},
        {"Ror", {N(1), N(1), N(7)}, "128"},
        {"Ror", {N(1), N(1)}, "2147483648"},
        {"Rol", {N(1), N(-1)}, "2147483648"}, // negative counts rotate the other way
        {"Ror", {N(1), N(-1)}, "2"},
        {"Rol", {N(1), N(33)}, "2"},
        {"Rol", {N(1), N(5), N(1)}, "32"},
        {"Rol", {N(32769), N(1), N(6)}, "3"},
        {"Rol", {N(65537), N(0), N(6)}, "1"}, // only the low 16 bits take part
        {"Rol", {N(1), N(17), N(6)}, "2"},
        {"Rol", {N(1), N(-1), N(6)}, "32768"},
        {"Ror", {N(1), N(-1), N(6)}, "2"},
        {"Rol", {N(129), N(1), N(7)}, "3"},
        {"Rol", {N(1), N(9), N(7)}, "2"},
        {"Ror", {N(1), N(-9), N(7)}, "2"},
        {"Rol", {N(-1), N(3), N(7)}, "255"},
        {"Rol", {N(1), N(1), N(9)}, "E1055"},
        {"Ror", {N(1), N(1), N(9)}, "E1055"},
        {"Ror", {N(1), N(1), N(4294967297)}, "E1055"}, // no wrap of the type into 1
    });
}

// Cast takes the value, a signed flag and a type. Any nonzero flag tested, -1 included, means
// signed: the low byte of 0x12345680 is 0x80, read as 128 or -128. EndianSwap takes a width in
// bits instead of a type; 258 is 0x0102 and becomes 0x0201, which is 513. With 16 bits the upper
// half of the value is dropped before the swap.
TEST_F(MathLib, CastAndEndianSwap) {
    // The std::to_string temporaries last until the end of this whole call expression, so their
    // c_str pointers stay valid while check reads them. Moving the table into a named variable
    // would leave them dangling.
    check({
        {"Cast", {N(255), N(1), N(7)}, "-1"},
        {"Cast", {N(-1), N(0), N(6)}, "65535"},
        {"Cast", {N(-1), N(0), N(1)}, "4294967295"},
        {"Cast", {N(-1), N(1), N(1)}, "-1"},
        {"Cast", {N(2147483648), N(1), N(1)}, "-2147483648"},
        {"Cast", {N(32768), N(1), N(6)}, "-32768"},
        {"Cast", {N(0x12345680), N(0), N(7)}, "128"},
        {"Cast", {N(0x12345680), N(-1), N(7)}, "-128"},
        {"Cast", {N(1), N(0), N(2)}, "E1055"},
        {"EndianSwap", {N(258), N(16)}, "513"},
        {"EndianSwap", {N(0x11223344), N(32)}, std::to_string(0x44332211).c_str()},
        {"EndianSwap", {N(0x11223344), N(16)}, std::to_string(0x4433).c_str()},
        {"EndianSwap", {N(-1), N(32)}, "4294967295"},
        {"EndianSwap", {N(1), N(8)}, "E1055"},
        {"EndianSwap", {N(1), N(64)}, "E1055"},
    });
}

// Round sends halves to the even neighbour, so 2.5 gives 2 and 3.5 gives 4, and yields -2147483648
// when the result does not fit in 32 bits. Int cuts toward zero without that limit, and Frac keeps
// the sign of its input. FrExp returns mantissa and exponent, 8 being 0.5 * 2^4. LdExp drops the
// fraction of its exponent, so 3 with 2.9 is 3 * 2^2, and huge exponents end in infinity or zero.
TEST_F(MathLib, RoundingAndParts) {
    check({
        {"Round", {N(2.5)}, "2"},
        {"Round", {N(3.5)}, "4"},
        {"Round", {N(-2.5)}, "-2"},
        {"Round", {N(-3.5)}, "-4"},
        {"Round", {N(0.5)}, "0"},
        {"Round", {N(2.6)}, "3"},
        {"Round", {N(-2147483648.4)}, "-2147483648"},
        {"Round", {N(3e9)}, "-2147483648"}, // beyond 32 bits
        {"Round", {N(NaN)}, "-2147483648"},
        {"Int", {N(-2.5)}, "-2"},
        {"Frac", {N(-2.5)}, "-0.5"},
        {"Int", {N(2.75)}, "2"},
        {"Frac", {N(2.75)}, "0.75"},
        {"Int", {N(1e300)}, "1.0000000000000001e+300"},
        {"Frac", {N(Inf)}, "0"},
        {"Floor", {N(-2.5)}, "-3"},
        {"Ceil", {N(-2.5)}, "-2"},
        {"Abs", {N(-3)}, "3"},
        {"Sgn", {N(-0.1)}, "-1"},
        {"Sgn", {N(7)}, "1"},
        {"Sgn", {N(NaN)}, "0"},
        {"FrExp", {N(8)}, "0.5, 4"},
        {"FrExp", {N(-3)}, "-0.75, 2"},
        {"FrExp", {N(0)}, "0, 0"},
        {"LdExp", {N(0.5), N(4)}, "8"},
        {"LdExp", {N(3), N(2.9)}, "12"},
        {"LdExp", {N(1), N(1e10)}, "inf"},
        {"LdExp", {N(1), N(-1e10)}, "0"},
    });
}

// Wrap treats the upper bound as outside the range and adds or subtracts the range's width once:
// -1.5 in -1 to 1 becomes -1.5 + 2 = 0.5. Limit lets a NaN through, since it compares neither
// below nor above a bound.
TEST_F(MathLib, WrapLimitMinMax) {
    check({
        {"Wrap", {N(370), N(0), N(360)}, "10"},
        {"Wrap", {N(-10), N(0), N(360)}, "350"},
        {"Wrap", {N(730), N(0), N(360)}, "370"}, // one step only
        {"Wrap", {N(360), N(0), N(360)}, "0"},
        {"Wrap", {N(0), N(0), N(360)}, "0"},
        {"Wrap", {N(-1.5), N(-1), N(1)}, "0.5"},
        {"Limit", {N(5), N(0), N(3)}, "3"},
        {"Limit", {N(-1), N(0), N(3)}, "0"},
        {"Limit", {N(2), N(0), N(3)}, "2"},
        {"Limit", {N(NaN), N(0), N(3)}, "nan"},
        {"Min", {N(3), N(1), N(2)}, "1"},
        {"Max", {N(3), N(1), N(2)}, "3"},
        {"Max", {N(1), N(2), N(3), N(4), N(5), N(6), N(7)}, "7"},
        {"Min", {N(1), N(NaN), N(0)}, "0"}, // a NaN never replaces
        {"Max", {N(1), N(NaN)}, "1"},
        {"Min", {N(NaN), N(1)}, "nan"}, // nor is it replaced, since nothing compares below it
        {"Min", {N(-Inf), N(1)}, "-inf"},
    });
}

TEST_F(MathLib, BitWords) {
    check({
        {"BitComplement", {N(0)}, "4294967295"},
        {"BitComplement", {N(-1)}, "0"},
        {"BitSet", {N(0), N(31)}, "2147483648"},
        {"BitSet", {N(0), N(31.9)}, "2147483648"},
        {"BitClear", {N(4294967295), N(0)}, "4294967294"},
        {"BitClear", {N(-1), N(31)}, "2147483647"},
        {"BitTest", {N(-1), N(31)}, "1"},
        {"BitTest", {N(2), N(0)}, "0"},
        {"BitXor", {N(-1), N(1)}, "4294967294"},
        {"BitXor", {N(4294967296 + 6), N(3)}, "5"},
        {"BitTest", {N(1), N(32)}, "E1055"},
        {"BitSet", {N(1), N(-1)}, "E1055"},
        {"BitClear", {N(1), N(4294967296)}, "E1055"}, // no wrap into bit 0
        {"BitSet", {N(1), N(NaN)}, "E1055"},
    });
}

// Div, Mod and Rt report 1089 for a zero divisor or degree, and for Div negative zero counts too;
// RawDiv gives the infinity instead. Mod takes the sign of the dividend. Hypot must not square its
// arguments directly, as 1e300 squared overflows a double although the result fits.
TEST_F(MathLib, ArithmeticErrors) {
    check({
        {"Div", {N(1), N(0)}, "E1089"},
        {"Div", {N(1), N(-0.0)}, "E1089"},
        {"Div", {N(7), N(2)}, "3.5"},
        {"RawDiv", {N(1), N(0)}, "inf"},
        {"RawDiv", {N(-1), N(0)}, "-inf"},
        {"Mod", {N(5), N(0)}, "E1089"},
        {"Mod", {N(-7), N(3)}, "-1"},
        {"Mod", {N(7), N(-3)}, "1"},
        {"Rt", {N(8), N(3)}, "2"},
        {"Rt", {N(8), N(0)}, "E1089"},
        {"Rt", {N(8), N(-3)}, "E1055"},
        {"Rnd", {N(-1)}, "E1055"},
        {"Rnd", {N(NaN)}, "E1055"},
        {"Rnd", {N(0)}, "0"},
        {"Rnd", {N(1)}, "0"},
        {"Hypot", {N(1e300), N(1e300)}, "1.4142135623730952e+300"},
        {"Add", {N(1), N(2)}, "3"},
        {"Sub", {N(1), N(2)}, "-1"},
        {"Mul", {N(1.5), N(2)}, "3"},
        {"Pow", {N(2), N(10)}, "1024"},
        {"IsNan", {N(NaN)}, "1"},
        {"IsNan", {N(Inf)}, "0"},
        {"IsInf", {N(-Inf)}, "1"},
        {"IsFinite", {N(Inf)}, "0"},
        {"IsFinite", {N(NaN)}, "0"},
        {"IsFinite", {N(1e308)}, "1"},
    });
}

// The codes separate three faults: 1014 for too few arguments, 1193 for too many and 1138 for one
// that is not a number. Optional arguments are type-checked as well, as the last Shl case shows.
TEST_F(MathLib, ArgumentCountsAndTypes) {
    check({
        {"Abs", {}, "E1014"},
        {"Abs", {N(1), N(2)}, "E1193"},
        {"Pi", {N(1)}, "E1193"},
        {"RndF", {N(1)}, "E1193"},
        {"Min", {N(1)}, "E1014"},
        {"Shl", {N(1)}, "E1014"},
        {"Shl", {N(1), N(2), N(3), N(4)}, "E1193"},
        {"Rol", {N(1), N(2), N(1), N(4)}, "E1193"},
        {"Cast", {N(1), N(2)}, "E1014"},
        {"Wrap", {N(1), N(2)}, "E1014"},
        {"RndStrong", {N(1)}, "E1014"},
        {"Abs", {S("x")}, "E1138"},
        {"Max", {N(1), N(2), S("x")}, "E1138"},
        {"Abs", {S("-3")}, "3"}, // a convertible string
        {"Abs", {NIL}, "0"},
        {"Shl", {N(1), N(1), S("x")}, "E1138"},
    });
    // with two bad arguments the first is the one named
    for (const char *command : {"Add", "ATan2", "BitXor", "Mod"}) {
        // C++ leaves the order in which function arguments are evaluated open, so a command that
        // reads both its numbers inside one call could name the second. Reading them in separate
        // statements keeps the first one reported.
        EXPECT_EQ(call(command, {S("x"), S("y")}).code, ERR_NUMEXPECTED) << command;
        // The number belongs to the latest error, so it is read before another command runs.
        EXPECT_EQ(get_error_number(), 1) << command;
    }
}

// These results may differ in their last bits between math libraries, so they are compared as
// numbers with a tolerance and not as text. Log takes the value and then the base. ATan2 takes y
// before x, which puts (1, -1) in the second quadrant at 3/4 pi.
TEST_F(MathLib, TrigonometryAndLogarithms) {
    struct Near {
        const char *command;
        std::vector<Value> args;
        double want;
    } cases[] = {
        {"Sin", {N(M_PI / 2)}, 1},
        {"Cos", {N(0)}, 1},
        {"Tan", {N(M_PI / 4)}, 1},
        {"ASin", {N(1)}, M_PI / 2},
        {"ACos", {N(1)}, 0},
        {"ATan", {N(1)}, M_PI / 4},
        {"ATan2", {N(1), N(-1)}, 3 * M_PI / 4},
        {"Sqrt", {N(2)}, M_SQRT2},
        {"Log", {N(8), N(2)}, 3},
        {"Log", {N(1000), N(10)}, 3},
        {"Ld", {N(1024)}, 10},
        {"Ln", {N(M_E)}, 1},
        {"Exp", {N(1)}, M_E},
        {"Deg", {N(M_PI)}, 180},
        {"Rad", {N(180)}, M_PI},
        {"Pi", {}, 3.141592653589793},
    };
    for (const Near &c : cases) {
        const qmh::Result r = call(c.command, c.args);
        ASSERT_EQ(r.code, 0) << c.command;
        // Asserted before indexing, because a missing result would make values[0] undefined.
        ASSERT_EQ(r.values.size(), 1u) << c.command;
        EXPECT_NEAR(r.values[0].n, c.want, 1e-12) << c.command;
    }
}

// The two commands treat their bound differently: Rnd(10) gives 0 to 9 with the bound left out,
// while RndStrong(1, 9) gives 0 to 9 with the bound included. RndStrong(1, 0) therefore has a
// single possible answer. Using at(0) makes a failed call throw and fail the test instead of
// reading an empty vector.
TEST_F(MathLib, RandomRanges) {
    for (int i = 0; i < 200; i++) {
        const double r = call("Rnd", {N(10)}).values.at(0).n;
        EXPECT_TRUE(r >= 0 && r <= 9 && r == std::floor(r)) << r;
        const double f = call("RndF", {}).values.at(0).n;
        EXPECT_TRUE(f >= 0 && f < 1) << f;
        EXPECT_EQ(text("RndStrong", {N(1), N(0)}), "0");
        const double s = call("RndStrong", {N(1), N(9)}).values.at(0).n;
        EXPECT_TRUE(s >= 0 && s <= 9 && s == std::floor(s)) << s;
    }
    // 3e9 is beyond 32 bits, and still a valid range
    const double big = call("Rnd", {N(3e9)}).values.at(0).n;
    EXPECT_TRUE(big >= 0 && big < 3e9) << big;
}

// n = -1 makes n + 1 zero in 32-bit unsigned arithmetic; so does every number whose low 32 bits are all
// set. Each gives the raw 32-bit value, never a modulo by zero.
TEST_F(MathLib, RndStrongNeverDividesByZero) {
    // 8589934591 is 2^33 - 1, and -4294967297 is 0xFFFFFFFEFFFFFFFF in 64-bit two's complement, so
    // both have 0xFFFFFFFF as their low word.
    for (double n : {-1.0, 4294967295.0, 8589934591.0, -4294967297.0}) {
        const qmh::Result r = call("RndStrong", {N(1), N(n)});
        ASSERT_EQ(r.code, 0) << n;
        const double v = r.values.at(0).n;
        EXPECT_TRUE(v >= 0 && v <= 4294967295.0 && v == std::floor(v)) << n << " gave " << v;
    }
}

// Type 3 returns a string of as many random bytes as the second argument says. A count of zero,
// below zero or far too large is error 1000, whereas an unknown type is 1055.
TEST_F(MathLib, RndStrongTypesAndBytes) {
    const qmh::Result r = call("RndStrong", {N(3), N(16)});
    ASSERT_EQ(r.code, 0);
    ASSERT_EQ(r.values.at(0).kind, Value::String);
    EXPECT_EQ(r.values[0].s.size(), 16u);
    check({
        {"RndStrong", {N(3), N(0)}, "E1000"},
        {"RndStrong", {N(3), N(-5)}, "E1000"},
        {"RndStrong", {N(3), N(1e20)}, "E1000"},
        {"RndStrong", {N(2), N(1)}, "E1055"},
        {"RndStrong", {N(4294967297), N(1)}, "E1055"}, // the type does not wrap into 1
    });
}

TEST_F(MathLib, OpenerConstantsAndRecord) {
    qmVmState *L = e.state();
    const char *text = nullptr;
    double v = 0;
    ASSERT_TRUE(find_constant(L, "pi", &text, &v));
    EXPECT_EQ(v, 3.141592653589793);
    ASSERT_TRUE(find_constant(L, "NaN", &text, &v));
    // Compared by bit pattern because a NaN is unequal even to itself. The pattern also fixes the
    // sign bit as clear.
    EXPECT_EQ(std::bit_cast<uint64_t>(v), 0x7FF8000000000000u);
    ASSERT_TRUE(find_constant(L, "inf", &text, &v));
    EXPECT_EQ(v, Inf);
    const qmLibraryRecord *rec = library_records();
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->name, "math");
    // Compares addresses: the record has to point at the command table itself.
    EXPECT_EQ(rec->commands, math_commands);
    int count = 0;
    // The table ends with an entry whose name is null.
    while (math_commands[count].name)
        count++;
    // Adding or removing a command means changing this number too.
    EXPECT_EQ(count, 55); // every command of the table reaches the script
}

} // namespace
