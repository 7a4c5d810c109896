// Hooks and debug records: the hook that the program runs during script execution, the descriptions of
// running functions that error reports and the call trace read, the names of variables for error
// messages, and the short form of a source name.
#include <cstring>

#include "debug.h"
#include "fastpath.h"
#include "opcodes.h"
#include "vm.h"

namespace {

// The script prototype of a frame's function, or null for commands and non-functions.
const qmPrototype *frame_proto(const qmCallFrame *f) {
    if (f->flags & VM_CF_COMMAND) return nullptr;
    const qmValue *fn = f->base - 1;
    if (fn->type != QM_TFUNCTION || val_closure(fn)->is_command) return nullptr;
    return val_closure(fn)->proto;
}

// Position after the frame's current instruction: the live one while an interpreter runs the frame.
int frame_position(const qmCallFrame *f, const qmPrototype *p) {
    if ((f->flags & VM_CF_INTERPRETED) && f->live_pc && *f->live_pc) return int(*f->live_pc - p->code);
    return f->saved_pc;
}

const char *constant_name(const qmPrototype *p, unsigned rk) {
    if (rk >= unsigned(qm_ins::RK_CONST)) {
        const int k = int(rk) - qm_ins::RK_CONST;
        if (k < p->n_constants && p->constants[k].type == QM_TSTRING)
            return str_data(val_string(&p->constants[k]));
    }
    return "?";
}

// The string key under which the globals table's hash part holds the function, or null.
const char *global_name(const qmVmState *L, const qmValue *fn) {
    if (L->globals.type != QM_TTABLE) return nullptr;
    const qmTable *g = val_table(&L->globals);
    if (g->node == &L->shared->empty_node) return nullptr;
    for (int i = table_node_count(g) - 1; i >= 0; i--) {
        const qmNode *n = &g->node[i];
        if (n->key.type == QM_TSTRING && vm_raw_equal(&n->val, fn)) return str_data(val_string(&n->key));
    }
    return nullptr;
}

// The name under which the function of frame f was called, from the caller's call instruction.
const char *call_name(const qmVmState *L, const qmCallFrame *f, const char **kind) {
    const qmPrototype *own = frame_proto(f);
    if ((own && f->tail_calls > 0) || f <= L->frames) return nullptr;
    const qmCallFrame *caller = f - 1;
    const qmPrototype *p = frame_proto(caller);
    if (!p) return nullptr;
    const int pc = frame_position(caller, p) - 1;
    if (pc < 0 || pc >= p->n_code) return nullptr;
    const uint32_t i = p->code[pc];
    switch (qm_ins::op(i)) {
    case VM_CALL:
    case VM_CALL_TAIL:
    case VM_CALL_CATCH:
    case VM_CALL_TAIL_CATCH: return vm_variable_name(p, pc, int(qm_ins::a(i)), kind);
    default: return nullptr;
    }
}

void describe_function(qmDebugInfo *ar, const qmValue *fn) {
    const qmClosure *cl = val_closure(fn);
    if (cl->is_command) {
        ar->source = "=[C]";
        ar->line_defined = -1;
        ar->what = "C";
    } else {
        const qmPrototype *p = cl->proto;
        // a main function may come without a source name
        ar->source = p->source ? str_data(p->source) : "=?";
        ar->line_defined = p->line_defined;
        ar->what = p->line_defined == 0 ? "main" : "Quillmere";
    }
    vm_short_source(ar->short_source, ar->source, VM_SHORT_SOURCE);
}

// A level that was replaced by a tail call: nothing is known of it.
int describe_tail_call(qmVmState *L, const char *what, qmDebugInfo *ar) {
    ar->name = nullptr;
    ar->name_kind = "";
    ar->what = "tail";
    ar->source = "=(tail call)";
    ar->line_defined = ar->current_line = -1;
    ar->nupvalues = 0;
    vm_short_source(ar->short_source, ar->source, VM_SHORT_SOURCE);
    int status = 1;
    for (; *what; what++) {
        if (*what == 'f') {
            qmValue nil;
            set_nil(&nil);
            vm_push_value(L, &nil); // callers asking for the function always get one value
        } else if (!std::strchr("Slun", *what)) {
            status = 0;
        }
    }
    return status;
}

} // namespace

int vm_set_hook(qmVmState *L, qmHookFunc hook, int mask, int count) {
    if (!hook || mask == 0) {
        hook = nullptr;
        mask = 0;
    }
    L->hook = hook;
    L->base_hook_count = count;
    L->hook_count = count;
    L->hook_mask = uint8_t(mask);
    L->hook_started = 0;
    return 1;
}

void vm_hook_call(qmVmState *L, int event, int line) {
    vm_run_hook(L, event, line);
}

void vm_hook_startup(qmVmState *L) {
    for (qmCallFrame *f = L->frame; f > L->frames; f--) {
        const qmPrototype *p = frame_proto(f);
        if (p && (f->flags & VM_CF_INTERPRETED) && f->live_pc && *f->live_pc)
            f->saved_pc = int(*f->live_pc - p->code);
    }
    L->hook_started = 1;
}

int vm_get_stack_level(qmVmState *L, int level, qmDebugInfo *ar) {
    if (level < 0) return 0;
    qmCallFrame *f = L->frame;
    for (; level > 0 && f > L->frames; f--) {
        level--;
        if (!(f->flags & VM_CF_COMMAND)) level -= f->tail_calls;
    }
    if (level > 0 || f == L->frames) return 0;
    ar->frame_index = level < 0 ? 0 : int(f - L->frames);
    return 1;
}

int vm_get_info(qmVmState *L, const char *what, qmDebugInfo *ar) {
    qmValue fn;
    const qmCallFrame *f = nullptr;
    if (*what == '>') {
        if (L->top <= L->base || L->top[-1].type != QM_TFUNCTION) vm_raise(L, ERR_FUNCEXPECTED);
        fn = *--L->top;
        what++;
    } else {
        if (ar->frame_index == 0) return describe_tail_call(L, what, ar);
        // an index that names no active frame describes nothing rather than stale memory
        if (ar->frame_index < 0 || ar->frame_index > L->frame - L->frames) return 0;
        f = L->frames + ar->frame_index;
        fn = f->base[-1];
        if (fn.type != QM_TFUNCTION) return 0;
    }
    int status = 1;
    for (; *what; what++) {
        switch (*what) {
        case 'S': describe_function(ar, &fn); break;
        case 'l': ar->current_line = f ? vm_current_line(L, f) : -1; break;
        case 'u': ar->nupvalues = val_closure(&fn)->nupvalues; break;
        case 'n':
            ar->name = f ? call_name(L, f, &ar->name_kind) : nullptr;
            if (!ar->name) {
                ar->name = global_name(L, &fn);
                ar->name_kind = ar->name ? "global" : "";
            }
            break;
        case 'f': vm_push_value(L, &fn); break;
        default: status = 0;
        }
    }
    return status;
}

const char *vm_variable_name(const qmPrototype *p, int pc, int reg, const char **kind) {
    for (;;) {
        if (const qmString *local = vm_local_name(p, reg + 1, pc)) {
            *kind = "local";
            return str_data(local);
        }
        const int setter = vm_symbolic_exec(p, pc, reg);
        if (setter < 0) return nullptr;
        const uint32_t i = p->code[setter];
        switch (qm_ins::op(i)) {
        case VM_COPY:
            if (int(qm_ins::b(i)) < reg) {
                reg = int(qm_ins::b(i));
                continue;
            }
            return nullptr;
        case VM_GLOBAL_GET: {
            const qmValue *k = &p->constants[qm_ins::bx(i)];
            if (k->type != QM_TSTRING) return nullptr;
            *kind = "global";
            return str_data(val_string(k));
        }
        case VM_INDEX_GET: *kind = "field"; return constant_name(p, qm_ins::c(i));
        case VM_METHOD: *kind = "method"; return constant_name(p, qm_ins::c(i));
        default: return nullptr;
        }
    }
}

void vm_short_source(char *out, const char *source, size_t size) {
    if (size == 0) return;
    if (!source) source = "?";
    const size_t room = size - 1; // bytes before the NUL
    if (*source == '=') {
        const size_t n = strnlen(source + 1, room);
        std::memcpy(out, source + 1, n);
        out[n] = 0;
    } else if (*source == '@') {
        const char *name = source + 1;
        const size_t len = std::strlen(name);
        if (len <= room) {
            std::memcpy(out, name, len + 1);
        } else if (room <= 3) {
            std::memset(out, '.', room);
            out[room] = 0;
        } else { // "..." and the end of the name, which tells files apart better than its start
            std::memcpy(out, "...", 3);
            std::memcpy(out + 3, name + len - (room - 3), room - 3 + 1);
        }
    } else {
        static const char open[] = "[string \"", close[] = "\"]", dots[] = "...";
        const size_t frame = sizeof open - 1 + sizeof close - 1;
        const size_t line = std::strcspn(source, "\n");
        const bool more = source[line] != 0;
        size_t keep = line;
        bool cut = more;
        if (room < frame + 3) { // too small for the frame: as much of it as fits
            keep = 0;
            cut = false;
        } else if (!more && line > room - frame) {
            keep = room - frame - 3;
            cut = true;
        } else if (more && line > room - frame - 3) {
            keep = room - frame - 3;
        }
        size_t n = 0;
        auto put = [&](const char *s, size_t len) {
            if (len > room - n) len = room - n;
            std::memcpy(out + n, s, len);
            n += len;
        };
        put(open, sizeof open - 1);
        put(source, keep);
        if (cut) put(dots, 3);
        put(close, sizeof close - 1);
        out[n] = 0;
    }
}
