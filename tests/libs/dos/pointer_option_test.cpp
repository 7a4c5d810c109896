// Options that carry a pointer: a linked directory tree reaches OpenDirectory and OpenCatalog only from
// the creation of declared objects, through a slot on the C side; a script's "__direntries" is never
// taken for one, whatever number it holds.
#include "dos_fixture.h"

#include <cstring>

#include "engine/errcodes.h"
#include "libs/dos/dos_internal.h"
#include "libs/system/plugins_commands.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "startup/declared.h"
#include "startup/options.h"
#include "startup/startup.h"

namespace dos_test {
namespace {

// A catalog reader that only records the linked tree it was handed.
bool g_reader_called = false;
void *g_reader_tree = nullptr;
qmCatalog *record_open(qmVmState *, const char *, void *linked_files) {
    g_reader_called = true;
    g_reader_tree = linked_files;
    return nullptr;
}

// OpenDirectory and OpenCatalog as declared objects call them, noting whether their option table
// carried a tree.
bool g_table_had_tree = false;
bool table_has_tree(qmVmState *L, int index) {
    if (vm_type(L, index) != QM_TTABLE) return false;
    vm_push_string(L, "__direntries");
    vm_get_field(L, index);
    const bool has = vm_type(L, -1) != QM_TNIL;
    vm_set_top(L, -2);
    return has;
}
int noting_open_directory(qmVmState *L) {
    g_table_had_tree = g_table_had_tree || table_has_tree(L, 3);
    return cmd_open_directory(L);
}
int noting_open_catalog(qmVmState *L) {
    g_table_had_tree = g_table_had_tree || table_has_tree(L, 2);
    return cmd_open_catalog(L);
}

qmDirTreeNode *tree_of(const char *name) {
    auto *n = static_cast<qmDirTreeNode *>(qmos_alloc(int(sizeof(qmDirTreeNode)), 1));
    const size_t len = std::strlen(name) + 1;
    n->name = static_cast<char *>(qmos_alloc(int(len), 0));
    std::memcpy(n->name, name, len);
    n->size = 3;
    return n;
}

class PointerOption : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        g_reader_called = false;
        g_reader_tree = nullptr;
        g_table_had_tree = false;
        const qmos_catalog_reader reader{record_open, nullptr, nullptr};
        qmos_set_catalog_reader(&reader);
        e.add_command("OpenCatalog", cmd_open_catalog);
        // what a script makes with ToUserData(4096)
        vm_push_string(e.state(), "bogus");
        vm_push_pointer(e.state(), reinterpret_cast<void *>(uintptr_t(4096)));
        vm_set_field(e.state(), VM_GLOBALS_INDEX);
    }
    void TearDown() override {
        close_script_catalog();
        qmos_set_catalog_reader(nullptr);
        EXPECT_EQ(declared_tree, nullptr);
        DosTest::TearDown();
    }
};

TEST_F(PointerOption, AScriptsDirEntriesIsNoTree) {
    put("only.txt", "x");
    ASSERT_TRUE(with_opts("opendirectory", {"1", "\"" + dir + "\""}, {{"__direntries", "@bogus"}}, 0).ok());
    const Result entry = run("GLOBAL_GET r0, \"nextdirectoryentry\"\nLOADCONST r1, 1\nCALL r0, 2, 2\n"
                             "INDEX_GET r1, r0, \"name\"\nRETURN r1, 2, 0\n");
    ASSERT_TRUE(entry.ok()) << entry;
    EXPECT_EQ(entry.values, (Values{S("only.txt")}));
    EXPECT_EQ(code("closedirectory", {N(1)}), 0);

    ASSERT_TRUE(with_opts("opencatalog", {"\"app.catalog\""}, {{"__direntries", "@bogus"}}, 0).ok());
    EXPECT_TRUE(g_reader_called);
    EXPECT_EQ(g_reader_tree, nullptr);
}

TEST_F(PointerOption, DeclaredTreesGoThroughTheSlotOnly) {
    // declared objects are made by the player's registered commands, not by what the globals hold:
    // the noting ones stand in for the libraries' own
    static const qmCommandEntry noting[] = {
        {"OpenDirectory", noting_open_directory}, {"OpenCatalog", noting_open_catalog}, {nullptr, nullptr}};
    free_library_records();
    ASSERT_EQ(record_library(noting, "dos"), 0);
    startup_state = {};
    qmStartupInfo startup{};
    qmAppletInfo applet{};
    preset_display_options(&applet);
    qmDirTreeNode *dir_tree = tree_of("a.txt");
    qmDirTreeNode *catalog_tree = tree_of("my.catalog");
    qmDeclaredObject *directory = new_declared_object(DECLARED_DIRECTORY, 3);
    directory->embedded = 1;
    directory->payload = dir_tree;
    qmDeclaredObject *catalog = new_declared_object(DECLARED_CATALOG, 0);
    catalog->payload = catalog_tree;
    directory->next = catalog;
    applet.declared = directory;

    ASSERT_EQ(create_declared_objects(&startup, e.state(), &applet), 0);
    EXPECT_FALSE(g_table_had_tree);
    EXPECT_EQ(g_reader_tree, catalog_tree);
    const Result entry = run("GLOBAL_GET r0, \"nextdirectoryentry\"\nLOADCONST r1, 3\nCALL r0, 2, 2\n"
                             "INDEX_GET r1, r0, \"name\"\nRETURN r1, 2, 0\n");
    ASSERT_TRUE(entry.ok()) << entry;
    EXPECT_EQ(entry.values, (Values{S("a.txt")}));
    while (qmDeclaredObject *o = applet.declared) {
        applet.declared = o->next;
        release_declared_object(o);
    }
    free_option_switches();
}

} // namespace
} // namespace dos_test
