// The drawn menu bar: radio groups as built, clicks on titles and items with the toggle and radio rules
// and event 26, item states set and read, and the strip keeping clicks from the display.
#include "platform/qmos_menu.h"

#include <memory>

#include "engine/errcodes.h"
#include "pump_fixture.h"
#include "text/font8.h"

namespace {

// Menu tree nodes owned by the test.
class Tree {
  public:
    // Builds one node and links children under it in the given order. The strings are copied with
    // strdup because the destructor releases them with free. A child can sit in one list only,
    // since linking it writes its next pointer. The returned pointer stays owned by the Tree.
    qmos_menutreeinfo *node(const char *name, const char *id = nullptr, unsigned flags = 0,
                            std::initializer_list<qmos_menutreeinfo *> children = {}) {
        auto n = std::make_unique<qmos_menutreeinfo>();
        *n = {};
        n->name = name ? strdup(name) : nullptr;
        n->id = id ? strdup(id) : nullptr;
        n->flags = flags;
        // tail points at the link to be filled next: first the node's own child field, then the
        // next field of the child just added. For {a, b} this gives child = a and a->next = b,
        // while b->next keeps its null and ends the list.
        qmos_menutreeinfo **tail = &n->child;
        for (qmos_menutreeinfo *c : children) {
            *tail = c;
            tail = &c->next;
        }
        nodes_.push_back(std::move(n));
        return nodes_.back().get();
    }
    // Links the top-level titles, which have no parent node to hang from, in the same way, and
    // returns the first. An empty list gives null.
    qmos_menutreeinfo *chain(std::initializer_list<qmos_menutreeinfo *> list) {
        qmos_menutreeinfo *first = nullptr, **tail = &first;
        for (qmos_menutreeinfo *c : list) {
            *tail = c;
            tail = &c->next;
        }
        return first;
    }
    // free accepts null, so absent names, ids and hotkeys need no check. The hotkey is included
    // because a test assigns a strdup'd one straight to its node.
    ~Tree() {
        for (auto &n : nodes_)
            free(n->name), free(n->id), free(n->hotkey);
    }

  private:
    // Held by pointer so that node addresses stay valid when the vector grows; the tree links and
    // the fixture's fields point straight at the nodes.
    std::vector<std::unique_ptr<qmos_menutreeinfo>> nodes_;
};

// Prepares a display and a menu tree but leaves building the bar to each test, so that a test can
// change flags or hotkeys first.
class MenuBarTest : public PumpTest {
  protected:
    void SetUp() override {
        PumpTest::SetUp();
        d = open_display();
        open_item = t.node("Open", "open");
        wrap = t.node("Wrap", "wrap", MENUITEM_TOGGLE);
        small = t.node("Small", "s", MENUITEM_RADIO);
        medium = t.node("Medium", "m", MENUITEM_RADIO);
        large = t.node("Large", "l", MENUITEM_RADIO);
        gone = t.node("Gone", "gone", MENUITEM_DISABLED);
        zoom_in = t.node("In", "zoomin");
        file = t.node("File", nullptr, 0, {open_item, t.node(nullptr), wrap, small, medium, large, gone});
        view = t.node("View", nullptr, 0, {t.node("Zoom", nullptr, 0, {zoom_in})});
        tree = t.chain({file, view});
    }
    // The bar is built from null while the display still exists, before the base class frees it.
    // The nodes in t outlive both steps, because members are destroyed after TearDown has run.
    void TearDown() override {
        qmos_build_menu_bar(d, nullptr);
        PumpTest::TearDown();
    }
    // Clicks the middle of the node's box and drains the events. The rectangle is found just for
    // what is showing, so the list holding an item must have been opened by an earlier click. A
    // failed ASSERT here leaves this helper, not the calling test.
    void click_node(qmos_menutreeinfo *n) {
        int x, y, w, h;
        ASSERT_TRUE(qmos_menu_item_rect(win(d), n, &x, &y, &w, &h)) << n->name;
        push_click(d, x + w / 2, y + h / 2);
        pump();
    }
    // s starts at -1 so that a read which stores nothing cannot pass for state 0.
    int state(qmos_menutreeinfo *n) {
        int s = -1;
        EXPECT_EQ(qmos_menu_item_state(d, n, &s), 0);
        return s;
    }
    // Returns the id and state of each menu event. The underlying take() empties the whole queue,
    // so events of other types waiting there are dropped as well.
    std::vector<std::pair<std::string, int>> menu_events() {
        std::vector<std::pair<std::string, int>> out;
        for (const SeenEvent &e : take({PLATFORM_EVENT_MENU}))
            out.push_back({e.payload, e.state});
        return out;
    }
    using Events = std::vector<std::pair<std::string, int>>;

    Tree t;
    displayarrayinfo *d = nullptr;
    qmos_menutreeinfo *tree, *file, *view, *open_item, *wrap, *small, *medium, *large, *gone, *zoom_in;
};

TEST_F(MenuBarTest, RadioGroupsAsBuilt) {
    // Two items of the same group are marked before the build, to see which of them survives it.
    medium->flags |= MENUITEM_SELECTED;
    large->flags |= MENUITEM_SELECTED;
    ASSERT_EQ(qmos_build_menu_bar(d, tree), 0);
    EXPECT_EQ(win(d)->menu_strip, 12);
    // The three adjacent radio items form one group, and each points to the group's first item as
    // parent, the first one to itself. The toggle item before them belongs to no group and keeps
    // null.
    for (qmos_menutreeinfo *n : {small, medium, large})
        EXPECT_EQ(n->parent, small) << n->name;
    EXPECT_EQ(wrap->parent, nullptr);
    // only the first selected item of a group keeps its selection
    EXPECT_FALSE(large->flags & MENUITEM_SELECTED);
    EXPECT_EQ(state(medium), MENUITEM_SELECTED);
    EXPECT_EQ(state(large), 0);
    EXPECT_EQ(state(gone), MENUITEM_DISABLED);
}

TEST_F(MenuBarTest, GroupWithoutSelectionShowsItsFirstItemChecked) {
    ASSERT_EQ(qmos_build_menu_bar(d, tree), 0);
    EXPECT_EQ(state(small), MENUITEM_SELECTED);
    EXPECT_EQ(state(medium), 0);
}

TEST_F(MenuBarTest, ClicksFollowTheToggleAndRadioRules) {
    ASSERT_EQ(qmos_build_menu_bar(d, tree), 0);
    // The steps depend on each other, as item states carry over: wrap goes to 1 and back to 0, and
    // the second click on medium finds it already checked. An empty expected list means that the
    // click sends no menu event.
    struct Step {
        qmos_menutreeinfo **item;
        Events expected;
    } steps[] = {
        {&wrap, {{"wrap", 1}}},      {&wrap, {{"wrap", 0}}},
        {&medium, {{"m", 1}}},       {&medium, {}}, // already checked: nothing
        {&open_item, {{"open", 0}}}, {&gone, {}},
    };
    for (const Step &s : steps) {
        click_node(file); // opens the list
        click_node(*s.item);
        EXPECT_EQ(menu_events(), s.expected) << (*s.item)->name;
        if (s.item == &gone) click_node(file); // a disabled item leaves the list open: close it
    }
    // Checking medium has taken the mark from small, the group's first item, and two clicks on
    // wrap have cancelled out.
    EXPECT_EQ(state(medium), MENUITEM_SELECTED);
    EXPECT_EQ(state(small), 0);
    EXPECT_EQ(state(wrap), 0);
    // clicks on the bar and its lists never reach the display, whatever the button
    push_button(d, true, SDL_BUTTON_RIGHT, 100, 3);
    push_button(d, false, SDL_BUTTON_RIGHT, 100, 3);
    pump();
    // The clicks were made at y = 3, inside the 12-pixel strip.
    EXPECT_TRUE(take({PLATFORM_EVENT_LEFT_BUTTON, PLATFORM_EVENT_RIGHT_BUTTON}).empty());
}

TEST_F(MenuBarTest, SubmenusOpenFromTheirItem) {
    ASSERT_EQ(qmos_build_menu_bar(d, tree), 0);
    // Each click makes the next node's box available: the title shows Zoom, and Zoom shows In.
    click_node(view);
    click_node(view->child); // "Zoom" opens its list
    click_node(zoom_in);
    EXPECT_EQ(menu_events(), (Events{{"zoomin", 0}}));
}

TEST_F(MenuBarTest, ClickBesideAnOpenListOnlyClosesIt) {
    ASSERT_EQ(qmos_build_menu_bar(d, tree), 0);
    click_node(file);
    push_click(d, 300, 150);
    pump();
    // Every event type is looked at here, so the click that closes the list must produce neither a
    // menu event nor a button event.
    EXPECT_TRUE(take().empty());
    int x, y, w, h;
    // An item has a rectangle only while its list is showing, so a failed lookup proves that the
    // list is closed.
    EXPECT_FALSE(qmos_menu_item_rect(win(d), wrap, &x, &y, &w, &h));
    // with the lists closed, clicks below the strip are the display's again, in its coordinates
    push_click(d, 300, 150);
    pump();
    const auto seen = take({PLATFORM_EVENT_LEFT_BUTTON});
    // One click gives two events of this type, the press and the release.
    ASSERT_EQ(seen.size(), 2u);
    // The strip's height is taken off: 150 in the window is 138 in the display.
    EXPECT_EQ(seen[0].y, 150 - 12);
}

TEST_F(MenuBarTest, ItemStatesSetAndRead) {
    ASSERT_EQ(qmos_build_menu_bar(d, tree), 0);
    // The third argument holds the bits to set and the fourth the bits to clear.
    EXPECT_EQ(qmos_set_menu_item_state(d, wrap, MENUITEM_SELECTED | MENUITEM_DISABLED, 0), 0);
    EXPECT_EQ(state(wrap), MENUITEM_SELECTED | MENUITEM_DISABLED);
    // Clearing one bit must leave the other as it was.
    EXPECT_EQ(qmos_set_menu_item_state(d, wrap, 0, MENUITEM_DISABLED), 0);
    EXPECT_EQ(state(wrap), MENUITEM_SELECTED);
    // a plain item reports no check mark even when checked
    EXPECT_EQ(qmos_set_menu_item_state(d, open_item, MENUITEM_SELECTED, 0), 0);
    EXPECT_EQ(state(open_item), 0);

    // Only the flag is changed; the window stays, and the flag is put back below for the teardown.
    d->open = 0;
    int s = 0;
    EXPECT_EQ(qmos_set_menu_item_state(d, wrap, MENUITEM_SELECTED, 0), ERR_CLOSEDDISPLAY);
    EXPECT_EQ(qmos_menu_item_state(d, wrap, &s), ERR_CLOSEDDISPLAY);
    d->open = 1;
}

TEST_F(MenuBarTest, HotKeyWithGuiChoosesTheItem) {
    // Set before the build, and allocated with strdup because the tree frees it.
    wrap->hotkey = strdup("W");
    ASSERT_EQ(qmos_build_menu_bar(d, tree), 0);
    push_key(d, true, SDL_SCANCODE_W, SDLK_w, KMOD_LGUI);
    push_key(d, false, SDL_SCANCODE_W, SDLK_w, KMOD_LGUI);
    pump();
    const auto seen = take();
    ASSERT_EQ(seen.size(), 1u); // the key's own events stay with the menu
    EXPECT_EQ(seen[0].type, PLATFORM_EVENT_MENU);
    EXPECT_EQ(seen[0].payload, "wrap");
}

TEST_F(MenuBarTest, StripShowsTheTitlesInTheBuiltInFont) {
    ASSERT_EQ(qmos_build_menu_bar(d, tree), 0);
    qmPlatformWindow *w = win(d);
    platform_window_mark_changed(w);
    platform_present_all();
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(w->renderer, &ow, &oh);
    // One 32-bit value per pixel, row after row, so the pixel at (x, y) is px[y * ow + x] and a
    // row takes ow * 4 bytes.
    std::vector<uint32_t> px(size_t(ow) * size_t(oh));
    ASSERT_EQ(SDL_RenderReadPixels(w->renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), ow * 4), 0);
    int tx, ty, tw, th;
    ASSERT_TRUE(qmos_menu_item_rect(w, file, &tx, &ty, &tw, &th));
    // the title's text is centred in its box, one pixel per font pixel at scale 1
    const int x0 = tx + (tw - 4 * FONT8_WIDTH) / 2, y0 = 2;
    const uint32_t ink = px[size_t(y0) * size_t(ow) + size_t(x0 + 1)] & 0xFFFFFF; // top bar of the "F"
    // The corner pixel serves as the background colour. The mask drops the alpha byte, so that
    // colours alone are compared.
    const uint32_t paper = px[0] & 0xFFFFFF;
    // Without this check a strip of a single colour would pass the whole comparison below.
    ASSERT_NE(ink, paper);
    for (int i = 0; i < 4; i++) {
        const uint8_t *g = font8_glyph(static_cast<unsigned char>("File"[i]));
        for (int row = 0; row < FONT8_HEIGHT; row++)
            for (int col = 0; col < FONT8_WIDTH; col++) {
                // The highest bit of a glyph row is its leftmost pixel: column 0 tests 0x80,
                // column 3 tests 0x10.
                const uint32_t want = (g[row] & (0x80 >> col)) ? ink : paper;
                const size_t at = size_t(y0 + row) * size_t(ow) + size_t(x0 + i * FONT8_WIDTH + col);
                ASSERT_EQ(px[at] & 0xFFFFFF, want) << "File"[i] << " row " << row << " col " << col;
            }
    }
}

} // namespace
