// Coroutines: resume and yield round trips through commands, hooks that yield, and the errors of
// resuming dead or running coroutines and of yielding across native calls.
#include <gtest/gtest.h>

#include <vector>

#include "coroutine_commands.h"
#include "engine/api.h"
#include "engine/debug.h"
#include "engine/vm.h"
#include "harness/harness.h"

using namespace qmh;
using namespace coroutine_commands;

namespace {

// A command that yields from inside a native call.
int nested_yield(qmVmState *L) {
    vm_push_string(L, "yield");
    vm_get_field(L, VM_GLOBALS_INDEX);
    return vm_call(L, 0, 0);
}

struct Coroutines : ::testing::Test {
    Engine e;
    void SetUp() override {
        e.add_command("create", create_cmd);
        e.add_command("resume", resume_cmd);
        e.add_command("yield", yield_cmd);
        e.add_command("nestedyield", nested_yield);
    }
};

TEST_F(Coroutines, ResumeAndYieldRoundTrips) {
    // the body adds what each resume passes in and yields the running sum; it returns "done"
    const Result r = e.run(R"(
.function main
    GLOBAL_GET  r0, "create"
    MAKECLOSURE r1, body
    CALL        r0, 2, 2
    GLOBAL_GET  r1, "resume"
    COPY        r2, r0
    LOADNUM     r3, 5, 0
    CALL        r1, 3, 3        ; 0, 5
    GLOBAL_GET  r3, "resume"
    COPY        r4, r0
    LOADNUM     r5, 10, 0
    CALL        r3, 3, 3        ; 0, 15
    GLOBAL_GET  r5, "resume"
    COPY        r6, r0
    LOADNUM     r7, 0, 0
    CALL        r5, 3, 3        ; 0, "done"
    GLOBAL_GET  r7, "resume"
    COPY        r8, r0
    CALL        r7, 2, 2        ; dead
    RETURN      r1, 8, 0
    .function body
        .linedefined 1
        .params 1
        LOADNUM    r1, 0, 0
    loop:
        TEST       r2, r0, 1     ; a 0 ends the loop
        JUMP       add
        LOADCONST  r2, "done"
        RETURN     r2, 2, 0
    add:
        ADD        r1, r1, r0
        GLOBAL_GET r2, "yield"
        COPY       r3, r1
        CALL       r2, 2, 2
        COPY       r0, r2
        JUMP       loop
        RETURN     r0, 1, 0
    .end
.end
)");
    EXPECT_EQ(r.values, (std::vector<Value>{N(0), N(5), N(0), N(15), N(0), S("done"), N(ERR_DEADRESUME)}))
        << r;
}

TEST_F(Coroutines, ResumingARunningCoroutine) {
    // the body resumes its own coroutine, which it gets as its argument
    const Result r = e.run(R"(
.function main
    GLOBAL_GET  r0, "create"
    MAKECLOSURE r1, body
    CALL        r0, 2, 2
    GLOBAL_GET  r1, "resume"
    COPY        r2, r0
    COPY        r3, r0
    CALL        r1, 3, 0
    RETURN      r1, 0, 0
    .function body
        .linedefined 1
        .params 1
        GLOBAL_GET r1, "resume"
        COPY       r2, r0
        CALL       r1, 2, 2
        RETURN     r1, 2, 0
    .end
.end
)");
    EXPECT_EQ(r.values, (std::vector<Value>{N(0), N(ERR_NONSUSPENDEDRESUME)})) << r;
}

TEST_F(Coroutines, YieldErrors) {
    // a command as the coroutine's function cannot yield; nor can a command called natively
    Engine &en = e;
    auto run_with = [&](const char *fn) {
        const std::string wrapper = std::string(R"(
.function main
    MAKECLOSURE r0, inner
    GLOBAL_GET  r1, ")") + fn + R"("
    CALL        r0, 2, 0
    RETURN      r0, 0, 0
    .function inner
        .linedefined 1
        .params 1
        GLOBAL_GET  r1, "create"
        COPY        r2, r0
        CALL        r1, 2, 2
        GLOBAL_GET  r2, "resume"
        COPY        r3, r1
        CALL        r2, 2, 2
        RETURN      r2, 2, 0
    .end
.end
)";
        return en.run(wrapper);
    };
    EXPECT_EQ(run_with("yield").values, std::vector<Value>{N(ERR_CYIELD)});

    const Result r = e.run(R"(
.function main
    GLOBAL_GET  r0, "create"
    MAKECLOSURE r1, body
    CALL        r0, 2, 2
    GLOBAL_GET  r1, "resume"
    COPY        r2, r0
    CALL        r1, 2, 2
    RETURN      r1, 2, 0
    .function body
        .linedefined 1
        GLOBAL_GET r0, "nestedyield"
        CALL       r0, 1, 1
        RETURN     r0, 1, 0
    .end
.end
)");
    EXPECT_EQ(r.values, std::vector<Value>{N(ERR_BADYIELD)}) << r;
}

TEST_F(Coroutines, ErrorKillsTheCoroutine) {
    const Result r = e.run(R"(
.function main
    GLOBAL_GET  r0, "create"
    MAKECLOSURE r1, body
    CALL        r0, 2, 2
    GLOBAL_GET  r1, "resume"
    COPY        r2, r0
    CALL        r1, 2, 3        ; yields 1
    GLOBAL_GET  r3, "resume"
    COPY        r4, r0
    CALL        r3, 2, 2        ; 1089
    GLOBAL_GET  r4, "resume"
    COPY        r5, r0
    CALL        r4, 2, 2        ; dead
    RETURN      r1, 5, 0
    .function body
        .linedefined 1
        LOADNUM    r0, 7, 0
        MAKECLOSURE r1, keep, r0
        GLOBAL_GET r2, "yield"
        LOADNUM    r3, 1, 0
        CALL       r2, 2, 1
        DIV        r0, r0, 0
        RETURN     r0, 1, 0
        .function keep
            .linedefined 2
            .upvalue v
            UPVALUE_GET r0, 0
            RETURN      r0, 2, 0
        .end
    .end
.end
)");
    EXPECT_EQ(r.values, (std::vector<Value>{N(0), N(1), N(ERR_ZERODIVISION), N(ERR_DEADRESUME)})) << r;
}

TEST_F(Coroutines, CommandAsCoroutineBodyReturnsItsResults) {
    const Result r = e.run(R"(
.function main
    GLOBAL_GET  r0, "create"
    GLOBAL_GET  r1, "create"
    CALL        r0, 2, 2
    GLOBAL_GET  r1, "resume"
    COPY        r2, r0
    LOADNUM     r3, 4, 0
    CALL        r1, 3, 0
    RETURN      r1, 0, 0
.end
)");
    // create(4) ran as the body: it returned a coroutine
    EXPECT_EQ(r.values, (std::vector<Value>{N(0), Value::other(QM_TTHREAD)})) << r;
}

TEST_F(Coroutines, CatchingYieldPutsTheCodeFirst) {
    // a yield is a command that succeeded: under a catching call the resume's values follow a 0, and C
    // counts the code as one of the values (C = 4: the code, two values, one nil)
    const Result r = e.run(R"(
.function main
    GLOBAL_GET  r0, "create"
    MAKECLOSURE r1, body
    CALL        r0, 2, 2
    GLOBAL_GET  r1, "resume"
    COPY        r2, r0
    CALL        r1, 2, 1
    GLOBAL_GET  r1, "resume"
    COPY        r2, r0
    LOADCONST   r3, "a"
    LOADCONST   r4, "b"
    CALL        r1, 4, 0
    RETURN      r1, 0, 0
    .function body
        .linedefined 1
        GLOBAL_GET r0, "yield"
        CALL_CATCH r0, 1, 4
        RETURN     r0, 5, 0
    .end
.end
)");
    EXPECT_EQ(r.values, (std::vector<Value>{N(0), N(0), S("a"), S("b"), NIL})) << r;
}

// Coroutines that yield inside a Gosub keep their return positions to themselves: the main function's
// own Gosub returns as before, a coroutine that finished inside one leaves nothing behind, and the
// suspended ones return to where they came from when resumed. 4,097 of each would overflow the
// shared stack if any entry stayed there.
TEST_F(Coroutines, GosubInsideCoroutines) {
    const Result r = e.run(R"(
.function main
    LOADNUM     r0, 1, 0
    LOADCONST   r1, 4097
    LOADNUM     r2, 1, 0
loop:
    GLOBAL_GET  r3, "create"
    MAKECLOSURE r4, finishing
    CALL        r3, 2, 2
    GLOBAL_GET  r4, "resume"
    COPY        r5, r3
    CALL        r4, 2, 1
    GLOBAL_GET  r3, "create"
    MAKECLOSURE r4, yielding
    CALL        r3, 2, 2
    GLOBAL_GET  r4, "resume"
    COPY        r5, r3
    CALL        r4, 2, 1
    FORSTEP     r0, loop
    GLOBAL_GET  r4, "resume"
    COPY        r5, r3
    CALL        r4, 2, 3
    LOADNUM     r6, 0, 0
    JUMP        own, gosub
    RETURN      r4, 4, 0
own:
    ADD         r6, r6, 1
    RETURN      r0, 0, 1
    .function finishing
        .linedefined 1
        JUMP       sub, gosub
    sub:
        RETURN     r0, 1, 0
    .end
    .function yielding
        .linedefined 2
        LOADNUM    r0, 1, 0
        JUMP       sub, gosub
        RETURN     r0, 2, 0
    sub:
        GLOBAL_GET r1, "yield"
        CALL       r1, 1, 1
        ADD        r0, r0, 41
        RETURN     r0, 0, 1
    .end
.end
)");
    EXPECT_EQ(r.values, (std::vector<Value>{N(0), N(42), N(1)})) << r;
}

void yielding_hook(qmVmState *L, qmDebugInfo *, int *) {
    vm_yield(L, 0);
}

int hooked_resume(qmVmState *L) {
    // installs a count hook on the coroutine that yields every second instruction
    qmVmState *co = vm_to_thread(L, 1);
    vm_set_hook(co, yielding_hook, VM_MASK_COUNT, 2);
    return 0;
}

TEST_F(Coroutines, HookYieldsResumeWhereTheyStopped) {
    e.add_command("hookit", hooked_resume);
    const Result r = e.run(R"(
.function main
    GLOBAL_GET  r0, "create"
    MAKECLOSURE r1, body
    CALL        r0, 2, 2
    GLOBAL_GET  r1, "hookit"
    COPY        r2, r0
    CALL        r1, 2, 1
    LOADNUM     r5, 0, 0
again:
    ADD         r5, r5, 1
    GLOBAL_GET  r1, "resume"
    COPY        r2, r0
    CALL        r1, 2, 3
    TESTEQ      1, r2, r9       ; nothing returned yet: resume again
    JUMP        again
    RETURN      r2, 2, 0
    .function body
        .linedefined 1
        LOADNUM r0, 1, 0
        ADD     r0, r0, 2
        ADD     r0, r0, 3
        RETURN  r0, 2, 0
    .end
.end
)");
    EXPECT_EQ(r.values, std::vector<Value>{N(6)}) << r;
}

} // namespace
