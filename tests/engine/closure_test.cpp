// Closures, upvalue cells (shared while open, closed by level) and local-variable names.
#include "engine_fixture.h"

namespace {

using Closures = EngineTest;

TEST_F(Closures, CellsAreSharedAndCloseByLevel) {
    qmValue v;
    for (int i = 0; i < 4; i++) {
        set_number(&v, i);
        vm_push_value(L, &v);
    }
    qmValue *s1 = L->base + 1, *s3 = L->base + 3;
    qmUpvalue *a = vm_find_upvalue(L, s1);
    qmUpvalue *b = vm_find_upvalue(L, s3);
    EXPECT_EQ(vm_find_upvalue(L, s1), a); // two captures of one slot share the cell
    qmUpvalue *c = vm_find_upvalue(L, L->base + 2);
    // sorted highest slot first
    EXPECT_EQ(L->open_upvalues, b);
    EXPECT_EQ(b->gc_next, c);
    EXPECT_EQ(c->gc_next, a);

    set_number(a->v, 42); // assignment through the cell reaches the stack slot
    EXPECT_EQ(s1->u.n, 42);

    vm_close_upvalues(L, L->base + 2); // closes b and c, keeps a open
    EXPECT_EQ(L->open_upvalues, a);
    EXPECT_EQ(b->v, &b->value);
    EXPECT_EQ(b->value.u.n, 3);
    set_number(s3, 99); // the closed cell no longer follows the slot
    EXPECT_EQ(b->v->u.n, 3);
    EXPECT_EQ(b->gc_mark & QM_MARK_REACHED, 0);

    // a new capture of the closed slot gets a fresh cell (as a loop body does per iteration)
    qmUpvalue *b2 = vm_find_upvalue(L, s3);
    EXPECT_NE(b2, b);
    vm_close_upvalues(L, L->base);
    EXPECT_EQ(L->open_upvalues, nullptr);
    EXPECT_EQ(a->value.u.n, 42);
}

TEST_F(Closures, KindsAndSizes) {
    qmClosure *cmd = vm_new_command_closure(L, 2);
    EXPECT_TRUE(cmd->is_command);
    EXPECT_EQ(cmd->nupvalues, 2);
    EXPECT_TRUE(val_is_nil(&closure_values(cmd)[1]));
    qmClosure *scr = vm_new_script_closure(L, 3, &L->globals);
    EXPECT_FALSE(scr->is_command);
    EXPECT_EQ(scr->globals.u.gc, L->globals.u.gc);
    EXPECT_EQ(closure_cells(scr)[2], nullptr);
    EXPECT_EQ(vm_closure_size(1, 2), sizeof(qmClosure) + 2 * sizeof(qmValue));
    EXPECT_EQ(vm_closure_size(0, 3), sizeof(qmClosure) + 3 * sizeof(qmUpvalue *));
}

TEST_F(Closures, LocalNames) {
    qmPrototype *p = vm_new_prototype(L);
    EXPECT_EQ(p->n_code, 0);
    EXPECT_EQ(p->code, nullptr);
    p->locals = vm_new_array<qmLocalVar>(L, 3);
    p->n_locals = 3;
    p->locals[0] = {vm_intern_cstr(L, "a"), 0, 10};
    p->locals[1] = {vm_intern_cstr(L, "b"), 2, 5};
    p->locals[2] = {vm_intern_cstr(L, "c"), 6, 10};
    struct Case {
        int n, pc;
        const char *name;
    } cases[] = {{1, 0, "a"}, {2, 0, nullptr}, {2, 3, "b"}, {2, 5, nullptr}, {2, 7, "c"},
                 {1, 10, nullptr}, {3, 7, nullptr}};
    for (auto &c : cases) {
        qmString *s = vm_local_name(p, c.n, c.pc);
        if (c.name)
            EXPECT_STREQ(s ? str_data(s) : "(null)", c.name) << c.n << "@" << c.pc;
        else
            EXPECT_EQ(s, nullptr) << c.n << "@" << c.pc;
    }
}

} // namespace
