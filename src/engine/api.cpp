// The stack interface: how commands, library openers and plug-ins read their arguments, push results,
// build tables and reach the registry, globals and their own upvalues. Every misuse raises ERR_STACK;
// values handed to code that may call scripts are copied first, since such calls can move the stack.
#include <cstring>

#include "api.h"

namespace {

// The most values vm_check_stack lets one frame hold.
constexpr int MAX_FRAME_SLOTS = 2048;

[[noreturn]] void misuse(qmVmState *L) {
    vm_raise(L, ERR_STACK);
}
inline void need(qmVmState *L, bool ok) {
    if (!ok) misuse(L);
}

// Slots are counted from base, so the running function, which sits just below base, is not
// included.
inline ptrdiff_t frame_size(const qmVmState *L) {
    return L->top - L->base;
}

// At least n values in the frame, for operations that pop.
inline void need_values(qmVmState *L, long long n) {
    // The count is a long long so that vm_set_top can negate the lowest int without overflow.
    need(L, n >= 0 && n <= frame_size(L));
}

// Room for one more push in the frame.
inline void need_room(qmVmState *L) {
    // The frame's own top is its limit, while L->top is the first free slot. Pushing does not grow
    // the frame; vm_check_stack does that beforehand.
    need(L, L->top < L->frame->top);
}

// A value that an operation takes: an index with "no value" is misuse.
qmValue *existing(qmVmState *L, int idx) {
    // The pointer may lead into the stack, so it must not be used after a call that can move the
    // stack.
    qmValue *v = vm_index_value(L, idx);
    if (!v) misuse(L);
    return v;
}

// A real slot of the frame (no pseudo-index), for operations that shift values.
qmValue *frame_slot(qmVmState *L, int idx) {
    // Index 1 is the slot at base and -1 the last value pushed. Zero, pseudo-indices and anything
    // beyond the frame are misuse.
    if (idx > 0) {
        need(L, idx <= frame_size(L));
        return L->base + (idx - 1);
    }
    need(L, idx < 0 && idx > VM_REGISTRY_INDEX && -idx <= frame_size(L));
    return L->top + idx;
}

qmTable *table_at(qmVmState *L, int idx) {
    qmValue *v = existing(L, idx);
    need(L, v->type == QM_TTABLE);
    return val_table(v);
}

// The stack is not grown here, so v may refer to a slot of the same stack.
inline void push(qmVmState *L, const qmValue &v) {
    need_room(L);
    *L->top++ = v;
}

inline bool is_command_closure(const qmValue *v) {
    return v->type == QM_TFUNCTION && val_closure(v)->is_command;
}

inline bool is_script_closure(const qmValue *v) {
    return v->type == QM_TFUNCTION && !val_closure(v)->is_command;
}

// A null s gives an empty string whatever len says. The new object is reachable only once it is
// pushed, so callers run their collector check before this, not between the two steps.
void push_string_object(qmVmState *L, const char *s, size_t len) {
    qmValue v;
    set_string(&v, vm_intern_string(L, s ? s : "", s ? len : 0));
    push(L, v);
}

void push_table_object(qmVmState *L, int narray, int log2_nodes) {
    qmValue v;
    set_table(&v, vm_new_table_sized(L, narray, log2_nodes));
    push(L, v);
}

} // namespace

// --- the frame ---

int vm_get_top(qmVmState *L) {
    return int(frame_size(L));
}

// A count of zero or more sets the frame size, filling new slots with nil, and may not pass the
// frame's limit. A negative one pops -idx - 1 values: -1 changes nothing and -2 drops one.
void vm_set_top(qmVmState *L, int idx) {
    if (idx >= 0) {
        need(L, idx <= L->frame->top - L->base);
        qmValue *target = L->base + idx;
        while (L->top < target)
            set_nil(L->top++);
        L->top = target;
    } else {
        const long long n = -static_cast<long long>(idx) - 1;
        need_values(L, n);
        L->top -= n;
    }
}

void vm_push_copy(qmVmState *L, int idx) {
    push(L, *existing(L, idx));
}

// Closes the gap by moving the later values down one slot, so removing index 2 from a, b, c leaves
// a, c.
void vm_remove(qmVmState *L, int idx) {
    qmValue *p = frame_slot(L, idx);
    for (qmValue *q = p + 1; q < L->top; q++)
        q[-1] = *q;
    L->top--;
}

// Moves the top value into the slot and the others up by one: inserting at 1 turns a, b, c into c,
// a, b. Copying runs from the top down so that no value is overwritten before it has moved.
void vm_insert(qmVmState *L, int idx) {
    qmValue *p = frame_slot(L, idx);
    const qmValue v = L->top[-1];
    for (qmValue *q = L->top - 1; q > p; q--)
        *q = q[-1];
    *p = v;
}

// The index is resolved while the new value is still on the stack, so -1 means that value itself
// and the call then only pops it.
void vm_replace(qmVmState *L, int idx) {
    need_values(L, 1);
    const qmValue v = L->top[-1];
    qmValue *slot;
    if (idx == VM_GLOBALS_INDEX || idx == VM_REGISTRY_INDEX) {
        need(L, v.type == QM_TTABLE); // the engine relies on both being tables
        slot = idx == VM_GLOBALS_INDEX ? &L->globals : &L->shared->registry;
    } else if (idx < VM_GLOBALS_INDEX) {
        // Indices below the globals index reach the running command's upvalues.
        slot = existing(L, idx);
    } else {
        slot = frame_slot(L, idx);
    }
    *slot = v;
    L->top--;
}

// Past the cap it returns 0 without raising, so callers must test the result: with 2040 values in
// the frame, a request for 8 succeeds and one for 10 fails. A negative n counts as 0.
int vm_check_stack(qmVmState *L, int n) {
    if (n < 0) n = 0;
    if (frame_size(L) + n > MAX_FRAME_SLOTS) return 0;
    // This may move the stack, so the frame's limit is worked out afterwards from the current
    // L->top. The limit is only ever raised here.
    vm_check_stack_slots(L, n);
    if (L->frame->top < L->top + n) L->frame->top = L->top + n;
    return 1;
}

// --- reading values ---

int vm_type(qmVmState *L, int idx) {
    // An index with no value gives -1, which keeps it apart from a slot holding nil.
    const qmValue *v = vm_index_value(L, idx);
    return v ? v->type : -1;
}

const char *vm_type_name(qmVmState *, int type) {
    // Indexed by type number, so the order must follow the QM_T codes.
    static const char *const names[] = {"nil",   "boolean",  "userdata", "number", "string",
                                        "table", "function", "userdata", "thread"};
    if (type < 0 || type >= int(sizeof names / sizeof names[0])) return "no value";
    return names[type];
}

int vm_is_command(qmVmState *L, int idx) {
    const qmValue *v = vm_index_value(L, idx);
    return v && is_command_closure(v);
}

int vm_is_number(qmVmState *L, int idx) {
    const qmValue *v = vm_index_value(L, idx);
    // The conversion goes into a local, so the slot keeps its type, unlike in vm_to_string.
    double d;
    return v && vm_to_number_value(v, &d);
}

int vm_is_string(qmVmState *L, int idx) {
    const qmValue *v = vm_index_value(L, idx);
    // Numbers count as strings here because vm_to_string can convert them.
    return v && (v->type == QM_TSTRING || v->type == QM_TNUMBER);
}

int vm_is_userdata(qmVmState *L, int idx) {
    const qmValue *v = vm_index_value(L, idx);
    return v && (v->type == QM_TUSERDATA || v->type == QM_TLIGHTUSERDATA);
}

int vm_direct_equal(qmVmState *L, int idx1, int idx2) {
    const qmValue *a = vm_index_value(L, idx1);
    const qmValue *b = vm_index_value(L, idx2);
    // Raw comparison without metamethods. If either index has no value the answer is 0, even when
    // both are missing.
    return a && b && vm_raw_equal(a, b);
}

int vm_values_equal(qmVmState *L, int idx1, int idx2) {
    const qmValue *pa = vm_index_value(L, idx1);
    const qmValue *pb = vm_index_value(L, idx2);
    if (!pa || !pb || pa->type != pb->type) return 0;
    const qmValue a = *pa, b = *pb; // an __eq call may move the stack
    return vm_equal(L, &a, &b);
}

int vm_less_than(qmVmState *L, int idx1, int idx2, int case_sensitive) {
    const qmValue *pa = vm_index_value(L, idx1);
    const qmValue *pb = vm_index_value(L, idx2);
    if (!pa || !pb) return 0;
    // Copied for the same reason as in vm_values_equal: a metamethod call may move the stack.
    const qmValue a = *pa, b = *pb;
    return vm_less(L, &a, &b, case_sensitive);
}

// Returns 0 for a value that cannot be converted as well as for a real zero; vm_is_number tells
// them apart.
double vm_to_number(qmVmState *L, int idx) {
    const qmValue *v = vm_index_value(L, idx);
    double d;
    return v && vm_to_number_value(v, &d) ? d : 0;
}

int vm_to_boolean(qmVmState *L, int idx) {
    const qmValue *v = vm_index_value(L, idx);
    if (!v || v->type == QM_TNIL) return 0;
    // Only nil, false and a missing value are false; the number 0 and the empty string count as
    // true.
    return v->type != QM_TBOOLEAN || v->u.b != 0;
}

// A value that is not yet a string is converted in its slot. Convert a copy of the key during a
// vm_next walk, since a number key turned into a string would no longer continue the walk. The
// text lasts only as long as its string stays reachable.
const char *vm_to_string(qmVmState *L, int idx) {
    qmValue *v = vm_index_value(L, idx);
    if (!v) return nullptr;
    if (v->type == QM_TSTRING) return str_data(val_string(v));
    if (!vm_tostring_inplace(L, v)) return nullptr;
    // The slot holds the new string, so it outlives the step; the slot pointer itself may not.
    const char *s = str_data(val_string(v));
    vm_gc_check(L);
    return s;
}

size_t vm_string_length(qmVmState *L, int idx) {
    qmValue *v = vm_index_value(L, idx);
    if (!v) return 0;
    // Converts the slot in place as vm_to_string does, but runs no collector check.
    if (v->type != QM_TSTRING && !vm_tostring_inplace(L, v)) return 0;
    return val_string(v)->len;
}

qmCommandFunc vm_to_command(qmVmState *L, int idx) {
    const qmValue *v = vm_index_value(L, idx);
    return v && is_command_closure(v) ? val_closure(v)->func : nullptr;
}

void *vm_to_userdata(qmVmState *L, int idx) {
    const qmValue *v = vm_index_value(L, idx);
    if (!v) return nullptr;
    if (v->type == QM_TLIGHTUSERDATA) return v->u.p;
    if (v->type == QM_TUSERDATA) return ud_data(val_userdata(v));
    return nullptr;
}

size_t vm_userdata_size(qmVmState *L, int idx) {
    const qmValue *v = vm_index_value(L, idx);
    return v && v->type == QM_TUSERDATA ? val_userdata(v)->len : 0;
}

qmVmState *vm_to_thread(qmVmState *L, int idx) {
    const qmValue *v = vm_index_value(L, idx);
    return v && v->type == QM_TTHREAD ? static_cast<qmVmState *>(v->u.gc) : nullptr;
}

// Gives an address for telling objects apart. Strings, numbers, booleans and nil have none and
// return null.
const void *vm_to_pointer(qmVmState *L, int idx) {
    const qmValue *v = vm_index_value(L, idx);
    if (!v) return nullptr;
    switch (v->type) {
    case QM_TTABLE:
    case QM_TFUNCTION:
    case QM_TTHREAD: return v->u.gc;
    case QM_TUSERDATA:
    case QM_TLIGHTUSERDATA: return vm_to_userdata(L, idx);
    default: return nullptr;
    }
}

// --- pushing values ---

void vm_push_nil(qmVmState *L) {
    qmValue v;
    set_nil(&v);
    push(L, v);
}

void vm_push_number(qmVmState *L, double n) {
    qmValue v;
    set_number(&v, n);
    push(L, v);
}

void vm_push_bytes(qmVmState *L, const char *s, size_t len) {
    // Room is checked first, so misuse is raised before any work. The collector check then runs
    // before s is read, so if s points into an engine string, that string must still be reachable.
    need_room(L);
    vm_gc_check(L);
    push_string_object(L, s, len);
}

// A null pointer pushes nil, and the text ends at its first zero byte; vm_push_bytes takes data
// that contains zeros.
void vm_push_string(qmVmState *L, const char *s) {
    if (!s)
        vm_push_nil(L);
    else
        vm_push_bytes(L, s, std::strlen(s));
}

// Runs no collector check of its own, for callers that must not trigger one at this point.
void vm_push_string_nogc(qmVmState *L, const char *s) {
    if (!s)
        vm_push_nil(L);
    else
        push_string_object(L, s, std::strlen(s));
}

void vm_push_boolean(qmVmState *L, int b) {
    qmValue v;
    set_boolean(&v, b);
    push(L, v);
}

void vm_push_pointer(qmVmState *L, void *p) {
    qmValue v;
    set_pointer(&v, p);
    push(L, v);
}

void vm_push_command(qmVmState *L, qmCommandFunc fn, int n) {
    need(L, fn != nullptr && n >= 0 && n <= 255);
    need_values(L, n);
    // With n above 0, popping the captured values frees the slot the closure needs; only n of 0
    // needs extra room.
    if (n == 0) need_room(L);
    vm_gc_check(L); // the values to capture are still on the stack
    qmClosure *c = vm_new_command_closure(L, n);
    c->func = fn;
    L->top -= n;
    // The values keep their push order, so the first one pushed becomes upvalue 1. They are read
    // from just above the lowered top, where they still lie because nothing has been pushed yet.
    for (int i = 0; i < n; i++)
        closure_values(c)[i] = L->top[i];
    qmValue v;
    set_closure(&v, c);
    push(L, v);
}

// --- tables ---

void vm_get_field(qmVmState *L, int idx) {
    // The index is resolved with the key on the stack, so a table pushed just before its key is at
    // -2. The result takes the key's slot, leaving the stack height unchanged.
    need_values(L, 1);
    // Copied because an __index call can move the stack.
    const qmValue t = *existing(L, idx);
    const qmValue key = L->top[-1]; // stays on the stack, and so reachable, during an __index call
    qmValue out;
    vm_gettable(L, &t, &key, &out);
    L->top[-1] = out;
}

void vm_direct_get(qmVmState *L, int idx) {
    qmTable *t = table_at(L, idx);
    need_values(L, 1);
    // Raw lookup that ignores __index; the key is replaced by the result in the same slot.
    L->top[-1] = *vm_table_get(t, &L->top[-1]);
}

void vm_direct_get_index(qmVmState *L, int idx, int n) {
    qmTable *t = table_at(L, idx);
    // The reference leads into the table's own storage. That is fine here because push allocates
    // nothing before copying the value.
    push(L, *vm_table_get_int(t, n));
}

void vm_new_table(qmVmState *L) {
    need_room(L);
    vm_gc_check(L);
    push_table_object(L, 0, 0);
}

void vm_new_table_nogc(qmVmState *L) {
    push_table_object(L, 0, 0);
}

void vm_new_table_presized(qmVmState *L, int narray, int log2_nodes) {
    need_room(L);
    vm_gc_check(L);
    push_table_object(L, narray, log2_nodes);
}

int vm_get_metatable(qmVmState *L, int idx) {
    const qmValue *v = vm_index_value(L, idx);
    if (!v) return 0;
    qmTable *meta;
    if (v->type == QM_TTABLE)
        meta = val_table(v)->metatable;
    else if (v->type == QM_TUSERDATA)
        meta = val_userdata(v)->metatable;
    else
        return 0;
    // The shared default metatable stands for "none set", so it is reported as 0 and nothing is
    // pushed.
    if (!meta || meta == val_table(&L->shared->default_meta)) return 0;
    qmValue m;
    set_table(&m, meta);
    push(L, m);
    return 1;
}

void vm_get_globals(qmVmState *L, int idx) {
    const qmValue *v = existing(L, idx);
    // A script function has its own globals table; for any other value the state's current globals
    // are pushed.
    push(L, is_script_closure(v) ? val_closure(v)->globals : L->globals);
}

void vm_set_field(qmVmState *L, int idx) {
    // As in vm_get_field, the index is resolved before anything is popped: a table pushed before
    // its key and value is at -3.
    need_values(L, 2);
    const qmValue t = *existing(L, idx);
    // key and value stay on the stack, and so reachable, during a __newindex call
    const qmValue key = L->top[-2], val = L->top[-1];
    vm_settable(L, &t, &key, &val);
    L->top -= 2;
}

void vm_direct_set(qmVmState *L, int idx) {
    qmTable *t = table_at(L, idx);
    // Expects the key below the value. The write is raw and calls no __newindex, and both are
    // popped.
    need_values(L, 2);
    *vm_table_set(L, t, &L->top[-2]) = L->top[-1];
    L->top -= 2;
}

void vm_direct_set_index(qmVmState *L, int idx, int n) {
    qmTable *t = table_at(L, idx);
    need_values(L, 1);
    *vm_table_set_int(L, t, n) = L->top[-1];
    L->top--;
}

int vm_set_metatable(qmVmState *L, int idx) {
    need_values(L, 1);
    const qmValue *mv = &L->top[-1];
    need(L, mv->type == QM_TTABLE || mv->type == QM_TNIL);
    // Nil restores the shared default metatable instead of storing null, which vm_get_metatable
    // then reports as none.
    qmTable *meta = mv->type == QM_TTABLE ? val_table(mv) : val_table(&L->shared->default_meta);
    qmValue *obj = existing(L, idx);
    int done = 1;
    if (obj->type == QM_TTABLE)
        val_table(obj)->metatable = meta;
    else if (obj->type == QM_TUSERDATA)
        val_userdata(obj)->metatable = meta;
    else
        done = 0;
    // The metatable is popped even if the value cannot carry one, so the stack ends at the same
    // height whether 1 or 0 is returned.
    L->top--;
    return done;
}

int vm_set_globals(qmVmState *L, int idx) {
    need_values(L, 1);
    need(L, L->top[-1].type == QM_TTABLE);
    const qmValue *obj = existing(L, idx);
    int done = 0;
    // Only script functions have globals that can be changed. For anything else the table is still
    // popped and 0 is returned.
    if (is_script_closure(obj)) {
        val_closure(obj)->globals = L->top[-1];
        done = 1;
    }
    L->top--;
    return done;
}

// Push nil to start a walk. Each step that returns 1 replaces the key with the next one and pushes
// its value; pop the value and keep the key for the next call. At the end the key is popped and 0
// is returned.
int vm_next(qmVmState *L, int idx) {
    qmTable *t = table_at(L, idx);
    need_values(L, 1);
    // The value is written to the slot above the key before the top is raised, so room must be
    // checked first.
    need_room(L);
    if (vm_table_next(L, t, L->top - 1, L->top)) {
        L->top++;
        return 1;
    }
    L->top--;
    return 0;
}

// --- strings, userdata, coroutines ---

void vm_concat(qmVmState *L, int n) {
    need_values(L, n);
    // No values give an empty string, which needs a new slot. A single value is left as it is,
    // without conversion to a string.
    if (n == 0) need_room(L);
    vm_gc_check(L);
    if (n >= 2)
        vm_concat_values(L, n);
    else if (n == 0)
        push_string_object(L, "", 0);
}

// The returned block belongs to the collector, so the pointer must not be used once the userdata
// is unreachable.
void *vm_new_userdata(qmVmState *L, size_t size) {
    need_room(L);
    vm_gc_check(L);
    qmUserdata *u = vm_new_userdata_object(L, size);
    qmValue v;
    set_gc(&v, QM_TUSERDATA, u);
    push(L, v);
    return ud_data(u);
}

qmVmState *vm_new_thread(qmVmState *L) {
    need_room(L);
    vm_gc_check(L);
    auto *L1 = static_cast<qmVmState *>(vm_alloc(L, nullptr, 0, sizeof(qmVmState)));
    // vm_alloc does not clear memory, and the collector must find null fields, not leftovers, once
    // the state is linked.
    std::memset(static_cast<void *>(L1), 0, sizeof *L1);
    // Linked while still empty, so that running out of memory below leaves the collector a state
    // it can free.
    vm_link_object(L, L1, QM_TTHREAD);
    // Both states share one registry through the shared part, but the globals are copied:
    // replacing the globals table of one later does not change the other.
    L1->shared = L->shared;
    L1->hook_allowed = 1;
    L1->globals = L->globals;
    vm_init_stack(L1, L);
    qmValue v;
    set_gc(&v, QM_TTHREAD, L1);
    push(L, v);
    return L1;
}

void vm_move_values(qmVmState *from, qmVmState *to, int n) {
    // Raised on a state that is inside a protected run; a waiting coroutine has none.
    qmVmState *E = from->recovery || !to->recovery ? from : to;
    // Both states must belong to the same engine instance, since their values are managed by one
    // collector.
    need(E, from->shared == to->shared && n >= 0 && n <= frame_size(from));
    if (from == to || n == 0) return;
    // The target is not grown here; the caller must make room in it first with vm_check_stack.
    need(E, to->frame->top - to->top >= n);
    // Lowering the source top first lets the copy run upwards, so the values arrive in their
    // original order.
    from->top -= n;
    for (int i = 0; i < n; i++)
        *to->top++ = from->top[i];
}

int vm_push_upvalues(qmVmState *L) {
    // The slot below base holds the running function, so this works only from inside a command.
    need(L, is_command_closure(L->base - 1));
    const int n = val_closure(L->base - 1)->nupvalues;
    vm_check_stack_slots(L, n);
    // The frame's limit is raised to fit all the upvalues, so the caller need not call
    // vm_check_stack for them.
    if (L->frame->top < L->top + n) L->frame->top = L->top + n;
    qmClosure *c = val_closure(L->base - 1); // read again: the stack may have moved
    for (int i = 0; i < n; i++)
        *L->top++ = closure_values(c)[i];
    return n;
}

namespace {

// The slot of upvalue n of the function at idx and its name, or null when there is none. A script
// function counts only the upvalues whose names its chunk recorded.
qmValue *upvalue_slot(qmVmState *L, int idx, int n, const char **name) {
    const qmValue *f = vm_index_value(L, idx);
    if (!f || f->type != QM_TFUNCTION || n < 1) return nullptr;
    qmClosure *c = val_closure(f);
    if (c->is_command) {
        // Upvalues are numbered from 1. A command stores its values in the closure itself and has
        // no names for them, so the name is empty.
        if (n > c->nupvalues) return nullptr;
        *name = "";
        return &closure_values(c)[n - 1];
    }
    const qmPrototype *p = c->proto;
    if (!p || n > p->n_upvalue_names || n > c->nupvalues || !closure_cells(c)[n - 1]) return nullptr;
    const qmString *s = p->upvalue_names[n - 1];
    *name = s ? str_data(s) : "";
    // A script function reaches its upvalue through a cell, so a write through this pointer
    // changes the variable itself, not a copy.
    return closure_cells(c)[n - 1]->v;
}

} // namespace

// Null means there is no such upvalue and nothing was pushed; an empty name means it exists
// without one.
const char *vm_get_upvalue(qmVmState *L, int idx, int n) {
    const char *name = nullptr;
    const qmValue *v = upvalue_slot(L, idx, n, &name);
    if (!v) return nullptr;
    push(L, *v);
    return name;
}

const char *vm_set_upvalue(qmVmState *L, int idx, int n) {
    const char *name = nullptr;
    qmValue *v = upvalue_slot(L, idx, n, &name);
    // On failure the new value stays on the stack, unlike in vm_set_metatable, so the caller must
    // pop it.
    if (!v) return nullptr;
    need_values(L, 1);
    *v = L->top[-1];
    L->top--;
    return name;
}
