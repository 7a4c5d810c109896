// The command convention shared by every script library: the argument-count check, the readers that
// turn stack values into ids, texts, percentages and option-table fields, the writers that fill result
// tables, and the list of opened libraries that error reports and the developer exports walk.
#pragma once
#include <cstddef>

#include "engine/aux.h"
#include "engine/state.h"
#include "os/qmos_id.h"


// --- argument count and applet version ---

// Raises 1193 (no arguments wanted but some given, or more than max when max > 0), 1014 (fewer than
// min) or 1566 (major not 0 and the applet older than major.minor), in that order. Returns L.
qmVmState *check_args(qmVmState *L, int min, int max, int major, int minor);

// The compiled version of the running applet. Start-up records it once the applet is loaded; until
// then (and after clear_applet_version) every version check passes.
void set_applet_version(int major, int minor);
void clear_applet_version();
// 1 when no applet is loaded or the applet is at least major.minor; else stores "%d.%d" of the asked
// version as the error string and returns 0.
int check_applet_version(int major, int minor);

// --- library records ---

constexpr int LIBRARY_NAME_SIZE = 64; // at most 63 characters and a NUL

struct qmLibraryRecord {
    qmLibraryRecord *next;
    const qmCommandEntry *commands;
    char name[LIBRARY_NAME_SIZE];
};

// Appends a record (the name is cut to 63 characters); 0, or 1000 when it cannot be allocated.
int record_library(const qmCommandEntry *commands, const char *name);
// The first record, in the order of registration; null when none.
const qmLibraryRecord *library_records();
// Frees every record (shutdown, tests).
void free_library_records();

// --- argument readers (the index counts from 1; errors are raised) ---

// A light userdata gives {0, pointer}; anything else is read as a number and truncated: {id, null}.
qmidinfo arg_check_id(qmVmState *L, int index);
// The id as a number, truncated; *automatic is 1 when the argument is nil (the create command then
// hands out a handle), else 0.
int arg_check_new_id(qmVmState *L, int index, int *automatic);
// The string argument, with names of files linked into the applet turned into virtual file names.
const char *arg_check_file_name(qmVmState *L, int index, int font, int *redirected);
// The string argument. Mode 1 (UTF-8) refuses ill-formed text with 1588 and gives the character count
// in *length and the byte count in *byte_length; any other mode gives the byte count in both. Either
// out-parameter may be null.
const char *arg_check_text(qmVmState *L, int index, int *length, int mode, int *byte_length);
// A number, or a text "N%": N * base / 100, or with base 0 N / 100 with *relative set to 1. Percentages
// below 0, or above 100 unless allowed, raise 1184; other types 1183.
double arg_check_number_or_percent(qmVmState *L, int index, int base, int allow_above_100, int *relative);

// Pushes the part of the text that starts at start and has length; mode 1 counts characters, any other
// mode bytes. Positions outside the text are clamped to it.
void push_text_range(qmVmState *L, const char *text, int start, int length, int mode);

// Reads a constant reference "#NAME" at the start of the text. Returns 0 (with the constant's text or
// null in *string, its number in *number and the characters read in *consumed), 1055 (no "#"), 1018 (no
// name) or 1042 (unknown constant). Never raises.
int parse_constant_ref(qmVmState *L, const char *text, int *consumed, const char **string, double *number);

// Pushes table[key], read raw. Option tables and the data tables that commands read (lists, menus,
// choices) are read without metamethods: an option is a key present in the table, and no script code
// may run inside a command while it reads its arguments. A value that is not a table has no fields
// (nil is pushed).
void push_raw_field(qmVmState *L, int table, const char *key);

// Pushes the player's own command of that name, as its library registered it (the name compares in
// lower case), and returns true; false with nothing pushed when no opened library has it. The player
// calls its commands this way, with vm_protected_call_internal: whatever the script stored under the
// command's global name has no part in it.
bool push_registered_command(qmVmState *L, const char *name);

// --- result writers: a field of the table on the stack top; the table stays ---

void table_put_int(qmVmState *L, const char *name, int value);
void table_put_uint(qmVmState *L, const char *name, unsigned value);
void table_put_number(qmVmState *L, const char *name, double value);
void table_put_string(qmVmState *L, const char *name, const char *value);
// The handle as a light userdata when set, else the id as a number.
void table_put_id(qmVmState *L, const char *name, const qmidinfo *id);
// Pushes what table_put_id would store; returns 1, the result count. Every handle a script gets goes
// through here, so that it stays known as a handle once its object is gone (known_addresses.h).
int push_object_id(qmVmState *L, const qmidinfo *id);

// --- option-table readers ---
// The table is at a stack index of the caller; a key whose value is nil is absent. Each returns 1 when
// the key is present (setting *found to 1 when found is given; it is never cleared) and 0 when it is
// absent (the output untouched). The stack is left as it was. Errors name the key.

int opt_get_int(qmVmState *L, int table, const char *key, int *out, int *found);
// Negative numbers keep their two's complement (colours).
int opt_get_uint(qmVmState *L, int table, const char *key, unsigned *out, int *found);
int opt_get_number(qmVmState *L, int table, const char *key, double *out, int *found);
// A number (truncated), or a text "N%" returned as -N.
int opt_get_int_or_percent(qmVmState *L, int table, const char *key, int allow_above_100, int *out,
                           int *found);
int opt_get_number_or_percent(qmVmState *L, int table, const char *key, int base, int allow_above_100,
                              double *out, int *relative, int *found);
// Copies at most size - 1 bytes and a NUL; size 0 copies nothing.
int opt_get_string(qmVmState *L, int table, const char *key, char *buffer, int size, int *found);
// Flag bits for opt_get_string_copy: the text is the name of a file (or font) that may be linked.
enum : unsigned { OPT_REDIRECT_FILE = 1, OPT_REDIRECT_FONT = 2 };
// A new block holding the text (freed by the caller with qmos_free) and its byte length. Returns 0
// without an error (and *copy null) when the block cannot be allocated.
int opt_get_string_copy(qmVmState *L, int table, const char *key, unsigned flags, int *redirected,
                        char **copy, int *length, int *found);
int opt_get_id(qmVmState *L, int table, const char *key, qmidinfo *out, int *found);
// A number as it is, or the name of a layer of the current background picture (its position from 1).
int opt_get_layer(qmVmState *L, int table, const char *key, int *out, int *found);
// A registry reference of the value, whatever its type (released by the owner with ref_release).
int opt_get_ref(qmVmState *L, int table, const char *key, int *ref, int *found);
// A registry reference of a function; other values raise 1631.
int opt_get_callback(qmVmState *L, int table, const char *key, int *ref, int *found);
// A table of four numbers under the keys 0 to 3: a 2x2 matrix.
int opt_get_matrix(qmVmState *L, int table, const char *key, double out[4], int *found);

// --- services of later subsystems, reached through hooks so that this layer depends on none of them ---

// Turns the name of a file (or, with font set, a font) linked into the applet into its virtual file
// name, setting *as_font to 1 for a linked font; otherwise returns the name. The stream layer installs
// it; the default returns every name unchanged.
extern const char *(*command_redirect_linked_file)(qmVmState *L, const char *name, int font, int *as_font);
// The position from 1 of the layer with that name in the current background picture, 0 when none. The
// display layer installs it; the default knows no layer.
extern int (*command_find_layer)(qmVmState *L, const char *name);

// Frees the library records, forgets the applet version and restores the default hooks.
void command_reset();
