// Calls: preparing and finishing the frames of commands and script functions, the command result
// convention (results, error codes, jump requests, yields), native and protected calls with their
// nesting limits, and coroutines. Also the program-wide values the runtime steers calls with.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "debug.h"
#include "opcodes.h"
#include "vm.h"

// --- program-wide values (declared for the runtime in a later step; see the report) ---
// Last error code for GetLastError; every command but GetLastError resets it before it runs.
int vm_last_error = 0;
qmCommandFunc vm_get_last_error_command = nullptr;
// ExitOnError; the script's error function (RaiseOnError): called with a command's error code, returns
// 0 when the script's handler returned normally, else an error code. Null while none is installed. It
// also decides the runtime's own conditions (callback nesting, plug-ins that suppress it).
bool vm_exit_on_error = true;
int (*vm_invoke_error_function)(qmVmState *L, int code) = nullptr;
int (*vm_plugin_call_hook)(qmVmState *L, qmCommandFunc f, int *result) = nullptr;
void (*vm_command_prelude)(qmVmState *L, qmCommandFunc f) = nullptr;
int (*vm_plugin_hook_error)(qmVmState *L, int code) = nullptr;
bool vm_error_function_running = false;
// Call trace (DebugOutput, NODEBUG) and the console it prints to.
bool vm_debug_output = false;
bool vm_nodebug = false;
static void console_stdout(const char *text) {
    std::fputs(text, stdout);
}
void (*vm_console_write)(const char *text) = console_stdout;
// Nesting of protected calls over all states. The C stack nests by every native call and every
// resume, in whichever state they run: vm_c_depth counts both over all states, and it is what the
// native-call limits bound, so that coroutines started inside native calls cannot add up to more
// than one state may nest. A single state's count is its native-call depth.
int vm_protected_depth = 0;
int vm_c_depth = 0;

// Shared with execute.cpp.

namespace {

constexpr int MAX_NATIVE_DEPTH = 200;  // raised with a line
constexpr int HARD_NATIVE_DEPTH = 225; // thrown without one: an error while handling the overflow
constexpr int MAX_PROTECTED = 50;      // a call finding the counter above this is refused
constexpr int MAX_FRAMES = 4096;

struct CNesting {
    CNesting() { vm_c_depth++; }
    ~CNesting() { vm_c_depth--; }
    CNesting(const CNesting &) = delete;
    CNesting &operator=(const CNesting &) = delete;
};

// --- objects held by running commands ---
// A stack of records: a command's records lie above its caller's and go when it returns (its mark).
// The level counts the script activations that native code started (callbacks, metamethods, resumes,
// handlers); a record remembers the level its command ran at, and a record below the current level
// belongs to a command that script code now running was called from. Commands run on the script's
// thread only: another thread that reaches a lookup records nothing.
struct Hold {
    const void *object;
    int level;
};
struct Holds {
    Hold *records;
    size_t count, capacity;
    int script_level;
    bool open; // a command, not script code, is the innermost activation
};
thread_local Holds holds = {nullptr, 0, 0, 0, false};

// Around a command: its records are dropped when it returns or raises.
struct CommandHolds {
    size_t mark = holds.count;
    bool open = holds.open;
    CommandHolds() { holds.open = true; }
    ~CommandHolds() {
        if (holds.count > mark) holds.count = mark;
        holds.open = open;
    }
    CommandHolds(const CommandHolds &) = delete;
    CommandHolds &operator=(const CommandHolds &) = delete;
};

// Around script code that native code runs: what the commands below it hold is out of its reach.
struct ScriptLevel {
    bool open = holds.open;
    ScriptLevel() {
        holds.script_level++;
        holds.open = false;
    }
    ~ScriptLevel() {
        holds.script_level--;
        holds.open = open;
    }
    ScriptLevel(const ScriptLevel &) = delete;
    ScriptLevel &operator=(const ScriptLevel &) = delete;
};

inline ptrdiff_t save_stack(const qmVmState *L, const qmValue *p) {
    return p - L->stack;
}
inline qmValue *restore_stack(const qmVmState *L, ptrdiff_t off) {
    return L->stack + off;
}

inline bool is_error_code(int r) {
    return r >= 1000 || r <= -4;
}

// Pushes a call frame, growing the array: past 4,096 frames the call fails with a line, and an array
// already past that limit fails at once (vm_grow_frames throws).
qmCallFrame *next_frame(qmVmState *L) {
    if (L->frame == L->frame_end) {
        vm_grow_frames(L);
        if (L->frame_count > MAX_FRAMES) vm_raise(L, ERR_STACK);
    }
    return ++L->frame;
}

// A value that is not a function is called through its __call metamethod, which takes the function
// slot; the value itself becomes the first argument.
qmValue *call_metamethod(qmVmState *L, qmValue *func) {
    const qmValue *tm = vm_meta_of(L, func, VM_EV_CALL);
    if (tm->type != QM_TFUNCTION) vm_type_error(L, func, ERR_FUNCDECLA, "()");
    const qmValue f = *tm;
    const ptrdiff_t off = save_stack(L, func);
    vm_check_stack_slots(L, 1);
    func = restore_stack(L, off);
    for (qmValue *p = L->top; p > func; p--)
        p[0] = p[-1];
    L->top++;
    *func = f;
    return func;
}

// Extra arguments of a vararg function go into a table under 0, 1, ... with "n" holding their count.
void adjust_varargs(qmVmState *L, int nfixed, qmValue *args) {
    int actual = int(L->top - args);
    for (; actual < nfixed; actual++)
        set_nil(L->top++);
    const int extra = actual - nfixed;
    qmTable *t = vm_new_table_sized(L, extra, 1);
    qmValue *first = L->top - extra;
    for (int i = 0; i < extra; i++)
        *vm_table_set_int(L, t, i) = first[i];
    qmValue key;
    set_string(&key, vm_intern_string(L, "n", 1));
    set_number(vm_table_set(L, t, &key), extra);
    L->top = first;
    set_table(L->top++, t);
}

void append_text(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append_text(std::string &out, const char *fmt, ...) {
    char buf[1100];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out += buf;
}

// "Now calling NAME() with arguments #1=(NUMBER)3 ..." for the command about to run.
void trace_call(qmVmState *L) {
    qmDebugInfo ar{};
    ar.frame_index = int(L->frame - L->frames);
    vm_get_info(L, "n", &ar);
    const int nargs = int(L->top - L->base);
    std::string line;
    if (ar.name) {
        append_text(line, "Now calling %s()", ar.name);
    } else {
        const qmValue *second = nargs == 2 ? L->base + 1 : nullptr;
        char num[VM_NUMBUF];
        const char *text = nullptr;
        if (second && second->type == QM_TSTRING) text = str_data(val_string(second));
        if (second && second->type == QM_TNUMBER) {
            vm_number_to_text(second->u.n, num);
            text = num;
        }
        if (text)
            append_text(line, "Now trying to find metamethod %s()", text);
        else
            line += "Now calling <unknown>()";
    }
    if (nargs > 0) line += " with arguments ";
    for (int i = 0; i < nargs; i++) {
        const qmValue *v = L->base + i;
        switch (v->type) {
        case QM_TNIL: append_text(line, "#%d=(NIL) ", i + 1); break;
        case QM_TNUMBER: append_text(line, "#%d=(NUMBER)%g ", i + 1, v->u.n); break;
        case QM_TSTRING: append_text(line, "#%d=(STRING)\"%s\" ", i + 1, str_data(val_string(v))); break;
        case QM_TTABLE: append_text(line, "#%d=(TABLE)%p ", i + 1, v->u.p); break;
        case QM_TFUNCTION: append_text(line, "#%d=(FUNCPTR)%p ", i + 1, v->u.p); break;
        default: append_text(line, "#%d=(INTERNAL)%d ", i + 1, v->type); break;
        }
    }
    line += "\n";
    vm_console_write(line.c_str());
}

// A command that succeeded under a catching call gives 0 before its n results (the top n values).
void insert_success_code(qmVmState *L, int n) {
    vm_check_stack_slots(L, 1);
    qmValue *first = L->top - n;
    for (qmValue *p = L->top; p > first; p--)
        p[0] = p[-1];
    set_number(first, 0);
    L->top++;
}

// Runs the script's error function for a command's error code; its result replaces the code.
int run_error_function(qmVmState *L, int code) {
    struct Running {
        Running() { vm_error_function_running = true; }
        ~Running() { vm_error_function_running = false; }
    } running;
    return vm_invoke_error_function(L, code);
}

// Runs a command (or the plug-in hook that takes its call over). Memory that the command's own C++ code
// cannot have is the command's error 1000, returned like any other so that a catching call sees it;
// unwinding to the protected run would end the script past every catch. The engine's own errors pass.
int run_command(qmVmState *L, qmClosure *cl) {
    const CommandHolds held;
    try {
        int r;
        if (!vm_plugin_call_hook || !vm_plugin_call_hook(L, cl->func, &r)) r = cl->func(L);
        return r;
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
}

// Runs a command in its new frame and turns its result into the first-result position.
qmValue *call_command(qmVmState *L, qmClosure *cl, int *error, int catch_flag) {
    if (L->hook_mask & VM_MASK_CALL) vm_hook_call(L, VM_HOOK_CALL, -1);
    if (vm_debug_output && !vm_nodebug && !script_end_flag) trace_call(L);
    if (cl->func != vm_get_last_error_command) vm_last_error = 0;
    if (vm_command_prelude) vm_command_prelude(L, cl->func);
    int r = run_command(L, cl);
    if (r >= 0 && r <= 999) {
        // a command cannot hand back more values than its frame holds
        if (r > L->top - L->base) r = int(L->top - L->base);
        if (catch_flag) {
            insert_success_code(L, r);
            r++;
        }
        return L->top - r;
    }
    if (r == -1 || r == -2) {
        *error = r;
        return L->top;
    }
    if (r == -3) {
        // only vm_yield marks the frame; a bare -3 counts as no results
        if (L->frame->flags & VM_CF_SUSPENDED) return L->top + 1;
        return L->top;
    }
    if (catch_flag) {
        vm_check_stack_slots(L, 1);
        set_number(L->top++, r);
        return L->top - 1;
    }
    if (r != ERR_USERABORT && r != ERR_YIELD && vm_exit_on_error && vm_invoke_error_function &&
        !vm_error_function_running)
        r = run_error_function(L, r);
    // a plug-in's call hook that is running may take the error over: the command then gives no results
    if (is_error_code(r) && !(vm_plugin_hook_error && vm_plugin_hook_error(L, r))) *error = r;
    return L->top;
}

void restore_stack_limit(qmVmState *L) {
    L->stack_last = L->stack + L->stack_size - 1 - VM_STACK_SLACK;
    const int in_use = int(L->frame - L->frames) + 1;
    if (L->frame_count > MAX_FRAMES && in_use < MAX_FRAMES - 1) {
        auto *nf = vm_new_array<qmCallFrame>(L, MAX_FRAMES);
        std::memcpy(nf, L->frames, sizeof(qmCallFrame) * size_t(in_use));
        vm_free_array(L, L->frames, L->frame_count);
        L->frames = nf;
        L->frame_count = MAX_FRAMES;
        L->frame = nf + in_use - 1;
        L->frame_end = nf + MAX_FRAMES - 1;
    }
}

// A native call: of a value that came from the script (script true: callbacks, metamethods, handlers,
// whether the value is a script function or a command), or the player's own call of a registered
// command, which runs no script code of its own.
int call_value(qmVmState *L, qmValue *func, int wanted, bool script) {
    const CNesting nesting;
    ++L->native_depth;
    if (vm_c_depth >= MAX_NATIVE_DEPTH) {
        if (vm_c_depth == MAX_NATIVE_DEPTH) vm_raise(L, ERR_STACK);
        if (vm_c_depth >= HARD_NATIVE_DEPTH) vm_throw(L, ERR_STACK);
    }
    int code = 0;
    qmValue *first;
    {
        std::optional<ScriptLevel> level;
        if (script) level.emplace();
        first = vm_precall(L, func, &code, 0);
        if (!first) {
            if (L->hook_mask & VM_MASK_CALL) vm_hook_call(L, VM_HOOK_CALL, -1);
            first = vm_execute(L);
        } else if (code == -1 || code == -2) {
            code = 0; // a jump means nothing to a native caller
            first = nullptr;
        }
    }
    vm_postcall(L, wanted, first);
    L->native_depth--;
    vm_gc_check(L);
    return code;
}

struct CallArgs {
    ptrdiff_t func;
    int nresults;
    int code;
    bool script;
};

void protected_body(qmVmState *L, void *ud) {
    auto *c = static_cast<CallArgs *>(ud);
    c->code = call_value(L, restore_stack(L, c->func), c->nresults, c->script);
}

// A coroutine that ended with an error, or was stopped, is reset to its empty frame 0: dead.
void reset_coroutine(qmVmState *co) {
    vm_close_upvalues(co, co->stack);
    co->frame = co->frames;
    co->base = co->frame->base;
    co->top = co->base;
    co->native_depth = 0;
    restore_stack_limit(co);
}

struct ResumeArgs {
    int nargs;
    int gosub_base; // the shared Gosub stack's depth before the coroutine's own entries
};

void resume_body(qmVmState *L, void *ud) {
    const auto *args = static_cast<ResumeArgs *>(ud);
    const int nargs = args->nargs;
    qmCallFrame *f = L->frame;
    if (f == L->frames) {
        int code = 0;
        qmValue *first = vm_precall(L, L->top - (nargs + 1), &code, 0);
        if (first) { // a command ran to its end
            if (code == -1 || code == -2) first = nullptr;
            vm_postcall(L, -1, first);
            if (is_error_code(code)) vm_throw(L, code);
            return;
        }
        if (L->hook_mask & VM_MASK_CALL) vm_hook_call(L, VM_HOOK_CALL, -1);
    } else if (f->flags & VM_CF_COMMAND) {
        // finish the call instruction that ran the yielding command, the resume's values its results
        f->flags &= ~VM_CF_SUSPENDED;
        const qmCallFrame *caller = f - 1;
        const qmPrototype *p = val_closure(caller->base - 1)->proto;
        const uint32_t ins = p->code[caller->saved_pc - 1];
        int wanted = int(qm_ins::c(ins)) - 1;
        int nvalues = nargs;
        const unsigned op = qm_ins::op(ins);
        if (op == VM_CALL_CATCH || op == VM_CALL_TAIL_CATCH) {
            // the yield succeeded: a catching call gets 0 before the values, as after any command
            insert_success_code(L, nargs);
            nvalues++;
            if (wanted >= 0) {
                wanted++;
                const int room = int(caller->top - (caller->base + qm_ins::a(ins)));
                if (wanted > room) wanted = room;
            }
        }
        vm_postcall(L, wanted, L->top - nvalues);
        if (wanted >= 0) L->top = L->frame->top;
    } else {
        f->flags &= ~VM_CF_SUSPENDED; // a hook yielded: go on where it stopped
    }
    qmValue *first = vm_execute(L);
    if (first)
        vm_postcall(L, -1, first);
    else if (L->frame->flags & VM_CF_SUSPENDED)
        vm_gosub_park(L, args->gosub_base);
    else
        reset_coroutine(L); // stopped by the end flag or by malformed code
}

} // namespace

// --- preparing and finishing calls ---

qmValue *vm_precall(qmVmState *L, qmValue *func, int *error, int catch_flag) {
    *error = 0;
    if (func->type != QM_TFUNCTION) func = call_metamethod(L, func);
    const ptrdiff_t funcr = save_stack(L, func);
    qmClosure *cl = val_closure(func);
    if (!cl->is_command) {
        const qmPrototype *p = cl->proto;
        const int need = p->frame_size + p->n_params + 1;
        if (L->stack_last - L->top <= need) { // the stack may move
            vm_check_stack_slots(L, need);
            func = restore_stack(L, funcr);
        }
        qmValue *args = func + 1;
        if (p->is_vararg)
            adjust_varargs(L, p->n_params, args);
        else if (L->top > args + p->n_params)
            L->top = args + p->n_params;
        qmCallFrame *f = next_frame(L);
        f->base = L->base = args;
        f->top = args + p->frame_size;
        f->saved_pc = 0;
        f->tail_calls = 0;
        f->live_pc = nullptr;
        f->flags = VM_CF_SAVEDPC;
        // Every register of the frame but the arguments starts out nil (frame_plan.cpp).
        for (qmValue *v = L->top; v < f->top; v++)
            set_nil(v);
        L->top = f->top;
        return nullptr;
    }
    if (L->stack_last - L->top <= VM_COMMAND_MIN_STACK) vm_check_stack_slots(L, VM_COMMAND_MIN_STACK);
    qmCallFrame *f = next_frame(L);
    f->base = L->base = restore_stack(L, funcr) + 1;
    f->top = L->top + VM_COMMAND_MIN_STACK;
    f->flags = VM_CF_COMMAND;
    f->live_pc = nullptr;
    f->saved_pc = 0;
    f->tail_calls = 0;
    return call_command(L, cl, error, catch_flag);
}

void vm_postcall(qmVmState *L, int wanted, qmValue *first) {
    if (L->hook_mask & VM_MASK_RETURN) {
        const ptrdiff_t fr = first ? save_stack(L, first) : -1;
        vm_hook_call(L, VM_HOOK_RETURN, -1);
        if (!(L->frame->flags & VM_CF_COMMAND))
            for (int n = L->frame->tail_calls; n > 0; n--)
                vm_hook_call(L, VM_HOOK_TAILRETURN, -1);
        first = fr >= 0 ? restore_stack(L, fr) : nullptr;
    }
    qmCallFrame *f = L->frame--;
    qmValue *res = f->base - 1;
    L->base = L->frame->base;
    if (wanted > 0 && res + wanted > L->stack_last) {
        // a native caller may want more results than any frame above it made room for
        const ptrdiff_t ro = save_stack(L, res), fr = first ? save_stack(L, first) : -1;
        vm_check_stack_slots(L, int(res + wanted - L->top));
        res = restore_stack(L, ro);
        first = fr >= 0 ? restore_stack(L, fr) : nullptr;
    }
    if (first)
        for (; wanted != 0 && first < L->top; wanted--)
            *res++ = *first++;
    for (; wanted > 0; wanted--)
        set_nil(res++);
    L->top = res;
}

int vm_call_value(qmVmState *L, qmValue *func, int wanted) {
    return call_value(L, func, wanted, true);
}

int vm_call(qmVmState *L, int nargs, int nresults) {
    if (nargs < 0 || nargs >= L->top - L->base) vm_raise(L, ERR_STACK);
    return vm_call_value(L, L->top - (nargs + 1), nresults);
}

namespace {

int protected_call(qmVmState *L, int nargs, int nresults, int errfunc, bool script) {
    if (vm_protected_depth > MAX_PROTECTED) return ERR_STACK;
    if (nargs < 0 || nargs >= L->top - L->base) vm_raise(L, ERR_STACK);
    ptrdiff_t ef = 0;
    if (errfunc != 0) {
        const qmValue *o = vm_index_value(L, errfunc);
        ef = o ? (o - L->stack) * ptrdiff_t(sizeof(qmValue)) : 0;
    }
    struct Depth {
        Depth() { vm_protected_depth++; }
        ~Depth() { vm_protected_depth--; }
    } depth;
    CallArgs c{save_stack(L, L->top - (nargs + 1)), nresults, 0, script};
    const uint16_t old_native = L->native_depth;
    const ptrdiff_t old_frame = L->frame - L->frames;
    const uint8_t old_allow = L->hook_allowed;
    const ptrdiff_t old_errfunc = L->errfunc;
    const int old_gosub = vm_gosub_depth;
    L->errfunc = ef;
    int status = vm_run_protected(L, protected_body, &c);
    if (status != 0) {
        qmValue *old_top = restore_stack(L, c.func);
        vm_close_upvalues(L, old_top);
        L->top = old_top;
        L->native_depth = old_native;
        L->frame = L->frames + old_frame;
        L->base = L->frame->base;
        L->hook_allowed = old_allow;
        restore_stack_limit(L);
        // Gosub returns pushed by the frames just unwound lead nowhere now
        if (vm_gosub_depth > old_gosub) vm_gosub_depth = old_gosub;
    } else if (is_error_code(c.code)) {
        // a command called directly reports its code like an error: nothing is left on the stack
        status = c.code;
        L->top = restore_stack(L, c.func);
    }
    L->errfunc = old_errfunc;
    return status;
}

} // namespace

int vm_protected_call(qmVmState *L, int nargs, int nresults, int errfunc) {
    return protected_call(L, nargs, nresults, errfunc, true);
}

int vm_protected_call_internal(qmVmState *L, int nargs, int nresults) {
    if (nargs < 0 || nargs >= L->top - L->base) vm_raise(L, ERR_STACK);
    const qmValue *f = L->top - (nargs + 1);
    if (f->type != QM_TFUNCTION || !val_closure(f)->is_command) {
        L->top -= nargs + 1;
        return ERR_WRONGUSAGE;
    }
    return protected_call(L, nargs, nresults, 0, false);
}

// --- objects held by running commands ---

void vm_hold_object(const void *object) {
    if (!holds.open || !object) return;
    if (holds.count == holds.capacity) {
        const size_t capacity = holds.capacity ? holds.capacity * 2 : 32;
        auto *grown = static_cast<Hold *>(std::realloc(holds.records, capacity * sizeof(Hold)));
        if (!grown) return; // out of memory: the object goes unheld, as it would have before holds existed
        holds.records = grown;
        holds.capacity = capacity;
    }
    holds.records[holds.count++] = {object, holds.script_level};
}

bool vm_object_held(const void *object) {
    for (size_t i = 0; i < holds.count; i++)
        if (holds.records[i].object == object && holds.records[i].level < holds.script_level) return true;
    return false;
}

int vm_release_object(const void *object) {
    if (!object) return 0;
    if (vm_object_held(object)) return ERR_NOCALLBACK;
    // emptied rather than removed: the marks of the commands running are positions in the stack
    for (size_t i = 0; i < holds.count; i++)
        if (holds.records[i].object == object) holds.records[i].object = nullptr;
    return 0;
}

// --- coroutines ---

int vm_resume(qmVmState *co, int nargs) {
    if (nargs < 0 || nargs > co->top - co->base) return ERR_STACK;
    if (co->frame == co->frames) {
        if (nargs >= co->top - co->base || (co->top - (nargs + 1))->type != QM_TFUNCTION)
            return ERR_DEADRESUME;
    } else if (!(co->frame->flags & VM_CF_SUSPENDED)) {
        return ERR_NONSUSPENDEDRESUME;
    }
    // a resume nests the C stack like a native call (the one that would reach the limit is refused),
    // and runs script code inside the resuming command
    if (vm_c_depth + 1 >= MAX_NATIVE_DEPTH) return ERR_STACK;
    const CNesting nesting;
    const ScriptLevel level;
    const uint8_t old_allow = co->hook_allowed;
    ResumeArgs args{nargs, vm_gosub_depth};
    if (!vm_gosub_unpark(co)) return ERR_INTERNAL; // its returns no longer fit on the shared stack
    // An error that ends the coroutine ends nothing else: the resumer gets its code. Raising it set the
    // end flag on the way out; a flag that was set before, or by End or a quit request, stays.
    const bool old_end = script_end_flag;
    const int status = vm_run_protected(co, resume_body, &args);
    // entries above the base that are still on the shared stack belong to a coroutine that is over
    if (vm_gosub_depth > args.gosub_base) vm_gosub_depth = args.gosub_base;
    if (status != 0) {
        reset_coroutine(co);
        co->hook_allowed = old_allow;
        if (status != ERR_USERABORT) script_end_flag = old_end;
    }
    return status;
}

int vm_yield(qmVmState *L, int nresults) {
    if (L->native_depth > 0) vm_raise(L, ERR_BADYIELD);
    qmCallFrame *f = L->frame;
    if (f->flags & VM_CF_COMMAND) {
        if (f == L->frames || (f[-1].flags & VM_CF_COMMAND)) vm_raise(L, ERR_CYIELD);
        if (nresults < 0 || nresults > L->top - L->base) vm_raise(L, ERR_STACK);
        qmValue *from = L->top - nresults;
        for (int i = 0; i < nresults; i++)
            L->base[i] = from[i];
        L->top = L->base + nresults;
    }
    f->flags |= VM_CF_SUSPENDED;
    return -3;
}
