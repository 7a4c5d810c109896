// The plug-in manager against the test plug-ins: scanning directories built at test time, on-demand
// binding, library set-up seen from scripts, require calls and versions, savers, the information dump,
// call hooks and serializer look-ups. Every test unloads everything, so loading again must work.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "libs/encodings/images.h"
#include "os/qmos.h"
#include "plugins/manager.h"
#include "plugins/plugins.h"
#include "runtime/command.h"
#include "test_util/run_program.h"

namespace fs = std::filesystem;
using namespace qmh;

namespace {

const std::string fixture_dir = QM_TEST_PLUGIN_DIR;

std::string fixture(const std::string &name) {
    return fixture_dir + "/" + name + ".qmp";
}

// Each test gets its own engine and temporary directory, but the plug-in list, library records and
// hooks are reached without an engine. They outlive it within the process, so TearDown has to
// empty them for the next test.
class ManagerTest : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qm_manager_XXXXXX";
        // mkdtemp writes the real name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal. If it fails, ASSERT leaves SetUp and the test body
        // is not run, but TearDown still is: tmp is then empty and engine null.
        ASSERT_TRUE(mkdtemp(pattern));
        tmp = pattern;
        engine = std::make_unique<Engine>();
        install_plugin_manager_hooks();
    }
    void TearDown() override {
        // library records and engine closures point into plug-in code: both go before the plug-ins
        free_library_records();
        engine.reset();
        unload_all_plugins();
        // A node left behind would be found by name in a later test and hide a fresh load.
        EXPECT_EQ(plugin_list(), nullptr);
        // The overload with an error code does not throw when the directory cannot be removed, so
        // cleaning up cannot fail a test that passed.
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    // The state belongs to the current engine. A test that replaces the engine has to fetch it
    // again and must not keep the old pointer.
    qmVmState *L() const { return engine->state(); }

    // Binds and registers a built test plug-in.
    qmPluginNode *load(const std::string &name) {
        qmPluginNode *node = nullptr;
        // load_plugin reports its progress on standard output even with the flag 0, so the text is
        // caught here to keep the test log readable.
        testing::internal::CaptureStdout();
        const int rc = load_plugin(fixture(name).c_str(), 0, &node);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << name << ": " << get_error_string();
        // Callers get null when binding failed and must check it before reading node->handle. A
        // failed registration is only recorded as a test failure, and the node is still returned.
        if (rc) return nullptr;
        EXPECT_EQ(protect_code(L(), [&] { return register_plugin(L(), node); }), 0);
        return node;
    }

    // The defaults ask for no particular version, set no flags and pass no tags. The call goes
    // through protect_code so that an error raised during set-up comes back as a code the test can
    // compare.
    int require(const char *name, int version = 0, int revision = 0, int skip = 0, int adapters = 0,
                int from = 0, const qmRequireTag *tags = nullptr, int *out = nullptr) {
        return protect_code(L(), [&] {
            return require_plugin(L(), name, version, revision, skip, adapters, from, tags, out);
        });
    }

    // A number exported by a bound test plug-in for the tests to read.
    static int plugin_value(const qmPluginNode *node, const char *symbol, int which) {
        // The look-up goes through the library the node is bound to, so it reads the counters of
        // the very copy the host called. The node must therefore be bound. A missing symbol gives
        // -1000, which no test expects, so the comparison fails instead of a null function being
        // called.
        auto fn = reinterpret_cast<int (*)(int)>(dlsym(node->handle->library, symbol));
        return fn ? fn(which) : -1000;
    }

    bool constant(const char *name, double *num, std::string *text = nullptr) {
        const char *t = nullptr;
        if (!find_constant(L(), name, &t, num)) return false;
        // Assigning a null pointer to a std::string is undefined, so a constant that comes back
        // without text gives an empty string. On a failed look-up the text is left as it was.
        if (text) *text = t ? t : "";
        return true;
    }

    void copy_in(const std::string &fixture_name, const fs::path &to) {
        // copy_file throws when the target exists, so a test cannot overwrite a plug-in by
        // accident. The target may have another name than the fixture, which is how the scan tests
        // try out file names.
        fs::copy_file(fixture(fixture_name), to);
    }

    // Scans with tmp as the program's directory; returns the code and the console output.
    int scan(const std::vector<std::string> &skip, std::string *out, int linked = 1,
             const char *temp_dir = nullptr, int (*step)() = nullptr) {
        // The skip list is one block of names, each closed by a NUL, with one more NUL as its end:
        // {"SAVERS"} becomes SAVERS, NUL, NUL. An empty vector is passed as a null pointer
        // instead.
        std::string list;
        for (const std::string &s : skip)
            list += s + '\0';
        list += '\0';
        // No such program file is created; the scan only needs the directory part. The string and
        // the list are named variables because the scan structure holds bare pointers into them.
        const std::string program = (tmp / "QuillmerePlayer").string();
        qmPluginScan s{program.c_str(), temp_dir, linked, skip.empty() ? nullptr : list.c_str(), step};
        testing::internal::CaptureStdout();
        const int rc = scan_plugins(&s, nullptr);
        *out = testing::internal::GetCapturedStdout();
        return rc;
    }

    // A node without a handle is known to the manager but not bound, and is marked "(registered)".
    // The names are sorted because a directory is read in no fixed order; capitals sort before
    // small letters, so ONDEMAND.QMP comes ahead of mylib.qmp.
    static std::vector<std::string> node_names() {
        std::vector<std::string> names;
        for (qmPluginNode *n = plugin_list(); n; n = n->next)
            names.push_back(std::string(n->name) + (n->handle ? "" : " (registered)"));
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path tmp;
    std::unique_ptr<Engine> engine;
};

// --- scanning and on-demand binding ---

TEST_F(ManagerTest, ScanBindsRegistersAndSkips) {
    copy_in("mylib", tmp / "mylib.qmp");
    // The upper-case name shows that the extension matches in any letter case. The leading
    // underscore asks for registration only, and the node's name is stored without it.
    copy_in("_ondemand", tmp / "_ONDEMAND.QMP");
    copy_in("savers", tmp / "savers.qmp");
    copy_in("oldlib", tmp / ".qmp");           // only the extension
    copy_in("oldlib", tmp / "oldlib.qmp.bak"); // another extension
    fs::create_directory(tmp / "folder.qmp");  // a directory
    std::ofstream(tmp / "broken.qmp") << "not a library";
    std::ofstream(tmp / "readme.txt") << "text";

    int count = -1;
    const std::string program = (tmp / "QuillmerePlayer").string();
    qmPluginScan counting{program.c_str(), nullptr, 1, nullptr, nullptr};
    EXPECT_EQ(scan_plugins(&counting, &count), 0);
    // The four are mylib.qmp, _ONDEMAND.QMP, savers.qmp and broken.qmp. Counting goes by file name
    // and does not open anything, so the broken file counts although it cannot be bound later.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(plugin_list(), nullptr) << "counting binds nothing";

    std::string out;
    // The skip name has no extension and other letter case than the file, yet it matches
    // savers.qmp. The scan still returns 0 although broken.qmp fails: one bad plug-in does not
    // stop the others.
    ASSERT_EQ(scan({"SAVERS"}, &out), 0);
    EXPECT_EQ(node_names(), (std::vector<std::string>{"ONDEMAND.QMP (registered)", "mylib.qmp",
                                                      "savers.qmp (registered)"}));
    EXPECT_NE(out.find("Loading plugin mylib.qmp...done\n"), std::string::npos) << out;
    // Only the start of the reason is compared, because the rest is the loader's own message and
    // differs between systems.
    EXPECT_NE(out.find("Loading plugin broken.qmp...failed\n(Reason: Cannot load plugin: "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("savers"), std::string::npos) << out;
    EXPECT_EQ(out.find("ONDEMAND"), std::string::npos) << out;

    // the "_" plug-in is bound on the first require of its module name, in any letter case
    testing::internal::CaptureStdout();
    EXPECT_EQ(require("OnDemand"), 0) << get_error_string();
    EXPECT_EQ(require("ondemand.qmp"), 0);
    out = testing::internal::GetCapturedStdout();
    // Two requires give one message, so the second found the node already bound. Binding on demand
    // puts a line break before the message, unlike the direct load_plugin call further down.
    EXPECT_EQ(out, "\nLoading plugin ONDEMAND.QMP...done\n");
    // The counts in CALL and RETURN are one more than the real ones: CALL r0, 1, 2 passes no
    // argument and takes one result, and RETURN r0, 2, 0 returns one value.
    Result r = engine->run(R"(
.function main
    GLOBAL_GET r0, "ondemand"
    INDEX_GET  r0, r0, "ping"
    CALL       r0, 1, 2
    RETURN     r0, 2, 0
.end
)");
    EXPECT_EQ(r.values, std::vector<Value>{S("pong")}) << r;
    double n = 0;
    EXPECT_TRUE(constant("ONDEMAND_VALUE", &n));
    EXPECT_EQ(n, 5);

    // a registered node is bound by load_plugin from its stored path when the given one does not open
    qmPluginNode *node = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_plugin("savers.qmp", 1, &node), 0);
    out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(node && node->handle);
    EXPECT_EQ(out, "Loading plugin savers.qmp...done\n");
    EXPECT_EQ(fs::path(node->path), tmp / "savers.qmp");
    qmPluginNode *again = nullptr;
    // Loading a plug-in that is already bound gives ERR_USERABORT, but still hands out the bound
    // node. The match is by file name: the fixture's path differs from that of the copy in tmp.
    EXPECT_EQ(load_plugin(fixture("savers").c_str(), 1, &again), ERR_USERABORT);
    EXPECT_EQ(again, node);
}

TEST_F(ManagerTest, ScanWithSkipAllOnlyRegisters) {
    copy_in("mylib", tmp / "mylib.qmp");
    copy_in("savers", tmp / "savers.qmp");
    std::string out;
    ASSERT_EQ(scan({"*"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(node_names(), (std::vector<std::string>{"mylib.qmp (registered)", "savers.qmp (registered)"}));
    // A registered node has not been opened, so there is no plug-in information to hand out and
    // the look-up by module gives null.
    EXPECT_EQ(find_plugin_by_module("mylib", 0), nullptr);
}

TEST_F(ManagerTest, ScanOrderAndPluginsDirectory) {
    const fs::path temp = tmp / "appended";
    fs::create_directories(temp);
    fs::create_directories(tmp / "Plugins");
    copy_in("mylib", temp / "mylib.qmp");
    copy_in("mylib", tmp / "mylib.qmp"); // the appended copy wins
    copy_in("savers", tmp / "Plugins" / "savers.qmp");
    struct Case {
        int linked;
        std::vector<std::string> nodes;
    };
    // Both cases leave out the second mylib.qmp, since a file name already in the list is not
    // added again. The Plugins directory is scanned only when linked is 0, so savers.qmp shows up
    // in the second case alone.
    for (const Case &c : {Case{1, {"mylib.qmp"}}, Case{0, {"mylib.qmp", "savers.qmp"}}}) {
        SCOPED_TRACE(c.linked);
        std::string out;
        ASSERT_EQ(scan({}, &out, c.linked, temp.c_str()), 0);
        EXPECT_EQ(node_names(), c.nodes);
        EXPECT_EQ(fs::path(plugin_list()->path), temp / "mylib.qmp");
        // The list lasts from one case to the next, so without this the second scan would find
        // mylib.qmp already there and prove nothing about the order.
        unload_all_plugins();
    }
    // a program path without a directory part scans no program directory
    qmPluginScan bare{"QuillmerePlayer", nullptr, 0, nullptr, nullptr};
    EXPECT_EQ(scan_plugins(&bare, nullptr), 0);
    EXPECT_EQ(plugin_list(), nullptr);
}

TEST_F(ManagerTest, ScanStopsOnQuitRequest) {
    copy_in("mylib", tmp / "mylib.qmp");
    copy_in("savers", tmp / "savers.qmp");
    // The step callback is a plain function pointer, so the lambda may not capture anything; a
    // static local can be used without a capture. It keeps its value when the test is repeated in
    // one process, hence the reset.
    static int steps;
    steps = 0;
    std::string out;
    EXPECT_EQ(scan({}, &out, 1, nullptr, [] { return ++steps; }), ERR_USERABORT);
    EXPECT_EQ(steps, 1);
    // The step runs after a plug-in was handled: one node is in the list when the first non-zero
    // answer ends the scan. Which of the two files it is depends on directory order, so only the
    // number is checked.
    EXPECT_EQ(node_names().size(), 1u);
}

TEST_F(ManagerTest, LoadFailureLeavesListUnchanged) {
    std::ofstream(tmp / "broken.qmp") << "not a library";
    qmPluginNode *node = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_plugin((tmp / "broken.qmp").c_str(), 0, &node), ERR_DLOPEN);
    // A direct load prints no reason, whereas the scan adds a "(Reason: ...)" line after the same
    // failure.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading plugin broken.qmp...failed\n");
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(plugin_list(), nullptr);
}

// --- libraries ---

TEST_F(ManagerTest, LibraryCommandsConstantsAndMethodTable) {
    qmPluginNode *node = load("mylib");
    ASSERT_TRUE(node);
    // CALL r1, 3, 2 passes r2 and r3, so add gives 2 + 3 = 5, and scaled gives 4 * 10 = 40. METHOD
    // puts the function in r4 and the object in r5, which is why the argument goes into r6; 16
    // fits 5 + 1 + 10. RETURN r1, 5, 0 hands back the four registers from r1.
    Result r = engine->run(R"(
.function main
    GLOBAL_GET r0, "mylib"
    INDEX_GET  r1, r0, "add"
    LOADNUM    r2, 2, 0
    LOADNUM    r3, 3, 0
    CALL       r1, 3, 2
    INDEX_GET  r2, r0, "scaled"
    LOADNUM    r3, 4, 0
    CALL       r2, 2, 2
    INDEX_GET  r3, r0, "greet"
    CALL       r3, 1, 2
    INDEX_GET  r4, r0, "newobj"
    LOADNUM    r5, 5, 0
    CALL       r4, 2, 2
    METHOD     r4, r4, "get"
    LOADNUM    r6, 1, 0
    CALL       r4, 3, 2
    RETURN     r1, 5, 0
.end
)");
    // "scaled" and the method see the plug-in's upvalue 10
    EXPECT_EQ(r.values, (std::vector<Value>{N(5), N(40), S("hello from mylib"), N(16)})) << r;
    qmVmState *s = L();
    // The key is pushed and then replaced by the value found: first the library table lands on
    // top, then "nothing" is looked up in it at index -2. Clearing the stack afterwards keeps the
    // later relative indexes simple.
    vm_push_string(s, "mylib");
    vm_direct_get(s, VM_GLOBALS_INDEX);
    vm_push_string(s, "nothing");
    vm_direct_get(s, -2);
    EXPECT_EQ(vm_type(s, -1), QM_TNIL) << "a null function is not registered";
    vm_set_top(s, 0);
    EXPECT_EQ(engine->global("obj"), NIL) << "method tables are no globals";

    double n = 0;
    std::string text;
    EXPECT_TRUE(constant("MYLIB_ANSWER", &n));
    EXPECT_EQ(n, 42);
    // The plug-in's constant is MYLIB_NAME, so this also shows that constants are found in any
    // letter case.
    EXPECT_TRUE(constant("mylib_name", &n, &text));
    EXPECT_EQ(text, "mylib");
    EXPECT_TRUE(constant("MYLIB_OBJ", &n));

    // the method table: registry name, __index pointing at itself
    metatable_push(s, "mylib.qmp.obj");
    ASSERT_EQ(vm_type(s, -1), QM_TTABLE);
    vm_push_string(s, "__index");
    vm_direct_get(s, -2);
    // After the look-up the value of __index is on top and the method table is right below it, so
    // comparing -1 with -2 compares the table with its own field.
    EXPECT_TRUE(vm_direct_equal(s, -1, -2));
    vm_set_top(s, 0);

    std::vector<std::string> records;
    for (const qmLibraryRecord *rec = library_records(); rec; rec = rec->next)
        records.push_back(rec->name);
    EXPECT_EQ(records, std::vector<std::string>{"mylib"}) << "method tables are not recorded";

    EXPECT_EQ(plugin_value(node, "mylib_test_value", 0), 1); // InitLibrary
    // libinit marks the set-up as done. It is what makes the second register_plugin below do
    // nothing, and MethodTableNameLimit clears it to have the set-up run again.
    EXPECT_EQ(node->handle->info->libinit, 1);
    // registering again sets nothing up twice
    EXPECT_EQ(protect_code(s, [&] { return register_plugin(s, node); }), 0);
    EXPECT_EQ(plugin_value(node, "mylib_test_value", 0), 1);
    free_plugin_libraries(s);
    EXPECT_EQ(plugin_value(node, "mylib_test_value", 1), 1); // FreeLibrary
}

// The example plug-in shipped for plug-in authors works as its comments say.
TEST_F(ManagerTest, TheExamplePluginForAuthorsWorks) {
    qmPluginNode *node = nullptr;
    testing::internal::CaptureStdout();
    // The helper load() is not used because it builds its path from the fixture directory, and the
    // example comes from its own path.
    ASSERT_EQ(load_plugin(QM_EXAMPLE_PLUGIN, 0, &node), 0) << get_error_string();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(protect_code(L(), [&] { return register_plugin(L(), node); }), 0);
    Result r = engine->run(R"(
.function main
    GLOBAL_GET r0, "example"
    INDEX_GET  r1, r0, "clamp"
    LOADNUM    r2, 7, 0
    LOADNUM    r3, 0, 0
    LOADNUM    r4, 5, 0
    CALL       r1, 4, 2
    RETURN     r1, 2, 0
.end
)");
    // clamp(7, 0, 5) gives 5: the value lies above the upper bound and is brought down to it.
    EXPECT_EQ(r.values, (std::vector<Value>{N(5)})) << r;
    double version = 0;
    EXPECT_TRUE(constant("EXAMPLE_VERSION", &version));
    EXPECT_EQ(version, 1);
    // a missing argument is the host's argument error, raised through the script table
    r = engine->run(R"(
.function main
    GLOBAL_GET r0, "example"
    INDEX_GET  r1, r0, "clamp"
    LOADNUM    r2, 7, 0
    CALL       r1, 2, 1
    RETURN     r0, 1, 0
.end
)");
    EXPECT_FALSE(r.ok());
}

TEST_F(ManagerTest, LibraryCountZeroStillInitialises) {
    qmPluginNode *node = load("libcount0");
    ASSERT_TRUE(node);
    // With a library count of zero neither commands nor constants are set up, but InitLibrary
    // still runs once. A plug-in can rely on that call even when it offers no library.
    EXPECT_EQ(engine->global("libcount0"), NIL);
    double n = 0;
    EXPECT_FALSE(constant("LIBCOUNT0_NEVER", &n));
    EXPECT_EQ(plugin_value(node, "libcount0_test_value", 0), 1);
    EXPECT_EQ(plugin_value(node, "libcount0_test_value", 1), 0) << "no library was asked for";
}

TEST_F(ManagerTest, LibrariesSetUpWhenRequired) {
    struct Case {
        int skip, from;
        bool constants, commands;
        int init_calls, require_calls;
    };
    // The rows follow two rules. With fromloadplugin set, constants and commands are both set up;
    // without it, skiprequire picks the constants alone, and a plain require the commands alone.
    // InitLibrary comes with the commands. The plug-in's require function is called whenever
    // skiprequire is 0, so the last row has one init call and no require call.
    const Case cases[] = {
        {1, 0, true, false, 0, 0},
        {0, 0, false, true, 1, 1},
        {0, 1, true, true, 1, 1},
        {1, 1, true, true, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "skiprequire " << c.skip << ", fromloadplugin " << c.from);
        // A new engine for each row, since globals set by the row before would make the "nothing
        // before the require" checks fail.
        engine = std::make_unique<Engine>();
        qmPluginNode *node = load("lateinit");
        ASSERT_TRUE(node);
        double n = 0;
        EXPECT_FALSE(constant("LATEINIT_VALUE", &n)) << "nothing before the require";
        EXPECT_EQ(engine->global("lateinit"), NIL);
        // Closing a library need not remove it from the process, so its counters may carry on from
        // the row before. The checks compare differences from these starting values.
        const int init0 = plugin_value(node, "lateinit_test_value", 0);
        const int req0 = plugin_value(node, "lateinit_test_value", 1);

        EXPECT_EQ(require("lateinit", 0, 0, c.skip, 0, c.from), 0);
        EXPECT_EQ(constant("LATEINIT_VALUE", &n), c.constants);
        EXPECT_EQ(engine->global("lateinit").kind == Value::Other, c.commands);
        EXPECT_EQ(plugin_value(node, "lateinit_test_value", 0) - init0, c.init_calls);
        EXPECT_EQ(plugin_value(node, "lateinit_test_value", 1) - req0, c.require_calls);
        // The order is the one TearDown uses: records and engine first, because they point into
        // code that unloading takes away.
        free_library_records();
        engine.reset();
        unload_all_plugins();
    }
    engine = std::make_unique<Engine>();
}

// --- requiring ---

TEST_F(ManagerTest, RequireChecksVersions) {
    qmPluginNode *mylib = load("mylib");
    qmPluginNode *oldlib = load("oldlib");
    ASSERT_TRUE(mylib && oldlib);
    struct Case {
        const char *name;
        int version, revision;
        int code;
        const char *argument;
    };
    // oldlib is version 1.9 and mylib 2.1. Asking for 1.10 from 1.9 fails because revisions are
    // compared as whole numbers, 10 against 9, not as decimals. The error argument is the file
    // name with a small-letter extension, however the name was given, and the version follows only
    // if one was asked for: "nosuch.QMP" with 1.0 gives "nosuch.qmp 1.0".
    const Case cases[] = {
        {"oldlib", 2, 0, ERR_REQUIREPLUGIN, "oldlib.qmp 2.0"},
        {"oldlib", 1, 10, ERR_REQUIREPLUGIN, "oldlib.qmp 1.10"},
        {"oldlib.qmp", 1, 9, 0, nullptr},
        {"mylib", 2, 0, 0, nullptr},
        {"MYLIB.QMP", 2, 1, 0, nullptr},
        {"mylib", 2, 2, ERR_REQUIREPLUGIN, "mylib.qmp 2.2"},
        {"mylib", 3, 0, ERR_REQUIREPLUGIN, "mylib.qmp 3.0"},
        {"nosuch", 0, 0, ERR_REQUIREPLUGIN, "nosuch.qmp"},
        {"nosuch.QMP", 1, 0, ERR_REQUIREPLUGIN, "nosuch.qmp 1.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.version << "." << c.revision);
        // Cleared so that an argument left by the row before cannot satisfy the comparison.
        set_error_string("");
        EXPECT_EQ(require(c.name, c.version, c.revision), c.code);
        if (c.argument) {
            EXPECT_STREQ(get_error_string(), c.argument);
        }
    }
    // each plug-in was told once, however often it was required
    EXPECT_EQ(plugin_value(mylib, "mylib_test_value", 2), 1);
    // This export takes no argument, so plugin_value, which calls through a function type with an
    // int, does not fit.
    auto old_calls = reinterpret_cast<int (*)()>(dlsym(oldlib->handle->library, "oldlib_test_value"));
    ASSERT_TRUE(old_calls);
    EXPECT_EQ(old_calls(), 1);
    EXPECT_EQ(oldlib->handle->info->required, 1);
    EXPECT_EQ(oldlib->requiredone, 1);
}

TEST_F(ManagerTest, RequirePassesTagsOnceAndHonoursFlags) {
    qmPluginNode *node = load("mylib");
    ASSERT_TRUE(node);
    // neither skiprequire nor an adapters-only require reaches a library plug-in
    EXPECT_EQ(require("mylib", 0, 0, 1), 0);
    EXPECT_EQ(require("mylib", 0, 0, 0, 1), 0);
    EXPECT_EQ(plugin_value(node, "mylib_test_value", 2), 0);
    // The flag stays 0, so the full require below still reaches the plug-in. Setting it here would
    // swallow that first call.
    EXPECT_EQ(node->requiredone, 0);

    // The entry with a null name ends the list. A tag carries either a text, as "mode" does, or a
    // number with a null text, as "width" does.
    const qmRequireTag args[] = {{"width", nullptr, 3}, {"mode", "fast", 0}, {nullptr, nullptr, 0}};
    int word = 0;
    EXPECT_EQ(require("mylib", 2, 1, 0, 0, 0, args, &word), 0);
    EXPECT_EQ(word, 77);
    EXPECT_EQ(plugin_value(node, "mylib_test_value", 2), 1);
    EXPECT_EQ(plugin_value(node, "mylib_test_value", 3), 2);
    EXPECT_EQ(plugin_value(node, "mylib_test_value", 4), 1);
    EXPECT_EQ(plugin_value(node, "mylib_test_value", 5), 2);
    auto first = reinterpret_cast<const char *(*)()>(dlsym(node->handle->library, "mylib_test_first_arg"));
    ASSERT_TRUE(first);
    EXPECT_STREQ(first(), "width");

    // Reset so that the 77 from the first call cannot linger. The second require succeeds without
    // calling the plug-in, so no new word is given out and the call counter stays at 1.
    word = 0;
    EXPECT_EQ(require("mylib", 0, 0, 0, 0, 0, nullptr, &word), 0);
    EXPECT_EQ(word, 0);
    EXPECT_EQ(plugin_value(node, "mylib_test_value", 2), 1);
}

// --- savers ---

TEST_F(ManagerTest, SaversAndTheirConstants) {
    qmPluginNode *node = load("savers");
    ASSERT_TRUE(node);
    const qmPluginInfo *info = node->handle->info;
    struct Case {
        int id;
        uint32_t capability;
        int index; // -1: not found
    };
    // The index counts within the list of one capability: 202 is the second animation saver and
    // gets 1, but is unknown among the images. The id 0 ends the search and cannot itself be
    // found. A capability that is not a saver finds nothing, even with a valid id.
    const Case cases[] = {
        {101, PLUGINCAPS_SAVEIMAGE, 0},
        {103, PLUGINCAPS_SAVEIMAGE, -1}, // behind the id 0 that ends the
                                         // table
        {0, PLUGINCAPS_SAVEIMAGE, -1},
        {201, PLUGINCAPS_SAVEANIM, 0},
        {202, PLUGINCAPS_SAVEANIM, 1},
        {202, PLUGINCAPS_SAVEIMAGE, -1},
        {101, PLUGINCAPS_SAVESAMPLE, -1},
        {101, PLUGINCAPS_LIBRARY, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " cap " << c.capability);
        int index = -1;
        const qmPluginInfo *found = find_saver(c.id, c.capability, &index);
        EXPECT_EQ(found, c.index < 0 ? nullptr : info);
        if (found) {
            EXPECT_EQ(index, c.index);
        }
    }
    // Constants follow another rule than the look-up: the entry with id 0 and the one behind it,
    // 103, get theirs too, although find_saver stops at the 0.
    for (auto [name, value] : {std::pair{"IMGFMT_PNGX", 101},
                               {"imgfmt_zero", 0},
                               {"imgfmt_after", 103},
                               {"anmfmt_anma", 201},
                               {"anmfmt_anmb", 202}}) {
        // Started at -1 so that the expected 0 of imgfmt_zero proves a value was written.
        double n = -1;
        EXPECT_TRUE(constant(name, &n)) << name;
        EXPECT_EQ(n, value) << name;
    }
    node->handle->info->disabled = 1;
    EXPECT_EQ(find_saver(101, PLUGINCAPS_SAVEIMAGE, nullptr), nullptr);
}

TEST_F(ManagerTest, SaverListReadWithinFirstAnswer) {
    qmPluginNode *node = load("saverliar");
    ASSERT_TRUE(node);
    int index = -1;
    EXPECT_EQ(find_saver(11, PLUGINCAPS_SAVEIMAGE, &index), node->handle->info);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(find_saver(12, PLUGINCAPS_SAVEIMAGE, &index), node->handle->info);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(find_saver(13, PLUGINCAPS_SAVEIMAGE, &index), nullptr);
    // the first answer sized the names at 2 x ("imgfmt_" + 1 letter + NUL) = 18 bytes
    double n = 0;
    // The names come from a later, longer answer. "imgfmt_longername" has 17 characters and with
    // its NUL fills all 18 bytes, so the first name is cut there and no room is left for a second
    // constant. The short names of the first answer do not appear either.
    EXPECT_TRUE(constant("imgfmt_longername", &n));
    EXPECT_EQ(n, 11);
    for (const char *absent : {"imgfmt_longernamethanbefore", "imgfmt_anothe", "imgfmt_c", "imgfmt_a"})
        EXPECT_FALSE(constant(absent, &n)) << absent;
}

// --- look-ups, file types, dump ---

TEST_F(ManagerTest, FileTypesKeepOrderAndSaveIds) {
    qmPluginNode *node = load("savers");
    ASSERT_TRUE(node);
    qmPluginInfo *info = node->handle->info;
    EXPECT_EQ(find_plugin_node(info), node);
    EXPECT_EQ(find_plugin_by_module("SAVERS", 1), info);
    std::string name = "Portable X";
    // The flags 1 | 2 contain the save flag, so the format id 101 is kept. The second entry has
    // only 8, and its id 201 is dropped to 0 below. Entries are appended, so the list keeps the
    // order of the calls.
    ASSERT_EQ(add_file_type(info, 0, name.c_str(), "image/x-pngx", "pngx", 101, 1 | 2), 1);
    ASSERT_EQ(add_file_type(info, 1, "Anim A", nullptr, "anma;anm", 201, 8), 1);
    name = "changed"; // the entry keeps its own copy
    const qmFileTypeEntry *a = info->filetypes;
    ASSERT_TRUE(a && a->next && !a->next->next);
    const qmFileTypeEntry *b = a->next;
    EXPECT_STREQ(a->name, "Portable X");
    EXPECT_STREQ(a->mimetype, "image/x-pngx");
    EXPECT_EQ(a->formatid, 101);
    EXPECT_EQ(a->flags, 3);
    EXPECT_EQ(b->type, 1);
    EXPECT_EQ(b->mimetype, nullptr);
    EXPECT_STREQ(b->extensions, "anma;anm");
    EXPECT_EQ(b->formatid, 0) << "format ids only come with the save flag";
    info->disabled = 1;
    // A second argument of 1 leaves out disabled plug-ins, and 0 finds them as well.
    EXPECT_EQ(find_plugin_by_module("savers", 1), nullptr);
    EXPECT_EQ(find_plugin_by_module("savers", 0), info);
}

TEST_F(ManagerTest, InformationDump) {
    copy_in("savers", tmp / "savers.qmp");
    std::string out;
    ASSERT_EQ(scan({"savers"}, &out), 0); // registered only: not in the dump
    ASSERT_TRUE(load("mylib"));
    ASSERT_TRUE(load("oldlib"));
    // The dump has one field per line, and an empty field still takes its line, so a reader can
    // count lines. The expected text keeps those blank lines for that reason.
    const std::string head =
        "::plugin\n2.1\n0x00020402\nmylib\nQuillmere tests\nA plug-in for the manager tests\n"
        "none\nhttps://example.invalid/mylib\n\n\n\n";
    const std::string tail =
        "::constants\nMYLIB_ANSWER\nMYLIB_NAME\nMYLIB_OBJ\n"
        "::plugin\n1.9\n0x00000400\noldlib\nQuillmere tests\nA plug-in for the manager tests\n"
        "none\n\n\n\n\n::end\n";
    dump_plugin_info((tmp / "plain.txt").c_str(), 0);
    EXPECT_EQ(test_util::read_whole_file(tmp / "plain.txt"),
              head +
                  "::commands\nmylib.Add\nmylib.Scaled\nmylib.Greet\nmylib.NewObj\nmylib.Nothing\nobj:Get\n" +
                  tail);
    // With the flag 1, two lines follow each command, its arguments and its description, and both
    // are there even when empty, as for mylib.Greet. mylib.Nothing is listed in both forms
    // although its null function is not registered with the engine.
    dump_plugin_info((tmp / "help.txt").c_str(), 1);
    EXPECT_EQ(test_util::read_whole_file(tmp / "help.txt"),
              head +
                  "::commands\nmylib.Add\na, b\nsum\nmylib.Scaled\nn\nn * "
                  "10\nmylib.Greet\n\n\nmylib.NewObj\nn\nobject\n"
                  "mylib.Nothing\n\n\nobj:Get\n\n\n" +
                  tail);
    // a file that does not open: nothing is made, and the caller is told which
    const fs::path nowhere = tmp / "no" / "such" / "dir.txt";
    EXPECT_EQ(dump_plugin_info(nowhere.c_str(), 0), ERR_WRITEFILE);
    EXPECT_EQ(std::string(get_error_string()), nowhere.string());
    EXPECT_FALSE(fs::exists(tmp / "no"));
    // a file that opens but cannot take the dump is the dump's error
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(dump_plugin_info("/dev/full", 1), ERR_WRITE);
    }
}

// --- call hooks ---

int native_command(qmVmState *L) {
    vm_push_number(L, 1);
    return 1;
}
// A command returns the number of its results or an error code in the same int, so returning the
// code is enough to raise the error.
int failing_command(qmVmState *) {
    return ERR_WRONGUSAGE;
}
// Hooked by a plug-in that runs "failing" in its place, as a plug-in calling back into scripts would.
int outer_command(qmVmState *) {
    return 0;
}

// Handed to the hooks as a bare user pointer, so it has to live as long as calls can still reach
// the hook.
struct HookLog {
    int calls = 0;
    int error_code = 0;
};

// The original function is received but not called, so a result of 99 instead of 1 tells that the
// hook ran in its place. The return value counts results as a command's own would.
int replacement(qmCallHook *, qmVmState *L, qmCommandFunc fn, void *user) {
    static_cast<HookLog *>(user)->calls++;
    EXPECT_EQ(fn, native_command);
    vm_push_number(L, 99);
    return 1;
}

// Looks up the global "failing" and calls it with no arguments and no results. What vm_call
// returns is passed on as the hook's own result, so 0 stands for a command that returns nothing.
int calls_failing(qmCallHook *, qmVmState *L, qmCommandFunc, void *user) {
    static_cast<HookLog *>(user)->calls++;
    vm_push_string(L, "failing");
    vm_get_field(L, VM_GLOBALS_INDEX);
    return vm_call(L, 0, 0);
}

int note_error(qmCallHook *, qmVmState *, int code, void *user) {
    static_cast<HookLog *>(user)->error_code = code;
    return 0;
}

TEST_F(ManagerTest, CallHookReplacesNativeCommand) {
    engine->add_command("native", native_command);
    HookLog first, second;
    qmCallHook *a = new_call_hook(nullptr, nullptr, replacement, nullptr, &first);
    qmCallHook *b = new_call_hook(nullptr, nullptr, replacement, nullptr, &second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(engine->call("native").values, std::vector<Value>{N(1)})
        << "a hook covers only listed functions";
    ASSERT_EQ(call_hook_add_function(a, native_command), 1);
    // Adding the same function again is accepted and has no further effect: one call of the
    // command still runs the hook once.
    ASSERT_EQ(call_hook_add_function(a, native_command), 1);
    ASSERT_EQ(call_hook_add_function(b, native_command), 1);

    EXPECT_EQ(engine->call("native").values, std::vector<Value>{N(99)});
    EXPECT_EQ(first.calls, 1) << "the first hook in creation order runs";
    EXPECT_EQ(second.calls, 0);

    // A disabled hook is passed over and the next one that lists the function takes its place.
    // With b freed as well, the native command itself runs, and enabling a again brings back 99,
    // since its function list was kept.
    call_hook_set_disabled(a, 1);
    EXPECT_EQ(engine->call("native").values, std::vector<Value>{N(99)});
    EXPECT_EQ(second.calls, 1);
    free_call_hook(b);
    EXPECT_EQ(engine->call("native").values, std::vector<Value>{N(1)});
    call_hook_set_disabled(a, 0);
    EXPECT_EQ(engine->call("native").values, std::vector<Value>{N(99)});
    EXPECT_EQ(first.calls, 2);
    free_call_hook(a);
    EXPECT_EQ(engine->call("native").values, std::vector<Value>{N(1)});
}

TEST_F(ManagerTest, CallHookErrorCallbackTakesErrorsOver) {
    engine->add_command("outer", outer_command);
    engine->add_command("failing", failing_command);
    HookLog log;
    qmCallHook *hook = new_call_hook(nullptr, nullptr, calls_failing, nullptr, &log);
    ASSERT_TRUE(hook);
    ASSERT_EQ(call_hook_add_function(hook, outer_command), 1);

    // without an error callback the inner command's error ends the run
    EXPECT_EQ(engine->call("outer").code, ERR_WRONGUSAGE);
    call_hook_set_error(hook, note_error);
    EXPECT_EQ(call_hook_get_error(hook), note_error);
    const Result r = engine->call("outer");
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_EQ(log.error_code, ERR_WRONGUSAGE);
    // One call from each run: the error callback changes what happens to the error, not how often
    // the hook is entered.
    EXPECT_EQ(log.calls, 2);
    // outside a running hook nobody takes errors over
    EXPECT_EQ(plugin_hook_error(L(), ERR_WRONGUSAGE), 0);
    // "failing" is not listed with the hook, so a direct call raises its error as usual even
    // though the error callback is still set.
    EXPECT_EQ(engine->call("failing").code, ERR_WRONGUSAGE);
}

// --- plug-ins made in the test program, adopted as if bound ---

qmPluginInfo *adopt_fake(const char *module, uint32_t caps) {
    // Both blocks come from the host's allocator because the manager takes them over and releases
    // them when the plug-in is unloaded.
    auto *info = static_cast<qmPluginInfo *>(qmos_alloc(sizeof(qmPluginInfo), 1));
    auto *handle = static_cast<pluginhandleinfo *>(qmos_alloc(sizeof(pluginhandleinfo), 1));
    if (!info || !handle) {
        qmos_free(info);
        qmos_free(handle);
        return nullptr;
    }
    info->capabilities = caps;
    // Only the pointer is stored, so the name must outlive the plug-in; the callers pass string
    // literals.
    info->modulename = module;
    *handle = {caps, info, nullptr};
    const std::string name = std::string(module) + ".qmp";
    // The path is a mere label, since there is no library file behind the handle. On a non-zero
    // code the manager has not taken the handle, so it is released here.
    if (adopt_bound_plugin(handle, name.c_str(), ("/nowhere/" + name).c_str(), nullptr)) {
        plugin_unload_file(handle);
        return nullptr;
    }
    // The information has no functions yet. The caller must fill in those its capabilities call
    // for before register_plugin or a look-up uses them.
    return info;
}

// Kept outside the test because fake_get_base hands out a pointer into it, which stays valid only
// until the next assignment.
std::string fake_base;
const qmPluginCommand fake_commands[] = {{"Run", native_command}, {nullptr, nullptr}};
const char *fake_get_base() {
    return fake_base.c_str();
}
const qmPluginCommand *fake_get_commands() {
    return fake_commands;
}
const qmPluginConstant *fake_get_constants() {
    return nullptr;
}
int fake_init_library(qmVmState *) {
    return 0;
}

TEST_F(ManagerTest, MethodTableNameLimit) {
    qmPluginInfo *info = adopt_fake("fake", PLUGINCAPS_LIBRARY);
    ASSERT_TRUE(info);
    info->GetBaseTable = fake_get_base;
    info->GetCommands = fake_get_commands;
    info->GetConstants = fake_get_constants;
    info->InitLibrary = fake_init_library;
    // The limit applies to the name without its colon: 63 characters pass and 64 give
    // ERR_INTERNAL. The trailing colon marks a method table, which is then stored under the file
    // name, a dot and the bare name. After the failure no table may be left under that name.
    for (auto [length, code] : {std::pair{63, 0}, {64, ERR_INTERNAL}}) {
        SCOPED_TRACE(length);
        // Without clearing the mark the second round would count as already set up, and the longer
        // name would not be tried.
        info->libinit = 0;
        fake_base = std::string(size_t(length), 'm') + ":";
        EXPECT_EQ(protect_code(L(), [&] { return register_plugin(L(), plugin_list()); }), code);
        metatable_push(L(), ("fake.qmp." + std::string(size_t(length), 'm')).c_str());
        EXPECT_EQ(vm_type(L(), -1), code ? QM_TNIL : QM_TTABLE);
        vm_set_top(L(), 0);
    }
}

// Always says there is more: the host must not ask for ever.
void endless_savers(qmPluginSaver *saver) {
    saver->name = "x";
    saver->formatid++;
    saver->flags = QM_MORE_IMAGESAVERS;
}

TEST_F(ManagerTest, EndlessSaverListIsCut) {
    qmPluginInfo *info = adopt_fake("endless", PLUGINCAPS_SAVEIMAGE);
    ASSERT_TRUE(info);
    info->RegisterImageSaver = endless_savers;
    ASSERT_EQ(protect_code(L(), [&] { return register_plugin(L(), plugin_list()); }), 0);
    int index = -1;
    EXPECT_EQ(find_saver(4096, PLUGINCAPS_SAVEIMAGE, &index), info);
    // The list ends at 4096 entries: id 4096 sits at index 4095, and 4097 was not read any more.
    EXPECT_EQ(index, 4095);
    EXPECT_EQ(find_saver(4097, PLUGINCAPS_SAVEIMAGE, &index), nullptr);
}

// --- serializers ---

void *fake_init(qmReadFunc, qmWriteFunc, void *, const qmTagItem *) {
    // The address of a static gives a non-null handle that is the same on each call, so the test
    // can tell that the host's init reached this function.
    static int handle;
    return &handle;
}
int fake_free(void *) {
    return 1;
}

TEST_F(ManagerTest, SerializerPluginsByModuleName) {
    qmPluginInfo *info = adopt_fake("fakeser", PLUGINCAPS_SERIALIZE);
    ASSERT_TRUE(info);
    info->InitSerializer = fake_init;
    info->FreeSerializer = fake_free;

    const qmSerializerFuncs *funcs = image_plugin_serializer("FakeSer");
    ASSERT_TRUE(funcs);
    EXPECT_EQ(funcs->init(nullptr, nullptr, nullptr, nullptr), fake_init(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(funcs->free(nullptr), 1);
    // Another spelling of the module name gives the same function table, so a caller may compare
    // or keep the pointer while the plug-in is loaded.
    EXPECT_EQ(image_plugin_serializer("fakeser"), funcs);
    EXPECT_EQ(image_plugin_serializer("other"), nullptr);

    info->codekind = QM_CODEKIND_FOREIGN; // no bridge here: the calls yield nothing
    funcs = image_plugin_serializer("fakeser");
    ASSERT_TRUE(funcs);
    // The serializer is still found by name; only its init call gives null, so a caller has to
    // check the handle and not just the table.
    EXPECT_EQ(funcs->init(nullptr, nullptr, nullptr, nullptr), nullptr);
    // Set back so that the last look-up fails because of the disabled flag alone.
    info->codekind = 0;
    info->disabled = 1;
    EXPECT_EQ(image_plugin_serializer("fakeser"), nullptr);
}

} // namespace
