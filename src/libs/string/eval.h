// The expression evaluator behind the string library's Eval: a tokenizer and a recursive evaluator that
// climbs operator priorities over doubles. It knows nothing of the script engine; names that no given
// variable holds reach the caller through a lookup callback.
#pragma once
#include <cstddef>

// Tokens besides single characters (codes below 256).
enum : int {
    EVAL_TOKEN_SHL = 256, // <<
    EVAL_TOKEN_SHR,       // >>
    EVAL_TOKEN_CONCAT,    // ..
    EVAL_TOKEN_NE,        // <>
    EVAL_TOKEN_LE,        // <=
    EVAL_TOKEN_GE,        // >=
    EVAL_TOKEN_AND,
    EVAL_TOKEN_OR,
    EVAL_TOKEN_NOT,
    EVAL_TOKEN_NUMBER, // 265
};

constexpr int EVAL_MAX_NAME = 64;
// Nesting of parentheses, unary operators and right-associative powers; deeper is ERR_STACK.
constexpr int EVAL_MAX_DEPTH = 200;

// What the script holds under a name (for "mapvariables").
enum class qmEvalVar { Number, Nil, Other };
// Reads the global variable of that name, as the text spells it (len bytes, not NUL-terminated); a
// number goes to *value.
using qmEvalLookup = qmEvalVar (*)(void *ctx, const char *name, size_t len, double *value);

struct qmEvalOptions {
    bool nodeclare = false;
    bool mapvariables = false;
    // Given variables: count names, each name_lens[i] bytes, with their values (names checked with
    // eval_check_name). Compared case-insensitively, first match wins.
    const char *const *names = nullptr;
    const size_t *name_lens = nullptr;
    const double *values = nullptr;
    size_t count = 0;
    qmEvalLookup lookup = nullptr; // needed with mapvariables
    void *lookup_ctx = nullptr;
};

struct qmEvalState {
    const char *text;
    size_t len;
    size_t pos; // only moves forward; len is the terminating NUL, len + 1 is past it
    int token;
    double number;
    int depth;
    const qmEvalOptions *opt;
};

void eval_init(qmEvalState *es, const char *text, size_t len, const qmEvalOptions *opt);
// Reads the next token into es->token (and es->number); 0 or an error code.
int eval_next_token(qmEvalState *es);
// Evaluates from the current token while binary operators bind tighter than limit; *pending gets the
// token that ended the expression. 0 or an error code.
int eval_expression(qmEvalState *es, int limit, double *value, int *pending);

// The whole of Eval: the text (len bytes, no NUL needed) must be one expression and nothing else.
// 0 with *value, or an error code (nothing partial).
int eval_text(const char *text, size_t len, const qmEvalOptions *opt, double *value);

// 0 when name is a valid variable name (1 to 64 characters: a letter or "_", then letters, digits, "!",
// "$" and "_"), else ERR_WRONGUSAGE.
int eval_check_name(const char *name, size_t len);
