// Numbers in and out of text for the string commands, free of the script engine: the number reader of
// Val, StrStr's cut decimals, binary digits, zero-padded numbers and integers in any base. (Numbers
// stored in bytes go through runtime/typed_access.h, shared with the memblock library.)
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Room for any number formatted with "%.14g" and a NUL.
constexpr int STR_NUMBER_SIZE = 32;
// "%.14g" in the C locale; returns the length.
int str_format_number(double n, char buf[STR_NUMBER_SIZE]);

// The number at the start of the text: an optional "-", then "0x" or "$" (which a "-" may follow) with
// hexadecimal digits, "%" with binary digits, or a decimal number with an optional fraction and
// exponent. Returns 0 with the value and the bytes used; 1018 when a prefix has no digits after it,
// 1024 when the text starts with no number at all.
int str_parse_number(const char *s, size_t len, double *value, size_t *used);

// StrStr: "%.14g", with the decimals after the point cut to digits places (0 drops the point too, a
// negative count keeps only the point). An exponent stays after the cut decimals.
std::string str_number_cut(double n, int digits);

// Types that BinStr knows (the system library's type constants).
enum : int { STR_TYPE_LONG = 1, STR_TYPE_SHORT = 6, STR_TYPE_BYTE = 7 };

// BinStr: 32, 16 or 8 binary digits of the value by type (LONG, SHORT, BYTE); "" for another type.
std::string str_binary_digits(uint32_t v, int type);
// PadNum: the decimal digits of n (>= 0) with leading zeros up to width characters.
std::string str_pad_number(int n, int width);

// ToNumber with a base (2 to 36): a 64-bit integer as the C library's strtoll reads it (leading blanks,
// a sign, "0x" in base 16, saturating), accepted only when nothing but blanks follows; else 0.
double str_parse_integer(const char *s, size_t len, int base);
