// The string commands' text work: walking by characters or bytes, searching with the case rules the
// commands share, replacing, splitting and the other edits, case maps and the classes of the Is
// commands. Everything works on counted byte ranges, so NUL bytes inside strings are kept.
#include "libs/string/strfuncs.h"

#include "charset/encoding.h"

#include <algorithm>
#include <cstring>

int string_ignore_case = 0;

namespace {

int default_encoding = -1; // -1: follow text_utf8_mode

inline bool is_cont(char c) {
    return (uint8_t(c) & 0xC0) == 0x80;
}

// A character is its first byte and the continuation bytes after it (at most three), the rule of the
// encoding layer's character counting; on well-formed UTF-8 that is exactly the encoded character.
inline size_t char_len_at(const char *s, size_t len, size_t i) {
    size_t n = 1;
    while (n < 4 && i + n < len && is_cont(s[i + n]))
        n++;
    return n;
}

inline const void *find_bytes(const char *hay, size_t hlen, const char *needle, size_t nlen) {
    return memmem(hay, hlen, needle, nlen);
}

inline bool ascii_blank(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

inline uint32_t lower_code(uint32_t c, bool utf8) {
    return utf8 ? uni_to_lower(c) : c < 256 ? uint32_t(latin1_to_lower(int(c))) : c;
}

// Case-insensitive match at offset at. UTF-8: the needle's first character, lower-cased, against the
// haystack's, then the rest folded over the needle's remaining byte length; ISO 8859-1: bytes through
// the lower-case map.
bool match_nocase(qmStrView hay, size_t at, const char *needle, size_t nlen, size_t *matched) {
    if (!hay.utf8) {
        if (hay.len - at < nlen) return false;
        for (size_t i = 0; i < nlen; i++)
            if (latin1_to_lower(uint8_t(hay.s[at + i])) != latin1_to_lower(uint8_t(needle[i]))) return false;
        *matched = nlen;
        return true;
    }
    uint32_t nc, hc;
    size_t nl = char_len_at(needle, nlen, 0);
    size_t hl = str_char_at(hay, at, &hc);
    if (hl == 0) return false;
    utf8_read_char(needle, needle + nl, &nc);
    if (uni_to_lower(hc) != uni_to_lower(nc)) return false;
    size_t rest = nlen - nl;
    if (hay.len - at - hl < rest) return false;
    if (rest && text_compare_nocase_len(hay.s + at + hl, needle + nl, rest) != 0) return false;
    *matched = hl + rest;
    return true;
}

} // namespace

int string_default_encoding() {
    if (default_encoding >= 0) return default_encoding;
    return text_utf8_mode ? ENCODING_UTF8 : ENCODING_ISO8859_1;
}

void string_set_default_encoding(int encoding) {
    default_encoding = encoding == ENCODING_UTF8 || encoding == ENCODING_ISO8859_1 ? encoding : -1;
}

void string_state_reset() {
    string_ignore_case = 0;
    default_encoding = -1;
}

// --- walking ---

size_t str_char_count(qmStrView t) {
    if (!t.utf8) return t.len;
    size_t n = 0;
    for (size_t i = 0; i < t.len; n++)
        i += char_len_at(t.s, t.len, i);
    return n;
}

size_t str_char_offset(qmStrView t, size_t index) {
    if (!t.utf8) return std::min(index, t.len);
    size_t i = 0;
    for (size_t k = 0; k < index && i < t.len; k++)
        i += char_len_at(t.s, t.len, i);
    return i;
}

size_t str_char_index(qmStrView t, size_t byte) {
    if (!t.utf8) return byte;
    size_t n = 0;
    for (size_t i = 0;; n++) {
        size_t next = i + char_len_at(t.s, t.len, i);
        if (next > byte || next >= t.len) return n;
        i = next;
    }
}

size_t str_char_at(qmStrView t, size_t byte, uint32_t *code) {
    if (byte >= t.len) {
        *code = 0;
        return 0;
    }
    if (!t.utf8) {
        *code = uint8_t(t.s[byte]);
        return 1;
    }
    size_t n = char_len_at(t.s, t.len, byte);
    utf8_read_char(t.s + byte, t.s + byte + n, code);
    return n;
}

size_t str_prev_char(qmStrView t, size_t byte) {
    if (byte == 0) return 0;
    if (!t.utf8) return byte - 1;
    return size_t(utf8_prev_char(t.s, t.s + byte) - t.s);
}

void str_put_char(std::string *out, uint32_t code, bool utf8) {
    if (!utf8) {
        out->push_back(char(code & 0xFF));
        return;
    }
    if (code == 0) {
        out->push_back('\0');
        return;
    }
    char buf[8];
    char *end = utf8_put_char(buf, code);
    out->append(buf, size_t(end - buf));
}

bool str_valid_code(uint32_t code) {
    return code >= 1 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

// --- searching ---

bool str_match_at(qmStrView hay, size_t at, const char *needle, size_t nlen, bool cs, size_t *matched) {
    if (nlen == 0 || at > hay.len) return false;
    if (!cs) return match_nocase(hay, at, needle, nlen, matched);
    if (hay.len - at < nlen || std::memcmp(hay.s + at, needle, nlen) != 0) return false;
    *matched = nlen;
    return true;
}

size_t str_find(qmStrView hay, size_t from, const char *needle, size_t nlen, bool cs, size_t *matched) {
    if (nlen == 0 || from >= hay.len) return STR_NONE;
    if (cs) {
        // a match of well-formed UTF-8 in well-formed UTF-8 always starts on a character boundary
        const void *hit = find_bytes(hay.s + from, hay.len - from, needle, nlen);
        if (!hit) return STR_NONE;
        *matched = nlen;
        return size_t(static_cast<const char *>(hit) - hay.s);
    }
    for (size_t at = from; hay.len - at >= nlen;) {
        if (match_nocase(hay, at, needle, nlen, matched)) return at;
        at += hay.utf8 ? char_len_at(hay.s, hay.len, at) : 1;
    }
    return STR_NONE;
}

size_t str_find_last(qmStrView hay, size_t pos, const char *needle, size_t nlen, bool cs) {
    const size_t hchars = str_char_count(hay);
    const size_t nchars = str_char_count({needle, nlen, hay.utf8});
    if (nlen == 0 || nchars > hchars) return STR_NONE;
    size_t at = str_char_offset(hay, std::min(pos, hchars - nchars));
    for (;;) {
        size_t matched;
        if (str_match_at(hay, at, needle, nlen, cs, &matched)) return at;
        if (at == 0) return STR_NONE;
        at = str_prev_char(hay, at);
    }
}

size_t str_count(qmStrView hay, size_t from, const char *needle, size_t nlen, bool cs) {
    size_t n = 0, matched = 0;
    for (size_t at; (at = str_find(hay, from, needle, nlen, cs, &matched)) != STR_NONE; n++)
        from = at + matched;
    return n;
}

void str_replace(qmStrView hay, size_t from, const char *needle, size_t nlen, const char *repl, size_t rlen,
                 bool cs, std::string *out) {
    from = std::min(from, hay.len);
    out->append(hay.s, from);
    size_t matched = 0;
    for (size_t at; (at = str_find(hay, from, needle, nlen, cs, &matched)) != STR_NONE;) {
        out->append(hay.s + from, at - from);
        out->append(repl, rlen);
        from = at + matched;
    }
    out->append(hay.s + from, hay.len - from);
}

bool str_starts_with(qmStrView s, const char *prefix, size_t plen, bool cs) {
    if (plen == 0 || (cs && plen > s.len)) return false;
    if (cs) return std::memcmp(s.s, prefix, plen) == 0;
    const qmStrView p{prefix, plen, s.utf8};
    size_t i = 0, j = 0;
    while (j < plen) {
        uint32_t a, b;
        size_t la = str_char_at(s, i, &a);
        if (la == 0) return false;
        size_t lb = str_char_at(p, j, &b);
        if (lower_code(a, s.utf8) != lower_code(b, s.utf8)) return false;
        i += la;
        j += lb;
    }
    return true;
}

bool str_ends_with(qmStrView s, const char *suffix, size_t slen, bool cs) {
    if (slen == 0 || (cs && slen > s.len)) return false;
    if (cs) return std::memcmp(s.s + s.len - slen, suffix, slen) == 0;
    const qmStrView p{suffix, slen, s.utf8};
    size_t i = s.len, j = slen;
    while (j > 0) {
        if (i == 0) return false;
        i = str_prev_char(s, i);
        j = str_prev_char(p, j);
        uint32_t a, b;
        str_char_at(s, i, &a);
        str_char_at(p, j, &b);
        if (lower_code(a, s.utf8) != lower_code(b, s.utf8)) return false;
    }
    return true;
}

// --- editing ---

void str_split(const char *s, size_t len, const char *sep, size_t seplen, bool merge,
               std::vector<std::pair<size_t, size_t>> *parts) {
    size_t start = 0;
    for (;;) {
        const void *hit = seplen <= len - start ? find_bytes(s + start, len - start, sep, seplen) : nullptr;
        if (!hit) {
            parts->emplace_back(start, len);
            return;
        }
        size_t at = size_t(static_cast<const char *>(hit) - s);
        parts->emplace_back(start, at);
        start = at + seplen;
        while (merge && len - start >= seplen && std::memcmp(s + start, sep, seplen) == 0)
            start += seplen;
    }
}

void str_insert(qmStrView s, size_t pos, const char *ins, size_t ilen, bool after, std::string *out) {
    size_t at = str_char_offset(s, pos);
    size_t resume = at;
    if (after) resume = str_char_offset(s, pos + str_char_count({ins, ilen, s.utf8}));
    out->reserve(s.len + ilen);
    out->append(s.s, at);
    out->append(ins, ilen);
    out->append(s.s + resume, s.len - resume);
}

void str_trim_char(qmStrView s, const char *c, size_t clen, bool at_end, size_t *from, size_t *to) {
    size_t a = 0, b = s.len;
    if (clen) {
        if (!at_end) {
            while (b - a >= clen && std::memcmp(s.s + a, c, clen) == 0)
                a += clen;
        } else {
            while (b - a >= clen && std::memcmp(s.s + b - clen, c, clen) == 0)
                b -= clen;
        }
    }
    *from = a;
    *to = b;
}

void str_strip(const char *s, size_t len, size_t *from, size_t *to) {
    size_t a = 0, b = len;
    while (a < b && ascii_blank(s[a]))
        a++;
    while (b > a && ascii_blank(s[b - 1]))
        b--;
    *from = a;
    *to = b;
}

bool str_is_blank(const char *s, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (!ascii_blank(s[i])) return false;
    return true;
}

void str_reverse(qmStrView s, std::string *out) {
    out->resize(s.len);
    char *o = out->data() + s.len;
    for (size_t i = 0; i < s.len;) {
        size_t n = s.utf8 ? char_len_at(s.s, s.len, i) : 1;
        o -= n;
        std::memcpy(o, s.s + i, n);
        i += n;
    }
}

uint32_t str_lower_char(uint32_t code, bool utf8) {
    return lower_code(code, utf8);
}

void str_case_map(qmStrView s, bool upper, std::string *out) {
    out->reserve(out->size() + s.len);
    if (!s.utf8) {
        for (size_t i = 0; i < s.len; i++) {
            int b = uint8_t(s.s[i]);
            out->push_back(char(upper ? latin1_to_upper(b) : latin1_to_lower(b)));
        }
        return;
    }
    for (size_t i = 0; i < s.len;) {
        uint32_t c;
        size_t n = str_char_at(s, i, &c);
        str_put_char(out, upper ? uni_to_upper(c) : uni_to_lower(c), true);
        i += n;
    }
}

// --- classes ---

bool str_char_in_class(qmCharClass cls, uint32_t c, bool utf8) {
    if (utf8) {
        switch (cls) {
        case qmCharClass::Alnum: return uni_is_alnum(c);
        case qmCharClass::Alpha: return uni_is_alpha(c);
        case qmCharClass::Cntrl: return uni_is_cntrl(c);
        case qmCharClass::Digit: return uni_is_digit(c);
        case qmCharClass::Graph: return uni_is_graph(c);
        case qmCharClass::Lower: return uni_is_lower(c);
        case qmCharClass::Print: return uni_is_print(c);
        case qmCharClass::Punct: return uni_is_punct(c);
        case qmCharClass::Space: return uni_is_space(c);
        case qmCharClass::Upper: return uni_is_upper(c);
        case qmCharClass::XDigit: return uni_is_xdigit(c);
        }
        return false;
    }
    if (c > 255) return false;
    const int b = int(c);
    switch (cls) {
    case qmCharClass::Alnum: return latin1_is_alnum(b);
    case qmCharClass::Alpha: return latin1_is_alpha(b);
    case qmCharClass::Graph: return latin1_is_graph(b);
    case qmCharClass::Lower: return latin1_is_lower(b);
    case qmCharClass::Upper: return latin1_is_upper(b);
    case qmCharClass::Digit: return b >= '0' && b <= '9';
    case qmCharClass::Print: return b == ' ' || latin1_is_graph(b);
    // the POSIX default locale's classes: nothing above 127
    case qmCharClass::Cntrl: return b < 32 || b == 127;
    case qmCharClass::Punct:
        return (b >= 33 && b <= 47) || (b >= 58 && b <= 64) || (b >= 91 && b <= 96) || (b >= 123 && b <= 126);
    case qmCharClass::Space: return b == ' ' || (b >= 9 && b <= 13);
    case qmCharClass::XDigit:
        return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f');
    }
    return false;
}
