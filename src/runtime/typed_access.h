// Typed values read from and written to raw bytes in a chosen byte order: the one copy behind the
// memblock library's Peek and Poke and the string library's ByteVal and ByteStrStr, kept here so that
// neither library has to link the other.
#pragma once
#include <cstdint>

#include "engine/state.h"

// Value types (the system library's type constants).
enum : int { MEM_INTEGER = 1, MEM_STRING = 3, MEM_SHORT = 6, MEM_BYTE = 7, MEM_FLOAT = 11, MEM_DOUBLE = 12 };

// 4 for 1 and 11, 2 for 6, 8 for 12, 1 for the other types 1..12, 0 outside.
int memblock_type_size(int type);
// Pushes the value of the type at data + offset; size 0 means unknown (no range check), a negative size
// means no bytes at all. The byte order: native when native is set, else little-endian when little is
// set, else big-endian. INTEGER, SHORT and BYTE come back unsigned. 0, 1055 (not a number type) or 1146.
int peek_typed(qmVmState *L, const unsigned char *data, int64_t size, int type, int64_t offset, int native,
               int little);
// Stores a value (integer types take the low bits of the 32-bit integer, FLOAT the single, DOUBLE the
// double), with the same checks and byte orders as peek_typed. 0, 1055 or 1146.
int poke_typed(unsigned char *data, int64_t size, int type, int64_t offset, int32_t integer, float single,
               double dbl, int native, int little);
// The single a number is stored as: beyond the range of a float the conversion is undefined, so such
// a number becomes the infinity it rounds to.
float number_to_single(double n);
