// Calls: protected calls and the unwinding of command and script frames, the nesting limits, catching
// calls, the script's error function, vararg tables, command-requested jumps, the last error code and
// the call trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/vm.h"
#include "harness/harness.h"

// Program-wide values of the call machinery (call.cpp).

using namespace qmh;

namespace {

// pcall(f, ...): the code of a protected call of f, then f's results.
int pcall_cmd(qmVmState *L) {
    // The stack holds f and its arguments, so n - 1 is the argument count. The -1 asks for
    // whatever number of results f gives.
    const int n = vm_get_top(L);
    const int code = vm_protected_call(L, n - 1, -1, 0);
    vm_push_number(L, code);
    // The code goes below the results, so a caller that keeps one value gets the code. The new top
    // then counts the code plus the results, which is this command's own result count.
    vm_insert(L, 1);
    return vm_get_top(L);
}

// call(f, ...): an unprotected native call of f; the command's own result is f's code.
int call_cmd(qmVmState *L) {
    const int n = vm_get_top(L);
    const int code = vm_call(L, n - 1, 1);
    // A command's return value serves as both result count and error code. On success the one
    // result asked for is on top, so 1 is returned; otherwise f's code travels on as this
    // command's own failure.
    return code ? code : 1;
}

int two_cmd(qmVmState *L) {
    vm_push_number(L, 1);
    vm_push_number(L, 2);
    return 2;
}

int fail_cmd(qmVmState *) {
    // Nothing is pushed, and the tests see 1055 come back as an error code, not as a count of
    // results.
    return 1055;
}
int yield_code_cmd(qmVmState *) {
    return ERR_YIELD;
}

// Registers the commands the scripts look up by global name. Each test gets a fresh engine, but
// the hooks and flags reset in TearDown are program-wide and outlive it.
struct Calls : ::testing::Test {
    Engine e;
    void SetUp() override {
        e.add_command("pcall", pcall_cmd);
        e.add_command("call", call_cmd);
        e.add_command("two", two_cmd);
        e.add_command("fail", fail_cmd);
    }
    void TearDown() override {
        // Without this reset, a hook or flag set by one test would still be active in the next
        // one, whatever engine that test uses.
        vm_invoke_error_function = nullptr;
        vm_exit_on_error = true;
        vm_debug_output = false;
        vm_get_last_error_command = nullptr;
    }
};

// The error is raised in g, which reads the captured 5 and divides it by 0, and must pass through
// call and f before pcall stops it. The second pcall then shows that the same state still runs
// commands.
TEST_F(Calls, ProtectedCallUnwindsScriptAndCommandFrames) {
    // main -> pcall -> f (script, with a captured local) -> call (command) -> g (script) -> 1089
    const Result r = e.run(R"(
.function main
    GLOBAL_GET  r0, "pcall"
    MAKECLOSURE r1, f
    CALL        r0, 2, 2
    GLOBAL_GET  r1, "pcall"
    GLOBAL_GET  r2, "two"
    CALL        r1, 2, 4
    RETURN      r0, 5, 0
    .function f
        .linedefined 1
        LOADNUM     r0, 5, 0
        MAKECLOSURE r1, g, r0
        GLOBAL_GET  r2, "call"
        COPY        r3, r1
        CALL        r2, 2, 1
        RETURN      r0, 2, 0
        .function g
            .linedefined 2
            .upvalue v
            UPVALUE_GET r0, 0
            DIV         r0, r0, 0
            RETURN      r0, 2, 0
        .end
    .end
.end
)");
    // CALL with a last operand of 2 keeps one value, so r0 is the code of the failed call. The
    // second call keeps three: its code 0, then 1 and 2 from two.
    EXPECT_EQ(r.values, (std::vector<Value>{N(ERR_ZERODIVISION), N(0), N(1), N(2)})) << r;
    qmVmState *L = e.state();
    EXPECT_EQ(L->frame, L->frames);
    EXPECT_EQ(L->native_depth, 0);
    // g captured r0 of f while f was still running, so that cell was open when the error struck.
    // Unwinding has to close it, or it would go on pointing into an abandoned frame.
    EXPECT_EQ(L->open_upvalues, nullptr);
}

int nest_calls;
// Holds the first non-zero code seen, which comes from the deepest level because that level
// returns first.
int nest_code;

// Calls itself through a protected call until one is refused.
int nest(qmVmState *L) {
    nest_calls++;
    vm_push_string(L, "nest");
    vm_get_field(L, VM_GLOBALS_INDEX);
    // The refusal is recorded but not passed on: nest returns 0, so each outer level sees a
    // successful call and the whole chain unwinds normally.
    const int code = vm_protected_call(L, 0, 0, 0);
    if (code != 0 && nest_code == 0) nest_code = code;
    return 0;
}

TEST_F(Calls, FiftyOneNestedProtectedCalls) {
    e.add_command("nest", nest);
    // The second round would reach fewer levels if the first had left the nesting count raised.
    for (int round = 0; round < 2; round++) {
        nest_calls = 0;
        nest_code = 0;
        // the harness's own call is the first protected call
        EXPECT_TRUE(e.call("nest").ok());
        // The harness makes call 1, which runs nest for the first time; the 51st nest runs inside
        // call 51, and its own attempt, the 52nd, is refused.
        EXPECT_EQ(nest_calls, 51);
        EXPECT_EQ(nest_code, ERR_STACK);
    }
}

int recurse(qmVmState *L) {
    vm_push_string(L, "recurse");
    vm_get_field(L, VM_GLOBALS_INDEX);
    // With no results requested, 0 means both success and an empty result list. A non-zero code is
    // handed outward by each level until it reaches the harness.
    return vm_call(L, 0, 0);
}

TEST_F(Calls, NativeDepthLimit) {
    e.add_command("recurse", recurse);
    const Result r = e.call("recurse");
    EXPECT_EQ(r.code, ERR_STACK);
    EXPECT_EQ(e.state()->native_depth, 0);
    EXPECT_TRUE(e.call("two").ok()); // usable afterwards
}

// The two command calls fill r0 to r3 and r4 to r5, a code followed by nil-padded results. RETURN
// with 8 gives seven values, so the last is r6: the script function's 8 stands there with no code
// before it.
TEST_F(Calls, CatchingCalls) {
    // the error code comes first, then as many results as the same call without catching would give
    const Result r = e.run(R"(
.function main
    .regs 8
    GLOBAL_GET r0, "two"
    CALL_CATCH r0, 1, 4
    GLOBAL_GET r4, "fail"
    CALL_CATCH r4, 1, 2
    MAKECLOSURE r6, f
    CALL_CATCH r6, 1, 2
    RETURN     r0, 8, 0
    .function f
        .linedefined 1
        LOADNUM r0, 8, 0
        RETURN  r0, 2, 0
    .end
.end
)");
    EXPECT_EQ(r.values, (std::vector<Value>{N(0), N(1), N(2), NIL, N(1055), NIL, N(8)})) << r;
}

// Counts the calls so the test can tell that the hook ran once in the first run and not at all in
// the second.
int error_function_calls;
int error_function_code;
int error_function(qmVmState *, int code) {
    error_function_calls++;
    error_function_code = code;
    return 0;
}

// r1 starts as 3 and lies in the result range of the call, so finding nil there shows that the
// failed command's two results were filled in. The 4 in r2 shows that the script carried on after
// the call.
TEST_F(Calls, ErrorFunctionTakesOverACommandsCode) {
    vm_invoke_error_function = error_function;
    error_function_calls = 0;
    const char *script = R"(
.function main
    LOADNUM    r1, 3, 0
    GLOBAL_GET r0, "fail"
    CALL       r0, 1, 3
    LOADNUM    r2, 4, 0
    RETURN     r0, 4, 0
.end
)";
    Result r = e.run(script);
    EXPECT_EQ(r.values, (std::vector<Value>{NIL, NIL, N(4)})) << r;
    EXPECT_EQ(error_function_calls, 1);
    EXPECT_EQ(error_function_code, 1055);

    // ExitOnError off: the code goes on to the command error handler (by default: raised)
    vm_exit_on_error = false;
    r = e.run(script);
    EXPECT_EQ(r.code, 1055);
    // The count is still 1 from the first run, so the hook was bypassed even though it is still
    // installed.
    EXPECT_EQ(error_function_calls, 1);
}

TEST_F(Calls, YieldCodeIsThrownAfterTheCall) {
    e.add_command("yieldcode", yield_code_cmd);
    const Result r = e.run(R"(
.function main
    GLOBAL_GET r0, "yieldcode"
    CALL       r0, 1, 1
    RETURN     r0, 1, 0
.end
)");
    EXPECT_EQ(r.code, ERR_YIELD);
}

TEST_F(Calls, ProtectedAndNativeCallsOfAFailingCommand) {
    // a protected call reports the code; a native call hands it back to the caller
    EXPECT_EQ(e.call("fail").code, 1055);
    const Result r = e.run(R"(
.function main
    GLOBAL_GET r0, "pcall"
    GLOBAL_GET r1, "fail"
    CALL       r0, 2, 2
    RETURN     r0, 2, 0
.end
)");
    EXPECT_EQ(r.values, std::vector<Value>{N(1055)});
}

// The fixed parameter takes 1 and the extra arguments 2 and 3 go into a table in the next
// register, indexed from 0 with their count under "n". With two parameters and no arguments, the
// parameters are nil and the table still exists, with n equal to 0.
TEST_F(Calls, VarargTable) {
    const Result r = e.run(R"(
.function main
    MAKECLOSURE r0, f
    LOADNUM     r1, 1, 0
    LOADNUM     r2, 2, 0
    LOADNUM     r3, 3, 0
    CALL        r0, 4, 0
    RETURN      r0, 0, 0
    .function f
        .linedefined 1
        .params 1
        .vararg
        INDEX_GET r2, r1, 0
        INDEX_GET r3, r1, 1
        INDEX_GET r4, r1, "n"
        RETURN    r0, 6, 0
    .end
.end
)");
    EXPECT_EQ(r.values, (std::vector<Value>{N(1), Value::other(QM_TTABLE), N(2), N(3), N(2)})) << r;
    const Result none = e.run(R"(
.function main
    MAKECLOSURE r0, f
    CALL        r0, 1, 0
    RETURN      r0, 0, 0
    .function f
        .linedefined 1
        .params 2
        .vararg
        INDEX_GET r3, r2, "n"
        RETURN    r0, 5, 0
    .end
.end
)");
    EXPECT_EQ(none.values, (std::vector<Value>{NIL, NIL, Value::other(QM_TTABLE), N(0)})) << none;
}

// --- command-requested jumps ---

int jump_target;
// 0 returns normally, and -1 and -2 are the two kinds of jump. jump_cmd clears it, so a test must
// set it again before each run that should jump.
int jump_kind;
int jump_cmd(qmVmState *) {
    if (jump_kind == 0) return 0;
    const int kind = jump_kind;
    jump_kind = 0; // only once: a repeated call returns normally
    // The distance is relative to the current call, so tests can give the target as an instruction
    // index.
    vm_jump_distance = jump_target - vm_call_position;
    return kind;
}

// r1 records the path: 100 for the subroutine at 5 and 1 for the code after the call. The RETURN
// at 6 ends the subroutine, while the one at 4 ends main.
const char *const kJumps = R"(
.function main
    LOADNUM    r1, 0, 0
    GLOBAL_GET r0, "jump"       ; 1
    CALL       r0, 1, 2         ; 2
    ADD        r1, r1, 1        ; 3
    RETURN     r1, 2, 0         ; 4
    ADD        r1, r1, 100      ; 5: the label
    RETURN     r0, 0, 1         ; 6
.end
)";

// Kind -1 goes 5, 6, 3, 4 and kind -2 goes 5, 6, 2, 3, 4, where the repeated call finds jump_kind
// already 0. Both add 100 and then 1.
TEST_F(Calls, CommandRequestedJumps) {
    e.add_command("jump", jump_cmd);
    jump_target = 5;
    jump_kind = -1; // continue after the call
    EXPECT_EQ(e.run(kJumps).values, std::vector<Value>{N(101)});
    jump_kind = -2; // run the call again after the subroutine
    EXPECT_EQ(e.run(kJumps).values, std::vector<Value>{N(101)});
}

TEST_F(Calls, JumpsStayInsideTheMainFunction) {
    e.add_command("jump", jump_cmd);
    jump_target = 50; // beyond the code
    jump_kind = -1;
    EXPECT_EQ(e.run(kJumps).code, ERR_INTERNAL);
    jump_target = -1;
    jump_kind = -1;
    EXPECT_EQ(e.run(kJumps).code, ERR_INTERNAL);
    // Target 0 is a valid index, so the error here comes from calling inside f and not from the
    // range check.
    jump_target = 0;
    jump_kind = -1;
    const Result r = e.run(R"(
.function main
    MAKECLOSURE r0, f
    CALL        r0, 1, 1
    RETURN      r0, 1, 0
    .function f
        .linedefined 3
        GLOBAL_GET r0, "jump"
        CALL       r0, 1, 1
        RETURN     r0, 1, 0
    .end
.end
)");
    EXPECT_EQ(r.code, 1150);
}

// --- last error and call trace ---

int seen_last_error;
int set_last_error(qmVmState *) {
    vm_last_error = 77;
    return 0;
}
int get_last_error(qmVmState *) {
    seen_last_error = vm_last_error;
    return 0;
}
// Has the same body as get_last_error but is a separate function, so it is not the one named by
// vm_get_last_error_command.
int other_command(qmVmState *) {
    seen_last_error = vm_last_error;
    return 0;
}

TEST_F(Calls, LastErrorIsResetBeforeEveryCommandButGetLastError) {
    e.add_command("setlast", set_last_error);
    e.add_command("getlasterror", get_last_error);
    e.add_command("other", other_command);
    vm_get_last_error_command = get_last_error;
    const char *script = R"(
.function main
    GLOBAL_GET r0, "setlast"
    CALL       r0, 1, 1
    GLOBAL_GET r0, "%s"
    CALL       r0, 1, 1
    RETURN     r0, 1, 0
.end
)";
    char text[512];
    // The script doubles as the format string, with its single %s replaced by the name of the
    // second command.
    std::snprintf(text, sizeof text, script, "getlasterror");
    EXPECT_TRUE(e.run(text).ok());
    EXPECT_EQ(seen_last_error, 77);
    std::snprintf(text, sizeof text, script, "other");
    EXPECT_TRUE(e.run(text).ok());
    EXPECT_EQ(seen_last_error, 0);
}

std::string console;
void capture(const char *text) {
    console += text;
}

// The first call passes three arguments, and r3 was not set, so it prints as NIL. The second
// passes none, and the text about arguments is left out altogether.
TEST_F(Calls, CallTrace) {
    void (*old)(const char *) = vm_console_write;
    vm_console_write = capture;
    vm_debug_output = true;
    console.clear();
    e.run(R"(
.function main
    GLOBAL_GET r0, "two"
    LOADNUM    r1, 3, 0
    LOADCONST  r2, "x"
    CALL       r0, 4, 1
    GLOBAL_GET r0, "two"
    CALL       r0, 1, 1
    RETURN     r0, 1, 0
.end
)");
    // TearDown does not reset the console hook, so the test puts the old one back itself.
    vm_console_write = old;
    EXPECT_EQ(console, "Now calling two() with arguments #1=(NUMBER)3 #2=(STRING)\"x\" #3=(NIL) \n"
                       "Now calling two()\n");
}

} // namespace
