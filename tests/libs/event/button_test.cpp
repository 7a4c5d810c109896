// Buttons: the press and hover passes over overlapping buttons, z-ordered and hidden layer buttons,
// pixel-exact and clipped layer buttons, and the refusals of MakeButton.
#include <cstring>

#include "display/geometry.h"
#include "draw/clip_region.h"
#include "event_test_fixture.h"
#include "gfx/blit.h"
#include "layers/layers.h"
#include "objects/bgpic.h"

namespace {

using Events = std::vector<std::string>;

// Fixture for the button tests. Each test makes its buttons through the script commands, most then
// feed pointer positions straight to buttons_press_pass or move_to, and the outcome is read back
// as "Event:id" strings. take_events empties the record, so each check sees just what happened
// since the previous one.
class Buttons : public EventFixture {
  protected:
    // MakeButton(id, LAYERBUTTON, layer, pixel exact, false, {OnMouseDown}).
    int layer_button_on(int id, int layer, bool pixel_exact = false) {
        // Arguments are pushed in the order the command reads them, with the handlers table last.
        // The result is the command's error code, so callers can check a refusal as well as a
        // success.
        return call("MakeButton", [&] {
            vm_push_number(L, id);
            vm_push_number(L, LAYERBUTTON);
            vm_push_number(L, layer);
            vm_push_boolean(L, pixel_exact);
            vm_push_boolean(L, 0);
            push_handlers({"onmousedown"});
        });
    }
};

// Only one button gets a press even where two overlap, and a release is matched against the
// buttons that were pressed, not against the topmost one.
TEST_F(Buttons, LaterOverlappingButtonTakesThePressAndAReleaseElsewhereClearsPresses) {
    ASSERT_EQ(simple(1, 10, 10, 40, 40), 0); // A: 10..49
    ASSERT_EQ(simple(2, 30, 30, 40, 40), 0); // B: 30..69, made later
    // 35,35 lies in both squares (10..49 and 30..69), so the order of making decides. The argument
    // after the mouse button is 1 for a press and 0 for a release.
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 35, 35, 0), 0);
    EXPECT_EQ(take_events(), Events{"OnMouseDown:2"});
    EXPECT_TRUE(button(2)->pressed[MOUSE_LEFT]);
    EXPECT_FALSE(button(1)->pressed[MOUSE_LEFT]);

    // released over A only: B is not under the pointer, so no event, and every press is forgotten
    button(1)->pressed[MOUSE_LEFT] = 1; // as if pressed before
    // 15,15 lies in A but left of and above B, which starts at 30.
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 0, 15, 15, 0), 0);
    EXPECT_EQ(take_events(), Events{"OnMouseUp:1"});
    // 80,80 is outside both squares: the release finds no target and gives no event, yet
    // afterwards neither button may still count as pressed.
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 0, 80, 80, 0), 0);
    EXPECT_TRUE(take_events().empty());
    EXPECT_FALSE(button(1)->pressed[MOUSE_LEFT]);
    EXPECT_FALSE(button(2)->pressed[MOUSE_LEFT]);

    // a release passes over buttons that were not pressed
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 15, 15, 0), 0);
    // 35,35 is in both squares and B lies on top, but B was not pressed at 15,15. The release
    // therefore goes through to A, which was.
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 0, 35, 35, 0), 0);
    EXPECT_EQ(take_events(), (Events{"OnMouseDown:1", "OnMouseUp:1"}));
}

// Each mouse button has its own press state, handlers and actions.
TEST_F(Buttons, RightAndMiddleButtonsHaveTheirOwnHandlersAndStates) {
    // There is deliberately no left handler here, so the left press below changes state without
    // giving an event.
    ASSERT_EQ(simple(1, 0, 0, 20, 20, {"onrightmousedown", "onrightmouseup", "onmidmousedown", "onmidmouseup"}), 0);
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 5, 5, 0), 0);
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_RIGHT, 1, 5, 5, 0), 0);
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_MIDDLE, 1, 5, 5, 0), 0);
    EXPECT_EQ(take_events(), (Events{"OnRightMouseDown:1", "OnMidMouseDown:1"})) << "no left handler, no event";
    // The press state is kept whether or not a handler exists, so the left flag is set as well.
    EXPECT_TRUE(button(1)->pressed[MOUSE_LEFT] && button(1)->pressed[MOUSE_RIGHT] && button(1)->pressed[MOUSE_MIDDLE]);
    // a left release elsewhere forgets only the left presses
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 0, 50, 50, 0), 0);
    EXPECT_FALSE(button(1)->pressed[MOUSE_LEFT]);
    // Middle is released before right, and the events follow that order. Both releases still count
    // because the left release at 50,50 did not touch their states.
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_MIDDLE, 0, 5, 5, 0), 0);
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_RIGHT, 0, 5, 5, 0), 0);
    EXPECT_EQ(take_events(), (Events{"OnMidMouseUp:1", "OnRightMouseUp:1"}));
}

TEST_F(Buttons, HoverLeavesBeforeEnteringAndAHeldButtonSuppressesOthers) {
    ASSERT_EQ(simple(1, 0, 0, 20, 20), 0);
    // The buttons touch without overlapping: the first covers columns 0..19, this one 20..39.
    ASSERT_EQ(simple(2, 20, 0, 20, 20), 0);
    move_to(5, 5);
    EXPECT_EQ(take_events(), Events{"OnMouseOver:1"});
    // Moving inside the same button is no new entry, so nothing is reported.
    move_to(6, 6);
    EXPECT_TRUE(take_events().empty());
    move_to(25, 5);
    EXPECT_EQ(take_events(), (Events{"OnMouseOut:1", "OnMouseOver:2"}));

    // held on B, moving over A gives nothing for A (B itself is left), until the button is released
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 25, 5, 0), 0);
    // Throws away the press event of button 2, so that the next check compares hover events alone.
    take_events();
    move_to(5, 5);
    EXPECT_EQ(take_events(), Events{"OnMouseOut:2"});
    // The flag must stay clear while another button is held. If it were set silently here, the
    // move after the release would no longer count as an entry and its OnMouseOver would be lost.
    EXPECT_FALSE(button(1)->over);
    // Button 1 was not pressed, so this release over it gives no event; it just ends the hold of
    // button 2. The check after the next move would show a stray OnMouseUp.
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 0, 5, 5, 0), 0);
    move_to(6, 5);
    EXPECT_EQ(take_events(), Events{"OnMouseOver:1"});
}

TEST_F(Buttons, PositionsGoThroughOffsetAndScale) {
    ASSERT_EQ(simple(1, 10, 10, 10, 10), 0); // 10..19 in picture coordinates
    // the picture auto-scaled to 200 x 200 beside a margin of 4 columns
    d->auto_scale = 1;
    d->width = 208, d->height = 200;
    d->scaled_width = d->scaled_height = 200;
    display_set_letterbox(d, 208, 200, 200, 200);
    qmBGPicButton *b = button(1);
    // The left margin is (208 - 200) / 2 = 4 columns, with none above. At scale 2, picture columns
    // 10..19 become 20..39, plus the margin 24..43; rows become 20..39. The cases test both sides
    // of the left and right edges, and the row just above the top.
    struct Case {
        int x, y;
        bool hit;
    } cases[] = {{24, 20, true}, {23, 20, false}, {43, 39, true}, {44, 39, false}, {24, 19, false}};
    for (const Case &c : cases) EXPECT_EQ(button_hit(L, d, b, c.x, c.y), c.hit) << c.x << "," << c.y;
}

TEST_F(Buttons, LayerButtonZOrderHiddenLayersAndNoAutoHide) {
    qmLayer *layer = add(0, 0, 50, 50);
    ASSERT_NE(layer, nullptr);
    // Makes a button on layer 1 with an options table in the place where layer_button_on passes
    // its pixel-exact boolean. The handlers table still comes last.
    auto layer_button = [&](int id, bool zorder, bool noautohide) {
        return call("MakeButton", [&] {
            vm_push_number(L, id);
            vm_push_number(L, LAYERBUTTON);
            vm_push_number(L, 1);
            vm_new_table(L);
            vm_push_string(L, "zorder");
            vm_push_boolean(L, zorder);
            vm_set_field(L, -3);
            vm_push_string(L, "noautohide");
            vm_push_boolean(L, noautohide);
            vm_set_field(L, -3);
            push_handlers({"onmousedown"});
        });
    };
    ASSERT_EQ(layer_button(1, false, false), 0);
    ASSERT_EQ(simple(2, 10, 10, 10, 10, {"onmousedown"}), 0);
    // without z-order the list decides: the simple button, made later, wins
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 15, 15, 0), 0);
    EXPECT_EQ(take_events(), Events{"OnMouseDown:2"});
    EXPECT_EQ(layer_button_on(3, 1), ERR_WRONGUSAGE); // a second button on the same layer

    // Deleting must also clear the layer's pointer to its button; otherwise the next layer_button
    // call would be refused as a second button on the same layer.
    ASSERT_EQ(call("DeleteButton", [&] { vm_push_number(L, 1); }), 0);
    EXPECT_EQ(layer->button, nullptr);
    ASSERT_EQ(layer_button(1, true, false), 0);
    // No release followed the earlier press, so button 2 still counts as pressed; this forgets it
    // before the next round.
    buttons_reset_presses(&pic);
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 15, 15, 0), 0);
    EXPECT_EQ(take_events(), Events{"OnMouseDown:1"}) << "a z-ordered layer button lies over the simple one";
    layer->hidden = 1;
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 15, 15, 0), 0);
    EXPECT_EQ(take_events(), Events{"OnMouseDown:2"}) << "its layer hidden, the simple button is hit";
    layer->hidden = 0;

    // a z-ordered button on the front-most layer beats one further back
    qmLayer *front = add(0, 0, 50, 50);
    (void)front;
    ASSERT_EQ(call("MakeButton", [&] {
                  vm_push_number(L, 4);
                  vm_push_number(L, LAYERBUTTON);
                  vm_push_number(L, 2);
                  vm_new_table(L);
                  vm_push_string(L, "zorder");
                  vm_push_boolean(L, 1);
                  vm_set_field(L, -3);
                  push_handlers({"onmousedown"});
              }),
              0);
    // 40,40 is outside simple button 2 (10..19), which leaves the two layer buttons to compete.
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 40, 40, 0), 0);
    EXPECT_EQ(take_events(), Events{"OnMouseDown:4"});

    // hidden layers take their buttons out, unless noautohide
    layer->hidden = 1;
    front->hidden = 1;
    EXPECT_FALSE(button_active(button(1)));
    // noautohide is an option given to MakeButton, so the button is deleted and made again with
    // it.
    ASSERT_EQ(call("DeleteButton", [&] { vm_push_number(L, 1); }), 0);
    ASSERT_EQ(layer_button(1, true, true), 0);
    EXPECT_TRUE(button_active(button(1)));
    // Both layers are hidden now: button 4 drops out, while button 1 stays reachable through its
    // option.
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 40, 40, 0), 0);
    EXPECT_EQ(take_events(), Events{"OnMouseDown:1"});
}

TEST_F(Buttons, PixelExactLayerButtonsHitOnlyOpaquePixels) {
    const int w = 12, h = 9, lx = 20, ly = 30;
    qmBitmap *alpha = alloc_alpha(w, h, 1, nullptr, 0);
    ASSERT_NE(alpha, nullptr);
    // A pixel is transparent where 7x + 3y divides by 5 or x + y divides by 6; elsewhere alpha
    // runs from 40 to 200. For example 1,0 gives 7 % 5 = 2 and alpha 40, while 5,1 gives 38 % 5 =
    // 3 but 6 % 6 = 0, so alpha 0. Partly transparent pixels must count as hits too.
    auto a_at = [](int x, int y) { return (x * 7 + y * 3) % 5 == 0 ? 0 : 40 * ((x + y) % 6); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) fill_plane_rect(alpha, x, y, 1, 1, a_at(x, y));
    auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    s->given_x = lx, s->given_y = ly, s->basis_width = w, s->basis_height = h;
    qmImageSet set = {layerfx::filled(w, h, 0x112233), nullptr, alpha, nullptr};
    qmLayer *layer = nullptr;
    ASSERT_EQ(create_layer(nullptr, OBJ_BRUSH, nullptr, lx, ly, w, h, nullptr, nullptr, &set, nullptr, s, 0, 0, 24,
                           -1, &layer),
              0);
    ASSERT_EQ(layer_button_on(7, 1, true), 0);
    qmBGPicButton *b = button(7);
    // Both loops run one pixel past each edge, so the ring around the layer is tested as a miss.
    for (int y = -1; y <= h; ++y)
        for (int x = -1; x <= w; ++x) {
            const bool inside = x >= 0 && y >= 0 && x < w && y < h;
            const bool expected = inside && a_at(x, y) != 0;
            EXPECT_EQ(button_hit(L, d, b, lx + x, ly + y), expected) << x << "," << y;
        }
}

// At the end of the program a picture frees its layers before its buttons: releasing a layer button
// then must not reach back into its freed layer.
TEST_F(Buttons, PictureFreedWithItsLayersReleasesTheirButtons) {
    ASSERT_NE(add(0, 0, 20, 20), nullptr);
    ASSERT_EQ(layer_button_on(1, 1), 0);
    ASSERT_EQ(simple(2, 0, 0, 5, 5), 0);
    // The hook is global and outlives this test, so the old one is kept and put back straight
    // after the release, before the checks.
    const auto saved = bgpic_hooks.layers_free_all;
    bgpic_hooks.layers_free_all = [](qmVmState *S, qmBGPic *p, int buttons) { layers_free_all(S, p, 0, buttons); };
    bgpic_release_contents(&pic, L, 0); // the buttons stay for the picture's own walk
    bgpic_hooks.layers_free_all = saved;
    EXPECT_EQ(pic.buttons, nullptr);
    EXPECT_EQ(layer_first(&pic), nullptr);
}

TEST_F(Buttons, ClippedLayerButtonReadsOnlyInsideTheRegionMask) {
    qmLayer *layer = add(0, 0, 40, 40);
    ASSERT_EQ(layer_button_on(1, 1), 0);
    // a region of 30 x 30 whose mask covers only 9 x 2 pixels, with column 8 of row 1 set
    qmBitmap *mask = alloc_mask(nullptr, 9, 2, 1, nullptr, 0);
    ASSERT_NE(mask, nullptr);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(mask, &base, &bpr, 1);
    ASSERT_NE(t, nullptr);
    // Nine columns need two bytes in a row, with the leftmost pixel in the top bit. Row 1 starts
    // at bpr, its second byte begins at column 8, and 0x80 is that column.
    base[bpr + 1] = 0x80;
    unlock_plane(t);
    qmClipRegion region{};
    // The mask is placed at the region's corner, so a point x,y reads mask pixel x - 5, y - 5:
    // 13,6 reads column 8 of row 1, and 12,6 reads the clear column 7.
    region.x = 5, region.y = 5, region.width = 30, region.height = 30, region.shape = mask;
    layer->shown_state->clip = &region;
    qmBGPicButton *b = button(1);
    EXPECT_TRUE(button_hit(L, d, b, 5 + 8, 5 + 1));
    EXPECT_FALSE(button_hit(L, d, b, 5 + 7, 5 + 1));
    EXPECT_FALSE(button_hit(L, d, b, 4, 6)) << "left of the region";
    EXPECT_FALSE(button_hit(L, d, b, 5 + 20, 5 + 20)) << "inside the region, outside its mask";
    // The region is a local variable and the layer lives on into the fixture's teardown, so it is
    // unlinked before the mask is freed and the region goes out of scope.
    layer->shown_state->clip = nullptr;
    free_mask(mask);
}

TEST_F(Buttons, MakeButtonRefusals) {
    // Calls MakeButton for a simple button of height 10 at row 0. The flags choose the last
    // argument: a number instead of a table, an empty table, a table whose handler is a number, or
    // a valid one. They are tested in that order, so empty wins over bad.
    auto make_simple = [&](double x, double w, bool table = true, bool empty = false, bool bad = false) {
        return call("MakeButton", [&] {
            vm_push_number(L, 1);
            vm_push_number(L, SIMPLEBUTTON);
            vm_push_number(L, x);
            vm_push_number(L, 0);
            vm_push_number(L, w);
            vm_push_number(L, 10);
            if (!table) vm_push_number(L, 5);
            else if (empty) vm_new_table(L);
            else if (bad) {
                vm_new_table(L);
                vm_push_string(L, "onmouseup");
                vm_push_number(L, 3);
                vm_set_field(L, -3);
            } else push_handlers({"onmouseup"});
        });
    };
    EXPECT_EQ(make_simple(0, 0), ERR_WRONGUSAGE);
    EXPECT_EQ(make_simple(0, -4), ERR_WRONGUSAGE);
    // The right edge would be 2147483000 + 1000 - 1 = 2147483999, above the largest int,
    // 2147483647.
    EXPECT_EQ(make_simple(2147483000.0, 1000), ERR_WRONGUSAGE) << "x + width - 1 beyond int";
    EXPECT_EQ(make_simple(2147483000.0, 647), 0) << "x2 exactly INT_MAX";
    EXPECT_EQ(button(1)->x2, 2147483646);
    EXPECT_EQ(make_simple(0, 5, false), ERR_TABEXPECTED);
    EXPECT_EQ(make_simple(0, 5, true, true), ERR_WRONGUSAGE);
    EXPECT_EQ(make_simple(0, 5, true, false, true), ERR_FUNCEXPECTED);
    // The second argument is the button type, and 2 is refused as such: the result is the usage
    // error, not the one for a missing handlers table.
    EXPECT_EQ(call("MakeButton", [&] {
                  vm_push_number(L, 1);
                  vm_push_number(L, 2);
                  vm_push_number(L, 0);
                  vm_push_number(L, 0);
              }),
              ERR_WRONGUSAGE);
    // This test adds no layer, so layer 9 does not exist.
    EXPECT_EQ(call("MakeButton", [&] {
                  vm_push_number(L, 1);
                  vm_push_number(L, LAYERBUTTON);
                  vm_push_number(L, 9);
                  vm_new_table(L);
                  push_handlers({"onmouseup"});
              }),
              ERR_LAYERRANGE);
    EXPECT_EQ(call("DeleteButton", [&] { vm_push_number(L, 55); }), ERR_FINDBUTTON);
    // Without a current display there is no picture to hold the button, so even valid arguments
    // fail. The check is an EXPECT, so the display is restored even when it fails.
    current_display = nullptr;
    EXPECT_EQ(make_simple(0, 5), ERR_BGPICBUTTON);
    current_display = d;
}

TEST_F(Buttons, NilIdGivesAHandleAndDisableClearsPresses) {
    void *handle = nullptr;
    // With nil as id the command hands back a handle, which call stores through its extra
    // argument.
    ASSERT_EQ(call(
                  "MakeButton",
                  [&] {
                      vm_push_nil(L);
                      vm_push_number(L, SIMPLEBUTTON);
                      vm_push_number(L, 0);
                      vm_push_number(L, 0);
                      vm_push_number(L, 10);
                      vm_push_number(L, 10);
                      push_handlers({"onmousedown"});
                  },
                  &handle),
              0);
    ASSERT_NE(handle, nullptr);
    auto *b = static_cast<qmBGPicButton *>(handle);
    // The handle is the button's own address, which is what makes the cast above valid.
    EXPECT_EQ(b->id.handle, handle);
    // Set by hand on a button other than the left one, to show that disabling clears a press still
    // being held.
    b->pressed[MOUSE_RIGHT] = 1;
    ASSERT_EQ(call("DisableButton", [&] { vm_push_pointer(L, handle); }), 0);
    EXPECT_EQ(b->enabled, 0);
    EXPECT_EQ(b->pressed[MOUSE_RIGHT], 0);
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 5, 5, 0), 0);
    EXPECT_TRUE(take_events().empty());
    ASSERT_EQ(call("EnableButton", [&] { vm_push_pointer(L, handle); }), 0);
    ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 5, 5, 0), 0);
    EXPECT_EQ(take_events().size(), 1u);
    // The address of a local is a handle no button has. An unknown handle gives ERR_FINDARRAY,
    // unlike an unknown number, which gives ERR_FINDBUTTON.
    int dummy = 0;
    EXPECT_EQ(call("DeleteButton", [&] { vm_push_pointer(L, &dummy); }), ERR_FINDARRAY);
}

TEST_F(Buttons, DumpButtonsListsTheNewestFirst) {
    ASSERT_EQ(simple(1, 1, 2, 3, 4), 0);
    ASSERT_EQ(simple(2, 10, 20, 5, 5), 0);
    pic.header.id.id = 3;
    testing::internal::CaptureStdout();
    ASSERT_EQ(call("DumpButtons", [] {}), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    char head[200];
    // The heading holds an address and a struct size, which differ between runs and platforms, so
    // it is formatted here rather than written out.
    std::snprintf(head, sizeof head, "BUTTON SYSTEM INFO - BGPIC: 3 (%p)\nsizeof(qmBGPicButton): %d\nButtons: 2\n",
                  static_cast<void *>(&pic), int(sizeof(qmBGPicButton)));
    // Numbering follows the listing, not the ids: (1) is button 2. The far edges are inclusive, so
    // 10 + 5 - 1 = 14 and 20 + 5 - 1 = 24, and for button 1, 1 + 3 - 1 = 3 and 2 + 4 - 1 = 5.
    EXPECT_EQ(out, std::string(head) + "(1) Type: 0 - X1: 10 - Y1: 20 - X2: 14 - Y2: 24\n"
                                       "(2) Type: 0 - X1: 1 - Y1: 2 - X2: 3 - Y2: 5\n");
}

} // namespace
