// The engine's internal interface: allocation, strings, states, protected runs, tables, closures,
// compiled chunks and the verifier. The stack interface for commands builds on these.
#pragma once
#include <atomic>

#include "errcodes.h"
#include "state.h"

// --- allocation (alloc.cpp) ---
// Resizes a block; new size 0 frees it. With a state, the shared byte count follows every change and
// exhaustion throws ERR_MEM; without one, null is returned.
void *vm_alloc(qmVmState *L, void *block, size_t old_size, size_t new_size);
template <class T> T *vm_new_array(qmVmState *L, size_t n) {
    return static_cast<T *>(vm_alloc(L, nullptr, 0, n * sizeof(T)));
}
template <class T> void vm_free_array(qmVmState *L, T *p, size_t n) {
    vm_alloc(L, p, n * sizeof(T), 0);
}
// Checks n * elem against the block limit before multiplying.
size_t vm_array_bytes(qmVmState *L, size_t n, size_t elem);

// --- strings and conversions (string.cpp) ---
qmString *vm_intern_string(qmVmState *L, const char *bytes, size_t len);
qmString *vm_intern_cstr(qmVmState *L, const char *text);
void vm_resize_string_table(qmVmState *L, uint32_t new_count);
void vm_free_string(qmVmState *L, qmString *s);
int vm_str_to_number(const char *text, double *out);
// "%.14g"; buf holds at least VM_NUMBUF bytes. Returns the length.
constexpr int VM_NUMBUF = 32;
int vm_number_to_text(double n, char *buf);
// Makes the shared string-building buffer at least n bytes long.
char *vm_reserve_buffer(qmVmState *L, size_t n);
qmUserdata *vm_new_userdata_object(qmVmState *L, size_t size);
void vm_free_userdata(qmVmState *L, qmUserdata *u);

// A string built in place: a block laid out as a string object that the caller fills and grows, then
// hands over as an interned string, so that a large body is written once and never copied. Growing a
// large block remaps it rather than copying, and large blocks ask for huge pages. The block's bytes are
// counted as engine memory from the start.
struct qmStringBuild {
    qmString *block = nullptr;
    size_t capacity = 0; // data bytes the block holds, the terminating 0 not included
};
inline char *vm_string_build_data(qmStringBuild *b) {
    return b->block ? str_data(b->block) : nullptr;
}
// Room for at least capacity data bytes, keeping those written; false (nothing thrown, the block as it
// was) when memory is short or the length is beyond a string's.
bool vm_string_build_reserve(qmVmState *L, qmStringBuild *b, size_t capacity);
// Pushes the first len bytes (at most the capacity) as a string and empties the record; when an equal
// string exists, that one is pushed and the block freed.
void vm_string_build_push(qmVmState *L, qmStringBuild *b, size_t len);
void vm_string_build_free(qmVmState *L, qmStringBuild *b);

// --- states and protected runs (state.cpp) ---
qmVmState *vm_open();
void vm_close(qmVmState *L);
// Runs fn(L, data) protected: returns 0, or the code thrown inside it.
int vm_run_protected(qmVmState *L, void (*fn)(qmVmState *, void *), void *data);
[[noreturn]] void vm_throw(qmVmState *L, int code);
// Records the current line, then throws.
[[noreturn]] void vm_raise(qmVmState *L, int code);
int vm_current_line(qmVmState *L, const qmCallFrame *f);
// Makes room for n more slots above the top (stack grows to double, or by the missing amount + 5).
void vm_check_stack_slots(qmVmState *L, int n);
void vm_grow_frames(qmVmState *L);
void vm_init_stack(qmVmState *L1, qmVmState *L);
void vm_free_stack(qmVmState *L, qmVmState *L1);
// Value at a stack index (positive, negative or pseudo), or null for "no value".
qmValue *vm_index_value(qmVmState *L, int idx);
// Pushes a value on the top of the stack (growing it when needed).
void vm_push_value(qmVmState *L, const qmValue *v);
// Links a new object into the general object list.
void vm_link_object(qmVmState *L, qmGCObject *o, int type);

// Program-wide: the line recorded by the last vm_raise.
extern int vm_error_line;

// --- tables (table.cpp) ---
qmTable *vm_new_table_sized(qmVmState *L, int narray, int log2_nodes);
void vm_free_table(qmVmState *L, qmTable *t);
const qmValue *vm_table_get(qmTable *t, const qmValue *key);
const qmValue *vm_table_get_int(qmTable *t, int n);
const qmValue *vm_table_get_str(qmTable *t, qmString *key);
qmValue *vm_table_set(qmVmState *L, qmTable *t, const qmValue *key);
qmValue *vm_table_set_int(qmVmState *L, qmTable *t, int n);
int vm_table_next(qmVmState *L, qmTable *t, qmValue *key, qmValue *value);
const qmValue *vm_meta_fast(qmTable *meta, int event, qmString *name);
const qmValue *vm_meta_of(qmVmState *L, const qmValue *v, int event);
extern const qmValue vm_absent_value; // the single shared "not present" nil
inline bool vm_is_absent(const qmValue *v) {
    return v == &vm_absent_value;
}
extern const char *const vm_event_names[VM_EV_COUNT];

// --- closures, upvalues and prototypes (func.cpp) ---
qmClosure *vm_new_command_closure(qmVmState *L, int nupvalues);
qmClosure *vm_new_script_closure(qmVmState *L, int nupvalues, const qmValue *globals);
void vm_free_closure(qmVmState *L, qmClosure *c);
size_t vm_closure_size(int is_command, int nupvalues);
qmUpvalue *vm_find_upvalue(qmVmState *L, qmValue *slot);
void vm_close_upvalues(qmVmState *L, qmValue *level);
void vm_free_upvalue(qmVmState *L, qmUpvalue *uv);
qmPrototype *vm_new_prototype(qmVmState *L);
void vm_free_prototype(qmVmState *L, qmPrototype *p);
qmString *vm_local_name(const qmPrototype *p, int n, int pc);

// --- compiled chunks (chunk_read.cpp, chunk_write.cpp) and the verifier (verify.cpp) ---
// The reader returns the next block of input and its size; null or size 0 ends the input.
using qmChunkReader = const char *(*)(qmVmState *, void *data, size_t *size);
// The writer receives the chunk field by field; its result is ignored.
using qmChunkWriter = int (*)(qmVmState *, const void *bytes, size_t size, void *data);
int vm_load_chunk(qmVmState *L, qmChunkReader reader, void *data, const char *chunkname);
int vm_dump_function(qmVmState *L, int idx, qmChunkWriter writer, void *data);
// 0 refuses the prototype, nonzero accepts it.
int vm_verify(const qmPrototype *p);
// Symbolic execution up to last_pc, tracking one register (-1: none). Returns the instruction that last
// set the register (or the final return), or -1 when the code is refused.
int vm_symbolic_exec(const qmPrototype *p, int last_pc, int reg);
// Works out the frame of a verified prototype: frame_size (frame_plan.cpp).
void vm_plan_frame(qmPrototype *p);

// --- interpreter and calls (execute.cpp, ops.cpp, call.cpp) ---
// Program-wide values of the interpreter, shared by every state.
constexpr int VM_GOSUB_MAX = 4096;
extern int vm_call_position;
extern int vm_jump_distance;
extern bool script_end_flag;
// Set by vm_request_attention from any thread, taken by the interpreter's trap.
extern std::atomic<uint8_t> vm_attention;
extern qmVmState *current_state;

qmValue *vm_execute(qmVmState *L);
// Prepares a call of the value at func; see the command result convention.
qmValue *vm_precall(qmVmState *L, qmValue *func, int *error, int catch_flag);
void vm_postcall(qmVmState *L, int wanted, qmValue *first_result);
int vm_call_value(qmVmState *L, qmValue *func, int wanted);
[[noreturn]] void vm_type_error(qmVmState *L, const qmValue *v, int code, const char *suffix);
// Coercion, comparison and access rules that the opcodes and the stack interface share.
int vm_to_number_value(const qmValue *v, double *out);
bool vm_equal(qmVmState *L, const qmValue *a, const qmValue *b);
bool vm_less(qmVmState *L, const qmValue *a, const qmValue *b, int case_sensitive);
bool vm_less_equal(qmVmState *L, const qmValue *a, const qmValue *b);
void vm_gettable(qmVmState *L, const qmValue *t, const qmValue *key, qmValue *out);
void vm_settable(qmVmState *L, const qmValue *t, const qmValue *key, const qmValue *val);
// Replaces the top `total` values by their concatenation (the last one is the top).
void vm_concat_values(qmVmState *L, int total);
// Converts a number or nil in place to its text; false when the value has none.
bool vm_tostring_inplace(qmVmState *L, qmValue *v);

// Internal helpers shared by execute.cpp, ops.cpp and call.cpp.
enum : int { VM_INDEX_PLAIN = 0, VM_INDEX_STRICT = 1, VM_INDEX_GLOBAL = 2 };
void vm_arith(qmVmState *L, qmValue *ra, const qmValue *b, const qmValue *c, int event);
void vm_index_chain(qmVmState *L, const qmValue *t, const qmValue *key, qmValue *out, int mode);
void vm_concat_range(qmVmState *L, ptrdiff_t first, ptrdiff_t last);
void vm_call_meta(qmVmState *L, const qmValue *f, const qmValue *a, const qmValue *b, qmValue *out);
int vm_current_pc(const qmCallFrame *f, const qmPrototype *p);

// Program-wide settings and counters of the call machinery.
extern int vm_last_error;                       // read by GetLastError
extern qmCommandFunc vm_get_last_error_command; // the one command that does not reset it
extern bool vm_exit_on_error;
// Runs the script's error function for a command's code; returns 0 or the code that stands.
extern int (*vm_invoke_error_function)(qmVmState *L, int code);
extern bool vm_error_function_running;
extern bool vm_debug_output; // the call trace
extern bool vm_nodebug;
extern void (*vm_console_write)(const char *text);
extern int vm_protected_depth;
// Native calls and resumes in progress over all states: the C stack's nesting.
extern int vm_c_depth;
extern int vm_gosub_depth;
// The Gosub entries from `from` up go with a coroutine that yields, and come back when it is resumed
// (false, nothing moved: they do not fit on the shared stack); dropped with the coroutine.
void vm_gosub_park(qmVmState *co, int from);
bool vm_gosub_unpark(qmVmState *co);
void vm_gosub_drop_parked(qmVmState *co);

// Hooks the runtime installs so that the engine knows nothing of messages and error reports. The
// defaults: a command's error code is raised with vm_raise; nothing is captured.
extern void (*vm_command_error_handler)(qmVmState *L, int code);
extern void (*vm_capture_error_context)(qmVmState *L);
// The plug-in manager's call hooks: the first may run a replacement of the command f, storing what the
// command would have returned in *result, and returns 1 when it did; the second returns 1 when the hook
// that is running took a command's error code over (the command then gives no results). Null: none.
extern int (*vm_plugin_call_hook)(qmVmState *L, qmCommandFunc f, int *result);
extern int (*vm_plugin_hook_error)(qmVmState *L, int code);
// Runs before every command (before the plug-in hook) while set: display work held back for a run of
// like commands is finished before any other command sees the display. Null: none.
extern void (*vm_command_prelude)(qmVmState *L, qmCommandFunc f);

// --- collector (gc.cpp) ---
void vm_gc_collect(qmVmState *L);
// A collection when the byte count has reached the threshold (or always, in the build that collects
// at every allocation).
void vm_gc_check(qmVmState *L);
void vm_gc_close(qmVmState *L); // runs pending finalisers at engine close
void vm_free_thread(qmVmState *L, qmVmState *L1);
