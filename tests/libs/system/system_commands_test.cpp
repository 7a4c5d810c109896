// The system library's opener, command table and constants, and its small commands: GetType, IIf,
// IsNil, GetConstant, LegacyControl, the line hook switches, pointer sums, the collector and the
// commands of other platforms.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "engine/aux.h"
#include "os/qmos_locale.h"
#include "runtime/message_table.h"
#include "runtime/services.h"
#include "system_fixture.h"

using namespace qmh;

namespace {

// new_values(): a light userdata, a full userdata and a coroutine, for the type tests.
int new_values(qmVmState *L) {
    // The address is never dereferenced; it only has to be a known number, so that PointerSums can
    // expect 0x1000 + 16 = 0x1010.
    vm_push_pointer(L, reinterpret_cast<void *>(0x1000));
    vm_new_userdata(L, 4);
    vm_new_thread(L);
    // The three results keep the order of the pushes. PointerSums asks for one result only and so
    // receives just the light userdata.
    return 3;
}

// addr(p): the address of a light userdata as a number.
int address_of(qmVmState *L) {
    // A script number is a double, which holds integers exactly up to 2^53, so the small addresses
    // used here survive the conversion.
    vm_push_number(L, double(reinterpret_cast<uintptr_t>(vm_to_userdata(L, 1))));
    return 1;
}

// This lives outside the test because the hook set in CollectorInfoAndThreshold is a lambda
// without captures and can reach only static storage.
int deferred_frees = 0;

} // namespace

// --- the opener ---

TEST_F(SystemLib, OpenerRegistersCommandsConstantsAndTheLibraryRecord) {
    std::set<std::string> names;
    // The table has no count; an entry with a null name ends it. The set catches a name listed
    // twice, since insert() then reports false in second.
    for (const qmCommandEntry *c = system_command_table(); c->name; c++) {
        EXPECT_TRUE(names.insert(c->name).second) << "twice: " << c->name;
        std::string lower = c->name;
        for (char &ch : lower)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(e.global(lower).type, QM_TFUNCTION) << lower;
    }

    const qmLibraryRecord *rec = library_records();
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->name, "system");
    EXPECT_EQ(rec->commands, system_command_table());
    // SetUp zeroes system_state before it opens the library, so the 1 can only come from the
    // opener.
    EXPECT_EQ(system_state.single_music, 1);

    // The samples sit where the numbering is easy to break: #LANGUAGE_UNKNOWN (18) lies between
    // Russian (17) and Abkhazian (19), and #COUNTRY_UNKNOWN (38) between Ukraine (37) and
    // Afghanistan (39), so the unknown id is not the last one in either list.
    const struct {
        const char *name;
        double number;
    } numbers[] = {{"#TICKS", 2},
                   {"#REQ_HIDEICONS", 65536},
                   {"#LANGUAGE_UNKNOWN", 18},
                   {"#LANGUAGE_RUSSIAN", 17},
                   {"#LANGUAGE_ABKHAZIAN", 19},
                   {"#LANGUAGE_ZULU", 183},
                   {"#COUNTRY_UKRAINE", 37},
                   {"#COUNTRY_AFGHANISTAN", 39},
                   {"#COUNTRY_ZAMBIA", 232},
                   {"#COUNTRY_UNKNOWN", 38},
                   {"#PLUGINCAPS_IPCADAPTER", 4194304},
                   {"#DURATION_LONG", -2},
                   {"#QM_VERSION", 9},
                   {"#QM_LINUX", 1},
                   {"#QM_64BIT", 1},
                   {"#ERR_NONE", 0},
                   {"#ERR_MEM", 1000},
                   {"#ERR_PLAYVIDEO", 1669}};
    for (const auto &c : numbers)
        EXPECT_EQ(call("getconstant", {S(c.name)}).values, std::vector<Value>{N(c.number)}) << c.name;
    // A constant can hold a text as well as a number; this one must come back as a string value.
    EXPECT_EQ(call("getconstant", {S("#quillmere")}).values, std::vector<Value>{S(std::string(54, 'x'))});
    // start-up keeps only this platform's constants
    remove_platform_constants(e.state());
    EXPECT_EQ(call("getconstant", {S("#QM_LITTLE_ENDIAN")}).values, std::vector<Value>{N(1)});
    // The name is well formed, so the failure is that of a failed lookup, not of the syntax.
    EXPECT_EQ(call("getconstant", {S("#QM_MACOS")}).code, ERR_FINDCST);
}

// A plain TEST is enough because only static tables are read and no engine is needed.
TEST(SystemConstants, LanguageIdsAreThoseOfTheLocaleTable) {
    int languages = 0, countries = 0;
    std::set<double> language_ids, country_ids;
    for (const qmConstantEntry *c = system_constants; c->name; c++) {
        if (std::strncmp(c->name, "LANGUAGE_", 9) == 0) {
            languages++;
            EXPECT_TRUE(language_ids.insert(c->num).second) << c->name;
            // The unknown language is counted and its id checked for duplicates, but its name is
            // not compared with the locale table.
            if (c->num == QMOS_LANGUAGE_UNKNOWN) continue;
            const char *english = qmos_language_english_name(int(c->num));
            ASSERT_NE(english, nullptr) << c->name;
            std::string upper = english;
            for (char &ch : upper)
                ch = char(std::toupper(static_cast<unsigned char>(ch)));
            // "LANGUAGE_" has 9 characters, so name + 9 is the bare language: for LANGUAGE_ZULU
            // the locale table's name in capitals must be ZULU.
            EXPECT_EQ(upper, c->name + 9);
        } else if (std::strncmp(c->name, "COUNTRY_", 8) == 0) {
            countries++;
            EXPECT_TRUE(country_ids.insert(c->num).second) << c->name;
            const char *a2 = nullptr, *a3 = nullptr;
            // The lookup must succeed for each country except the unknown one, which has to report
            // failure.
            EXPECT_EQ(qmos_country_info(int(c->num), &a2, &a3), c->num != QMOS_COUNTRY_UNKNOWN) << c->name;
        }
    }
    // Both totals include the unknown entry, because the counters go up before it is treated
    // apart. Adding a language or country means changing the number here.
    EXPECT_EQ(languages, 184);
    EXPECT_EQ(countries, 233);
}

// --- small commands ---

TEST_F(SystemLib, GetTypeOfEveryValue) {
    e.add_command("NewValues", new_values);
    // The last operand of CALL is the number of results plus one, and a result replaces the
    // function in its register. Each call can therefore reuse the previous call's argument
    // register, and the five answers end up side by side in r3 to r7, which RETURN r3, 6 hands
    // back.
    const Result r = run(R"(
.function main
    GLOBAL_GET r0, "newvalues"
    CALL       r0, 1, 4           ; light userdata, userdata, coroutine
    GLOBAL_GET r3, "gettype"
    COPY       r4, r0
    CALL       r3, 2, 2
    GLOBAL_GET r4, "gettype"
    COPY       r5, r1
    CALL       r4, 2, 2
    GLOBAL_GET r5, "gettype"
    COPY       r6, r2
    CALL       r5, 2, 2
    GLOBAL_GET r6, "gettype"
    TABLE_NEW  r7, 0, 0
    CALL       r6, 2, 2
    GLOBAL_GET r7, "gettype"
    GLOBAL_GET r8, "gettype"       ; a function
    CALL       r7, 2, 2
    RETURN     r3, 6, 0
.end
)");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (std::vector<Value>{N(9), N(8), N(10), N(4), N(5)}));
    const struct {
        Value v;
        double type;
    } plain[] = {{NIL, 0}, {N(1), 2}, {S("s"), 3}, {B(true), -1}};
    // Nil is type 0, not an error, and a boolean answers with -1.
    for (const auto &c : plain)
        EXPECT_EQ(call("gettype", {c.v}).values, std::vector<Value>{N(c.type)}) << c.v;
}

TEST_F(SystemLib, IIfAndIsNil) {
    // A number is true unless it equals 0, without truncation, so -0.5 and NaN both choose "a". A
    // text is true unless it is empty, so "0" is true although the number 0 is not. Nil is false.
    const struct {
        Value cond;
        Value chosen;
    } cases[] = {{N(1), S("a")},   {N(-0.5), S("a")}, {N(std::nan("")), S("a")}, {S("x"), S("a")},
                 {S("0"), S("a")}, {N(0), S("b")},    {S(""), S("b")},           {NIL, S("b")}};
    for (const auto &c : cases)
        EXPECT_EQ(call("iif", {c.cond, S("a"), S("b")}).values, std::vector<Value>{c.chosen}) << c.cond;
    EXPECT_EQ(call("iif", {B(true), S("a"), S("b")}).code, ERR_WRONGDTYPE);
    // call() builds its arguments from plain values, so a short script creates the table that is
    // passed as the condition.
    const Result table = run(R"(
.function main
    GLOBAL_GET r0, "iif"
    TABLE_NEW  r1, 0, 0
    LOADCONST  r2, 1
    LOADCONST  r3, 2
    CALL       r0, 4, 2
    RETURN     r0, 2, 0
.end
)");
    EXPECT_EQ(table.code, ERR_WRONGDTYPE);
    // The third argument is required even though a true condition would not choose it.
    EXPECT_EQ(call("iif", {N(1), S("a")}).code, ERR_MISSINGPARAMTR);

    EXPECT_EQ(call("isnil", {NIL}).values, std::vector<Value>{N(1)});
    // The test is for Nil itself: 0 and the empty text are false for IIf but are not Nil.
    EXPECT_EQ(call("isnil", {N(0)}).values, std::vector<Value>{N(0)});
    EXPECT_EQ(call("isnil", {S("")}).values, std::vector<Value>{N(0)});
}

TEST_F(SystemLib, GetConstantParsesTheName) {
    // The name ends at the first character that cannot belong to it, so a space or "(" and what
    // follows are ignored. A text without the leading # is wrong usage, a # not followed by a
    // valid name start is a syntax error, and only a well-formed name gets as far as the lookup.
    const struct {
        const char *text;
        int code;
        double number;
    } cases[] = {
        {"#ERR_MEM and further words", 0, 1000},
        {"#err_mem", 0, 1000},
        {"#ERR_MEM(", 0, 1000},
        {"ERR_MEM", ERR_WRONGUSAGE, 0},
        {"", ERR_WRONGUSAGE, 0},
        {"#1ABC", ERR_SYNTAXERROR, 0},
        {"#", ERR_SYNTAXERROR, 0},
        {"#NO_SUCH_CONSTANT", ERR_FINDCST, 0},
    };
    for (const auto &c : cases) {
        const Result r = call("getconstant", {S(c.text)});
        EXPECT_EQ(r.code, c.code) << c.text;
        if (c.code == 0) {
            EXPECT_EQ(r.values, std::vector<Value>{N(c.number)}) << c.text;
        }
    }
    // user constants come after the library's
    const qmConstantEntry user[] = {{"MYVALUE", "mine", 0}, {"TICKS", nullptr, 99}, {}};
    register_constants(e.state(), user, 1);
    EXPECT_EQ(call("getconstant", {S("#MyValue")}).values, std::vector<Value>{S("mine")});
    EXPECT_EQ(call("getconstant", {S("#TICKS")}).values, std::vector<Value>{N(2)});
}

TEST_F(SystemLib, LegacyControlSetsSwitchesByNameInAnyCase) {
    // The opener set this switch to 1, so reading 0 afterwards proves that the call changed it.
    ASSERT_TRUE(call("legacycontrol", {S("SingleMusic"), N(0)}).ok());
    EXPECT_EQ(system_state.single_music, 0);
    ASSERT_TRUE(call("legacycontrol", {S("LINEBASEDSHAPES"), N(1)}).ok());
    EXPECT_EQ(system_state.line_based_shapes, 1);
    const Result r = call("legacycontrol", {S("morecolours"), N(1)});
    EXPECT_EQ(r.code, ERR_UNKNOWNTAG);
    EXPECT_EQ(r.message, "morecolours");
    char text[ERROR_TEXT_SIZE];
    // Only the code is passed in, so the tag in the sentence must come from what the failed call
    // left behind.
    get_error_text(ERR_UNKNOWNTAG, text, sizeof text);
    EXPECT_STREQ(text, "Unknown tag \"morecolours\"!");
}

TEST_F(SystemLib, LineHookSwitches) {
    ASSERT_TRUE(call("disablelinehook").ok());
    EXPECT_EQ(line_hook_is_off(), 1);
    ASSERT_TRUE(call("enablelinehook").ok());
    EXPECT_EQ(line_hook_is_off(), 0);
    // Arguments are counted strictly: a surplus one is refused instead of ignored.
    EXPECT_EQ(call("enablelinehook", {N(1)}).code, ERR_TOOMANYARGS);
}

TEST_F(SystemLib, PointerSums) {
    e.add_command("NewValues", new_values);
    e.add_command("Addr", address_of);
    // The sums run on the address 0x1000. r1 is 0x1000 + 16 = 0x1010, r2 takes 16 from r1 and is
    // back at 0x1000, and r3 subtracts -16 from the start, giving 0x1010. The Addr calls then turn
    // the three pointers into numbers that can be compared.
    const Result r = run(R"(
.function main
    GLOBAL_GET r0, "newvalues"
    CALL       r0, 1, 2
    GLOBAL_GET r1, "increasepointer"
    COPY       r2, r0
    LOADCONST  r3, 16
    CALL       r1, 3, 2
    GLOBAL_GET r2, "decreasepointer"
    COPY       r3, r1
    LOADCONST  r4, 16
    CALL       r2, 3, 2
    GLOBAL_GET r3, "decreasepointer"
    COPY       r4, r0
    LOADCONST  r5, -16
    CALL       r3, 3, 2
    GLOBAL_GET r4, "addr"
    COPY       r5, r1
    CALL       r4, 2, 2
    GLOBAL_GET r5, "addr"
    COPY       r6, r2
    CALL       r5, 2, 2
    GLOBAL_GET r6, "addr"
    COPY       r7, r3
    CALL       r6, 2, 2
    RETURN     r4, 4, 0
.end
)");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (std::vector<Value>{N(0x1010), N(0x1000), N(0x1010)}));
    EXPECT_EQ(call("increasepointer", {N(1), N(2)}).code, ERR_UDEXPECTED);
}

TEST_F(SystemLib, CollectorInfoAndThreshold) {
    const Result info = call("gcinfo");
    ASSERT_TRUE(info.ok()) << info;
    ASSERT_EQ(info.values.size(), 2u);
    EXPECT_GT(info.values[0].n, 0);
    deferred_frees = 0;
    // The hook has to run once for each CollectGarbage call, also when the call passes a large
    // threshold: the calls with 100000, with -5 and with no argument make the 3 expected at the
    // end.
    system_free_deferred_objects = [](qmVmState *) { deferred_frees++; };
    ASSERT_TRUE(call("collectgarbage", {N(100000)}).ok());
    EXPECT_EQ(call("gcinfo").values.at(1), N(100000));
    ASSERT_TRUE(call("collectgarbage", {N(-5)}).ok()); // collects now, like 0, rather than never
    // After a collection the threshold is worked out anew, so the 100000 set before must not
    // remain.
    EXPECT_LT(call("gcinfo").values.at(1).n, 100000);
    ASSERT_TRUE(call("collectgarbage").ok());
    system_free_deferred_objects = nullptr;
    EXPECT_EQ(deferred_frees, 3);
}

TEST_F(SystemLib, CommandsOfOtherPlatformsFailWhateverTheArguments) {
    const char *const names[] = {
        "OpenAmigaGuide",         "CloseAmigaGuide", "ShowRinghioMessage", "GetApplicationList",
        "SendApplicationMessage", "ReadRegistryKey", "WriteRegistryKey",   "CreateShortcut",
        "GetShortcutPath",        "ShowToast",       "PerformSelector",    "ImageRequest",
        "PermissionRequest",      "Vibrate",         "CallJavaMethod"};
    for (const char *name : names) {
        EXPECT_EQ(call(name).code, ERR_UNSUPPORTEDFEAT) << name;
        // Seven arguments of mixed types would fail an ordinary argument check, so this code shows
        // that the refusal comes before one.
        EXPECT_EQ(call(name, {N(1), S("two"), NIL, N(4), N(5), N(6), N(7)}).code, ERR_UNSUPPORTEDFEAT)
            << name;
    }
}

TEST_F(SystemLib, ShutdownReleasesTheErrorFunction) {
    // The handler does nothing; installing it is enough to make the library hold a reference that
    // shutdown has to release.
    ASSERT_TRUE(run(R"(
.function main
    GLOBAL_GET  r0, "raiseonerror"
    MAKECLOSURE r1, handler
    CALL        r0, 2, 1
    RETURN      r0, 1, 0
    .function handler
        RETURN r0, 1, 0
    .end
.end
)")
                    .ok());
    EXPECT_NE(system_state.error_function_ref, AUX_NO_REF);
    // TearDown calls system_shutdown() again, so a second call must cope with a reference that is
    // already AUX_NO_REF.
    system_shutdown(e.state());
    EXPECT_EQ(system_state.error_function_ref, AUX_NO_REF);
    EXPECT_EQ(vm_invoke_error_function, nullptr);
    EXPECT_EQ(vm_get_last_error_command, nullptr);
}
