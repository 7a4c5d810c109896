// Integer views of script numbers and the bit operations of the math library: shifts in 32 and 64 bits,
// rotations of 32-, 16- and 8-bit words, casts, byte swaps and rounding. Every conversion from a double is
// defined for NaN, the infinities and values out of range, so no caller ever reaches an undefined cast.
#pragma once
#include <cstdint>

namespace mathbits {

// Word sizes by the system library's type codes: INTEGER (32 bits), SHORT (16) and BYTE (8).
enum : int { TYPE_INT32 = 1, TYPE_INT16 = 6, TYPE_INT8 = 7 };

// Truncated toward zero; NaN and values outside the signed 64-bit range give INT64_MIN.
int64_t trunc_i64(double d);
// The 64-bit integer of the shift commands: values from 2^63 up to 2^64 wrap into the top bit; with
// signed_only set they count as out of range. Out of range and NaN give INT64_MIN.
int64_t value_i64(double d, bool signed_only);
// A 32-bit word: the low 32 bits of value_i64 (so NaN and values beyond 64 bits give 0).
uint32_t word(double d);
// Nearest integer, ties to even, as a signed 32-bit integer; out of range and NaN give INT32_MIN.
int32_t round_even_i32(double d);

// 32-bit shifts use the count's low 5 bits.
uint32_t shl32(uint32_t w, int64_t count);
uint32_t shr32(uint32_t w, int64_t count);
int32_t sar32(uint32_t w, int64_t count);

enum class Shift { Left, Right, Arithmetic };
// 64-bit shifts: a negative count shifts the other way (Right and Arithmetic take -63..0 as left
// shifts, Left takes -63..-1 as a logical right shift); any other count gives 0.
int64_t shift64(Shift kind, int64_t value, int64_t count);

// Rotates the word of the type (count's low 5 bits for 32 bits, the remainder modulo 16 or 8 for the
// smaller types; a negative count rotates the other way) into *out; false for another type.
bool rotate(uint32_t w, int64_t count, int type, bool left, uint32_t *out);
// The low bits of the type read signed or unsigned; false for another type.
bool cast(uint32_t w, bool is_signed, int type, double *out);
// Bytes reversed: all four for 32 bits, the low two for 16 (the result below 65536); false otherwise.
bool endian_swap(uint32_t w, int64_t bits, uint32_t *out);

} // namespace mathbits
