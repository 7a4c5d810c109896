// The operation list and the two ways of running an operation's steps: all at once inside the command
// that made it, or one per ContinueAsyncOperation. Steps run only on the script's thread.
#include "libs/dos/async_ops.h"

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/attributes.h"
#include "runtime/services.h"

qmAsyncOp *async_op_list = nullptr;

int register_async_op_list() {
    return register_object_list(&async_op_list);
}

qmAsyncOp *new_async_op(qmAsyncStepFunc step, qmAsyncFreeFunc free, void *payload) {
    auto *op = static_cast<qmAsyncOp *>(qmos_alloc(int(sizeof(qmAsyncOp)), 1));
    if (!op) return nullptr;
    op->header.type = OBJ_ASYNCOBJ;
    op->header.id = qmidinfo{0, op};
    op->step = step;
    op->free = free;
    op->payload = payload;
    return op;
}

static void append(qmAsyncOp *op) {
    op->next = nullptr;
    qmAsyncOp **tail = &async_op_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = op;
}

static void unlink(qmAsyncOp *op) {
    for (qmAsyncOp **at = &async_op_list; *at; at = &(*at)->next) {
        if (*at == op) {
            *at = op->next;
            return;
        }
    }
}

namespace {

// The node whose step runs innermost (callbacks inside a step may run steps of other operations).
qmAsyncOp *g_current = nullptr;

void release(qmVmState *L, qmAsyncOp *op) {
    if (op->free) op->free(L, op);
    free_object_data(L, op->header.data);
    qmos_free(op);
}

// One step on the stack: the node stays alive until the step returns (or unwinds), even when a callback
// inside it cancels the operation; *gone tells the caller that the node was released here.
struct StepScope {
    qmVmState *L;
    qmAsyncOp *op;
    bool *gone;
    qmAsyncOp *outer;
    StepScope(qmVmState *S, qmAsyncOp *o, bool *g) : L(S), op(o), gone(g), outer(g_current) {
        op->running++;
        g_current = op;
    }
    ~StepScope() {
        g_current = outer;
        if (--op->running == 0 && op->cancelled) {
            release(L, op);
            *gone = true;
        }
    }
    StepScope(const StepScope &) = delete;
    StepScope &operator=(const StepScope &) = delete;
};

int run_step(qmVmState *L, qmAsyncOp *op, int *done, bool *gone) {
    StepScope scope(L, op, gone);
    return op->step(L, op, done);
}

} // namespace

void free_async_op(qmVmState *L, qmAsyncOp *op) {
    if (!op) return;
    unlink(op);
    if (op->running) {
        op->cancelled = 1; // its step is still on the stack
        return;
    }
    release(L, op);
}

int async_op_cancelled() {
    return g_current && g_current->cancelled;
}

namespace {
bool g_ending = false;
} // namespace

int async_ops_ending() {
    return g_ending;
}

void free_all_async_ops(qmVmState *L) {
    g_ending = true;
    while (async_op_list)
        free_async_op(L, async_op_list);
    g_ending = false;
}

qmAsyncOp *find_async_op(const qmidinfo *id, int *code) {
    for (qmAsyncOp *op = async_op_list; op; op = op->next)
        if (op->header.id.id == id->id && op->header.id.handle == id->handle) return op;
    if (id->handle) {
        *code = ERR_FINDARRAY;
    } else {
        set_error_number(id->id);
        *code = ERR_FINDASYNCOBJ;
    }
    return nullptr;
}

int async_pump_events(qmVmState *L) {
    int code = 0;
    if (qmos_pump_events(L, 2, &code)) return code ? code : ERR_USERABORT;
    return 0;
}

// Frees the node when a step unwinds with a script error, so that a raised error leaves nothing listed.
namespace {
struct RunGuard {
    qmVmState *L;
    qmAsyncOp *op;
    const bool *gone;
    ~RunGuard() {
        if (op && !*gone) free_async_op(L, op);
    }
};
} // namespace

int run_async_op(qmVmState *L, qmAsyncOp *op, int async) {
    append(op);
    if (async) return push_object_id(L, &op->header.id);
    bool gone = false;
    RunGuard guard{L, op, &gone};
    int result = 0;
    bool stopped = false; // by the pump, before the operation was done
    for (;;) {
        int done = 0;
        result = run_step(L, op, &done, &gone);
        if (gone || result) {
            // a wait inside the step that a quit cut short stops the operation as the pump's stop does
            stopped = !gone && result == ERR_USERABORT && qmos_quitting();
            break;
        }
        if ((result = async_pump_events(L)) != 0) {
            stopped = !done;
            break;
        }
        if (op->delay) qmos_delay(1);
        if (done) break;
    }
    // A quit is never lost as a plain 0: the half-done piece is undone and the caller sees 1003. Only an
    // abort the operation chose itself, or a quit after its last step, answers 0.
    if (stopped) {
        if (op->abort) op->abort(L, op);
    } else if (result == ERR_USERABORT) {
        result = 0;
    }
    guard.op = nullptr;
    if (!gone) free_async_op(L, op);
    return result;
}

namespace {

// The operation ended with an error: what it owns goes now, and the node keeps the error to answer.
void end_with_error(qmVmState *L, qmAsyncOp *op, int code) {
    op->ended = code;
    op->ended_number = get_error_number();
    copy_string_bounded(op->ended_text, sizeof op->ended_text, get_error_string());
    op->abort = nullptr;
    if (op->free) op->free(L, op);
    op->free = nullptr;
    op->payload = nullptr;
}

} // namespace

int continue_async_op(qmVmState *L, qmAsyncOp *op) {
    // a callback continuing its own operation would run the step inside itself
    if (op->running) return ERR_WRONGUSAGE;
    if (op->ended) {
        set_error_string(op->ended_text);
        set_error_number(op->ended_number);
        return op->ended;
    }
    int done = 0;
    const int base = vm_get_top(L);
    bool gone = false;
    int result = run_step(L, op, &done, &gone);
    if (gone) {
        // cancelled by one of its own callbacks: over, like an abort, unless the step failed
        vm_set_top(L, base);
        if (result >= 1000 && result != ERR_USERABORT) return result;
        vm_push_boolean(L, 1);
        return 1;
    }
    if (result == ERR_USERABORT && !qmos_quitting()) {
        done = 1;
        result = 0;
        vm_set_top(L, base);
    } else if (result >= 1000 || result < 0) {
        if (done) end_with_error(L, op, result);
        return result;
    }
    if (done) free_async_op(L, op);
    vm_push_boolean(L, done);
    vm_insert(L, base + 1);
    return result + 1;
}

void async_callback_begin(qmVmState *L, int callback_ref, int action, int userdata_ref) {
    vm_check_stack(L, 4);
    vm_direct_get_index(L, VM_REGISTRY_INDEX, callback_ref);
    vm_new_table(L);
    vm_push_string(L, "action");
    vm_push_number(L, action);
    vm_set_field(L, -3);
    if (userdata_ref != -1) {
        vm_push_string(L, "userdata");
        vm_direct_get_index(L, VM_REGISTRY_INDEX, userdata_ref);
        vm_set_field(L, -3);
    }
}

int async_callback_finish(qmVmState *L, double *result) {
    struct Nesting {
        qmVmState *L;
        explicit Nesting(qmVmState *S) : L(S) { set_runtime_attrs(L, RT_CALLBACK_NESTING, 1, 0); }
        ~Nesting() { set_runtime_attrs(L, RT_CALLBACK_NESTING, 0, 0); }
    };
    int code;
    {
        Nesting nesting(L);
        code = vm_protected_call(L, 1, 1, 0);
    }
    *result = 0;
    if (code) return code;
    if (vm_type(L, -1) == QM_TNUMBER) *result = vm_to_number(L, -1);
    vm_set_top(L, -2);
    if (script_end_flag || async_op_cancelled()) return ERR_USERABORT;
    return 0;
}
