// Fuzz target for FormatStr's format parser and formatter: arbitrary formats against a fixed set of
// arguments (extreme numbers, NUL bytes, long and multi-byte strings, missing arguments). Nothing may
// read outside the format, reach printf with anything but a checked conversion spec, or grow a piece past
// its bound; Val's and ToNumber's number readers take the same bytes. Input: flags (bit 0 UTF-8
// precision cuts, bits 1-3 the argument count), then the format.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/errcodes.h"
#include "libs/string/strformat.h"
#include "text/strnum.h"

namespace {

const double numbers[] = {0, -1, 3.14159, 1e308, -1e308, 4294967296.0, -2147483649.0, NAN, INFINITY, 65};
const std::string strings[] = {
    "", "abc", std::string("a\0b", 3), std::string(150, 'x'), "\xC3\xA4\xC3\xB6", "\"q\\\n"};

struct Args {
    int count;
};

int number(void *c, int index, double *out) {
    const int count = static_cast<Args *>(c)->count;
    *out = index < count ? numbers[index % 10] : 0;
    return 0;
}

int integer(void *c, int index, int32_t *out) {
    double d;
    number(c, index, &d);
    // as the argument readers truncate: negative as signed, the rest modulo 2^32, NaN and huge values 0
    if (d < 0)
        *out = d > -2147483649.0 ? int32_t(d) : INT32_MIN;
    else if (d < 18446744073709551616.0)
        *out = int32_t(uint32_t(uint64_t(d)));
    else
        *out = 0;
    return 0;
}

int string(void *c, int index, const char **s, size_t *len) {
    const int count = static_cast<Args *>(c)->count;
    if (index == 7) return ERR_STREXPECTED; // an argument that is no string
    const std::string &v = index < count ? strings[index % 6] : strings[0];
    *s = v.data();
    *len = v.size();
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    Args args{(data[0] >> 1) & 7};
    std::vector<char> fmt(data + 1, data + size); // exactly sized, without a NUL
    const qmFormatSource src{number, integer, string, &args};
    std::string out;
    const int err = format_text(fmt.empty() ? "" : fmt.data(), fmt.size(), &src, data[0] & 1, &out);
    if (err != 0 && err != ERR_WRONGUSAGE && err != ERR_STREXPECTED) std::abort();
    // Every conversion spec adds at most one bounded piece, a whole string, or a quoted one.
    if (out.size() > fmt.size() * (2 * 150 + 2 * FORMAT_MAX_PIECE + 8) + 8) std::abort();
    // The number readers of Val and ToNumber take the same bytes.
    double v;
    size_t used = 0;
    if (str_parse_number(fmt.data(), fmt.size(), &v, &used) == 0 && (used == 0 || used > fmt.size()))
        std::abort();
    str_parse_integer(fmt.data(), fmt.size(), 2 + data[0] % 35);
    return 0;
}
