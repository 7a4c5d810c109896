// Shared by the string library's command files: the readers of the arguments every string command
// takes the same way (encodings, texts, flags) and the commands that live outside string_commands.cpp,
// which holds the one command table.
#pragma once
#include <new>
#include <stdexcept>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "libs/string/strfuncs.h"
#include "runtime/command.h"

namespace strlib {

// The longest string a command builds: the engine's strings hold less than 4 GB.
constexpr size_t STRING_MAX_RESULT = 0xFFFFFF00u;

// The encoding argument at i: absent gives the default string encoding; 0 and 1 are the encodings and
// any other value is refused (false).
inline bool string_arg_encoding(qmVmState *L, int i, bool *utf8) {
    const int enc = arg_opt_integer(L, i, string_default_encoding());
    if (enc != ENCODING_UTF8 && enc != ENCODING_ISO8859_1) return false;
    *utf8 = enc == ENCODING_UTF8;
    return true;
}

// Checks that between min and max arguments came and reads the encoding, which the text commands take
// last (at max); false for an encoding refused.
inline bool string_args(qmVmState *L, int min, int max, bool *utf8) {
    check_args(L, min, max, 0, 0);
    return string_arg_encoding(L, max, utf8);
}

// A string argument in the encoding: UTF-8 must be well-formed (1588 with the index otherwise).
inline qmStrView string_arg_text(qmVmState *L, int i, bool utf8) {
    const char *s = arg_check_text(L, i, nullptr, utf8 ? 1 : 0, nullptr);
    return {s, vm_string_length(L, i), utf8};
}

// string_args, then the text at 1 in that encoding.
inline bool string_text_args(qmVmState *L, int min, int max, qmStrView *t) {
    bool utf8;
    if (!string_args(L, min, max, &utf8)) return false;
    *t = string_arg_text(L, 1, utf8);
    return true;
}

// A flag argument: a boolean, or a number that is true unless 0 (True and False are 1 and 0).
inline bool string_arg_flag(qmVmState *L, int i) {
    if (vm_type(L, i) == QM_TBOOLEAN) return vm_to_boolean(L, i);
    return arg_check_number(L, i) != 0;
}
inline bool string_opt_flag(qmVmState *L, int i, bool def) {
    return vm_type(L, i) < 0 ? def : string_arg_flag(L, i);
}
// The case-sensitivity argument: by default case-sensitive until IgnoreCase is switched on.
inline bool string_opt_case(qmVmState *L, int i) {
    return string_opt_flag(L, i, string_ignore_case == 0);
}

inline void string_push(qmVmState *L, const std::string &s) {
    vm_push_bytes(L, s.data(), s.size());
}

inline void push_count(qmVmState *L, size_t n) {
    vm_push_number(L, double(n));
}

// The byte offset of character pos when the text has such a character; false otherwise.
inline bool char_inside(qmStrView t, int pos, size_t *off) {
    if (pos < 0) return false;
    *off = str_char_offset(t, size_t(pos));
    return *off < t.len;
}

// Commands build their results in std::string; running out of memory there is ERR_MEM.
template <int (*F)(qmVmState *)> int string_guarded(qmVmState *L) {
    try {
        return F(L);
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    } catch (const std::length_error &) {
        return ERR_MEM;
    }
}

// --- commands of string_code_commands.cpp ---
int cmd_chr(qmVmState *L);
int cmd_asc(qmVmState *L);
int cmd_strtoarray(qmVmState *L);
int cmd_arraytostr(qmVmState *L);
int cmd_bytechr(qmVmState *L);
int cmd_byteasc(qmVmState *L);
int cmd_byteoffset(qmVmState *L);
int cmd_charoffset(qmVmState *L);
int cmd_charwidth(qmVmState *L);
int cmd_validatestr(qmVmState *L);
int cmd_convertstr(qmVmState *L);
int cmd_val(qmVmState *L);
int cmd_strstr(qmVmState *L);
int cmd_hexstr(qmVmState *L);
int cmd_binstr(qmVmState *L);
int cmd_padnum(qmVmState *L);
int cmd_byteval(qmVmState *L);
int cmd_bytestrstr(qmVmState *L);
int cmd_touserdata(qmVmState *L);
int cmd_md5str(qmVmState *L);
int cmd_crc32str(qmVmState *L);
int cmd_base64str(qmVmState *L);
// The Is commands: 1 or 0 for the class of the character at the position.
int string_char_class(qmVmState *L, qmCharClass cls);
template <qmCharClass C> int cmd_is(qmVmState *L) {
    return string_char_class(L, C);
}

// --- commands of string_pattern_commands.cpp ---
int cmd_formatstr(qmVmState *L);
int cmd_patternfindstr(qmVmState *L);
int cmd_patternreplacestr(qmVmState *L);
int cmd_patternfindstrdirect(qmVmState *L);
int cmd_patternfindstrshort(qmVmState *L);
int cmd_eval(qmVmState *L);
int cmd_serializetable(qmVmState *L);
int cmd_deserializetable(qmVmState *L);
int cmd_tostring(qmVmState *L);
int cmd_tonumber(qmVmState *L);

} // namespace strlib
