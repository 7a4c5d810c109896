// The tool-type parser of GetIconProperties.
#include "objects/icon/tooltypes.h"

#include <cstring>

namespace {

// Splits a tool-type text in one pass, with blanks and brackets around the parts dropped. For "(
// TOOL = a b )" the bracket clears the enabled flag, the key becomes "TOOL" and the value "a b".
// Both parts go through put_part, which limits their length.
bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Copies n bytes, cut to the maximum without splitting a UTF-8 sequence.
void put_part(char *out, const char *from, size_t n) {
    if (n > size_t(TOOLTYPE_PART_MAX)) {
        n = TOOLTYPE_PART_MAX;
        // from[n] is the first byte dropped. While it is a continuation byte the cut would split a
        // character, so n moves back to that character's first byte.
        while (n > 0 && (static_cast<unsigned char>(from[n]) & 0xC0) == 0x80)
            n--;
    }
    std::memcpy(out, from, n);
    out[n] = 0;
}

} // namespace

bool parse_tool_type(const char *text, char *key, char *value, int *enabled) {
    key[0] = value[0] = 0;
    *enabled = 1;
    const char *p = text;
    while (blank(*p))
        p++;
    if (!*p) return false;
    if (*p == '(') {
        *enabled = 0;
        p++;
    }
    if (const char *eq = std::strchr(p, '=')) {
        // the key is every character before the sign but blanks
        char buf[TOOLTYPE_PART_MAX + 8];
        size_t n = 0;
        for (const char *q = p; q < eq; q++)
            if (!blank(*q) && n < sizeof buf - 1) buf[n++] = *q;
        put_part(key, buf, n);
        const char *v = eq + 1;
        while (blank(*v))
            v++;
        const char *end;
        if (*v == '"') {
            v++;
            // Within quotes a closing bracket and trailing blanks belong to the value.
            end = std::strchr(v, '"');
            if (!end) end = v + std::strlen(v);
        } else {
            end = std::strchr(v, ')');
            if (!end) end = v + std::strlen(v);
            while (end > v && blank(end[-1]))
                end--;
        }
        put_part(value, v, size_t(end - v));
    } else {
        size_t n = 0;
        while (p[n] && !blank(p[n]) && p[n] != ')')
            n++;
        put_part(key, p, n);
    }
    const unsigned char c = static_cast<unsigned char>(key[0]);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
