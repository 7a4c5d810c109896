// Typed access to raw bytes. Range checks are made in 64 bits so that no offset, however large, can
// wrap past them.
#include "runtime/typed_access.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "engine/api.h"
#include "engine/errcodes.h"

// MEM_STRING and MEM_BYTE take the default branch and count as one byte.
int memblock_type_size(int type) {
    switch (type) {
    case MEM_INTEGER:
    case MEM_FLOAT: return 4;
    case MEM_SHORT: return 2;
    case MEM_DOUBLE: return 8;
    default: return type >= 1 && type <= 12 ? 1 : 0;
    }
}

float number_to_single(double n) {
    // Infinities and NaN skip this branch and convert directly; 1e39 is finite but too large, and
    // becomes INFINITY.
    if (std::isfinite(n) && std::fabs(n) > double(FLT_MAX)) return n > 0 ? INFINITY : -INFINITY;
    return float(n);
}

namespace {

// A nonzero size is not enough to tell number types, as MEM_STRING has size 1.
bool numeric(int type) {
    return type == MEM_INTEGER || type == MEM_SHORT || type == MEM_BYTE || type == MEM_FLOAT ||
           type == MEM_DOUBLE;
}

// true when n bytes at offset lie in a block of that size (size 0: unknown, always)
bool in_range(int64_t size, int64_t offset, int64_t n) {
    if (offset < 0) return false;
    if (size == 0) return true;
    // Subtracting instead of adding avoids overflow: with size 10, four bytes at offset 8 fail
    // because 4 > 2.
    return size > 0 && offset <= size && n <= size - offset;
}

bool big_order(int native, int little) {
    if (native) return false; // this host is little-endian
    return !little;
}

} // namespace

int peek_typed(qmVmState *L, const unsigned char *data, int64_t size, int type, int64_t offset, int native,
               int little) {
    if (offset < 0) return ERR_MEMRANGE;
    if (!numeric(type)) return ERR_WRONGUSAGE;
    const int n = memblock_type_size(type);
    if (!in_range(size, offset, n)) return ERR_MEMRANGE;
    const bool big = big_order(native, little);
    uint64_t word = 0;
    // Gathers the most significant byte first in either order. Little-endian bytes 34 12 are read
    // from the end and give 0x1234.
    for (int i = 0; i < n; i++)
        word = word << 8 | data[offset + (big ? i : n - 1 - i)];
    if (type == MEM_FLOAT) {
        const uint32_t w = uint32_t(word);
        float f;
        // Copying the bits reinterprets them as a float without converting the value.
        std::memcpy(&f, &w, 4);
        vm_push_number(L, f);
    } else if (type == MEM_DOUBLE) {
        double d;
        std::memcpy(&d, &word, 8);
        vm_push_number(L, d);
    } else {
        vm_push_number(L, double(word));
    }
    return 0;
}

int poke_typed(unsigned char *data, int64_t size, int type, int64_t offset, int32_t integer, float single,
               double dbl, int native, int little) {
    if (offset < 0) return ERR_MEMRANGE;
    if (!numeric(type)) return ERR_WRONGUSAGE;
    const int n = memblock_type_size(type);
    if (!in_range(size, offset, n)) return ERR_MEMRANGE;
    uint64_t word;
    if (type == MEM_FLOAT) {
        uint32_t w;
        std::memcpy(&w, &single, 4);
        word = w;
    } else if (type == MEM_DOUBLE) {
        std::memcpy(&word, &dbl, 8);
    } else {
        // Going through uint32_t prevents sign extension; the loop below then stores only the low
        // n bytes, so -1 as a SHORT writes FF FF.
        word = uint32_t(integer);
    }
    const bool big = big_order(native, little);
    // Mirrors the loop in peek_typed, so a value written with the same type and order flags reads
    // back from the same bytes.
    for (int i = 0; i < n; i++)
        data[offset + (big ? i : n - 1 - i)] = uint8_t(word >> (8 * (n - 1 - i)));
    return 0;
}
