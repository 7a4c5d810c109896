// Display options: the option table read into a record with its codes, a bgpic that another display
// shows, and attribute changes on an open display that reopen the window only for a new style.
#include "display/display_options.h"

#include <cstring>
#include <string>
#include <vector>

#include "display/display_size.h"
#include "display/menus.h"
#include "display/open_display.h"
#include "display_fixture.h"
#include "test_adapter.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "objects/bgpic.h"

namespace {

using qmh::N;
using qmh::S;
using Options = std::vector<std::pair<const char *, qmh::Value>>;

// Plays the picture with id 5. It is static and not on the program's heap, so a display must drop
// it before it is released.
qmBGPic shared_pic;
// The back end's slots are plain function pointers whose lambdas cannot capture the fixture, so
// the counts live at file level and SetUp clears them.
int opens = 0, closes = 0, titles = 0, redraws = 0;

class OptionsTest : public DisplayTest {
  protected:
    void SetUp() override {
        DisplayTest::SetUp();
        opens = closes = titles = redraws = 0;
        std::memset(static_cast<void *>(&shared_pic), 0, sizeof shared_pic);
        shared_pic.logical_width = 320;
        shared_pic.logical_height = 200;
        shared_pic.header.id = qmidinfo{5, nullptr};
        // The one monitor sets the numbers used below: DISPLAY_NATIVE reads as 1920 x 1080, and
        // monitor 2 is already out of range.
        membackend::set_monitors({{0, 0, 1920, 1080}});
        open_display_services = {};
        // These wrappers replace entries of the back end that the base SetUp installed, so they
        // have to come after it. They count the call and pass the work on to the in-memory back
        // end.
        display_backend.open_window = [](displayarrayinfo *d, int, qmBitmap *, qmBitmap *) {
            opens++;
            return membackend::open_display(d);
        };
        display_backend.close_window = [](displayarrayinfo *d) {
            closes++;
            membackend::close_display(d);
        };
        // Counts and does nothing else: a test reads the title from the display record, not from a
        // window.
        display_backend.set_title = [](displayarrayinfo *) { titles++; };
        display_services.redraw_display = [](qmVmState *, displayarrayinfo *, int) { redraws++; };
        open_display_install();
        display_option_services = {};
        // Knows id 5 alone. Any other id gives a null picture and ERR_FINDARRAY.
        display_option_services.find_bgpic = [](qmVmState *, const qmidinfo &id, qmBGPic **out) {
            *out = id.id == 5 ? &shared_pic : nullptr;
            return *out ? 0 : ERR_FINDARRAY;
        };
    }
    void TearDown() override {
        // Runs while the list still exists, because the base TearDown releases the displays and
        // shared_pic must not be released with them.
        for (displayarrayinfo *d = display_list; d; d = d->next)
            if (d->bgpic == &shared_pic) d->bgpic = nullptr;
        display_option_services = {};
        open_display_services = {};
        current_display = nullptr;
        DisplayTest::TearDown();
    }
    // Leaves the finished table on top of the stack, where the callers read it at index -1.
    void push_options(const Options &opts) {
        qmVmState *L = e.state();
        vm_new_table(L);
        for (const auto &[key, value] : opts) {
            vm_push_string(L, key);
            e.push(value);
            // With the key and the value pushed, the table is third from the top. Setting the
            // field removes both again, so -3 stays right for the next option.
            vm_set_field(L, -3);
        }
    }
    // CreateDisplay's reading into a new record.
    int parse_new(displayarrayinfo *d, const Options &opts, int *scaled_given = nullptr) {
        qmVmState *L = e.state();
        // The stack height is noted before the call and set back afterwards, so the table and
        // anything left by an option that failed halfway are dropped.
        const int base = vm_get_top(L);
        const int rc = qmh::protect_code(L, [&] {
            push_options(opts);
            return display_parse_options(-1, L, d, current_display, 1, 0, scaled_given, nullptr, nullptr,
                                         nullptr);
        });
        vm_set_top(L, base);
        return rc;
    }
    // Works like parse_new, but changes a display that exists already through
    // display_apply_attributes, which may close and reopen its window.
    int apply(displayarrayinfo *d, const Options &opts) {
        qmVmState *L = e.state();
        const int base = vm_get_top(L);
        const int rc = qmh::protect_code(L, [&] {
            push_options(opts);
            return display_apply_attributes(L, -1, d, 0);
        });
        vm_set_top(L, base);
        return rc;
    }
    // The record is never appended to the display list, so the base TearDown does not find it. It
    // is noted in made, and the test has to call free_fresh.
    displayarrayinfo *fresh() {
        displayarrayinfo *d = nullptr;
        EXPECT_EQ(display_new(qmidinfo{9, nullptr}, &d), 0);
        made.push_back(d);
        return d;
    }
    displayarrayinfo *open(int id, int w, int h) {
        displayarrayinfo *d = make(id, w, h);
        display_mode_init(&d->mode);
        d->x = 40, d->y = 30;
        std::strcpy(d->title, "Demo");
        EXPECT_EQ(open_display_window(e.state(), d, 0), 0);
        // Opening the window counts as well, so these counts start again here and a test sees what
        // its own changes cause.
        opens = redraws = 0;
        return d;
    }
    void free_fresh() {
        for (displayarrayinfo *d : made) {
            display_release(d, nullptr, 1);
            qmos_free(d);
        }
        // The pointers are dangling after the loop. Clearing the list lets a test make new records
        // and call this again without freeing the old ones twice.
        made.clear();
    }
    std::vector<displayarrayinfo *> made;
    qmh::Engine e;
};

TEST_F(OptionsTest, BadOptionsGiveTheirCodes) {
    const struct {
        const char *what;
        Options opts;
        int code;
    } cases[] = {
        {"scalemode 3", {{"scalemode", N(3)}}, ERR_WRONGUSAGE},
        {"width 0", {{"width", N(0)}}, ERR_WRONGUSAGE},
        {"height -5", {{"height", N(-5)}}, ERR_WRONGUSAGE},
        {"scalewidth 0", {{"scalewidth", N(0)}}, ERR_WRONGUSAGE},
        {"scalewidth text", {{"scalewidth", S("half")}}, ERR_PERCENTFORMATSTR},
        {"monitor 0", {{"monitor", N(0)}}, ERR_MONITORRANGE},
        {"monitor beyond the list", {{"monitor", N(2)}}, ERR_MONITORRANGE},
        {"fillstyle 4", {{"fillstyle", N(4)}}, ERR_WRONGUSAGE},
        {"unknown menu", {{"menu", N(7)}}, ERR_FINDMENU},
        {"unknown bgpic", {{"bgpic", N(8)}}, ERR_FINDARRAY},
    };
    // Each case gets a record of its own, so nothing that an earlier failure left behind can
    // change the next result.
    for (const auto &c : cases)
        EXPECT_EQ(parse_new(fresh(), c.opts), c.code) << c.what;
    free_fresh();
}

// A menu bar needs a display adapter that shows menus; with one that does, the menu is looked up.
TEST_F(OptionsTest, AMenuIsRefusedByAnAdapterWithoutMenus) {
    qmPluginInfo info = testadapter::make_info();
    ASSERT_EQ(testadapter::install(&info, 0), 0);
    // Menu 7 does not exist either, yet the adapter's lack of menus is reported: the support is
    // checked before the lookup. The second adapter shows menus, and the same option then fails in
    // the lookup.
    EXPECT_EQ(parse_new(fresh(), {{"menu", N(7)}}), ERR_DISPLAYADAPTERSUPPORT);
    display_adapters_reset();
    ASSERT_EQ(testadapter::install(&info, DISPADAPTER_MENUS), 0);
    EXPECT_EQ(parse_new(fresh(), {{"menu", N(7)}}), ERR_FINDMENU);
    free_fresh();
}

TEST_F(OptionsTest, SwitchesSizesAndScaledSizesAreRead) {
    displayarrayinfo *d = fresh();
    int scaled_given = 0;
    ASSERT_EQ(parse_new(d,
                        {{"borderless", N(1)},
                         {"sizeable", N(5)},
                         {"fixed", qmh::B(true)},
                         {"nohide", qmh::B(false)},
                         {"keepproportions", N(1)},
                         {"scaleswitch", N(0)},
                         {"vsync", N(1)},
                         {"width", N(640)},
                         {"height", N(DISPLAY_NATIVE)},
                         {"scalewidth", S("50%")},
                         {"scaleheight", N(DISPLAY_NATIVE)},
                         {"scalemode", N(SCALEMODE_AUTO)},
                         {"title", S(std::string(300, 't'))},
                         {"monitor", N(1)}},
                        &scaled_given),
              0);
    // All four switches must be set at once. The value 5 given for sizeable shows that a number
    // other than 1 also switches an option on.
    EXPECT_EQ(d->flags &
                  (DISPFLAG_BORDERLESS | DISPFLAG_SIZEABLE | DISPFLAG_KEEPPROPORTIONS | DISPFLAG_AUTOSCALE),
              DISPFLAG_BORDERLESS | DISPFLAG_SIZEABLE | DISPFLAG_KEEPPROPORTIONS | DISPFLAG_AUTOSCALE);
    EXPECT_TRUE(d->flags & DISPFLAG_FIXED);
    EXPECT_FALSE(d->flags & DISPFLAG_NOHIDE);
    EXPECT_EQ(d->flags2 & 0x8u, 0x8u); // keepproportions given
    // A scaleswitch of 0 sets a flag of its own, which tells an option switched off from one not
    // given at all.
    EXPECT_EQ(d->flags2 & (DISPFLAG2_SCALESWITCH | DISPFLAG2_NOSCALESWITCH),
              unsigned(DISPFLAG2_NOSCALESWITCH));
    EXPECT_EQ(d->flags2 & DISPFLAG2_VSYNC, unsigned(DISPFLAG2_VSYNC));
    EXPECT_EQ(d->width, 640);
    EXPECT_EQ(d->height, 1080); // the monitor's
    // The percentage refers to the width read in the same table: 50% of 640 is 320. The native
    // scaled height is the monitor's 1080.
    EXPECT_EQ(d->scaled_width, 320);
    EXPECT_EQ(d->scaled_height, 1080);
    EXPECT_TRUE(scaled_given);
    EXPECT_EQ(d->auto_scale, 1);
    // The title of 300 characters is cut to fit the record's buffer, with one byte kept for the
    // closing zero.
    EXPECT_EQ(std::strlen(d->title), size_t(DISPLAY_TITLE_SIZE - 1));
    EXPECT_EQ(d->x, POSITION_CENTER); // a monitor without a position centres
    EXPECT_EQ(d->fill_style, FILL_COLOR);

    ASSERT_EQ(parse_new(d, {{"width", N(DISPLAY_NATIVE)}}), 0);
    EXPECT_EQ(d->width, 1920);
    free_fresh();
}

TEST_F(OptionsTest, ABgpicShownElsewhereIsRefused) {
    displayarrayinfo *other = make(2);
    other->bgpic = &shared_pic;
    // The other display is in the list and shows the picture, so the new record may not take it.
    EXPECT_EQ(parse_new(fresh(), {{"bgpic", N(5)}}), ERR_MULTIBGPIC);
    other->bgpic = nullptr;
    displayarrayinfo *d = fresh();
    ASSERT_EQ(parse_new(d, {{"bgpic", N(5)}, {"width", N(10)}}), 0);
    EXPECT_EQ(d->bgpic, &shared_pic);
    EXPECT_EQ(d->width, 320); // a given bgpic's size wins at creation
    // The picture is taken off before free_fresh releases the record, and the check below then
    // starts with a single display showing it.
    d->bgpic = nullptr;
    free_fresh();
    // a display may name the bgpic it shows already
    other->bgpic = &shared_pic;
    other->width = 320, other->height = 200;
    EXPECT_EQ(apply(other, {{"bgpic", N(5)}}), 0);
}

TEST_F(OptionsTest, ATitleAloneKeepsTheWindowOpen) {
    displayarrayinfo *d = open(1, 320, 240);
    ASSERT_EQ(apply(d, {{"title", S("New")}}), 0);
    EXPECT_STREQ(d->title, "New");
    EXPECT_TRUE(d->open);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(opens, 0);
    // A new title is passed to the window and followed by one redraw, without a close or an open.
    EXPECT_EQ(titles, 1);
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(d->x, 40);
    EXPECT_EQ(d->width, 320);
    // The mark that attributes are being applied must be gone once the call has returned.
    EXPECT_EQ(d->applying_attributes, 0);
}

TEST_F(OptionsTest, ANewWindowStyleReopensAtTheSamePlace) {
    displayarrayinfo *d = open(1, 320, 240);
    ASSERT_EQ(apply(d, {{"sizeable", N(1)}}), 0);
    // The window style changes by closing the window and opening it again, once each. The place
    // 40, 30 has to survive that.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(opens, 1);
    EXPECT_TRUE(d->open);
    EXPECT_TRUE(d->flags & DISPFLAG_SIZEABLE);
    EXPECT_EQ(d->x, 40);
    EXPECT_EQ(d->y, 30);
    // the same style again changes nothing
    ASSERT_EQ(apply(d, {{"sizeable", N(1)}}), 0);
    // Still 1 from the first change: an attribute that already has the given value must not cost
    // another reopening.
    EXPECT_EQ(closes, 1);
}

TEST_F(OptionsTest, ScaleModeNoneBringsAnAutoScaledDisplayBack) {
    displayarrayinfo *d = open(1, 640, 400);
    d->bgpic = &shared_pic; // 320 x 200
    d->flags |= DISPFLAG_AUTOSCALE;
    d->auto_scale = 1;
    // Sets up by hand what auto-scaling would have left: the 320 x 200 picture shown at twice its
    // size, 640 x 400.
    d->scaled_width = 640, d->scaled_height = 400;
    d->scale_x = d->scale_y = 2.0;
    ASSERT_EQ(apply(d, {{"scalemode", N(SCALEMODE_NONE)}}), 0);
    EXPECT_EQ(d->auto_scale, 0);
    EXPECT_EQ(d->scaled_width, 0);
    EXPECT_EQ(d->scale_factor, 1.0);
    // Without scaling, the display goes back to the picture's own size and not to the 640 x 400 it
    // was opened with.
    EXPECT_EQ(d->width, 320);
    EXPECT_EQ(d->height, 200);
}

// A new picture given together with the proportions switched on or off: the scaled area is fitted anew
// in the same window, whether or not the picture has another shape than the one it replaces.
TEST_F(OptionsTest, ANewPictureWithTheProportionsSwitchedFitsTheScaledArea) {
    struct Case {
        const char *what;
        int old_w, old_h, keep_before, keep_after;
        // The new picture is 320 x 200. With the proportions kept, the smaller of 640 / 320 = 2
        // and 480 / 200 = 2.4 is the scale, which gives 640 x 400. The 80 rows left over are split
        // evenly, so the top is 40. Without them, the area fills the window and both margins are
        // 0.
        int sw, sh, left, top; // expected: the scaled area in the 640 x 480 window
    } cases[] = {
        {"on, same shape", 320, 200, 0, 1, 640, 400, 0, 40},
        {"on, other shape", 480, 480, 0, 1, 640, 400, 0, 40},
        {"off, other shape", 480, 480, 1, 0, 640, 480, 0, 0},
        {"off, same shape", 320, 200, 1, 0, 640, 480, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qmBGPic first;
        std::memset(static_cast<void *>(&first), 0, sizeof first);
        first.logical_width = c.old_w, first.logical_height = c.old_h;
        first.header.id = qmidinfo{6, nullptr};
        // The displays stay in the list until TearDown, so each case needs another id. The
        // position of the case in the array gives 1 to 4, which works because c is a reference
        // into it.
        displayarrayinfo *d = open(1 + int(&c - cases), 640, 480);
        d->bgpic = &first;
        d->flags |= DISPFLAG_AUTOSCALE;
        d->auto_scale = 1;
        ASSERT_EQ(display_fit_scaled_area(d, 640, 480, 1, 1), 0); // the whole window first
        if (c.keep_before) {
            d->flags |= DISPFLAG_KEEPPROPORTIONS;
            // Fits the area to the old picture as a display that keeps proportions would have it:
            // 480 x 480 stays a square in the 640 x 480 window, 320 x 200 becomes 640 x 400.
            ASSERT_EQ(display_fit_scaled_area(d, 640, 480, c.old_w, c.old_h), 0);
        }
        // Both options go into one call, so the fit must use the new picture and the new switch
        // together, not one of them with the old state of the other.
        ASSERT_EQ(apply(d, {{"bgpic", N(5)}, {"keepproportions", N(c.keep_after)}}), 0);
        EXPECT_EQ(d->bgpic, &shared_pic);
        EXPECT_EQ(d->width, 640);
        EXPECT_EQ(d->height, 480);
        EXPECT_EQ(d->scaled_width, c.sw);
        EXPECT_EQ(d->scaled_height, c.sh);
        EXPECT_EQ(d->letterbox_left, c.left);
        EXPECT_EQ(d->letterbox_top, c.top);
        // This display stays in the list, and a picture shown by one display is refused to
        // another. Without this line the next case could not take picture 5.
        d->bgpic = nullptr;
    }
}

} // namespace

namespace {

TEST_F(OptionsTest, ASizeOrPositionChangeKeepsTheWindowOpen) {
    displayarrayinfo *d = open(1, 320, 240);
    ASSERT_EQ(apply(d, {{"x", N(100)}}), 0);
    EXPECT_EQ(d->x, 100);
    // Just x was given, so y keeps the 30 from opening.
    EXPECT_EQ(d->y, 30);
    ASSERT_EQ(apply(d, {{"width", N(400)}, {"x", N(10)}, {"y", N(20)}}), 0);
    EXPECT_EQ(d->width, 400);
    EXPECT_EQ(d->height, 240);
    ASSERT_NE(d->screen_bitmap, nullptr);
    // The window stays open, so its screen bitmap has to follow the new width. The height was not
    // given and remains 240.
    EXPECT_EQ(d->screen_bitmap->width, 400);
    EXPECT_EQ(d->x, 10);
    EXPECT_EQ(d->y, 20);
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(d->open);
}

} // namespace

namespace {

// A failed lock gives 0xdeadbeef, which has bits above the lower 24 and so can never equal an
// expected colour. A row in memory may be longer than the bitmap is wide, hence the step by
// pixels_per_row. The top byte is masked off, as it is not part of the colour.
uint32_t pixel_at(qmBitmap *bm, int x, int y) {
    qmBitmapLock lock{};
    if (!lock_bitmap(bm, LOCK_READONLY, &lock)) return 0xdeadbeef;
    const uint32_t p = static_cast<const uint32_t *>(lock.base)[size_t(y) * lock.pixels_per_row + x];
    unlock_bitmap(&lock);
    return p & 0xFFFFFF;
}

TEST_F(OptionsTest, ANewFillColourRefillsTheDisplaysOwnPicture) {
    displayarrayinfo *d = open(1, 8, 4);
    qmBGPic pic;
    std::memset(static_cast<void *>(&pic), 0, sizeof pic);
    pic.logical_width = pic.shown_width = 8;
    pic.logical_height = pic.shown_height = 4;
    pic.depth = 24;
    pic.logical.bitmap = alloc_bitmap(8, 4, 0, nullptr);
    ASSERT_NE(pic.logical.bitmap, nullptr);
    // Both entries now share one bitmap, so a refill through either shows in the other, and the
    // bitmap is freed once at the end.
    pic.shown = pic.logical;
    // Marks the picture as made from a fill, the kind that a colour change is to repaint.
    pic.fill.made_from_fill = 1;
    pic.fill.fill_type = FILL_COLOR;
    d->bgpic = &pic;
    d->fill_style = FILL_COLOR;

    ASSERT_EQ(apply(d, {{"color", N(0x336699)}}), 0);
    EXPECT_EQ(pic.fill.colour, 0x336699u);
    EXPECT_EQ(pixel_at(pic.logical.bitmap, 0, 0), 0x336699u);
    // The first and the last pixel of the 8 x 4 picture together show that the fill reached the
    // far corner.
    EXPECT_EQ(pixel_at(pic.logical.bitmap, 7, 3), 0x336699u);

    // a palette picture takes pens, and only colour fills
    pic.depth = 4;
    // A depth of 4 bits has pens 0 to 15, so 16 is the first one out of range.
    EXPECT_EQ(apply(d, {{"fillpen", N(16)}}), ERR_PENRANGE);
    EXPECT_EQ(apply(d, {{"fillstyle", N(FILL_GRADIENT)}}), ERR_PALETTEFILL);
    // The mark is taken back on the way out of a failed change too; the two calls above both ended
    // in an error.
    EXPECT_EQ(d->applying_attributes, 0);

    d->bgpic = nullptr;
    free_bitmap(pic.logical.bitmap);
}

TEST_F(OptionsTest, FillsReachEveryWordOfATargetBuffer) {
    qmBGPicFill fill{};
    fill.fill_type = FILL_COLOR;
    fill.colour = 0x123456;
    // One word more than the 3 x 5 image needs, all set to 7. The last one, index 15, shows
    // whether the fill writes past its end.
    std::vector<uint32_t> target(3 * 5 + 1, 7);
    ASSERT_EQ(fill_backfill_image(&fill, e.state(), nullptr, 3, 5, nullptr, target.data(), 0), 0);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(target[i], 0x123456u) << i;
    EXPECT_EQ(target[15], 7u); // nothing past width x height
}

} // namespace

namespace {

int menu_bars = 0;

TEST_F(OptionsTest, ANewMenuGoesToTheBarAndDropsSavedStates) {
    menus_install();
    // The menu back end starts empty, and just the slot that this test counts is filled in.
    menu_backend = {};
    menu_backend.set_menu_bar = [](displayarrayinfo *) {
        menu_bars++;
        return 0;
    };
    menu_bars = 0;
    // The node and its name share one block: the 5 extra bytes hold "File" and its closing zero.
    // The name therefore points right behind the node and has no allocation of its own.
    auto *node = static_cast<qmos_menutreeinfo *>(qmos_alloc(int(sizeof(qmos_menutreeinfo)) + 5, 1));
    node->name = reinterpret_cast<char *>(node + 1);
    std::strcpy(node->name, "File");
    auto *m = static_cast<menuarrayinfo *>(qmos_alloc(int(sizeof(menuarrayinfo)), 1));
    m->header.type = OBJ_MENU;
    m->header.id = qmidinfo{1, nullptr};
    m->tree = node;
    // The menu is put into the list by hand, so the lookup of id 1 finds it.
    menu_list = m;

    displayarrayinfo *d = open(1, 320, 240);
    // A saved state belongs to the menu that was shown before. The change must free it and clear
    // the pointer, or it would be applied to another menu's entries.
    d->menu_restore = static_cast<menurestoreinfo *>(qmos_alloc(int(sizeof(menurestoreinfo)), 1));
    ASSERT_EQ(apply(d, {{"menu", N(1)}}), 0);
    EXPECT_EQ(d->menu, m);
    EXPECT_EQ(menu_bars, 1);
    EXPECT_EQ(d->menu_restore, nullptr);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(apply(d, {{"menu", N(2)}}), ERR_FINDMENU);
    // The lookup fails before anything is changed, so the display keeps the menu it had.
    EXPECT_EQ(d->menu, m);
    menu_backend = {};
    d->menu = nullptr; // the display list goes first; the menu follows at shutdown
}

} // namespace
