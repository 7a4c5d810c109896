// Clip regions, pointers and asynchronous draw objects of the graphics library.
#include "anims/anim.h"
#include "display/display_blit.h"
#include "display/geometry.h"
#include "display/memory_backend.h"
#include "engine/api.h"
#include "graphics_fixture.h"
#include "libs/bgpic/bgpic_commands.h"
#include "os/qmos.h"
#include "sprites/sprite.h"

namespace {

using ClipRegions = GraphicsLibTest;

// Passes no FCR_PENDING, so a region that is only marked for freeing reads as null, just like a
// number that was never used. The pointer belongs to the registry; ask again after each command
// that may free the region.
qmClipRegion *region(int id) {
    const qmidinfo i = {id, nullptr};
    qmClipRegion *r = nullptr;
    return find_clip_region(&i, &r, 0) == 0 ? r : nullptr;
}

TEST_F(ClipRegions, BoxesAreCroppedOrRefused) {
    // Columns -50 to 49 are asked for; cutting at 0 leaves x 0 and width 50, while y 10 lies
    // inside and stays.
    ASSERT_EQ(code("CreateClipRegion", {"1", "14", "-50", "10", "100", "20"}), 0);
    ASSERT_NE(region(1), nullptr);
    EXPECT_EQ(region(1)->x, 0);
    EXPECT_EQ(region(1)->width, 50);
    EXPECT_EQ(region(1)->y, 10);
    // -100 + 100 = 0, so the box ends exactly where the output begins. Nothing is left after
    // cropping, and that is an error rather than an empty region.
    EXPECT_EQ(code("CreateClipRegion", {"2", "14", "-100", "0", "100", "20"}), ERR_WRONGUSAGE);
    // a box without area
    EXPECT_EQ(code("CreateClipRegion", {"2", "14", "0", "0", "0", "20"}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("CreateClipRegion", {"2", "14", "0", "0", "20", "-3"}), ERR_WRONGUSAGE);
    // This box would fit the output, so it is the second argument that is refused here.
    EXPECT_EQ(code("CreateClipRegion", {"2", "99", "0", "0", "20", "20"}), ERR_WRONGUSAGE);
    // CENTER against the 100 x 100 output
    ASSERT_EQ(code("CreateClipRegion", {"3", "14", "-100000", "-100000", "20", "40"}), 0);
    // (100 - 20) / 2 = 40 across and (100 - 40) / 2 = 30 down.
    EXPECT_EQ(region(3)->x, 40);
    EXPECT_EQ(region(3)->y, 30);
    // a failing call leaves its number free
    EXPECT_EQ(code("CreateClipRegion", {"1", "14", "-100", "0", "100", "20"}), ERR_WRONGUSAGE);
    // Region 1 existed since the first call. The old region of a number goes before the new box is
    // accepted, so a refused re-creation loses it.
    EXPECT_EQ(region(1), nullptr);
}

TEST_F(ClipRegions, SetAndRemove) {
    ASSERT_EQ(code("CreateClipRegion", {"1", "14", "10", "20", "30", "40"}), 0);
    // Creating a region larger than the output succeeds; the misfit is reported when SetClipRegion
    // tries to put it on this output.
    ASSERT_EQ(code("CreateClipRegion", {"2", "14", "0", "0", "200", "200"}), 0);
    EXPECT_EQ(code("SetClipRegion", {"2"}), ERR_WRONGCLIPREG);
    ASSERT_EQ(code("SetClipRegion", {"1"}), 0);
    EXPECT_EQ(pic.clip_region, region(1));
    EXPECT_EQ(d->left_margin, 10);
    // The right margin is inclusive: 10 + 30 - 1 = 39, and 99 for the whole 100 columns below.
    EXPECT_EQ(d->right_margin, 39);
    // Both values switch clipping off. Region 1 is set again in each round, so the second value
    // also starts from a clipped picture.
    for (const char *none : {"0", "-1"}) {
        ASSERT_EQ(code("SetClipRegion", {"1"}), 0);
        ASSERT_EQ(code("SetClipRegion", {none}), 0);
        EXPECT_EQ(pic.clip_region, nullptr);
        EXPECT_EQ(d->left_margin, 0);
        EXPECT_EQ(d->right_margin, 99);
        EXPECT_EQ(d->cursor_x, 0);
    }
    const qmh::Result missing = run("SetClipRegion", {"7"});
    EXPECT_EQ(missing.code, ERR_FINDCLIPREGION);
    // The region is freed while the picture clips with it. The same call has to clear the
    // picture's pointer, or it would be left pointing at a freed record.
    ASSERT_EQ(code("SetClipRegion", {"1"}), 0);
    ASSERT_EQ(code("FreeClipRegion", {"1"}), 0);
    EXPECT_EQ(pic.clip_region, nullptr);
    EXPECT_EQ(code("FreeClipRegion", {"1"}), ERR_FINDCLIPREGION);
}

// A region freed while a layer used it is only marked; the purge that follows removed layers frees
// it once no layer uses it any more.
TEST_F(ClipRegions, FreedWhileALayerUsesItGoesAtThePurgeAfterTheLayer) {
    // The lambda below has no capture, which it can do without only because this variable is
    // static.
    static bool layer_holds;
    // A static keeps its value if the test is repeated in one process, so it is set here and not
    // by an initialiser.
    layer_holds = true;
    clip_region_hooks.layer_uses = [](const qmidinfo *) { return layer_holds; };
    ASSERT_EQ(code("CreateClipRegion", {"1", "14", "0", "0", "10", "10"}), 0);
    qmClipRegion *r = region(1);
    ASSERT_EQ(code("FreeClipRegion", {"1"}), 0);
    // the number is free again; the record lives on under its own address as handle
    EXPECT_EQ(region(1), nullptr);
    // Number 0 with the record's address is the handle form of an id. Together with FCR_PENDING it
    // reaches a record that a lookup by number no longer finds.
    const qmidinfo id = {0, r};
    qmClipRegion *found = nullptr;
    EXPECT_EQ(find_clip_region(&id, &found, FCR_PENDING), 0);
    // This purge runs while the hook still reports a user, so the record has to survive it.
    objects_purge_freed(e.state(), 0);
    EXPECT_EQ(find_clip_region(&id, &found, FCR_PENDING), 0);
    layer_holds = false;
    objects_purge_freed(e.state(), 0);
    // The address is stale by now and serves only as a key to search for. A lookup by handle fails
    // with ERR_FINDARRAY, one by number with ERR_FINDCLIPREGION.
    EXPECT_EQ(find_clip_region(&id, &found, FCR_PENDING), ERR_FINDARRAY);
    // The hook is global and the fixture's TearDown does not reset it, so the test takes it out
    // itself.
    clip_region_hooks.layer_uses = nullptr;
}

// A sprite shown while a region clipped the display loses that clip when the region is freed, and its
// rectangle is recomposed; a region made afterwards (which may take the freed record's memory) does not
// become its clip.
TEST_F(ClipRegions, FreeingDropsTheClipOfShownSprites) {
    sprite_install_services();
    qmFrame *frames = frames_alloc(1);
    ASSERT_NE(frames, nullptr);
    frames[0].bitmap = layerfx::filled(10, 8, 0xFF0000);
    frames[0].depth = 24;
    qmidinfo sid = {1, nullptr};
    ASSERT_EQ(sprite_create(&sid, 10, 8, nullptr, frames, 1, nullptr, nullptr), 0);
    ASSERT_EQ(code("CreateClipRegion", {"1", "14", "0", "0", "50", "50"}), 0);
    ASSERT_EQ(code("SetClipRegion", {"1"}), 0);
    ASSERT_EQ(sprite_show(e.state(), &sid, 20, 30, 1), 0);
    ASSERT_NE(pic.shown_list, nullptr);
    // The shown entry keeps a pointer to the region record itself, not a copy of its box, which is
    // why freeing a region must visit the shown list.
    EXPECT_EQ(pic.shown_list->clip, region(1));
    // Showing the sprite may have composed rectangles too; emptying the record makes the last
    // entry below belong to the free.
    layerfx::calls.composed.clear();
    ASSERT_EQ(code("FreeClipRegion", {"1"}), 0);
    EXPECT_EQ(pic.shown_list->clip, nullptr);
    // Composition may be held back. Finishing it here makes the recorded rectangles complete
    // before they are read.
    display_finish_held();
    ASSERT_FALSE(layerfx::calls.composed.empty());
    // The whole sprite at 20, 30 with its 10 x 8 size, as the old clip covered all of it.
    EXPECT_EQ(layerfx::calls.composed.back(), (std::array<int, 4>{20, 30, 10, 8}));
    ASSERT_EQ(code("CreateClipRegion", {"2", "14", "0", "0", "5", "5"}), 0);
    EXPECT_EQ(pic.shown_list->clip, nullptr);
    // The shown entries refer to the sprite, so they go before the sprites are shut down.
    shown_list_free(&pic);
    sprite_shutdown(e.state());
}

// After a region is freed no picture clips with it: not a picture that is not the output now, nor the
// double buffer's picture while a selection suspends double buffering.
TEST_F(ClipRegions, FreeingDropsTheRegionFromEveryPicture) {
    // The fixture does not open this library, so the test opens it here and shuts it down at its
    // end.
    ASSERT_EQ(open_bgpic_library(e.state()), 0);
    d->layers_on = 1;
    ASSERT_TRUE(command("CreateBGPic", {"2", "200", "200", "0xFF"}).ok());
    // 10 + 100 = 110 reaches past the 100 x 100 display but fits the 200 x 200 picture, so the
    // region is set while that picture is selected.
    ASSERT_EQ(code("CreateClipRegion", {"1", "14", "10", "10", "100", "100"}), 0);
    ASSERT_TRUE(command("SelectBGPic", {"2"}).ok());
    ASSERT_EQ(code("SetClipRegion", {"1"}), 0);
    ASSERT_TRUE(command("EndSelect", {}).ok());
    // The display is the output again at this point. A free that cleared only the current output's
    // clip would miss picture 2.
    ASSERT_EQ(code("FreeClipRegion", {"1"}), 0);
    ASSERT_TRUE(command("SelectBGPic", {"2"}).ok());
    EXPECT_EQ(current_output_bgpic->clip_region, nullptr);
    // The attribute reads -1 for a picture without a clip region.
    EXPECT_EQ(number("GetAttribute", {"1", "2", "39"}), -1);
    ASSERT_TRUE(command("EndSelect", {}).ok());

    d->layers_on = 0;
    ASSERT_TRUE(command("CreateBrush", {"5", "8", "8"}).ok());
    ASSERT_EQ(code("CreateClipRegion", {"1", "14", "10", "10", "20", "20"}), 0);
    ASSERT_TRUE(command("BeginDoubleBuffer", {}).ok());
    ASSERT_EQ(code("SetClipRegion", {"1"}), 0);
    // Remembered because SelectBrush changes the current output, and the free must be checked on
    // this very picture.
    qmBGPic *buffer_pic = current_output_bgpic;
    // From here until EndSelect the buffer's picture is not the current output, yet it still holds
    // region 1.
    ASSERT_TRUE(command("SelectBrush", {"5"}).ok());
    ASSERT_EQ(code("FreeClipRegion", {"1"}), 0);
    ASSERT_TRUE(command("EndSelect", {}).ok());
    EXPECT_EQ(current_output_bgpic, buffer_pic);
    EXPECT_EQ(buffer_pic->clip_region, nullptr);
    ASSERT_TRUE(command("EndDoubleBuffer", {}).ok());
    bgpic_library_shutdown(e.state());
}

TEST_F(ClipRegions, ShapesNeedAMask) {
    ASSERT_TRUE(command("CreateBrush", {"1", "16", "16"}).ok());
    // Brush 1 was made without a mask, so there is no shape to clip with.
    EXPECT_EQ(code("CreateClipRegion", {"1", "28", "1", "0", "0"}), ERR_NOMASKBRUSH);
    ASSERT_TRUE(command("CreateBrush", {"2", "16", "8"}, {{"mask", "1"}}).ok());
    // The 16 x 8 mask starts 4 columns left of the output: 16 - 4 = 12 columns remain, from x 0.
    ASSERT_EQ(code("CreateClipRegion", {"1", "28", "2", "-4", "3"}), 0);
    ASSERT_NE(region(1), nullptr);
    EXPECT_EQ(region(1)->x, 0);
    EXPECT_EQ(region(1)->width, 12);
    ASSERT_NE(region(1)->shape, nullptr);
    EXPECT_NE(region(1)->shape, brush(2)->mask); // the region's own copy
}

// --- pointers ---

struct PointerRecord {
    // The hot spot starts at -9, which no case expects, so a back end that was not called shows up
    // as a mismatch.
    int hot_x = -9, hot_y = -9, width = 0, height = 0, creates = 0, frees = 0;
    uint32_t first_pixel = 0;
};
// Global because the back-end functions below are lambdas without captures; each test that uses it
// resets it first.
PointerRecord pointer_record;

using Pointers = GraphicsLibTest;

TEST_F(Pointers, HotSpotsAreCentredOrClamped) {
    pointer_record = {};
    // Records what the library hands to the back end. The width and height come in through w and
    // h, so they are read here and left unchanged.
    display_backend.create_pointer = [](const uint32_t *argb, int, int hx, int hy, void **out, int *w,
                                        int *h) {
        pointer_record.first_pixel = argb ? argb[0] : 0;
        pointer_record.hot_x = hx, pointer_record.hot_y = hy;
        pointer_record.width = *w, pointer_record.height = *h;
        pointer_record.creates++;
        *out = &pointer_record;
        return 0;
    };
    display_backend.free_pointer = [](void *) { pointer_record.frees++; };
    ASSERT_TRUE(command("CreateBrush", {"1", "32", "32", "0xFF0000"}).ok());
    struct Case {
        std::string x, y;
        int want_x, want_y;
    };
    const Case cases[] = {
        {"-1", "-1", 16, 16}, {"100", "100", 31, 31}, {"3", "40", 3, 31}, {"-7", "5", 16, 5}};
    // A negative coordinate means the centre, 32 / 2 = 16, whatever its value: -1 and -7 give the
    // same. Others are limited to 0..31, so 100 becomes 31. Each axis is handled alone, as the
    // pair 3, 40 giving 3, 31 shows.
    for (const Case &c : cases) {
        ASSERT_EQ(code("CreatePointer", {"1", "3", "1", c.x, c.y}), 0);
        EXPECT_EQ(pointer_record.hot_x, c.want_x) << c.x;
        EXPECT_EQ(pointer_record.hot_y, c.want_y) << c.y;
        EXPECT_EQ(pointer_record.width, 32);
    }
    // each re-creation freed the previous pointer of that number
    EXPECT_EQ(pointer_record.frees, 3);
    // With nil for the number the library returns the new pointer's handle as its single result.
    const qmh::Result h = run("CreatePointer", {"nil", "3", "1"});
    ASSERT_TRUE(h.ok()) << h;
    EXPECT_EQ(h.values.size(), 1u);
}

// Sprite 2: a 10 x 6 sprite whose second frame is palette pixels of pen 0, shown from pen 0's colour.
TEST_F(Pointers, SpriteFrames) {
    pointer_record = {};
    display_backend.create_pointer = [](const uint32_t *argb, int, int hx, int hy, void **out, int *w,
                                        int *h) {
        pointer_record.first_pixel = argb ? argb[0] : 0;
        pointer_record.hot_x = hx, pointer_record.hot_y = hy;
        pointer_record.width = *w, pointer_record.height = *h;
        *out = &pointer_record;
        return 0;
    };
    display_backend.free_pointer = [](void *) {};
    qmFrame *frames = frames_alloc(2);
    ASSERT_NE(frames, nullptr);
    // Only the second frame gets an image. The script counts frames from 1, so this is its frame 2
    // and the empty one its frame 1.
    frames[1].chunky = alloc_chunky(10, 6, 1);
    frames[1].palette = static_cast<uint32_t *>(qmos_alloc(256 * sizeof(uint32_t), 1));
    ASSERT_NE(frames[1].palette, nullptr);
    frames[1].palette[0] = 0xFF123456u;
    frames[1].depth = 8;
    // No pen is transparent, so pen 0 shows its palette colour instead of becoming a hole.
    frames[1].transparent_pen = -1;
    qmidinfo sid = {2, nullptr};
    ASSERT_EQ(sprite_create(&sid, 10, 6, nullptr, frames, 2, nullptr, nullptr), 0);
    // Frame 2 with hot spot 3, 99: x stays, y is limited to the last of the 6 rows, 5.
    ASSERT_EQ(code("CreatePointer", {"1", "32", "2", "2", "3", "99"}), 0);
    EXPECT_EQ(pointer_record.width, 10);
    EXPECT_EQ(pointer_record.height, 6);
    EXPECT_EQ(pointer_record.hot_x, 3);
    EXPECT_EQ(pointer_record.hot_y, 5);
    // The top byte is masked off because only the colour is checked here, not the alpha.
    EXPECT_EQ(pointer_record.first_pixel & 0xFFFFFF, 0x123456u);
    {
        const qmidinfo pid = {1, nullptr};
        qmPointer *p = nullptr;
        ASSERT_EQ(find_pointer(&pid, &p), 0);
        EXPECT_EQ(p->kind, STDPTR_CUSTOM);
    }
    // frame 1 holds no image; frames beyond the count; a missing sprite
    EXPECT_EQ(code("CreatePointer", {"3", "32", "2", "1"}), ERR_ANIMFRAME);
    // Valid frames are 1 and 2; 3 and 0 lie just outside on either side.
    EXPECT_EQ(code("CreatePointer", {"3", "32", "2", "3"}), ERR_ANIMFRAME);
    EXPECT_EQ(code("CreatePointer", {"3", "32", "2", "0"}), ERR_ANIMFRAME);
    EXPECT_EQ(code("CreatePointer", {"3", "32", "7"}), ERR_FINDSPRITE);
    sprite_shutdown(e.state());
}

TEST_F(Pointers, StandardKindsAndErrors) {
    ASSERT_EQ(code("CreatePointer", {"1", "36", "1"}), 0);
    EXPECT_EQ(code("CreatePointer", {"2", "36", "2"}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("CreatePointer", {"2", "17", "0"}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("SetPointer", {"5"}), ERR_FINDPOINTER);
    EXPECT_EQ(code("FreePointer", {"5"}), ERR_FINDPOINTER);
    EXPECT_EQ(code("CreatePointer", {"2", "3", "9"}), ERR_FINDBRUSH);
    // arguments that their readers refuse by raising, after the lookups: nothing made stays allocated
    // (the sanitizer's leak check), and no pointer is made
    ASSERT_TRUE(command("CreateBrush", {"1", "8", "8", "0xFF0000"}).ok());
    // The unreadable string sits in a later argument each time, so each call is stopped by a
    // different reader, the last two after brush 1 was named.
    const std::vector<std::string> refused[] = {
        {"2", "36", "\"busy\""}, {"2", "3", "1", "\"x\""}, {"2", "3", "1", "1", "\"y\""}};
    for (const auto &args : refused)
        EXPECT_NE(code("CreatePointer", args), 0) << args.back();
    const qmidinfo two = {2, nullptr};
    qmPointer *p = nullptr;
    // Checked through the registry, because a failing command alone would not show that no
    // half-made pointer was left behind.
    EXPECT_EQ(find_pointer(&two, &p), ERR_FINDPOINTER);
}

TEST_F(Pointers, FreeingTheShownPointerIsDeferred) {
    ASSERT_EQ(code("CreatePointer", {"1", "36", "0"}), 0);
    ASSERT_EQ(code("CreatePointer", {"2", "36", "1"}), 0);
    // Making pointer 1 the display's pointer is what turns its free into a deferred one.
    ASSERT_EQ(code("SetPointer", {"1"}), 0);
    ASSERT_EQ(code("FreePointer", {"1"}), 0);
    // pending: gone for lookups, still the display's pointer
    EXPECT_EQ(code("SetPointer", {"1"}), ERR_FINDPOINTER);
    // Pointer 1 was made first and still heads the list, now marked instead of removed.
    ASSERT_NE(pointer_list, nullptr);
    EXPECT_EQ(pointer_list->pending_free, 1);
    ASSERT_EQ(code("SetPointer", {"2"}), 0);
    ASSERT_NE(pointer_list, nullptr);
    // Switching to pointer 2 released the marked one. A single entry of kind STDPTR_BUSY is left,
    // which is pointer 2.
    EXPECT_EQ(pointer_list->next, nullptr);
    EXPECT_EQ(pointer_list->kind, STDPTR_BUSY);
    ASSERT_EQ(code("HidePointer", {}), 0);
    EXPECT_EQ(d->pointer_hidden, 1);
    ASSERT_EQ(code("ShowPointer", {}), 0);
    EXPECT_EQ(d->pointer_hidden, 0);
}

TEST_F(Pointers, MoveResolvesAgainstTheClip) {
    // With the display's origin and borders at 0, screen points equal display coordinates and the
    // expected numbers need no offset.
    d->x = d->y = 0;
    d->border_left = d->border_top = 0;
    ASSERT_EQ(code("MovePointer", {"-100000", "-60000"}), 0);
    ASSERT_FALSE(membackend::pointer_moves().empty());
    // the system pointer is 16 x 16: centred x 42, bottom y 84, in screen points
    const auto m = membackend::pointer_moves().back();
    // (100 - 16) / 2 = 42 and 100 - 16 = 84.
    EXPECT_EQ(m[0], 42);
    EXPECT_EQ(m[1], 84);
    ASSERT_EQ(code("CreateClipRegion", {"1", "14", "10", "20", "30", "40"}), 0);
    ASSERT_EQ(code("SetClipRegion", {"1"}), 0);
    ASSERT_EQ(code("MovePointer", {"-90000", "-70000"}), 0);
    // With a region set, the special values resolve to the region's left and top edge, 10 and 20,
    // instead of the picture's 0 and 0.
    const auto c = membackend::pointer_moves().back();
    EXPECT_EQ(c[0], 10);
    EXPECT_EQ(c[1], 20);
}

// The 100 x 100 picture shown at 200 x 200 between margins of 25 rows (a window of 200 x 250), scaled as
// a whole or by its layers: a point of the picture is moved to where the window shows it, the margin
// added (before, the pointer landed 25 rows too high).
TEST_F(Pointers, MoveOnAScaledDisplayLandsOnThePointsPlaceInTheWindow) {
    d->x = d->y = 0;
    d->border_left = d->border_top = 0;
    d->width = 200, d->height = 250;
    d->scaled_width = d->scaled_height = 200;
    display_set_letterbox(d, 200, 250, 200, 200);
    // Both ways of scaling show the same window, so one set of expected points serves for both
    // rounds.
    for (const bool layer : {false, true}) {
        SCOPED_TRACE(layer ? "layer scaling" : "auto scaling");
        d->auto_scale = !layer, d->layer_scale = layer;
        // Layer scaling makes the picture itself appear at 200 x 200, while auto scaling leaves
        // its shown size at 100 x 100.
        pic.shown_width = pic.shown_height = layer ? 200 : 100;
        // The factors follow from the flags and sizes, so they are set again after each switch.
        display_set_scale_factors(d, 100, 100);
        ASSERT_EQ(code("MovePointer", {"10", "33"}), 0);
        // Twice the size plus the upper margin of (250 - 200) / 2 = 25 rows: 10 * 2 = 20 and 33 *
        // 2 + 25 = 91.
        EXPECT_EQ(membackend::pointer_moves().back(), (std::array<int, 2>{20, 91}));
        // CENTER and BOTTOM against the picture: 42, 84 for the 16 x 16 system pointer
        ASSERT_EQ(code("MovePointer", {"-100000", "-60000"}), 0);
        // 42 * 2 = 84 and 84 * 2 + 25 = 193.
        EXPECT_EQ(membackend::pointer_moves().back(), (std::array<int, 2>{84, 193}));
    }
    d->auto_scale = d->layer_scale = 0;
    pic.shown_width = pic.shown_height = 100;
}

// --- asynchronous draw objects ---

// A client of three frames that counts its calls.
struct Client {
    // free_normal starts at -1, so a free that never came differs from one reported as 0 or 1.
    int frame = 0, total = 3, steps = 0, finishes = 0, frees = 0, free_normal = -1, redraws = 0;
};

// Raises finished on the step that draws the last frame, not on one after it: with total 3 the
// third step sets it.
int client_step(void *u, int *finished) {
    auto *c = static_cast<Client *>(u);
    c->steps++;
    c->frame++;
    *finished = c->frame >= c->total;
    return 0;
}
void client_finish(void *u, int) {
    static_cast<Client *>(u)->finishes++;
}
// normal is 1 when the object ran to its end and 0 when it was cancelled or finished early; the
// tests tell these endings apart by it.
void client_free(void *u, int normal) {
    auto *c = static_cast<Client *>(u);
    c->frees++;
    c->free_normal = normal;
}
// Answers the library's questions about frames. ADQ_JUMP takes the new frame number through arg
// and changes it without a step, so jumps do not raise the step count.
int client_query(int code, void *arg, void *u) {
    auto *c = static_cast<Client *>(u);
    switch (code) {
    case ADQ_FRAME_COUNT: return c->total;
    case ADQ_CURRENT_FRAME: return c->frame;
    case ADQ_JUMP: c->frame = *static_cast<int *>(arg); return 0;
    case ADQ_REDRAW: c->redraws++; return 0;
    default: return 0;
    }
}

// Registers one three-frame client before each test. A C pointer cannot be written as a script
// constant, so the object is passed to the scripts through the global "obj".
class AsyncDraws : public GraphicsLibTest {
  protected:
    // The object keeps this address until it is freed. As a member it is still alive when the
    // fixture's TearDown shuts the module down.
    Client client;
    // Filled in by asyncdraw_register; stale once the object is finished or cancelled.
    qmAsyncDraw *node = nullptr;
    std::string handle;
    void SetUp() override {
        GraphicsLibTest::SetUp();
        ASSERT_EQ(asyncdraw_register(ADF_ANIM, client_step, 0, client_finish, client_free, client_query,
                                     &client, &node),
                  0);
        set_obj(node);
    }
    // Pushes the name, then the pointer, then stores the pair in the globals; the order on the
    // stack matters.
    void set_obj(void *p) {
        vm_push_string(e.state(), "obj");
        vm_push_pointer(e.state(), p);
        vm_set_field(e.state(), VM_GLOBALS_INDEX);
    }
    // Calls AsyncDrawFrame on the object with optional further arguments from r2 on. The call's
    // count is the arguments plus one: with no extras 2, with a frame number 3.
    qmh::Result frame(const std::vector<std::string> &extra = {}) {
        std::string s = ".function main\nGLOBAL_GET r0, \"asyncdrawframe\"\nGLOBAL_GET r1, \"obj\"\n";
        for (size_t i = 0; i < extra.size(); i++)
            s += "LOADCONST r" + std::to_string(i + 2) + ", " + extra[i] + "\n";
        s += "CALL r0, " + std::to_string(extra.size() + 2) + ", 0\nRETURN r0, 0, 0\n.end\n";
        return e.run(s);
    }
    // For commands without results: the operand 1 after the argument count keeps none, so only the
    // code is worth checking.
    qmh::Result on_obj(const char *command) {
        return e.run(std::string(".function main\nGLOBAL_GET r0, \"") + command +
                     "\"\nGLOBAL_GET r1, \"obj\"\nCALL r0, 2, 1\nRETURN r0, 1, 0\n.end\n");
    }
};

// A caller that loops until true sees the last frame before the object goes: calls one to three
// draw and return false, and the fourth finishes and frees it.
TEST_F(AsyncDraws, TheLastStepIsReportedOnceMore) {
    EXPECT_EQ(frame().values, std::vector<qmh::Value>{qmh::B(false)});
    EXPECT_EQ(frame().values, std::vector<qmh::Value>{qmh::B(false)});
    EXPECT_EQ(frame().values, std::vector<qmh::Value>{qmh::B(false)}); // the last frame, drawn
    EXPECT_EQ(client.steps, 3);
    EXPECT_EQ(frame().values, std::vector<qmh::Value>{qmh::B(true)}); // retired and freed
    EXPECT_EQ(client.finishes, 1);
    EXPECT_EQ(client.frees, 1);
    EXPECT_EQ(client.free_normal, 1);
    EXPECT_EQ(asyncdraw_first(), nullptr);
}

TEST_F(AsyncDraws, GivenFrames) {
    // Refused before the client is touched: the step count is still 1 after the next call.
    EXPECT_EQ(frame({"1"}).code, ERR_NOLAYERS);
    d->layers_on = 1;
    ASSERT_EQ(frame().code, 0); // at frame 1
    EXPECT_EQ(frame({"1"}).values, std::vector<qmh::Value>{qmh::B(false)});
    EXPECT_EQ(client.steps, 1); // the current frame: nothing drawn
    // The client answers 3 to ADQ_FRAME_COUNT, so frame 4 is out of range.
    EXPECT_EQ(frame({"4"}).code, ERR_ANIMFRAME);
    // The jump goes through ADQ_JUMP and ADQ_REDRAW, not client_step. Reaching the last frame
    // returns true at once but, unlike stepping there, does not free the object.
    EXPECT_EQ(frame({"3"}).values, std::vector<qmh::Value>{qmh::B(true)}); // jumped to the last
    EXPECT_EQ(client.frame, 3);
    EXPECT_EQ(client.redraws, 1);
    EXPECT_EQ(client.frees, 0);
}

TEST_F(AsyncDraws, DisplayCancelAndFinish) {
    displayarrayinfo other = {};
    // The object was registered while d was current, and drawing it with another display current
    // is refused.
    current_display = &other;
    EXPECT_EQ(frame().code, ERR_ADFWRONGDISP);
    // Put back at once, as the remaining commands and TearDown work with d.
    current_display = d;
    EXPECT_EQ(run("AsyncDrawFrame", {"5"}).code, ERR_FINDASYNCDRAW);
    ASSERT_EQ(on_obj("finishasyncdraw").code, 0);
    EXPECT_EQ(client.finishes, 1);
    EXPECT_EQ(client.free_normal, 0); // it had not finished
    // The global still holds the old address. The call answers with an error because the object is
    // no longer registered.
    EXPECT_EQ(frame().code, ERR_FINDARRAY);

    // Lives on this test's stack, so its object must be gone before the test returns; the cancel
    // below sees to that.
    Client second;
    ASSERT_EQ(asyncdraw_register(ADF_FX, client_step, 0, client_finish, client_free, nullptr, &second, &node),
              0);
    set_obj(node);
    ASSERT_EQ(on_obj("cancelasyncdraw").code, 0);
    // Cancelling skips the finish callback that finishasyncdraw ran above, and goes straight to
    // the free.
    EXPECT_EQ(second.finishes, 0);
    EXPECT_EQ(second.frees, 1);
    EXPECT_EQ(second.free_normal, 0);
}

} // namespace
