// Hooks and debug records: line hooks on loops, errors and end requests from hooks, the levels and
// names that commands see of their callers, variable names for messages, and short source names.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/api.h"
#include "engine/debug.h"
#include "engine/errcodes.h"
#include "engine_fixture.h"
#include "qmasm/qmasm.h"

namespace {

// Fixture for the hook and debug-record tests: load assembles a script onto the stack, call_top
// runs it, and commands or hooks write what they see into file-level variables that the test then
// compares.
struct Debug : EngineTest {
    void TearDown() override {
        // The flag belongs to no engine, so closing this one does not reset it. A test that ends
        // its script through a hook would otherwise leave the flag set for the next test's
        // scripts.
        script_end_flag = false;
        EngineTest::TearDown();
    }
    // Assembles the text form and pushes the main function.
    void load(const char *text) {
        std::string err;
        // An empty chunk is the assembler's failure signal, with the reason in err. The ASSERT
        // macros return from a void function, which is why load gives no code back.
        const std::string chunk = qmasm::assemble(text, &err);
        ASSERT_FALSE(chunk.empty()) << err;
        ASSERT_EQ(qmasm::load(L, chunk), 0);
    }
    // Calls the function on the stack top without arguments; 0 or the code that stopped it.
    int call_top() {
        int code = 0;
        // A failure can arrive in two ways: vm_call returns a code, or an error unwinds past it
        // into run. After an unwind code is still 0, so the value from run has to win.
        int thrown = run([&] { code = vm_call(L, 0, 0); });
        return thrown ? thrown : code;
    }
    int run_script(const char *text) {
        load(text);
        return call_top();
    }
    void set_global_command(const char *name, qmCommandFunc fn) {
        // The field setter takes the name below the value on the stack, so the name is pushed
        // first.
        vm_push_string(L, name);
        vm_push_command(L, fn, 0);
        vm_set_field(L, VM_GLOBALS_INDEX);
    }
};

// --- line hooks ---

const char *const kLoop = R"(
.function main
    .source "@loop.qm"
    .regs 2 ; the test's A operand must name a register too
    .line 1
    LOADNUM r0, 0, 0
    .line 2
loop:
    ADD     r0, r0, 1
    TESTLT  1, r0, 10
    JUMP    loop
    .line 3
    RETURN  r0, 1, 0
.end
)";

// What logging_hook recorded, and what it should do on the way. fail_at and end_at count calls
// from 1, so their default of 0 matches no call and leaves the hook a plain recorder.
struct HookLog {
    std::vector<int> events, lines;
    int fail_at = 0; // report 1055 (wrong usage) on this call (1-based)
    int end_at = 0;  // set the end flag on this call
    int depth = 0, max_depth = 0;
    bool call_script = false;
};
// The hook gets no user pointer, so its log is at file level. Tests assign {} before use, which
// clears the records, the triggers and the depth.
HookLog hook_log;

// Records the event first and derives the call number from the log's size, so the first call is n
// = 1. Then it applies whichever triggers match: an error code through the out parameter, the end
// flag, or a nested script call. depth rises on entry and falls on exit, so a max_depth above 1
// would show that the hook was entered while it was already running.
void logging_hook(qmVmState *L, qmDebugInfo *ar, int *error) {
    HookLog &h = hook_log;
    h.events.push_back(ar->event);
    h.lines.push_back(ar->current_line);
    if (++h.depth > h.max_depth) h.max_depth = h.depth;
    const int n = int(h.events.size());
    if (n == h.fail_at) *error = 1055;
    if (n == h.end_at) script_end_flag = true;
    if (h.call_script && n == 1) {
        // a script function run from inside the hook must not re-enter it
        vm_push_string(L, "helper");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_call(L, 0, 0);
    }
    h.depth--;
}

TEST_F(Debug, LineHookFiresOncePerIterationOfAOneLineLoop) {
    hook_log = {};
    vm_set_hook(L, logging_hook, VM_MASK_LINE, 0);
    ASSERT_EQ(run_script(kLoop), 0);
    // the first instruction only starts tracing; each backward jump re-enters line 2
    std::vector<int> want(10, 2);
    want.push_back(3);
    EXPECT_EQ(hook_log.lines, want);
    for (int e : hook_log.events)
        EXPECT_EQ(e, VM_HOOK_LINE);
}

TEST_F(Debug, HookErrorStopsTheScriptAtThatLine) {
    hook_log = {};
    hook_log.fail_at = 4;
    vm_set_hook(L, logging_hook, VM_MASK_LINE, 0);
    EXPECT_EQ(run_script(kLoop), 1055);
    EXPECT_EQ(hook_log.events.size(), 4u); // nothing ran after the failing hook
    EXPECT_EQ(vm_error_line, 2);
    // Hooks are switched on again even though the script was stopped from inside one.
    EXPECT_EQ(L->hook_allowed, 1);
}

// The hook reports no error here; it only sets the end flag. That no third event is logged shows
// the flag was noticed before the loop could enter its line again.
TEST_F(Debug, EndFlagSeenAfterAHookAborts) {
    hook_log = {};
    hook_log.end_at = 2;
    vm_set_hook(L, logging_hook, VM_MASK_LINE, 0);
    EXPECT_EQ(run_script(kLoop), ERR_USERABORT);
    EXPECT_EQ(hook_log.events.size(), 2u);
}

TEST_F(Debug, HooksAreOffWhileAHookRuns) {
    hook_log = {};
    hook_log.call_script = true;
    load(R"(
.function helper
    .line 7
    LOADNUM r0, 1, 0
    LOADNUM r0, 2, 0
    .line 8
    RETURN  r0, 1, 0
.end
)");
    vm_push_string(L, "helper");
    // load left the function on top, so the name goes in beneath it to give the name, value order
    // that the field setter needs.
    vm_insert(L, -2);
    vm_set_field(L, VM_GLOBALS_INDEX);
    vm_set_hook(L, logging_hook, VM_MASK_LINE, 0);
    ASSERT_EQ(run_script(kLoop), 0);
    EXPECT_EQ(hook_log.max_depth, 1);
    EXPECT_EQ(hook_log.lines.size(), 11u); // the helper's lines were not traced
}

// --- attention hooks ---

// A loop over lines 2 and 3 for ever; "ask" on line 2 asks for attention when the test says so.
const char *const kAskLoop = R"(
.function main
    .source "@ask.qm"
    .line 1
    LOADNUM    r0, 0, 0
top:
    .line 2
    GLOBAL_GET r1, "ask"
    CALL       r1, 1, 1
    .line 3
    ADD        r0, r0, 1
    TESTLT     1, r0, 6
    JUMP       top
    .line 4
    RETURN     r0, 1, 0
.end
)";

int asks_left = 0;
// Asks exactly once, on the call that brings asks_left from 1 to 0. With asks_left at 0 it never
// asks, which makes it the quiet counterpart of ask_every_time.
int ask_for_attention(qmVmState *) {
    if (asks_left > 0 && --asks_left == 0) vm_request_attention();
    return 0;
}
// Written by the thread running the script and polled by the asking thread, hence atomic. At file
// level, the lambdas can use it without a capture.
std::atomic<bool> loop_started{false};
int ask_every_time(qmVmState *) {
    vm_request_attention();
    return 0;
}

TEST_F(Debug, AttentionHookRunsOnlyWhenAskedAtTheNextInstruction) {
    set_global_command("ask", ask_for_attention);
    hook_log = {};
    asks_left = 3; // the third call asks
    vm_set_hook(L, logging_hook, VM_MASK_ATTENTION, 0);
    ASSERT_EQ(run_script(kAskLoop), 0);
    EXPECT_EQ(hook_log.lines, std::vector<int>{3}); // once, right after the command returned
    EXPECT_EQ(hook_log.events, std::vector<int>{VM_HOOK_LINE});
    EXPECT_EQ(vm_attention.load(), 0);
}

// The script has no way out of its loop. The request makes the hook run, the hook's first call
// sets the end flag, and the flag ends the script.
TEST_F(Debug, AttentionFromAnotherThreadStopsAnEndlessLoop) {
    hook_log = {};
    hook_log.end_at = 1;
    vm_set_hook(L, logging_hook, VM_MASK_ATTENTION, 0);
    // the request comes once the loop runs (the command is on the loop's line), however long the
    // script took to start
    loop_started = false;
    set_global_command("started", [](qmVmState *) {
        loop_started = true;
        return 0;
    });
    std::thread asker([] {
        // The wait is limited to 10,000 sleeps of a millisecond, so the thread finishes and can be
        // joined even if the command never ran.
        for (int i = 0; i < 10000 && !loop_started; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        vm_request_attention();
    });
    const int code = run_script(R"(
.function main
    .line 1
    LOADNUM r0, 0, 0
top:
    .line 2
    GLOBAL_GET r1, "started"
    CALL       r1, 1, 1
    ADD     r0, r0, 1
    JUMP    top
    RETURN  r0, 1, 0
.end
)");
    // Joined before the checks, so the thread is finished whatever they find.
    asker.join();
    EXPECT_EQ(code, ERR_USERABORT);
    EXPECT_EQ(hook_log.lines, std::vector<int>{2});
}

// With no hook to serve them, requests must neither stop the script nor stay pending: the run
// returns 0 and the count ends at 0.
TEST_F(Debug, StateWithoutAttentionHookLetsTheRequestGo) {
    set_global_command("ask", ask_every_time);
    vm_request_attention(); // also before anything ran
    ASSERT_EQ(run_script(kAskLoop), 0);
    EXPECT_EQ(vm_attention.load(), 0);
}

// A debugger's line hook sees the same lines whether or not attention is asked for all the while.
TEST_F(Debug, RequestsLeaveTheExactLineHookAsItWas) {
    std::vector<int> lines[2];
    for (int asking = 0; asking < 2; asking++) {
        set_global_command("ask", asking ? ask_every_time : ask_for_attention);
        asks_left = 0;
        hook_log = {};
        vm_set_hook(L, logging_hook, VM_MASK_LINE, 0);
        ASSERT_EQ(run_script(kAskLoop), 0);
        lines[asking] = hook_log.lines;
    }
    EXPECT_EQ(lines[1], lines[0]);
    // every iteration enters line 2 (the jump back) and line 3
    const std::vector<int> want = {2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 4};
    EXPECT_EQ(lines[0], want);
}

// A hook needs both a function and a mask. Giving only one still returns 1 but leaves no hook, and
// the loop then logs nothing.
TEST_F(Debug, SetHookWithoutFunctionOrMaskRemovesIt) {
    EXPECT_EQ(vm_set_hook(L, logging_hook, 0, 5), 1);
    EXPECT_EQ(L->hook, nullptr);
    EXPECT_EQ(vm_set_hook(L, nullptr, VM_MASK_LINE, 0), 1);
    EXPECT_EQ(L->hook_mask, 0);
    hook_log = {};
    ASSERT_EQ(run_script(kLoop), 0);
    EXPECT_TRUE(hook_log.events.empty());
}

int noop_command(qmVmState *) {
    return 0;
}

TEST_F(Debug, CallAndReturnEventsOfACommand) {
    hook_log = {};
    set_global_command("noop", noop_command);
    vm_set_hook(L, logging_hook, VM_MASK_CALL | VM_MASK_RETURN, 0);
    ASSERT_EQ(run_script(R"(
.function main
    GLOBAL_GET r0, "noop"
    CALL       r0, 1, 1
    RETURN     r0, 1, 0
.end
)"),
              0);
    // The events nest: main is entered, noop is entered, noop returns, main returns.
    const std::vector<int> want{VM_HOOK_CALL, VM_HOOK_CALL, VM_HOOK_RETURN, VM_HOOK_RETURN};
    EXPECT_EQ(hook_log.events, want);
}

// --- levels, names and descriptions seen from a command ---

struct Seen {
    // Holds copies of the strings, so the results can be compared after probe's debug records and
    // the script's frames are gone.
    std::string name, kind, what, source, short_source;
    int line = 0, caller_line = 0, line_defined = 0;
    bool named = false;
};
std::vector<Seen> seen;

// Level 0 is the command itself and level 1 its caller. A command called straight from native code
// has no level 1, so the caller fields keep their zeros. A missing name is stored as an empty
// string, with named telling the two apart.
int probe(qmVmState *L) {
    Seen s;
    qmDebugInfo ar{};
    if (!vm_get_stack_level(L, 0, &ar) || !vm_get_info(L, "nSl", &ar)) return 1055;
    s.named = ar.name != nullptr;
    s.name = ar.name ? ar.name : "";
    s.kind = ar.name_kind;
    s.what = ar.what;
    s.source = ar.source;
    s.line = ar.current_line;
    qmDebugInfo up{};
    if (vm_get_stack_level(L, 1, &up) && vm_get_info(L, "lS", &up)) {
        s.caller_line = up.current_line;
        s.short_source = up.short_source;
        s.line_defined = up.line_defined;
    }
    seen.push_back(s);
    return 0;
}

TEST_F(Debug, CommandNamesFromTheCallingInstruction) {
    seen.clear();
    set_global_command("probe", probe);
    vm_push_string(L, "tab");
    vm_new_table(L);
    vm_push_string(L, "entry");
    vm_push_command(L, probe, 0);
    // The table lies under the key and the value, at -3. The "tab" name pushed earlier waits below
    // it for the second set, which stores the table as a global.
    vm_set_field(L, -3);
    vm_set_field(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(run_script(R"(
.function main
    .source "@scripts/probe.qm"
    .local a 2 20
    .local fn 3 5
    .line 1
    GLOBAL_GET r0, "probe"
    CALL       r0, 1, 1
    .line 2
    GLOBAL_GET r1, "probe"
    CALL       r1, 1, 1
    .line 3
    GLOBAL_GET r2, "tab"
    INDEX_GET  r3, r2, "entry"
    CALL       r3, 1, 1
    .line 4
    METHOD     r3, r2, "entry"
    CALL       r3, 2, 1
    .line 5
    LOADCONST  r4, "entry"
    INDEX_GET  r3, r2, r4
    CALL       r3, 1, 1
    .line 6
    GLOBAL_GET r1, "probe"
    COPY       r5, r1
    CALL       r5, 1, 1
    RETURN     r0, 1, 0
.end
)"),
              0);
    struct Want {
        const char *name, *kind;
        int line;
    };
    const Want want[] = {{"probe", "global", 1}, {"fn", "local", 2}, {"entry", "field", 3},
                         {"entry", "method", 4}, {"?", "field", 5},  {"probe", "global", 6}};
    ASSERT_EQ(seen.size(), std::size(want));
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].name, want[i].name);
        EXPECT_EQ(seen[i].kind, want[i].kind);
        EXPECT_EQ(seen[i].caller_line, want[i].line);
        EXPECT_EQ(seen[i].what, "C");
        EXPECT_EQ(seen[i].source, "=[C]");
        EXPECT_EQ(seen[i].line, -1);
        EXPECT_EQ(seen[i].short_source, "scripts/probe.qm");
        EXPECT_EQ(seen[i].line_defined, 0);
    }
}

// There is no calling instruction to read a name from, so the name is found through the globals.
// The second push wraps the same native function in a new value, and that value is not the one
// stored in the global, so it stays unnamed.
TEST_F(Debug, CommandCalledFromNativeCodeIsNamedByItsGlobal) {
    seen.clear();
    set_global_command("probe", probe);
    vm_push_string(L, "probe");
    vm_get_field(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(call_top(), 0);
    vm_push_command(L, probe, 0); // reachable through no global
    ASSERT_EQ(call_top(), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "probe");
    EXPECT_EQ(seen[0].kind, "global");
    EXPECT_FALSE(seen[1].named);
    EXPECT_EQ(seen[1].kind, "");
}

std::vector<std::string> level_whats;
std::vector<int> level_lines_defined;

// Walks outwards from the command itself until a level does not exist.
int levels(qmVmState *L) {
    qmDebugInfo ar{};
    for (int level = 0; vm_get_stack_level(L, level, &ar); level++) {
        vm_get_info(L, "S", &ar);
        level_whats.push_back(ar.what);
        level_lines_defined.push_back(ar.line_defined);
    }
    return 0;
}

TEST_F(Debug, StackLevelsCountLostTailCalls) {
    level_whats.clear();
    level_lines_defined.clear();
    set_global_command("levels", levels);
    ASSERT_EQ(run_script(R"(
.function main
    MAKECLOSURE r0, f
    CALL        r0, 1, 1
    RETURN      r0, 1, 0
    .function f
        .linedefined 5
        MAKECLOSURE r0, g
        CALL_TAIL   r0, 1, 0
        RETURN      r0, 0, 0
        .function g
            .linedefined 10
            GLOBAL_GET r0, "levels"
            CALL       r0, 1, 1
            RETURN     r0, 1, 0
        .end
    .end
.end
)"),
              0);
    // From the inside out: the command, g, the place of f, and main. f was replaced by its tail
    // call, so its level remains only as "tail" with line -1, and its .linedefined of 5 appears
    // nowhere.
    const std::vector<std::string> want{"C", "Quillmere", "tail", "main"};
    EXPECT_EQ(level_whats, want);
    const std::vector<int> lines{-1, 10, -1, 0};
    EXPECT_EQ(level_lines_defined, lines);
}

TEST_F(Debug, InfoOfTheFunctionOnTheStackTop) {
    load(R"(
.function main
    .source "=console"
    .upvalues 0
    RETURN r0, 1, 0
.end
)");
    const int top = vm_get_top(L);
    qmDebugInfo ar{};
    // With ">" the function is taken from the stack top instead of from a frame. The call goes
    // through run because a value that is not a function raises an error, as the last check here
    // shows.
    ASSERT_EQ(run([&] { EXPECT_EQ(vm_get_info(L, ">Su", &ar), 1); }), 0);
    EXPECT_EQ(vm_get_top(L), top - 1); // popped
    EXPECT_STREQ(ar.what, "main");
    EXPECT_STREQ(ar.short_source, "console");
    EXPECT_EQ(ar.nupvalues, 0);

    vm_push_command(L, noop_command, 0);
    ASSERT_EQ(run([&] { EXPECT_EQ(vm_get_info(L, ">fSx", &ar), 0); }), 0); // x unknown, f still served
    EXPECT_EQ(vm_get_top(L), top);                                         // pushed back by "f"
    EXPECT_STREQ(ar.what, "C");
    EXPECT_EQ(vm_to_command(L, -1), noop_command);

    vm_push_number(L, 3);
    EXPECT_EQ(run([&] { vm_get_info(L, ">S", &ar); }), ERR_FUNCEXPECTED);
}

TEST_F(Debug, NoLevelsOutsideAnyFunction) {
    qmDebugInfo ar{};
    EXPECT_EQ(vm_get_stack_level(L, 0, &ar), 0);
    EXPECT_EQ(vm_get_stack_level(L, -1, &ar), 0);
    ar.frame_index = 7; // names no active frame
    EXPECT_EQ(vm_get_info(L, "Sl", &ar), 0);
}

// --- variable names without running anything ---

TEST_F(Debug, VariableNamesBySymbolicExecution) {
    load(R"(
.function main
    .local x 0 2
    LOADNUM    r0, 1, 0
    GLOBAL_GET r1, "g"
    COPY       r2, r1
    INDEX_GET  r3, r1, "fld"
    INDEX_GET  r4, r1, r0
    METHOD     r5, r1, "meth"
    COPY       r1, r7
    LOADNUM    r8, 0, 0
    RETURN     r0, 1, 0
.end
)");
    // The function is read from the stack top and never called; the names come from its code
    // alone.
    const qmPrototype *p = val_closure(L->top - 1)->proto;
    struct Case {
        int pc, reg;
        const char *name, *kind;
    };
    // For example, r2 at pc 6 was copied from r1 at pc 2, and r1 was loaded from global "g" at pc
    // 1, so it is "g". The COPY at pc 6 then overwrites r1, so from pc 8 the same copy can no
    // longer be traced and has no name.
    const Case cases[] = {
        {1, 0, "x", "local"},     {7, 0, nullptr, nullptr}, // a local only while active
        {6, 2, "g", "global"},    {8, 2, nullptr, nullptr}, // copy, then its source overwritten
        {8, 3, "fld", "field"},   {8, 4, "?", "field"},     // constant and register keys
        {8, 5, "meth", "method"}, {8, 1, nullptr, nullptr}, // copied from a higher register
        {9, 8, nullptr, nullptr}, {0, 1, nullptr, nullptr}, // set by a number load; not yet set
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pc " << c.pc << " r" << c.reg);
        const char *kind = nullptr;
        const char *name = vm_variable_name(p, c.pc, c.reg, &kind);
        if (!c.name) {
            EXPECT_EQ(name, nullptr);
            continue;
        }
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(kind, c.kind);
    }
}

// --- short source names ---

TEST(ShortSource, Forms) {
    // The wanted names are at most 59 characters. The [string "..."] wrapping takes 11 of them, so
    // 48 characters of text just fit, while 49 are cut to 45 plus three dots. A line break forces
    // the dots too, so 48 characters followed by one are also cut to 45. File names keep their end
    // instead: three dots and the last 56 characters.
    const std::string x70(70, 'x'), p70 = "dir/" + std::string(62, 'p') + ".qm";
    const std::string a48(48, 'a'), a49(49, 'a');
    struct Case {
        std::string source, want;
    } cases[] = {
        {"=stdin", "stdin"},
        {"=" + x70, std::string(59, 'x')},
        {"@main.qm", "main.qm"},
        {"@" + p70.substr(0, 59), p70.substr(0, 59)}, // just fits
        {"@" + p70, "..." + p70.substr(p70.size() - 56)},
        {"Print(1)", "[string \"Print(1)\"]"},
        {"first\nsecond", "[string \"first...\"]"},
        {"", "[string \"\"]"},
        {a48, "[string \"" + a48 + "\"]"},
        {a49, "[string \"" + std::string(45, 'a') + "...\"]"},
        {a48 + "\n", "[string \"" + std::string(45, 'a') + "...\"]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        char out[VM_SHORT_SOURCE];
        vm_short_source(out, c.source.c_str(), sizeof out);
        EXPECT_EQ(std::string(out), c.want);
        EXPECT_LT(std::string(out).size(), sizeof out);
    }
    // tiny buffers are never overrun
    for (const char *s : {"=abcdef", "@abcdef", "abcdef"}) {
        // Five bytes cannot hold even the wrapping of the string form. Only the length is checked,
        // which also requires the terminator to lie inside the buffer.
        char small[5];
        vm_short_source(small, s, sizeof small);
        EXPECT_LT(std::string(small).size(), sizeof small);
    }
}

} // namespace
