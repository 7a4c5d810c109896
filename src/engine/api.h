// The stack interface through which commands, library openers and plug-ins talk to the engine:
// index rules, reading and pushing values, tables, calls, chunks, userdata and coroutines.
#pragma once
#include <cstddef>

#include "state.h"
#include "vm.h"

int vm_get_top(qmVmState *L);
void vm_set_top(qmVmState *L, int idx);
void vm_push_copy(qmVmState *L, int idx);
void vm_remove(qmVmState *L, int idx);
void vm_insert(qmVmState *L, int idx);
void vm_replace(qmVmState *L, int idx);
int vm_check_stack(qmVmState *L, int n);

int vm_type(qmVmState *L, int idx);
const char *vm_type_name(qmVmState *L, int type);
int vm_is_command(qmVmState *L, int idx);
int vm_is_number(qmVmState *L, int idx);
int vm_is_string(qmVmState *L, int idx);
int vm_is_userdata(qmVmState *L, int idx);
int vm_direct_equal(qmVmState *L, int idx1, int idx2);
int vm_values_equal(qmVmState *L, int idx1, int idx2);
int vm_less_than(qmVmState *L, int idx1, int idx2, int case_sensitive);

double vm_to_number(qmVmState *L, int idx);
int vm_to_boolean(qmVmState *L, int idx);
const char *vm_to_string(qmVmState *L, int idx);
size_t vm_string_length(qmVmState *L, int idx);
qmCommandFunc vm_to_command(qmVmState *L, int idx);
void *vm_to_userdata(qmVmState *L, int idx);
// The byte count of a full userdata; 0 for any other value.
size_t vm_userdata_size(qmVmState *L, int idx);
qmVmState *vm_to_thread(qmVmState *L, int idx);
const void *vm_to_pointer(qmVmState *L, int idx);

void vm_push_nil(qmVmState *L);
void vm_push_number(qmVmState *L, double n);
void vm_push_bytes(qmVmState *L, const char *s, size_t len);
void vm_push_string(qmVmState *L, const char *s);
void vm_push_boolean(qmVmState *L, int b);
void vm_push_pointer(qmVmState *L, void *p);
void vm_push_command(qmVmState *L, qmCommandFunc fn, int n);
// Variants without a collector step, for registry work during start-up and the auxiliary library.
void vm_push_string_nogc(qmVmState *L, const char *s);
void vm_new_table_nogc(qmVmState *L);

void vm_get_field(qmVmState *L, int idx);
void vm_direct_get(qmVmState *L, int idx);
void vm_direct_get_index(qmVmState *L, int idx, int n);
void vm_new_table(qmVmState *L);
void vm_new_table_presized(qmVmState *L, int narray, int log2_nodes);
int vm_get_metatable(qmVmState *L, int idx);
void vm_get_globals(qmVmState *L, int idx);
void vm_set_field(qmVmState *L, int idx);
void vm_direct_set(qmVmState *L, int idx);
void vm_direct_set_index(qmVmState *L, int idx, int n);
int vm_set_metatable(qmVmState *L, int idx);
int vm_set_globals(qmVmState *L, int idx);

int vm_call(qmVmState *L, int nargs, int nresults);
int vm_protected_call(qmVmState *L, int nargs, int nresults, int errfunc);
// The player's own call of one of its registered commands (a backfill, a mode switch, the declared
// objects): as vm_protected_call without an error function, but no script code runs through it, so
// the objects that the calling command holds stay free to change. A value that is not a command is
// refused with 1055 (nothing called, the function and its arguments popped).
int vm_protected_call_internal(qmVmState *L, int nargs, int nresults);
int vm_next(qmVmState *L, int idx);
void vm_concat(qmVmState *L, int n);
void *vm_new_userdata(qmVmState *L, size_t size);
qmVmState *vm_new_thread(qmVmState *L);
void vm_move_values(qmVmState *from, qmVmState *to, int n);
int vm_push_upvalues(qmVmState *L);
const char *vm_get_upvalue(qmVmState *L, int idx, int n);
const char *vm_set_upvalue(qmVmState *L, int idx, int n);

// Collector control.
unsigned vm_gc_threshold_kb(qmVmState *L);
unsigned vm_gc_count_kb(qmVmState *L);
void vm_set_gc_threshold(qmVmState *L, unsigned kb);

// Coroutines.
int vm_resume(qmVmState *co, int nargs);
int vm_yield(qmVmState *L, int nresults);

// Objects held by running commands. A command that keeps a pointer to an object across script code
// (a handler, a progress function, a comparator, a metamethod) must find the object still there when
// that code returns. Each kind's lookup records the object it finds as held by the running command;
// the record goes when the command returns or raises. Freeing, closing or replacing an object that a
// command holds is refused while script code runs inside that command, and only then: the command
// itself, and commands it calls directly, may still free what they found.
// Records the object as held by the running command (nothing outside a command, or for null).
void vm_hold_object(const void *object);
// Whether a command that the script code now running was called from holds the object.
bool vm_object_held(const void *object);
// For a free, close or replacement of the object: 1478 (ERR_NOCALLBACK) while vm_object_held, else 0
// with every record of it dropped, so that a new object at the same address starts unheld.
int vm_release_object(const void *object);
