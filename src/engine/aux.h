// The auxiliary library on top of the stack interface: registering command and constant tables,
// checking command arguments with the system's error codes, named registry entries, references,
// userdata metatables, recorded table sizes, the string builder and the applet's labels.
#pragma once
#include <cstddef>
#include <cstdint>

#include "state.h"

// A command table ends with an entry whose name is null; a null function is skipped.
struct qmCommandEntry {
    const char *name;
    qmCommandFunc func;
};

// A constants table ends with an entry whose name is null; a string value wins over the number.
struct qmConstantEntry {
    const char *name;
    const char *str;
    double num;
};

// Names are lower-cased into a buffer of this size (at most 127 bytes kept).
constexpr int AUX_NAME_SIZE = 128;
// The registry's integer slots: the head of the reference free list and the table of recorded sizes.
constexpr int AUX_FREELIST_REF = 1;
constexpr int AUX_SIZES_REF = 2;
constexpr int AUX_FIRST_REF = 3;
constexpr int AUX_NO_REF = -1; // the reference of nil

// --- registration ---
// Stores each command as a closure sharing the n upvalue values on the stack top, into the global
// table `libname` (created when nil) or, with a null name, into the table just below the upvalues.
// Returns 1 when at least one entry has a function.
int register_library(qmVmState *L, const char *libname, const qmCommandEntry *entries, int nup);
// Into the registry table "constants" (user 0) or "userconstants" (user 1), created when missing.
void register_constants(qmVmState *L, const qmConstantEntry *entries, int user);
// 1 when the name is a constant: a string sets *text, a number sets *text to null and fills *num.
int find_constant(qmVmState *L, const char *name, const char **text, double *num);
void reset_user_constants(qmVmState *L);
// The platform constants of every platform, in export order; those of other platforms than this one
// are removed from the constant tables at start-up.
constexpr int AUX_PLATFORM_CONSTANTS = 13;
extern const char *const platform_constant_names[AUX_PLATFORM_CONSTANTS];
int platform_constant_is_ours(int index);
void remove_platform_constants(qmVmState *L);

// --- argument checks; failures raise the code with the argument index (and field name) recorded ---
int arg_check_table(qmVmState *L, int i);
void arg_check_function(qmVmState *L, int i);
qmVmState *arg_check_coroutine(qmVmState *L, int i);
void arg_check_type(qmVmState *L, int i, int type);
void *arg_check_userdata(qmVmState *L, int i);
// Strings, numbers (converted in place) and nil (the empty text).
const char *arg_check_string(qmVmState *L, int i, size_t *len);
const char *arg_opt_string(qmVmState *L, int i, const char *def, size_t *len);
const char *arg_check_string_field(qmVmState *L, int i, size_t *len, const char *field);
// Never raises: null and *code 1259 when the value is no string.
const char *arg_callback_string(qmVmState *L, int i, size_t *len, int *code);
// Numbers, convertible strings and nil (0).
double arg_check_number(qmVmState *L, int i);
double arg_opt_number(qmVmState *L, int i, double def);
int arg_check_integer(qmVmState *L, int i);
int arg_opt_integer(qmVmState *L, int i, int def);
double arg_check_number_field(qmVmState *L, int i, const char *field);
int arg_check_integer_field(qmVmState *L, int i, const char *field);
// Never raises: 0 and *code 1190 when the value is no number.
double arg_callback_number(qmVmState *L, int i, int *code);

// --- script numbers to integers ---
// Every number a script gives (an argument, an option field, a callback's or metamethod's answer, an
// entry of a script table) becomes an integer through these: a cast of NaN or of a value outside the
// target type is undefined. All truncate toward zero, as integer arguments do.
// The integer arguments' rule: a negative number truncated as a signed 32-bit integer (below -2^31:
// -2^31), any other truncated and taken modulo 2^32 (2^64 and above, and NaN: 0).
int number_to_int32(double d);
// How a number fits the range lo..hi once truncated. *out (when given) receives the truncated value
// when it fits, lo below the range, hi above it and, for NaN, 0 brought into the range; a caller that
// may refuse such values (1055) tests the result, one that clamps uses *out.
enum NumberFit { NUMBER_FITS = 0, NUMBER_NAN, NUMBER_BELOW, NUMBER_ABOVE };
int number_fit(double d, int64_t lo, int64_t hi, int64_t *out);
// number_fit's *out: truncated and clamped to lo..hi, NaN as 0 (clamped).
int number_clamp(double d, int lo, int hi);
int64_t number_clamp64(double d, int64_t lo, int64_t hi);
// Truncated to 64 bits, saturating at the type's ends; NaN gives 0 (offsets, sizes, times).
int64_t number_to_int64(double d);

// --- registry entries by name ---
void *reg_get_userdata(qmVmState *L, const char *name);
const char *reg_get_string(qmVmState *L, const char *name);
double reg_get_number(qmVmState *L, const char *name);
void reg_set_pointer(qmVmState *L, const char *name, void *p);
void reg_set_string(qmVmState *L, const char *name, const char *text);
void reg_set_number(qmVmState *L, const char *name, double n);

// --- metatables of userdata types ---
// 0 with the existing registry[tname] pushed, or 1 with a new metatable pushed and registered.
int metatable_new(qmVmState *L, const char *tname);
void metatable_push(qmVmState *L, const char *tname);
void *userdata_test(qmVmState *L, int idx, const char *tname);
int meta_get_field(qmVmState *L, int idx, const char *field);
int meta_call(qmVmState *L, int idx, const char *field);
int string_list_index(const char *text, const char *const *list);

// --- references and recorded table sizes ---
int ref_create(qmVmState *L, int t);
void ref_release(qmVmState *L, int t, int ref);
void table_set_size(qmVmState *L, int idx, int n);
int table_get_recorded_size(qmVmState *L, int idx);
int table_get_size(qmVmState *L, int idx);

// --- string builder: pieces live on the stack above the caller's values until strbuf_finish ---
constexpr int STRBUF_SIZE = 1024;
struct qmStrBuf {
    char *p; // write position in buffer
    int pieces;
    qmVmState *L;
    char buffer[STRBUF_SIZE];
};
void strbuf_init(qmVmState *L, qmStrBuf *b);
void strbuf_add_bytes(qmStrBuf *b, const char *s, size_t n);
void strbuf_add_string(qmStrBuf *b, const char *s);
void strbuf_add_value(qmStrBuf *b);
void strbuf_flush(qmStrBuf *b);
void strbuf_finish(qmStrBuf *b);

// --- labels ---
int label_find(qmVmState *L, const char *name);
