// The pattern matcher: backtracking by recursion over the pattern text (patterns are not compiled), with
// a budget of nested calls per attempt so that no pattern can exhaust the C stack. Every read of the
// subject and of the pattern is bounded by its end pointer; neither needs a terminating NUL.
#include "libs/string/pattern.h"

#include "charset/encoding.h"
#include "engine/errcodes.h"

#include <cstdio>
#include <cstring>

namespace {

// Matches a pattern against a subject by walking both texts with pointers, and builds searching,
// iterating, capture reading and replacing on top of that. pattern_init fills one qmMatchState;
// each start position then gets a fresh capture count and depth budget before pattern_match, the
// guarded entry to do_match, runs. do_match handles plain items in a loop and goes back through
// pattern_match for captures and quantifiers, so the rest of the pattern is matched inside the
// nested call. Null means either no match or an error, and ms->error tells which. Captures of a
// success stay in the state until the next attempt.
constexpr char L_ESC = '%';

// Keeps the first error and returns null, so a matcher can raise and leave in one statement.
// Callers that retry after a null must look at ms->error first.
inline const char *fail(qmMatchState *ms, int code) {
    if (!ms->error) ms->error = code;
    return nullptr;
}

// The character at p (p < end): its code point and byte length. Bytes below 0xC0 are always one
// character, so plain ASCII never reaches the decoder.
inline uint32_t get_char(const qmMatchState *ms, const char *p, const char *end, int *len) {
    // The cast matters where char is signed: byte 0xE9 must become 233, not a negative value
    // widened to a huge code point.
    uint8_t b = uint8_t(*p);
    if (!ms->utf8 || b < 0xC0) {
        *len = 1;
        return b;
    }
    uint32_t cp;
    *len = utf8_read_char(p, end, &cp);
    return cp;
}

// Uses the same one-byte rule as get_char, so both step over a character by the same length. It
// reads *p, so p must lie before end.
inline int char_len(const qmMatchState *ms, const char *p, const char *end) {
    if (!ms->utf8 || uint8_t(*p) < 0xC0) return 1;
    return utf8_read_char(p, end, nullptr);
}

// p must lie beyond start: the one-byte branch steps back without checking.
inline const char *prev_char(const qmMatchState *ms, const char *start, const char *p) {
    return ms->utf8 ? utf8_prev_char(start, p) : p - 1;
}

// The POSIX default locale's classes for ISO 8859-1, where bytes above 127 belong to none of them.
inline bool posix_cntrl(uint32_t c) {
    return c < 32 || c == 127;
}
// The gaps between the four ranges are the digits (48 to 57) and the letters (65 to 90 and 97 to
// 122).
inline bool posix_punct(uint32_t c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}
inline bool posix_space(uint32_t c) {
    return (c >= 9 && c <= 13) || c == 32;
}
inline bool posix_xdigit(uint32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Whether c is in the class %cl; a letter that is not lower case complements its class, and any other
// character stands for itself.
bool match_class(const qmMatchState *ms, uint32_t c, uint32_t cl) {
    bool res;
    if (ms->utf8) {
        // The lowered letter picks the class; the case of cl itself is looked at only after the
        // switch.
        switch (uni_to_lower(cl)) {
        case 'a': res = uni_is_alpha(c); break;
        case 'c': res = uni_is_cntrl(c); break;
        case 'd': res = uni_is_digit(c); break;
        case 'g': res = uni_is_graph(c); break;
        case 'l': res = uni_is_lower(c); break;
        case 'p': res = uni_is_punct(c); break;
        case 's': res = uni_is_space(c); break;
        case 'u': res = uni_is_upper(c); break;
        case 'w': res = uni_is_alnum(c); break;
        case 'x': res = uni_is_xdigit(c); break;
        case 'z': res = c == 0; break;
        // Compares with cl as written, not its lowered form, so "%." matches a dot and "%E" only a
        // capital E.
        default: return cl == c;
        }
        // For "%D" and the character 5, res is true as 5 is a digit, but D is not lower case, so
        // the answer is false.
        return uni_is_lower(cl) ? res : !res;
    }
    int b = int(c); // a byte in this mode
    switch (latin1_to_lower(int(cl))) {
    case 'a': res = latin1_is_alpha(b); break;
    // Control, digit, punctuation, space and hex classes use plain ASCII ranges here; the
    // letter-based ones and "g" go through the latin1 helpers.
    case 'c': res = posix_cntrl(c); break;
    case 'd': res = c >= '0' && c <= '9'; break;
    case 'g': res = latin1_is_graph(b); break;
    case 'l': res = latin1_is_lower(b); break;
    case 'p': res = posix_punct(c); break;
    case 's': res = posix_space(c); break;
    case 'u': res = latin1_is_upper(b); break;
    case 'w': res = latin1_is_alnum(b); break;
    case 'x': res = posix_xdigit(c); break;
    case 'z': res = c == 0; break;
    default: return cl == c;
    }
    return latin1_is_lower(int(cl)) ? res : !res;
}

// p is the "[" of a set whose closing "]" is at ec (class_end checked the set's shape).
bool match_bracket_class(const qmMatchState *ms, uint32_t c, const char *p, const char *ec) {
    // The answer to give on the first member that fits; a leading "^" turns it round, and running
    // out of members gives the opposite.
    bool sig = true;
    p++;
    if (*p == '^') {
        sig = false;
        p++;
    }
    while (p < ec) {
        int l;
        uint32_t pc = get_char(ms, p, ec, &l);
        if (pc == uint32_t(L_ESC)) {
            // A character is sure to follow the "%" before ec, because class_end skips escaped
            // characters in pairs and so never takes an escaped "]" as the closing one.
            p++;
            uint32_t cl = get_char(ms, p, ec, &l);
            p += l;
            if (match_class(ms, c, cl)) return sig;
        } else if (p + l + 1 < ec && p[l] == '-') {
            int l2;
            uint32_t hi = get_char(ms, p + l + 1, ec, &l2);
            // Both ends are included, compared by code point. A reversed range such as "z-a" holds
            // no character.
            if (pc <= c && c <= hi) return sig;
            p += l + 1 + l2;
        } else {
            if (pc == c) return sig;
            p += l;
        }
    }
    return !sig;
}

// End of the single-character class that starts at p (< p_end); null after raising an error.
const char *class_end(qmMatchState *ms, const char *p) {
    const char *end = ms->p_end;
    char c = *p++;
    if (c == L_ESC) {
        if (p >= end) return fail(ms, ERR_MALFORMPAT1);
        // The escaped character may be several bytes long in UTF-8, so its own length is added to
        // step over all of it.
        return p + char_len(ms, p, end);
    }
    if (c == '[') {
        if (p < end && *p == '^') p++;
        // The first member may be "]"; "%" escapes the character after it.
        for (bool first = true;; first = false) {
            if (p >= end) return fail(ms, ERR_MALFORMPAT2);
            // In "[]a]" the first "]" is taken as a member, and the one after "a" closes the set.
            // The result points just past the closing bracket, so callers find that bracket at ep
            // - 1.
            if (!first && *p == ']') return p + 1;
            char cc = *p;
            p += char_len(ms, p, end);
            if (cc == L_ESC) {
                if (p >= end) return fail(ms, ERR_MALFORMPAT2);
                // Skipping the escaped character here makes "[%]]" close at its last bracket.
                p += char_len(ms, p, end);
            }
        }
    }
    // p has already moved one byte, so the length is measured from the byte before it.
    return p - 1 + char_len(ms, p - 1, end);
}

// Whether the class p..ep matches the character at s; *len gets that character's length.
inline bool single_match(const qmMatchState *ms, const char *s, const char *p, const char *ep, int *len) {
    // At the subject end nothing matches, not even ".", and *len stays unset; callers use it only
    // after a match.
    if (s >= ms->src_end) return false;
    uint32_t c = get_char(ms, s, ms->src_end, len);
    switch (*p) {
    case '.': return true;
    case L_ESC: {
        int l;
        return match_class(ms, c, get_char(ms, p + 1, ep, &l));
    }
    case '[': return match_bracket_class(ms, c, p, ep - 1);
    default: {
        int l;
        return get_char(ms, p, ep, &l) == c;
    }
    }
}

// %b: p points at the two delimiters.
const char *match_balance(qmMatchState *ms, const char *s, const char *p, const char **next) {
    const char *end = ms->p_end;
    if (p >= end) return fail(ms, ERR_UNBALANCEDPAT);
    int lx, ly, l;
    uint32_t x = get_char(ms, p, end, &lx);
    // Both delimiters must be present. The second is looked for after the full length of the
    // first, which may be more than one byte.
    if (p + lx >= end) return fail(ms, ERR_UNBALANCEDPAT);
    uint32_t y = get_char(ms, p + lx, end, &ly);
    *next = p + lx + ly;
    if (s >= ms->src_end || get_char(ms, s, ms->src_end, &l) != x) return nullptr;
    // Counts open delimiters, the one at s included. On "(a(b)c)" it goes 1, 2, 1, 0, and the
    // match ends after the last bracket.
    size_t depth = 1;
    for (s += l; s < ms->src_end; s += l) {
        uint32_t c = get_char(ms, s, ms->src_end, &l);
        // The closing delimiter is tested first, so that with two equal delimiters the second
        // occurrence closes: "%b||" matches "|a|".
        if (c == y) {
            if (--depth == 0) return s + l;
        } else if (c == x) {
            depth++;
        }
    }
    return nullptr;
}

const char *match_back_reference(qmMatchState *ms, const char *s, char digit) {
    int l = digit - '1';
    // "%0" gives -1 here and is refused, as are a capture not yet started and one still open at
    // this point of the pattern.
    if (l < 0 || l >= ms->level || ms->capture[l].len == CAP_UNFINISHED) return fail(ms, ERR_INVCAPIDX);
    ptrdiff_t len = ms->capture[l].len;
    if (len < 0) return nullptr; // a position capture holds no text to repeat
    // The room left is compared first, so memcmp never reads past the subject end. The comparison
    // is by bytes, and an empty capture matches anywhere.
    if (ms->src_end - s >= len && std::memcmp(ms->capture[l].init, s, size_t(len)) == 0) return s + len;
    return nullptr;
}

const char *start_capture(qmMatchState *ms, const char *s, const char *p, ptrdiff_t what) {
    if (ms->level >= PATTERN_MAX_CAPTURES) return fail(ms, ERR_TOOMANYCAPTURES);
    ms->capture[ms->level].init = s;
    ms->capture[ms->level].len = what;
    // The slot must be in place before the rest of the pattern runs, because that rest closes it
    // and may refer back to it.
    ms->level++;
    const char *res = pattern_match(ms, s, p);
    // A failed rest gives the slot back, so that another way through the pattern starts with the
    // same captures as before.
    if (!res) ms->level--;
    return res;
}

const char *end_capture(qmMatchState *ms, const char *s, const char *p) {
    int l = ms->level - 1;
    // Finds the innermost open capture. For "((a)b)" the first ")" closes slot 1; the second finds
    // slot 1 closed and goes on to slot 0.
    while (l >= 0 && ms->capture[l].len != CAP_UNFINISHED)
        l--;
    if (l < 0) return fail(ms, ERR_INVPATCAP);
    ms->capture[l].len = s - ms->capture[l].init;
    const char *res = pattern_match(ms, s, p);
    // Reopens the capture on failure: in "(a*)b" max_expand may retry with a shorter run, and the
    // ")" must then find its capture open again.
    if (!res) ms->capture[l].len = CAP_UNFINISHED;
    return res;
}

// The longest run of the class p..ep from s, then backing off one character at a time.
const char *max_expand(qmMatchState *ms, const char *s, const char *p, const char *ep) {
    const char *e = s;
    int l;
    // The run is collected in a loop without nested calls, so its length costs nothing from the
    // depth budget.
    while (single_match(ms, e, p, ep, &l))
        e += l;
    // ep is the quantifier, so ep + 1 is the rest of the pattern. For "a*ab" on "aab" the run
    // takes both a's, the rest fails at b, and after backing off one character it matches up to
    // offset 3.
    for (;;) {
        const char *res = pattern_match(ms, e, ep + 1);
        // An error looks like a failed match, so it is checked here to stop the retries.
        if (res || ms->error) return res;
        if (e == s) return nullptr;
        e = prev_char(ms, s, e);
    }
}

// The shortest run first: the rest of the pattern is tried before each further character is taken.
// So "<.->" on "<a><b>" matches "<a>", where "*" would take the whole text.
const char *min_expand(qmMatchState *ms, const char *s, const char *p, const char *ep) {
    for (;;) {
        const char *res = pattern_match(ms, s, ep + 1);
        if (res || ms->error) return res;
        int l;
        if (!single_match(ms, s, p, ep, &l)) return nullptr;
        s += l;
    }
}

// Plain items advance s and p in the loop, so a long literal pattern uses no depth. Captures and
// the "+", "*" and "-" quantifiers return straight away, since their nested calls match the
// pattern to its end.
const char *do_match(qmMatchState *ms, const char *s, const char *p) {
    const char *pend = ms->p_end;
    while (p != pend) {
        switch (*p) {
        case '(':
            if (p + 1 < pend && p[1] == ')') return start_capture(ms, s, p + 2, CAP_POSITION);
            return start_capture(ms, s, p + 1, CAP_UNFINISHED);
        case ')': return end_capture(ms, s, p + 1);
        case '$':
            // Special only as the last character of the pattern; elsewhere it falls through and is
            // matched as a literal.
            if (p + 1 == pend) return s == ms->src_end ? s : nullptr;
            break;
        case L_ESC:
            if (p + 1 >= pend) break; // class_end reports the lone "%"
            if (p[1] == 'b') {
                // match_balance moves p past the two delimiters through its last argument, so the
                // loop continues directly with the next item.
                s = match_balance(ms, s, p + 2, &p);
                if (!s) return nullptr;
                continue;
            }
            if (p[1] == 'f') {
                p += 2;
                if (p >= pend || *p != '[') return fail(ms, ERR_MISSINGOPBRACK);
                const char *ep = class_end(ms, p);
                if (!ep) return nullptr;
                // Zero stands for the missing character at either edge of the subject, so "%f[%z]"
                // can match at its end.
                uint32_t prev = 0, cur = 0;
                int l;
                if (s > ms->src_init) {
                    const char *ps = prev_char(ms, ms->src_init, s);
                    prev = get_char(ms, ps, s, &l);
                }
                if (s < ms->src_end) cur = get_char(ms, s, ms->src_end, &l);
                // A frontier needs a character outside the set before s and one inside it at s.
                // "%f[%a]" on "1ab" matches at offset 1, between 1 and a. It consumes nothing:
                // only p moves on.
                if (match_bracket_class(ms, prev, p, ep - 1) || !match_bracket_class(ms, cur, p, ep - 1))
                    return nullptr;
                p = ep;
                continue;
            }
            if (p[1] >= '0' && p[1] <= '9') {
                s = match_back_reference(ms, s, p[1]);
                if (!s) return nullptr;
                p += 2;
                continue;
            }
            break;
        default: break;
        }
        // A single-character class, perhaps with a quantifier.
        const char *ep = class_end(ms, p);
        if (!ep) return nullptr;
        int l = 0;
        // Tested before the quantifier is known, because a failure here is still fine for "?", "*"
        // and "-", which accept no character at all.
        bool m = single_match(ms, s, p, ep, &l);
        if (ep < pend) {
            switch (*ep) {
            case '?':
                if (m) {
                    // Tries with the character first; if the rest then fails, the loop goes on
                    // without it from the same s.
                    const char *res = pattern_match(ms, s + l, ep + 1);
                    if (res || ms->error) return res;
                }
                p = ep + 1;
                continue;
            // The required first character is taken here, so max_expand starts behind it and can
            // never give it back.
            case '+': return m ? max_expand(ms, s + l, p, ep) : nullptr;
            case '*': return max_expand(ms, s, p, ep);
            case '-': return min_expand(ms, s, p, ep);
            default: break;
            }
        }
        if (!m) return nullptr;
        s += l;
        p = ep;
    }
    return s;
}

// A byte that every match must start with, or -1: the pattern begins with a literal ASCII character
// that no quantifier makes optional. Such a byte is never inside a UTF-8 sequence, so the search may
// skip straight to its next occurrence.
int first_literal(const char *p, const char *end) {
    if (p >= end) return -1;
    uint8_t c = uint8_t(*p);
    // strchr also finds the terminating NUL, so a zero byte gives -1 too. Giving -1 is always
    // correct and merely loses the skipping.
    if (c >= 0x80 || std::strchr("^$*+?.([%-)", c)) return -1;
    // With "a*b" a match may start with b, so a is no sure first byte. A "+" needs no test, as it
    // demands at least one.
    if (p + 1 < end && (p[1] == '*' || p[1] == '?' || p[1] == '-')) return -1;
    return c;
}

// Where the next attempt can succeed at the earliest: s itself, or the next occurrence of the literal
// first byte (the subject end when there is none).
inline const char *skip_to(const qmMatchState *ms, const char *s, int lit) {
    if (lit < 0 || s >= ms->src_end) return s;
    const void *hit = std::memchr(s, lit, size_t(ms->src_end - s));
    return hit ? static_cast<const char *>(hit) : ms->src_end;
}

// The error and steps_left are left alone on purpose: an error must last, and the step limit
// counts over all attempts of a state.
inline void prepare_attempt(qmMatchState *ms) {
    ms->level = 0;
    ms->matchdepth = PATTERN_MAX_DEPTH;
}

// Searches from s; never anchored here.
int search(qmMatchState *ms, const char *s, const char *p, bool anchored, const char **ms_start,
           const char **ms_end) {
    *ms_start = *ms_end = nullptr;
    // An anchored search must not skip ahead, since that would move the only start it may try.
    int lit = anchored ? -1 : first_literal(p, ms->p_end);
    for (;;) {
        s = skip_to(ms, s, lit);
        prepare_attempt(ms);
        const char *e = pattern_match(ms, s, p);
        if (ms->error) return ms->error;
        if (e) {
            *ms_start = s;
            *ms_end = e;
            return 0;
        }
        // The subject end itself has been tried by now, because a pattern such as "a*" can match
        // the empty text there.
        if (anchored || s >= ms->src_end) return 0;
        s += char_len(ms, s, ms->src_end);
    }
}

} // namespace

// Keeps the pointers without copying, so subject and pattern must outlive the state. The capture
// slots stay unset; level says how many are valid.
void pattern_init(qmMatchState *ms, const char *subject, size_t len, const char *pattern, size_t plen,
                  bool utf8) {
    ms->matchdepth = PATTERN_MAX_DEPTH;
    ms->src_init = subject;
    ms->src_end = subject + len;
    ms->p_init = pattern;
    ms->p_end = pattern + plen;
    ms->level = 0;
    ms->utf8 = utf8;
    ms->error = 0;
    ms->steps_left = -1;
    ms->count_ptr = subject;
    ms->count_chars = 0;
}

const char *pattern_match(qmMatchState *ms, const char *s, const char *p) {
    if (ms->error) return nullptr;
    if (ms->matchdepth == 0) return fail(ms, ERR_COMPLEXPATTERN);
    // With steps_left at 3, three calls pass and the fourth fails. A negative value skips the
    // count.
    if (ms->steps_left >= 0 && ms->steps_left-- == 0) return fail(ms, ERR_COMPLEXPATTERN);
    ms->matchdepth--;
    const char *res = do_match(ms, s, p);
    // Given back on return, so the budget limits how deep calls nest, not how many are made.
    ms->matchdepth++;
    return res;
}

int pattern_find(qmMatchState *ms, size_t start, bool anchor, const char **ms_start, const char **ms_end) {
    *ms_start = *ms_end = nullptr;
    // A start equal to the length is allowed and can still give an empty match. Comparing offsets
    // avoids forming a pointer beyond the subject.
    if (start > size_t(ms->src_end - ms->src_init)) return 0;
    const char *p = ms->p_init;
    // The "^" is dropped from the pattern only when it acts as an anchor; otherwise search sees it
    // as a character to match.
    bool anchored = anchor && p < ms->p_end && *p == '^';
    return search(ms, ms->src_init + start, anchored ? p + 1 : p, anchored, ms_start, ms_end);
}

int pattern_next(qmMatchState *ms, size_t *pos, const char **ms_start, const char **ms_end) {
    *ms_start = *ms_end = nullptr;
    size_t len = size_t(ms->src_end - ms->src_init);
    if (*pos > len) return 0;
    int err = search(ms, ms->src_init + *pos, ms->p_init, false, ms_start, ms_end);
    if (err || !*ms_start) return err;
    // An empty match at the subject end sets *pos to the length plus 1, which ends the iteration.
    // For "x*" on "ab" the matches are at 0, 1 and 2, and the next call finds *pos at 3.
    const char *e = *ms_end;
    // After an empty match step over a whole character, never into the middle of one.
    size_t step = e != *ms_start ? 0 : e < ms->src_end ? size_t(char_len(ms, e, ms->src_end)) : 1;
    *pos = size_t(e - ms->src_init) + step;
    return 0;
}

int pattern_result_count(const qmMatchState *ms) {
    return ms->level == 0 ? 1 : ms->level;
}

size_t pattern_char_index(qmMatchState *ms, const char *p) {
    if (!ms->utf8) return size_t(p - ms->src_init);
    // The remembered count works only forwards; for an earlier p it starts again from the subject
    // start. Asking for byte 10 and then byte 30 counts just the 20 bytes between.
    if (p < ms->count_ptr) {
        ms->count_ptr = ms->src_init;
        ms->count_chars = 0;
    }
    ms->count_chars += utf8_count_range(ms->count_ptr, p);
    ms->count_ptr = p;
    return ms->count_chars;
}

size_t pattern_char_len(const qmMatchState *ms, const char *p) {
    return p < ms->src_end ? size_t(char_len(ms, p, ms->src_end)) : 0;
}

int pattern_get_capture(qmMatchState *ms, int index, const char *s, const char *e, qmCaptureValue *out) {
    out->is_position = false;
    out->position = 0;
    if (index < 0 || index >= ms->level) {
        // Index 0 gets here only when there are no captures, and then stands for the whole match.
        if (index != 0) return ERR_INVCAPIDX;
        out->text = s;
        out->len = size_t(e - s);
        return 0;
    }
    const qmMatchCapture &cap = ms->capture[index];
    // Happens when the pattern opens a capture and never closes it, as in "(a".
    if (cap.len == CAP_UNFINISHED) return ERR_UNFINISHEDCAPTURE;
    out->text = cap.init;
    if (cap.len == CAP_POSITION) {
        out->len = 0;
        out->is_position = true;
        // Positions count from 1, so a capture at the subject start gives 1.
        out->position = double(pattern_char_index(ms, cap.init) + 1);
    } else {
        out->len = size_t(cap.len);
    }
    return 0;
}

// On an error the pieces appended so far remain in out.
int pattern_expand_replacement(qmMatchState *ms, const char *s, const char *e, const char *repl, size_t rlen,
                               std::string *out) {
    const char *r = repl, *rend = repl + rlen;
    while (r < rend) {
        const char *esc = static_cast<const char *>(std::memchr(r, L_ESC, size_t(rend - r)));
        if (!esc) {
            out->append(r, size_t(rend - r));
            break;
        }
        out->append(r, size_t(esc - r));
        r = esc + 1;
        if (r >= rend) return ERR_ESCREPLACE;
        char d = *r++;
        if (d == L_ESC) {
            out->push_back(L_ESC);
        } else if (d == '0') {
            out->append(s, size_t(e - s));
        } else if (d >= '1' && d <= '9') {
            qmCaptureValue v;
            // "%1" is index 0, so in a pattern without captures it gives the whole match, just
            // like "%0".
            int err = pattern_get_capture(ms, d - '1', s, e, &v);
            if (err) return err;
            if (v.is_position) {
                char num[32];
                // "%.14g" writes whole numbers without a decimal point, so position 12 becomes
                // "12".
                int n = std::snprintf(num, sizeof num, "%.14g", v.position);
                out->append(num, size_t(n));
            } else {
                out->append(v.text, v.len);
            }
        } else {
            return ERR_ESCREPLACE;
        }
    }
    return 0;
}

int pattern_replace(qmMatchState *ms, long long max, qmPatternReplacer fn, void *ctx, std::string *out,
                    long long *count) {
    const char *p = ms->p_init;
    bool anchored = p < ms->p_end && *p == '^';
    if (anchored) p++;
    int lit = anchored ? -1 : first_literal(p, ms->p_end);
    const char *src = ms->src_init;
    long long n = 0;
    *count = 0;
    // With max at 0 or below no attempt is made, and the subject is copied unchanged after the
    // loop.
    while (n < max) {
        const char *from = src;
        src = skip_to(ms, src, lit);
        // The text skipped over must be copied, as it belongs to the result.
        out->append(from, size_t(src - from));
        prepare_attempt(ms);
        const char *e = pattern_match(ms, src, p);
        // An error leaves partial text in out and *count at 0, because n is stored only at the
        // end.
        if (ms->error) return ms->error;
        if (e) {
            n++;
            int err = fn(ctx, ms, src, e, out);
            if (err) return err;
        }
        // A match with text continues behind it. An empty match or a failure copies one character
        // to make progress: replacing "x*" by "-" in "ab" gives "-a-b-" with a count of 3.
        if (e && e > src) {
            src = e;
        } else if (src < ms->src_end) {
            size_t l = size_t(char_len(ms, src, ms->src_end));
            out->append(src, l);
            src += l;
        } else {
            break;
        }
        if (anchored) break;
    }
    // Copies what lies behind the last replacement, after reaching max or after the single
    // anchored attempt; it is empty when the loop ran to the subject end.
    out->append(src, size_t(ms->src_end - src));
    *count = n;
    return 0;
}
