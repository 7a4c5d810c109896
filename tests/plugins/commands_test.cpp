// The system library's plug-in, catalog and object-data commands in process: object data on objects of
// a registered test list and on layers through a fake layer reader, the script catalog through a fake
// catalog reader, and the plug-in commands over fake and real plug-ins in the manager's list.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/errarg.h"
#include "libs/system/plugins_commands.h"
#include "libs/system/tables_fixture.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "plugins/plugins.h"
#include "runtime/dirhandles.h"
#include "runtime/objects.h"
#include "runtime/streams.h"
#include "startup/declared.h"
#include "startup/plugins_startup.h"
#include "test_util/long_paths.h"

using namespace qmh;

namespace {

namespace fs = std::filesystem;

// A node of a test object list, shaped as the registry expects.
struct TestObject {
    objectheaderinfo header;
    TestObject *next;
};

struct PluginCommands : TablesLib {
    TestObject a{}, b{}, h{};
    TestObject *objects = nullptr;

    void SetUp() override {
        TablesLib::SetUp();
        a.header = {OBJ_BRUSH, {1, nullptr}, nullptr};
        b.header = {OBJ_BRUSH, {2, nullptr}, nullptr};
        h.header = {OBJ_BRUSH, {0, &h}, nullptr}; // made with an automatic id: named by its handle
        a.next = &b;
        b.next = &h;
        objects = &a;
        ASSERT_EQ(register_object_list(&objects), 0);
    }
    void TearDown() override {
        for (TestObject *o : {&a, &b, &h}) {
            free_object_data(e.state(), o->header.data);
            o->header.data = nullptr;
        }
        close_script_catalog();
        layer_object_data_list = nullptr;
        // library records and the engine's closures point into plug-in code: they go first
        free_plugin_libraries(L());
        free_library_records();
        unload_all_plugins();
        object_registry_reset();
        TablesLib::TearDown();
    }

    void set_pointer_global(const std::string &name, void *p) {
        protect([&] {
            vm_push_pointer(L(), p);
            set_global_from_top(name);
        });
    }
    // Keys of an object's data list in order.
    static std::vector<std::string> keys(const TestObject &o) {
        std::vector<std::string> out;
        for (const objectdatainfo *d = o.header.data; d; d = d->next)
            out.push_back(d->key);
        return out;
    }
};

// --- object data ---

TEST_F(PluginCommands, ObjectDataSetGetHaveAndClear) {
    set_pointer_global("handle", &h);
    ASSERT_TRUE(tcall("setobjectdata", {N(OBJ_BRUSH), N(1), S("Score"), N(10)}).ok());
    ASSERT_TRUE(tcall("setobjectdata", {N(OBJ_BRUSH), N(1), S("name"), S("first")}).ok());
    ASSERT_TRUE(tcall("setobjectdata", {N(OBJ_BRUSH), G("handle"), S("k"), S("by handle")}).ok());
    // keys compare without letter case; a second store replaces the value in place
    EXPECT_EQ(tcall("getobjectdata", {N(OBJ_BRUSH), N(1), S("SCORE")}).values, std::vector<Value>{N(10)});
    ASSERT_TRUE(tcall("setobjectdata", {N(OBJ_BRUSH), N(1), S("score"), N(11)}).ok());
    EXPECT_EQ(keys(a), (std::vector<std::string>{"Score", "name"}));
    EXPECT_EQ(tcall("getobjectdata", {N(OBJ_BRUSH), N(1), S("score")}).values, std::vector<Value>{N(11)});
    EXPECT_EQ(tcall("getobjectdata", {N(OBJ_BRUSH), G("handle"), S("K")}).values,
              std::vector<Value>{S("by handle")});
    EXPECT_EQ(tcall("haveobjectdata", {N(OBJ_BRUSH), N(1), S("NAME")}).values, std::vector<Value>{N(1)});
    EXPECT_EQ(tcall("haveobjectdata", {N(OBJ_BRUSH), N(2), S("name")}).values, std::vector<Value>{N(0)});

    ASSERT_TRUE(tcall("clearobjectdata", {N(OBJ_BRUSH), N(1), S("name")}).ok());
    EXPECT_EQ(keys(a), std::vector<std::string>{"Score"});
    ASSERT_TRUE(tcall("setobjectdata", {N(OBJ_BRUSH), N(1), S("more"), N(1)}).ok());
    // without a key, or with Nil, every entry goes
    ASSERT_TRUE(tcall("clearobjectdata", {N(OBJ_BRUSH), N(1)}).ok());
    EXPECT_EQ(a.header.data, nullptr);
    ASSERT_TRUE(tcall("clearobjectdata", {N(OBJ_BRUSH), G("handle"), NIL}).ok());
    EXPECT_EQ(h.header.data, nullptr);
}

TEST_F(PluginCommands, ObjectDataErrorsAndTheirOrder) {
    ASSERT_TRUE(tcall("setobjectdata", {N(OBJ_BRUSH), N(1), S("k"), N(1)}).ok());
    const struct {
        const char *command;
        std::vector<Value> args;
        int code;
        const char *message;
    } cases[] = {
        // an empty key is refused before the object is looked for...
        {"getobjectdata", {N(OBJ_BRUSH), N(99), S("")}, ERR_WRONGUSAGE, nullptr},
        {"setobjectdata", {N(OBJ_BRUSH), N(99), S(""), N(1)}, ERR_WRONGUSAGE, nullptr},
        // ...except by the commands that look first
        {"haveobjectdata", {N(OBJ_BRUSH), N(99), S("")}, ERR_FINDARRAY, nullptr},
        {"clearobjectdata", {N(OBJ_BRUSH), N(99), S("")}, ERR_FINDARRAY, nullptr},
        {"haveobjectdata", {N(OBJ_BRUSH), N(1), S("")}, ERR_WRONGUSAGE, nullptr},
        {"clearobjectdata", {N(OBJ_BRUSH), N(1), S("")}, ERR_WRONGUSAGE, nullptr},
        {"getobjectdata", {N(OBJ_BRUSH), N(1), S("missing")}, ERR_FINDOBJECTDATA, "missing"},
        {"clearobjectdata", {N(OBJ_BRUSH), N(1), S("missing")}, ERR_FINDOBJECTDATA, "missing"},
        // the type must match as well as the id
        {"getobjectdata", {N(OBJ_ANIM), N(1), S("k")}, ERR_FINDARRAY, nullptr},
        {"copyobjectdata", {N(OBJ_BRUSH), N(1), N(OBJ_BRUSH), N(99)}, ERR_FINDARRAY, nullptr},
        {"copyobjectdata", {N(OBJ_BRUSH), N(99), N(OBJ_BRUSH), N(1)}, ERR_FINDARRAY, nullptr},
        // no display code: no display has layers
        {"getobjectdata", {N(OBJ_LAYER), N(1), S("k")}, ERR_NOLAYERS, nullptr},
        {"getobjectdata", {N(OBJ_BRUSH), N(1)}, ERR_MISSINGPARAMTR, nullptr},
        {"copyobjectdata", {N(OBJ_BRUSH), N(1), N(OBJ_BRUSH), N(2), N(1), N(1)}, ERR_TOOMANYARGS, nullptr},
    };
    for (const auto &c : cases) {
        const Result r = tcall(c.command, c.args);
        EXPECT_EQ(r.code, c.code) << c.command << " " << r;
        if (c.message) {
            EXPECT_EQ(r.message, c.message) << c.command;
        }
    }
    EXPECT_EQ(keys(a), std::vector<std::string>{"k"}); // nothing changed on the way
}

TEST_F(PluginCommands, CopyObjectDataSharesValuesAndHonoursOverwrite) {
    protect([&] {
        vm_new_table(L());
        set_global_from_top("shared");
    });
    ASSERT_TRUE(tcall("setobjectdata", {N(OBJ_BRUSH), N(1), S("a"), N(1)}).ok());
    ASSERT_TRUE(tcall("setobjectdata", {N(OBJ_BRUSH), N(1), S("B"), G("shared")}).ok());
    ASSERT_TRUE(tcall("setobjectdata", {N(OBJ_BRUSH), N(1), S("c"), N(3)}).ok());
    ASSERT_TRUE(tcall("setobjectdata", {N(OBJ_BRUSH), N(2), S("A"), N(100)}).ok());

    // without overwrite the target's own values stay; the others are appended in the source's order
    ASSERT_TRUE(tcall("copyobjectdata", {N(OBJ_BRUSH), N(1), N(OBJ_BRUSH), N(2), N(0)}).ok());
    EXPECT_EQ(keys(b), (std::vector<std::string>{"A", "B", "c"}));
    EXPECT_EQ(tcall("getobjectdata", {N(OBJ_BRUSH), N(2), S("a")}).values, std::vector<Value>{N(100)});
    // both objects hold the same table, not a copy of it
    tcall("getobjectdata", {N(OBJ_BRUSH), N(2), S("b")});
    EXPECT_EQ(identity("r1"), identity("shared"));

    // overwrite is the default
    ASSERT_TRUE(tcall("copyobjectdata", {N(OBJ_BRUSH), N(1), N(OBJ_BRUSH), N(2)}).ok());
    EXPECT_EQ(tcall("getobjectdata", {N(OBJ_BRUSH), N(2), S("a")}).values, std::vector<Value>{N(1)});
    EXPECT_EQ(keys(b), (std::vector<std::string>{"A", "B", "c"}));

    // onto itself: every value survives the release of the reference it replaces
    ASSERT_TRUE(tcall("copyobjectdata", {N(OBJ_BRUSH), N(1), N(OBJ_BRUSH), N(1), N(1)}).ok());
    vm_gc_collect(L());
    EXPECT_EQ(tcall("getobjectdata", {N(OBJ_BRUSH), N(1), S("c")}).values, std::vector<Value>{N(3)});
    tcall("getobjectdata", {N(OBJ_BRUSH), N(1), S("b")});
    EXPECT_EQ(identity("r1"), identity("shared"));
}

// A display with layers enabled and two layers, the first named "first".
objectdatainfo *layer_data = nullptr;
int fake_layers(qmVmState *L, int index, objectdatainfo ***list) {
    if (vm_type(L, index) == QM_TSTRING ? std::strcmp(vm_to_string(L, index), "first") != 0
                                        : arg_check_integer(L, index) != 1)
        return ERR_LAYERRANGE;
    *list = &layer_data;
    return 0;
}

TEST_F(PluginCommands, LayerDataGoesThroughTheDisplaysLayerReader) {
    layer_object_data_list = fake_layers;
    ASSERT_TRUE(tcall("setobjectdata", {N(OBJ_LAYER), S("first"), S("k"), N(5)}).ok());
    EXPECT_EQ(tcall("getobjectdata", {N(OBJ_LAYER), N(1), S("k")}).values, std::vector<Value>{N(5)});
    EXPECT_EQ(tcall("getobjectdata", {N(OBJ_LAYER), N(2), S("k")}).code, ERR_LAYERRANGE);
    // between a layer and a registered object
    ASSERT_TRUE(tcall("copyobjectdata", {N(OBJ_LAYER), N(1), N(OBJ_BRUSH), N(2)}).ok());
    EXPECT_EQ(keys(b), std::vector<std::string>{"k"});
    // HaveObject has no layer case: layers are no registered objects
    EXPECT_EQ(tcall("haveobject", {N(OBJ_LAYER), N(1)}).values, std::vector<Value>{N(0)});
    free_object_data(L(), layer_data);
    layer_data = nullptr;
}

TEST_F(PluginCommands, ObjectQueries) {
    set_pointer_global("handle", &h);
    set_pointer_global("stranger", &objects);
    const Result listed = tcall("getobjects", {N(OBJ_BRUSH)});
    ASSERT_TRUE(listed.ok()) << listed;
    EXPECT_EQ(listed.values.at(1), N(3));
    EXPECT_EQ(get("r1", N(0)), N(1));
    EXPECT_EQ(get("r1", N(1)), N(2));
    EXPECT_EQ(get("r1", N(2)).type, QM_TLIGHTUSERDATA);
    const Result none = tcall("getobjects", {N(OBJ_VIDEO)});
    EXPECT_EQ(none.values, (std::vector<Value>{Value::other(QM_TTABLE), N(0)}));
    EXPECT_EQ(get("r1", N(0)), NIL);

    const struct {
        std::vector<Value> args;
        double found;
    } have[] = {{{N(OBJ_BRUSH), N(2)}, 1}, {{N(OBJ_BRUSH), G("handle")}, 1},   {{N(OBJ_BRUSH), N(3)}, 0},
                {{N(OBJ_ANIM), N(1)}, 0},  {{N(OBJ_BRUSH), G("stranger")}, 0}, {{N(OBJ_BRUSH), N(0)}, 0}};
    for (const auto &c : have)
        EXPECT_EQ(tcall("haveobject", c.args).values, std::vector<Value>{N(c.found)}) << c.args[1];

    EXPECT_EQ(tcall("getobjecttype", {G("handle")}).values, std::vector<Value>{N(OBJ_BRUSH)});
    EXPECT_EQ(tcall("getobjecttype", {G("stranger")}).values, std::vector<Value>{N(-1)});
    EXPECT_EQ(tcall("getobjecttype", {N(1)}).code, ERR_UDEXPECTED);
}

// --- the script catalog ---

struct FakeCatalog {
    std::string name;
    void *tree;
};
int catalogs_open = 0;
std::vector<std::string> catalogs_closed;

qmCatalog *fake_open(qmVmState *, const char *name, void *tree) {
    if (std::strcmp(name, "missing.catalog") == 0) return nullptr;
    catalogs_open++;
    return reinterpret_cast<qmCatalog *>(new FakeCatalog{name, tree});
}
const char *fake_string(qmCatalog *catalog, int id, const char *fallback) {
    if (!catalog || id != 7) return fallback;
    const auto *c = reinterpret_cast<FakeCatalog *>(catalog);
    return c->tree ? "from the tree" : "translated";
}
void fake_close(qmCatalog *catalog) {
    if (!catalog) return;
    auto *c = reinterpret_cast<FakeCatalog *>(catalog);
    catalogs_open--;
    catalogs_closed.push_back(c->name);
    delete c;
}

struct ScriptCatalog : PluginCommands {
    void SetUp() override {
        PluginCommands::SetUp();
        const qmos_catalog_reader reader{fake_open, fake_string, fake_close};
        qmos_set_catalog_reader(&reader);
        catalogs_open = 0;
        catalogs_closed.clear();
    }
    void TearDown() override {
        PluginCommands::TearDown();
        EXPECT_EQ(catalogs_open, 0); // the shutdown path closed what was open
        qmos_set_catalog_reader(nullptr);
    }
    std::string printed_call(std::string_view name, const std::vector<Value> &args) {
        testing::internal::CaptureStdout();
        const Result r = tcall(name, args);
        EXPECT_TRUE(r.ok()) << r;
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(ScriptCatalog, OpenLookUpReopenAndClose) {
    // a catalog that is not there is no error: the defaults stand
    EXPECT_EQ(printed_call("opencatalog", {S("missing.catalog")}),
              "Opening catalog missing.catalog...failed\n");
    EXPECT_EQ(script_catalog(), nullptr);
    EXPECT_EQ(tcall("getcatalogstring", {N(7), S("default")}).values, std::vector<Value>{S("default")});

    EXPECT_EQ(printed_call("opencatalog", {S("dir/app.catalog"), N(2)}),
              "Opening catalog app.catalog...done\n");
    EXPECT_EQ(tcall("getcatalogstring", {N(7), S("default")}).values, std::vector<Value>{S("translated")});
    EXPECT_EQ(tcall("getcatalogstring", {N(8), S("default")}).values, std::vector<Value>{S("default")});

    // the next catalog replaces the first; a linked tree comes from the declared objects' slot, never
    // from a script's table
    int tree = 0;
    set_pointer_global("tree", &tree);
    make_list("options", {});
    put("options", S("__direntries"), G("tree"));
    printed_call("opencatalog", {S("ignored.catalog"), G("options")});
    EXPECT_EQ(tcall("getcatalogstring", {N(7), S("default")}).values, std::vector<Value>{S("translated")});
    declared_tree = reinterpret_cast<qmDirTreeNode *>(&tree);
    printed_call("opencatalog", {S("other.catalog"), G("options")});
    EXPECT_EQ(declared_tree, nullptr); // taken by the one call
    EXPECT_EQ(catalogs_closed, (std::vector<std::string>{"dir/app.catalog", "ignored.catalog"}));
    EXPECT_EQ(tcall("getcatalogstring", {N(7), S("default")}).values, std::vector<Value>{S("from the tree")});

    ASSERT_TRUE(tcall("closecatalog").ok());
    EXPECT_EQ(catalogs_open, 0);
    EXPECT_EQ(tcall("getcatalogstring", {N(7), S("default")}).values, std::vector<Value>{S("default")});
    ASSERT_TRUE(tcall("closecatalog").ok()); // nothing open: nothing to do

    // quiet runs print nothing; a catalog left open is closed at shutdown (TearDown checks)
    set_runtime_attrs(L(), RT_QUIET, 1, 0);
    EXPECT_EQ(printed_call("opencatalog", {S("last.catalog")}), "");
    EXPECT_EQ(tcall("opencatalog", {S("x"), S("not a version")}).code, ERR_NUMEXPECTED);
}

// --- plug-in commands ---

const std::string fixture_dir = QM_TEST_PLUGIN_DIR;

struct PluginList : PluginCommands {
    fs::path tmp;

    void SetUp() override {
        PluginCommands::SetUp();
        char pattern[] = "/tmp/qm_cmds_XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        tmp = pattern;
    }
    void TearDown() override {
        PluginCommands::TearDown();
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    // A plug-in bound without a library, as a test describes it; the manager frees it at unload.
    qmPluginInfo *adopt_fake(const char *file, int version, int revision) {
        auto *handle = static_cast<pluginhandleinfo *>(qmos_alloc(sizeof(pluginhandleinfo), 1));
        auto *info = static_cast<qmPluginInfo *>(qmos_alloc(sizeof(qmPluginInfo), 1));
        info->capabilities = PLUGINCAPS_SAVEIMAGE | PLUGINCAPS_IMAGE;
        info->version = version;
        info->revision = revision;
        info->modulename = "fake";
        info->name = "Caf\xe9 plug-in"; // ISO 8859-1
        info->author = "Jos\xc3\xa9";   // UTF-8
        info->description = "fakes";
        info->copyright = "none";
        info->date = "2024";
        handle->info = info;
        handle->mask = info->capabilities;
        qmPluginNode *node = nullptr;
        EXPECT_EQ(adopt_bound_plugin(handle, file, (tmp / file).c_str(), &node), 0);
        return info;
    }
    // Registers every plug-in file of tmp for loading on demand, as the scan does with "_" names.
    void scan_tmp() {
        const std::string program = (tmp / "QuillmerePlayer").string();
        const char skip_all[] = "*\0";
        qmPluginScan s{program.c_str(), nullptr, 1, skip_all, nullptr};
        ASSERT_EQ(scan_plugins(&s, nullptr), 0);
    }
    void copy_fixture(const std::string &name, const std::string &as) {
        fs::copy_file(fixture_dir + "/" + name + ".qmp", tmp / as);
    }
    // A number a bound test plug-in exports for the tests (mylib: 2 require calls, 5 require arguments).
    static int plugin_value(const char *module, int which) {
        const qmPluginNode *node = find_plugin_node(find_plugin_by_module(module, 0));
        if (!node || !node->handle->library) return -1000;
        auto fn = reinterpret_cast<int (*)(int)>(dlsym(node->handle->library, "mylib_test_value"));
        return fn ? fn(which) : -1000;
    }
    // Calls a command of a plug-in library: library.command(args).
    Result call_member(const std::string &library, const std::string &command,
                       const std::vector<Value> &args) {
        alias("member", library, S(command));
        return tcall("member", args);
    }
    Result quiet_call(std::string_view name, const std::vector<Value> &args, std::string *out = nullptr) {
        testing::internal::CaptureStdout();
        Result r = tcall(name, args);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out) *out = printed;
        return r;
    }
};

TEST_F(PluginList, GetPluginsDescribesLoadedPluginsInTheScriptsTextMode) {
    std::ofstream(tmp / "_lazy.qmp") << "registered only";
    scan_tmp();
    qmPluginInfo *info = adopt_fake("fake.qmp", 2, 1);
    ASSERT_EQ(add_file_type(info, 0, "Fake image", nullptr, "fki|fkj", 0x7f000001, 1), 1);
    ASSERT_EQ(add_file_type(info, 4, "Fake icon", "image/x-fake", "fkc", 0, 2), 1);
    info->capabilities |= 0x80000000u;

    ASSERT_TRUE(tcall("getplugins").ok());
    EXPECT_EQ(get("r1", N(1)), NIL) << "only loaded plug-ins are listed";
    alias("p", "r1", N(0));
    const struct {
        const char *key;
        Value value;
    } fields[] = {{"version", N(2)},
                  {"revision", N(1)},
                  {"capabilities", N(0x80000084u)},
                  {"name", S("Caf\xc3\xa9 plug-in")},
                  {"author", S("Jos\xc3\xa9")},
                  {"description", S("fakes")},
                  {"copyright", S("none")},
                  {"url", S("")},
                  {"date", S("2024")},
                  {"settings", S("")},
                  {"helpfile", S("")},
                  {"modulename", S("fake")},
                  {"disabled", N(0)},
                  {"path", S((tmp / "fake.qmp").string())}};
    for (const auto &f : fields)
        EXPECT_EQ(get("p", S(f.key)), f.value) << f.key;
    alias("types", "p", S("filetypes"));
    alias("t", "types", N(0));
    const struct {
        int index;
        const char *key;
        Value value;
    } types[] = {{0, "type", N(0)},      {0, "name", S("Fake image")},       {0, "extensions", S("fki|fkj")},
                 {0, "mimetype", S("")}, {0, "formatid", N(0x7f000001)},     {0, "flags", N(1)},
                 {1, "type", N(4)},      {1, "mimetype", S("image/x-fake")}, {1, "flags", N(2)}};
    for (const auto &t : types) {
        alias("t", "types", N(t.index));
        EXPECT_EQ(get("t", S(t.key)), t.value) << t.index << " " << t.key;
    }
    EXPECT_EQ(get("types", N(2)), NIL);

    // the 8-bit mode takes UTF-8 texts down to ISO 8859-1 and leaves the others
    text_utf8_mode = 0;
    ASSERT_TRUE(tcall("getplugins").ok());
    text_utf8_mode = 1;
    alias("p", "r1", N(0));
    EXPECT_EQ(get("p", S("name")), S("Caf\xe9 plug-in"));
    EXPECT_EQ(get("p", S("author")), S("Jos\xe9"));
}

TEST_F(PluginList, EnableDisableAndHavePlugin) {
    std::ofstream(tmp / "_lazy.qmp") << "registered only";
    scan_tmp();
    qmPluginInfo *info = adopt_fake("fake.qmp", 2, 1);

    ASSERT_TRUE(tcall("disableplugin", {S("FAKE.QMP")}).ok());
    EXPECT_EQ(info->disabled, 1);
    EXPECT_EQ(find_plugin_by_module("fake", 1), nullptr) << "passed over by the look-ups";
    ASSERT_TRUE(tcall("getplugins").ok());
    alias("p", "r1", N(0));
    EXPECT_EQ(get("p", S("disabled")), N(1)) << "still listed";
    ASSERT_TRUE(tcall("enableplugin", {S("Fake")}).ok());
    EXPECT_EQ(info->disabled, 0);
    for (const char *unknown : {"nosuch", "lazy"}) { // a plug-in that is only registered is not loaded
        const Result r = tcall("disableplugin", {S(unknown)});
        EXPECT_EQ(r.code, ERR_FINDPLUGIN) << unknown;
        EXPECT_EQ(r.message, unknown);
    }
    EXPECT_EQ(tcall("enableplugin", {S("nosuch.qmp")}).message, "nosuch");

    const struct {
        std::vector<Value> args;
        double first, second;
    } have[] = {
        {{S("nosuch")}, 0, 0},
        {{S("LAZY")}, 1, 0}, // registered for loading on demand
        {{S("lazy.qmp"), N(9), N(9)}, 1, 0},
        {{S("fake")}, 1, 1},
        {{S("Fake.QMP"), N(2), N(1)}, 1, 1},
        {{S("fake"), N(1), N(9)}, 1, 1},
        {{S("fake"), N(2)}, 1, 1},
        {{S("fake"), N(2), N(2)}, 0, 0},
        {{S("fake"), N(3)}, 0, 0},
        {{S("fake.qmp.qmp")}, 0, 0},
    };
    for (const auto &h : have)
        EXPECT_EQ(tcall("haveplugin", h.args).values, (std::vector<Value>{N(h.first), N(h.second)}))
            << h.args[0] << " " << h.args.size();
}

TEST_F(PluginList, LoadPluginBindsRegistersAndRequires) {
    const std::string mylib = fixture_dir + "/mylib";
    // options are checked before anything is loaded
    make_list("inner", {});
    make_list("bad", {});
    put("bad", S("x"), G("inner"));
    EXPECT_EQ(tcall("loadplugin", {S(mylib), G("bad")}).code, ERR_WRONGUSAGE);
    make_list("numeric", {N(1)});
    EXPECT_EQ(tcall("loadplugin", {S(mylib), G("numeric")}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(plugin_list(), nullptr);

    make_list("options", {});
    put("options", S("version"), N(2));
    put("options", S("revision"), N(1));
    put("options", S("first"), S("text"));
    put("options", S("second"), N(5));
    std::string out;
    const Result r = quiet_call("loadplugin", {S(mylib), G("options")}, &out);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(out, "Loading plugin mylib.qmp...done\n");
    EXPECT_EQ(call_member("mylib", "add", {N(2), N(3)}).values, std::vector<Value>{N(5)});
    EXPECT_EQ(plugin_value("mylib", 0), 1); // InitLibrary
    EXPECT_EQ(plugin_value("mylib", 2), 1); // RequirePlugin, with the two entries that are not its own
    EXPECT_EQ(plugin_value("mylib", 3), 2);
    EXPECT_EQ(plugin_value("mylib", 5), 2);

    // once required, it cannot be loaded again; the message names the file
    const Result again = quiet_call("loadplugin", {S("MYLIB.QMP")}, &out);
    EXPECT_EQ(again.code, ERR_PLUGINDOUBLET);
    EXPECT_EQ(again.message, "MYLIB.QMP");
    EXPECT_EQ(out, "");
    EXPECT_EQ(plugin_value("mylib", 2), 1);

    // a file that does not bind gives the binding's error
    EXPECT_EQ(quiet_call("loadplugin", {S((tmp / "absent").string())}).code, ERR_DLOPEN);
    // older applets do not have the command
    set_applet_version(5, 9);
    EXPECT_EQ(tcall("loadplugin", {S(mylib)}).code, ERR_OLDAPPLET);
    clear_applet_version();
}

TEST_F(PluginList, LoadPluginOfPluginsKnownBefore) {
    // loaded at start-up but never required: LoadPlugin requires it, once; skiprequire refuses it
    qmPluginNode *node = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(load_plugin((fixture_dir + "/mylib.qmp").c_str(), 0, &node), 0);
    testing::internal::GetCapturedStdout();
    make_list("skip", {});
    put("skip", S("skiprequire"), N(1));
    const Result skipped = quiet_call("loadplugin", {S("mylib"), G("skip")});
    EXPECT_EQ(skipped.code, ERR_PLUGINDOUBLET);
    EXPECT_EQ(skipped.message, "mylib.qmp");
    EXPECT_TRUE(quiet_call("loadplugin", {S("mylib")}).ok());
    EXPECT_EQ(plugin_value("mylib", 2), 1);
    EXPECT_EQ(plugin_value("mylib", 5), 0) << "no options: no caller arguments";
    EXPECT_EQ(quiet_call("loadplugin", {S("mylib")}).code, ERR_PLUGINDOUBLET);

    // registered for loading on demand: bound from the path the scan saw when the name does not open
    copy_fixture("_ondemand", "_ondemand.qmp");
    scan_tmp();
    EXPECT_EQ(tcall("haveplugin", {S("ondemand")}).values, (std::vector<Value>{N(1), N(0)}));
    std::string out;
    ASSERT_TRUE(quiet_call("loadplugin", {S("ondemand")}, &out).ok());
    EXPECT_EQ(out, "Loading plugin ondemand.qmp...done\n");
    EXPECT_EQ(tcall("haveplugin", {S("ondemand")}).values, (std::vector<Value>{N(1), N(1)}));
    EXPECT_EQ(call_member("ondemand", "ping", {}).values, std::vector<Value>{S("pong")});
    // too old for what the script asks
    make_list("newer", {});
    put("newer", S("version"), N(3));
    const Result old = quiet_call("loadplugin", {S("ondemand"), G("newer")});
    EXPECT_EQ(old.code, ERR_REQUIREPLUGIN);
    EXPECT_EQ(old.message, "ondemand.qmp 3.0");
}

// Start-up hands REQUIRETAGS and declared tags to RequirePlugin as its caller's name/value list, and
// collects the flag bits it leaves in the out word.
TEST_F(PluginList, StartupRequirementsPassTagsAndCollectFlags) {
    qmPluginNode *node = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(load_plugin((fixture_dir + "/mylib.qmp").c_str(), 0, &node), 0);
    testing::internal::GetCapturedStdout();
    install_plugin_startup_hooks();
    ASSERT_NE(declared_services.require_plugin, nullptr);
    qmDeclaredTagList tags{};
    ASSERT_EQ(parse_require_tags("other [x=1] MyLib [alpha = 'one, two', beta=2]", "mylib", &tags), 0);
    int flags = 0x100;
    int rc = -1;
    protect([&] { rc = declared_services.require_plugin(L(), "mylib", 0, 0, &tags, &flags); });
    free_declared_tags(&tags);
    EXPECT_EQ(rc, 0) << get_error_string();
    EXPECT_EQ(flags, 0x100 | 77);
    EXPECT_EQ(plugin_value("mylib", 5), 2);
    auto first = reinterpret_cast<const char *(*)()>(dlsym(node->handle->library, "mylib_test_first_arg"));
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first(), "alpha");
    // a plug-in nobody has
    protect([&] { rc = declared_services.require_plugin(L(), "nosuch", 1, 2, nullptr, &flags); });
    EXPECT_EQ(rc, ERR_REQUIREPLUGIN);
    EXPECT_EQ(get_error_string(), std::string("nosuch.qmp 1.2"));
    declared_services.require_plugin = nullptr;
    streams_reset();
    dirhandles_reset();
}

// A plug-in named by a path of any length up to the system's limit is loaded from that very file and
// knows its path whole; a name past the limit is refused naming it.
class LongPluginPaths : public PluginList, public ::testing::WithParamInterface<size_t> {};

TEST_P(LongPluginPaths, LoadPluginTakesTheWholePath) {
    const size_t n = GetParam();
    const std::string folder = test_util::make_folders(tmp.string(), n - std::strlen("/mylib.qmp"));
    fs::copy_file(fixture_dir + "/mylib.qmp", folder + "/mylib.qmp");
    const Result r = quiet_call("loadplugin", {S(folder + "/mylib")});
    ASSERT_TRUE(r.ok()) << r;
    const qmPluginNode *node = find_plugin_node(find_plugin_by_module("mylib", 0));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::string(node->path), folder + "/mylib.qmp");
    EXPECT_EQ(call_member("mylib", "add", {N(2), N(3)}).values, std::vector<Value>{N(5)});

    const std::string past = folder + "/" + std::string(QMOS_PATH_SIZE - folder.size(), 'p');
    const Result refused = quiet_call("loadplugin", {S(past)});
    EXPECT_EQ(refused.code, ERR_READFILE);
    EXPECT_EQ(refused.message, (past + ".qmp").substr(0, ERRARG_TEXT_SIZE - 1));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongPluginPaths, ::testing::ValuesIn(test_util::kLongPathLengths));

} // namespace
