// The menu objects on the drawn menu bar: the bar shows the tree of the display's menu object, item
// states set by the menu code reach the bar with their radio rules, a chosen item posts its id, and the
// states come back after the window was closed and opened again.
#include <cstring>

#include "display/menus.h"
#include "platform/qmos_menu.h"
#include "pump_fixture.h"

namespace {

qmos_menutreeinfo *node(const char *name, const char *id, unsigned flags = 0) {
    const size_t len = std::strlen(name) + 1;
    auto *n = static_cast<qmos_menutreeinfo *>(qmos_alloc(int(sizeof(qmos_menutreeinfo) + len), 1));
    n->name = reinterpret_cast<char *>(n + 1);
    std::memcpy(n->name, name, len);
    if (id) {
        n->id = static_cast<char *>(qmos_alloc(int(std::strlen(id) + 1), 0));
        std::strcpy(n->id, id);
    }
    n->flags = flags;
    return n;
}

class MenuGlueTest : public PumpTest {
  protected:
    void SetUp() override {
        PumpTest::SetUp();
        platform_install_menus();
        small = node("Small", "s", MENUITEM_RADIO);
        medium = node("Medium", "m", MENUITEM_RADIO);
        quit = node("Quit", "quit");
        small->next = medium;
        medium->next = quit;
        qmos_menutreeinfo *file = node("File", nullptr);
        file->child = small;
        menu = static_cast<menuarrayinfo *>(qmos_alloc(int(sizeof(menuarrayinfo)), 1));
        menu->header.type = OBJ_MENU;
        menu->header.id = qmidinfo{1, nullptr};
        menu->tree = file;
        menu_list = menu;
        d = open_display();
        d->menu = menu;
        ASSERT_EQ(qmos_set_menu_bar(d), 0);
    }
    void TearDown() override {
        d->menu = nullptr;
        qmos_build_menu_bar(d, nullptr);
        PumpTest::TearDown();
        menus_free_all(nullptr);
        qmos_menu_tree_of = nullptr;
        menu_backend = {};
    }
    int state(qmos_menutreeinfo *n) {
        int s = -1;
        EXPECT_EQ(qmos_menu_item_state(d, n, &s), 0);
        return s;
    }
    menuarrayinfo *menu = nullptr;
    displayarrayinfo *d = nullptr;
    qmos_menutreeinfo *small, *medium, *quit;
};

TEST_F(MenuGlueTest, TheBarShowsTheMenuObjectAndTakesItsStates) {
    EXPECT_EQ(win(d)->menu_strip, 12);
    qmos_menutreeinfo *group = nullptr;
    ASSERT_EQ(menu_find_item(menu->tree, "M", &group), medium);
    ASSERT_EQ(menu_set_item_state(d, medium, group, MENUITEM_SELECTED, 0), 0);
    EXPECT_EQ(state(small), 0);
    EXPECT_EQ(state(medium), MENUITEM_SELECTED);

    // choosing an item posts event 26 with its id
    post_menu_select(d, quit, 0);
    const auto seen = take({PLATFORM_EVENT_MENU});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload, "quit");
}

TEST_F(MenuGlueTest, StatesComeBackWithTheReopenedWindow) {
    ASSERT_EQ(menu_set_item_state(d, medium, small, MENUITEM_SELECTED, 0), 0);
    ASSERT_EQ(menu_set_item_state(d, quit, nullptr, MENUITEM_DISABLED, 0), 0);
    ASSERT_EQ(menu_save_states(d), 0);
    qmos_close_window(d);
    ASSERT_EQ(qmos_open_window(d, 1, nullptr, nullptr), 0);
    EXPECT_EQ(state(small), MENUITEM_SELECTED); // a fresh bar checks the group's first item
    ASSERT_EQ(menu_restore_states(d), 0);
    EXPECT_EQ(state(small), 0);
    EXPECT_EQ(state(medium), MENUITEM_SELECTED);
    EXPECT_EQ(state(quit), MENUITEM_DISABLED);
}

} // namespace
