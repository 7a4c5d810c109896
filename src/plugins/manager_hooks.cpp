// Call hooks through which plug-ins run their own code in place of native commands (installed into the
// engine by install_plugin_manager_hooks), and the adapter through which the table images of the data
// encodings use a serializer plug-in.
#include "engine/vm.h"
#include "os/qmos.h"
#include "plugins/manager.h"
#include "plugins/manager_internal.h"

struct qmHookedFunction {
    qmHookedFunction *next;
    qmCommandFunc fn;
};

struct qmCallHook {
    qmCallHook *next;
    qmCallHookFunc call;
    qmCallHookErrorFunc error;
    qmHookedFunction *functions;
    int disabled;
    void *user;
};

namespace {

qmCallHook *hooks = nullptr;
qmCallHook *current_hook = nullptr;

bool hook_lists(const qmCallHook *h, qmCommandFunc fn) {
    for (const qmHookedFunction *f = h->functions; f; f = f->next)
        if (f->fn == fn) return true;
    return false;
}

void free_hook(qmCallHook *h) {
    for (qmHookedFunction *f = h->functions; f;) {
        qmHookedFunction *next = f->next;
        qmos_free(f);
        f = next;
    }
    qmos_free(h);
}

// The callback may raise a script error (an engine unwind) or run commands that other hooks cover: the
// hook that was current before is current again however the callback ends.
struct CurrentHook {
    qmCallHook *previous;
    explicit CurrentHook(qmCallHook *h) : previous(current_hook) { current_hook = h; }
    ~CurrentHook() { current_hook = previous; }
};

// --- serializer plug-ins seen as the data encodings' serializers ---

struct SerializerAdapter {
    SerializerAdapter *next;
    const qmPluginInfo *info;
    qmSerializerFuncs funcs;
};
SerializerAdapter *adapters = nullptr;

// A plug-in that asks for the foreign-call bridge gets no calls on this platform: every call yields 0.
void *foreign_init(qmReadFunc, qmWriteFunc, void *, const qmTagItem *) {
    return nullptr;
}
int foreign_free(void *) {
    return 0;
}
int foreign_write(void *, const qmSerializeKey *, const qmSerializeValue *, void *) {
    return 0;
}
int foreign_read(void *, qmSerializeKey *, qmSerializeValue *, int *, void *) {
    return 0;
}
const qmSerializerFuncs foreign_serializer = {foreign_init, foreign_free, foreign_write, foreign_read};

} // namespace

qmCallHook *new_call_hook(void *, void *, qmCallHookFunc call, qmCallHookErrorFunc error, void *user) {
    auto *h = static_cast<qmCallHook *>(qmos_alloc(sizeof(qmCallHook), 1));
    if (!h) return nullptr;
    h->call = call;
    h->error = error;
    h->user = user;
    qmCallHook **tail = &hooks;
    while (*tail)
        tail = &(*tail)->next;
    *tail = h;
    return h;
}

void free_call_hook(qmCallHook *hook) {
    if (!hook) return;
    for (qmCallHook **p = &hooks; *p; p = &(*p)->next) {
        if (*p != hook) continue;
        *p = hook->next;
        break;
    }
    if (current_hook == hook) current_hook = nullptr;
    free_hook(hook);
}

int call_hook_add_function(qmCallHook *hook, qmCommandFunc fn) {
    if (!hook) return 0;
    if (hook_lists(hook, fn)) return 1;
    auto *f = static_cast<qmHookedFunction *>(qmos_alloc(sizeof(qmHookedFunction), 1));
    if (!f) return 0;
    f->fn = fn;
    f->next = hook->functions;
    hook->functions = f;
    return 1;
}

void call_hook_set_error(qmCallHook *hook, qmCallHookErrorFunc error) {
    if (hook) hook->error = error;
}

qmCallHookErrorFunc call_hook_get_error(qmCallHook *hook) {
    return hook ? hook->error : nullptr;
}

void call_hook_set_disabled(qmCallHook *hook, int disabled) {
    if (hook) hook->disabled = disabled;
}

int plugin_run_call_hook(qmVmState *L, qmCommandFunc fn, int *result) {
    for (qmCallHook *h = hooks; h; h = h->next) {
        if (h->disabled || !h->call || !hook_lists(h, fn)) continue;
        CurrentHook running(h);
        *result = h->call(h, L, fn, h->user);
        return 1;
    }
    return 0;
}

int plugin_hook_error(qmVmState *L, int code) {
    qmCallHook *h = current_hook;
    if (!h || !h->error) return 0;
    h->error(h, L, code, h->user);
    return 1;
}

void free_call_hooks() {
    current_hook = nullptr;
    while (hooks) {
        qmCallHook *next = hooks->next;
        free_hook(hooks);
        hooks = next;
    }
}

void free_serializer_adapters() {
    while (adapters) {
        SerializerAdapter *next = adapters->next;
        qmos_free(adapters);
        adapters = next;
    }
}

void install_plugin_manager_hooks() {
    vm_plugin_call_hook = plugin_run_call_hook;
    vm_plugin_hook_error = plugin_hook_error;
}

const qmSerializerFuncs *plugin_serializer(const char *name) {
    const qmPluginInfo *info = find_serializer_plugin(name);
    if (!info) return nullptr;
    if (info->codekind == QM_CODEKIND_FOREIGN) return &foreign_serializer;
    for (SerializerAdapter *a = adapters; a; a = a->next)
        if (a->info == info) return &a->funcs;
    auto *a = static_cast<SerializerAdapter *>(qmos_alloc(sizeof(SerializerAdapter), 1));
    if (!a) return nullptr;
    a->info = info;
    a->funcs = {info->InitSerializer, info->FreeSerializer, info->SerializeItem, info->DeserializeItem};
    a->next = adapters;
    adapters = a;
    return &a->funcs;
}
