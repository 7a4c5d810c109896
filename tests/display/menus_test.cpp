// Menus: trees built from script tables with their errors, MENU objects, item states with radio groups
// through a recording back end, the order of the item-state errors, and states saved while closed.
#include "display/menus.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "display_fixture.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "test_adapter.h"

namespace {

// A menu table as a script writes it: {name, submenu, flags = .., id = ..}.
struct Item {
    // No value leaves slot 0 out of the table, which makes a separator; an empty string is a title
    // that is there but empty.
    std::optional<std::string> name;
    std::vector<Item> sub;
    // Kept apart from sub so that an empty submenu still gets its table in slot 1.
    bool has_sub = false;
    unsigned flags = 0;
    const char *id = nullptr;
};
Item leaf(const char *name, const char *id = nullptr, unsigned flags = 0) {
    return Item{name ? std::optional<std::string>(name) : std::nullopt, {}, false, flags, id};
}
Item menu(const char *name, std::vector<Item> sub) {
    return Item{name ? std::optional<std::string>(name) : std::nullopt, std::move(sub), true, 0, nullptr};
}

// Declared ahead because push_item and push_tree call each other, one round for each submenu
// level.
void push_tree(qmVmState *L, const std::vector<Item> &items);
// Leaves the item's table on top of the stack for push_tree to store. Name and submenu go to slots
// 0 and 1, flags and id to named fields, and whatever the item lacks is left out instead of being
// stored as 0 or nil.
void push_item(qmVmState *L, const Item &it) {
    vm_new_table(L);
    const int t = vm_get_top(L);
    if (it.name) {
        vm_push_string(L, it.name->c_str());
        vm_direct_set_index(L, t, 0);
    }
    if (it.has_sub) {
        push_tree(L, it.sub);
        vm_direct_set_index(L, t, 1);
    }
    if (it.flags) {
        vm_push_string(L, "flags");
        vm_push_number(L, it.flags);
        vm_set_field(L, t);
    }
    if (it.id) {
        vm_push_string(L, "id");
        vm_push_string(L, it.id);
        vm_set_field(L, t);
    }
}
void push_tree(qmVmState *L, const std::vector<Item> &items) {
    vm_new_table(L);
    const int t = vm_get_top(L);
    for (size_t i = 0; i < items.size(); i++) {
        push_item(L, items[i]);
        vm_direct_set_index(L, t, int(i));
    }
}

// What the recording back end holds per node.
std::map<const qmos_menutreeinfo *, unsigned> states;
int set_state(displayarrayinfo *, qmos_menutreeinfo *n, unsigned set, unsigned clear) {
    // Clear wins where a bit is in both masks, and a node not seen before starts at 0.
    states[n] = (states[n] | set) & ~clear;
    return 0;
}
// A node whose state was not set reads as 0, because the map's operator[] inserts it.
int get_state(displayarrayinfo *, qmos_menutreeinfo *n, int *state) {
    *state = int(states[n]);
    return 0;
}

// Runs the menu commands on an engine state against the recording back end. Commands go through
// call(), which the helpers create(), item_cmd() and selected() build on, while find() and
// open_with_menu() work on the menu and display records directly.
class MenuTest : public DisplayTest {
  protected:
    void SetUp() override {
        DisplayTest::SetUp();
        menus_install();
        // The keys are node addresses, which a later test's menu may get again, so entries of an
        // earlier test must not remain.
        states.clear();
        menu_backend = {nullptr, set_state, get_state};
    }
    void TearDown() override {
        DisplayTest::TearDown(); // frees the menus after the displays
        EXPECT_EQ(menu_list, nullptr);
        // Keeps set_state and get_state from staying in place for later tests of the same program.
        menu_backend = {};
    }
    qmVmState *L() { return e.state(); }

    // Runs a command with arguments pushed by the function: its code, and its results in out.
    int call(qmCommandFunc fn, const std::function<int()> &push_args,
             std::vector<qmh::Value> *out = nullptr) {
        // The stack is cut back to this height at the end, whether the call succeeded or left an
        // error.
        const int base = vm_get_top(L());
        // Emptied first, so an error text read afterwards belongs to this call.
        set_error_string("");
        // The command has to lie below its arguments, so it is pushed before push_args runs and
        // reports how many it added.
        vm_push_command(L(), fn, 0);
        const int nargs = push_args();
        // The -1 keeps every result, so they fill the stack from base + 1 up to its top.
        const int rc = vm_protected_call(L(), nargs, -1, 0);
        if (!rc && out)
            for (int i = base + 1; i <= vm_get_top(L()); i++)
                out->push_back(e.value_at(i));
        vm_set_top(L(), base);
        return rc;
    }
    int create(int id, const std::vector<Item> &tree) {
        return call(cmd_createmenu, [&] {
            vm_push_number(L(), id);
            push_tree(L(), tree);
            return 2;
        });
    }
    int item_cmd(qmCommandFunc fn, int display, const char *item, std::vector<qmh::Value> *out = nullptr) {
        return call(
            fn,
            [&] {
                vm_push_number(L(), display);
                vm_push_string(L(), item);
                return 2;
            },
            out);
    }
    int selected(int display, const char *item) {
        std::vector<qmh::Value> out;
        EXPECT_EQ(item_cmd(cmd_ismenuitemselected, display, item, &out), 0) << item;
        // A failed call leaves out empty; -1 then matches neither the 0 nor the 1 a test expects.
        return out.empty() ? -1 : int(out[0].n);
    }
    menuarrayinfo *find(int id) {
        menuarrayinfo *m = nullptr;
        menu_find(qmidinfo{id, nullptr}, &m);
        return m;
    }
    // Display 1, open, with menu 1 of the standard tree attached.
    displayarrayinfo *open_with_menu() {
        EXPECT_EQ(create(1, standard()), 0);
        displayarrayinfo *d = make(1);
        // Set by hand, so no window is opened; the item commands read these fields of the record.
        d->open = 1;
        d->menu = find(1);
        return d;
    }
    // Small, Medium and Large stand side by side and form one radio group. Wrap is a toggle
    // outside it, and the leaves of Zoom lie at the deepest level a tree may have.
    static std::vector<Item> standard() {
        return {menu("File", {leaf("Open", "Open"), leaf(nullptr), leaf("Wrap", "wrap", MENUITEM_TOGGLE),
                              leaf("Small", "s", MENUITEM_RADIO), leaf("Medium", "m", MENUITEM_RADIO),
                              leaf("Large", "l", MENUITEM_RADIO), leaf("Quit", "quit")}),
                menu("View", {menu("Zoom", {leaf("In", "zoomin"), leaf("Out", "zoomout")})})};
    }
    qmh::Engine e;
};

TEST_F(MenuTest, TreeHasTheTablesShapeWithSeparatorsAndTexts) {
    ASSERT_EQ(create(1, standard()), 0);
    const qmos_menutreeinfo *file = find(1)->tree;
    ASSERT_STREQ(file->name, "File");
    EXPECT_EQ(file->name, reinterpret_cast<const char *>(file + 1)); // the name shares the node's block
    const qmos_menutreeinfo *open = file->child;
    EXPECT_STREQ(open->id, "Open");
    EXPECT_EQ(open->next->name, nullptr); // the empty element is a separator
    EXPECT_EQ(open->next->next->flags, unsigned(MENUITEM_TOGGLE));
    const qmos_menutreeinfo *view = file->next;
    // Child goes down a level and next goes to the following sibling: View, Zoom, In, Out.
    EXPECT_STREQ(view->child->child->next->id, "zoomout");
    // Titles and the separator count too: 2 top menus, 7 entries in File, then Zoom and its 2
    // items.
    EXPECT_EQ(menu_count_nodes(find(1)->tree), 12);
}

TEST_F(MenuTest, BadTreesGiveTheirCodesAndLeaveNoMenu) {
    // Each tree breaks one rule, and the list must be empty after each failure, so no half-built
    // menu stays registered. In the third one F is at depth 0, S at 1 and Deep at 2, where a
    // submenu is refused.
    const struct {
        const char *what;
        std::vector<Item> tree;
        int code;
    } cases[] = {
        {"first item without a name", {leaf(nullptr)}, ERR_STRINGEXPECTED},
        {"empty title", {leaf("")}, ERR_WRONGUSAGE},
        {"submenu at depth 2", {menu("F", {menu("S", {menu("Deep", {leaf("x")})})})}, ERR_MENUCOMPLEXITY},
        {"toggle plus radio",
         {menu("F", {leaf("a", "a", MENUITEM_TOGGLE | MENUITEM_RADIO)})},
         ERR_RADIOTOGGLEMENU},
        {"empty tree", {}, ERR_EMPTYMENUTREE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(create(1, c.tree), c.code) << c.what;
        EXPECT_EQ(menu_list, nullptr) << c.what;
    }
    // elements that are no tables, and a submenu slot holding a number
    EXPECT_EQ(call(cmd_createmenu,
                   [&] {
                       vm_push_number(L(), 1);
                       vm_new_table(L());
                       vm_push_number(L(), 5);
                       // Index -2 is the tree table below the number 5, so the tree's first
                       // element is a number where an item table belongs.
                       vm_direct_set_index(L(), -2, 0);
                       return 2;
                   }),
              ERR_TABLEORNIL);
    EXPECT_EQ(call(cmd_createmenu,
                   [&] {
                       // Here the tree argument itself is a number.
                       vm_push_number(L(), 1);
                       vm_push_number(L(), 2);
                       return 2;
                   }),
              ERR_TABEXPECTED);
    // a tree that holds itself as a submenu stops at depth 2
    EXPECT_EQ(call(cmd_createmenu,
                   [&] {
                       vm_push_number(L(), 1);
                       vm_new_table(L());
                       const int tree = vm_get_top(L());
                       vm_new_table(L());
                       vm_push_string(L(), "Loop");
                       vm_direct_set_index(L(), -2, 0);
                       // Slot 1 of the item gets the outer tree, so each step down meets Loop
                       // again: depth 0, depth 1, then the refusal at 2.
                       vm_push_copy(L(), tree);
                       vm_direct_set_index(L(), -2, 1);
                       vm_direct_set_index(L(), tree, 0);
                       return 2;
                   }),
              ERR_MENUCOMPLEXITY);
    EXPECT_EQ(menu_list, nullptr);
    // a field that raises its error after items were read: those items go too (the leak checker
    // of the test build sees any that stay)
    EXPECT_EQ(call(cmd_createmenu,
                   [&] {
                       vm_push_number(L(), 1);
                       push_tree(L(), {menu("F", {leaf("a", "a"), leaf("b")})});
                       // F's second item gets flags = "x"
                       vm_direct_get_index(L(), -1, 0);
                       // Element 0 of the tree was F; its slot 1 is the submenu, and element 1 of
                       // that is the item b.
                       vm_direct_get_index(L(), -1, 1);
                       vm_direct_get_index(L(), -1, 1);
                       vm_push_string(L(), "flags");
                       vm_push_string(L(), "x");
                       vm_set_field(L(), -3);
                       // Drops b, the submenu and F, the three tables fetched on the way, so that
                       // the id and the tree are again the two arguments on top.
                       vm_set_top(L(), -4);
                       return 2;
                   }),
              ERR_NUMTABLEARG);
    EXPECT_EQ(menu_list, nullptr);
}

TEST_F(MenuTest, NilIdGivesAHandleAndFreeMenuFollowsTheRules) {
    std::vector<qmh::Value> out;
    ASSERT_EQ(call(
                  cmd_createmenu,
                  [&] {
                      vm_push_nil(L());
                      push_tree(L(), standard());
                      return 2;
                  },
                  &out),
              0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, QM_TLIGHTUSERDATA);
    ASSERT_NE(menu_list, nullptr);
    // The handle handed to the script is the address of the menu record, which holds it as its own
    // id.
    EXPECT_EQ(menu_list->header.id.handle, menu_list);

    ASSERT_EQ(create(2, standard()), 0);
    displayarrayinfo *d = make(1);
    // While a display points to the menu, it can be neither freed nor replaced; once the pointer
    // is cleared, both work again.
    d->menu = find(2);
    const auto free_menu = [&](int id) {
        return call(cmd_freemenu, [&] {
            vm_push_number(L(), id);
            return 1;
        });
    };
    EXPECT_EQ(free_menu(2), ERR_MENUATTACHED);
    EXPECT_EQ(create(2, standard()), ERR_MENUATTACHED); // replacing it frees it first
    d->menu = nullptr;
    EXPECT_EQ(create(2, {menu("Other", {leaf("x", "x")})}), 0);
    EXPECT_STREQ(find(2)->tree->name, "Other");
    EXPECT_EQ(free_menu(2), 0);
    EXPECT_EQ(free_menu(2), ERR_FINDMENU);
    // The error number carries the id that was not found.
    EXPECT_EQ(get_error_number(), 2);
}

TEST_F(MenuTest, SelectingARadioItemDeselectsItsGroup) {
    open_with_menu();
    // The order s, l, m tests both directions: choosing l must clear an item before it in the
    // group, and choosing m one after it.
    ASSERT_EQ(item_cmd(cmd_selectmenuitem, 1, "s"), 0);
    ASSERT_EQ(item_cmd(cmd_selectmenuitem, 1, "l"), 0);
    ASSERT_EQ(item_cmd(cmd_selectmenuitem, 1, "m"), 0);
    EXPECT_EQ(selected(1, "s"), 0);
    EXPECT_EQ(selected(1, "m"), 1);
    EXPECT_EQ(selected(1, "l"), 0);
    // A selected radio item refuses to be deselected directly, and the refusal leaves it on.
    EXPECT_EQ(item_cmd(cmd_deselectmenuitem, 1, "m"), ERR_WRONGUSAGE);
    EXPECT_EQ(selected(1, "m"), 1);

    ASSERT_EQ(item_cmd(cmd_selectmenuitem, 1, "wrap"), 0);
    EXPECT_EQ(selected(1, "wrap"), 1);
    ASSERT_EQ(item_cmd(cmd_deselectmenuitem, 1, "wrap"), 0);
    EXPECT_EQ(selected(1, "wrap"), 0);
    EXPECT_EQ(selected(1, "m"), 1); // a toggle is no member of the group

    // plain items cannot be selected or asked, but can be disabled
    EXPECT_EQ(item_cmd(cmd_selectmenuitem, 1, "quit"), ERR_WRONGUSAGE);
    EXPECT_EQ(item_cmd(cmd_ismenuitemselected, 1, "quit"), ERR_WRONGUSAGE);
    // One vector takes both answers, since call() appends to it: first 1 for disabled, then 0
    // after enabling.
    std::vector<qmh::Value> out;
    ASSERT_EQ(item_cmd(cmd_disablemenuitem, 1, "quit"), 0);
    ASSERT_EQ(item_cmd(cmd_ismenuitemdisabled, 1, "quit", &out), 0);
    ASSERT_EQ(item_cmd(cmd_enablemenuitem, 1, "quit"), 0);
    ASSERT_EQ(item_cmd(cmd_ismenuitemdisabled, 1, "quit", &out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].n, 1);
    EXPECT_EQ(out[1].n, 0);
}

TEST_F(MenuTest, ItemIdsMatchWithoutRegardToCase) {
    open_with_menu();
    EXPECT_EQ(item_cmd(cmd_disablemenuitem, 1, "OPEN"), 0);
    EXPECT_EQ(item_cmd(cmd_disablemenuitem, 1, "ZoomOut"), 0); // inside a submenu
    qmos_menutreeinfo *group = nullptr;
    // Besides the item, the search gives the first member of its radio group, which for Medium is
    // Small with the id "s".
    qmos_menutreeinfo *m = menu_find_item(find(1)->tree, "M", &group);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(group->id, "s");
    EXPECT_EQ(menu_find_item(find(1)->tree, "wrap", &group)->flags, unsigned(MENUITEM_TOGGLE));
    // For an item outside a radio group the pointer is set back to null, although it still held
    // Small from the search before.
    EXPECT_EQ(group, nullptr);
}

TEST_F(MenuTest, ItemStateErrorsComeInTheirOrder) {
    displayarrayinfo *d = open_with_menu();
    make(2)->open = 1; // no menu
    EXPECT_EQ(item_cmd(cmd_ismenuitemdisabled, 0, "open"), ERR_NOCONTEXTMENU);
    EXPECT_EQ(item_cmd(cmd_ismenuitemdisabled, 9, "open"), ERR_FINDDISPLAY);
    EXPECT_EQ(item_cmd(cmd_ismenuitemdisabled, 2, "open"), ERR_NOMENU);
    EXPECT_EQ(item_cmd(cmd_ismenuitemdisabled, 1, "nothing"), ERR_FINDMENUITEM);
    EXPECT_STREQ(get_error_string(), "nothing");
    d->fullscreen = 1;
    // The item name is still a wrong one, so this code shows that full screen is checked before
    // the item is looked up. Below, a display both closed and full screen reports closed, which
    // puts that check earlier still.
    EXPECT_EQ(item_cmd(cmd_ismenuitemdisabled, 1, "nothing"), ERR_FULLSCREEN);
    d->open = 0;
    EXPECT_EQ(item_cmd(cmd_ismenuitemdisabled, 1, "nothing"), ERR_CLOSEDDISPLAY);

    // a display adapter without menus answers 1519 before any display is looked at
    qmPluginInfo info = testadapter::make_info();
    // Installed with no capability flags, menus included. Displays 0 and 9, which gave two
    // different codes above, now give the same one.
    ASSERT_EQ(testadapter::install(&info, 0), 0);
    EXPECT_EQ(item_cmd(cmd_ismenuitemdisabled, 0, "open"), ERR_DISPLAYADAPTERSUPPORT);
    EXPECT_EQ(item_cmd(cmd_ismenuitemdisabled, 9, "open"), ERR_DISPLAYADAPTERSUPPORT);
}

TEST_F(MenuTest, StatesSurviveAClosedWindow) {
    displayarrayinfo *d = open_with_menu();
    ASSERT_EQ(item_cmd(cmd_selectmenuitem, 1, "l"), 0);
    ASSERT_EQ(item_cmd(cmd_selectmenuitem, 1, "wrap"), 0);
    ASSERT_EQ(item_cmd(cmd_disablemenuitem, 1, "zoomin"), 0);
    ASSERT_EQ(menu_save_states(d), 0);
    ASSERT_NE(d->menu_restore, nullptr);
    EXPECT_EQ(d->menu_restore->count, 8); // the leaves without the separator

    states.clear(); // the window's bar is gone
    // The recorded states are empty by now, so whatever is read back below must have been written
    // again by the restore.
    ASSERT_EQ(menu_restore_states(d), 0);
    EXPECT_EQ(d->menu_restore, nullptr);
    EXPECT_EQ(selected(1, "l"), 1);
    EXPECT_EQ(selected(1, "s"), 0);
    EXPECT_EQ(selected(1, "wrap"), 1);
    std::vector<qmh::Value> out;
    ASSERT_EQ(item_cmd(cmd_ismenuitemdisabled, 1, "zoomin", &out), 0);
    EXPECT_EQ(out.at(0).n, 1);
}

} // namespace
