// The coroutine commands: values across resume and yield, the states a coroutine goes through, the
// resume errors, the per-line hook of new coroutines and yields of more values than a command returns.
#include "runtime/services.h"
#include "tables_fixture.h"

using namespace qmh;

namespace {

constexpr double CR_RUNNING = 0, CR_SUSPENDED = 1, CR_DEAD = 2;

// The coroutines: "co" runs body(a, b), which yields a + b and its own status, then returns the
// value it was resumed with and "done"; "selfish" resumes itself; "failing" raises Error("inside").
const char *const coroutines = R"(
.function main
    GLOBAL_GET  r0, "createcoroutine"
    MAKECLOSURE r1, body
    CALL        r0, 2, 2
    GLOBAL_SET  r0, "co"
    GLOBAL_GET  r0, "createcoroutine"
    MAKECLOSURE r1, selfish
    CALL        r0, 2, 2
    GLOBAL_SET  r0, "selfish"
    GLOBAL_GET  r0, "createcoroutine"
    MAKECLOSURE r1, failing
    CALL        r0, 2, 2
    GLOBAL_SET  r0, "failing"
    RETURN      r0, 1, 0

    .function body
        .params 2
        GLOBAL_GET r2, "getcoroutinestatus"
        GLOBAL_GET r3, "co"
        CALL       r2, 2, 2
        GLOBAL_GET r3, "yieldcoroutine"
        ADD        r4, r0, r1
        COPY       r5, r2
        CALL       r3, 3, 2
        LOADCONST  r4, "done"
        RETURN     r3, 3, 0
    .end
    .function selfish
        GLOBAL_GET r0, "resumecoroutine"
        GLOBAL_GET r1, "selfish"
        CALL       r0, 2, 1
        RETURN     r0, 1, 0
    .end
    .function failing
        GLOBAL_GET r0, "error"
        LOADCONST  r1, "inside"
        CALL       r0, 2, 1
        RETURN     r0, 1, 0
    .end
.end
)";

// Yields 1200 values at once, more than a command may hand back; then returns "end" when resumed.
int yield_many(qmVmState *L) {
    if (vm_get_top(L) > 0) {
        vm_push_string(L, "end");
        return 1;
    }
    vm_check_stack(L, 1200);
    for (int i = 0; i < 1200; i++)
        vm_push_number(L, i);
    return vm_yield(L, 1200);
}

qmVmState *hooked = nullptr;
void record_hook(qmVmState *L) {
    hooked = L;
}

struct Coroutines : TablesLib {
    void SetUp() override {
        TablesLib::SetUp();
        const Result r = run(coroutines);
        ASSERT_TRUE(r.ok()) << r;
    }
    void TearDown() override {
        install_line_hook = nullptr;
        TablesLib::TearDown();
    }
    Value status(const char *co) {
        const Result r = tcall("getcoroutinestatus", {G(co)});
        return r.ok() && r.values.size() == 1 ? r.values[0] : N(-1);
    }
};

} // namespace

TEST_F(Coroutines, ValuesAndStatesThroughALifetime) {
    EXPECT_EQ(status("co"), N(CR_SUSPENDED)); // new: its function waits on its stack
    Result r = tcall("resumecoroutine", {G("co"), N(1), N(2)});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (std::vector<Value>{N(3), N(CR_RUNNING)})); // its status seen from inside
    EXPECT_EQ(status("co"), N(CR_SUSPENDED));

    r = tcall("resumecoroutine", {G("co"), S("again")});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (std::vector<Value>{S("again"), S("done")}));
    EXPECT_EQ(status("co"), N(CR_DEAD));

    // a dead coroutine stays dead, whatever it is resumed with
    EXPECT_EQ(tcall("resumecoroutine", {G("co")}).code, ERR_DEADRESUME);
    EXPECT_EQ(tcall("resumecoroutine", {G("co"), N(1), N(2)}).code, ERR_DEADRESUME);
    EXPECT_EQ(status("co"), N(CR_DEAD));
}

TEST_F(Coroutines, ResumeErrors) {
    EXPECT_EQ(tcall("resumecoroutine", {G("selfish")}).code, ERR_NONSUSPENDEDRESUME);
    EXPECT_EQ(status("selfish"), N(CR_DEAD));

    const Result r = tcall("resumecoroutine", {G("failing")});
    EXPECT_EQ(r.code, ERR_ERRORCALLED);
    EXPECT_EQ(r.message, "inside");
    EXPECT_EQ(status("failing"), N(CR_DEAD));

    for (const Value &v : {N(1), S("co"), NIL}) {
        EXPECT_EQ(tcall("resumecoroutine", {v}).code, ERR_THREADEXPECTED) << v;
        EXPECT_EQ(tcall("getcoroutinestatus", {v}).code, ERR_THREADEXPECTED) << v;
    }
    EXPECT_EQ(tcall("resumecoroutine").code, ERR_MISSINGPARAMTR);
    EXPECT_EQ(tcall("createcoroutine", {N(1)}).code, ERR_FUNCEXPECTED);
}

TEST_F(Coroutines, NewCoroutinesGetTheLineHook) {
    install_line_hook = record_hook;
    hooked = nullptr;
    ASSERT_TRUE(tcall("createcoroutine", {G("error")}).ok());
    qmVmState *made = nullptr;
    protect([&] {
        push_global("r1");
        made = vm_to_thread(L(), -1);
        vm_set_top(L(), -2);
    });
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(hooked, made);
}

TEST_F(Coroutines, MoreYieldedValuesThanACommandReturnsAreRefused) {
    e.add_command("YieldMany", yield_many);
    // yielding needs a script function below the command
    const Result made = run(R"(
.function main
    GLOBAL_GET  r0, "createcoroutine"
    MAKECLOSURE r1, relay
    CALL        r0, 2, 2
    GLOBAL_SET  r0, "many"
    RETURN      r0, 1, 0
    .function relay
        GLOBAL_GET r0, "yieldmany"
        CALL       r0, 1, 2
        GLOBAL_GET r0, "yieldmany"
        LOADNUM    r1, 1, 0
        CALL       r0, 2, 0
        RETURN     r0, 0, 0
    .end
.end
)");
    ASSERT_TRUE(made.ok()) << made;
    EXPECT_EQ(tcall("resumecoroutine", {G("many")}).code, ERR_STACK);
    EXPECT_EQ(status("many"), N(CR_SUSPENDED)); // still waiting in its yield
    const Result r = tcall("resumecoroutine", {G("many")});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, std::vector<Value>{S("end")});
    EXPECT_EQ(status("many"), N(CR_DEAD));
}

// An error that ends a coroutine is the resume's error: a catching call hands the code to the script,
// which goes on; only End ends the script from inside a coroutine.
TEST_F(Coroutines, CaughtErrorsOfACoroutineLeaveTheScriptRunning) {
    struct Case {
        const char *body; // the coroutine's function
        double code;
        bool goes_on;
    };
    const Case cases[] = {
        {R"(GLOBAL_GET r0, "error"
        LOADCONST  r1, "boom"
        CALL       r0, 2, 1)",
         ERR_ERRORCALLED, true},
        // a yield inside a ForEach callback crosses a native call
        {R"(GLOBAL_GET  r0, "foreach"
        TABLE_NEW   r1, 0, 0
        INDEX_SET   r1, 0, 5
        MAKECLOSURE r2, inner
        CALL        r0, 3, 1)",
         ERR_BADYIELD, true},
        {R"(GLOBAL_GET r0, "end"
        CALL       r0, 1, 1)",
         ERR_USERABORT, false},
    };
    for (const Case &c : cases) {
        const std::string script = std::string(R"(
.function main
    GLOBAL_GET  r0, "createcoroutine"
    MAKECLOSURE r1, body
    CALL        r0, 2, 2
    GLOBAL_GET  r1, "resumecoroutine"
    COPY        r2, r0
    CALL_CATCH  r1, 2, 2
    LOADCONST   r2, "after"
    RETURN      r1, 3, 0
    .function body
        .linedefined 1
        )") + c.body + R"(
        RETURN     r0, 1, 0
        .function inner
            .linedefined 2
            GLOBAL_GET r0, "yieldcoroutine"
            CALL       r0, 1, 1
            RETURN     r0, 1, 0
        .end
    .end
.end
)";
        const Result r = run(script);
        ASSERT_TRUE(r.ok()) << r;
        if (c.goes_on) {
            EXPECT_EQ(r.values, (std::vector<Value>{N(c.code), S("after")})) << c.body;
            EXPECT_FALSE(script_end_flag) << c.body;
        } else {
            EXPECT_TRUE(r.values.empty()) << r;
            EXPECT_TRUE(script_end_flag) << c.body;
        }
    }
}

// Each coroutine nests `depth` Sort comparators that re-enter Sort, then resumes a new coroutine that
// does the same, up to `rounds` coroutines. The C stack grows by every comparator and every resume,
// whichever state they run in: the nesting is bounded as one total over all of them, with the limit a
// single state has, so a deep case ends with "Stack overflow!" instead of overrunning the C stack.
TEST_F(Coroutines, ComparatorsNestedThroughCoroutinesEndInStackOverflow) {
    const char *script = R"(
.function main
    MAKECLOSURE r0, dive
    GLOBAL_SET  r0, "dive"
    MAKECLOSURE r0, start
    GLOBAL_SET  r0, "start"
    LOADNUM     r0, 0, 0
    GLOBAL_SET  r0, "count"
    GLOBAL_GET  r0, "start"
    CALL        r0, 1, 1
    GLOBAL_GET  r0, "count"
    RETURN      r0, 2, 0
    .function start
        GLOBAL_GET r0, "dive"
        GLOBAL_GET r1, "depth"
        CALL       r0, 2, 1
        RETURN     r0, 1, 0
    .end
    .function dive
        .params 1
        TESTEQ      1, r0, 0
        JUMP        bottom
        GLOBAL_GET  r1, "sort"
        TABLE_NEW   r2, 0, 0
        INDEX_SET   r2, 0, 1
        INDEX_SET   r2, 1, 2
        MAKECLOSURE r3, order, r0
        CALL        r1, 3, 1
        RETURN      r0, 1, 0
    bottom:
        GLOBAL_GET  r1, "count"
        ADD         r1, r1, 1
        GLOBAL_SET  r1, "count"
        GLOBAL_GET  r2, "rounds"
        TESTLT      1, r1, r2
        JUMP        again
        RETURN      r0, 1, 0
    again:
        GLOBAL_GET  r1, "createcoroutine"
        GLOBAL_GET  r2, "start"
        CALL        r1, 2, 2
        GLOBAL_GET  r2, "resumecoroutine"
        COPY        r3, r1
        CALL        r2, 2, 1
        RETURN      r0, 1, 0
        .function order
            .params 2
            .upvalue k
            GLOBAL_GET  r2, "dive"
            UPVALUE_GET r3, 0
            SUB         r3, r3, 1
            CALL        r2, 2, 1
            LOADNUM     r2, 0, 0
            RETURN      r2, 2, 0
        .end
    .end
.end
)";
    struct Case {
        int depth, rounds;
        int code; // how the run ends: with the count of coroutines that reached their bottom, or an error
    };
    const Case cases[] = {
        {60, 250, ERR_STACK}, {40, 250, ERR_STACK},
        {40, 4, 0},  // 4 x 40 comparators and 3 resumes stay below 200 levels
        {0, 150, 0}, // resumes alone: 150 nested ones
        {0, 250, ERR_STACK},
    };
    for (const Case &c : cases) {
        e.set_global("depth", N(c.depth));
        e.set_global("rounds", N(c.rounds));
        const Result r = run(script);
        EXPECT_EQ(r.code, c.code) << c.depth << " deep, " << c.rounds << " rounds: " << r;
        if (c.code == 0) {
            EXPECT_EQ(r.values, std::vector<Value>{N(c.rounds)}) << r;
        }
    }
    // the counts are back at 0: a plain call nests as deep as ever
    EXPECT_EQ(vm_c_depth, 0);
}
