// The display list: lookups and their errors, creation values, resets, selection state and release.
#include <cstring>

#include "display_fixture.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"

TEST_F(DisplayTest, LookupsGiveTheirErrors) {
    displayarrayinfo *d1 = make(1);
    // With id 0 the fixture uses the record's own address as the handle.
    displayarrayinfo *nil = make(0);
    displayarrayinfo *out = nullptr;

    EXPECT_EQ(find_display({1, nullptr}, &out), 0);
    EXPECT_EQ(out, d1);

    // Cleared first, so that the 2 read below must come from the failing lookup, which stores the
    // id it did not find.
    set_error_number(0);
    EXPECT_EQ(find_display({2, nullptr}, &out), ERR_FINDDISPLAY);
    EXPECT_EQ(get_error_number(), 2);
    // A failed lookup also clears the result; out still pointed to d1 before the call.
    EXPECT_EQ(out, nullptr);

    // The address of a local is a handle that no display has. An unknown handle gives another
    // error than an unknown id, while id 0 with a null handle, further down, counts as a missing
    // display.
    int stale = 0;
    EXPECT_EQ(find_display({0, &stale}, &out), ERR_FINDARRAY);

    // a display made with Nil is found by its handle only
    EXPECT_EQ(find_display({0, nil}, &out), 0);
    EXPECT_EQ(out, nil);
    EXPECT_EQ(find_display({0, nullptr}, &out), ERR_FINDDISPLAY);

    int data = 0;
    d1->platform_data = &data;
    EXPECT_EQ(find_display_by_platform_data(&data), d1);
    EXPECT_EQ(find_display_by_platform_data(nullptr), nullptr);
    // The pointer leads to a local of this test, so it is removed before the fixture releases the
    // display.
    d1->platform_data = nullptr;
}

TEST_F(DisplayTest, CreationValues) {
    displayarrayinfo *d = nullptr;
    ASSERT_EQ(display_new({3, nullptr}, &d), 0);
    EXPECT_EQ(d->x, POSITION_CENTER);
    EXPECT_EQ(d->y, POSITION_CENTER);
    EXPECT_EQ(d->width, 640);
    EXPECT_EQ(d->height, 480);
    EXPECT_STREQ(d->title, "Quillmere");
    EXPECT_EQ(d->out_kind, OUTPUT_DISPLAY);
    EXPECT_EQ(d->scale_factor, 1.0);
    EXPECT_EQ(d->scale_x, 1.0);
    EXPECT_EQ(d->mode.mode, DISPMODE_WINDOWED);
    EXPECT_EQ(d->x_relative, 1);
    for (const evtfuncinfo &h : d->handlers) {
        EXPECT_EQ(h.func_ref, -1);
        EXPECT_EQ(h.data_ref, -1);
    }
    // The lock is there as soon as the record is made, before it has a window or a place in the
    // list.
    EXPECT_NE(d->frame_lock, nullptr);
    // Type and id are checked after the append, which also hands the record to the fixture:
    // TearDown frees whatever is in the list.
    display_append(d, {3, nullptr});
    EXPECT_EQ(d->header.type, OBJ_DISPLAY);
    EXPECT_EQ(d->header.id.id, 3);
}

TEST_F(DisplayTest, ListKeepsCreationOrderAndUnlinks) {
    displayarrayinfo *a = make(1), *b = make(2), *c = make(3);
    EXPECT_EQ(display_list, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, c);
    current_display = b;
    // Taking out the current display also clears current_display, which would otherwise point to a
    // record about to be freed.
    display_unlink(b);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(current_display, nullptr);
    // Release frees what the record holds but not the record itself, so qmos_free follows. The
    // fixture no longer reaches b, as it was unlinked.
    display_release(b, nullptr, 1);
    qmos_free(b);
}

TEST_F(DisplayTest, ReleasingANeverOpenedDisplayFreesWhatExists) {
    displayarrayinfo *d = nullptr;
    ASSERT_EQ(display_new({1, nullptr}, &d), 0);
    display_release(d, nullptr, 0); // everything null but the frame lock
    EXPECT_EQ(d->frame_lock, nullptr);
    qmos_free(d);

    ASSERT_EQ(display_new({1, nullptr}, &d), 0);
    // The buffers are set by hand, a few of each kind of allocation, to show that release handles
    // each one by itself and does not depend on a window having been opened.
    d->back_bitmap = alloc_bitmap(8, 8, 0, nullptr);
    d->work_pens = alloc_chunky(8, 8, 1);
    d->placement = static_cast<char *>(qmos_alloc(16, 1));
    d->damage.rects = static_cast<qmrect2 *>(qmos_alloc(int(sizeof(qmrect2)) * 4, 1));
    display_release(d, nullptr, 0); // the sanitizer reports anything left
    EXPECT_EQ(d->back_bitmap, nullptr);
    EXPECT_EQ(d->work_pens, nullptr);
    qmos_free(d);
}

TEST_F(DisplayTest, SelectTwiceKeepsTheFirstSavedState) {
    displayarrayinfo *d = make(1);
    d->layers_on = 1;
    d->cursor_x = 5, d->cursor_y = 6, d->left_margin = 7, d->right_margin = 8;

    display_begin_select(d, OUTPUT_BRUSH, 100);
    EXPECT_EQ(d->layers_on, 0);
    // The right margin is the last column of the target, so a width of 100 gives 99.
    EXPECT_EQ(d->right_margin, 99);
    d->cursor_x = 40;
    // Saving again here would overwrite the display's own state with the brush's. The margin
    // staying at 99, not 199, shows that the call was ignored.
    display_begin_select(d, OUTPUT_BGPIC, 200); // already saved: nothing changes
    EXPECT_EQ(d->cursor_x, 40);
    EXPECT_EQ(d->right_margin, 99);

    display_end_select(d);
    EXPECT_EQ(d->layers_on, 1);
    // The cursor returns to 5 from the first save, not to the 40 set while the brush was selected.
    EXPECT_EQ(d->cursor_x, 5);
    EXPECT_EQ(d->cursor_y, 6);
    EXPECT_EQ(d->left_margin, 7);
    EXPECT_EQ(d->right_margin, 8);

    // The state was given back by display_end_select, so this call saves afresh and is not ignored
    // like the nested one.
    display_begin_select(d, OUTPUT_BGPIC, 10); // a bgpic target keeps the layers
    EXPECT_EQ(d->layers_on, 1);
    display_end_select(d);
}

TEST_F(DisplayTest, ResetInputStateClearsKeysAndButtons) {
    displayarrayinfo *d = make(1);
    std::memset(d->key_states, 1, sizeof d->key_states);
    d->left_button = d->right_button = d->middle_button = 1;
    display_reset_input_state(d);
    for (uint8_t k : d->key_states) ASSERT_EQ(k, 0);
    EXPECT_EQ(d->left_button + d->right_button + d->middle_button, 0);
    EXPECT_EQ(membackend::input_resets(), 1);

    // the programs' slot resets the current display
    d->left_button = 1;
    current_display = d;
    ASSERT_NE(run_services.display_reset_input_state, nullptr);
    // Called without a program state: the slot finds its display through current_display, so that
    // has to be set first.
    run_services.display_reset_input_state(nullptr);
    EXPECT_EQ(d->left_button, 0);
}

TEST_F(DisplayTest, FreeAllDisplaysLeavesNothingAndFadesBackIn) {
    displayarrayinfo *a = make(1);
    make(2);
    a->fullscreen = 1;
    current_display = a;
    free_all_displays(nullptr);
    EXPECT_EQ(display_list, nullptr);
    EXPECT_EQ(current_display, nullptr);
    // Two displays go, but the screen fades out and in once for the whole call. TearDown calls the
    // function again, which has to work on an empty list.
    EXPECT_EQ(membackend::fade_outs(), 1);
    EXPECT_EQ(membackend::fade_ins(), 1);
    EXPECT_EQ(membackend::shutdowns(), 1);
}

TEST(MenuTree, FreesChildrenAndTexts) {
    // root -> (child1 -> grandchild), sibling; every text on the program's heap
    auto node = [](const char *id) {
        auto *n = static_cast<qmos_menutreeinfo *>(qmos_alloc(int(sizeof(qmos_menutreeinfo)), 1));
        n->id = static_cast<char *>(qmos_alloc(8, 1));
        std::strcpy(n->id, id);
        return n;
    };
    qmos_menutreeinfo *root = node("a");
    root->child = node("b");
    root->child->child = node("c");
    root->next = node("d");
    menu_tree_free(root, 0); // leak-checked by the sanitizer
    menu_tree_free(nullptr, 0);
}

#include "test_adapter.h"

TEST_F(DisplayTest, DisplayForHardware) {
    displayarrayinfo *d = make(1);
    // Starts as a valid pointer, so the null expected below must have been written by the call.
    displayarrayinfo *out = d;
    EXPECT_EQ(display_for_hardware({1, nullptr}, &out), 0); // no adapter: no video memory, no display
    EXPECT_EQ(out, nullptr);

    qmPluginInfo info = testadapter::make_info();
    ASSERT_EQ(testadapter::install(&info, 0x10 | 0x2), 0); // video bitmaps of RGB images
    // The display exists but has never been opened, which is another error than an unknown id.
    EXPECT_EQ(display_for_hardware({1, nullptr}, &out), ERR_HWBMCLOSEDISP);
    EXPECT_EQ(display_for_hardware({7, nullptr}, &out), ERR_FINDDISPLAY);
    int data = 0;
    // A platform_data that is not null is enough here for the display to count as open. Id 0 with
    // a null handle then means the current display.
    d->platform_data = &data;
    current_display = d;
    EXPECT_EQ(display_for_hardware({0, nullptr}, &out), 0);
    EXPECT_EQ(out, d);
    d->platform_data = nullptr;
}
