// Fuzz target for the text encoding layer: arbitrary bytes through validation, walking, sanitising,
// conversion, case mapping and comparison in both modes. Nothing may read outside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "charset/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The layer works on NUL-terminated texts and on ranges; give it both views of the same bytes.
    std::vector<char> z(data, data + size);
    z.push_back(0);
    const char *text = z.data();
    const char *end = text + size;

    int count = 0, bad = 0;
    utf8_validate_count(text, size, &count);
    utf8_check_n(text, size, &bad);
    utf8_check(text, &bad);
    utf8_count_chars(text, size);
    for (const char *p = text; p < end;) {
        uint32_t cp;
        utf8_read_char(p, end, &cp);
        p = utf8_skip_char(p, end);
    }
    for (const char *p = end; p > text;) p = utf8_prev_char(text, p);
    int index = 0;
    while (utf8_next_char(text, &index) != 0 && size_t(index) <= size) {
    }

    std::vector<char> out(size * 3 + 4);
    utf8_sanitize(text, out.data());
    for (int mode = 0; mode < 2; mode++) {
        text_utf8_mode = mode;
        char *lat = utf8_to_latin1(text, size);
        char *utf = latin1_to_utf8(text, size);
        std::free(lat);
        std::free(utf);
        std::string copy(text);
        text_lower_inplace(copy.data());
        text_upper_inplace(copy.data());
        size_t half = size / 2;
        std::string a(text, strnlen(text, half)), b(text + half);
        text_compare_nocase(a.c_str(), b.c_str());
        text_compare_nocase_n(a.c_str(), b.c_str(), half);
        text_compare_locale(a.c_str(), b.c_str(), mode);
        str_find_nocase(b.c_str(), a.c_str());
    }
    text_utf8_mode = 1;
    return 0;
}
