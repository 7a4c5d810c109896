// The JSON serializer. The writer keeps a stack of open tables to place brackets, commas and tabs, and
// collects its output in a buffer that goes to the write callback in large pieces; the reader works
// from a 16 KB input buffer with one character of push-back. Both refuse what they could not get back:
// the writer numbers that JSON cannot hold, the reader anything but the JSON it understands.
#include "json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>

namespace {

constexpr size_t INPUT_SIZE = 16384;
constexpr size_t OUTPUT_SIZE = 16384;
// A limit of the writer only; the reader accepts longer keys.
constexpr size_t MAX_KEY_BYTES = 128;
constexpr size_t MAX_NUMBER_CHARS = 255;
// 80 characters of base64 carry 60 bytes.
constexpr size_t BASE64_PIECE = 80;
// Doubles from here on are beyond a 64-bit integer and are written with "%.17g".
constexpr double TWO_POW_63 = 9223372036854775808.0;

// One open table. The outermost is at the front of the stack, the one being worked on at the back.
struct Node {
    Node(char b, bool p) : bracket(b), pending(p) {}
    char bracket; // '[' or '{'
    bool pending; // announced, first entry not yet handled
    // reading
    int next_index = 0;
    // Items handed out by the reader point into these strings and numbers, so they hold until the
    // next item of the same table overwrites them or the table is closed.
    std::string key, value, decoded;
    double key_number = 0, value_number = 0;
};

struct State {
    qmReadFunc read = nullptr;
    qmWriteFunc write = nullptr;
    void *user = nullptr;
    // Used by the writer for indentation only; it stays 0 in the outermost table and grows when a
    // nested table is opened.
    int depth = 0;
    // A deque, because adding or removing nodes at the end leaves the others where they are.
    // read_item still uses its reference to the current node, and the key pointer into it, after
    // pushing a nested one.
    std::deque<Node> nodes;
    int source = ENCODING_UTF8, target = ENCODING_UTF8;
    // reading
    char in[INPUT_SIZE];
    size_t in_pos = 0, in_left = 0;
    // -1 means that nothing was pushed back.
    int pushback = -1;
    bool eof = false;
    // writing
    std::string out;
    // wrote tells json_free whether an item ever produced output; failed stays set once a write
    // comes up short.
    bool wrote = false, failed = false;
};

// Text from one encoding to the other, every byte kept (NULs included); false for any other pair.
bool convert_text(const std::string &text, int from, int to, std::string &out) {
    if (text.empty()) {
        out.clear();
    } else if (from == ENCODING_ISO8859_1 && to == ENCODING_UTF8) {
        // A Latin-1 byte takes at most two bytes in UTF-8 (E9 becomes C3 A9), so this is room
        // enough; the second resize cuts the text to the length really used.
        out.resize(2 * text.size() + 1);
        out.resize(latin1_to_utf8_into(text.data(), out.data(), text.size()));
    } else if (from == ENCODING_UTF8 && to == ENCODING_ISO8859_1) {
        out.resize(text.size() + 1);
        out.resize(utf8_to_latin1_into(text.data(), out.data(), text.size()));
    } else {
        return false;
    }
    return true;
}

// --- writing ---

void flush(State &s) {
    if (!s.out.empty() && !s.failed && s.write(s.user, s.out.data(), s.out.size()) != s.out.size())
        s.failed = true;
    // Cleared after a failure as well, so the buffer does not keep growing while nothing can be
    // written.
    s.out.clear();
}

// The text is appended before the size is tested, so the buffer may pass OUTPUT_SIZE by one piece
// and then goes out whole.
void raw(State &s, const char *p, size_t n) {
    s.wrote = true;
    s.out.append(p, n);
    if (s.out.size() >= OUTPUT_SIZE) flush(s);
}

void raw(State &s, char c) {
    raw(s, &c, 1);
}

void tabs(State &s) {
    // One tab more than the depth: entries of the outermost table, at depth 0, get one.
    for (int i = 0; i <= s.depth; i++)
        raw(s, '\t');
}

// Text in the source encoding, converted to the target encoding when the two differ.
bool piece(State &s, const std::string &text, bool indent, bool newline) {
    if (indent) tabs(s);
    if (!text.empty()) {
        if (s.source == s.target) {
            raw(s, text.data(), text.size());
        } else {
            std::string conv;
            if (!convert_text(text, s.source, s.target, conv)) return false;
            raw(s, conv.data(), conv.size());
        }
    }
    if (newline) raw(s, '\n');
    return !s.failed;
}

void escape_into(std::string &out, const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        // Unsigned, since bytes from 128 up could otherwise be negative and be taken for control
        // characters below 32.
        const unsigned char c = static_cast<unsigned char>(p[i]);
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 32) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u00%.2x", c);
                out += esc;
            } else {
                out += char(c);
            }
        }
    }
}

// A quote, the base64 text in pieces of at most 80 characters, a quote; never converted.
void put_base64(State &s, const void *data, size_t len) {
    raw(s, '"');
    const unsigned char *p = static_cast<const unsigned char *>(data);
    char buf[BASE64_PIECE];
    // 60 bytes at a time. As 60 is a multiple of 3, padding can only appear in the last piece, and
    // the pieces join into one valid text: 130 bytes go as 60, 60 and 10, giving 80, 80 and 16
    // characters.
    for (size_t i = 0; i < len; i += BASE64_PIECE / 4 * 3) {
        const size_t n = len - i < BASE64_PIECE / 4 * 3 ? len - i : BASE64_PIECE / 4 * 3;
        raw(s, buf, base64_encode_into(p + i, n, buf));
    }
    raw(s, '"');
}

// Whole numbers within 64 bits as integers, others with 17 significant digits; NaN and the infinities
// have no JSON form that reads back, so they are refused.
bool format_number(double d, char *buf, size_t size) {
    if (!std::isfinite(d)) return false;
    // The range test comes before the cast, which is undefined for values a long long cannot hold.
    // 3.0 is written as 3, 0.1 as 0.10000000000000001.
    if (d == std::floor(d) && std::fabs(d) < TWO_POW_63)
        std::snprintf(buf, size, "%lld", static_cast<long long>(d));
    else
        std::snprintf(buf, size, "%.17g", d);
    return true;
}

// An empty string is never binary and is written as plain quotes.
bool is_binary_value(const qmSerializeValue *v) {
    return v->type == SER_VALUE_STRING && v->length > 0 &&
           text_is_binary(static_cast<const char *>(v->data), size_t(v->length), text_utf8_mode);
}

// Each item first settles what must stand before it: the opening of the outermost table, the
// bracket of a table announced by the item before, or a comma. Then come the key, for objects, and
// the value. Returns 0 for anything refused, and output already made for that item is not taken
// back.
int write_item(State &s, const qmSerializeKey *key, const qmSerializeValue *value) {
    // For an end item these are the flags of the surrounding table, not of the one being closed,
    // because the item repeats the key that announced it. Closing therefore goes by the bracket
    // kept in the node.
    const bool object = key->table_flags != 0;
    const bool is_end = value->type == SER_VALUE_TABLE && value->length == 0;
    bool was_pending = false;
    if (s.nodes.empty()) {
        // The outermost table is opened by its first entry, without an announcement, so an end
        // cannot come first.
        if (is_end) return 0;
        s.nodes.emplace_back(object ? '{' : '[', false);
        raw(s, object ? '{' : '[');
        raw(s, '\n');
    } else if (s.nodes.back().pending) {
        Node &cur = s.nodes.back();
        // The kind of a nested table is only known from the flags of its first entry, which is why
        // the bracket was held back. If its end comes first, the table is empty and is written as
        // [].
        cur.bracket = object && !is_end ? '{' : '[';
        // Within an array the bracket starts a line and needs tabs; within an object it follows
        // the key on the same line. A pending node always has a parent, so the index is valid.
        const bool in_array = s.nodes[s.nodes.size() - 2].bracket == '[';
        if (in_array) tabs(s);
        raw(s, cur.bracket);
        if (!is_end) raw(s, '\n');
        cur.pending = false;
        was_pending = true;
        // Done for an empty table too, since the end branch below takes one off again.
        s.depth++;
    } else if (!is_end) {
        raw(s, ",\n", 2);
    }

    const bool binary = is_binary_value(value);
    const bool function = value->type == SER_VALUE_FUNCTION;
    if (object && !is_end) {
        std::string line = "\"";
        if (key->type == SER_KEY_NUMBER) {
            const double k = *static_cast<const double *>(key->data);
            // The reader recognises number keys by their digits alone, so only whole numbers
            // within 64 bits are written. A key such as 1.5 makes the item fail.
            if (!std::isfinite(k) || k != std::floor(k) || std::fabs(k) >= TWO_POW_63) return 0;
            char buf[32];
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(k));
            line += buf;
        } else if (key->type == SER_KEY_STRING) {
            const char *k = static_cast<const char *>(key->data);
            const size_t n = size_t(key->length);
            // the reader takes no empty key, so writing one would lose the whole table
            if (key->length <= 0 || n > MAX_KEY_BYTES || !k) return 0;
            // Blanks are refused along with control characters: the reader takes a blank in a key
            // as the start of the b or f marker.
            for (size_t i = 0; i < n; i++)
                if (static_cast<unsigned char>(k[i]) < 33) return 0;
            // quotes and backslashes in keys are escaped like those of values
            escape_into(line, k, n);
        } else {
            return 0;
        }
        // The marker goes inside the quotes: a binary string under data is written as "data b":
        // and a function as "data f":, which parse_key takes apart again.
        line += binary ? " b\": " : function ? " f\": " : "\": ";
        if (!piece(s, line, true, false)) return 0;
    } else if (!is_end && (binary || function)) {
        // without a key there is nowhere to mark the base64 text: the table flags were wrong
        return 0;
    }

    switch (value->type) {
    case SER_VALUE_NUMBER: {
        char buf[40];
        if (!format_number(*static_cast<const double *>(value->data), buf, sizeof buf)) return 0;
        // Only array elements are indented here; in an object the tabs went out with the key.
        return piece(s, buf, !object, false);
    }
    case SER_VALUE_STRING:
        if (binary) {
            put_base64(s, value->data, size_t(value->length));
        } else {
            std::string text = "\"";
            escape_into(text, static_cast<const char *>(value->data), size_t(value->length));
            text += '"';
            if (!piece(s, text, !object, false)) return 0;
        }
        return !s.failed;
    case SER_VALUE_FUNCTION: put_base64(s, value->data, size_t(value->length)); return !s.failed;
    case SER_VALUE_TABLE:
        if (!is_end) {
            if (s.nodes.size() >= size_t(JSON_MAX_DEPTH)) return 0;
            // The bracket is a placeholder until the next item decides it, so nothing is written
            // for the table yet.
            s.nodes.emplace_back('[', true);
            return 1;
        }
        // Items only close nested tables. The bracket of the outermost is left to json_free.
        if (s.nodes.size() < 2) return 0;
        // After at least one entry the closing bracket gets its own line, indented like the line
        // that opened the table; an empty table closes right behind its opening bracket.
        if (!was_pending) raw(s, '\n');
        s.depth--;
        if (!was_pending) tabs(s);
        raw(s, s.nodes.back().bracket == '{' ? '}' : ']');
        s.nodes.pop_back();
        return !s.failed;
    default: return 0;
    }
}

// --- reading ---

int next_raw(State &s) {
    // A pushed-back character goes out before the buffer is looked at, and only once.
    if (s.pushback >= 0) {
        const int c = s.pushback;
        s.pushback = -1;
        return c;
    }
    if (s.in_left == 0) {
        if (s.eof || !s.read) return -1;
        const size_t n = s.read(s.user, s.in, INPUT_SIZE);
        // A count larger than the buffer cannot be right and is treated as the end of the input.
        // The end is remembered, so the callback is not called again.
        if (n == 0 || n > INPUT_SIZE) {
            s.eof = true;
            return -1;
        }
        s.in_pos = 0;
        s.in_left = n;
    }
    s.in_left--;
    // Bytes from 128 up must stay positive, or 255 would look like the -1 that stands for the end.
    return static_cast<unsigned char>(s.in[s.in_pos++]);
}

bool is_white(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int next_token_char(State &s) {
    int c;
    do
        c = next_raw(s);
    while (is_white(c));
    return c;
}

int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_hex4(State &s, uint32_t *cp) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        const int d = hex_digit(next_raw(s));
        if (d < 0) return false;
        v = v << 4 | uint32_t(d);
    }
    *cp = v;
    return true;
}

// A code point of a \u escape in the source encoding.
bool put_code_point(State &s, std::string &out, uint32_t cp) {
    if (s.source == ENCODING_UTF8) {
        char buf[5];
        out.append(buf, size_t(utf8_put_char(buf, cp) - buf));
        return true;
    }
    // A Latin-1 source has no byte for code points above 255, so such an escape makes the string
    // fail.
    if (cp > 255) return false;
    out += char(cp);
    return true;
}

// The rest of a string after its opening quote. Control characters must be escaped; a surrogate pair
// of escapes becomes one character in UTF-8, a lone surrogate stays as it was written.
bool read_string(State &s, std::string &out) {
    out.clear();
    uint32_t high = 0; // a high surrogate waiting for its partner
    for (;;) {
        int c = next_raw(s);
        if (c < 0) return false;
        if (c == '\\') {
            c = next_raw(s);
            if (c == 'u') {
                uint32_t cp;
                if (!read_hex4(s, &cp)) return false;
                if (high && cp >= 0xDC00 && cp <= 0xDFFF) {
                    // Each half carries ten bits: D83D and DE00 give 10000 + F400 + 200 = 1F600,
                    // all in hex.
                    cp = 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00);
                    high = 0;
                } else if (high) {
                    // The new escape is no partner, so the waiting half is written alone before
                    // the new one is dealt with.
                    put_code_point(s, out, high);
                    high = 0;
                }
                // Held back only for UTF-8; with a Latin-1 source a surrogate goes on to
                // put_code_point, which refuses it.
                if (s.source == ENCODING_UTF8 && cp >= 0xD800 && cp <= 0xDBFF) {
                    high = cp;
                    continue;
                }
                if (!put_code_point(s, out, cp)) return false;
                continue;
            }
            if (high) put_code_point(s, out, high);
            high = 0;
            switch (c) {
            case '"': out += '"'; break;
            case '/': out += '/'; break;
            case '\\': out += '\\'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: return false;
            }
            continue;
        }
        // A plain character or the closing quote also ends the wait, so a half at the very end of
        // a string is not lost.
        if (high) put_code_point(s, out, high);
        high = 0;
        if (c == '"') return true;
        if (c < 32) return false;
        out += char(c);
    }
}

// Text read in the source encoding, in the target encoding.
bool convert_in_place(State &s, std::string &text) {
    if (s.source == s.target || text.empty()) return true;
    std::string conv;
    if (!convert_text(text, s.source, s.target, conv)) return false;
    text.swap(conv);
    return true;
}

// The caller has already read the first letter, so only the rest is compared. What follows the
// word is left for the next read_item, which wants a comma or a closing bracket.
bool read_literal(State &s, const char *rest) {
    for (; *rest; rest++)
        if (next_raw(s) != *rest) return false;
    return true;
}

// c is the first character, already read by the caller. The loop only collects what may belong to
// a number and leaves the final word to strtod, which must use up all of it: for "1e" it stops
// after the 1, so the number is refused.
bool read_number(State &s, int c, double *out) {
    char buf[MAX_NUMBER_CHARS + 1];
    size_t n = 0;
    bool dot = false, exp = false;
    for (;; c = next_raw(s)) {
        bool take;
        if (c >= '0' && c <= '9')
            take = true;
        else if (c == '-' && n == 0)
            take = true;
        else if (c == '.' && n > 0 && !dot)
            take = dot = true;
        else if ((c == 'e' || c == 'E') && n > 0 && !exp)
            take = exp = true;
        else if ((c == '+' || c == '-') && n > 0 && (buf[n - 1] == 'e' || buf[n - 1] == 'E'))
            take = true;
        else
            take = false;
        if (!take) break;
        if (n == MAX_NUMBER_CHARS) return false;
        buf[n++] = char(c);
    }
    if (n == 0) return false;
    // A number has no closing mark of its own, so the character behind it has been read already.
    // In "12,5" the comma must come back for the next read_item.
    s.pushback = c; // -1 at the end of the input is no character
    buf[n] = 0;
    char *end;
    *out = std::strtod(buf, &end);
    return end == buf + n;
}

// Only white space up to the end of the input.
bool rest_is_white(State &s) {
    return next_token_char(s) < 0;
}

// Object keys: "name", "name b" (binary string value) or "name f" (function value). Digits, with a
// minus sign in front or not, give number keys, as the writer writes them; other keys are lower-cased.
bool parse_key(State &s, Node &node, qmSerializeKey *key, char *marker) {
    std::string &k = node.key;
    *marker = 0;
    const size_t blank = k.find(' ');
    if (blank != std::string::npos) {
        // Exactly one letter may follow the first blank: in "data b" the blank is at 4 and the
        // size is 6. Any other key with a blank is refused.
        if (blank == 0 || k.size() != blank + 2 || (k[blank + 1] != 'b' && k[blank + 1] != 'f')) return false;
        *marker = k[blank + 1];
        k.resize(blank);
    }
    if (k.empty()) return false;
    const size_t first = k[0] == '-' ? 1 : 0;
    // A lone minus sign has no digits and so stays a string key.
    bool digits = k.size() > first;
    for (size_t i = first; i < k.size() && digits; i++)
        digits = k[i] >= '0' && k[i] <= '9';
    if (digits) {
        node.key_number = std::strtod(k.c_str(), nullptr);
        *key = {SER_KEY_NUMBER, &node.key_number, 0, 0};
        return true;
    }
    for (unsigned char c : k)
        if (c < 33) return false;
    // Converted before lower-casing, so the case change works on the text the caller will see.
    if (!convert_in_place(s, k)) return false;
    text_lower_inplace(k.data());
    *key = {SER_KEY_STRING, k.data(), int(k.size()), 0};
    return k.size() <= size_t(INT32_MAX);
}

// Delivers one item per call: an entry, the start of a nested table (length 1) or its end (length
// 0). The end of the outermost table sets done and fills neither key nor value. A result of 0
// stands for every kind of error, an early end of the input included.
int read_item(State &s, qmSerializeKey *key, qmSerializeValue *value, int *done) {
    *done = 0;
    int c = next_token_char(s);
    if (s.nodes.empty()) {
        if (c != '[' && c != '{') return 0;
        // The outermost bracket produces no item; reading goes straight on to the first entry or
        // the closing bracket.
        s.nodes.emplace_back(char(c), true);
        c = next_token_char(s);
    }
    if (c < 0) return 0;
    Node &cur = s.nodes.back();
    if (c == '}' || c == ']') {
        if ((cur.bracket == '{' ? '}' : ']') != c) return 0;
        // Destroys the node that cur refers to, so the end item takes its key pointer from the
        // parent, now at the back.
        s.nodes.pop_back();
        if (!s.nodes.empty()) {
            *key = {SER_KEY_NUMBER, &s.nodes.back().key_number, 0, 0};
            *value = {SER_VALUE_TABLE, nullptr, 0};
            return 1;
        }
        // Text after the outermost table makes the whole input invalid.
        if (!rest_is_white(s)) return 0;
        *done = 1;
        return 1;
    }
    // The first entry has no comma in front, each later one must. After a comma a value or key has
    // to follow, so [1,] fails: the bracket is then taken for a value and refused.
    if (cur.pending) {
        cur.pending = false;
    } else {
        if (c != ',') return 0;
        c = next_token_char(s);
    }

    char marker = 0;
    if (cur.bracket == '{') {
        if (c != '"' || !read_string(s, cur.key) || !parse_key(s, cur, key, &marker)) return 0;
        if (next_token_char(s) != ':') return 0;
        c = next_token_char(s);
    } else {
        // Arrays carry no keys, so elements are numbered from 0 in the order they are read.
        cur.key_number = cur.next_index++;
        *key = {SER_KEY_NUMBER, &cur.key_number, 0, 0};
    }

    // A key marked b or f promises base64 text, so its value has to be a string.
    if (marker && c != '"') return 0;
    switch (c) {
    case '[':
    case '{':
        // The same limit as in the writer, counting the outermost table.
        if (s.nodes.size() >= size_t(JSON_MAX_DEPTH)) return 0;
        s.nodes.emplace_back(char(c), true);
        *value = {SER_VALUE_TABLE, nullptr, 1};
        return 1;
    case 't':
    case 'f':
    case 'n':
        if (!read_literal(s, c == 't' ? "rue" : c == 'f' ? "alse" : "ull")) return 0;
        // JSON words come back as numbers: true as 1, false and null both as 0.
        cur.value_number = c == 't' ? 1 : 0;
        *value = {SER_VALUE_NUMBER, &cur.value_number, 0};
        return 1;
    case '"': {
        if (!read_string(s, cur.value)) return 0;
        if (marker) {
            // Marked values are decoded and not converted between encodings, as their bytes need
            // not be text. The buffer is sized for the largest result and then cut to the n bytes
            // decoded.
            cur.decoded.resize(base64_decoded_capacity(cur.value.size()));
            size_t n = 0;
            if (base64_decode(cur.value.data(), cur.value.size(), cur.decoded.data(), &n)) return 0;
            cur.decoded.resize(n);
            if (n > size_t(INT32_MAX)) return 0;
            *value = {marker == 'b' ? SER_VALUE_STRING : SER_VALUE_FUNCTION, cur.decoded.data(), int(n)};
            return 1;
        }
        if (!convert_in_place(s, cur.value) || cur.value.size() > size_t(INT32_MAX)) return 0;
        *value = {SER_VALUE_STRING, cur.value.data(), int(cur.value.size())};
        return 1;
    }
    default:
        if (!read_number(s, c, &cur.value_number)) return 0;
        *value = {SER_VALUE_NUMBER, &cur.value_number, 0};
        return 1;
    }
}

const qmSerializerFuncs json_funcs = {json_init, json_free, json_write_item, json_read_item};

} // namespace

void *json_init(qmReadFunc read, qmWriteFunc write, void *user, const qmTagItem *tags) {
    State *s = new (std::nothrow) State;
    if (!s) return nullptr;
    s->read = read;
    s->write = write;
    s->user = user;
    // Both encodings start out equal, so nothing is converted unless a tag changes one of them.
    // The tag list may be null and ends at a zero tag.
    s->source = s->target = text_utf8_mode ? ENCODING_UTF8 : ENCODING_ISO8859_1;
    for (const qmTagItem *t = tags; t && t->tag; t++) {
        if (t->tag == SER_TAG_SOURCE_ENCODING) s->source = int(t->value);
        if (t->tag == SER_TAG_TARGET_ENCODING) s->target = int(t->value);
    }
    return s;
}

// Finishes the output, so the JSON is only complete after this call. The handle is gone afterwards
// whatever the result; 0 means the output failed or the handle was null, and a handle opened for
// reading gives 1.
int json_free(void *handle) {
    State *s = static_cast<State *>(handle);
    if (!s) return 0;
    int ok = 1;
    if (s->write) {
        try {
            // Only the outermost bracket is added, as nested tables are closed by their own end
            // items.
            if (!s->nodes.empty()) {
                raw(*s, '\n');
                raw(*s, s->nodes.back().bracket == '{' ? '}' : ']');
                raw(*s, '\n');
            } else if (!s->wrote) {
                raw(*s, "[]\n", 3);
            }
            flush(*s);
        } catch (const std::bad_alloc &) {
            // Running out of memory is turned into a failure result, so the delete below is still
            // reached.
            s->failed = true;
        }
        ok = !s->failed;
    }
    delete s;
    return ok;
}

int json_write_item(void *handle, const qmSerializeKey *key, const qmSerializeValue *value, void *) {
    State *s = static_cast<State *>(handle);
    // Once a write has failed, all further items are refused, which lets the caller stop early.
    if (!s || !s->write || !key || !value || s->failed) return 0;
    try {
        return write_item(*s, key, value) && !s->failed ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// Strings and numbers are returned as pointers into the State, which keeps ownership: the caller
// must copy what it needs before the next call and before json_free.
int json_read_item(void *handle, qmSerializeKey *key, qmSerializeValue *value, int *done, void *) {
    State *s = static_cast<State *>(handle);
    if (!s || !key || !value || !done) return 0;
    try {
        return read_item(*s, key, value, done);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// The table is a constant shared by all callers and is not to be freed.
const qmSerializerFuncs *get_inbuilt_serializer() {
    return &json_funcs;
}
