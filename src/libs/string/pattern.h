// The pattern matcher behind the string library's pattern commands: a small backtracking matcher over
// bytes (ISO 8859-1) or whole UTF-8 characters, with classes, sets, quantifiers, balances, frontiers,
// captures and back-references. It knows nothing of the script engine: errors come back as codes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int PATTERN_MAX_CAPTURES = 32;
// Nested match calls allowed per match attempt; deeper patterns fail with ERR_COMPLEXPATTERN.
constexpr int PATTERN_MAX_DEPTH = 200;
constexpr ptrdiff_t CAP_UNFINISHED = -1;
constexpr ptrdiff_t CAP_POSITION = -2;

struct qmMatchCapture {
    const char *init;
    ptrdiff_t len; // byte length, or CAP_UNFINISHED / CAP_POSITION
};

// One search, on the stack. The subject and the pattern are byte ranges; neither needs a NUL.
struct qmMatchState {
    int matchdepth; // budget left for nested pattern_match calls
    const char *src_init, *src_end;
    const char *p_init, *p_end;
    int level; // captures started so far
    qmMatchCapture capture[PATTERN_MAX_CAPTURES];
    bool utf8;
    int error; // the first error raised (0 none); once set every match fails
    // Calls of pattern_match left before ERR_COMPLEXPATTERN, -1 for no limit. Only the fuzz targets set
    // one, to keep backtracking over their inputs short.
    long long steps_left;
    // The last character index computed, so that positions rising through a subject are counted once.
    const char *count_ptr;
    size_t count_chars;
};

// A result of a match: a piece of the subject or, for a position capture, a number.
struct qmCaptureValue {
    const char *text;
    size_t len;
    bool is_position;
    double position; // characters (bytes in ISO 8859-1) from the subject start, plus 1
};

void pattern_init(qmMatchState *ms, const char *subject, size_t len, const char *pattern, size_t plen,
                  bool utf8);

// Matches the pattern from p against the subject from s; the end of the match, or null when it fails or
// an error was raised (ms->error). Resets nothing: pattern_find prepares each attempt.
const char *pattern_match(qmMatchState *ms, const char *s, const char *p);

// Searches from byte offset start, one character further after each failed attempt, up to and including
// the subject end. With anchor, a leading "^" of the pattern ties the match to start; without it the "^"
// is an ordinary character. Returns 0 or an error code; *ms_start is null when nothing matched, else the
// match is *ms_start .. *ms_end with its captures in ms.
int pattern_find(qmMatchState *ms, size_t start, bool anchor, const char **ms_start, const char **ms_end);

// The iterator's step: searches from *pos (never anchored) and on a match moves *pos to its end, or one
// character further when the match was empty. A *pos beyond the subject finds nothing.
int pattern_next(qmMatchState *ms, size_t *pos, const char **ms_start, const char **ms_end);

// Number of results of the match s..e: its captures, or 1 (the whole match) when it has none.
int pattern_result_count(const qmMatchState *ms);
// Result index (0-based) of the match s..e. Index 0 without captures is the whole match. Returns 0,
// ERR_INVCAPIDX for an index beyond the captures or ERR_UNFINISHEDCAPTURE for one still open.
int pattern_get_capture(qmMatchState *ms, int index, const char *s, const char *e, qmCaptureValue *out);

// Characters (bytes in ISO 8859-1) from the subject start to p, which lies in the subject.
size_t pattern_char_index(qmMatchState *ms, const char *p);
// Byte length of the character at p (1 in ISO 8859-1); 0 at the subject end.
size_t pattern_char_len(const qmMatchState *ms, const char *p);

// Appends the replacement text repl for the match s..e: "%0" the whole match, "%1" to "%9" the
// captures, "%%" one "%". Another character after "%", or none, is ERR_ESCREPLACE.
int pattern_expand_replacement(qmMatchState *ms, const char *s, const char *e, const char *repl, size_t rlen,
                               std::string *out);

// Appends the replacement of the match s..e to out (the matched text itself to keep it); 0 or an error.
using qmPatternReplacer = int (*)(void *ctx, qmMatchState *ms, const char *s, const char *e,
                                  std::string *out);

// Replaces up to max matches (a leading "^" anchors: at most one), appending the new text to out; *count
// gets the number of matches. After an empty match, and where nothing matches, one character is copied
// and the search goes on. Returns 0 or the first error (pattern or replacer).
int pattern_replace(qmMatchState *ms, long long max, qmPatternReplacer fn, void *ctx, std::string *out,
                    long long *count);
