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
