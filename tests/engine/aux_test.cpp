// The auxiliary library: registration of commands and constants, argument checks and their error
// arguments, named registry entries, userdata metatables, references with their free list, recorded
// table sizes, the string builder and labels. The main state's base frame stands in for a command.
#include <climits>
#include <cmath>
#include <string>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine_fixture.h"

namespace {

// ok() asserts inside a helper, so a raised error marks the test failed but returns from ok()
// alone; the lines after it in the test still run. What the function pushed stays on the stack
// after a successful run, and several tests rely on that.
struct Aux : EngineTest {
    // Runs fn protected and expects it to finish without an error.
    void ok(const std::function<void()> &fn) { ASSERT_EQ(run(fn), 0); }
    // vm_get_field takes its key from the top of the stack, so pushing the name first is enough;
    // the global's value ends up on top.
    void push_global(const char *name) {
        vm_push_string(L, name);
        vm_get_field(L, VM_GLOBALS_INDEX);
    }
};

// The two commands are registered and compared by address but not run by these tests. Their
// addresses tell which entry ended up under a name.
int cmd_a(qmVmState *) {
    return 0;
}
int cmd_b(qmVmState *) {
    return 1;
}

TEST_F(Aux, RegisterLibraryLowerCasesAndLaterEntryWins) {
    // The first and third entries fall on the same key once lower-cased, the null command has to
    // be passed over without ending the list, and the empty entry ends it.
    const qmCommandEntry cmds[] = {{"LoadBrush", cmd_a}, {"Skipped", nullptr}, {"loadbrush", cmd_b}, {}};
    ok([&] { EXPECT_EQ(register_library(L, "gfx", cmds, 0), 1); });
    EXPECT_EQ(vm_get_top(L), 1); // the library table stays
    ok([&] {
        // The library table from the first ok() is still at index 1, so the global can be compared
        // with it by identity, not just by content.
        push_global("gfx");
        EXPECT_TRUE(vm_direct_equal(L, -1, 1));
        vm_push_string(L, "loadbrush");
        vm_direct_get(L, -2);
        EXPECT_EQ(vm_to_command(L, -1), cmd_b);
        // vm_direct_get replaces the key with the value found, so the stack grows by one per
        // lookup and the table moves from -2 to -3 to -4.
        vm_push_string(L, "LoadBrush");
        vm_direct_get(L, -3);
        EXPECT_EQ(vm_type(L, -1), QM_TNIL);
        vm_push_string(L, "skipped");
        vm_direct_get(L, -4);
        EXPECT_EQ(vm_type(L, -1), QM_TNIL);
    });
}

TEST_F(Aux, RegisterIntoTableBelowSharedUpvalues) {
    const qmCommandEntry cmds[] = {{"First", cmd_a}, {"Second", cmd_b}, {}};
    ok([&] {
        // With a null library name the target table must already lie below the upvalues: globals,
        // 7, "up" from bottom to top, with the upvalue count 2 passed along.
        vm_push_copy(L, VM_GLOBALS_INDEX); // commands become globals
        vm_push_number(L, 7);
        vm_push_string(L, "up");
        // The result is not a count of commands: two were registered here and it is still 1. The
        // lists further down, which register nothing, give 0.
        EXPECT_EQ(register_library(L, nullptr, cmds, 2), 1);
        EXPECT_EQ(vm_get_top(L), 1); // upvalues popped, target left
        for (const char *name : {"first", "second"}) {
            push_global(name);
            EXPECT_EQ(vm_type(L, -1), QM_TFUNCTION) << name;
            // vm_get_upvalue returns the upvalue's name, empty for commands, and pushes its value.
            // That push moves the function from -1 to -2, hence the different index in the second
            // call.
            EXPECT_STREQ(vm_get_upvalue(L, -1, 1), "");
            EXPECT_EQ(vm_to_number(L, -1), 7);
            EXPECT_STREQ(vm_get_upvalue(L, -2, 2), "");
            EXPECT_STREQ(vm_to_string(L, -1), "up");
            vm_set_top(L, 1);
        }
    });
    // One list has an entry without a command, the other starts with the end marker. Neither
    // registers anything, and the globals table left at index 1 by the first ok() must stay as it
    // was.
    const qmCommandEntry none[] = {{"Nothing", nullptr}, {}};
    const qmCommandEntry empty[] = {{}};
    ok([&] {
        EXPECT_EQ(register_library(L, nullptr, none, 0), 0);
        EXPECT_EQ(register_library(L, nullptr, empty, 0), 0);
        EXPECT_EQ(vm_get_top(L), 1);
    });
}

TEST_F(Aux, ConstantsAreFoundInAnyCase) {
    // The name is 132 bytes long, so the cut falls inside the tail: 120 letters q plus the 7 bytes
    // "LongNam". The lookup below differs after that point and still has to match.
    const std::string long_name = std::string(120, 'q') + "LongNameTail";
    // A constant with text is a string constant; one with a null text is a number and uses the
    // third field.
    const qmConstantEntry sys[] = {
        {"ERR_MEM", nullptr, 1000}, {"#VERSION", "9.1", 0}, {long_name.c_str(), nullptr, 5}, {}};
    // ERR_MEM is repeated with another value so that the result shows which table was searched
    // first: 1000 from the system's, -1 from the user's.
    const qmConstantEntry user[] = {{"MyConst", nullptr, 42}, {"ERR_MEM", nullptr, -1}, {}};
    // A non-null start value makes the later check for nullptr meaningful: finding a numeric
    // constant has to clear the text.
    const char *text = "untouched";
    double num = 0;
    ok([&] {
        EXPECT_EQ(find_constant(L, "err_mem", &text, &num), 0); // no table yet
        // The last argument picks the table: 0 for the system's constants, 1 for the user's.
        register_constants(L, sys, 0);
        register_constants(L, user, 1);
        for (const char *name : {"err_mem", "ERR_MEM", "Err_Mem"}) {
            EXPECT_EQ(find_constant(L, name, &text, &num), 1) << name;
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(num, 1000); // the system's table is searched first
        }
        EXPECT_EQ(find_constant(L, "#version", &text, &num), 1);
        EXPECT_STREQ(text, "9.1");
        EXPECT_EQ(find_constant(L, "MYCONST", &text, &num), 1);
        EXPECT_EQ(num, 42);
        // names are cut at 127 bytes before they become keys
        EXPECT_EQ(find_constant(L, (std::string(120, 'Q') + "LONGNAMEanything").c_str(), &text, &num), 1);
        EXPECT_EQ(num, 5);
        EXPECT_EQ(find_constant(L, "nothing", &text, &num), 0);
        // The reset drops the user's table alone, so myconst disappears while err_mem is still
        // found in the system's.
        reset_user_constants(L);
        EXPECT_EQ(find_constant(L, "myconst", &text, &num), 0);
        EXPECT_EQ(find_constant(L, "err_mem", &text, &num), 1);
        EXPECT_EQ(vm_get_top(L), 0);
    });
}

TEST_F(Aux, PlatformConstantsOfOtherPlatformsAreRemoved) {
    // The list holds the platform names plus one ordinary constant as a control. The empty entry
    // has to be pushed last because it ends the list.
    std::vector<qmConstantEntry> all;
    for (const char *name : platform_constant_names)
        all.push_back({name, nullptr, 1});
    all.push_back({"OTHER", nullptr, 2});
    all.push_back({});
    ok([&] {
        remove_platform_constants(L); // no tables: nothing to do
        // The same list goes into both tables. A name missing in the first round is therefore gone
        // from both, while a name found could come from either.
        register_constants(L, all.data(), 0);
        register_constants(L, all.data(), 1);
        remove_platform_constants(L);
        const char *text;
        double num;
        for (int table = 0; table < 2; table++) {
            for (int i = 0; i < AUX_PLATFORM_CONSTANTS; i++) {
                // The expected names are written out here, so this test holds for a 64-bit
                // little-endian Linux build; porting it means changing this condition.
                const bool kept = std::string(platform_constant_names[i]) == "QM_LINUX" ||
                                  std::string(platform_constant_names[i]) == "QM_LITTLE_ENDIAN" ||
                                  std::string(platform_constant_names[i]) == "QM_64BIT";
                EXPECT_EQ(find_constant(L, platform_constant_names[i], &text, &num), kept ? 1 : 0)
                    << platform_constant_names[i];
            }
            EXPECT_EQ(find_constant(L, "other", &text, &num), 1);
            reset_user_constants(L); // the second round checks the system table alone
        }
    });
}

TEST_F(Aux, PlatformRemovalStopsWithoutSystemConstants) {
    const qmConstantEntry user[] = {{"QM_AMIGA", nullptr, 1}, {}};
    const char *text;
    double num;
    ok([&] {
        register_constants(L, user, 1);
        // With a user table but no system table the removal stops early, so even a foreign
        // platform's constant stays in the user's table.
        remove_platform_constants(L);
        EXPECT_EQ(find_constant(L, "qm_amiga", &text, &num), 1);
    });
}

// --- argument checks ---

TEST(Int32Conversion, Table) {
    // Fractions are cut toward zero. Large positive values keep their low 32 bits: 4294967297 is
    // 2^32 + 1 and gives 1, and 3e9 - 4294967296 gives -1294967296. Values below the int range do
    // not wrap but stop at INT_MIN, while NaN and positive infinity give 0.
    const struct {
        double in;
        int out;
    } cases[] = {
        {0, 0},
        {-1.7, -1},
        {1.9, 1},
        {4294967297.0, 1},
        {4294967295.0, -1},
        {3e9, -1294967296},
        {-2147483648.9, INT_MIN},
        {-3e9, INT_MIN},
        {-INFINITY, INT_MIN},
        {1.8446744073709552e19, 0},
        {INFINITY, 0},
        {NAN, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(number_to_int32(c.in), c.out) << c.in;
}

// Each conversion of a script number on the values that a bare cast gets wrong: the 32-bit rule of
// integer arguments, the fit into the int range (and its clamped value), a clamp into a colour
// channel's 0..255 and the saturating 64-bit truncation.
TEST(NumberConversions, Table) {
    // Both powers of two are exact as doubles, but two63 is one more than the largest int64_t, so
    // casting it directly would be undefined behaviour.
    const double two31 = 2147483648.0, two63 = 9223372036854775808.0;
    // The columns differ most outside the int range. For 4294967295 the 32-bit rule wraps to -1,
    // the fit reports NUMBER_ABOVE and clamps to INT_MAX, the channel stops at 255 and the 64-bit
    // result keeps the value.
    const struct {
        double in;
        int int32;
        int fit;
        int clamped;
        int channel;
        int64_t wide;
    } cases[] = {
        {NAN, 0, NUMBER_NAN, 0, 0, 0},
        {-NAN, 0, NUMBER_NAN, 0, 0, 0},
        {INFINITY, 0, NUMBER_ABOVE, INT_MAX, 255, INT64_MAX},
        {-INFINITY, INT_MIN, NUMBER_BELOW, INT_MIN, 0, INT64_MIN},
        {-0.0, 0, NUMBER_FITS, 0, 0, 0},
        {-0.9, 0, NUMBER_FITS, 0, 0, 0},
        {255.9, 255, NUMBER_FITS, 255, 255, 255},
        {65536, 65536, NUMBER_FITS, 65536, 255, 65536},
        {two31 - 1, INT_MAX, NUMBER_FITS, INT_MAX, 255, INT_MAX},
        {two31, INT_MIN, NUMBER_ABOVE, INT_MAX, 255, 2147483648},
        {4294967295.0, -1, NUMBER_ABOVE, INT_MAX, 255, 4294967295},
        {-two31, INT_MIN, NUMBER_FITS, INT_MIN, 0, -2147483648},
        {-two31 - 1, INT_MIN, NUMBER_BELOW, INT_MIN, 0, -2147483649},
        {two63, 0, NUMBER_ABOVE, INT_MAX, 255, INT64_MAX},
        {-two63, INT_MIN, NUMBER_BELOW, INT_MIN, 0, INT64_MIN},
        {1e300, 0, NUMBER_ABOVE, INT_MAX, 255, INT64_MAX},
        {-1e300, INT_MIN, NUMBER_BELOW, INT_MIN, 0, INT64_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(number_to_int32(c.in), c.int32);
        // The odd start value shows that number_fit writes its output even when it reports NaN or
        // a value out of range.
        int64_t out = 12345;
        EXPECT_EQ(number_fit(c.in, INT_MIN, INT_MAX, &out), c.fit);
        EXPECT_EQ(out, c.clamped);
        EXPECT_EQ(number_clamp(c.in, INT_MIN, INT_MAX), c.clamped);
        EXPECT_EQ(number_clamp(c.in, 0, 255), c.channel);
        EXPECT_EQ(number_to_int64(c.in), c.wide);
    }
    // NaN stands for 0 brought into the range; the ends of the 64-bit range are reached exactly
    EXPECT_EQ(number_clamp(NAN, 5, 9), 5);
    // Zero lies above -9..-5, so NaN gives the upper end -5; in 5..9 it lies below and gives the
    // lower end 5.
    EXPECT_EQ(number_clamp(NAN, -9, -5), -5);
    EXPECT_EQ(number_fit(-two63, INT64_MIN, INT64_MAX, nullptr), NUMBER_FITS);
    // Doubles just below 2^63 are 1024 apart, so this is the largest one that still fits into 64
    // bits. The null pointer shows that the clamped value may be left out.
    EXPECT_EQ(number_fit(two63 - 1024, INT64_MIN, INT64_MAX, nullptr), NUMBER_FITS);
    EXPECT_EQ(number_clamp64(-1, 0, INT64_MAX), 0);
}

TEST_F(Aux, NumberChecks) {
    // The numbers beside the pushes are the argument indices used below. Index 9 is past the top
    // and stands for an absent argument.
    vm_push_nil(L);             // 1
    vm_push_string(L, "12abc"); // 2
    vm_push_string(L, " 0x10 ");
    vm_push_number(L, -1.7);
    vm_push_number(L, 4294967297.0); // 5
    vm_new_table(L);
    // Clearing the number first ties the later values 2 and 9 to the failing checks themselves.
    set_error_number(0);
    ok([&] {
        // A nil counts as 0, and a string is accepted if the whole of it reads as a number: " 0x10
        // " gives 16 with its spaces, while "12abc" fails below.
        EXPECT_EQ(arg_check_number(L, 1), 0);
        EXPECT_EQ(arg_check_number(L, 3), 16);
        EXPECT_EQ(arg_opt_number(L, 9, 2.5), 2.5); // absent
        EXPECT_EQ(arg_opt_number(L, 1, 2.5), 0);   // nil is present
        EXPECT_EQ(arg_opt_integer(L, 9, 77), 77);
        // Integer arguments follow the 32-bit rule tested above: -1.7 becomes -1, and 4294967297
        // in slot 5 becomes 1.
        EXPECT_EQ(arg_opt_integer(L, 4, 77), -1);
        EXPECT_EQ(arg_check_integer(L, 5), 1);
        // The code starts at -1 so that the 0 after a good conversion proves it was written. A bad
        // value is reported through the code instead of an error.
        int code = -1;
        EXPECT_EQ(arg_callback_number(L, 4, &code), -1.7);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(arg_callback_number(L, 6, &code), 0); // never raises
        EXPECT_EQ(code, 1190);
        EXPECT_EQ(arg_check_integer_field(L, 4, "x"), -1);
    });
    EXPECT_EQ(run([&] { arg_check_number(L, 2); }), 1138);
    EXPECT_EQ(get_error_number(), 2);
    EXPECT_EQ(run([&] { arg_check_integer(L, 9); }), 1138); // absent
    EXPECT_EQ(get_error_number(), 9);
    // The field variants record the field's name as the error string, where the plain checks
    // record the argument index as the error number.
    EXPECT_EQ(run([&] { arg_check_number_field(L, 6, "Width"); }), 1189);
    EXPECT_STREQ(get_error_string(), "Width");
}

TEST_F(Aux, StringChecks) {
    vm_push_number(L, 3); // 1
    vm_push_nil(L);       // 2
    vm_new_table(L);      // 3
    // The embedded zero byte makes the length the only way to see the whole string; a check by C
    // string would stop after "a".
    vm_push_bytes(L, "a\0b", 3);
    ok([&] {
        size_t len = 0;
        EXPECT_STREQ(arg_check_string(L, 1, &len), "3");
        EXPECT_EQ(len, 1u);
        EXPECT_EQ(vm_type(L, 1), QM_TSTRING); // converted in place
        EXPECT_STREQ(arg_check_string(L, 2, &len), "");
        EXPECT_EQ(len, 0u);
        arg_check_string(L, 4, &len);
        EXPECT_EQ(len, 3u);
        // The length of a default is measured as well: 3 for "def", and 0 when the default is
        // null.
        EXPECT_STREQ(arg_opt_string(L, 9, "def", &len), "def");
        EXPECT_EQ(len, 3u);
        EXPECT_EQ(arg_opt_string(L, 9, nullptr, &len), nullptr);
        EXPECT_EQ(len, 0u);
        int code = -1;
        EXPECT_EQ(arg_callback_string(L, 3, &len, &code), nullptr);
        EXPECT_EQ(code, 1259);
        EXPECT_STREQ(arg_callback_string(L, 1, nullptr, &code), "3");
        EXPECT_EQ(code, 0);
    });
    EXPECT_EQ(run([&] { arg_check_string(L, 3, nullptr); }), 1139);
    EXPECT_EQ(get_error_number(), 3);
    // The default stands in for an absent argument. A table that is present is still an error,
    // with the same code as in the required check.
    EXPECT_EQ(run([&] { arg_opt_string(L, 3, "x", nullptr); }), 1139);
    EXPECT_EQ(run([&] { arg_check_string_field(L, 3, nullptr, "Title"); }), 1247);
    EXPECT_STREQ(get_error_string(), "Title");
}

TEST_F(Aux, TypeChecks) {
    int tag = 0;
    vm_new_table(L);              // 1
    vm_push_command(L, cmd_a, 0); // 2
    vm_push_pointer(L, &tag);     // 3
    vm_push_boolean(L, 1);        // 4
    vm_push_number(L, 1);         // 5
    ok([&] {
        EXPECT_EQ(arg_check_table(L, 1), QM_TTABLE);
        arg_check_function(L, 2);
        // For a plain pointer the check returns the pointer itself, and for a userdata block the
        // address of its memory.
        EXPECT_EQ(arg_check_userdata(L, 3), &tag);
        arg_check_type(L, 4, QM_TBOOLEAN);
        void *block = vm_new_userdata(L, 8); // 6
        EXPECT_EQ(arg_check_userdata(L, 6), block);
    });
    // These checks do not convert: the number in slot 5 fails the first row with the same code as
    // arg_check_string, which would accept it. Boolean and thread share the general code 1492,
    // whereas arg_check_coroutine below raises 1634.
    const struct {
        int idx, type, code;
    } fails[] = {
        {5, QM_TNUMBER + 1, 1139}, {4, QM_TNUMBER, 1138},  {5, QM_TTABLE, 1140},
        {5, QM_TFUNCTION, 1185},   {5, QM_TBOOLEAN, 1492}, {5, QM_TTHREAD, 1492},
    };
    for (const auto &f : fails) {
        EXPECT_EQ(run([&] { arg_check_type(L, f.idx, f.type); }), f.code) << f.type;
        EXPECT_EQ(get_error_number(), f.idx);
    }
    EXPECT_EQ(run([&] { arg_check_table(L, 2); }), 1140);
    EXPECT_EQ(run([&] { arg_check_function(L, 1); }), 1185);
    EXPECT_EQ(run([&] { arg_check_coroutine(L, 1); }), 1634);
    EXPECT_EQ(run([&] { arg_check_userdata(L, 1); }), 1492);
    EXPECT_EQ(run([&] { arg_check_table(L, 12); }), 1140); // absent
}

// --- registry entries, metatables ---

TEST_F(Aux, RegistryEntriesByName) {
    int anchor = 0;
    ok([&] {
        // Missing entries read as null or 0, so a caller cannot tell a missing number from a
        // stored 0.
        EXPECT_EQ(reg_get_userdata(L, "applet"), nullptr);
        EXPECT_EQ(reg_get_string(L, "title"), nullptr);
        EXPECT_EQ(reg_get_number(L, "count"), 0);
        reg_set_pointer(L, "applet", &anchor);
        reg_set_string(L, "title", "Demo");
        reg_set_number(L, "count", 12.5);
        EXPECT_EQ(reg_get_userdata(L, "applet"), &anchor);
        EXPECT_STREQ(reg_get_string(L, "title"), "Demo");
        EXPECT_EQ(reg_get_number(L, "count"), 12.5);
        EXPECT_EQ(reg_get_string(L, "count"), nullptr); // a number is not kept as text
        EXPECT_EQ(vm_get_top(L), 0);
    });
}

TEST_F(Aux, UserdataMetatables) {
    ok([&] {
        // The result tells whether the metatable was created (1) or already there (0). It is
        // pushed in both cases, so the caller has to pop it either way.
        EXPECT_EQ(metatable_new(L, "qmFile"), 1);
        const int mt = vm_get_top(L);
        EXPECT_EQ(metatable_new(L, "qmFile"), 0); // the existing one is pushed
        EXPECT_TRUE(vm_direct_equal(L, -1, mt));
        metatable_push(L, "qmFile");
        EXPECT_TRUE(vm_direct_equal(L, -1, mt));
        // The registry maps both ways: the name leads to the metatable, and the metatable used as
        // a key leads back to its name.
        vm_push_copy(L, mt);
        vm_direct_get(L, VM_REGISTRY_INDEX);
        EXPECT_STREQ(vm_to_string(L, -1), "qmFile");
        vm_set_top(L, mt);

        vm_push_string(L, "__name");
        vm_push_string(L, "file");
        vm_direct_set(L, mt);
        void *block = vm_new_userdata(L, 16);
        // vm_set_metatable takes the metatable from the top, so the copy is used up and the
        // userdata is on top again.
        vm_push_copy(L, mt);
        vm_set_metatable(L, -2);
        const int top = vm_get_top(L);
        EXPECT_EQ(userdata_test(L, -1, "qmFile"), block);
        // No metatable was registered as "qmDir"; the test has to answer null for an unknown name
        // as well as for a different one.
        EXPECT_EQ(userdata_test(L, -1, "qmDir"), nullptr);
        vm_new_userdata(L, 4); // only the default metatable
        EXPECT_EQ(userdata_test(L, -1, "qmFile"), nullptr);
        vm_set_top(L, -2);
        EXPECT_EQ(vm_get_top(L), top);

        // A field that is found is pushed and has to be popped; a missing field or metamethod
        // returns 0 and pushes nothing, which the last check of the top confirms.
        EXPECT_EQ(meta_get_field(L, -1, "__name"), 1);
        EXPECT_STREQ(vm_to_string(L, -1), "file");
        vm_set_top(L, -2);
        EXPECT_EQ(meta_get_field(L, -1, "__none"), 0);
        EXPECT_EQ(meta_call(L, -1, "__none"), 0);
        EXPECT_EQ(vm_get_top(L), top);
    });
}

// Returns its first argument as its single result, so a caller can see which value was passed in.
int echo_first(qmVmState *L) {
    vm_push_copy(L, 1);
    return 1;
}

TEST_F(Aux, MetaCallPassesTheValue) {
    ok([&] {
        metatable_new(L, "thing");
        vm_push_string(L, "__tostring");
        vm_push_command(L, echo_first, 0);
        vm_direct_set(L, -3);
        vm_new_userdata(L, 1);
        // The metatable was created first and lies below the userdata. The swap brings it to the
        // top, where vm_set_metatable expects it, and leaves the userdata alone on the stack.
        vm_insert(L, -2);
        vm_set_metatable(L, -2);
        EXPECT_EQ(meta_call(L, -1, "__tostring"), 1);
        EXPECT_TRUE(vm_direct_equal(L, -1, -2));
        // The two values are the userdata and the call's result; the function and its argument are
        // gone.
        EXPECT_EQ(vm_get_top(L), 2);
    });
}

TEST(StringList, Index) {
    // The null pointer ends the list, and positions count from 0, so "fast" is 1 and -1 is free to
    // mean not found.
    const char *const list[] = {"none", "fast", "best", nullptr};
    EXPECT_EQ(string_list_index("fast", list), 1);
    EXPECT_EQ(string_list_index("Fast", list), -1); // exact match only
    EXPECT_EQ(string_list_index("", list), -1);
}

// --- references and table sizes ---

TEST_F(Aux, ReferencesReuseReleasedSlots) {
    ok([&] {
        vm_new_table(L);
        const int t = vm_get_top(L);
        // ref_create takes the value from the top of the stack, so this helper leaves the stack as
        // it found it.
        auto ref = [&](double v) {
            vm_push_number(L, v);
            return ref_create(L, t);
        };
        // Slots 1 and 2 are reserved, so the first reference is 3.
        EXPECT_EQ(ref(10), 3);
        EXPECT_EQ(ref(11), 4);
        ref_release(L, t, 3);
        // The released slot 3 is used again first. With the free list empty, the next value goes
        // into a new slot, 5.
        EXPECT_EQ(ref(12), 3);
        EXPECT_EQ(ref(13), 5);
        // A nil gets no slot but the constant AUX_NO_REF, which may be released without effect.
        // That is why the next real reference is 6.
        vm_push_nil(L);
        EXPECT_EQ(ref_create(L, t), AUX_NO_REF);
        ref_release(L, t, AUX_NO_REF);
        // the reserved slots never were references: releasing them must not corrupt the free list
        ref_release(L, t, 1);
        ref_release(L, t, 2);
        EXPECT_EQ(ref(14), 6);
        EXPECT_EQ(vm_get_top(L), t);
        for (int r : {3, 4, 5, 6}) {
            vm_direct_get_index(L, t, r);
            EXPECT_EQ(vm_to_number(L, -1), r == 3 ? 12 : r == 4 ? 11 : r == 5 ? 13 : 14);
            vm_set_top(L, -2);
        }
    });
}

TEST_F(Aux, ReferencesInTheRegistry) {
    ok([&] {
        vm_push_string(L, "kept");
        const int a = ref_create(L, VM_REGISTRY_INDEX);
        vm_push_string(L, "also");
        const int b = ref_create(L, VM_REGISTRY_INDEX);
        EXPECT_EQ(a, 3);
        EXPECT_EQ(b, 4);
        vm_direct_get_index(L, VM_REGISTRY_INDEX, a);
        EXPECT_STREQ(vm_to_string(L, -1), "kept");
        // The slots are released in the order 3, 4, and the free list hands out the last one
        // first, so the new string gets 4.
        ref_release(L, VM_REGISTRY_INDEX, a);
        ref_release(L, VM_REGISTRY_INDEX, b);
        vm_push_string(L, "new");
        EXPECT_EQ(ref_create(L, VM_REGISTRY_INDEX), b); // last released first
        // the size table lives in registry slot 2, weak-keyed
        vm_direct_get_index(L, VM_REGISTRY_INDEX, AUX_SIZES_REF);
        EXPECT_EQ(vm_type(L, -1), QM_TTABLE);
        // The size table is its own metatable, so "__mode" is stored among its entries. Code that
        // walks the table has to expect that string key.
        ASSERT_EQ(vm_get_metatable(L, -1), 1);
        EXPECT_TRUE(vm_direct_equal(L, -1, -2));
        vm_push_string(L, "__mode");
        vm_direct_get(L, -2);
        EXPECT_STREQ(vm_to_string(L, -1), "k");
    });
}

TEST_F(Aux, TableSizes) {
    ok([&] {
        vm_new_table(L);
        const int t = vm_get_top(L);
        // An unrecorded table reads as -1 here, while table_get_size counts its elements from 1 up
        // to the first gap.
        EXPECT_EQ(table_get_recorded_size(L, t), -1);
        EXPECT_EQ(table_get_size(L, t), 0);
        for (int i = 1; i <= 3; i++) {
            vm_push_number(L, i);
            vm_direct_set_index(L, t, i);
        }
        vm_push_number(L, 5);
        vm_direct_set_index(L, t, 5); // after a gap: not counted
        EXPECT_EQ(table_get_size(L, -1), 3);
        // A recorded size wins over counting, even though only four elements exist. A recorded 0
        // counts as a size too, not as missing.
        table_set_size(L, t, 10);
        EXPECT_EQ(table_get_recorded_size(L, t), 10);
        EXPECT_EQ(table_get_size(L, t), 10);
        table_set_size(L, t, 0);
        EXPECT_EQ(table_get_size(L, t), 0);
        table_set_size(L, t, -4); // a negative record falls back to counting
        EXPECT_EQ(table_get_recorded_size(L, t), -4);
        EXPECT_EQ(table_get_size(L, t), 3);
        EXPECT_EQ(vm_get_top(L), t);
    });
}

TEST_F(Aux, RecordedSizesDoNotKeepTablesAlive) {
    ok([&] {
        vm_new_table(L); // kept
        table_set_size(L, -1, 7);
        vm_new_table(L); // dropped
        table_set_size(L, -1, 4);
        // This drops the second table from the stack, so its weak key in the size table is all
        // that still refers to it when the collection runs.
        vm_set_top(L, 1);
        vm_gc_collect(L);
        EXPECT_EQ(table_get_recorded_size(L, 1), 7);
        vm_direct_get_index(L, VM_REGISTRY_INDEX, AUX_SIZES_REF);
        int tables = 0; // besides its own "__mode", the size table holds only table keys
        vm_push_nil(L);
        // vm_next takes the previous key from the top and pushes the next key and its value. The
        // loop body pops just the value, because the key is needed for the next step.
        while (vm_next(L, -2)) {
            tables += vm_type(L, -2) == QM_TTABLE;
            vm_set_top(L, -2);
        }
        EXPECT_EQ(tables, 1); // the dropped table's entry went with it
    });
}

// --- string builder ---

TEST_F(Aux, StrBufOfManySingleBytes) {
    ok([&] {
        vm_push_string(L, "below"); // the caller's value stays put
        // The builder keeps unfinished pieces on the VM stack, so a caller's own value below them
        // must not be touched or merged.
        qmStrBuf b;
        strbuf_init(L, &b);
        int most = 0;
        for (int i = 0; i < 5000; i++) {
            const char c = char('a' + i % 26);
            strbuf_add_bytes(&b, &c, 1);
            // The highest count is recorded while adding, since finishing joins the pieces and
            // would hide a builder that uses one stack slot per byte.
            if (b.pieces > most) most = b.pieces;
        }
        strbuf_finish(&b);
        EXPECT_LE(most, 5);
        EXPECT_EQ(vm_get_top(L), 2);
        // A wrong length has to stop here, because the loop below reads 5000 bytes.
        ASSERT_EQ(vm_string_length(L, -1), 5000u);
        const char *s = vm_to_string(L, -1);
        for (int i = 0; i < 5000; i++)
            if (s[i] != char('a' + i % 26)) FAIL() << "byte " << i;
        EXPECT_STREQ(vm_to_string(L, 1), "below");
    });
}

TEST_F(Aux, StrBufPiecesStayLogarithmic) {
    ok([&] {
        qmStrBuf b;
        strbuf_init(L, &b);
        std::string want;
        int most = 0;
        // The 400 rounds make 800 additions, 58 of them strings of at least 1500 bytes. With at
        // most 9 pieces open at once, small pieces must be joined along the way rather than left
        // on the stack.
        for (int i = 0; i < 400; i++) {
            // alternate small pieces, long values and numbers taken from the stack
            const std::string piece = std::to_string(i) + ",";
            strbuf_add_string(&b, piece.c_str());
            want += piece;
            if (i % 7 == 0) {
                const std::string big(1500 + i, char('A' + i % 26));
                vm_push_bytes(L, big.data(), big.size());
                // strbuf_add_value takes the value on top of the stack, which may itself be above
                // pieces of the builder. Numbers are added as their text.
                strbuf_add_value(&b);
                want += big;
            } else {
                vm_push_number(L, i);
                strbuf_add_value(&b);
                want += std::to_string(i);
            }
            if (b.pieces > most) most = b.pieces;
        }
        strbuf_finish(&b);
        EXPECT_LE(most, 9);
        EXPECT_EQ(vm_get_top(L), 1);
        EXPECT_EQ(std::string(vm_to_string(L, -1), vm_string_length(L, -1)), want);

        // After finishing, the builder can be used again, but it needs a new strbuf_init first.
        strbuf_init(L, &b);
        strbuf_finish(&b); // nothing added: the empty string
        EXPECT_STREQ(vm_to_string(L, -1), "");
        strbuf_init(L, &b);
        strbuf_add_bytes(&b, "x\0y", 3);
        // Flushing before the end must not change the result; the length 3 also shows that the
        // zero byte was kept.
        strbuf_flush(&b);
        strbuf_finish(&b);
        EXPECT_EQ(vm_string_length(L, -1), 3u);
    });
}

// --- labels ---

TEST_F(Aux, Labels) {
    ok([&] {
        EXPECT_EQ(label_find(L, "start"), -1); // no table
        // The table is built by hand with its name pushed first, so that the last vm_direct_set
        // finds key and table on top and stores them in the registry. Label names are stored in
        // lower case because label_find lower-cases just the name it is given.
        vm_push_string(L, "labels");
        vm_new_table(L);
        vm_push_string(L, "mainloop");
        vm_push_number(L, 17);
        vm_direct_set(L, -3);
        vm_push_string(L, "odd");
        vm_push_string(L, "text");
        vm_direct_set(L, -3);
        vm_direct_set(L, VM_REGISTRY_INDEX);
        EXPECT_EQ(label_find(L, "MainLoop"), 17);
        EXPECT_EQ(label_find(L, "MAINLOOP"), 17);
        // An entry that is not a number is treated like a missing label.
        EXPECT_EQ(label_find(L, "odd"), -1);
        EXPECT_EQ(label_find(L, "missing"), -1);
        EXPECT_EQ(vm_get_top(L), 0);
    });
}

TEST(ErrorArgument, TextIsCutAt1023Bytes) {
    const std::string long_text(3000, 'e');
    set_error_string(long_text.c_str());
    EXPECT_EQ(std::string(get_error_string()), long_text.substr(0, 1023));
    // A null text clears the stored string, so reading it afterwards gives an empty string rather
    // than null.
    set_error_string(nullptr);
    EXPECT_STREQ(get_error_string(), "");
    set_error_string("Width");
    // The source points into the stored text itself, so the copy has to cope with moving "idth"
    // one byte forward within the same buffer.
    set_error_string(get_error_string() + 1); // overlapping source
    EXPECT_STREQ(get_error_string(), "idth");
    set_error_number(-5);
    EXPECT_EQ(get_error_number(), -5);
}

} // namespace
