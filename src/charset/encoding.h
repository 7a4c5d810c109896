// The text encoding layer: every string of the program is UTF-8 or ISO 8859-1, chosen once by
// text_utf8_mode. Walking, validating and converting such strings, character classes, case mapping and
// the comparisons used for names, tags, keys and file extensions. No state but the flag; all reentrant.
#pragma once
#include <cstddef>
#include <cstdint>
#include <quillmere/qmplugin.h> // qmTagItem, the tag lists shared with plug-ins

// Nonzero for UTF-8 (the default), 0 for ISO 8859-1; set by start-up before any script runs.
extern int text_utf8_mode;

// Encoding numbers, also the text library's script constants.
enum : int { ENCODING_ISO8859_1 = 0, ENCODING_RAW = 0, ENCODING_UTF8 = 1, ENCODING_AMIGA = 2 };

// A class range: c is a member when first <= c <= last and (c - first) is a multiple of stride;
// stride 0 stands for the single code point first.
struct qmUnicodeRange {
    uint32_t first, last, stride;
};
// A case range: a member c maps to c + delta.
struct qmCaseRange {
    uint32_t first, last, stride;
    int32_t delta;
};

// --- UTF-8 walking (utf8.cpp); lengths are byte counts, and nothing reads at or past an end given ---
// Decodes the character at p (lenient: a byte that starts no complete sequence is a character of its own).
// Returns its byte length, 0 at or past end (with *cp = 0); cp may be null.
int utf8_read_char(const char *p, const char *end, uint32_t *cp);
const char *utf8_skip_char(const char *p, const char *end);
// Start of the character before p: the nearest earlier byte that is no continuation byte, else start.
const char *utf8_prev_char(const char *start, const char *p);
// Decodes the NUL-terminated text at *index and advances *index past the character (lenient: sums the
// continuation bytes that follow; "?" for more than five). At the NUL returns 0 and stays there.
uint32_t utf8_next_char(const char *text, int *index);
// Writes 1 to 4 bytes and a NUL; returns the address of the NUL. Above U+10FFFF writes only the NUL.
char *utf8_put_char(char *buf, uint32_t cp);
// In UTF-8 mode as utf8_put_char; in 8-bit mode the low byte and a NUL.
char *char_put(char *buf, uint32_t cp);
// Characters between p and end (a byte from 0xC0 advances by utf8_read_char's length, others by one).
size_t utf8_count_range(const char *p, const char *end);
// Characters in the first len bytes; a character is its byte plus the continuation bytes (up to three).
size_t utf8_count_chars(const char *text, size_t len);
// Byte offset of the character with that index in NUL-terminated text (its length if the text is shorter).
size_t utf8_offset_of_char(const char *text, size_t index);

// --- well-formedness (utf8.cpp) ---
// 1 if the bytes are well-formed UTF-8, else 0; *count (optional) gets the characters before the first fault.
int utf8_validate_count(const char *text, size_t len, int *count);
// Character count, or 0 with *bad = 1 when the text is not well-formed (*bad = 0 otherwise).
size_t utf8_check(const char *text, int *bad);
size_t utf8_check_n(const char *text, size_t len, int *bad);
// Copies NUL-terminated text into out (at least as long), each byte that starts no well-formed sequence
// turned into "?". Returns out.
char *utf8_sanitize(const char *text, char *out);

// --- conversions (convert.cpp); len 0 means up to the NUL; results are malloc'd, null when out of memory
char *latin1_to_utf8(const char *text, size_t len);
// Into a buffer of at least 2 * len + 1 bytes; returns the length written (without the NUL).
size_t latin1_to_utf8_into(const char *text, char *out, size_t len);
// Characters above U+00FF and broken sequences become "?".
char *utf8_to_latin1(const char *text, size_t len);
// Into a buffer of at least len + 1 bytes; returns the length written (without the NUL).
size_t utf8_to_latin1_into(const char *text, char *out, size_t len);
// As above; *track, a position in text, is replaced by the matching position in the result.
char *utf8_to_latin1_tracked(const char *text, const char **track);
size_t utf8_to_latin1_tracked_into(const char *text, char *out, size_t len, const char **track);
// 1 when the len bytes are well-formed UTF-8 of characters ISO 8859-1 holds (U+0000 to U+00FF), so
// that they convert there and back unchanged; else 0.
int utf8_fits_latin1(const char *text, size_t len);
// ENCODING_ISO8859_1 <-> ENCODING_UTF8; tag 1 of tags (optional) is the source byte length.
// Any other pair gives null. Free the result with convert_encoding_free.
char *convert_encoding(const char *text, int from, int to, const qmTagItem *tags);
void convert_encoding_free(char *text);

// --- character classes (charclass.cpp); Unicode forms take code points, 8-bit forms bytes ---
int uni_is_alpha(uint32_t c);
int uni_is_alnum(uint32_t c);
int uni_is_lower(uint32_t c);
int uni_is_upper(uint32_t c);
int uni_is_graph(uint32_t c);
int uni_is_print(uint32_t c);
int uni_is_cntrl(uint32_t c);
int uni_is_digit(uint32_t c);
int uni_is_xdigit(uint32_t c);
int uni_is_punct(uint32_t c);
int uni_is_space(uint32_t c);
int latin1_is_alpha(int c);
int latin1_is_alnum(int c);
int latin1_is_lower(int c);
int latin1_is_upper(int c);
int latin1_is_graph(int c);
// By text_utf8_mode; in 8-bit mode values above 255 belong to no class.
int char_is_alpha(uint32_t c);
int char_is_alnum(uint32_t c);
int char_is_graph(uint32_t c);

// --- case mapping (charclass.cpp); a value no map holds comes back unchanged ---
uint32_t uni_to_lower(uint32_t c);
uint32_t uni_to_upper(uint32_t c);
uint32_t uni_fold(uint32_t c);
uint32_t uni_to_title(uint32_t c);
int latin1_to_lower(int c);
int latin1_to_upper(int c);
uint32_t char_to_lower(uint32_t c);
uint32_t char_to_upper(uint32_t c);
// In place, never changing the byte length (a character whose mapped form has another length stays).
char *text_lower_inplace(char *text);
char *text_upper_inplace(char *text);
char *latin1_str_lower(char *text);
char *latin1_str_upper(char *text);

// --- comparisons (compare.cpp): negative, 0 or positive like strcmp; 0 at once for the same pointer ---
int text_compare_nocase(const char *a, const char *b);
int text_compare_nocase_n(const char *a, const char *b, size_t n);
// Exactly len bytes of each, case-folded by the UTF-8 rules whatever the mode.
int text_compare_nocase_len(const char *a, const char *b, size_t len);
int utf8_compare_nocase(const char *a, const char *b);
int utf8_compare_nocase_n(const char *a, const char *b, size_t n);
int latin1_compare_nocase(const char *a, const char *b);
int latin1_compare_nocase_n(const char *a, const char *b, size_t n);
// UTF-8 mode: the C library's collation of the current LC_COLLATE (case-folded first unless
// case_sensitive), -1, 0 or 1; 8-bit mode: strcmp, or latin1_compare_nocase.
int text_compare_locale(const char *a, const char *b, int case_sensitive);
// First case-insensitive occurrence of needle in haystack, by the mode's rules; null when none.
const char *str_find_nocase(const char *haystack, const char *needle);

// Called by the shutdown sequence; the layer holds nothing to release.
void text_layer_shutdown();
