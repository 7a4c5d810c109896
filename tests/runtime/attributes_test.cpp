// Runtime attributes (the runtime's own tags and the callback lists), plug-in hooks of every kind with
// disabling, suspending and removal, and calls of global script functions by name.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/api.h"
#include "engine/engine_fixture.h"
#include "engine/vm.h"
#include "qmasm/qmasm.h"
#include "runtime/attributes.h"
#include "runtime/command.h"

namespace {

// The attributes are global state shared by the tests of this program, so they are reset before
// and after each one. The engine comes up before the first reset and goes down after the last.
struct RuntimeAttributes : EngineTest {
    void SetUp() override {
        EngineTest::SetUp();
        attributes_reset();
    }
    void TearDown() override {
        attributes_reset();
        EngineTest::TearDown();
    }
    int get(int tag) {
        // An out variable is left alone when a tag is not served, so this unlikely start value
        // makes such a tag fail the comparison instead of passing as 0.
        int v = -12345;
        get_runtime_attrs(L, tag, &v, 0);
        return v;
    }
};

// --- the runtime's own tags ---

TEST_F(RuntimeAttributes, StartValues) {
    EXPECT_EQ(get(RT_QUIET), 0);
    EXPECT_EQ(get(RT_DECLARING), 0);
    EXPECT_EQ(get(RT_CALLBACK_NESTING), 0);
    EXPECT_EQ(get(RT_EXITONERROR), 1);
    // Read from the structure itself, because the runtime does not answer a query for this tag.
    EXPECT_EQ(runtime_attrs.error_positions, 0);
}

TEST_F(RuntimeAttributes, OwnTagsSetAndGet) {
    struct Case {
        int tag, value, expected;
    };
    // RT_DECLARING keeps the 7 as given and is not reduced to 1. RT_EXITONERROR ends at 1, its
    // start value.
    const Case cases[] = {
        {RT_QUIET, 1, 1},       {RT_QUIET, 0, 0},       {RT_DECLARING, 7, 7},
        {RT_EXITONERROR, 0, 0}, {RT_EXITONERROR, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag << " value " << c.value);
        EXPECT_EQ(set_runtime_attrs(L, c.tag, c.value, 0), 1);
        EXPECT_EQ(get(c.tag), c.expected);
        // the interpreter's own switch follows
        if (c.tag == RT_EXITONERROR) {
            EXPECT_EQ(vm_exit_on_error, c.expected != 0);
        }
    }
}

// The value gives just the direction: nonzero raises the depth by one whatever its size or sign,
// zero lowers it by one. So 5 gives 1, and then -1 and 1 in one call give 3.
TEST_F(RuntimeAttributes, CallbackNestingCountsOneStepPerSet) {
    EXPECT_EQ(set_runtime_attrs(L, RT_CALLBACK_NESTING, 5, 0), 1);
    EXPECT_EQ(get(RT_CALLBACK_NESTING), 1);
    set_runtime_attrs(L, RT_CALLBACK_NESTING, -1, RT_CALLBACK_NESTING, 1, 0);
    EXPECT_EQ(get(RT_CALLBACK_NESTING), 3);
    for (int expected : {2, 1, 0, 0}) { // an unbalanced lowering stops at 0
        set_runtime_attrs(L, RT_CALLBACK_NESTING, 0, 0);
        EXPECT_EQ(get(RT_CALLBACK_NESTING), expected);
    }
}

TEST_F(RuntimeAttributes, ErrorPositionsIsWriteOnly) {
    EXPECT_EQ(set_runtime_attrs(L, RT_ERROR_POSITIONS, 1, 0), 1);
    EXPECT_EQ(runtime_attrs.error_positions, 1);
    int v = -7;
    // The return value counts the tags answered. With no getter registered it is 0, and v keeps
    // its -7.
    EXPECT_EQ(get_runtime_attrs(L, RT_ERROR_POSITIONS, &v, 0), 0);
    EXPECT_EQ(v, -7);
}

TEST_F(RuntimeAttributes, UnknownTagIsSkippedAndNotCounted) {
    // The list is pairs of tag and value, ended by tag 0. The unknown 999 is skipped together with
    // its 5, so RT_DECLARING after it is still read as a tag, and 2 of the 3 pairs count.
    EXPECT_EQ(set_runtime_attrs(L, RT_QUIET, 1, 999, 5, RT_DECLARING, 1, 0), 2);
    int quiet = 0, unknown = -1, declaring = 0;
    EXPECT_EQ(get_runtime_attrs(L, RT_QUIET, &quiet, 999, &unknown, RT_DECLARING, &declaring, 0), 2);
    EXPECT_EQ(quiet, 1);
    EXPECT_EQ(unknown, -1);
    EXPECT_EQ(declaring, 1);
    EXPECT_EQ(set_runtime_attrs(L, 0), 0);
}

// --- callbacks: the first one that handles a tag wins, in registration order ---

std::vector<std::string> calls;
int mask_mode = 0, alpha = 0;

// Each callback logs the tag before it decides, so the log shows who was asked and not just who
// accepted. Returning 0 passes the tag on to the next callback.
int first_setter(qmVmState *, int tag, int value) {
    calls.push_back("first " + std::to_string(tag));
    if (tag != 4) return 0;
    mask_mode = value;
    return 1;
}
// The added 1000 shows which setter stored a value: a mask_mode of 1001 would mean that this one
// had served tag 4.
int second_setter(qmVmState *, int tag, int value) {
    calls.push_back("second " + std::to_string(tag));
    if (tag != 4 && tag != 6) return 0;
    (tag == 4 ? mask_mode : alpha) = value + 1000;
    return 1;
}
int getter(qmVmState *, int tag, unsigned *out) {
    calls.push_back("get " + std::to_string(tag));
    if (tag == 4 || tag == RT_ERROR_POSITIONS) {
        *out = 44;
        return 1;
    }
    // The out pointer is typed for plain numbers, but the caller may pass a larger record for a
    // tag that agrees on it. Here the record is input and output at once.
    if (tag == 7) { // a query that reads an object reference from the out record
        auto *id = reinterpret_cast<qmidinfo *>(out);
        id->id *= 2;
        return 1;
    }
    return 0;
}

TEST_F(RuntimeAttributes, SettersAreAskedInOrderForTagsTheRuntimeDoesNotServe) {
    calls.clear();
    mask_mode = alpha = 0;
    ASSERT_EQ(add_runtime_attr_setter(first_setter), 0);
    ASSERT_EQ(add_runtime_attr_setter(second_setter), 0);
    // Three of four tags count: 4 by the first setter, 6 by the second and RT_QUIET by the runtime
    // itself, which is why it is missing from the log. Both setters refuse 8.
    EXPECT_EQ(set_runtime_attrs(L, 4, 1, 6, 2, RT_QUIET, 1, 8, 3, 0), 3);
    EXPECT_EQ(mask_mode, 1); // the second setter never saw tag 4
    EXPECT_EQ(alpha, 1002);
    const std::vector<std::string> expected = {"first 4", "first 6", "second 6", "first 8", "second 8"};
    EXPECT_EQ(calls, expected);
}

TEST_F(RuntimeAttributes, GettersAnswerOtherTags) {
    calls.clear();
    ASSERT_EQ(add_runtime_attr_getter(getter), 0);
    int v = 0, e = 0, q = -1;
    // RT_ERROR_POSITIONS, which the runtime does not answer itself, reaches the getter and shows
    // up in the log as "get 22". RT_QUIET is answered without asking the getter.
    EXPECT_EQ(get_runtime_attrs(L, 4, &v, RT_ERROR_POSITIONS, &e, RT_QUIET, &q, 0), 3);
    EXPECT_EQ(v, 44);
    EXPECT_EQ(e, 44);
    EXPECT_EQ(q, 0);
    // The id goes in as 21 and comes back doubled as 42, which shows that the getter received the
    // caller's own record.
    qmidinfo id{21, nullptr};
    EXPECT_EQ(get_runtime_attrs(L, 7, &id, 0), 1);
    EXPECT_EQ(id.id, 42);
    EXPECT_EQ(get_runtime_attrs(L, 9, &v, 0), 0);
    const std::vector<std::string> expected = {"get 4", "get 22", "get 7", "get 9"};
    EXPECT_EQ(calls, expected);
}

// --- hooks ---

struct HookLog {
    std::vector<std::string> entries;
    int pump_result = 0;
};
// The hooks are plain functions and find the running test's log through this pointer. It is valid
// from SetUp to TearDown of PluginHooks, so no hook may run outside that span.
HookLog *hook_log = nullptr;

// Passed to the hooks as their user pointer. The hook functions read it at every run, so it must
// live as long as hooks that use it can be run.
struct Tagged {
    const char *name;
    int result; // for loop and pump hooks
};

int loop_hook(void *user) {
    auto *t = static_cast<Tagged *>(user);
    hook_log->entries.push_back(std::string("loop ") + t->name);
    return t->result;
}
int pump_hook(qmVmState *, void *user) {
    auto *t = static_cast<Tagged *>(user);
    hook_log->entries.push_back(std::string("pump ") + t->name);
    return t->result;
}
void value_hook(int value, void *user) {
    hook_log->entries.push_back(std::string("value ") + static_cast<Tagged *>(user)->name + " " +
                                std::to_string(value));
}
void drop_hook(void *pointer, int value, void *user) {
    hook_log->entries.push_back(std::string("drop ") + static_cast<Tagged *>(user)->name + " " +
                                static_cast<const char *>(pointer) + " " + std::to_string(value));
}

// The overloads accept just the four hook signatures, so a function of another shape does not
// compile. The cast then drops the type, and the kind given to add_hook has to match the real
// signature, since calling through a wrong function type is undefined.
qmHookCallback as_callback(int (*f)(void *)) {
    return reinterpret_cast<qmHookCallback>(f);
}
qmHookCallback as_callback(int (*f)(qmVmState *, void *)) {
    return reinterpret_cast<qmHookCallback>(f);
}
qmHookCallback as_callback(void (*f)(int, void *)) {
    return reinterpret_cast<qmHookCallback>(f);
}
qmHookCallback as_callback(void (*f)(void *, int, void *)) {
    return reinterpret_cast<qmHookCallback>(f);
}

struct PluginHooks : RuntimeAttributes {
    HookLog log;
    void SetUp() override {
        RuntimeAttributes::SetUp();
        hook_log = &log;
    }
    void TearDown() override {
        hook_log = nullptr;
        RuntimeAttributes::TearDown();
    }
    // Picks the callback whose signature belongs to the kind. The default serves both value kinds,
    // and also kinds outside the range, which add_hook is expected to refuse.
    qmHook *add(int kind, Tagged *t, int foreign = 0) {
        switch (kind) {
        case HOOK_KIND_LOOP: return add_hook(kind, as_callback(loop_hook), t, foreign);
        case HOOK_KIND_PUMP: return add_hook(kind, as_callback(pump_hook), t, foreign);
        case HOOK_KIND_DROP: return add_hook(kind, as_callback(drop_hook), t, foreign);
        default: return add_hook(kind, as_callback(value_hook), t, foreign);
        }
    }
    // Hands over the entries and leaves the log empty, so each check sees just what ran since the
    // one before.
    std::vector<std::string> take() { return std::exchange(log.entries, {}); }
};

TEST_F(PluginHooks, EachKindRunsOnlyItsOwnHooksWithItsArguments) {
    Tagged a{"a", 0}, b{"b", 0};
    // All kinds are filled before the first run, so a run that strayed into another kind's hooks
    // would leave extra entries in the log.
    for (int kind = 0; kind < HOOK_KIND_COUNT; kind++) {
        ASSERT_NE(add(kind, &a), nullptr);
        ASSERT_NE(add(kind, &b), nullptr);
    }
    char display[] = "disp";
    struct Case {
        int kind;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {HOOK_KIND_LOOP, {"loop a", "loop b"}},
        {HOOK_KIND_PUMP, {"pump a", "pump b"}},
        {HOOK_KIND_VALUE, {"value a 7", "value b 7"}},
        {HOOK_KIND_LEGACY_TEXT, {"value a 7", "value b 7"}},
        {HOOK_KIND_DROP, {"drop a disp 7", "drop b disp 7"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        // Every run gets the same pointer and value, and each kind passes on its own share: loop
        // and pump hooks neither, value hooks the 7, drop hooks both.
        EXPECT_EQ(run_hooks(L, c.kind, display, 7), 0);
        EXPECT_EQ(take(), c.expected);
    }
    // A kind outside the range runs nothing and gives 0.
    EXPECT_EQ(run_hooks(L, 5, display, 7), 0);
    EXPECT_TRUE(take().empty());
}

TEST_F(PluginHooks, KindOutsideTheRangeIsRefused) {
    Tagged a{"a", 0};
    EXPECT_EQ(add(5, &a), nullptr);
    EXPECT_EQ(add(-1, &a), nullptr);
}

TEST_F(PluginHooks, FirstNonzeroPumpResultStopsTheRun) {
    Tagged a{"a", 0}, b{"b", 1003}, c{"c", 5};
    add(HOOK_KIND_PUMP, &a);
    add(HOOK_KIND_PUMP, &b);
    add(HOOK_KIND_PUMP, &c);
    // The 0 of a lets the run go on, the 1003 of b ends it and becomes the result, and c with its
    // 5 is not called.
    EXPECT_EQ(run_hooks(L, HOOK_KIND_PUMP, nullptr, 0), 1003);
    EXPECT_EQ(take(), (std::vector<std::string>{"pump a", "pump b"}));
    // results of other kinds are ignored
    Tagged d{"d", 9};
    add(HOOK_KIND_LOOP, &d);
    EXPECT_EQ(run_hooks(L, HOOK_KIND_LOOP, nullptr, 0), 0);
}

// Disabling marks one hook, while suspending marks those registered at that moment. A hook must be
// free of both marks to run.
TEST_F(PluginHooks, DisabledAndSuspendedHooksAreSkipped) {
    Tagged a{"a", 0}, b{"b", 0}, c{"c", 0};
    qmHook *ha = add(HOOK_KIND_PUMP, &a);
    add(HOOK_KIND_PUMP, &b);
    EXPECT_EQ(disable_hook(ha, 1), ha);
    run_hooks(L, HOOK_KIND_PUMP, nullptr, 0);
    EXPECT_EQ(take(), (std::vector<std::string>{"pump b"}));

    // a hook added while the others are suspended is not suspended itself
    suspend_hooks(1);
    // At this point a is disabled and suspended and b is suspended, so c runs alone.
    add(HOOK_KIND_PUMP, &c);
    run_hooks(L, HOOK_KIND_PUMP, nullptr, 0);
    EXPECT_EQ(take(), (std::vector<std::string>{"pump c"}));

    suspend_hooks(0);
    // Lifting the suspension does not enable a, which needs this call of its own. All three then
    // run in the order in which they were added.
    disable_hook(ha, 0);
    run_hooks(L, HOOK_KIND_PUMP, nullptr, 0);
    EXPECT_EQ(take(), (std::vector<std::string>{"pump a", "pump b", "pump c"}));
}

TEST_F(PluginHooks, OnlyRegisteredHooksCanBeDisabledOrRemoved) {
    Tagged a{"a", 0};
    // A hook record that was not made by add_hook, so it is not in the list.
    qmHook stranger{};
    EXPECT_EQ(disable_hook(&stranger, 1), nullptr);
    EXPECT_EQ(disable_hook(nullptr, 1), nullptr);
    remove_hook(&stranger); // ignored
    remove_hook(nullptr);
    qmHook *h = add(HOOK_KIND_PUMP, &a);
    remove_hook(h);
    // After its removal a hook counts as unregistered, like the stranger above.
    EXPECT_EQ(disable_hook(h, 1), nullptr);
    run_hooks(L, HOOK_KIND_PUMP, nullptr, 0);
    EXPECT_TRUE(take().empty());
}

// The last argument of add marks a hook as foreign. The 1003 of a would stop the pump run if a
// were called; instead the run gives 0 and goes on to b.
TEST_F(PluginHooks, ForeignHooksGoThroughTheGateWhichCallsNothing) {
    Tagged a{"a", 1003}, b{"b", 0};
    add(HOOK_KIND_PUMP, &a, 1);
    add(HOOK_KIND_PUMP, &b);
    add(HOOK_KIND_VALUE, &a, 1);
    EXPECT_EQ(run_hooks(L, HOOK_KIND_PUMP, nullptr, 0), 0);
    run_hooks(L, HOOK_KIND_VALUE, nullptr, 1);
    EXPECT_EQ(take(), (std::vector<std::string>{"pump b"}));
}

// Hooks that change the list while it runs.
qmHook *self_removing = nullptr;
// remove_self and remove_next are registered with a null user pointer, so they learn their targets
// from these two globals, which the test must set before the run.
qmHook *victim = nullptr;
int remove_self(qmVmState *, void *) {
    hook_log->entries.push_back("remove self");
    remove_hook(self_removing);
    return 0;
}
int remove_next(qmVmState *, void *) {
    hook_log->entries.push_back("remove next");
    remove_hook(victim);
    return 0;
}
int add_another(qmVmState *, void *) {
    hook_log->entries.push_back("add another");
    // Static, because the new hook keeps this pointer after the function has returned.
    static Tagged added{"added", 0};
    add_hook(HOOK_KIND_PUMP, as_callback(pump_hook), &added, 0);
    return 0;
}

TEST_F(PluginHooks, HooksMayRemoveHooksWhileTheyRun) {
    Tagged v{"victim", 0}, z{"z", 0};
    self_removing = add_hook(HOOK_KIND_PUMP, as_callback(remove_self), nullptr, 0);
    add_hook(HOOK_KIND_PUMP, as_callback(remove_next), nullptr, 0);
    victim = add(HOOK_KIND_PUMP, &v);
    add(HOOK_KIND_PUMP, &z);
    // The first hook removes itself and the run still reaches the second, which removes the victim
    // before its turn; z runs after the gap.
    run_hooks(L, HOOK_KIND_PUMP, nullptr, 0);
    EXPECT_EQ(take(), (std::vector<std::string>{"remove self", "remove next", "pump z"}));
    // remove_next now passes a victim that is already gone, which is ignored like other
    // unregistered hooks.
    run_hooks(L, HOOK_KIND_PUMP, nullptr, 0);
    EXPECT_EQ(take(), (std::vector<std::string>{"remove next", "pump z"}));
}

TEST_F(PluginHooks, HooksAddedDuringARunWaitForTheNext) {
    add_hook(HOOK_KIND_PUMP, as_callback(add_another), nullptr, 0);
    run_hooks(L, HOOK_KIND_PUMP, nullptr, 0);
    EXPECT_EQ(take(), (std::vector<std::string>{"add another"}));
    // The hook added by the first run takes its turn now. This run adds one more, which again has
    // to wait, so "pump added" appears once and not twice.
    run_hooks(L, HOOK_KIND_PUMP, nullptr, 0);
    EXPECT_EQ(take(), (std::vector<std::string>{"add another", "pump added"}));
}

// --- call_script_function ---

std::vector<std::string> received;

// Clears the list first, so it holds the arguments of the latest call alone. Numbers go through
// int64_t to be printed without decimals, and a light userdata must point to a C string because it
// is read as one. The 99 is the single result.
int record_args(qmVmState *L) {
    received.clear();
    for (int i = 1; i <= vm_get_top(L); i++) {
        switch (vm_type(L, i)) {
        case QM_TNIL: received.push_back("nil"); break;
        case QM_TNUMBER: received.push_back("n " + std::to_string(int64_t(vm_to_number(L, i)))); break;
        case QM_TSTRING: received.push_back(std::string("s ") + vm_to_string(L, i)); break;
        case QM_TLIGHTUSERDATA:
            received.push_back("p " + std::string(static_cast<char *>(vm_to_userdata(L, i))));
            break;
        default: received.push_back("?"); break;
        }
    }
    vm_push_number(L, 99);
    return 1;
}

// Here the returned number is an error code and not a count of results.
int fail_1055(qmVmState *) {
    return 1055;
}

struct ScriptCalls : RuntimeAttributes {
    void set_global_command(const char *name, qmCommandFunc fn) {
        vm_push_string(L, name);
        vm_push_command(L, fn, 0);
        vm_set_field(L, VM_GLOBALS_INDEX);
    }
    // A failed assertion leaves just this helper, and the test that called it goes on. The name is
    // pushed before the function is loaded, because vm_set_field takes the key below the value.
    void set_global_script(const char *name, const char *text) {
        std::string err;
        const std::string chunk = qmasm::assemble(text, &err);
        ASSERT_FALSE(chunk.empty()) << err;
        vm_push_string(L, name);
        ASSERT_EQ(qmasm::load(L, chunk), 0);
        vm_set_field(L, VM_GLOBALS_INDEX);
    }
};

TEST_F(ScriptCalls, NameIsLowerCasedAndArgumentsKeepTheirTypes) {
    // Stored in lower case, since that is the form in which "OnFrame" is looked up.
    set_global_command("onframe", record_args);
    char text[] = "ptr";
    qmidinfo numbered{12, nullptr}, handled{0, text};
    int code = -1;
    ASSERT_EQ(run([&] {
                  // After the name come the number of results wanted and the number of arguments,
                  // then a type and a value for each argument; SCRIPT_ARG_NIL has no value. The
                  // unsigned 4000000000 lies above the signed 32-bit range and must not turn
                  // negative. An id with a null pointer arrives as its number 12, and one with a
                  // pointer arrives as that pointer.
                  code = call_script_function(L, "OnFrame", 1, 7, SCRIPT_ARG_INT, -5, SCRIPT_ARG_UINT,
                                              4000000000u, SCRIPT_ARG_STRING, "abc", SCRIPT_ARG_NIL,
                                              SCRIPT_ARG_POINTER, text, SCRIPT_ARG_ID, &numbered,
                                              SCRIPT_ARG_ID, &handled);
              }),
              0);
    EXPECT_EQ(code, 0);
    const std::vector<std::string> expected = {"n -5",  "n 4000000000", "s abc", "nil",
                                               "p ptr", "n 12",         "p ptr"};
    EXPECT_EQ(received, expected);
    ASSERT_EQ(vm_get_top(L), 1); // the result stays
    EXPECT_EQ(vm_to_number(L, -1), 99);
}

TEST_F(ScriptCalls, ResultCountsOfAScriptFunction) {
    // For 3 and 4 the function returns two values, the sum 7 and the product 12.
    set_global_script("sumprod", R"(
.function f
    .params 2
    ADD     r2, r0, r1
    MUL     r3, r0, r1
    RETURN  r2, 3, 0
.end
)");
    struct Case {
        int results;
        std::vector<double> expected;
    };
    // A count of -1 keeps every result, 1 drops the product and 0 drops both. A count of 3 pads
    // with nil, which the loop below records as -1.
    const Case cases[] = {{-1, {7, 12}}, {1, {7}}, {0, {}}, {3, {7, 12, -1}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.results);
        // Results stay on the stack after a call, so those of the previous round have to go before
        // this round's are counted.
        vm_set_top(L, 0);
        int code = -1;
        ASSERT_EQ(run([&] {
                      code = call_script_function(L, "SumProd", c.results, 2, SCRIPT_ARG_INT, 3,
                                                  SCRIPT_ARG_INT, 4);
                  }),
                  0);
        EXPECT_EQ(code, 0);
        std::vector<double> got;
        for (int i = 1; i <= vm_get_top(L); i++)
            got.push_back(vm_type(L, i) == QM_TNIL ? -1 : vm_to_number(L, i));
        EXPECT_EQ(got, c.expected);
    }
}

// There are two ways to fail. An error code returned by a command comes back through code while
// run reports 0; an error raised by the engine skips the assignment and comes out of run itself.
TEST_F(ScriptCalls, ErrorsOfCommandsAreReturnedAndOthersRaised) {
    set_global_command("failing", fail_1055);
    int code = -1;
    ASSERT_EQ(run([&] { code = call_script_function(L, "failing", 0, 0); }), 0);
    EXPECT_EQ(code, 1055);
    // a global that is no function fails in the engine with its own error
    EXPECT_EQ(run([&] { call_script_function(L, "nosuchfunction", 0, 0); }), 1133);
}

TEST_F(ScriptCalls, NullStateAndLongNames) {
    // Without a state the call does nothing and gives 0, even though an argument is passed.
    EXPECT_EQ(call_script_function(nullptr, "onframe", 0, 1, SCRIPT_ARG_INT, 1), 0);
    const std::string stored(63, 'x');
    set_global_command(stored.c_str(), record_args);
    // The 67 characters are cut to the first 63 and lower-cased, which gives exactly the stored
    // name of 63 x; the YYYY plays no part in the lookup.
    const std::string longer = std::string(63, 'X') + "YYYY"; // only 63 bytes of the name count
    int code = -1;
    ASSERT_EQ(run([&] { code = call_script_function(L, longer.c_str(), 0, 1, SCRIPT_ARG_STRING, "hit"); }),
              0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(received, (std::vector<std::string>{"s hit"}));
}

} // namespace
