// Error handling of the system library: the script's error function and when it is (not) called,
// ExitOnError with GetLastError, Error, End and its exit code, GetErrorName and Assert.
#include <cmath>
#include <string>

#include "system_fixture.h"

using namespace qmh;

namespace {

// main (lines 11 to 13 of "@game") installs `handler`, which stores its four arguments as globals, then
// calls the command with the argument (a constant as the assembler writes it) and records that it went
// on.
std::string with_handler(const char *command, const char *arg, const char *handler_body = "RETURN r0, 1, 0") {
    return std::string(R"(
.function main
    .source "@game"
    .line 11
    GLOBAL_GET  r0, "raiseonerror"
    MAKECLOSURE r1, handler
    CALL        r0, 2, 1
    .line 12
    GLOBAL_GET  r0, ")") +
           command + R"("
    LOADCONST   r1, )" +
           arg + R"(
    CALL        r0, 2, 1
    .line 13
    LOADCONST   r0, 7
    GLOBAL_SET  r0, "after"
    RETURN      r0, 1, 0

    .function handler
        .params 4
        GLOBAL_SET r0, "h_code"
        GLOBAL_SET r1, "h_message"
        GLOBAL_SET r2, "h_function"
        GLOBAL_SET r3, "h_line"
        )" +
           handler_body + R"(
    .end
.end
)";
}

struct ErrorFunction : SystemLib {
    // engine lines 10..20 of "@game" are lines 101.. of game.qms
    qmIncludeRecord game{nullptr, 10, 20, 100, "/src/game.qms", "@game"};

    void SetUp() override {
        SystemLib::SetUp();
        set_include_records(&game);
    }
};

// A command that runs the function given to it as a callback does: protected, with the nesting raised.
int run_as_callback(qmVmState *L) {
    set_runtime_attrs(L, RT_CALLBACK_NESTING, 1, 0);
    const int code = vm_protected_call(L, 0, 0, 0);
    set_runtime_attrs(L, RT_CALLBACK_NESTING, 0, 0);
    return code;
}

} // namespace

TEST_F(ErrorFunction, ReceivesCodeMessageFunctionAndLineAndTheScriptGoesOn) {
    const Result r = run(with_handler("getconstant", "\"#NOSUCH\""));
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(e.global("h_code"), N(ERR_FINDCST));
    EXPECT_EQ(e.global("h_message"), S("Constant not found!"));
    EXPECT_EQ(e.global("h_function"), S("GetConstant")); // as the library registered it
    EXPECT_EQ(e.global("h_line"), N(103));
    EXPECT_EQ(e.global("after"), N(7));
    // the context was cleared for the next error
    EXPECT_STREQ(error_context().function_name, "----");
    EXPECT_EQ(get_error_line(), -1);
}

TEST_F(ErrorFunction, ErrorHandsItsTextAsTheMessage) {
    ASSERT_TRUE(run(with_handler("error", "\"custom failure 50%\"")).ok());
    EXPECT_EQ(e.global("h_code"), N(ERR_ERRORCALLED));
    EXPECT_EQ(e.global("h_message"), S("custom failure 50%"));
}

TEST_F(ErrorFunction, IsNotCalledWhenErrorsDoNotStopTheScript) {
    ASSERT_TRUE(call("exitonerror", {N(0)}).ok());
    ASSERT_TRUE(run(with_handler("getconstant", "\"#NOSUCH\"")).ok());
    EXPECT_EQ(e.global("h_code"), NIL);
    EXPECT_EQ(e.global("after"), N(7));
}

TEST_F(ErrorFunction, RemovedByNilOrAnyOtherValue) {
    for (const Value &v : {NIL, N(5), S("handler")}) {
        // install, then remove: the error stops the script again
        ASSERT_TRUE(run(with_handler("getconstant", "\"#NOSUCH\"")).ok());
        ASSERT_TRUE(call("getconstant", {S("#NOSUCH")}).ok()); // the handler takes it
        ASSERT_TRUE(call("raiseonerror", {v}).ok());
        EXPECT_EQ(system_state.error_function_ref, AUX_NO_REF);
        const Result r = call("getconstant", {S("#NOSUCH")});
        EXPECT_EQ(r.code, ERR_FINDCST) << v;
    }
}

TEST_F(ErrorFunction, NotCalledForErrorsInsideCallbacks) {
    e.add_command("RunAsCallback", run_as_callback);
    ASSERT_TRUE(run(with_handler("getconstant", "\"#NOSUCH\"")).ok()); // installs the handler
    e.set_global("h_code", NIL);
    const Result r = run(R"(
.function main
    GLOBAL_GET  r0, "runascallback"
    MAKECLOSURE r1, failing
    CALL        r0, 2, 1
    RETURN      r0, 1, 0
    .function failing
        GLOBAL_GET r0, "getconstant"
        LOADCONST  r1, "#NOSUCH"
        CALL       r0, 2, 1
        RETURN     r0, 1, 0
    .end
.end
)");
    // the error ended the callback; RunAsCallback returned it and, outside the callback, the handler
    // took it
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_EQ(e.global("h_code"), N(ERR_FINDCST));
    // the context captured when the error first arose inside the callback stands
    EXPECT_EQ(e.global("h_function"), S("GetConstant"));
}

TEST_F(ErrorFunction, AFailureInsideItBecomesTheCommandsError) {
    const Result r = run(with_handler("getconstant", "\"#NOSUCH\"", R"(
        GLOBAL_GET r0, "error"
        LOADCONST  r1, "handler failed"
        CALL       r0, 2, 1
        RETURN     r0, 1, 0)"));
    EXPECT_EQ(r.code, ERR_ERRORCALLED);
    EXPECT_EQ(r.message, "handler failed");
    EXPECT_EQ(e.global("after"), NIL);
    EXPECT_FALSE(vm_error_function_running);
    EXPECT_EQ(runtime_attrs.callback_nesting, 0);
}

TEST_F(ErrorFunction, EndInsideItEndsTheScript) {
    const Result r = run(with_handler("getconstant", "\"#NOSUCH\"", R"(
        GLOBAL_GET r0, "end"
        LOADCONST  r1, 3
        CALL       r0, 2, 1
        RETURN     r0, 1, 0)"));
    EXPECT_EQ(r.code, ERR_USERABORT);
    EXPECT_EQ(program_exit_code(), 3);
    EXPECT_EQ(e.global("after"), NIL);
}

TEST_F(ErrorFunction, PluginPathFollowsTheSameConditions) {
    qmVmState *L = e.state();
    EXPECT_FALSE(error_handler_enabled()); // none installed
    EXPECT_EQ(call_error_handler(L, ERR_READFILE), ERR_READFILE);

    ASSERT_TRUE(run(with_handler("getconstant", "\"#NOSUCH\"")).ok());
    EXPECT_TRUE(error_handler_enabled());
    system_state.error_handling_suspended = 1;
    EXPECT_FALSE(error_handler_enabled());
    system_state.error_handling_suspended = 0;
    set_runtime_attrs(L, RT_EXITONERROR, 0, 0);
    EXPECT_FALSE(error_handler_enabled());
    set_runtime_attrs(L, RT_EXITONERROR, 1, 0);

    int result = -1;
    const int code = vm_run_protected(
        L, [](qmVmState *S, void *d) { *static_cast<int *>(d) = call_error_handler(S, ERR_WRITE); }, &result);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(e.global("h_code"), N(ERR_WRITE));
    EXPECT_FALSE(vm_error_function_running);
}

// --- ExitOnError and GetLastError ---

TEST_F(SystemLib, LastErrorReportsTheCommandJustBefore) {
    const Result r = run(R"(
.function main
    GLOBAL_GET r0, "exitonerror"
    LOADCONST  r1, 0
    CALL       r0, 2, 1
    GLOBAL_GET r0, "getconstant"
    LOADCONST  r1, "#NOSUCH"
    CALL       r0, 2, 1
    GLOBAL_GET r0, "getlasterror"
    CALL       r0, 1, 2
    GLOBAL_GET r1, "getlasterror"
    CALL       r1, 1, 2
    GLOBAL_GET r2, "isnil"
    LOADCONST  r3, 1
    CALL       r2, 2, 1
    GLOBAL_GET r2, "getlasterror"
    CALL       r2, 1, 2
    RETURN     r0, 4, 0
.end
)");
    ASSERT_TRUE(r.ok()) << r;
    // the failure, the same code again, and 0 once another command ran in between
    EXPECT_EQ(r.values, (std::vector<Value>{N(ERR_FINDCST), N(ERR_FINDCST), N(0)}));
}

TEST_F(SystemLib, ExitOnErrorSetsTheRuntimeAttribute) {
    ASSERT_TRUE(call("exitonerror", {N(0)}).ok());
    EXPECT_EQ(runtime_attrs.exit_on_error, 0);
    EXPECT_FALSE(vm_exit_on_error);
    ASSERT_TRUE(call("exitonerror", {N(1)}).ok());
    EXPECT_EQ(runtime_attrs.exit_on_error, 1);
    EXPECT_TRUE(vm_exit_on_error);
}

// --- Error, End, GetErrorName ---

TEST_F(SystemLib, ErrorRaisesItsText) {
    const Result r = call("error", {S("something broke")});
    EXPECT_EQ(r.code, ERR_ERRORCALLED);
    EXPECT_EQ(r.message, "something broke");
    char text[ERROR_TEXT_SIZE];
    get_error_text(ERR_ERRORCALLED, text, sizeof text);
    EXPECT_STREQ(text, "something broke");
    // a text too long for the message is cut, never overrun
    const std::string long_text(5000, 'x');
    EXPECT_EQ(call("error", {S(long_text)}).message, long_text.substr(0, 1023));
}

TEST_F(SystemLib, EndStopsTheScriptEvenWhenErrorsDoNotStopIt) {
    run(R"(
.function main
    GLOBAL_GET r0, "exitonerror"
    LOADCONST  r1, 0
    CALL       r0, 2, 1
    GLOBAL_GET r0, "end"
    LOADCONST  r1, 5
    CALL       r0, 2, 1
    LOADCONST  r0, 1
    GLOBAL_SET r0, "after"
    RETURN     r0, 1, 0
.end
)");
    EXPECT_EQ(e.global("after"), NIL);
    EXPECT_EQ(program_exit_code(), 5);
    EXPECT_TRUE(script_end_flag);
}

TEST_F(SystemLib, EndWithANumberAndWithout) {
    EXPECT_EQ(call("end", {N(5)}).code, ERR_USERABORT);
    EXPECT_EQ(program_exit_code(), 5);
    EXPECT_TRUE(script_end_flag);
    EXPECT_EQ(call("end").code, ERR_USERABORT);
    EXPECT_EQ(program_exit_code(), 0);
    // a quit is never reported
    char message[64] = "unchanged";
    report_error(e.state(), ERR_USERABORT, REPORT_PRINT, message, sizeof message);
    EXPECT_STREQ(message, "unchanged");
}

TEST_F(SystemLib, ErrorNames) {
    const struct {
        double code;
        const char *text;
    } cases[] = {
        {0, "No error occurred!"},
        {ERR_MISSINGPARAMTR, "Not enough arguments!"},
        {ERR_ASSERTFAILED, "Assertion failed!"},
        {99999, "Unknown error code!"},
        {-5, "Unknown error code!"},
    };
    for (const auto &c : cases) {
        const Result r = call("geterrorname", {N(c.code)});
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_EQ(r.values, std::vector<Value>{S(c.text)}) << c.code;
    }
    // a "%d" is filled from the error context as for a real error
    set_error_number(3);
    const Result r = call("geterrorname", {N(ERR_UDEXPECTED)});
    EXPECT_EQ(r.values, std::vector<Value>{S("Userdata expected in argument 3!")});
    const int code = register_error("Plug-in failure");
    EXPECT_EQ(call("geterrorname", {N(code)}).values, std::vector<Value>{S("Plug-in failure")});
}

// --- Assert ---

TEST_F(SystemLib, AssertPassesAllButNilAndZero) {
    EXPECT_EQ(call("assert", {S("")}).values, std::vector<Value>{S("")});
    EXPECT_EQ(call("assert", {N(-1)}).values, std::vector<Value>{N(-1)});
    const Result nan = call("assert", {N(std::nan(""))});
    ASSERT_TRUE(nan.ok()) << nan;
    EXPECT_TRUE(std::isnan(nan.values.at(0).n));
    EXPECT_EQ(call("assert", {N(0)}).code, ERR_ASSERTFAILED);
    EXPECT_EQ(call("assert", {NIL}).code, ERR_ASSERTFAILED);
    vm_nodebug = true; // NODEBUG: nothing returned, nothing fails
    for (const Value &v : {N(0), NIL, S("x")}) {
        const Result r = call("assert", {v});
        EXPECT_TRUE(r.ok() && r.values.empty()) << r;
    }
}

TEST_F(SystemLib, ArgumentCountsAreChecked) {
    EXPECT_EQ(call("getlasterror", {N(1)}).code, ERR_TOOMANYARGS);
    EXPECT_EQ(call("error").code, ERR_MISSINGPARAMTR);
    EXPECT_EQ(call("end", {N(1), N(2)}).code, ERR_TOOMANYARGS);
    EXPECT_EQ(program_exit_code(), 0);
    EXPECT_EQ(call("exitonerror").code, ERR_MISSINGPARAMTR);
}
