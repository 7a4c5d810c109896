// The collector: a stop-the-world mark and sweep over every state of an engine, with weak tables
// (a metatable's "__mode") and userdata finalisers (a metatable's "__gc"). A collection runs when the
// byte count reaches the threshold at one of the engine's collector steps.
#include <cstring>

#include "vm.h"

namespace {

constexpr uint8_t MARKED = QM_MARK_REACHED | QM_MARK_FIXED;
constexpr uint8_t WEAK_BITS = QM_MARK_WEAK_KEYS | QM_MARK_WEAK_VALUES;
constexpr size_t FINALISER_OVERHEAD = 16; // counted with each userdata waiting for its finaliser
constexpr int MIN_SHRINK_FRAMES = 2 * VM_BASIC_FRAMES;
constexpr int MIN_SHRINK_STACK = 2 * VM_BASIC_STACK;
constexpr uint32_t MIN_SHRINK_STRTAB = 2 * VM_MIN_STRTAB;
constexpr size_t MIN_SHRINK_BUFFER = 64;

inline bool is_marked(const qmGCObject *o) {
    return (o->gc_mark & MARKED) != 0;
}

struct Collector {
    qmVmShared *G;
    qmGCObject *gray = nullptr;
    // weak tables met while marking, linked through their gray-list links
    qmTable *weak_keys = nullptr;
    qmTable *weak_values = nullptr;
    qmTable *weak_both = nullptr;

    void mark_object(qmGCObject *o);
    void mark_value(const qmValue *v) {
        if (val_is_collectable(v) && !is_marked(v->u.gc)) mark_object(v->u.gc);
    }
    void mark_table(qmTable *t) {
        if (t && !is_marked(t)) mark_object(t);
    }
    void mark_string(qmString *s) {
        if (s) s->gc_mark |= QM_MARK_REACHED;
    }
    void propagate();
    void traverse_table(qmTable *t);
    void traverse_closure(qmClosure *c);
    void traverse_proto(qmPrototype *p);
    void traverse_thread(qmVmState *L1);
};

void Collector::mark_object(qmGCObject *o) {
    o->gc_mark |= QM_MARK_REACHED;
    switch (o->gc_type) {
    case QM_TSTRING: break;
    case QM_TUSERDATA: mark_table(static_cast<qmUserdata *>(o)->metatable); break;
    case QM_TTABLE:
        static_cast<qmTable *>(o)->gray_next = gray;
        gray = o;
        break;
    case QM_TFUNCTION:
        static_cast<qmClosure *>(o)->gray_next = gray;
        gray = o;
        break;
    case QM_TPROTO:
        static_cast<qmPrototype *>(o)->gray_next = gray;
        gray = o;
        break;
    case QM_TTHREAD:
        static_cast<qmVmState *>(o)->gray_next = gray;
        gray = o;
        break;
    default: break; // upvalue cells are marked by the closures that hold them
    }
}

void Collector::propagate() {
    while (gray) {
        qmGCObject *o = gray;
        switch (o->gc_type) {
        case QM_TTABLE:
            gray = static_cast<qmTable *>(o)->gray_next;
            traverse_table(static_cast<qmTable *>(o));
            break;
        case QM_TFUNCTION:
            gray = static_cast<qmClosure *>(o)->gray_next;
            traverse_closure(static_cast<qmClosure *>(o));
            break;
        case QM_TPROTO:
            gray = static_cast<qmPrototype *>(o)->gray_next;
            traverse_proto(static_cast<qmPrototype *>(o));
            break;
        default:
            gray = static_cast<qmVmState *>(o)->gray_next;
            traverse_thread(static_cast<qmVmState *>(o));
            break;
        }
    }
}

void Collector::traverse_table(qmTable *t) {
    qmTable *meta = t->metatable;
    mark_table(meta);
    // The weak bits describe this collection only: a mode removed since the last one no longer holds.
    t->gc_mark &= uint8_t(~WEAK_BITS);
    bool weak_k = false, weak_v = false;
    if (meta && !(meta->absent_flags & (1u << VM_EV_MODE))) {
        const qmValue *mode = vm_meta_fast(meta, VM_EV_MODE, G->event_names[VM_EV_MODE]);
        if (mode && mode->type == QM_TSTRING) {
            const qmString *s = val_string(mode);
            weak_k = std::memchr(str_data(s), 'k', s->len) != nullptr;
            weak_v = std::memchr(str_data(s), 'v', s->len) != nullptr;
        }
    }
    if (weak_k || weak_v) {
        if (weak_k) t->gc_mark |= QM_MARK_WEAK_KEYS;
        if (weak_v) t->gc_mark |= QM_MARK_WEAK_VALUES;
        qmTable **list = weak_k && weak_v ? &weak_both : weak_k ? &weak_keys : &weak_values;
        t->gray_next = *list;
        *list = t;
    }
    if (!weak_v)
        for (int i = 0; i < t->array_size; i++)
            mark_value(&t->array[i]);
    for (int i = table_node_count(t) - 1; i >= 0; i--) {
        qmNode *n = &t->node[i];
        if (val_is_nil(&n->val)) continue; // its key may already be gone: never look at it
        if (!weak_k) mark_value(&n->key);
        if (!weak_v) mark_value(&n->val);
    }
}

void Collector::traverse_closure(qmClosure *c) {
    if (c->is_command) {
        for (int i = 0; i < c->nupvalues; i++)
            mark_value(&closure_values(c)[i]);
        return;
    }
    if (c->proto && !is_marked(c->proto)) mark_object(c->proto);
    mark_value(&c->globals);
    for (int i = 0; i < c->nupvalues; i++) {
        qmUpvalue *uv = closure_cells(c)[i];
        if (!uv) continue; // a closure still being built
        uv->gc_mark |= QM_MARK_REACHED;
        // Open or closed, the value is marked through the cell: an open cell may point into the stack
        // of a coroutine that is itself unreachable.
        mark_value(uv->v);
    }
}

void Collector::traverse_proto(qmPrototype *p) {
    mark_string(p->source);
    for (int i = 0; i < p->n_constants; i++)
        if (p->constants[i].type == QM_TSTRING) mark_string(val_string(&p->constants[i]));
    for (int i = 0; i < p->n_upvalue_names; i++)
        mark_string(p->upvalue_names[i]);
    for (int i = 0; i < p->n_locals; i++)
        mark_string(p->locals[i].name);
    for (int i = 0; i < p->n_protos; i++)
        if (p->protos[i] && !is_marked(p->protos[i])) mark_object(p->protos[i]);
}

// Moves a state's stack to a smaller block; skipped when memory is short, since it only saves space.
void shrink_stack(qmVmState *L1, int new_size) {
    qmVmShared *G = L1->shared;
    const size_t bytes = sizeof(qmValue) * size_t(new_size);
    auto *ns = static_cast<qmValue *>(vm_alloc(nullptr, nullptr, 0, bytes));
    if (!ns) return;
    G->bytes_in_use += bytes;
    qmValue *old = L1->stack;
    std::memcpy(ns, old, bytes);
    auto move = [&](qmValue *p) { return ns + (p - old); };
    L1->top = move(L1->top);
    L1->base = move(L1->base);
    for (qmCallFrame *f = L1->frames; f <= L1->frame; f++) {
        f->base = move(f->base);
        f->top = move(f->top);
    }
    for (qmGCObject *o = L1->open_upvalues; o; o = o->gc_next) {
        auto *uv = static_cast<qmUpvalue *>(o);
        uv->v = move(uv->v);
    }
    vm_free_array(L1, old, size_t(L1->stack_size));
    L1->stack = ns;
    L1->stack_size = new_size;
    L1->stack_last = ns + new_size - 1 - VM_STACK_SLACK;
}

void shrink_frames(qmVmState *L1, int new_count) {
    qmVmShared *G = L1->shared;
    const size_t bytes = sizeof(qmCallFrame) * size_t(new_count);
    auto *nf = static_cast<qmCallFrame *>(vm_alloc(nullptr, nullptr, 0, bytes));
    if (!nf) return;
    G->bytes_in_use += bytes;
    const ptrdiff_t used = L1->frame - L1->frames;
    std::memcpy(nf, L1->frames, bytes);
    vm_free_array(L1, L1->frames, L1->frame_count);
    L1->frames = nf;
    L1->frame_count = uint16_t(new_count);
    L1->frame = nf + used;
    L1->frame_end = nf + new_count - 1;
}

void Collector::traverse_thread(qmVmState *L1) {
    mark_value(&L1->globals);
    if (!L1->stack) return; // a coroutine whose creation ran out of memory
    qmValue *o = L1->stack;
    for (; o < L1->top; o++)
        mark_value(o);
    // Every slot above the top is cleared, up to the end of the stack: a call owns every register from
    // its function slot upwards, and no value left there may outlive its object to be marked later.
    qmValue *lim = L1->top;
    for (const qmCallFrame *f = L1->frames; f <= L1->frame; f++)
        if (f->top > lim) lim = f->top;
    qmValue *end = L1->stack + L1->stack_size;
    if (lim > end) lim = end;
    for (; o < end; o++)
        set_nil(o);

    const int frames_used = int(L1->frame - L1->frames);
    if (L1->frame_count > MIN_SHRINK_FRAMES && 4 * frames_used < L1->frame_count)
        shrink_frames(L1, L1->frame_count / 2);
    const int slots_used = int(lim - L1->stack);
    if (L1->stack_size > MIN_SHRINK_STACK && 4 * slots_used < L1->stack_size)
        shrink_stack(L1, L1->stack_size / 2);
}

// A value that a weak table no longer holds: an unreached object. Strings are values, not
// references, and are kept (marked) instead.
bool is_cleared(const qmValue *v) {
    if (!val_is_collectable(v)) return false;
    if (v->type == QM_TSTRING) {
        v->u.gc->gc_mark |= QM_MARK_REACHED;
        return false;
    }
    return !is_marked(v->u.gc);
}

void remove_entry(qmNode *n) {
    set_nil(&n->val);
    // A dead key keeps its place (and its pointer) so that a traversal can still step over it.
    if (val_is_collectable(&n->key)) n->key.type = QM_TDEADKEY;
}

void clear_values(qmTable *list) {
    for (qmTable *t = list; t; t = static_cast<qmTable *>(t->gray_next)) {
        for (int i = 0; i < t->array_size; i++)
            if (is_cleared(&t->array[i])) set_nil(&t->array[i]);
        for (int i = table_node_count(t) - 1; i >= 0; i--) {
            qmNode *n = &t->node[i];
            if (!val_is_nil(&n->val) && is_cleared(&n->val)) remove_entry(n);
        }
    }
}

void clear_keys(qmTable *list) {
    for (qmTable *t = list; t; t = static_cast<qmTable *>(t->gray_next)) {
        for (int i = table_node_count(t) - 1; i >= 0; i--) {
            qmNode *n = &t->node[i];
            if (!val_is_nil(&n->val) && is_cleared(&n->key)) remove_entry(n);
        }
    }
}

const qmValue *finaliser_of(qmVmShared *G, qmTable *meta) {
    if (!meta || (meta->absent_flags & (1u << VM_EV_GC))) return nullptr;
    return vm_meta_fast(meta, VM_EV_GC, G->event_names[VM_EV_GC]);
}

// Moves unreached userdata whose finaliser has not run and whose metatable has "__gc" to the end of
// the finaliser list; the others lose their not-finalised bit and are freed by the sweep. Returns the
// memory that the moved ones will give back once finalised.
size_t separate_userdata(qmVmShared *G, bool all) {
    size_t dead = 0;
    qmGCObject **tail = &G->finalise;
    while (*tail)
        tail = &(*tail)->gc_next;
    qmGCObject **p = &G->userdata;
    while (qmGCObject *o = *p) {
        auto *u = static_cast<qmUserdata *>(o);
        if ((!all && (o->gc_mark & QM_MARK_REACHED)) || !(o->gc_mark & QM_MARK_UD_UNFINALISED)) {
            p = &o->gc_next;
        } else if (!finaliser_of(G, u->metatable)) {
            o->gc_mark &= uint8_t(~QM_MARK_UD_UNFINALISED);
            p = &o->gc_next;
        } else {
            dead += sizeof(qmUserdata) + u->len + FINALISER_OVERHEAD;
            *p = o->gc_next;
            o->gc_next = nullptr;
            *tail = o;
            tail = &o->gc_next;
        }
    }
    return dead;
}

void free_object(qmVmState *L, qmGCObject *o) {
    switch (o->gc_type) {
    case QM_TSTRING: vm_free_string(L, static_cast<qmString *>(o)); break;
    case QM_TTABLE: vm_free_table(L, static_cast<qmTable *>(o)); break;
    case QM_TFUNCTION: vm_free_closure(L, static_cast<qmClosure *>(o)); break;
    case QM_TUSERDATA: vm_free_userdata(L, static_cast<qmUserdata *>(o)); break;
    case QM_TPROTO: vm_free_prototype(L, static_cast<qmPrototype *>(o)); break;
    case QM_TUPVAL: vm_free_upvalue(L, static_cast<qmUpvalue *>(o)); break;
    case QM_TTHREAD: {
        auto *L1 = static_cast<qmVmState *>(o);
        // Its open cells may still be held by live closures, whose marking reached the values through
        // them. Closed here, they join the object list marked, so that this sweep keeps them; the
        // next collection decides on them like on any other cell.
        qmVmShared *G = L->shared;
        while (L1->open_upvalues) {
            auto *uv = static_cast<qmUpvalue *>(L1->open_upvalues);
            L1->open_upvalues = uv->gc_next;
            uv->value = *uv->v;
            uv->v = &uv->value;
            uv->gc_mark = QM_MARK_REACHED;
            uv->gc_next = G->objects;
            G->objects = uv;
        }
        vm_free_thread(L, L1);
        break;
    }
    default: break;
    }
}

// Frees the unreached objects of a list; survivors lose their reached bit (and tables their weak
// bits, which the next traversal sets again).
void sweep_list(qmVmState *L, qmGCObject **p) {
    while (qmGCObject *o = *p) {
        if (o->gc_mark & MARKED) {
            o->gc_mark &=
                uint8_t(o->gc_type == QM_TTABLE ? ~(QM_MARK_REACHED | WEAK_BITS) : ~QM_MARK_REACHED);
            p = &o->gc_next;
        } else {
            *p = o->gc_next;
            free_object(L, o);
        }
    }
}

void sweep_strings(qmVmState *L) {
    qmVmShared *G = L->shared;
    for (uint32_t i = 0; i < G->str_bucket_count; i++) {
        qmGCObject **p = reinterpret_cast<qmGCObject **>(&G->str_buckets[i]);
        while (qmGCObject *o = *p) {
            if (o->gc_mark & MARKED) {
                o->gc_mark &= uint8_t(~QM_MARK_REACHED);
                p = &o->gc_next;
            } else {
                *p = o->gc_next;
                G->str_count--;
                vm_free_string(L, static_cast<qmString *>(o));
            }
        }
    }
}

// Halves the string table and the string-building buffer when they have grown far beyond their use.
// Both are optional, so a failed allocation leaves them as they are.
void shrink_shared(qmVmState *L) {
    qmVmShared *G = L->shared;
    if (G->str_count < G->str_bucket_count / 4 && G->str_bucket_count > MIN_SHRINK_STRTAB) {
        const uint32_t n = G->str_bucket_count / 2;
        auto *nb = static_cast<qmString **>(vm_alloc(nullptr, nullptr, 0, sizeof(qmString *) * n));
        if (nb) {
            G->bytes_in_use += sizeof(qmString *) * n;
            for (uint32_t i = 0; i < n; i++)
                nb[i] = nullptr;
            for (uint32_t i = 0; i < G->str_bucket_count; i++) {
                qmString *s = G->str_buckets[i];
                while (s) {
                    qmString *next = static_cast<qmString *>(s->gc_next);
                    const uint32_t h = s->hash & (n - 1);
                    s->gc_next = nb[h];
                    nb[h] = s;
                    s = next;
                }
            }
            vm_free_array(L, G->str_buckets, G->str_bucket_count);
            G->str_buckets = nb;
            G->str_bucket_count = n;
        }
    }
    if (G->buffer_size > MIN_SHRINK_BUFFER) {
        const size_t n = G->buffer_size / 2;
        if (void *nb = vm_alloc(nullptr, G->buffer, G->buffer_size, n)) {
            G->bytes_in_use -= G->buffer_size - n;
            G->buffer = static_cast<char *>(nb);
            G->buffer_size = n;
        }
    }
}

// Restores the hook-allowed flag however the finalisers end, errors included.
struct HookGuard {
    qmVmState *L;
    uint8_t saved;
    ~HookGuard() { L->hook_allowed = saved; }
};

void run_finalisers(qmVmState *L) {
    qmVmShared *G = L->shared;
    if (!G->finalise) return;
    HookGuard guard{L, L->hook_allowed};
    L->hook_allowed = 0;
    vm_check_stack_slots(L, 3);
    qmValue *keep = L->top++; // holds the userdata while its finaliser runs
    set_nil(keep);
    while (qmGCObject *o = G->finalise) {
        auto *u = static_cast<qmUserdata *>(o);
        G->finalise = o->gc_next;
        o->gc_next = G->userdata;
        G->userdata = o;
        o->gc_mark &= uint8_t(~(QM_MARK_REACHED | QM_MARK_UD_UNFINALISED));
        set_gc(L->top - 1, QM_TUSERDATA, u);
        const qmValue *gc = finaliser_of(G, u->metatable);
        if (!gc) continue;
        vm_check_stack_slots(L, 2);
        L->top[0] = *gc;
        set_gc(&L->top[1], QM_TUSERDATA, u);
        L->top += 2;
        vm_call_value(L, L->top - 2, 0);
    }
    L->top--;
}

void finaliser_run(qmVmState *L, void *) {
    run_finalisers(L);
}

} // namespace

void vm_gc_collect(qmVmState *L) {
    qmVmShared *G = L->shared;
    qmVmState *main = G->main_state;
    Collector c{G};

    // roots
    c.mark_value(&G->default_meta);
    c.mark_value(&G->registry);
    main->gc_mark |= QM_MARK_REACHED;
    c.traverse_thread(main);
    if (L != main && !is_marked(L)) c.mark_object(L);
    c.propagate();

    clear_values(c.weak_values);
    clear_values(c.weak_both);
    qmTable *first_both = c.weak_both;
    c.weak_values = c.weak_both = nullptr;

    // userdata to finalise are kept, with what they reach, until their finaliser has run
    const size_t dead = separate_userdata(G, false);
    for (qmGCObject *o = G->finalise; o; o = o->gc_next)
        if (!(o->gc_mark & QM_MARK_REACHED)) c.mark_object(o);
    c.propagate();

    clear_keys(first_both);
    clear_keys(c.weak_keys);
    clear_values(c.weak_values);
    clear_keys(c.weak_both);
    clear_values(c.weak_both);

    sweep_list(L, &G->userdata);
    sweep_strings(L);
    sweep_list(L, &G->objects);
    main->gc_mark &= uint8_t(~QM_MARK_REACHED);

    shrink_shared(L);
    const size_t twice = 2 * G->bytes_in_use;
    G->gc_threshold = twice > dead ? twice - dead : 0;
    run_finalisers(L);
}

void vm_gc_check(qmVmState *L) {
#ifdef QM_GC_STRESS
    vm_gc_collect(L);
#else
    if (L->shared->bytes_in_use >= L->shared->gc_threshold) vm_gc_collect(L);
#endif
}

void vm_gc_close(qmVmState *L) {
    L = L->shared->main_state;
    separate_userdata(L->shared, true);
    // Each failed run has consumed the finaliser that failed, so this ends.
    do {
        L->frame = L->frames;
        L->base = L->top = L->frame->base;
        L->native_depth = 0;
    } while (vm_run_protected(L, finaliser_run, nullptr) != 0);
}

unsigned vm_gc_threshold_kb(qmVmState *L) {
    return unsigned(L->shared->gc_threshold >> 10);
}

unsigned vm_gc_count_kb(qmVmState *L) {
    return unsigned(L->shared->bytes_in_use >> 10);
}

void vm_set_gc_threshold(qmVmState *L, unsigned kb) {
    qmVmShared *G = L->shared;
    G->gc_threshold = kb < 4194304u ? size_t(kb) * 1024 : 4294967295u;
    if (G->bytes_in_use >= G->gc_threshold) vm_gc_collect(L);
}
