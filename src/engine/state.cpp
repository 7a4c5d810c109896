// Creating and closing an engine, coroutine stacks and call-frame arrays, protected runs and the throw
// that unwinds to them. Errors unwind as one C++ exception type that only vm_throw throws and only
// vm_run_protected catches, so destructors of native code on the way still run.
#include <cstdlib>
#include <cstring>
#include <new>

#include "vm.h"

int vm_error_line = -1;
qmVmState *current_state = nullptr;

static void raise_command_code(qmVmState *L, int code) { vm_raise(L, code); }
// vm_raise is the default, and ops.cpp calls through this pointer without a null test, so a
// replacement must be a real function. The context hook below is tested and may stay null.
void (*vm_command_error_handler)(qmVmState *L, int code) = raise_command_code;
void (*vm_capture_error_context)(qmVmState *L) = nullptr;

namespace {
struct qmVmError {
    int code;
    // Protected runs of different states can nest on one C++ stack, so the exception carries the
    // address of the recovery record it is meant for.
    qmRecovery *target;
};
} // namespace

// Puts the object at the head of the shared list, which owns it from then on. Its gc_next is
// overwritten, so it must not already be on another list.
void vm_link_object(qmVmState *L, qmGCObject *o, int type) {
    o->gc_type = uint8_t(type);
    o->gc_mark = 0;
    o->gc_next = L->shared->objects;
    L->shared->objects = o;
}

// Returns 0 when fn finishes, otherwise the error code. The record lives in this C++ frame and is
// chained to the previous one through prev, so every way out has to restore L->recovery and
// current_state.
int vm_run_protected(qmVmState *L, void (*fn)(qmVmState *, void *), void *data) {
    qmRecovery r{L->recovery, 0};
    qmVmState *saved_current = current_state;
    L->recovery = &r;
    current_state = L;
    try {
        fn(L, data);
    } catch (const qmVmError &e) {
        L->recovery = r.prev;
        current_state = saved_current;
        // If B's run is nested inside A's and the error is thrown on A, B's run restores its own
        // state first and then passes the exception outward.
        if (e.target != &r) throw; // meant for an outer run of another state
        return r.status;
    } catch (const std::bad_alloc &) {
        // A failed C++ allocation never went through vm_throw, so the status is set here and the
        // normal exit below does the restoring.
        r.status = ERR_MEM;
    }
    L->recovery = r.prev;
    current_state = saved_current;
    return r.status;
}

void vm_throw(qmVmState *L, int code) {
    if (!L->recovery) {
        if (L->shared && L->shared->panic) L->shared->panic(L);
        std::exit(1);
    }
    // The status goes into the record because vm_run_protected returns r.status, not the code in
    // the exception.
    L->recovery->status = code;
    throw qmVmError{code, L->recovery};
}

int vm_current_line(qmVmState *L, const qmCallFrame *f) {
    (void)L;
    if (!f || (f->flags & VM_CF_COMMAND)) return -1;
    const qmValue *fn = f->base - 1;
    if (fn->type != QM_TFUNCTION || val_closure(fn)->is_command) return -1;
    const qmPrototype *p = val_closure(fn)->proto;
    // Both sources give the index of the next instruction, so the current one is pc - 1: a pc of 5
    // reads lineinfo[4]. The result is -1 when no script line applies and 0 when the line is
    // unknown.
    int pc = ((f->flags & VM_CF_INTERPRETED) && f->live_pc && *f->live_pc) ? int(*f->live_pc - p->code)
                                                                             : f->saved_pc;
    if (pc <= 0) return -1;
    if (p->n_lineinfo == 0) return 0;
    return pc - 1 < p->n_lineinfo ? p->lineinfo[pc - 1] : 0;
}

void vm_raise(qmVmState *L, int code) {
    // The line and context are taken before the throw, while L->frame still describes the failing
    // call.
    vm_error_line = vm_current_line(L, L->frame);
    if (vm_capture_error_context) vm_capture_error_context(L);
    vm_throw(L, code);
}

// --- stacks and frames ---

static void realloc_stack(qmVmState *L, int new_size) {
    // Only the pointers rebased here survive the move. A caller holding its own qmValue pointer
    // into the stack must save it as an offset, as vm_call_meta does.
    qmValue *old = L->stack;
    auto *ns = vm_new_array<qmValue>(L, size_t(new_size));
    int used = L->stack_size;
    std::memcpy(ns, old, sizeof(qmValue) * size_t(used));
    for (int i = used; i < new_size; i++) set_nil(&ns[i]);
    // every pointer into the stack moves with it
    auto move = [&](qmValue *p) { return ns + (p - old); };
    L->top = move(L->top);
    L->base = move(L->base);
    for (qmCallFrame *f = L->frames; f <= L->frame; f++) {
        f->base = move(f->base);
        f->top = move(f->top);
    }
    // Open upvalues point straight at stack slots, so they would be left on the freed array if
    // they were not moved too.
    for (qmGCObject *o = L->open_upvalues; o; o = o->gc_next) {
        auto *uv = static_cast<qmUpvalue *>(o);
        uv->v = move(uv->v);
    }
    vm_free_array(L, old, size_t(L->stack_size));
    L->stack = ns;
    L->stack_size = new_size;
    L->stack_last = ns + new_size - 1 - VM_STACK_SLACK;
}

void vm_check_stack_slots(qmVmState *L, int n) {
    if (L->stack_last - L->top > n) return;
    int need = int(L->top - L->stack) + n + 1 + VM_STACK_SLACK;
    int doubled = L->stack_size * 2;
    // The extra 5 keeps the test above true after growing. With 10 slots used and n = 100, need is
    // 111 plus the slack, and the new stack_last lies 105 slots above top.
    realloc_stack(L, doubled >= need ? doubled : need + 5);
}

void vm_grow_frames(qmVmState *L) {
    int used = int(L->frame - L->frames);
    int n = L->frame_count * 2;
    // Doubling is allowed up to 4096 frames, giving 8192, which still fits the 16-bit frame_count.
    // vm_throw is called directly, so vm_error_line is not updated.
    if (n > 8192 || L->frame_count > 4096) vm_throw(L, ERR_STACK);
    auto *nf = vm_new_array<qmCallFrame>(L, size_t(n));
    std::memcpy(nf, L->frames, sizeof(qmCallFrame) * L->frame_count);
    vm_free_array(L, L->frames, L->frame_count);
    L->frames = nf;
    L->frame_count = uint16_t(n);
    // Pointers to call frames held by callers are stale after this. The base and top inside each
    // frame point into the value stack and stay valid.
    L->frame = nf + used;
    L->frame_end = nf + n - 1;
}

// Prepares L1's stack and frame array; allocations are charged to L.
void vm_init_stack(qmVmState *L1, qmVmState *L) {
    L1->frames = vm_new_array<qmCallFrame>(L, VM_BASIC_FRAMES);
    L1->frame_count = VM_BASIC_FRAMES;
    L1->frame_end = L1->frames + VM_BASIC_FRAMES - 1;
    L1->stack = vm_new_array<qmValue>(L, VM_BASIC_STACK);
    L1->stack_size = VM_BASIC_STACK;
    for (int i = 0; i < VM_BASIC_STACK; i++) set_nil(&L1->stack[i]);
    L1->stack_last = L1->stack + VM_BASIC_STACK - 1 - VM_STACK_SLACK;
    // frame 0 is a command frame that owns the bottom of the stack; slot 0 is its (nil) function
    qmCallFrame *f = L1->frames;
    std::memset(f, 0, sizeof *f);
    f->base = L1->stack + 1;
    f->top = f->base + VM_COMMAND_MIN_STACK;
    f->flags = VM_CF_COMMAND;
    L1->frame = f;
    L1->base = f->base;
    L1->top = f->base;
}

void vm_free_stack(qmVmState *L, qmVmState *L1) {
    vm_gosub_drop_parked(L1);
    if (L1->frames) vm_free_array(L, L1->frames, L1->frame_count);
    if (L1->stack) vm_free_array(L, L1->stack, size_t(L1->stack_size));
    L1->frames = nullptr;
    L1->stack = nullptr;
}

// Positive indices count from base, and one at or above top gives null. Negative ones count down
// from top, so -1 is the last value. Index 0 raises ERR_STACK.
qmValue *vm_index_value(qmVmState *L, int idx) {
    if (idx > 0) {
        if (idx - 1 > L->stack_last - L->base) vm_raise(L, ERR_STACK);
        qmValue *o = L->base + (idx - 1);
        return o < L->top ? o : nullptr;
    }
    if (idx > VM_REGISTRY_INDEX) {
        if (idx == 0 || -idx > L->top - L->base) vm_raise(L, ERR_STACK);
        return L->top + idx;
    }
    if (idx == VM_REGISTRY_INDEX) return &L->shared->registry;
    if (idx == VM_GLOBALS_INDEX) return &L->globals;
    const qmValue *fn = L->base - 1;
    // Indices below VM_GLOBALS_INDEX name the running command's own upvalues: VM_GLOBALS_INDEX - 1
    // gives n = 1, which is element 0.
    int n = VM_GLOBALS_INDEX - idx;
    if (fn->type == QM_TFUNCTION && val_closure(fn)->is_command && n <= val_closure(fn)->nupvalues)
        return &closure_values(val_closure(fn))[n - 1];
    return nullptr;
}

void vm_push_value(qmVmState *L, const qmValue *v) {
    // The limit is the frame's top, not the end of the array. Pushing never grows the stack, so
    // the pointers into it stay valid.
    if (L->top >= L->frame->top) vm_raise(L, ERR_STACK);
    *L->top++ = *v;
}

// --- engine lifetime ---

static void free_object(qmVmState *L, qmGCObject *o);

void vm_free_thread(qmVmState *L, qmVmState *L1) {
    // Upvalues must be closed while the stack they point into still exists.
    vm_close_upvalues(L1, L1->stack);
    vm_free_stack(L, L1);
    vm_alloc(L, L1, sizeof(qmVmState), 0);
}

static void free_object(qmVmState *L, qmGCObject *o) {
    switch (o->gc_type) {
    case QM_TSTRING: vm_free_string(L, static_cast<qmString *>(o)); break;
    case QM_TTABLE: vm_free_table(L, static_cast<qmTable *>(o)); break;
    case QM_TFUNCTION: vm_free_closure(L, static_cast<qmClosure *>(o)); break;
    case QM_TUSERDATA: vm_free_userdata(L, static_cast<qmUserdata *>(o)); break;
    case QM_TTHREAD: vm_free_thread(L, static_cast<qmVmState *>(o)); break;
    case QM_TPROTO: vm_free_prototype(L, static_cast<qmPrototype *>(o)); break;
    case QM_TUPVAL: vm_free_upvalue(L, static_cast<qmUpvalue *>(o)); break;
    default: std::abort();
    }
}

static void free_list(qmVmState *L, qmGCObject *o) {
    while (o) {
        // The link is read first because free_object releases the memory that holds it.
        qmGCObject *next = o->gc_next;
        free_object(L, o);
        o = next;
    }
}

// Frees everything the engine owns, whatever the marks say.
static void close_state(qmVmState *L) {
    qmVmShared *G = L->shared;
    if (G) {
        if (L->stack) vm_close_upvalues(L, L->stack);
        free_list(L, G->objects);
        free_list(L, G->userdata);
        free_list(L, G->finalise);
        G->objects = G->userdata = G->finalise = nullptr;
        if (G->str_buckets) {
            for (uint32_t i = 0; i < G->str_bucket_count; i++) free_list(L, G->str_buckets[i]);
            vm_free_array(L, G->str_buckets, G->str_bucket_count);
        }
        if (G->buffer) vm_alloc(L, G->buffer, G->buffer_size, 0);
        vm_free_stack(L, L);
        vm_alloc(nullptr, G, sizeof(qmVmShared), 0);
    }
    vm_alloc(nullptr, L, sizeof(qmVmState), 0);
}

static int default_panic(qmVmState *) { return 0; }

static void open_engine(qmVmState *L, void *) {
    auto *G = static_cast<qmVmShared *>(vm_alloc(nullptr, nullptr, 0, sizeof(qmVmShared)));
    if (!G) vm_throw(L, ERR_MEM);
    std::memset(static_cast<void *>(G), 0, sizeof *G);
    set_nil(&G->registry);
    set_nil(&G->default_meta);
    set_nil(&G->empty_node.key);
    set_nil(&G->empty_node.val);
    G->main_state = L;
    G->panic = default_panic;
    // Both structs were allocated with a null state, so their sizes are entered by hand.
    G->bytes_in_use = sizeof(qmVmState) + sizeof(qmVmShared);
    L->shared = G;
    vm_init_stack(L, L);

    qmTable *meta = vm_new_table_sized(L, 0, 0);
    meta->metatable = meta; // the default metatable is its own metatable
    set_table(&G->default_meta, meta);
    set_table(&L->globals, vm_new_table_sized(L, 0, 4));
    set_table(&G->registry, vm_new_table_sized(L, 4, 4));
    G->str_buckets = nullptr;
    vm_resize_string_table(L, VM_MIN_STRTAB);
    // The names are interned once, so metamethod lookups can take a ready string from event_names.
    for (int e = 0; e < VM_EV_COUNT; e++) {
        G->event_names[e] = vm_intern_cstr(L, vm_event_names[e]);
        G->event_names[e]->gc_mark |= QM_MARK_FIXED;
    }
    // Set last so that it covers everything built above: 10,000 bytes in use would give a
    // threshold of 40,000.
    G->gc_threshold = 4 * G->bytes_in_use;
}

qmVmState *vm_open() {
    auto *L = static_cast<qmVmState *>(vm_alloc(nullptr, nullptr, 0, sizeof(qmVmState)));
    if (!L) return nullptr;
    std::memset(static_cast<void *>(L), 0, sizeof *L);
    // The main state is not put on the object list, so its type is set by hand and close_state
    // frees it separately.
    L->gc_type = QM_TTHREAD;
    L->hook_allowed = 1;
    set_nil(&L->globals);
    if (vm_run_protected(L, open_engine, nullptr) != 0) {
        close_state(L);
        return nullptr;
    }
    return L;
}

void vm_close(qmVmState *L) {
    // Any coroutine's state may be passed in. Teardown runs on the main one, since the others are
    // freed as list objects along the way.
    L = L->shared->main_state;
    vm_close_upvalues(L, L->stack);
    L->errfunc = 0;
    vm_gc_close(L); // finalisers of userdata still waiting for them
    close_state(L);
}
