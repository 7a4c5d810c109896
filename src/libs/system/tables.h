// Script tables in the system library: the list length, sort and deep copy that other parts reuse,
// and the commands on 0-based lists, whole tables, iteration, raw access, metatables and coroutines.
#pragma once
#include "engine/state.h"

// The number of consecutive non-Nil elements t[0], t[1], ... of the table at stack index t. In text
// mode the first empty string ends the list as well (a list sorted as text stops there).
int list_length(qmVmState *L, int t, bool text_mode);

// Whether the value at stack index a comes before the one at b: the order function at stack index
// `order` (0: none, the engine's case-sensitive less-than, which raises 1130 for a number against a
// string). Returns 1 or 0, or the error code (1000 and up) of an order function that is a command.
int sort_compare(qmVmState *L, int order, int a, int b);

// Sorts t[l..u] in place (raw reads and writes) with sort_compare. Returns 0, 1362 when the order
// function contradicts itself (the table then holds the same elements, partly sorted), or an order
// command's error code. Reads never stray more than one index beyond l..u, and writes stay inside it.
// Needs about 10 free stack slots.
int table_sort(qmVmState *L, int t, int order, int l, int u);

// A table holding itself would be copied forever: deeper nesting than this is refused.
constexpr int COPY_MAX_DEPTH = 512;
// Pushes a copy of the table at stack index t in which every value that is a table is replaced by its
// own copy; keys and other values are shared, metatables are not copied. Returns 0, or 1135 (nested
// deeper than COPY_MAX_DEPTH, or no stack room) with the stack as it was.
int copy_table_deep(qmVmState *L, int t);

// --- commands: lists ---
int cmd_sort(qmVmState *L);
int cmd_insert_item(qmVmState *L);
int cmd_remove_item(qmVmState *L);
int cmd_list_items(qmVmState *L);
int cmd_get_item(qmVmState *L);
int cmd_create_list(qmVmState *L);
int cmd_set_list_items(qmVmState *L);
int cmd_unpack(qmVmState *L);
int cmd_pack(qmVmState *L);
int cmd_concat(qmVmState *L);

// --- commands: whole tables ---
int cmd_copy_table(qmVmState *L);
int cmd_table_items(qmVmState *L);
int cmd_is_table_empty(qmVmState *L);
int cmd_have_item(qmVmState *L);

// --- commands: iteration ---
int cmd_pairs(qmVmState *L);
int cmd_next_item(qmVmState *L);
int cmd_ipairs(qmVmState *L);
int cmd_for_each(qmVmState *L);
int cmd_for_each_i(qmVmState *L);

// --- commands: raw access and metatables ---
int cmd_set_meta_table(qmVmState *L);
int cmd_get_meta_table(qmVmState *L);
int cmd_raw_equal(qmVmState *L);
int cmd_raw_get(qmVmState *L);
int cmd_raw_set(qmVmState *L);

// --- commands: coroutines (coroutines.cpp) ---
int cmd_create_coroutine(qmVmState *L);
int cmd_resume_coroutine(qmVmState *L);
int cmd_yield_coroutine(qmVmState *L);
int cmd_get_coroutine_status(qmVmState *L);
