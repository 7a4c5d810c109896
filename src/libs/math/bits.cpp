// Integer views of script numbers and the bit operations of the math library. Range checks come before
// every cast from double, and shifts stay below the width of their type, so nothing here is undefined.
#include "libs/math/bits.h"

#include <cmath>

namespace mathbits {

namespace {

constexpr double TWO63 = 9223372036854775808.0;
constexpr double TWO64 = 18446744073709551616.0;

uint32_t rotl(uint32_t v, unsigned n, unsigned width) {
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    v &= mask;
    n %= width;
    if (n == 0) return v;
    return ((v << n) | (v >> (width - n))) & mask;
}

} // namespace

int64_t trunc_i64(double d) {
    return (d >= -TWO63 && d < TWO63) ? int64_t(d) : INT64_MIN;
}

int64_t value_i64(double d, bool signed_only) {
    if (d >= -TWO63 && d < TWO63) return int64_t(d);
    if (!signed_only && d >= TWO63 && d < TWO64) return int64_t(uint64_t(d));
    return INT64_MIN;
}

uint32_t word(double d) {
    return uint32_t(uint64_t(value_i64(d, false)));
}

int32_t round_even_i32(double d) {
    const double r = std::nearbyint(d); // the default rounding mode sends ties to even
    return (r >= -2147483648.0 && r <= 2147483647.0) ? int32_t(r) : INT32_MIN;
}

uint32_t shl32(uint32_t w, int64_t count) {
    return w << (uint64_t(count) & 31);
}

uint32_t shr32(uint32_t w, int64_t count) {
    return w >> (uint64_t(count) & 31);
}

int32_t sar32(uint32_t w, int64_t count) {
    return int32_t(w) >> (uint64_t(count) & 31);
}

int64_t shift64(Shift kind, int64_t value, int64_t count) {
    const uint64_t u = uint64_t(value);
    switch (kind) {
    case Shift::Left:
        if (count >= 0 && count <= 63) return int64_t(u << count);
        if (count >= -63 && count <= -1) return int64_t(u >> -count);
        return 0;
    case Shift::Right:
        if (count >= 1 && count <= 63) return int64_t(u >> count);
        if (count >= -63 && count <= 0) return int64_t(u << -count);
        return 0;
    case Shift::Arithmetic:
        if (count >= 1 && count <= 63) return value >> count;
        if (count >= -63 && count <= 0) return int64_t(u << -count);
        return 0;
    }
    return 0;
}

bool rotate(uint32_t w, int64_t count, int type, bool left, uint32_t *out) {
    unsigned width;
    switch (type) {
    case TYPE_INT32: width = 32; break;
    case TYPE_INT16: width = 16; break;
    case TYPE_INT8: width = 8; break;
    default: return false;
    }
    // A rotation by n one way is a rotation by width - n the other; the remainder taken as unsigned
    // turns negative counts into that.
    unsigned n = unsigned(uint64_t(count) % width);
    if (!left) n = (width - n) % width;
    *out = rotl(w, n, width);
    return true;
}

bool cast(uint32_t w, bool is_signed, int type, double *out) {
    switch (type) {
    case TYPE_INT32: *out = is_signed ? double(int32_t(w)) : double(w); return true;
    case TYPE_INT16: *out = is_signed ? double(int16_t(w)) : double(uint16_t(w)); return true;
    case TYPE_INT8: *out = is_signed ? double(int8_t(w)) : double(uint8_t(w)); return true;
    default: return false;
    }
}

bool endian_swap(uint32_t w, int64_t bits, uint32_t *out) {
    if (bits == 32) {
        *out = __builtin_bswap32(w);
        return true;
    }
    if (bits == 16) {
        *out = ((w & 0xFF) << 8) | ((w >> 8) & 0xFF);
        return true;
    }
    return false;
}

} // namespace mathbits
