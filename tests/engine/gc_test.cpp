// The collector: weak tables of each mode, finalisers (called once, object freed a collection later),
// the threshold, unreachable coroutines and their captured cells, shrinking of stacks and the string
// table, and a long run that makes garbage around objects held only by every kind of root.
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine_fixture.h"
#include "qmasm/qmasm.h"

namespace {

struct Gc : EngineTest {
    void collect() {
        ASSERT_EQ(run([&] { vm_gc_collect(L); }), 0);
    }

    // A new table on the stack whose metatable's "__mode" is mode.
    void push_weak_table(const char *mode) {
        vm_new_table(L);
        vm_new_table(L);
        vm_push_string(L, "__mode");
        vm_push_string(L, mode);
        vm_direct_set(L, -3);
        vm_set_metatable(L, -2);
    }
    // Anchors the top value in the registry under name and pops it.
    void anchor(const char *name) {
        vm_push_string(L, name);
        vm_insert(L, -2);
        vm_direct_set(L, VM_REGISTRY_INDEX);
    }
    void push_anchored(const char *name) {
        vm_push_string(L, name);
        vm_direct_get(L, VM_REGISTRY_INDEX);
    }
    int count_entries(int idx) {
        int n = 0;
        vm_push_nil(L);
        while (vm_next(L, idx < 0 ? idx - 1 : idx)) {
            n++;
            vm_set_top(L, -2);
        }
        return n;
    }
    static bool listed(qmGCObject *head, const void *o) {
        for (; head; head = head->gc_next)
            if (head == o) return true;
        return false;
    }
};

TEST_F(Gc, WeakModes) {
    struct Case {
        const char *mode;
        bool dead_key_kept, dead_value_kept;
    } cases[] = {{"k", false, true}, {"v", true, false}, {"kv", false, false}, {"", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(run([&] {
                      push_weak_table(c.mode);
                      vm_new_table(L); // a live key, held on the stack
                      // [dead table] = 1
                      vm_new_table(L);
                      vm_push_number(L, 1);
                      vm_direct_set(L, 1);
                      // ["name"] = dead table; [1] = dead table (array part)
                      vm_push_string(L, "name");
                      vm_new_table(L);
                      vm_direct_set(L, 1);
                      vm_new_table(L);
                      vm_direct_set_index(L, 1, 1);
                      // [live table] = "string value"; ["s"] = "t"; [7] = 7
                      vm_push_copy(L, 2);
                      vm_push_string(L, "string value");
                      vm_direct_set(L, 1);
                      vm_push_string(L, "s");
                      vm_push_string(L, "t");
                      vm_direct_set(L, 1);
                      vm_push_number(L, 7);
                      vm_push_number(L, 7);
                      vm_direct_set(L, 1);
#ifndef QM_GC_STRESS // there, every step collects what is already unreachable
                      EXPECT_EQ(count_entries(1), 6);
#endif
                      vm_gc_collect(L);
                      const int expected = 3 + (c.dead_key_kept ? 1 : 0) + (c.dead_value_kept ? 2 : 0);
                      EXPECT_EQ(count_entries(1), expected);
                      vm_push_copy(L, 2);
                      vm_direct_get(L, 1);
                      EXPECT_STREQ(vm_to_string(L, -1), "string value");
                      vm_set_top(L, 0);
                  }),
                  0);
    }
}

// A table once traversed with a weak mode is freed like any other when it becomes unreachable.
TEST_F(Gc, UnreachableWeakTableIsFreed) {
    qmGCObject *weak = nullptr;
    ASSERT_EQ(run([&] {
                  push_weak_table("kv");
                  weak = L->top[-1].u.gc;
              }),
              0);
    collect();
    EXPECT_TRUE(listed(L->shared->objects, weak));
    L->top--;
    collect();
    EXPECT_FALSE(listed(L->shared->objects, weak));
}

TEST_F(Gc, TraversalStepsOverKeysClearedMeanwhile) {
    ASSERT_EQ(run([&] {
                  push_weak_table("v");
                  for (int i = 0; i < 6; i++) {
                      vm_new_table(L); // key, held by the traversal when it is its turn
                      vm_new_table(L); // value, reachable only from the weak table
                      vm_direct_set(L, 1);
                  }
                  vm_push_nil(L);
                  ASSERT_TRUE(vm_next(L, 1));
                  vm_set_top(L, -2); // keep only the key
                  vm_gc_collect(L);  // every entry goes; the held key becomes a dead key
                  EXPECT_FALSE(vm_next(L, 1));
                  EXPECT_EQ(vm_get_top(L), 1);
              }),
              0);
}

int finaliser_calls = 0;
void *finalised = nullptr;

int count_finaliser(qmVmState *L) {
    finaliser_calls++;
    EXPECT_EQ(vm_get_top(L), 1);
    finalised = vm_to_userdata(L, 1);
    return 0;
}

int failing_finaliser(qmVmState *L) {
    finaliser_calls++;
    vm_raise(L, ERR_ZERODIVISION);
}

int collect_command(qmVmState *L) {
    vm_gc_collect(L);
    return 0;
}

struct Finalisers : Gc {
    void SetUp() override {
        Gc::SetUp();
        finaliser_calls = 0;
        finalised = nullptr;
    }
    // A metatable with "__gc", anchored in the registry as "gcmeta".
    void make_gc_meta(qmCommandFunc fn) {
        ASSERT_EQ(run([&] {
                      vm_new_table(L);
                      vm_push_string(L, "__gc");
                      vm_push_command(L, fn, 0);
                      vm_direct_set(L, -3);
                      anchor("gcmeta");
                  }),
                  0);
    }
    // A collection inside a protected call, as a script command would run it.
    int protected_collect() {
        int code = -1;
        EXPECT_EQ(run([&] {
                      vm_push_command(L, collect_command, 0);
                      code = vm_protected_call(L, 0, 0, 0);
                  }),
                  0);
        return code;
    }
    // A userdata with that metatable, left on the stack.
    void *push_gc_userdata() {
        void *p = vm_new_userdata(L, 24);
        push_anchored("gcmeta");
        vm_set_metatable(L, -2);
        return p;
    }
};

TEST_F(Finalisers, RunOnceThenFreedAtTheNextCollection) {
#ifdef QM_GC_STRESS
    GTEST_SKIP() << "counts collections";
#endif
    make_gc_meta(count_finaliser);
    void *data = nullptr;
    qmUserdata *u = nullptr;
    ASSERT_EQ(run([&] {
                  data = push_gc_userdata();
                  u = val_userdata(L->top - 1);
                  // also a weak value and a weak key
                  push_weak_table("v");
                  vm_push_number(L, 1);
                  vm_push_copy(L, -3);
                  vm_direct_set(L, -3);
                  anchor("wv");
                  push_weak_table("k");
                  vm_push_copy(L, -2);
                  vm_push_number(L, 1);
                  vm_direct_set(L, -3);
                  anchor("wk");
                  vm_set_top(L, 0);
              }),
              0);
    collect();
    EXPECT_EQ(finaliser_calls, 1);
    EXPECT_EQ(finalised, data);
    EXPECT_TRUE(listed(L->shared->userdata, u)); // kept until the next collection
    ASSERT_EQ(run([&] {
                  // the weak value went before the finaliser ran; the weak key stays while u lives
                  push_anchored("wv");
                  EXPECT_EQ(count_entries(-1), 0);
                  push_anchored("wk");
                  EXPECT_EQ(count_entries(-1), 1);
                  vm_set_top(L, 0);
              }),
              0);
    collect();
    EXPECT_EQ(finaliser_calls, 1);
    EXPECT_FALSE(listed(L->shared->userdata, u));
    ASSERT_EQ(run([&] {
                  push_anchored("wk");
                  EXPECT_EQ(count_entries(-1), 0);
              }),
              0);
}

TEST_F(Finalisers, ReachableUserdataIsNotFinalised) {
    make_gc_meta(count_finaliser);
    ASSERT_EQ(run([&] { push_gc_userdata(); }), 0);
    collect();
    collect();
    EXPECT_EQ(finaliser_calls, 0);
}

TEST_F(Finalisers, FailingFinaliserRaisesAndTheRestRunLater) {
#ifdef QM_GC_STRESS
    GTEST_SKIP() << "counts collections";
#endif
    make_gc_meta(failing_finaliser);
    ASSERT_EQ(run([&] {
                  push_gc_userdata();
                  push_gc_userdata();
                  vm_set_top(L, 0);
              }),
              0);
    EXPECT_EQ(protected_collect(), ERR_ZERODIVISION);
    EXPECT_EQ(finaliser_calls, 1);
    EXPECT_EQ(L->hook_allowed, 1);
    EXPECT_NE(L->shared->finalise, nullptr);
    EXPECT_EQ(protected_collect(), ERR_ZERODIVISION);
    EXPECT_EQ(finaliser_calls, 2);
    EXPECT_EQ(L->shared->finalise, nullptr);
    EXPECT_EQ(protected_collect(), 0);
    EXPECT_EQ(finaliser_calls, 2);
    EXPECT_EQ(vm_get_top(L), 0);
}

TEST_F(Finalisers, CloseRunsPendingFinalisersThroughErrors) {
    make_gc_meta(failing_finaliser);
    ASSERT_EQ(run([&] {
                  for (int i = 0; i < 3; i++)
                      push_gc_userdata(); // still reachable
              }),
              0);
    vm_gc_close(L);
    EXPECT_EQ(finaliser_calls, 3);
    EXPECT_EQ(L->shared->finalise, nullptr);
    EXPECT_EQ(L->top, L->base);
}

TEST_F(Gc, ThresholdZeroCollectsAtOnce) {
#ifdef QM_GC_STRESS
    GTEST_SKIP() << "collects at every step";
#endif
    ASSERT_EQ(run([&] {
                  for (int i = 0; i < 200; i++) {
                      vm_new_table(L);
                      vm_new_table_presized(L, 16, 4);
                      vm_set_top(L, 0);
                  }
              }),
              0);
    const size_t before = L->shared->bytes_in_use;
    ASSERT_EQ(run([&] { vm_set_gc_threshold(L, 0); }), 0);
    EXPECT_LT(L->shared->bytes_in_use, before);
    EXPECT_EQ(L->shared->gc_threshold, 2 * L->shared->bytes_in_use);
    EXPECT_EQ(vm_gc_threshold_kb(L), unsigned(L->shared->gc_threshold / 1024));
    EXPECT_EQ(vm_gc_count_kb(L), unsigned(L->shared->bytes_in_use / 1024));

    const size_t settled = L->shared->bytes_in_use;
    ASSERT_EQ(run([&] { vm_set_gc_threshold(L, 4194304); }), 0);
    EXPECT_EQ(L->shared->gc_threshold, 4294967295u);
    ASSERT_EQ(run([&] { vm_set_gc_threshold(L, 100000); }), 0);
    EXPECT_EQ(L->shared->gc_threshold, 100000u * 1024);
    EXPECT_EQ(L->shared->bytes_in_use, settled); // nothing collected: below the threshold
}

TEST_F(Gc, UnreachableCoroutineIsFreedAndItsCapturedValuesLive) {
    const size_t baseline = L->shared->bytes_in_use;
    qmUpvalue *cell = nullptr;
    ASSERT_EQ(run([&] {
                  vm_new_table(L);
                  vm_push_string(L, "inside");
                  vm_push_string(L, "the coroutine");
                  vm_direct_set(L, -3);
                  qmClosure *c = vm_new_script_closure(L, 1, &L->globals);
                  qmValue v;
                  set_closure(&v, c);
                  vm_push_value(L, &v);
                  // the coroutine is the newest object, so the sweep meets it first
                  qmVmState *co = vm_new_thread(L);
                  EXPECT_EQ(co->stack_size, VM_BASIC_STACK);
                  EXPECT_EQ(co->frame_count, VM_BASIC_FRAMES);
                  EXPECT_EQ(co->globals.u.gc, L->globals.u.gc);
                  vm_check_stack_slots(co, 300);
                  vm_push_copy(L, 1);
                  vm_move_values(L, co, 1);
                  // the script closure holds an open cell into the coroutine's stack
                  cell = vm_find_upvalue(co, co->top - 1);
                  closure_cells(c)[0] = cell;
                  vm_remove(L, 3); // drop the coroutine
                  vm_remove(L, 1); // and the table: only co's stack holds it now
              }),
              0);
    collect();
    EXPECT_EQ(cell->v, &cell->value); // closed when co was freed
    ASSERT_EQ(cell->value.type, QM_TTABLE);
    for (int i = 0; i < 3; i++) {
        collect();
        qmString *k = vm_intern_cstr(L, "inside");
        const qmValue *got = vm_table_get_str(val_table(&cell->value), k);
        ASSERT_EQ(got->type, QM_TSTRING);
        EXPECT_STREQ(str_data(val_string(got)), "the coroutine");
    }
    vm_set_top(L, 0);
    collect();
    collect();
    EXPECT_LT(L->shared->bytes_in_use, baseline + 512);
}

TEST_F(Gc, StacksShrinkAndStaleSlotsAreCleared) {
    qmVmState *co = nullptr;
    ASSERT_EQ(run([&] {
                  co = vm_new_thread(L);
                  vm_new_table(L);
                  vm_move_values(L, co, 1);
                  vm_check_stack_slots(co, 400);
                  vm_grow_frames(co);
                  vm_grow_frames(co);
                  co->top--; // popped: the table stays in the slot above the top
              }),
              0);
    const int grown = co->stack_size;
    ASSERT_GT(grown, 180);
    ASSERT_GT(co->frame_count, 16);
    collect();
    EXPECT_EQ(co->stack_size, grown / 2);
    EXPECT_TRUE(val_is_nil(co->top));
    EXPECT_EQ(co->base, co->stack + 1);
    EXPECT_EQ(co->frame_count, 16);
    EXPECT_EQ(co->frame, co->frames);
}

TEST_F(Gc, StringTableHalvesDownTo64Buckets) {
    ASSERT_EQ(run([&] {
                  char buf[32];
                  for (int i = 0; i < 3000; i++) {
                      int n = std::snprintf(buf, sizeof buf, "garbage string %d", i);
                      vm_intern_string(L, buf, size_t(n));
                  }
              }),
              0);
    uint32_t buckets = L->shared->str_bucket_count;
    ASSERT_GE(buckets, 2048u);
    while (buckets > 64) {
        collect();
        EXPECT_EQ(L->shared->str_bucket_count, buckets / 2);
        buckets /= 2;
    }
    collect();
    EXPECT_EQ(L->shared->str_bucket_count, 64u);
    // the metamethod names are fixed: interning one again yields the very same string
    EXPECT_EQ(vm_intern_cstr(L, "__index"), L->shared->event_names[VM_EV_INDEX]);
}

TEST_F(Gc, PrototypesKeepTheirStrings) {
    qmasm::FunctionBuilder inner;
    inner.upvalue("shared").local("x", 0, 1);
    inner.kstr("inner constant");
    inner.abc(VM_RETURN, 0, 1, 0);
    qmasm::Function innerf;
    std::string err;
    ASSERT_TRUE(inner.finish(&innerf, &err)) << err;
    qmasm::FunctionBuilder main;
    main.source("gc source").upvalue("up");
    main.local("local name", 0, 2);
    main.kstr("main constant");
    main.function(innerf);
    main.abc(VM_CLEAR, 0, 0, 0);
    main.abc(VM_RETURN, 0, 1, 0);
    qmasm::Function mainf;
    ASSERT_TRUE(main.finish(&mainf, &err)) << err;
    const std::string chunk = qmasm::to_chunk(mainf, &err);
    ASSERT_FALSE(chunk.empty()) << err;
    ASSERT_EQ(qmasm::load(L, chunk), 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(run([&] {
                      char buf[32];
                      for (int j = 0; j < 500; j++) {
                          std::snprintf(buf, sizeof buf, "noise %d", j);
                          vm_push_string(L, buf);
                          vm_set_top(L, -2);
                      }
                  }),
                  0);
        collect();
    }
    const qmPrototype *p = val_closure(L->top - 1)->proto;
    EXPECT_STREQ(str_data(p->source), "gc source");
    EXPECT_STREQ(str_data(p->locals[0].name), "local name");
    EXPECT_STREQ(str_data(p->upvalue_names[0]), "up");
    EXPECT_STREQ(str_data(val_string(&p->constants[0])), "main constant");
    const qmPrototype *q = p->protos[0];
    EXPECT_STREQ(str_data(q->upvalue_names[0]), "shared");
    EXPECT_STREQ(str_data(q->locals[0].name), "x");
    EXPECT_STREQ(str_data(val_string(&q->constants[0])), "inner constant");
    EXPECT_EQ(q->source, p->source);
}

// A script loop that collects while it runs: every iteration makes a string (JOIN), a closure over a
// fresh cell (MAKECLOSURE, then CLOSEUPVALS) and a garbage table (TABLE_NEW), each a collector step.
TEST_F(Gc, ScriptLoopCollectsWhileItRuns) {
    constexpr int N = 300;
    qmasm::FunctionBuilder inner;
    inner.upvalue("s").abc(VM_UPVALUE_GET, 0, 0, 0);
    inner.abc(VM_RETURN, 0, 2, 0);
    qmasm::Function innerf;
    std::string err;
    ASSERT_TRUE(inner.finish(&innerf, &err)) << err;

    qmasm::FunctionBuilder fb;
    const unsigned one = qmasm::FunctionBuilder::rk(fb.knum(1));
    const unsigned limit = qmasm::FunctionBuilder::rk(fb.knum(N));
    const int prefix = fb.kstr("s");
    const int proto = fb.function(innerf);
    fb.abc(VM_TABLE_NEW, 0, 0, 0);
    fb.abc(VM_LOADNUM, 1, 0, 0);
    qmasm::Label loop = fb.here();
    fb.abx(VM_LOADCONST, 2, unsigned(prefix));
    fb.abc(VM_COPY, 3, 1, 0);
    fb.abc(VM_JOIN, 4, 2, 3); // "s" .. i
    fb.closure(5, proto);
    fb.capture_register(4);
    fb.abc(VM_TABLE_NEW, 6, 0, 2);
    fb.abc(VM_INDEX_SET, 0, 1, 5);
    fb.abc(VM_CLOSEUPVALS, 4, 0, 0);
    fb.abc(VM_ADD, 1, 1, one);
    fb.abc(VM_TESTLT, 1, 1, limit);
    fb.jump(loop);
    fb.abc(VM_RETURN, 0, 2, 0);
    qmasm::Function f;
    ASSERT_TRUE(fb.finish(&f, &err)) << err;
    const std::string chunk = qmasm::to_chunk(f, &err);
    ASSERT_FALSE(chunk.empty()) << err;

    ASSERT_EQ(run([&] {
                  vm_set_gc_threshold(L, 0);
                  ASSERT_EQ(qmasm::load(L, chunk), 0);
                  ASSERT_EQ(vm_call(L, 0, 1), 0);
                  ASSERT_EQ(vm_type(L, 1), QM_TTABLE);
                  vm_gc_collect(L);
                  for (int i = 0; i < N; i++) {
                      vm_direct_get_index(L, 1, i);
                      ASSERT_EQ(vm_call(L, 0, 1), 0);
                      ASSERT_STREQ(vm_to_string(L, -1), ("s" + std::to_string(i)).c_str());
                      vm_set_top(L, 1);
                  }
              }),
              0);
}

// Garbage made around values that only the stack, the registry, command-closure upvalues, a script
// closure's cell, a coroutine's stack and weak tables hold. A value freed too early is a
// use-after-free under AddressSanitizer, or a wrong string below.
TEST_F(Gc, LongRunKeepsEveryRoot) {
    std::mt19937 rng(12345);
    std::map<int, std::string> model; // registry table "model": key -> string stored under it
    auto text = [](const char *tag, int i) { return std::string(tag) + " " + std::to_string(i); };

    qmasm::FunctionBuilder fb;
    fb.upvalue("cell").abc(VM_RETURN, 0, 1, 0);
    qmasm::Function f;
    std::string err;
    ASSERT_TRUE(fb.finish(&f, &err)) << err;
    const std::string chunk = qmasm::to_chunk(f, &err);

    ASSERT_EQ(run([&] {
                  vm_set_gc_threshold(L, 0);
                  vm_new_table(L);
                  anchor("model");
                  // slot 1: a command closure holding a table and a string as upvalues
                  vm_new_table(L);
                  vm_push_string(L, "upvalue string");
                  vm_direct_set_index(L, -2, 1);
                  vm_push_string(L, "second upvalue");
                  vm_push_command(L, count_finaliser, 2);
                  // slot 2: a script closure whose cell holds a table
                  ASSERT_EQ(qmasm::load(L, chunk), 0);
                  vm_new_table(L);
                  vm_push_string(L, "cell string");
                  vm_direct_set_index(L, -2, 1);
                  ASSERT_STREQ(vm_set_upvalue(L, 2, 1), "cell");
                  // slot 3: a coroutine whose stack holds a table
                  qmVmState *co = vm_new_thread(L);
                  vm_new_table(L);
                  vm_push_string(L, "coroutine string");
                  vm_direct_set_index(L, -2, 1);
                  vm_move_values(L, co, 1);
                  // slot 4: a weak-keyed table whose live keys sit in slot 5
                  push_weak_table("k");
                  vm_new_table(L);
                  vm_check_stack(L, 40);
              }),
              0);

    for (int round = 0; round < 300; round++) {
        ASSERT_EQ(run([&] {
                      // garbage of every kind
                      for (int i = 0; i < 8; i++) {
                          vm_new_table(L);
                          vm_push_string(L, text("garbage", int(rng() % 1000)).c_str());
                          vm_new_table(L);
                          vm_direct_set(L, -3);
                          vm_new_userdata(L, rng() % 64);
                          vm_push_command(L, count_finaliser, 2);
                          vm_new_thread(L);
                          vm_set_top(L, 5);
                      }
                      // rewrite a model entry with a fresh string, or a table holding one
                      const int k = int(rng() % 40);
                      const std::string s = text("model", round * 100 + k);
                      model[k] = s;
                      push_anchored("model");
                      vm_push_number(L, k);
                      if (rng() % 2) {
                          vm_push_string(L, s.c_str());
                      } else {
                          vm_new_table(L);
                          vm_push_string(L, s.c_str());
                          vm_direct_set_index(L, -2, 0);
                      }
                      vm_direct_set(L, -3);
                      vm_set_top(L, 5);
                      // a weak-table entry whose key lives in slot 5, and one whose key dies
                      vm_new_table(L);
                      vm_push_copy(L, -1);
                      vm_direct_set_index(L, 5, round + 1);
                      vm_push_string(L, text("weak", round).c_str());
                      vm_direct_set(L, 4);
                      vm_new_table(L);
                      vm_push_number(L, round);
                      vm_direct_set(L, 4);
                      if (round % 16 == 0) vm_gc_collect(L);
                  }),
                  0);
    }
    collect();

    ASSERT_EQ(run([&] {
                  ASSERT_STREQ(vm_get_upvalue(L, 1, 1), "");
                  vm_direct_get_index(L, -1, 1);
                  EXPECT_STREQ(vm_to_string(L, -1), "upvalue string");
                  ASSERT_STREQ(vm_get_upvalue(L, 1, 2), "");
                  EXPECT_STREQ(vm_to_string(L, -1), "second upvalue");
                  ASSERT_STREQ(vm_get_upvalue(L, 2, 1), "cell");
                  vm_direct_get_index(L, -1, 1);
                  EXPECT_STREQ(vm_to_string(L, -1), "cell string");
                  qmVmState *co = vm_to_thread(L, 3);
                  ASSERT_NE(co, nullptr);
                  vm_move_values(co, L, 1);
                  vm_direct_get_index(L, -1, 1);
                  EXPECT_STREQ(vm_to_string(L, -1), "coroutine string");
                  vm_set_top(L, 5);
                  // every live key of the weak table is still there with its string
                  EXPECT_EQ(count_entries(4), 300);
                  for (int r = 0; r < 300; r++) {
                      vm_direct_get_index(L, 5, r + 1);
                      vm_direct_get(L, 4);
                      ASSERT_STREQ(vm_to_string(L, -1), text("weak", r).c_str());
                      vm_set_top(L, 5);
                  }
                  push_anchored("model");
                  for (const auto &[k, s] : model) {
                      vm_direct_get_index(L, -1, k);
                      if (vm_type(L, -1) == QM_TTABLE) vm_direct_get_index(L, -1, 0);
                      ASSERT_STREQ(vm_to_string(L, -1), s.c_str()) << k;
                      vm_set_top(L, 6);
                  }
              }),
              0);
}

} // namespace
