// How the event library's failures reach the script: as the result of a catching call, as
// GetLastError under ExitOnError(False), and, for a handler's failure, through the command that
// dispatched it to the error function at the top level. The scripts run with the system library.
#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "event_test_fixture.h"
#include "libs/system/errorfuncs.h"
#include "os/qmos_locale.h"
#include "platform/qmos_joystick.h"
#include "plugins/host_hooks.h"
#include "runtime/attributes.h"

using qmh::N;
using qmh::NIL;
using qmh::S;

namespace {

int fail_with_timer_error(qmVmState *) {
    return ERR_TIMER;
}

int current_nesting(qmVmState *L) {
    vm_push_number(L, runtime_attrs.callback_nesting);
    return 1;
}

class EventErrors : public EventFixture {
  protected:
    qmIncludeRecord game{nullptr, 1, 40, 100, "/src/game.qms", "@game"};

    void SetUp() override {
        EventFixture::SetUp();
        int rc = -1;
        ASSERT_EQ(vm_run_protected(
                      L, [](qmVmState *S, void *r) { *static_cast<int *>(r) = open_system_library(S); }, &rc),
                  0);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(qmos_init_event_queue(), 0); // RunCallback posts there
        set_include_records(&game);
        engine.add_command("nesting", current_nesting);
        vm_push_string(L, "fn");
        vm_push_command(L, evtest::record, 0);
        vm_set_field(L, VM_GLOBALS_INDEX);
    }
    void TearDown() override {
        host_flags.modal_forbidden = 0;
        current_display = d;
        event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
        qmos_free_joysticks();
        system_shutdown(L);
        set_include_records(nullptr);
        attributes_reset();
        system_state = {AUX_NO_REF, 0, 0, 0};
        script_end_flag = false;
        EventFixture::TearDown();
        qmos_free_event_queue();
        errors_reset();
    }
    qmh::Result run(const std::string &text) {
        script_end_flag = false;
        return engine.run(text);
    }
    // Queues an event whose handler fails with 1297.
    void queue_failing_handler() {
        qmEvent *e = event_append(EVENT_DISPLAY);
        vm_push_command(L, fail_with_timer_error, 0);
        e->handler = ref_create(L, VM_REGISTRY_INDEX);
        std::strcpy(e->action, "Failing");
    }
};

// One argument of a generated call: a constant as the assembler writes it, or "@name" for a global.
std::string load_arg(int reg, const std::string &arg) {
    if (arg[0] == '@') return "    GLOBAL_GET r" + std::to_string(reg) + ", \"" + arg.substr(1) + "\"\n";
    return "    LOADCONST r" + std::to_string(reg) + ", " + arg + "\n";
}

std::string lower(std::string s) {
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Calls the command at r0 with its arguments in r1...
std::string call_text(const char *command, const std::vector<std::string> &args, const char *op,
                      int results) {
    std::string text = "    GLOBAL_GET r0, \"" + lower(command) + "\"\n";
    for (size_t i = 0; i < args.size(); ++i)
        text += load_arg(int(i) + 1, args[i]);
    return text + "    " + op + " r0, " + std::to_string(args.size() + 1) + ", " +
           std::to_string(results + 1) + "\n";
}

const std::string kLongName(128, 'p');

} // namespace

// Every command with a failure of its own, made to fail: a catching call gets the code as its first
// result; a plain call under ExitOnError(False) gets no results and leaves the code for GetLastError.
TEST_F(EventErrors, EveryFailureIsTheCommandsResult) {
    struct Case {
        const char *command;
        std::vector<std::string> args;
        int code;
        std::function<void()> setup;
    };
    auto locked = [] { host_flags.modal_forbidden = 1; };
    auto no_display = [] { current_display = nullptr; };
    auto failing_handler = [this] { queue_failing_handler(); };
    const std::vector<Case> cases = {
        {"WaitLeftMouse", {}, ERR_FORBIDMODAL, locked},
        {"WaitRightMouse", {}, ERR_FORBIDMODAL, locked},
        {"WaitMidMouse", {}, ERR_FORBIDMODAL, locked},
        {"WaitKeyDown", {"\"a\""}, ERR_FORBIDMODAL, locked},
        {"WaitKeyDown", {"\" \""}, ERR_WRONGUSAGE, nullptr},
        {"WhileMouseDown", {}, ERR_FORBIDMODAL, locked},
        {"WhileRightMouseDown", {}, ERR_FORBIDMODAL, locked},
        {"WhileKeyDown", {}, ERR_FORBIDMODAL, locked},
        {"WhileMouseOn", {}, ERR_FORBIDMODAL, locked},
        {"IsKeyDown", {"\"notakey\""}, ERR_WRONGUSAGE, nullptr},
        {"WaitEvent", {}, ERR_TIMER, failing_handler},
        {"CheckEvent", {}, ERR_TIMER, failing_handler},
        {"CheckEvents", {}, ERR_TIMER, failing_handler},
        {"MakeButton", {"1", "5", "0", "0"}, ERR_WRONGUSAGE, nullptr},
        {"MakeButton", {"1", "0", "0", "0", "10", "10", "5"}, ERR_TABEXPECTED, nullptr},
        {"MakeButton", {"1", "0", "0", "0", "10", "10"}, ERR_BGPICBUTTON, no_display},
        {"DeleteButton", {"9"}, ERR_FINDBUTTON, nullptr},
        {"EnableButton", {"9"}, ERR_FINDBUTTON, nullptr},
        {"DisableButton", {"9"}, ERR_FINDBUTTON, nullptr},
        {"DumpButtons", {}, ERR_BGPICBUTTON, no_display},
        {"InstallEventHandler", {"5"}, ERR_TABEXPECTED, nullptr},
        {"SetInterval", {"1", "@fn", "0"}, ERR_WRONGUSAGE, nullptr},
        {"SetInterval", {"1", "5", "100"}, ERR_FUNCEXPECTED, nullptr},
        {"SetTimeout", {"1", "@fn", "-5"}, ERR_WRONGUSAGE, nullptr},
        {"ClearInterval", {"7"}, ERR_FINDINTERVAL, nullptr},
        {"ClearTimeout", {"5"}, ERR_FINDTIMEOUT, nullptr},
        {"ChangeInterval", {"7", "10"}, ERR_FINDINTERVAL, nullptr},
        {"JoyDir", {"-1"}, ERR_NOJOYATPORT, nullptr},
        {"JoyFire", {"0", "33"}, ERR_WRONGUSAGE, nullptr},
        {"CreatePort", {"\"" + kLongName + "\""}, ERR_WRONGUSAGE, nullptr},
        {"CreatePort", {"\"mine\""}, ERR_CREATEPORT, nullptr},
        {"SendMessage", {"\"other\"", "\"open now\""}, ERR_WRONGUSAGE, nullptr},
        {"SendMessage", {"\"other\"", "\"open\""}, ERR_FINDPORT, nullptr},
        {"ShowKeyboard", {}, ERR_UNSUPPORTEDFEAT, nullptr},
        {"HideKeyboard", {}, ERR_UNSUPPORTEDFEAT, nullptr},
        {"RunCallback", {"5"}, ERR_FUNCEXPECTED, nullptr},
    };
    auto reset = [&] {
        host_flags.modal_forbidden = 0;
        current_display = d;
        event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
        set_runtime_attrs(L, RT_EXITONERROR, 1, 0);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command + (" code " + std::to_string(c.code)));
        if (c.setup) c.setup();
        qmh::Result r = run(".function main\n" + call_text(c.command, c.args, "CALL_CATCH", 1) +
                            "    RETURN r0, 2, 0\n.end\n");
        EXPECT_EQ(r.values, std::vector<qmh::Value>{N(c.code)}) << r;
        reset();

        if (c.setup) c.setup();
        r = run(".function main\n" + call_text("ExitOnError", {"0"}, "CALL", 0) +
                call_text(c.command, c.args, "CALL", 2) +
                "    GLOBAL_GET r2, \"getlasterror\"\n    CALL r2, 1, 2\n    RETURN r0, 4, 0\n.end\n");
        EXPECT_EQ(r.values, (std::vector<qmh::Value>{NIL, NIL, N(c.code)})) << r;
        reset();
    }

    // the commands that cannot fail on their own (argument errors raise, as everywhere; CreateKeyDown
    // and ModifyKeyDown fail only out of memory, CountJoysticks only when the joystick service does)
    const std::set<std::string> none = {
        "IsLeftMouse",       "IsRightMouse",    "IsMidMouse",        "MouseX",        "MouseY",
        "BreakWhileMouseOn", "SetEventTimeout", "GetEventCode",      "LeftMouseQuit", "EscapeQuit",
        "CtrlCQuit",         "EnableEvent",     "DisableEvent",      "RemoveButton",  "RemoveKeyDown",
        "ModifyButton",      "ModifyKeyDown",   "CreateButton",      "CreateKeyDown", "FreeEventCache",
        "ClearEvents",       "ResetKeyStates",  "BreakEventHandler", "CountJoysticks"};
    for (const qmCommandEntry *c = event_commands; c->name; ++c) {
        const bool tried = std::any_of(cases.begin(), cases.end(),
                                       [&](const Case &k) { return std::string(k.command) == c->name; });
        EXPECT_TRUE(tried || none.count(c->name)) << c->name << " has no failing case";
    }
}

// A handler runs as a callback: its failing command ends it at once, the command that dispatched
// returns the error, and only then, at the top level, the error function sees it, once. The event
// queued behind stays for the next pass.
TEST_F(EventErrors, AHandlersFailureReachesTheErrorFunctionOnceAtTheTop) {
    engine.set_global("e_calls", N(0));
    const qmh::Result r = run(R"(
.function main
    .source "@game"
    .line 1
    GLOBAL_GET  r0, "raiseonerror"
    MAKECLOSURE r1, onerror
    CALL        r0, 2, 1
    .line 2
    GLOBAL_GET  r0, "runcallback"
    MAKECLOSURE r1, failing
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "runcallback"
    MAKECLOSURE r1, second
    CALL        r0, 2, 1
    .line 3
    GLOBAL_GET  r0, "checkevents"
    CALL        r0, 1, 1
    .line 4
    GLOBAL_GET  r0, "second_ran"
    GLOBAL_SET  r0, "second_before"
    GLOBAL_GET  r0, "checkevents"
    CALL        r0, 1, 1
    RETURN      r0, 1, 0

    .function onerror
        .params 4
        .line 20
        GLOBAL_SET r0, "e_code"
        GLOBAL_SET r2, "e_function"
        GLOBAL_SET r3, "e_line"
        GLOBAL_GET r0, "e_calls"
        ADD        r0, r0, 1
        GLOBAL_SET r0, "e_calls"
        GLOBAL_GET r0, "nesting"
        CALL       r0, 1, 2
        GLOBAL_SET r0, "e_nesting"
        RETURN     r0, 1, 0
    .end
    .function failing
        .line 10
        GLOBAL_GET r0, "cleartimeout"
        LOADCONST  r1, 5
        CALL       r0, 2, 1
        .line 11
        LOADCONST  r0, 1
        GLOBAL_SET r0, "handler_went_on"
        RETURN     r0, 1, 0
    .end
    .function second
        LOADCONST  r0, 1
        GLOBAL_SET r0, "second_ran"
        RETURN     r0, 1, 0
    .end
.end
)");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(engine.global("e_calls"), N(1));
    EXPECT_EQ(engine.global("e_code"), N(ERR_FINDTIMEOUT));
    // the context is the handler's: the command that failed there and the handler's line
    EXPECT_EQ(engine.global("e_function"), S("ClearTimeout"));
    EXPECT_EQ(engine.global("e_line"), N(110));
    EXPECT_EQ(engine.global("e_nesting"), N(1)) << "only the error function's own nesting";
    EXPECT_EQ(engine.global("handler_went_on"), NIL);
    EXPECT_EQ(engine.global("second_before"), NIL);
    EXPECT_EQ(engine.global("second_ran"), N(1));
    EXPECT_EQ(runtime_attrs.callback_nesting, 0);
}

// WaitEvent inside a handler that WaitEvent runs gives 1055 to its caller; the outer one completes
// with the handled event, whose table reports id 0 for a callback request.
TEST_F(EventErrors, NestedWaitEventFailsAndTheOuterCompletes) {
    const qmh::Result r = run(R"(
.function main
    GLOBAL_GET  r0, "runcallback"
    MAKECLOSURE r1, handler
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "waitevent"
    CALL        r0, 1, 2
    INDEX_GET   r1, r0, "action"
    INDEX_GET   r2, r0, "id"
    INDEX_GET   r3, r0, "triggered"
    RETURN      r1, 4, 0

    .function handler
        GLOBAL_GET r0, "waitevent"
        CALL_CATCH r0, 1, 2
        GLOBAL_SET r0, "inner_code"
        LOADCONST  r0, 1
        GLOBAL_SET r0, "went_on"
        RETURN     r0, 1, 0
    .end
.end
)");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (std::vector<qmh::Value>{S("RunCallback"), N(0), N(1)}));
    EXPECT_EQ(engine.global("inner_code"), N(ERR_WRONGUSAGE));
    EXPECT_EQ(engine.global("went_on"), N(1));
    // the running flag went with the outer wait: a new WaitEvent serves again
    const qmh::Result again = run(R"(
.function main
    GLOBAL_GET  r0, "runcallback"
    GLOBAL_GET  r1, "fn"
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "waitevent"
    CALL        r0, 1, 2
    INDEX_GET   r1, r0, "triggered"
    RETURN      r1, 2, 0
.end
)");
    EXPECT_EQ(again.values, std::vector<qmh::Value>{N(1)}) << again;
}
