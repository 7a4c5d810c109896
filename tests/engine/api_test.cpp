// The stack interface: index rules and "no value", the checks that raise 1135 (and stay on after an
// error), conversions, moving values within a frame, pseudo-indices, tables, metatables, upvalues.
#include <functional>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine_fixture.h"
#include "qmasm/qmasm.h"

namespace {

// A command is a bare function pointer and cannot carry a capturing lambda, so the body to run is
// passed through this pointer. It points at a parameter of command() and is valid only while that
// call runs. There is one slot, so a body that itself used command() would replace it.
const std::function<void(qmVmState *)> *command_body = nullptr;

int trampoline(qmVmState *L) {
    (*command_body)(L);
    // The return value is the number of results, so whatever the body leaves on its stack is not
    // handed back.
    return 0;
}

// Serves as the __eq handler in the Comparisons test. It does not go through command_body, so it
// can be called from at_base.
int return_true(qmVmState *L) {
    vm_push_boolean(L, 1);
    return 1;
}

struct Api : EngineTest {
    // Runs body as a command called through a protected call with the arguments that push_args
    // pushes and the upvalues that push_upvalues pushes. Returns the protected call's code.
    int command(
        const std::function<void()> &push_args, const std::function<void(qmVmState *)> &body,
        const std::function<void()> &push_upvalues = [] {}) {
        command_body = &body;
        // Stays -1 if an error unwinds before the protected call returns, so a failed setup cannot
        // pass for a body that ended normally with 0.
        int code = -1;
        EXPECT_EQ(run([&] {
                      // The upvalue count is the growth of the stack during push_upvalues, so
                      // callers never state it. With the default empty function it is 0.
                      const int first = vm_get_top(L);
                      push_upvalues();
                      vm_push_command(L, trampoline, vm_get_top(L) - first);
                      // Measured after the closure is pushed, which takes the upvalues off the
                      // stack, so that only what push_args adds counts as arguments.
                      const int before = vm_get_top(L);
                      push_args();
                      // An error raised by the body ends here and becomes the code, which is why
                      // the surrounding run() must itself report 0 even in tests that expect an
                      // error.
                      code = vm_protected_call(L, vm_get_top(L) - before, 0, 0);
                  }),
                  0);
        return code;
    }
    // Runs fn in frame 0 with an empty frame; returns the code that unwound it.
    int at_base(const std::function<void()> &fn) {
        // The frame is emptied by hand because an earlier call that ended in an error can leave
        // values behind. Every fn may therefore count its indices from 1.
        L->top = L->base;
        return run(fn);
    }
    // The whole frame from index 1 up, with nil shown as -1. Tests that use it must not push -1
    // themselves, or the two could not be told apart.
    std::vector<double> numbers() {
        std::vector<double> v;
        for (int i = 1; i <= vm_get_top(L); i++)
            v.push_back(vm_type(L, i) == QM_TNIL ? -1 : vm_to_number(L, i));
        return v;
    }
    // Builds a chunk whose only instruction is a return; just its upvalues matter. Pass names to
    // declare named upvalues with a count of -1, or a count of 0 or more with no names to get
    // upvalues that have none.
    std::string chunk(int upvalues, std::vector<std::string> names) {
        qmasm::FunctionBuilder fb;
        for (const auto &n : names)
            fb.upvalue(n);
        if (upvalues >= 0) fb.upvalues(upvalues);
        fb.abc(VM_RETURN, 0, 1, 0);
        qmasm::Function f;
        std::string err;
        EXPECT_TRUE(fb.finish(&f, &err)) << err;
        std::string c = qmasm::to_chunk(f, &err);
        EXPECT_FALSE(c.empty()) << err;
        return c;
    }
};

TEST_F(Api, IndexRulesInACommand) {
    // The body sees nil, 5 and "x" at indices 1 to 3, and true and 7 as its upvalues 1 and 2.
    const int code = command(
        [&] {
            vm_push_nil(L);
            vm_push_number(L, 5);
            vm_push_string(L, "x");
        },
        [&](qmVmState *S) {
            EXPECT_EQ(vm_get_top(S), 3);
            // With three values, -3 is index 1 (3 - 3 + 1). Indices 4 and 5 lie above the top but
            // within the frame's room, so they read as type -1 instead of raising, and so does
            // upvalue 3 of a command that has two.
            const std::pair<int, int> types[] = {
                {1, QM_TNIL},
                {2, QM_TNUMBER},
                {3, QM_TSTRING},
                {4, -1},
                {5, -1},
                {-1, QM_TSTRING},
                {-3, QM_TNIL},
                {VM_REGISTRY_INDEX, QM_TTABLE},
                {VM_GLOBALS_INDEX, QM_TTABLE},
                {vm_upvalue_index(1), QM_TBOOLEAN},
                {vm_upvalue_index(2), QM_TNUMBER},
                {vm_upvalue_index(3), -1},
            };
            for (auto [idx, type] : types)
                EXPECT_EQ(vm_type(S, idx), type) << idx;
            // readers give their neutral results for "no value"
            EXPECT_EQ(vm_to_number(S, 5), 0);
            EXPECT_EQ(vm_to_string(S, 5), nullptr);
            EXPECT_EQ(vm_to_boolean(S, 5), 0);
            EXPECT_EQ(vm_to_userdata(S, 5), nullptr);
            EXPECT_EQ(vm_string_length(S, 5), 0u);
            EXPECT_EQ(vm_is_number(S, 5), 0);
            // Index 1 holds nil, so this shows that "no value" is not equal even to nil.
            EXPECT_EQ(vm_direct_equal(S, 1, 5), 0);
            EXPECT_EQ(vm_less_than(S, 2, 5, 1), 0);
            EXPECT_EQ(vm_get_metatable(S, 5), 0);
            // None of the readers above may leave anything on the stack, including
            // vm_get_metatable when it finds nothing.
            EXPECT_EQ(vm_get_top(S), 3);
            EXPECT_EQ(vm_to_number(S, vm_upvalue_index(2)), 7);
            // replacing an upvalue changes it for later calls too
            vm_push_number(S, 8);
            // Pops the 8 into upvalue 2, so the top is back at 3 before the upvalues are pushed.
            vm_replace(S, vm_upvalue_index(2));
            // The upvalues are pushed in order, first one deepest: -2 is the untouched true and -1
            // the new 8.
            EXPECT_EQ(vm_push_upvalues(S), 2);
            EXPECT_EQ(vm_to_boolean(S, -2), 1);
            EXPECT_EQ(vm_to_number(S, -1), 8);
        },
        [&] {
            vm_push_boolean(L, 1);
            vm_push_number(L, 7);
        });
    EXPECT_EQ(code, 0);
}

// Each body starts with a single argument, the number 1, and no upvalues, and the cases are chosen
// around that: -2 falls below the base, 2 is above the top, and vm_set_top(S, -3) would ask for a
// top of 1 - 3 + 1 = -1. A case that needs another stack must push it itself.
TEST_F(Api, MisuseRaisesStackOverflow) {
    const std::pair<const char *, std::function<void(qmVmState *)>> cases[] = {
        {"type of index 0", [](qmVmState *S) { vm_type(S, 0); }},
        {"below the base", [](qmVmState *S) { vm_type(S, -2); }},
        {"beyond the stack limit", [](qmVmState *S) { vm_type(S, 100000); }},
        {"remove above the top", [](qmVmState *S) { vm_remove(S, 2); }},
        {"insert a pseudo-index", [](qmVmState *S) { vm_insert(S, VM_REGISTRY_INDEX); }},
        {"push a copy of no value", [](qmVmState *S) { vm_push_copy(S, 3); }},
        {"replace a missing upvalue", [](qmVmState *S) { vm_replace(S, vm_upvalue_index(1)); }},
        {"replace globals by a number", [](qmVmState *S) { vm_replace(S, VM_GLOBALS_INDEX); }},
        {"pop more than there is", [](qmVmState *S) { vm_set_top(S, -3); }},
        {"top beyond the frame", [](qmVmState *S) { vm_set_top(S, 30); }},
        {"table operation on a number", [](qmVmState *S) { vm_direct_get_index(S, 1, 1); }},
        {"next on a number", [](qmVmState *S) { vm_next(S, 1); }},
        {"metatable of a number value", [](qmVmState *S) { vm_set_metatable(S, VM_GLOBALS_INDEX); }},
        {"command pops too many", [](qmVmState *S) { vm_push_command(S, trampoline, 2); }},
        {"concat too many", [](qmVmState *S) { vm_concat(S, 2); }},
        {"globals from a number", [](qmVmState *S) { vm_set_globals(S, 1); }},
        {"moving too many", [](qmVmState *S) { vm_move_values(S, S->shared->main_state, 2); }},
    };
    // Every case gets a fresh protected call, so the error of one cannot disturb the stack of the
    // next.
    for (const auto &[what, body] : cases)
        EXPECT_EQ(command([&] { vm_push_number(L, 1); }, body), ERR_STACK) << what;
    // frame 0 is not a command closure
    EXPECT_EQ(at_base([&] { vm_push_upvalues(L); }), ERR_STACK);
}

// The first error is of another kind, so this shows that unwinding in general, and not just a
// failed check, leaves the checks working. The loop then repeats a check that has already raised
// once.
TEST_F(Api, ChecksStayOnAfterTheFirstError) {
    EXPECT_EQ(at_base([&] { vm_raise(L, ERR_ZERODIVISION); }), ERR_ZERODIVISION);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(at_base([&] { vm_type(L, 0); }), ERR_STACK);
    EXPECT_EQ(at_base([&] { vm_set_top(L, -5); }), ERR_STACK);
}

TEST_F(Api, PushesNeedRoomInTheFrame) {
    EXPECT_EQ(command([] {},
                      [](qmVmState *S) {
                          // The loop fills the 20 slots that a command has without asking, and the
                          // push after it has to raise. Code that needs more must call
                          // vm_check_stack first, as the second half does.
                          for (int i = 0; i < 20; i++)
                              vm_push_number(S, i);
                          vm_push_number(S, 20);
                      }),
              ERR_STACK);
    EXPECT_EQ(command([] {},
                      [](qmVmState *S) {
                          // An ASSERT in here leaves only this lambda, not the test; the command
                          // then ends normally with code 0 and the failure is still recorded.
                          ASSERT_EQ(vm_check_stack(S, 30), 1);
                          for (int i = 0; i < 30; i++)
                              vm_push_string(S, "v");
                          EXPECT_EQ(vm_get_top(S), 30);
                          EXPECT_EQ(vm_check_stack(S, 2019), 0); // 30 + 2019 > 2048
                          // The limit counts the values already in the frame: 30 + 2018 is exactly
                          // 2048, so this request is the largest that can succeed.
                          ASSERT_EQ(vm_check_stack(S, 2018), 1);
                          for (int i = 0; i < 2018; i++)
                              vm_push_number(S, i);
                          EXPECT_EQ(vm_to_number(S, -1), 2017);
                          // With the frame full even one more slot is refused. A refusal is
                          // reported by the result 0 and does not raise, so the command still ends
                          // with code 0.
                          EXPECT_EQ(vm_check_stack(S, 1), 0);
                      }),
              0);
}

// Each push lands at the next index, and the checks name these indices, 1 to 9, outright. A push
// added in the middle shifts every index after it.
TEST_F(Api, Conversions) {
    EXPECT_EQ(at_base([&] {
                  vm_push_nil(L);
                  // Must come before the vm_to_string below, which turns the slot into a string.
                  // Nil counts as a number here but not as a string.
                  EXPECT_EQ(vm_is_number(L, 1), 1);
                  EXPECT_EQ(vm_is_string(L, 1), 0);
                  EXPECT_STREQ(vm_to_string(L, 1), "");
                  EXPECT_EQ(vm_type(L, 1), QM_TSTRING); // converted in place
                  vm_push_number(L, 12.5);
                  EXPECT_EQ(vm_is_string(L, 2), 1);
                  // Asking for the length is enough to convert: 12.5 becomes the four characters
                  // "12.5" in its slot, as the type check on the next line shows.
                  EXPECT_EQ(vm_string_length(L, 2), 4u);
                  EXPECT_EQ(vm_type(L, 2), QM_TSTRING);
                  EXPECT_STREQ(vm_to_string(L, 2), "12.5");
                  vm_push_string(L, "$ff");
                  // A leading $ marks hexadecimal, so "$ff" is 15 * 16 + 15 = 255.
                  EXPECT_EQ(vm_to_number(L, 3), 255);
                  vm_push_string(L, "12abc");
                  // Text after the digits spoils the whole string: the result is 0, not the
                  // leading 12.
                  EXPECT_EQ(vm_is_number(L, 4), 0);
                  EXPECT_EQ(vm_to_number(L, 4), 0);
                  vm_new_table(L);
                  EXPECT_EQ(vm_to_string(L, 5), nullptr);
                  EXPECT_EQ(vm_string_length(L, 5), 0u);
                  EXPECT_EQ(vm_to_number(L, 5), 0);
                  // The table is the topmost value at this point, so top[-1] is its slot and the
                  // pointer is that of the collected object itself.
                  EXPECT_EQ(vm_to_pointer(L, 5), L->top[-1].u.gc);
                  int x;
                  // Only the address of x is used, so it needs no value. A pushed pointer comes
                  // back as it is, while vm_new_userdata below allocates a block and returns its
                  // address.
                  vm_push_pointer(L, &x);
                  EXPECT_EQ(vm_to_userdata(L, 6), &x);
                  EXPECT_EQ(vm_is_userdata(L, 6), 1);
                  void *block = vm_new_userdata(L, 8);
                  EXPECT_EQ(vm_to_userdata(L, 7), block);
                  EXPECT_EQ(vm_to_pointer(L, 7), block);
                  // The length is given explicitly, so the zero byte in the middle is kept and
                  // counted.
                  vm_push_bytes(L, "a\0b", 3);
                  EXPECT_EQ(vm_string_length(L, 8), 3u);
                  vm_push_string(L, nullptr);
                  EXPECT_EQ(vm_type(L, 9), QM_TNIL);
              }),
              0);
    // Only nil and false are false; the number 0 is true, unlike in C. Any non-zero argument to
    // vm_push_boolean reads back as 1, as the 7 shows.
    struct Truth {
        std::function<void()> push;
        int expected;
    } truth[] = {
        {[&] { vm_push_nil(L); }, 0},        {[&] { vm_push_boolean(L, 0); }, 0},
        {[&] { vm_push_boolean(L, 7); }, 1}, {[&] { vm_push_number(L, 0); }, 1},
        {[&] { vm_push_string(L, ""); }, 1}, {[&] { vm_new_table(L); }, 1},
    };
    for (size_t i = 0; i < std::size(truth); i++)
        EXPECT_EQ(at_base([&] {
                      truth[i].push();
                      EXPECT_EQ(vm_to_boolean(L, -1), truth[i].expected) << i;
                  }),
                  0);
    const char *names[] = {"no value", "nil",   "boolean",  "userdata", "number",
                           "string",   "table", "function", "userdata", "thread"};
    // Types start at -1 for "no value", hence the shift by one. Types 2 and 7 share the name
    // "userdata", so a name does not identify a type.
    for (int t = -1; t <= 8; t++)
        EXPECT_STREQ(vm_type_name(L, t), names[t + 1]);
}

TEST_F(Api, Comparisons) {
    EXPECT_EQ(at_base([&] {
                  vm_push_number(L, 1);
                  vm_push_string(L, "1");
                  EXPECT_EQ(vm_values_equal(L, 1, 2), 0); // different types: no error
                  EXPECT_EQ(vm_direct_equal(L, 1, 2), 0);
                  vm_push_number(L, 1);
                  EXPECT_EQ(vm_values_equal(L, 1, 3), 1);
                  EXPECT_EQ(vm_direct_equal(L, 1, 3), 1);
                  vm_push_number(L, 2);
                  EXPECT_EQ(vm_less_than(L, 1, 4, 1), 1);
                  EXPECT_EQ(vm_less_than(L, 4, 1, 1), 0);
                  // two tables with one metatable whose __eq says yes
                  vm_set_top(L, 0);
                  // Tables 1 and 2 are to be compared; table 3 becomes the metatable of both.
                  vm_new_table(L);
                  vm_new_table(L);
                  vm_new_table(L);
                  vm_push_string(L, "__eq");
                  vm_push_command(L, return_true, 0);
                  vm_direct_set(L, 3);
                  // vm_set_metatable pops the metatable, so a copy is used up by table 1 and the
                  // original by table 2. That leaves just the two tables on the stack.
                  vm_push_copy(L, 3);
                  vm_set_metatable(L, 1);
                  vm_set_metatable(L, 2);
                  // The direct comparison looks at identity and ignores __eq; vm_values_equal
                  // calls it and gets 1 from return_true.
                  EXPECT_EQ(vm_direct_equal(L, 1, 2), 0);
                  EXPECT_EQ(vm_values_equal(L, 1, 2), 1);
              }),
              0);
}

TEST_F(Api, MovingValuesWithinTheFrame) {
    EXPECT_EQ(at_base([&] {
                  for (int i = 1; i <= 5; i++)
                      vm_push_number(L, i);
                  // The top value 5 moves down to index 2, and 2, 3 and 4 shift up by one.
                  vm_insert(L, 2);
                  EXPECT_EQ(numbers(), (std::vector<double>{1, 5, 2, 3, 4}));
                  vm_remove(L, 1);
                  vm_remove(L, -1);
                  EXPECT_EQ(numbers(), (std::vector<double>{5, 2, 3}));
                  // Pops the 3 and writes it over the 5 at index 1, so the frame shrinks by one.
                  vm_replace(L, 1);
                  EXPECT_EQ(numbers(), (std::vector<double>{3, 2}));
                  vm_push_copy(L, -2);
                  // Raising the top from 3 to 5 fills the new slots with nil, shown as -1 by
                  // numbers().
                  vm_set_top(L, 5);
                  EXPECT_EQ(numbers(), (std::vector<double>{3, 2, 3, -1, -1}));
                  // A negative top counts from the current one: 5 - 3 + 1 = 3, so two values go.
                  vm_set_top(L, -3);
                  EXPECT_EQ(numbers(), (std::vector<double>{3, 2, 3}));
                  vm_insert(L, -1);  // onto itself
                  vm_replace(L, -1); // pops
                  EXPECT_EQ(numbers(), (std::vector<double>{3, 2}));
                  vm_set_top(L, 0);
                  EXPECT_EQ(vm_get_top(L), 0);
              }),
              0);
}

TEST_F(Api, RegistryAndGlobals) {
    const std::string c = chunk(-1, {});
    EXPECT_EQ(at_base([&] {
                  vm_push_string(L, "key");
                  vm_push_number(L, 42);
                  // vm_direct_set takes the key and the value off the stack, in that push order,
                  // and vm_direct_get below replaces the key with what it finds.
                  vm_direct_set(L, VM_REGISTRY_INDEX);
                  vm_push_string(L, "key");
                  vm_direct_get(L, VM_REGISTRY_INDEX);
                  EXPECT_EQ(vm_to_number(L, -1), 42);
                  vm_push_string(L, "g");
                  vm_push_string(L, "global value");
                  vm_set_field(L, VM_GLOBALS_INDEX);
                  vm_push_string(L, "g");
                  vm_get_field(L, VM_GLOBALS_INDEX);
                  EXPECT_STREQ(vm_to_string(L, -1), "global value");
                  vm_set_top(L, 0);

                  // A copy of the value, not a reference to the field, so that it still names the
                  // old table after the replacement.
                  const qmValue old_globals = L->globals;
                  vm_new_table(L);
                  vm_replace(L, VM_GLOBALS_INDEX); // the state's globals table changes
                  EXPECT_NE(L->globals.u.gc, old_globals.u.gc);
                  ASSERT_EQ(qmasm::load(L, c), 0); // a loaded closure takes the new table
                  vm_get_globals(L, 1);
                  vm_push_copy(L, VM_GLOBALS_INDEX);
                  EXPECT_EQ(vm_direct_equal(L, -1, -2), 1);
                  vm_set_top(L, 1);
                  vm_new_table(L);
                  const void *own = vm_to_pointer(L, -1);
                  // Pops the new table and gives it to this closure alone; reading it back must
                  // yield the same object.
                  EXPECT_EQ(vm_set_globals(L, 1), 1);
                  vm_get_globals(L, 1);
                  EXPECT_EQ(vm_to_pointer(L, -1), own);
                  vm_new_table(L);
                  // The target is the table at index 2. The call fails, yet the new table is
                  // popped all the same, which leaves the closure and its globals table.
                  EXPECT_EQ(vm_set_globals(L, -2), 0); // a table is not a script closure
                  EXPECT_EQ(vm_get_top(L), 2);
              }),
              0);
}

TEST_F(Api, TablesAndTraversal) {
    EXPECT_EQ(at_base([&] {
                  // The sizes only reserve room: the loop stores up to index 6 although 4 was
                  // asked for, and the string key comes on top.
                  vm_new_table_presized(L, 4, 2);
                  for (int i = 1; i <= 6; i++) {
                      vm_push_number(L, i * 10);
                      vm_direct_set_index(L, 1, i);
                  }
                  vm_push_string(L, "name");
                  vm_push_string(L, "value");
                  vm_direct_set(L, 1);
                  double sum = 0;
                  int keys = 0;
                  // Nil as the key starts a traversal. Each vm_next takes the key off and pushes
                  // the next key and its value; at the end it returns 0 and pushes nothing, so the
                  // top is 1 again.
                  vm_push_nil(L);
                  while (vm_next(L, 1)) {
                      keys++;
                      if (vm_type(L, -1) == QM_TNUMBER) sum += vm_to_number(L, -1);
                      // Drops the value and keeps the key, which the next vm_next needs. Do not
                      // call vm_to_string on a number key in such a loop: it converts the slot in
                      // place, and the traversal would continue from another key.
                      vm_set_top(L, -2);
                  }
                  EXPECT_EQ(keys, 7);
                  // 10 + 20 + ... + 60 = 210; the string value counts as a key but not in the sum.
                  EXPECT_EQ(sum, 210);
                  EXPECT_EQ(vm_get_top(L), 1);
                  vm_direct_get_index(L, 1, 3);
                  EXPECT_EQ(vm_to_number(L, -1), 30);
                  // A key that the table does not hold cannot be continued from. This raises and
                  // ends the function, so it has to stay the last step.
                  vm_push_string(L, "absent");
                  vm_next(L, 1);
              }),
              ERR_INVNEXTKEY);
    EXPECT_EQ(at_base([&] { vm_new_table_presized(L, 0, 25); }), ERR_TABLEOVERFLOW);
}

TEST_F(Api, Metatables) {
    EXPECT_EQ(at_base([&] {
                  vm_new_table(L);
                  EXPECT_EQ(vm_get_metatable(L, 1), 0); // only the default one
                  EXPECT_EQ(vm_get_top(L), 1);
                  vm_new_table(L);
                  const void *meta = vm_to_pointer(L, 2);
                  // Pops the metatable, so the vm_get_metatable that follows pushes it back to
                  // index 2.
                  EXPECT_EQ(vm_set_metatable(L, 1), 1);
                  ASSERT_EQ(vm_get_metatable(L, 1), 1);
                  EXPECT_EQ(vm_to_pointer(L, -1), meta);
                  vm_push_copy(L, -1);
                  vm_new_userdata(L, 4);
                  // Moves the userdata below the copied metatable, because vm_set_metatable takes
                  // the metatable from the top. The userdata is then at -2, and at -1 once the
                  // metatable is popped.
                  vm_insert(L, -2);
                  EXPECT_EQ(vm_set_metatable(L, -2), 1);
                  ASSERT_EQ(vm_get_metatable(L, -1), 1);
                  EXPECT_EQ(vm_to_pointer(L, -1), meta);
                  vm_set_top(L, 1);
                  vm_push_nil(L);
                  EXPECT_EQ(vm_set_metatable(L, 1), 1); // back to the default
                  EXPECT_EQ(vm_get_metatable(L, 1), 0);
                  vm_push_number(L, 3);
                  vm_new_table(L);
                  // The 3 is at index 2 and the table above it. The result 0 does not mean that
                  // the stack is untouched.
                  EXPECT_EQ(vm_set_metatable(L, 2), 0); // numbers have none; the table is popped
                  EXPECT_EQ(vm_get_top(L), 2);
              }),
              0);
}

TEST_F(Api, Upvalues) {
    const std::string unnamed = chunk(2, {});
    const std::string named = chunk(-1, {"first", "second"});
    EXPECT_EQ(at_base([&] {
                  ASSERT_EQ(qmasm::load(L, unnamed), 0);
                  // Upvalues 1 and 2 exist but have no names, and 0 and 3 are out of range; all
                  // four give null and push nothing.
                  for (int n = 0; n <= 3; n++)
                      EXPECT_EQ(vm_get_upvalue(L, 1, n), nullptr) << n;
                  vm_push_number(L, 1);
                  EXPECT_EQ(vm_set_upvalue(L, 1, 1), nullptr);
                  EXPECT_EQ(vm_get_top(L), 2); // nothing popped

                  vm_set_top(L, 0);
                  ASSERT_EQ(qmasm::load(L, named), 0);
                  vm_push_string(L, "set");
                  // Success pops the value and returns the upvalue's name, whereas the failed call
                  // above left its value on the stack.
                  EXPECT_STREQ(vm_set_upvalue(L, 1, 2), "second");
                  EXPECT_STREQ(vm_get_upvalue(L, 1, 2), "second");
                  EXPECT_STREQ(vm_to_string(L, -1), "set");
                  EXPECT_STREQ(vm_get_upvalue(L, 1, 1), "first");
                  EXPECT_EQ(vm_type(L, -1), QM_TNIL);
                  EXPECT_EQ(vm_get_upvalue(L, 1, 3), nullptr);
                  // Index 2 holds the string "set" that the first vm_get_upvalue pushed.
                  EXPECT_EQ(vm_get_upvalue(L, 2, 1), nullptr); // not a function

                  vm_set_top(L, 0);
                  vm_push_string(L, "a");
                  vm_push_number(L, 2);
                  // Takes both values as upvalues in push order, "a" as 1 and the number 2 as 2,
                  // leaving only the closure. It is never called here, so command_body plays no
                  // part.
                  vm_push_command(L, trampoline, 2);
                  EXPECT_EQ(vm_get_top(L), 1);
                  EXPECT_EQ(vm_is_command(L, 1), 1);
                  EXPECT_EQ(vm_to_command(L, 1), &trampoline);
                  EXPECT_STREQ(vm_get_upvalue(L, 1, 1), "");
                  EXPECT_STREQ(vm_to_string(L, -1), "a");
                  EXPECT_STREQ(vm_get_upvalue(L, 1, 2), "");
                  EXPECT_EQ(vm_to_number(L, -1), 2);
                  vm_push_number(L, 3);
                  EXPECT_STREQ(vm_set_upvalue(L, 1, 2), "");
                  vm_get_upvalue(L, 1, 2);
                  EXPECT_EQ(vm_to_number(L, -1), 3);
              }),
              0);
}

TEST_F(Api, ConcatAndCoroutines) {
    EXPECT_EQ(at_base([&] {
                  // Joining no values still pushes one result, which is counted in the top of 3
                  // checked below.
                  vm_concat(L, 0);
                  EXPECT_STREQ(vm_to_string(L, -1), "");
                  vm_push_number(L, 5);
                  // A single value is left as it is, so the 5 stays a number; with three values
                  // the number 1 is converted and joined into "a1b".
                  vm_concat(L, 1);
                  EXPECT_EQ(vm_type(L, -1), QM_TNUMBER);
                  vm_push_string(L, "a");
                  vm_push_number(L, 1);
                  vm_push_string(L, "b");
                  vm_concat(L, 3);
                  EXPECT_EQ(vm_get_top(L), 3);
                  EXPECT_STREQ(vm_to_string(L, -1), "a1b");

                  vm_set_top(L, 0);
                  // The new coroutine is also pushed on L as index 1. It has a stack of its own
                  // but shares the common state.
                  qmVmState *co = vm_new_thread(L);
                  EXPECT_EQ(vm_to_thread(L, 1), co);
                  EXPECT_EQ(vm_type(L, 1), QM_TTHREAD);
                  EXPECT_EQ(co->shared, L->shared);
                  EXPECT_EQ(co->hook_allowed, 1);
                  EXPECT_EQ(co->recovery, nullptr);
                  vm_push_number(L, 1);
                  vm_push_number(L, 2);
                  // The values leave L and keep their order on co, so only the coroutine itself
                  // remains on L.
                  vm_move_values(L, co, 2);
                  EXPECT_EQ(vm_get_top(L), 1);
                  EXPECT_EQ(vm_get_top(co), 2);
                  EXPECT_EQ(vm_to_number(co, 1), 1);
                  EXPECT_EQ(vm_to_number(co, 2), 2);
                  // Takes co's topmost value, the 2, and leaves one behind for the failing call
                  // below.
                  vm_move_values(co, L, 1);
                  EXPECT_EQ(vm_to_number(L, -1), 2);
                  vm_move_values(co, L, 2); // co has only one left: raised on L, which is running
              }),
              ERR_STACK);
}

} // namespace
