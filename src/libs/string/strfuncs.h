// The text work behind the string commands, free of the script engine: walking strings by characters
// (UTF-8) or bytes (ISO 8859-1), searching with and without case, replacing, splitting, inserting,
// trimming, case maps and character classes. Strings are counted byte ranges and may hold NUL bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// --- program-wide switches of the string library ---

// IgnoreCase: while 0, the case-sensitivity arguments default to case-sensitive.
extern int string_ignore_case;
// The default of the encoding arguments (ENCODING_ISO8859_1 or ENCODING_UTF8). Until the text library's
// SetDefaultEncoding sets it, it follows the program's UTF-8 mode.
int string_default_encoding();
// ENCODING_ISO8859_1 or ENCODING_UTF8; -1 makes it follow the UTF-8 mode again.
void string_set_default_encoding(int encoding);
// Both switches back to their start values (start-up, tests).
void string_state_reset();

// A string argument: its bytes and whether positions in it count UTF-8 characters or bytes.
struct qmStrView {
    const char *s;
    size_t len;
    bool utf8;
};

constexpr size_t STR_NONE = SIZE_MAX;

// --- walking ---

size_t str_char_count(qmStrView t);
// Byte offset of the character with that index; t.len when the text has no such character.
size_t str_char_offset(qmStrView t, size_t index);
// Index of the character that holds the byte at offset byte (< t.len): continuation bytes count with
// the character they continue.
size_t str_char_index(qmStrView t, size_t byte);
// Byte length of the character at offset byte and its code (a byte's value in ISO 8859-1); 0 at the end.
size_t str_char_at(qmStrView t, size_t byte, uint32_t *code);
// Offset of the character before offset byte (0 at the start).
size_t str_prev_char(qmStrView t, size_t byte);
// Appends the character code in the encoding: UTF-8 (1 to 4 bytes) or its low byte.
void str_put_char(std::string *out, uint32_t code, bool utf8);
// Whether Chr and ArrayToStr can make a character of the code in UTF-8: 1 to U+10FFFF, no surrogate.
bool str_valid_code(uint32_t code);

// --- searching; offsets are bytes ---

// Whether needle matches at offset at; *matched gets the byte length it covers in the haystack, which
// differs from the needle's where case-insensitive UTF-8 characters differ in length.
bool str_match_at(qmStrView hay, size_t at, const char *needle, size_t nlen, bool cs, size_t *matched);
// First match at or after from; STR_NONE when none (also for an empty needle).
size_t str_find(qmStrView hay, size_t from, const char *needle, size_t nlen, bool cs, size_t *matched);
// Last match that starts at or before the character index pos, stepping back one character at a time
// from min(pos, characters - needle characters); STR_NONE when none.
size_t str_find_last(qmStrView hay, size_t pos, const char *needle, size_t nlen, bool cs);
// Non-overlapping matches at or after from.
size_t str_count(qmStrView hay, size_t from, const char *needle, size_t nlen, bool cs);
// hay with every match at or after from replaced by repl; text before from is copied unchanged.
void str_replace(qmStrView hay, size_t from, const char *needle, size_t nlen, const char *repl, size_t rlen,
                 bool cs, std::string *out);
bool str_starts_with(qmStrView s, const char *prefix, size_t plen, bool cs);
bool str_ends_with(qmStrView s, const char *suffix, size_t slen, bool cs);

// --- editing ---

// The parts between occurrences of sep (not empty); with merge, a run of adjacent separators is one.
void str_split(const char *s, size_t len, const char *sep, size_t seplen, bool merge,
               std::vector<std::pair<size_t, size_t>> *parts);
// ins at character pos (beyond the end appends); with after, ins takes the place of as many characters.
void str_insert(qmStrView s, size_t pos, const char *ins, size_t ilen, bool after, std::string *out);
// s without the run of the character c (of clen bytes) at its start, or at its end with at_end.
void str_trim_char(qmStrView s, const char *c, size_t clen, bool at_end, size_t *from, size_t *to);
// s without leading and trailing blanks (bytes 9 to 13 and 32).
void str_strip(const char *s, size_t len, size_t *from, size_t *to);
bool str_is_blank(const char *s, size_t len);
void str_reverse(qmStrView s, std::string *out);
// Characters mapped one by one (a mapped UTF-8 character may change its length).
void str_case_map(qmStrView s, bool upper, std::string *out);
uint32_t str_lower_char(uint32_t code, bool utf8);

// --- character classes of the Is commands ---

enum class qmCharClass { Alnum, Alpha, Cntrl, Digit, Graph, Lower, Print, Punct, Space, Upper, XDigit };
bool str_char_in_class(qmCharClass cls, uint32_t code, bool utf8);
