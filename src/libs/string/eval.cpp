// The expression evaluator: tokens are read on demand from a cursor that only moves forward, and
// expressions are evaluated while they are parsed, by climbing the priorities of the binary operators.
// Nesting is bounded so that no expression can exhaust the C stack.
#include "libs/string/eval.h"

#include "engine/errcodes.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

inline bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
inline int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// The characters that may continue a name; also those that must not follow an operator word.
inline bool is_name_char(char c) {
    return is_letter(c) || is_digit(c) || c == '!' || c == '$' || c == '_';
}
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The character at i, or 0 at and beyond the end (the text's terminating NUL).
inline char at(const qmEvalState *es, size_t i) {
    return i < es->len ? es->text[i] : 0;
}

// Whether the text at pos starts with word (case-insensitively) and no name character follows it.
bool word_at(const qmEvalState *es, size_t pos, const char *word, size_t wlen) {
    if (wlen > es->len - pos) return false;
    for (size_t i = 0; i < wlen; i++)
        if (ascii_lower(es->text[pos + i]) != ascii_lower(word[i])) return false;
    return !is_name_char(at(es, pos + wlen));
}

// A decimal number as the C locale's strtod reads it: digits, an optional fraction, an optional exponent.
int parse_decimal(const qmEvalState *es, size_t *pos, double *value) {
    size_t i = *pos;
    while (is_digit(at(es, i)))
        i++;
    if (at(es, i) == '.') {
        i++;
        while (is_digit(at(es, i)))
            i++;
    }
    char e = at(es, i);
    if (e == 'e' || e == 'E') {
        size_t j = i + 1;
        if (at(es, j) == '+' || at(es, j) == '-') j++;
        if (is_digit(at(es, j))) {
            while (is_digit(at(es, j)))
                j++;
            i = j;
        }
    }
    const char *first = es->text + *pos, *last = es->text + i;
    auto r = std::from_chars(first, last, *value);
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: what strtod gives, an infinity or a zero.
        std::string copy(first, last);
        *value = std::strtod(copy.c_str(), nullptr);
    }
    *pos = i;
    return 0;
}

// The number at pos, which holds a digit or "$": "$" (a "-" may follow it) or "0x" introduce
// hexadecimal digits, anything else is decimal.
int parse_number(const qmEvalState *es, size_t *pos, double *value) {
    size_t i = *pos;
    bool hex = false, negative = false;
    if (at(es, i) == '$') {
        hex = true;
        i++;
        if (at(es, i) == '-') {
            negative = true;
            i++;
        }
    } else if (at(es, i) == '0' && (at(es, i + 1) == 'x' || at(es, i + 1) == 'X')) {
        hex = true;
        i += 2;
    }
    if (!hex) return parse_decimal(es, pos, value);
    if (hex_value(at(es, i)) < 0) return ERR_SYNTAXERROR;
    double v = 0;
    for (int d; (d = hex_value(at(es, i))) >= 0; i++)
        v = v * 16 + d;
    *value = negative ? -v : v;
    *pos = i;
    return 0;
}

struct OperatorWord {
    const char *text;
    size_t len;
    int token;
};
constexpr OperatorWord operator_words[] = {
    {"<<", 2, EVAL_TOKEN_SHL},  {">>", 2, EVAL_TOKEN_SHR}, {"..", 2, EVAL_TOKEN_CONCAT},
    {"<>", 2, EVAL_TOKEN_NE},   {"<=", 2, EVAL_TOKEN_LE},  {">=", 2, EVAL_TOKEN_GE},
    {"and", 3, EVAL_TOKEN_AND}, {"or", 2, EVAL_TOKEN_OR},  {"not", 3, EVAL_TOKEN_NOT},
};

struct Priority {
    int left, right;
};

// The priorities of a binary operator; false for any other token.
bool binary_priority(int token, Priority *p) {
    switch (token) {
    case '+':
    case '-': *p = {10, 10}; return true;
    case '*':
    case '/':
    case '\\':
    case '%': *p = {11, 11}; return true;
    case EVAL_TOKEN_SHL:
    case EVAL_TOKEN_SHR: *p = {9, 9}; return true;
    case '|': *p = {6, 6}; return true;
    case '&': *p = {8, 8}; return true;
    case '~': *p = {7, 7}; return true;
    case '^': *p = {14, 13}; return true;
    case EVAL_TOKEN_CONCAT: *p = {5, 4}; return true;
    case EVAL_TOKEN_NE:
    case '=':
    case '<':
    case EVAL_TOKEN_LE:
    case '>':
    case EVAL_TOKEN_GE: *p = {3, 3}; return true;
    case EVAL_TOKEN_AND: *p = {2, 2}; return true;
    case EVAL_TOKEN_OR: *p = {1, 1}; return true;
    default: return false;
    }
}

constexpr int UNARY_PRIORITY = 12;

// Truncated toward zero; NaN and values outside the int range give the smallest int.
int32_t to_int(double d) {
    if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
    return int32_t(d);
}

// A negative value through a 32-bit int, a value above 4294967295 through a 64-bit int (NaN and values
// beyond that range giving its smallest value), keeping the low 32 bits.
uint32_t to_word(double d) {
    if (d < 0) return uint32_t(to_int(d));
    if (d > 4294967295.0) {
        int64_t v = d < 9223372036854775808.0 ? int64_t(d) : INT64_MIN;
        return uint32_t(uint64_t(v));
    }
    if (!(d >= 0)) return 0; // NaN
    return uint32_t(d);
}

int apply_binary(int op, double l, double r, double *out) {
    switch (op) {
    case '+': *out = l + r; return 0;
    case '-': *out = l - r; return 0;
    case '*': *out = l * r; return 0;
    case '/':
        if (r == 0) return ERR_ZERODIVISION;
        *out = l / r;
        return 0;
    case '\\':
    case '%': {
        // 64-bit arithmetic: the smallest int divided by -1 must not trap.
        int64_t a = to_int(l), b = to_int(r);
        if (b == 0) return ERR_ZERODIVISION;
        *out = double(op == '\\' ? a / b : a % b);
        return 0;
    }
    case EVAL_TOKEN_SHL: *out = double(uint32_t(to_word(l) << (to_int(r) & 31))); return 0;
    case EVAL_TOKEN_SHR: *out = double(to_word(l) >> (to_int(r) & 31)); return 0;
    case '|': *out = double(to_word(l) | to_word(r)); return 0;
    case '&': *out = double(to_word(l) & to_word(r)); return 0;
    case '~': *out = double(to_word(l) ^ to_word(r)); return 0;
    case '^': *out = std::pow(l, r); return 0;
    case EVAL_TOKEN_CONCAT: return ERR_WRONGOPCST;
    case EVAL_TOKEN_NE: *out = l != r; return 0;
    case '=': *out = l == r; return 0;
    case '<': *out = l < r; return 0;
    case EVAL_TOKEN_LE: *out = l <= r; return 0;
    case '>': *out = l > r; return 0;
    case EVAL_TOKEN_GE: *out = l >= r; return 0;
    case EVAL_TOKEN_AND: *out = l == 0 || r == 0 ? 0 : r; return 0;
    case EVAL_TOKEN_OR: *out = l != 0 ? l : r; return 0;
    default: return ERR_SYNTAXERROR; // not reached: only binary operators get here
    }
}

// A name at pos (a letter or "_" is there): the variable it names, or 0 when nothing reads it.
int read_name(qmEvalState *es) {
    const qmEvalOptions *opt = es->opt;
    size_t start = es->pos, i = start + 1;
    while (is_name_char(at(es, i)))
        i++;
    if (i - start > size_t(EVAL_MAX_NAME)) return ERR_SYNTAXERROR;
    es->pos = i;
    es->token = EVAL_TOKEN_NUMBER;
    es->number = 0;
    if (!opt->mapvariables) return 0; // nodeclare: every name is 0
    qmEvalVar kind = qmEvalVar::Nil;
    double v = 0;
    if (opt->lookup) kind = opt->lookup(opt->lookup_ctx, es->text + start, i - start, &v);
    if (kind == qmEvalVar::Number) {
        es->number = v;
        return 0;
    }
    return kind == qmEvalVar::Nil && opt->nodeclare ? 0 : ERR_NUMBEREXPECTED;
}

} // namespace

void eval_init(qmEvalState *es, const char *text, size_t len, const qmEvalOptions *opt) {
    static const qmEvalOptions none;
    es->text = text;
    es->len = len;
    es->pos = 0;
    es->token = 0;
    es->number = 0;
    es->depth = 0;
    es->opt = opt ? opt : &none;
}

int eval_next_token(qmEvalState *es) {
    while (es->pos < es->len && (es->text[es->pos] == ' ' || es->text[es->pos] == '\t'))
        es->pos++;
    if (es->pos >= es->len) { // the terminating NUL, passed once
        es->token = 0;
        es->pos = es->len + 1;
        return 0;
    }
    char c = es->text[es->pos];
    if (is_digit(c) || c == '$') {
        es->token = EVAL_TOKEN_NUMBER;
        return parse_number(es, &es->pos, &es->number);
    }
    for (const OperatorWord &w : operator_words) {
        if (word_at(es, es->pos, w.text, w.len)) {
            es->token = w.token;
            es->pos += w.len;
            return 0;
        }
    }
    const qmEvalOptions *opt = es->opt;
    if (is_letter(c) || c == '_') {
        for (size_t i = 0; i < opt->count; i++) {
            if (opt->name_lens[i] && word_at(es, es->pos, opt->names[i], opt->name_lens[i])) {
                es->token = EVAL_TOKEN_NUMBER;
                es->number = opt->values[i];
                es->pos += opt->name_lens[i];
                return 0;
            }
        }
        if (opt->mapvariables || opt->nodeclare) return read_name(es);
    }
    es->token = uint8_t(c);
    es->pos++;
    return 0;
}

int eval_expression(qmEvalState *es, int limit, double *value, int *pending) {
    if (es->depth >= EVAL_MAX_DEPTH) return ERR_STACK;
    es->depth++;
    double v = 0;
    int op = 0, err = 0;
    switch (es->token) {
    case '(':
        if ((err = eval_next_token(es)) || (err = eval_expression(es, -1, &v, &op))) break;
        if (es->token != ')') {
            err = ERR_UNMPARENTHESES;
            break;
        }
        err = eval_next_token(es);
        break;
    case EVAL_TOKEN_NUMBER:
        v = es->number;
        err = eval_next_token(es);
        break;
    case '-':
    case '~':
    case EVAL_TOKEN_NOT: {
        int unary = es->token;
        if ((err = eval_next_token(es)) || (err = eval_expression(es, UNARY_PRIORITY, &v, &op))) break;
        if (unary == '-')
            v = -v;
        else if (unary == '~')
            v = double(~to_word(v));
        else
            v = v == 0 ? 1 : 0;
        break;
    }
    default: err = ERR_VALUEEXPECTED; break;
    }
    Priority pr;
    while (!err && binary_priority(es->token, &pr) && pr.left > limit) {
        int binop = es->token;
        double r;
        if ((err = eval_next_token(es)) || (err = eval_expression(es, pr.right, &r, &op))) break;
        err = apply_binary(binop, v, r, &v);
    }
    es->depth--;
    if (err) return err;
    *value = v;
    *pending = es->token;
    return 0;
}

int eval_text(const char *text, size_t len, const qmEvalOptions *opt, double *value) {
    qmEvalState es;
    eval_init(&es, text, len, opt);
    double v;
    int pending;
    int err = eval_next_token(&es);
    if (!err) err = eval_expression(&es, -1, &v, &pending);
    if (err) return err;
    if (es.pos <= es.len) return ERR_SYNTAXERROR; // something follows the expression
    *value = v;
    return 0;
}

int eval_check_name(const char *name, size_t len) {
    if (len < 1 || len > size_t(EVAL_MAX_NAME)) return ERR_WRONGUSAGE;
    if (!is_letter(name[0]) && name[0] != '_') return ERR_WRONGUSAGE;
    for (size_t i = 1; i < len; i++)
        if (!is_name_char(name[i])) return ERR_WRONGUSAGE;
    return 0;
}
