// The math library's commands, their one table, the constants PI, NAN and INF, and the opener. Commands
// are thin wrappers: numbers come through the shared argument readers, bit work through bits.h.
#include "libs/math/math_commands.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "libs/math/bits.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "runtime/command.h"

using namespace mathbits;

namespace {

// Adapts C math functions and the bits.h operations to script commands: a handler checks its
// argument count, reads the arguments from the stack and pushes its result. It returns the number
// of results pushed, or an ERR_ code when a value is refused. Plain functions go through the unary
// and binary templates; commands that refuse values or take other argument shapes have handlers of
// their own. open_math_library registers commands and constants and seeds the generator behind Rnd
// and RndF.
constexpr double PI_VALUE = 3.141592653589793;
constexpr double LOG10_OF_2 = 0.3010299956639812;
constexpr double RADIANS_PER_DEGREE = 0.017453292519943295;

// --- argument helpers ---

inline double num(qmVmState *L, int i) {
    return arg_check_number(L, i);
}
inline uint32_t word_arg(qmVmState *L, int i) {
    return word(arg_check_number(L, i));
}
inline int push(qmVmState *L, double d) {
    vm_push_number(L, d);
    return 1;
}
// Bit indices, type codes and sizes: a number out of every valid range stays out of it.
inline int64_t int_arg(qmVmState *L, int i) {
    // Truncates, so 3.9 reads as 3 and -0.5 as 0; NaN gives INT64_MIN, which fails the callers'
    // range checks.
    return trunc_i64(arg_check_number(L, i));
}

template <double (*F)(double)> int unary(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return push(L, F(num(L, 1)));
}
template <double (*F)(double, double)> int binary(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const double a = num(L, 1), b = num(L, 2); // read in order, so a bad first argument is the one named
    return push(L, F(a, b));
}

double f_abs(double x) {
    return std::fabs(x);
}
double f_sin(double x) {
    return std::sin(x);
}
double f_cos(double x) {
    return std::cos(x);
}
double f_tan(double x) {
    return std::tan(x);
}
double f_asin(double x) {
    return std::asin(x);
}
double f_acos(double x) {
    return std::acos(x);
}
double f_atan(double x) {
    return std::atan(x);
}
double f_atan2(double y, double x) {
    return std::atan2(y, x);
}
double f_ceil(double x) {
    return std::ceil(x);
}
double f_floor(double x) {
    return std::floor(x);
}
double f_sqrt(double x) {
    return std::sqrt(x);
}
// Change of base: 8 to base 2 is 0.903 / 0.301 = 3. Base 1 divides by 0 and gives an infinity or
// NaN, not an error.
double f_log(double x, double base) {
    return std::log10(x) / std::log10(base);
}
double f_ld(double x) {
    return std::log10(x) / LOG10_OF_2;
}
double f_ln(double x) {
    return std::log(x);
}
double f_exp(double x) {
    return std::exp(x);
}
double f_deg(double x) {
    return x / RADIANS_PER_DEGREE;
}
double f_rad(double x) {
    return x * RADIANS_PER_DEGREE;
}
double f_pow(double a, double b) {
    return std::pow(a, b);
}
double f_add(double a, double b) {
    return a + b;
}
double f_sub(double a, double b) {
    return a - b;
}
double f_mul(double a, double b) {
    return a * b;
}
// No test for zero, unlike cmd_div: 1 / 0 gives infinity and 0 / 0 gives NaN.
double f_rawdiv(double a, double b) {
    return a / b;
}
double f_hypot(double a, double b) {
    return std::hypot(a, b);
}
// Goes through a 32-bit integer: 2.5 gives 2 and 3.5 gives 4, while NaN and results beyond that
// range give -2147483648.
double f_round(double x) {
    return round_even_i32(x);
}
double f_int(double x) {
    return std::trunc(x);
}
double f_frac(double x) {
    double whole;
    return std::modf(x, &whole);
}
// NaN gives 0, since both comparisons are false.
double f_sgn(double x) {
    return x < 0 ? -1 : x > 0 ? 1 : 0;
}
double f_isnan(double x) {
    return std::isnan(x) ? 1 : 0;
}
double f_isinf(double x) {
    return std::isinf(x) ? 1 : 0;
}
double f_isfinite(double x) {
    return std::isfinite(x) ? 1 : 0;
}

// --- arithmetic with errors ---

int cmd_mod(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const double a = num(L, 1), b = num(L, 2);
    // fmod would give NaN for a zero divisor, so it is refused first. The result takes the sign of
    // a: -7 and 3 give -1.
    if (b == 0) return ERR_ZERODIVISION;
    return push(L, std::fmod(a, b));
}

int cmd_div(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const double a = num(L, 1), b = num(L, 2);
    if (b == 0) return ERR_ZERODIVISION;
    return push(L, a / b);
}

int cmd_rt(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const double x = num(L, 1), n = num(L, 2);
    if (n == 0) return ERR_ZERODIVISION;
    if (n < 0) return ERR_WRONGUSAGE;
    // 27 and 3 give about 3. pow returns NaN for a negative x with a fractional exponent, so -8
    // and 3 give NaN.
    return push(L, std::pow(x, 1.0 / n));
}

int cmd_frexp(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int e = 0;
    // Splits x into m * 2^e, so 8 gives 0.5 and 4. m is pushed first, matching the argument order
    // of cmd_ldexp.
    const double m = std::frexp(num(L, 1), &e);
    vm_push_number(L, m);
    vm_push_number(L, e);
    return 2;
}

int cmd_ldexp(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const double m = num(L, 1);
    // A NaN exponent arrives as INT64_MIN and is held at INT32_MIN, which turns a finite m into 0.
    const int64_t e = int_arg(L, 2);
    // Exponents beyond the int range over- or underflow all the same.
    const int ei = e < INT32_MIN ? INT32_MIN : e > INT32_MAX ? INT32_MAX : int(e);
    return push(L, std::ldexp(m, ei));
}

// A NaN never replaces the running value, since every comparison with it is false.
template <bool Smaller> int extreme(qmVmState *L) {
    check_args(L, 2, 0, 0, 0);
    const int n = vm_get_top(L);
    // The first argument is the starting value, so a NaN there stays: (NaN, 5) gives NaN, (5, NaN)
    // gives 5.
    double best = num(L, 1);
    for (int i = 2; i <= n; i++) {
        const double v = num(L, i);
        if (Smaller ? v < best : v > best) best = v;
    }
    return push(L, best);
}

// high itself is outside the range. One span is added or taken off, not as many as needed: for 0
// to 360, 370 gives 10, 360 gives 0, and 800 gives 440.
int cmd_wrap(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    const double x = num(L, 1), low = num(L, 2), high = num(L, 3);
    if (x < low) return push(L, x - low + high);
    if (x >= high) return push(L, x - high + low);
    return push(L, x);
}

int cmd_limit(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    const double x = num(L, 1), low = num(L, 2), high = num(L, 3);
    return push(L, x < low ? low : x > high ? high : x);
}

// --- random numbers ---

int cmd_rnd(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int64_t n = int_arg(L, 1);
    if (n < 0) return ERR_WRONGUSAGE;
    const double range = double(n);
    // drand48 lies in [0, 1), so the result is a whole number from 0 to n - 1; n = 0 gives 0.
    double r = std::floor(range * drand48());
    if (r >= range && n > 0) r = range - 1; // a product that rounded up to n itself
    return push(L, r);
}

int cmd_rndf(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    return push(L, drand48());
}

// Type 1 gives an integer from 0 to n, n included; type 3 gives a string of n bytes. Both draw on
// qmos_random_bytes, not on drand48.
int cmd_rndstrong(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const int64_t type = int_arg(L, 1);
    if (type == 1) {
        const uint32_t n = word_arg(L, 2);
        uint32_t r;
        if (!qmos_random_bytes(&r, 4)) return ERR_RANDOMIZE;
        // n + 1 wraps to 0 for n = -1 (and every number whose low 32 bits are all set): r itself then,
        // never a modulo by zero.
        const uint32_t m = n + 1;
        // Modulo m keeps n reachable: n = 5 makes m 6 and the result 0 to 5.
        return push(L, m == 0 ? r : r % m);
    }
    if (type == 3) {
        const int64_t n = int_arg(L, 2);
        if (n <= 0 || n > INT32_MAX) return ERR_MEM;
        void *bytes = qmos_alloc(int(n), 0);
        if (!bytes) return ERR_MEM;
        if (!qmos_random_bytes(bytes, int(n))) {
            qmos_free(bytes);
            return ERR_RANDOMIZE;
        }
        vm_push_bytes(L, static_cast<const char *>(bytes), size_t(n));
        qmos_free(bytes);
        return 1;
    }
    return ERR_WRONGUSAGE;
}

// --- bits ---

// The bit index of BitSet, BitTest and BitClear: 0 to 31, else -1.
int bit_index(qmVmState *L) {
    // Callers test for a negative index before shifting, as a shift by 32 or more is undefined for
    // a 32-bit word.
    const int64_t bit = int_arg(L, 2);
    return bit >= 0 && bit <= 31 ? int(bit) : -1;
}

int cmd_bitset(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const uint32_t w = word_arg(L, 1);
    const int bit = bit_index(L);
    if (bit < 0) return ERR_WRONGUSAGE;
    // The word is pushed unsigned: setting bit 31 of 0 gives 2147483648, not a negative number.
    return push(L, w | (1u << bit));
}

int cmd_bittest(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const uint32_t w = word_arg(L, 1);
    const int bit = bit_index(L);
    if (bit < 0) return ERR_WRONGUSAGE;
    return push(L, (w >> bit) & 1);
}

int cmd_bitclear(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const uint32_t w = word_arg(L, 1);
    const int bit = bit_index(L);
    if (bit < 0) return ERR_WRONGUSAGE;
    return push(L, w & ~(1u << bit));
}

int cmd_bitxor(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const uint32_t a = word_arg(L, 1), b = word_arg(L, 2);
    return push(L, a ^ b);
}

int cmd_bitcomplement(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return push(L, uint32_t(~word_arg(L, 1)));
}

// Shl, Shr and Sar: the 32-bit word by default, the 64-bit integer when the third argument is nonzero.
template <Shift Kind> int shift(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const double value = num(L, 1);
    const int64_t count = int_arg(L, 2);
    // In 64 bits a count beyond 63 gives 0, in 32 bits the count is taken modulo 32: 1 shifted
    // left by 33 is 8589934592 here and 2 below.
    if (arg_opt_number(L, 3, 0) != 0)
        return push(L, double(shift64(Kind, value_i64(value, Kind == Shift::Arithmetic), count)));
    const uint32_t w = word(value);
    switch (Kind) {
    case Shift::Left: return push(L, shl32(w, count));
    case Shift::Right: return push(L, shr32(w, count));
    // Of the three kinds only this one is pushed signed: -8 by 1 gives -4, where Shr gives
    // 2147483644.
    case Shift::Arithmetic: return push(L, sar32(w, count));
    }
    return 0;
}

template <bool Left> int rotation(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const uint32_t w = word_arg(L, 1);
    const int64_t count = int_arg(L, 2);
    const int64_t type = trunc_i64(arg_opt_number(L, 3, TYPE_INT32));
    uint32_t out;
    // The range test comes before the cast to int, which would turn 4294967297 into 1 and so
    // accept it as TYPE_INT32.
    if (type < INT32_MIN || type > INT32_MAX || !rotate(w, count, int(type), Left, &out))
        return ERR_WRONGUSAGE;
    // Bits above the chosen width are dropped: 129 as a byte rotated left by 1 gives 3.
    return push(L, out);
}

int cmd_cast(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    const uint32_t w = word_arg(L, 1);
    const bool is_signed = num(L, 2) != 0;
    const int64_t type = int_arg(L, 3);
    double out;
    // The low bits of w are read again in the given type: 255 as a byte gives -1 signed and 255
    // unsigned.
    if (type < INT32_MIN || type > INT32_MAX || !cast(w, is_signed, int(type), &out)) return ERR_WRONGUSAGE;
    return push(L, out);
}

int cmd_endianswap(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const uint32_t w = word_arg(L, 1);
    uint32_t out;
    // For 16 bits, 4660 (0x1234) gives 13330 (0x3412), and the upper half of w is dropped.
    if (!endian_swap(w, int_arg(L, 2), &out)) return ERR_WRONGUSAGE;
    return push(L, out);
}

int cmd_pi(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    return push(L, PI_VALUE);
}

// NAN and INF hold 0 here; the opener writes their values.
qmConstantEntry math_constants[] = {
    {"PI", nullptr, PI_VALUE},
    {"NAN", nullptr, 0},
    {"INF", nullptr, 0},
    {nullptr, nullptr, 0},
};

} // namespace

const qmCommandEntry math_commands[] = {
    {"Abs", unary<f_abs>},
    {"Sin", unary<f_sin>},
    {"Cos", unary<f_cos>},
    {"Tan", unary<f_tan>},
    {"ASin", unary<f_asin>},
    {"ACos", unary<f_acos>},
    {"ATan", unary<f_atan>},
    {"ATan2", binary<f_atan2>},
    {"Ceil", unary<f_ceil>},
    {"Floor", unary<f_floor>},
    {"Mod", cmd_mod},
    {"FrExp", cmd_frexp},
    {"LdExp", cmd_ldexp},
    {"Sqrt", unary<f_sqrt>},
    {"Min", extreme<true>},
    {"Max", extreme<false>},
    {"Log", binary<f_log>},
    {"Ld", unary<f_ld>},
    {"Ln", unary<f_ln>},
    {"Exp", unary<f_exp>},
    {"Deg", unary<f_deg>},
    {"Pow", binary<f_pow>},
    {"Rad", unary<f_rad>},
    {"Rnd", cmd_rnd},
    {"RndF", cmd_rndf},
    {"Add", binary<f_add>},
    {"Sub", binary<f_sub>},
    {"Div", cmd_div},
    {"Mul", binary<f_mul>},
    {"Round", unary<f_round>},
    {"Int", unary<f_int>},
    {"Frac", unary<f_frac>},
    {"Shr", shift<Shift::Right>},
    {"Shl", shift<Shift::Left>},
    {"Rt", cmd_rt},
    {"Wrap", cmd_wrap},
    {"Limit", cmd_limit},
    {"BitSet", cmd_bitset},
    {"BitTest", cmd_bittest},
    {"BitClear", cmd_bitclear},
    {"BitXor", cmd_bitxor},
    {"BitComplement", cmd_bitcomplement},
    {"Sgn", unary<f_sgn>},
    {"Sar", shift<Shift::Arithmetic>},
    {"Ror", rotation<false>},
    {"Rol", rotation<true>},
    {"Cast", cmd_cast},
    {"Hypot", binary<f_hypot>},
    {"EndianSwap", cmd_endianswap},
    {"RndStrong", cmd_rndstrong},
    {"IsNan", unary<f_isnan>},
    {"IsInf", unary<f_isinf>},
    {"IsFinite", unary<f_isfinite>},
    {"RawDiv", binary<f_rawdiv>},
    {"Pi", cmd_pi},
    {nullptr, nullptr},
};

int open_math_library(qmVmState *L) {
    // Written by index, so NAN and INF must stay the second and third rows, and before
    // register_constants reads the table. The bits form a quiet NaN.
    math_constants[1].num = std::bit_cast<double>(uint64_t(0x7FF8000000000000));
    math_constants[2].num = HUGE_VAL;
    vm_push_copy(L, VM_GLOBALS_INDEX); // commands become globals
    register_library(L, nullptr, math_commands, 0);
    vm_set_top(L, -2);
    if (int rc = record_library(math_commands, "math")) return rc;
    register_constants(L, math_constants, 0);
    const time_t now = std::time(nullptr);
    std::srand(unsigned(now));
    // This seeds drand48. The time is in whole seconds, so openings within the same second start
    // the same sequence.
    srand48(long(now));
    return 0;
}
