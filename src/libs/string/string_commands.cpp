// The command library "string": the one command table, the opener, and the wrappers over strfuncs for
// substrings, searching, case and editing (the others live beside it). Positions and lengths count
// characters with ENCODING_UTF8 and bytes with ENCODING_ISO8859_1, and every substring is cut by byte
// offsets, so strings holding NUL bytes come through whole.
#include "libs/string/string_commands.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "libs/string/string_commands_internal.h"

using namespace strlib;

namespace {

// Copies the bytes from up to but not including to. Both are byte offsets and nothing is checked
// here, so a caller must keep from <= to <= t.len; the subtraction is unsigned and would wrap to a
// huge length.
inline void push_range(qmVmState *L, qmStrView t, size_t from, size_t to) {
    vm_push_bytes(L, t.s + from, to - from);
}

// A found byte offset as the character index the commands return, or -1.
inline void push_position(qmVmState *L, qmStrView t, size_t at) {
    // The no-match mark is tested first because it is not an offset and must not be converted. In
    // UTF-8 text "äb" a match at byte 2 gives index 1, since "ä" takes two bytes.
    vm_push_number(L, at == STR_NONE ? -1.0 : double(str_char_index(t, at)));
}

// The commands that make a new text of their one text argument (the encoding after it).
template <class Map> int map_text(qmVmState *L, Map map) {
    bool utf8;
    // A command's int result is either the number of values it pushed or an ERR_ code, so a
    // refused encoding leaves through the same return as success.
    if (!string_args(L, 1, 2, &utf8)) return ERR_WRONGUSAGE;
    std::string out;
    map(string_arg_text(L, 1, utf8), &out);
    string_push(L, out);
    return 1;
}

// The text and the character count of the commands that cut at one end; false for a wrong encoding.
bool text_and_count(qmVmState *L, qmStrView *t, int *n) {
    bool utf8;
    // The encoding has to be read before the text, because it decides whether the text is checked
    // as UTF-8. On false, *t and *n are left untouched. A negative count is passed on as it is:
    // LeftStr and RightStr treat it as 0, while UnleftStr and UnrightStr refuse it.
    if (!string_args(L, 2, 3, &utf8)) return false;
    *t = string_arg_text(L, 1, utf8);
    *n = arg_check_integer(L, 2);
    return true;
}

// --- case, substrings ---

int cmd_lowerstr(qmVmState *L) {
    return map_text(L, [](qmStrView t, std::string *out) { str_case_map(t, false, out); });
}
int cmd_upperstr(qmVmState *L) {
    return map_text(L, [](qmStrView t, std::string *out) { str_case_map(t, true, out); });
}

int cmd_leftstr(qmVmState *L) {
    qmStrView t{};
    int n = 0;
    if (!text_and_count(L, &t, &n)) return ERR_WRONGUSAGE;
    // The sign is tested before the cast, since a negative int turned into size_t would become a
    // huge count and select the whole text instead of nothing.
    push_range(L, t, 0, n <= 0 ? 0 : str_char_offset(t, size_t(n)));
    return 1;
}

int cmd_rightstr(qmVmState *L) {
    qmStrView t{};
    int n = 0;
    if (!text_and_count(L, &t, &n)) return ERR_WRONGUSAGE;
    size_t chars = str_char_count(t);
    // Turns a count from the end into an offset from the start. For "Hello" and 2, chars is 5, the
    // cut is at character 3 and "lo" is pushed. A count of 0 or less starts at t.len, which gives
    // an empty range; a count of chars or more starts at 0, which also keeps the unsigned
    // subtraction from wrapping.
    size_t from = n <= 0 ? t.len : size_t(n) >= chars ? 0 : str_char_offset(t, chars - size_t(n));
    push_range(L, t, from, t.len);
    return 1;
}

int cmd_unleftstr(qmVmState *L) {
    qmStrView t{};
    int n = 0;
    if (!text_and_count(L, &t, &n)) return ERR_WRONGUSAGE;
    if (n < 0) return ERR_WRONGUSAGE;
    push_range(L, t, str_char_offset(t, size_t(n)), t.len);
    return 1;
}

int cmd_unrightstr(qmVmState *L) {
    qmStrView t{};
    int n = 0;
    if (!text_and_count(L, &t, &n)) return ERR_WRONGUSAGE;
    if (n < 0) return ERR_WRONGUSAGE;
    size_t chars = str_char_count(t);
    // Keeps what RightStr would drop: "Hello" and 2 cut at character 3 and leave "Hel". Removing
    // as many characters as there are, or more, gives an empty string without subtracting below
    // zero.
    push_range(L, t, 0, size_t(n) >= chars ? 0 : str_char_offset(t, chars - size_t(n)));
    return 1;
}

int cmd_midstr(qmVmState *L) {
    bool utf8;
    if (!string_args(L, 2, 4, &utf8)) return ERR_WRONGUSAGE;
    qmStrView t = string_arg_text(L, 1, utf8);
    int pos = arg_check_integer(L, 2);
    // -1 means "to the end of the text", whether it is the default or passed by the script.
    int len = arg_opt_integer(L, 3, -1);
    // a negative position is refused like the negative counts of UnleftStr and UnmidStr
    if (pos < 0) return ERR_WRONGUSAGE;
    size_t from = str_char_offset(t, size_t(pos));
    // A start at or past the end, a length of 0 and negative lengths other than -1 give an empty
    // string, not an error.
    if (from >= t.len || (len <= 0 && len != -1)) {
        vm_push_bytes(L, "", 0);
        return 1;
    }
    // The length is measured on a view that begins at from, so the inner offset is relative and
    // from is added back. For UTF-8 "äbcd" with position 1 and length 2, from is 2, the inner
    // offset is 2 and to is 4, which yields "bc".
    size_t to = len == -1 ? t.len : from + str_char_offset({t.s + from, t.len - from, utf8}, size_t(len));
    push_range(L, t, from, to);
    return 1;
}

int cmd_unmidstr(qmVmState *L) {
    bool utf8;
    if (!string_args(L, 3, 4, &utf8)) return ERR_WRONGUSAGE;
    qmStrView t = string_arg_text(L, 1, utf8);
    int pos = arg_check_integer(L, 2), len = arg_check_integer(L, 3);
    if (pos < 0 || len < 0) return ERR_WRONGUSAGE;
    size_t from = str_char_offset(t, size_t(pos));
    size_t to = from + str_char_offset({t.s + from, t.len - from, utf8}, size_t(len));
    // Nothing is cut out when the length is 0 or the start is at the end, so the argument itself
    // is pushed and no new text is built.
    if (from == to) {
        vm_push_copy(L, 1);
        return 1;
    }
    // Joins the part before the gap to the part after it: "Hello" with position 1 and length 3
    // gives "H" and "o", so "Ho".
    std::string out(t.s, from);
    out.append(t.s + to, t.len - to);
    string_push(L, out);
    return 1;
}

int cmd_addstr(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    // Both arguments are checked before anything is pushed, so vm_concat meets only values that
    // passed as strings. It works on the two copies at the top of the stack.
    arg_check_string(L, 1, nullptr);
    arg_check_string(L, 2, nullptr);
    vm_push_copy(L, 1);
    vm_push_copy(L, 2);
    vm_concat(L, 2);
    return 1;
}

int cmd_strlen(qmVmState *L) {
    bool utf8;
    if (!string_args(L, 1, 2, &utf8)) return ERR_WRONGUSAGE;
    push_count(L, str_char_count(string_arg_text(L, 1, utf8)));
    return 1;
}

int cmd_bytelen(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    size_t len;
    // There is no encoding argument here, so the bytes are counted without the UTF-8 check that
    // StrLen makes.
    arg_check_string(L, 1, &len);
    push_count(L, len);
    return 1;
}

// --- searching ---

// The arguments of the forward searches: the text, what to find, the case switch and the character to
// start at, as a byte offset.
struct SearchArgs {
    qmStrView s, sub;
    bool cs;
    // Already converted from the script's character position, so the searches can use it directly
    // as an offset into s.
    size_t from;
};

// False for a wrong encoding or a negative start.
bool search_args(qmVmState *L, SearchArgs *a) {
    bool utf8;
    if (!string_args(L, 2, 5, &utf8)) return false;
    a->s = string_arg_text(L, 1, utf8);
    a->sub = string_arg_text(L, 2, utf8);
    a->cs = string_opt_case(L, 3);
    const int pos = arg_opt_integer(L, 4, 0);
    // Must come before the cast below, where a negative start would turn into a huge character
    // number.
    if (pos < 0) return false;
    a->from = str_char_offset(a->s, size_t(pos));
    return true;
}

int cmd_findstr(qmVmState *L) {
    SearchArgs a{};
    if (!search_args(L, &a)) return ERR_WRONGUSAGE;
    // Only the position is returned to the script; the matched length that str_find also reports
    // is dropped.
    size_t matched;
    push_position(L, a.s, str_find(a.s, a.from, a.sub.s, a.sub.len, a.cs, &matched));
    return 1;
}

int cmd_reversefindstr(qmVmState *L) {
    bool utf8;
    if (!string_args(L, 2, 5, &utf8)) return ERR_WRONGUSAGE;
    qmStrView s = string_arg_text(L, 1, utf8), sub = string_arg_text(L, 2, utf8);
    bool cs = string_opt_case(L, 3);
    // Signed on purpose: for an empty text chars - 1 is -1, where size_t would wrap.
    long long chars = (long long)str_char_count(s);
    // The default start is the last character, capped at INT_MAX because the argument reader takes
    // an int default.
    long long pos = arg_opt_integer(L, 4, int(std::min(chars - 1, (long long)INT_MAX)));
    // An empty text is refused whatever the start: the default is -1, and 0 is already not below
    // chars.
    if (pos < 0 || pos >= chars) return ERR_WRONGUSAGE;
    // Unlike str_find, which takes a byte offset, str_find_last is given the start as a character
    // index.
    push_position(L, s, str_find_last(s, size_t(pos), sub.s, sub.len, cs));
    return 1;
}

int cmd_countstr(qmVmState *L) {
    SearchArgs a{};
    if (!search_args(L, &a)) return ERR_WRONGUSAGE;
    push_count(L, str_count(a.s, a.from, a.sub.s, a.sub.len, a.cs));
    return 1;
}

int cmd_replacestr(qmVmState *L) {
    bool utf8;
    if (!string_args(L, 3, 6, &utf8)) return ERR_WRONGUSAGE;
    qmStrView s = string_arg_text(L, 1, utf8), find = string_arg_text(L, 2, utf8);
    qmStrView repl = string_arg_text(L, 3, utf8);
    bool cs = string_opt_case(L, 4);
    int pos = arg_opt_integer(L, 5, 0);
    if (pos < 0) return ERR_WRONGUSAGE;
    // With no text or nothing to find, the first argument is returned unchanged. An empty search
    // string therefore never reaches the counting or replacing below.
    if (s.len == 0 || find.len == 0) {
        vm_push_copy(L, 1);
        return 1;
    }
    // every match may grow the text by the replacement: refuse what no string could hold
    const size_t from = str_char_offset(s, size_t(pos));
    // A replacement no longer than what it replaces cannot make the text grow, so the extra
    // counting pass is skipped.
    if (repl.len > find.len) {
        size_t n = str_count(s, from, find.s, find.len, cs);
        // Dividing the room left by the number of matches avoids a product that could overflow.
        // With 40 bytes of text and 10 matches, 4294967000 bytes are left, so each match may add
        // at most 429496700. Testing n first prevents a division by zero, and std::min keeps the
        // subtraction from wrapping.
        if (n && repl.len - find.len > (STRING_MAX_RESULT - std::min(s.len, STRING_MAX_RESULT)) / n)
            return ERR_MEM;
    }
    std::string out;
    str_replace(s, from, find.s, find.len, repl.s, repl.len, cs, &out);
    string_push(L, out);
    return 1;
}

int starts_or_ends(qmVmState *L, bool ends) {
    bool utf8;
    if (!string_args(L, 2, 4, &utf8)) return ERR_WRONGUSAGE;
    qmStrView s = string_arg_text(L, 1, utf8), x = string_arg_text(L, 2, utf8);
    bool cs = string_opt_case(L, 3);
    bool yes = ends ? str_ends_with(s, x.s, x.len, cs) : str_starts_with(s, x.s, x.len, cs);
    vm_push_number(L, yes ? 1 : 0);
    return 1;
}
int cmd_startswith(qmVmState *L) {
    return starts_or_ends(L, false);
}
int cmd_endswith(qmVmState *L) {
    return starts_or_ends(L, true);
}

int cmd_comparestr(qmVmState *L) {
    bool utf8;
    if (!string_args(L, 2, 4, &utf8)) return ERR_WRONGUSAGE;
    qmStrView a = string_arg_text(L, 1, utf8), b = string_arg_text(L, 2, utf8);
    vm_push_number(L, text_compare_locale(a.s, b.s, string_opt_case(L, 3)));
    return 1;
}

// --- editing ---

int cmd_splitstr(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    size_t len, seplen;
    const char *s = arg_check_string(L, 1, &len);
    const char *sep = arg_check_string(L, 2, &seplen);
    bool merge = string_opt_flag(L, 3, false);
    // An empty separator is refused before splitting, as it marks no place to cut.
    if (seplen == 0) return ERR_WRONGUSAGE;
    std::vector<std::pair<size_t, size_t>> parts;
    str_split(s, len, sep, seplen, merge, &parts);
    // The table size and the indices below are ints, so a larger count could not be stored.
    if (parts.size() > size_t(INT_MAX)) return ERR_MEM;
    vm_new_table_presized(L, int(parts.size()), 0);
    for (size_t i = 0; i < parts.size(); i++) {
        // Each part is a pair of begin and end byte offsets into s, not a begin and a length.
        vm_push_bytes(L, s + parts[i].first, parts[i].second - parts[i].first);
        // The table lies just under the pushed piece, hence -2. Indices start at 0, so the count
        // returned as second result is one more than the last index.
        vm_direct_set_index(L, -2, int(i));
    }
    push_count(L, parts.size());
    return 2;
}

int cmd_insertstr(qmVmState *L) {
    bool utf8;
    if (!string_args(L, 3, 5, &utf8)) return ERR_WRONGUSAGE;
    qmStrView s = string_arg_text(L, 1, utf8), ins = string_arg_text(L, 2, utf8);
    int pos = arg_check_integer(L, 3);
    bool after = string_opt_flag(L, 4, false);
    if (pos < 0) return ERR_WRONGUSAGE;
    if (s.len == 0 || ins.len == 0) {
        // An empty text yields the inserted string and an empty insertion yields the text. If both
        // are empty, the second argument is returned, which is empty too.
        vm_push_copy(L, s.len == 0 ? 2 : 1);
        return 1;
    }
    std::string out;
    // The position is still in characters here; str_insert gets the encoding with the view s.
    str_insert(s, size_t(pos), ins.s, ins.len, after, &out);
    string_push(L, out);
    return 1;
}

int cmd_repeatstr(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    size_t len;
    const char *s = arg_check_string(L, 1, &len);
    int n = arg_check_integer(L, 2);
    if (n < 0) return ERR_WRONGUSAGE;
    // Limits the result before any memory is reserved, and so keeps len * n below from
    // overflowing. A 3-byte string may be repeated at most 1431655680 times. The test of len
    // avoids dividing by zero, as an empty string may be repeated any number of times.
    if (len && size_t(n) > STRING_MAX_RESULT / len) return ERR_MEM;
    std::string out;
    out.reserve(len * size_t(n));
    for (int i = 0; i < n; i++)
        out.append(s, len);
    string_push(L, out);
    return 1;
}

int cmd_trimstr(qmVmState *L) {
    bool utf8;
    if (!string_args(L, 3, 4, &utf8)) return ERR_WRONGUSAGE;
    qmStrView s = string_arg_text(L, 1, utf8), c = string_arg_text(L, 2, utf8);
    bool at_end = string_arg_flag(L, 3);
    // Exactly one character is required, counted in the chosen encoding: a UTF-8 "ä" passes
    // although it has two bytes, but the same two bytes are refused under ENCODING_ISO8859_1.
    if (str_char_count(c) != 1) return ERR_WRONGUSAGE;
    size_t from, to;
    str_trim_char(s, c.s, c.len, at_end, &from, &to);
    push_range(L, s, from, to);
    return 1;
}

int cmd_stripstr(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    size_t len, from, to;
    const char *s = arg_check_string(L, 1, &len);
    // Yields a byte range inside s, so the result is cut straight from the argument without a
    // temporary string.
    str_strip(s, len, &from, &to);
    vm_push_bytes(L, s + from, to - from);
    return 1;
}

int cmd_emptystr(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    size_t len;
    const char *s = arg_check_string(L, 1, &len);
    vm_push_number(L, str_is_blank(s, len) ? 1 : 0);
    return 1;
}

int cmd_reversestr(qmVmState *L) {
    // str_reverse already takes a view and an output string, so it serves as the map itself and
    // learns the encoding from the view.
    return map_text(L, str_reverse);
}

int cmd_ignorecase(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    // This setting is shared state that outlives the call. It changes the default of
    // string_opt_case, so later searches and comparisons that leave out their case argument follow
    // it, while an explicit argument still wins.
    string_ignore_case = string_arg_flag(L, 1) ? 1 : 0;
    return 0;
}

} // namespace

// Every command builds in C++ containers somewhere; running out of memory there becomes ERR_MEM.
#define G(f) string_guarded<f>
// The null pair at the end must stay last: the table is handed on without a length. A new entry
// needs the G wrapper too, or an allocation failure would leave the command as a C++ exception.
const qmCommandEntry string_commands[] = {
    {"LowerStr", G(cmd_lowerstr)},
    {"UpperStr", G(cmd_upperstr)},
    {"Val", G(cmd_val)},
    {"StrStr", G(cmd_strstr)},
    {"UnrightStr", G(cmd_unrightstr)},
    {"UnleftStr", G(cmd_unleftstr)},
    {"Chr", G(cmd_chr)},
    {"MidStr", G(cmd_midstr)},
    {"RightStr", G(cmd_rightstr)},
    {"LeftStr", G(cmd_leftstr)},
    {"FindStr", G(cmd_findstr)},
    {"AddStr", G(cmd_addstr)},
    {"HexStr", G(cmd_hexstr)},
    {"Asc", G(cmd_asc)},
    {"StrLen", G(cmd_strlen)},
    {"ReplaceStr", G(cmd_replacestr)},
    {"BinStr", G(cmd_binstr)},
    {"SplitStr", G(cmd_splitstr)},
    {"PadNum", G(cmd_padnum)},
    {"StrToArray", G(cmd_strtoarray)},
    {"TrimStr", G(cmd_trimstr)},
    {"ToString", G(cmd_tostring)},
    {"ToNumber", G(cmd_tonumber)},
    {"UnmidStr", G(cmd_unmidstr)},
    {"CountStr", G(cmd_countstr)},
    {"InsertStr", G(cmd_insertstr)},
    {"RepeatStr", G(cmd_repeatstr)},
    {"MD5Str", G(cmd_md5str)},
    {"CRC32Str", G(cmd_crc32str)},
    {"FormatStr", G(cmd_formatstr)},
    {"PatternFindStr", G(cmd_patternfindstr)},
    {"PatternReplaceStr", G(cmd_patternreplacestr)},
    {"Eval", G(cmd_eval)},
    {"PatternFindStrDirect", G(cmd_patternfindstrdirect)},
    {"PatternFindStrShort", G(cmd_patternfindstrshort)},
    {"ArrayToStr", G(cmd_arraytostr)},
    {"Base64Str", G(cmd_base64str)},
    {"ToUserData", G(cmd_touserdata)},
    {"ByteOffset", G(cmd_byteoffset)},
    {"CharOffset", G(cmd_charoffset)},
    {"CharWidth", G(cmd_charwidth)},
    {"ValidateStr", G(cmd_validatestr)},
    {"ConvertStr", G(cmd_convertstr)},
    {"ReverseStr", G(cmd_reversestr)},
    {"ByteLen", G(cmd_bytelen)},
    {"IsAlNum", G(cmd_is<qmCharClass::Alnum>)},
    {"IsAlpha", G(cmd_is<qmCharClass::Alpha>)},
    {"IsCntrl", G(cmd_is<qmCharClass::Cntrl>)},
    {"IsDigit", G(cmd_is<qmCharClass::Digit>)},
    {"IsGraph", G(cmd_is<qmCharClass::Graph>)},
    {"IsLower", G(cmd_is<qmCharClass::Lower>)},
    {"IsPrint", G(cmd_is<qmCharClass::Print>)},
    {"IsPunct", G(cmd_is<qmCharClass::Punct>)},
    {"IsSpace", G(cmd_is<qmCharClass::Space>)},
    {"IsUpper", G(cmd_is<qmCharClass::Upper>)},
    {"IsXDigit", G(cmd_is<qmCharClass::XDigit>)},
    {"CompareStr", G(cmd_comparestr)},
    {"ByteAsc", G(cmd_byteasc)},
    {"ByteChr", G(cmd_bytechr)},
    {"StartsWith", G(cmd_startswith)},
    {"EndsWith", G(cmd_endswith)},
    {"StripStr", G(cmd_stripstr)},
    {"EmptyStr", G(cmd_emptystr)},
    {"ByteVal", G(cmd_byteval)},
    {"ByteStrStr", G(cmd_bytestrstr)},
    {"ReverseFindStr", G(cmd_reversefindstr)},
    {"SerializeTable", G(cmd_serializetable)},
    {"DeserializeTable", G(cmd_deserializetable)},
    {"IgnoreCase", G(cmd_ignorecase)},
    {nullptr, nullptr},
};
#undef G

int open_string_library(qmVmState *L) {
    // Puts the globals table on the stack as the target for register_library, which gets no
    // library name here; it is popped again afterwards.
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, string_commands, 0);
    vm_set_top(L, -2);
    // Recording comes last, so if it fails the commands are already registered and the error code
    // is passed to the caller.
    return record_library(string_commands, "string");
}
