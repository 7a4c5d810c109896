// FormatStr's formatter, free of the script engine. The format comes from scripts, so it is never handed
// to printf: each conversion spec is parsed and checked here, and only a format built from its checked
// parts (flags, two-digit width and precision, one known conversion) reaches the C library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The longest conversion spec, from "%" to the conversion, that FormatStr accepts.
constexpr int FORMAT_MAX_SPEC = 18;
// The most bytes one formatted number may take.
constexpr int FORMAT_MAX_PIECE = 511;

// Where the conversions take their arguments, numbered from 0 in the order the format uses them. Each
// returns 0 or an error code (or raises through the engine); an argument beyond the last counts as
// nil: 0 for numbers, the empty string for strings.
struct qmFormatSource {
    int (*number)(void *ctx, int index, double *out);
    // truncated to a 32-bit integer as argument readers do
    int (*integer)(void *ctx, int index, int32_t *out);
    // the bytes stay valid until the formatting ends
    int (*string)(void *ctx, int index, const char **s, size_t *len);
    void *ctx;
};

// One parsed conversion spec.
struct qmFormatSpec {
    bool minus, plus, space, alt, zero;
    int width;     // -1 when none
    int precision; // -1 when none
    char conversion;
};

// Parses the conversion spec at fmt[i] (just after the "%") up to its conversion; returns 0 with the
// parsed conversion in *spec and *next after the conversion, or 1055 for a bad one (a third digit, a
// missing or unknown conversion, more than FORMAT_MAX_SPEC characters).
int format_parse_spec(const char *fmt, size_t len, size_t i, qmFormatSpec *spec, size_t *next);

// Appends the formatted text; 0 or an error (1055 for a bad format, or the source's code). With utf8 a
// precision never cuts a string inside a UTF-8 character.
int format_text(const char *fmt, size_t len, const qmFormatSource *src, bool utf8, std::string *out);
