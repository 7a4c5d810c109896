// Runtime attributes, plug-in hooks and script calls by name. Everything here runs on the main thread,
// so the lists are plain singly linked lists without locks.
#include "attributes.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "charset/encoding.h"
#include "command.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "os/qmos.h"

qmRuntimeAttrs runtime_attrs = {0, 0, 0, 1, 0};

namespace {

template <class Fn> struct CallbackNode {
    CallbackNode *next;
    Fn fn;
};
using SetterNode = CallbackNode<qmAttrSetter>;
using GetterNode = CallbackNode<qmAttrGetter>;

SetterNode *setters = nullptr;
GetterNode *getters = nullptr;

qmHook *hooks = nullptr;
int hook_run_depth = 0; // removals during a run are finished when the outermost run ends
bool hooks_removed = false;

template <class Node, class Fn> int append_callback(Node *&head, Fn fn) {
    Node *n = static_cast<Node *>(std::malloc(sizeof(Node)));
    if (!n) return ERR_MEM;
    n->next = nullptr;
    n->fn = fn;
    Node **p = &head;
    while (*p)
        p = &(*p)->next;
    *p = n;
    return 0;
}

template <class Node> void free_callbacks(Node *&head) {
    while (head) {
        Node *n = head;
        head = n->next;
        std::free(n);
    }
}

bool set_own_attr(int tag, int value) {
    switch (tag) {
    case RT_QUIET: runtime_attrs.quiet = value; return true;
    case RT_DECLARING: runtime_attrs.declaring = value; return true;
    case RT_CALLBACK_NESTING:
        // an unbalanced lowering must not leave the count negative: errors would never again be
        // treated as outside a callback
        if (value)
            runtime_attrs.callback_nesting++;
        else if (runtime_attrs.callback_nesting > 0)
            runtime_attrs.callback_nesting--;
        return true;
    case RT_EXITONERROR:
        runtime_attrs.exit_on_error = value;
        vm_exit_on_error = value != 0; // the interpreter decides on the script's error function by it
        return true;
    case RT_ERROR_POSITIONS: runtime_attrs.error_positions = value; return true;
    default: return false;
    }
}

bool get_own_attr(int tag, int *out) {
    switch (tag) {
    case RT_QUIET: *out = runtime_attrs.quiet; return true;
    case RT_DECLARING: *out = runtime_attrs.declaring; return true;
    case RT_CALLBACK_NESTING: *out = runtime_attrs.callback_nesting; return true;
    case RT_EXITONERROR: *out = runtime_attrs.exit_on_error; return true;
    default: return false; // RT_ERROR_POSITIONS is write-only
    }
}

bool is_registered(const qmHook *hook) {
    if (!hook) return false;
    for (const qmHook *h = hooks; h; h = h->next)
        if (h == hook) return !h->removed;
    return false;
}

void unlink_removed_hooks() {
    for (qmHook **p = &hooks; *p;) {
        qmHook *h = *p;
        if (h->removed) {
            *p = h->next;
            std::free(h);
        } else {
            p = &h->next;
        }
    }
    hooks_removed = false;
}

// Calls one hook with its kind's arguments; the result counts for pump hooks only.
int call_hook(qmVmState *L, const qmHook *h, void *pointer, int value) {
    void *user = h->user_data;
    if (h->foreign) {
        // the gate calls nothing on this platform; its null result reads as "no stop"
        switch (h->kind) {
        case HOOK_KIND_LOOP:
            return int(intptr_t(qmos_foreign_call(reinterpret_cast<void *>(h->loop), 1, user)));
        case HOOK_KIND_PUMP:
            return int(intptr_t(qmos_foreign_call(reinterpret_cast<void *>(h->pump), 2, L, user)));
        case HOOK_KIND_VALUE: qmos_foreign_call(reinterpret_cast<void *>(h->value), 2, value, user); return 0;
        case HOOK_KIND_LEGACY_TEXT:
            qmos_foreign_call(reinterpret_cast<void *>(h->legacy_text), 2, value, user);
            return 0;
        case HOOK_KIND_DROP:
            qmos_foreign_call(reinterpret_cast<void *>(h->drop), 3, pointer, value, user);
            return 0;
        }
        return 0;
    }
    switch (h->kind) {
    case HOOK_KIND_LOOP: return h->loop(user);
    case HOOK_KIND_PUMP: return h->pump(L, user);
    case HOOK_KIND_VALUE: h->value(value, user); return 0;
    case HOOK_KIND_LEGACY_TEXT: h->legacy_text(value, user); return 0;
    case HOOK_KIND_DROP: h->drop(pointer, value, user); return 0;
    }
    return 0;
}

} // namespace

// --- runtime attributes ---

int set_runtime_attrs(qmVmState *L, int tag, ...) {
    va_list ap;
    va_start(ap, tag);
    int handled = 0;
    for (; tag != 0; tag = va_arg(ap, int)) {
        const int value = va_arg(ap, int);
        bool done = set_own_attr(tag, value);
        for (SetterNode *n = setters; !done && n; n = n->next)
            done = n->fn(L, tag, value) != 0;
        handled += done;
    }
    va_end(ap);
    return handled;
}

int get_runtime_attrs(qmVmState *L, int tag, ...) {
    va_list ap;
    va_start(ap, tag);
    int answered = 0;
    for (; tag != 0; tag = va_arg(ap, int)) {
        void *out = va_arg(ap, void *);
        int own = 0;
        bool done = get_own_attr(tag, &own);
        if (done && out) *static_cast<int *>(out) = own;
        for (GetterNode *n = getters; !done && n; n = n->next)
            done = n->fn(L, tag, static_cast<unsigned *>(out)) != 0;
        answered += done;
    }
    va_end(ap);
    return answered;
}

int add_runtime_attr_setter(qmAttrSetter fn) {
    return append_callback(setters, fn);
}

int add_runtime_attr_getter(qmAttrGetter fn) {
    return append_callback(getters, fn);
}

void free_runtime_attr_callbacks() {
    free_callbacks(setters);
    free_callbacks(getters);
}

// --- hooks ---

qmHook *add_hook(int kind, qmHookCallback fn, void *user_data, int foreign) {
    if (kind < 0 || kind >= HOOK_KIND_COUNT) return nullptr;
    qmHook *h = static_cast<qmHook *>(std::calloc(1, sizeof(qmHook)));
    if (!h) return nullptr;
    h->kind = kind;
    h->foreign = foreign;
    h->user_data = user_data;
    switch (kind) {
    case HOOK_KIND_LOOP: h->loop = reinterpret_cast<qmHookLoopFunc>(fn); break;
    case HOOK_KIND_PUMP: h->pump = reinterpret_cast<qmHookPumpFunc>(fn); break;
    case HOOK_KIND_VALUE: h->value = reinterpret_cast<qmHookValueFunc>(fn); break;
    case HOOK_KIND_LEGACY_TEXT: h->legacy_text = reinterpret_cast<qmHookValueFunc>(fn); break;
    case HOOK_KIND_DROP: h->drop = reinterpret_cast<qmHookDropFunc>(fn); break;
    }
    qmHook **p = &hooks;
    while (*p)
        p = &(*p)->next;
    *p = h;
    return h;
}

qmHook *disable_hook(qmHook *hook, int flag) {
    if (!is_registered(hook)) return nullptr;
    hook->disabled = flag;
    return hook;
}

void remove_hook(qmHook *hook) {
    if (!is_registered(hook)) return;
    hook->removed = 1;
    // a hook may remove itself (or another) while the hooks run: the record stays until the run ends
    if (hook_run_depth > 0)
        hooks_removed = true;
    else
        unlink_removed_hooks();
}

void suspend_hooks(int flag) {
    for (qmHook *h = hooks; h; h = h->next)
        h->suspended = flag;
}

// Loop hooks are called once like the others: nothing in the program runs them, and calling one until
// it returns nonzero could hang the caller.
int run_hooks(qmVmState *L, int kind, void *pointer, int value) {
    // hooks added by a running hook wait for the next run, so a hook that adds hooks cannot loop
    qmHook *last = hooks;
    if (!last) return 0;
    while (last->next)
        last = last->next;
    hook_run_depth++;
    int result = 0;
    for (qmHook *h = hooks; h; h = h->next) {
        if (h->kind == kind && !h->removed && !h->disabled && !h->suspended) {
            const int r = call_hook(L, h, pointer, value);
            if (kind == HOOK_KIND_PUMP && r != 0) {
                result = r;
                break;
            }
        }
        if (h == last) break;
    }
    if (--hook_run_depth == 0 && hooks_removed) unlink_removed_hooks();
    return result;
}

int have_hooks(int kind) {
    for (const qmHook *h = hooks; h; h = h->next)
        if (h->kind == kind && !h->removed && !h->disabled && !h->suspended) return 1;
    return 0;
}

void free_hooks() {
    while (hooks) {
        qmHook *h = hooks;
        hooks = h->next;
        std::free(h);
    }
    hooks_removed = false;
}

// --- script calls ---

int call_script_function(qmVmState *L, const char *name, int results, int count, ...) {
    if (!L) return 0;
    if (count < 0) count = 0;
    if (!vm_check_stack(L, count + 1)) return ERR_STACK;
    char key[64];
    const size_t n = name ? strnlen(name, sizeof key - 1) : 0;
    std::memcpy(key, name ? name : "", n);
    key[n] = 0;
    text_lower_inplace(key);
    vm_push_string(L, key);
    vm_get_field(L, VM_GLOBALS_INDEX);

    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; i++) {
        switch (va_arg(ap, int)) {
        case SCRIPT_ARG_INT: vm_push_number(L, va_arg(ap, int)); break;
        case SCRIPT_ARG_UINT: vm_push_number(L, va_arg(ap, unsigned)); break;
        case SCRIPT_ARG_STRING: vm_push_string(L, va_arg(ap, const char *)); break;
        case SCRIPT_ARG_POINTER: vm_push_pointer(L, va_arg(ap, void *)); break;
        case SCRIPT_ARG_ID: {
            const qmidinfo *id = va_arg(ap, const qmidinfo *);
            if (id)
                push_object_id(L, id);
            else
                vm_push_nil(L);
            break;
        }
        default: vm_push_nil(L); break; // nil, and unknown type words, take no value word
        }
    }
    va_end(ap);
    return vm_call(L, count, results);
}

// --- program-wide state ---

void attributes_reset() {
    free_runtime_attr_callbacks();
    free_hooks();
    hook_run_depth = 0;
    runtime_attrs = {0, 0, 0, 1, 0};
    vm_exit_on_error = true;
}
