// Closures (command and script kinds), upvalue cells and prototypes. Open cells point into a stack and
// live in their state's open list, sorted highest slot first; closing one copies the value into it.
#include <cstring>

#include "vm.h"

// Closures and prototypes go to vm_link_object as soon as they are allocated, whereas an upvalue
// cell starts on the state's open list and is linked only when vm_close_upvalues detaches it from
// the stack. Freeing passes vm_alloc the old size, recomputed from the object's own counts, so
// those counts must keep matching what was allocated.
size_t vm_closure_size(int is_command, int nupvalues) {
    return sizeof(qmClosure) + size_t(nupvalues) * (is_command ? sizeof(qmValue) : sizeof(qmUpvalue *));
}

qmClosure *vm_new_command_closure(qmVmState *L, int nupvalues) {
    auto *c = static_cast<qmClosure *>(vm_alloc(L, nullptr, 0, vm_closure_size(1, nupvalues)));
    vm_link_object(L, c, QM_TFUNCTION);
    c->is_command = 1;
    c->nupvalues = uint8_t(nupvalues);
    c->gray_next = nullptr;
    c->func = nullptr;
    c->proto = nullptr;
    set_nil(&c->globals);
    for (int i = 0; i < nupvalues; i++) set_nil(&closure_values(c)[i]);
    return c;
}

qmClosure *vm_new_script_closure(qmVmState *L, int nupvalues, const qmValue *globals) {
    auto *c = static_cast<qmClosure *>(vm_alloc(L, nullptr, 0, vm_closure_size(0, nupvalues)));
    vm_link_object(L, c, QM_TFUNCTION);
    c->is_command = 0;
    c->nupvalues = uint8_t(nupvalues);
    c->gray_next = nullptr;
    c->func = nullptr;
    c->proto = nullptr;
    c->globals = *globals;
    // Null marks a cell not yet captured; the creator must fill in each one.
    for (int i = 0; i < nupvalues; i++) closure_cells(c)[i] = nullptr;
    return c;
}

void vm_free_closure(qmVmState *L, qmClosure *c) { vm_alloc(L, c, vm_closure_size(c->is_command, c->nupvalues), 0); }

// Closures capturing the same slot share one cell, so a write through one is seen by the others.
// With cells open on slots 9 and 4, a request for 6 stops at 4 and links the new cell between
// them, keeping the order vm_close_upvalues relies on.
qmUpvalue *vm_find_upvalue(qmVmState *L, qmValue *slot) {
    qmGCObject **pp = &L->open_upvalues;
    while (*pp && static_cast<qmUpvalue *>(*pp)->v > slot) pp = &(*pp)->gc_next;
    if (*pp && static_cast<qmUpvalue *>(*pp)->v == slot) return static_cast<qmUpvalue *>(*pp);
    auto *uv = static_cast<qmUpvalue *>(vm_alloc(L, nullptr, 0, sizeof(qmUpvalue)));
    uv->gc_type = QM_TUPVAL;
    uv->gc_mark = QM_MARK_REACHED; // an open cell is never collected
    uv->v = slot;
    set_nil(&uv->value);
    uv->gc_next = *pp;
    *pp = uv;
    return uv;
}

void vm_close_upvalues(qmVmState *L, qmValue *level) {
    while (L->open_upvalues && static_cast<qmUpvalue *>(L->open_upvalues)->v >= level) {
        auto *uv = static_cast<qmUpvalue *>(L->open_upvalues);
        L->open_upvalues = uv->gc_next;
        // Copy first, then redirect: after v points at the cell's own value, the stack slot can no
        // longer be reached through it.
        uv->value = *uv->v;
        uv->v = &uv->value;
        vm_link_object(L, uv, QM_TUPVAL);
    }
}

void vm_free_upvalue(qmVmState *L, qmUpvalue *uv) { vm_alloc(L, uv, sizeof(qmUpvalue), 0); }

qmPrototype *vm_new_prototype(qmVmState *L) {
    auto *p = static_cast<qmPrototype *>(vm_alloc(L, nullptr, 0, sizeof(qmPrototype)));
    // Zeroed counts and pointers let a partly built prototype be freed.
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    vm_link_object(L, p, QM_TPROTO);
    return p;
}

void vm_free_prototype(qmVmState *L, qmPrototype *p) {
    vm_free_array(L, p->code, size_t(p->n_code));
    vm_free_array(L, p->protos, size_t(p->n_protos));
    vm_free_array(L, p->constants, size_t(p->n_constants));
    vm_free_array(L, p->lineinfo, size_t(p->n_lineinfo));
    vm_free_array(L, p->locals, size_t(p->n_locals));
    vm_free_array(L, p->upvalue_names, size_t(p->n_upvalue_names));
    vm_alloc(L, p, sizeof(qmPrototype), 0);
}

// Here n counts from 1 among the locals live at pc, and the early stop needs them sorted by
// start_pc. With ranges 0-10, 2-5 and 6-9, ends exclusive, n = 2 at pc 7 gives the third.
qmString *vm_local_name(const qmPrototype *p, int n, int pc) {
    for (int i = 0; i < p->n_locals && p->locals[i].start_pc <= pc; i++) {
        if (pc < p->locals[i].end_pc && --n == 0) return p->locals[i].name;
    }
    return nullptr;
}
