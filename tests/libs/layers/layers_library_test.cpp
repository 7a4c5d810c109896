// The layers library in process on a 100 x 100 display of the in-memory back end with layers on: the
// rectangles recomposed by removals, swaps and move lists (logged by the fixture's reference
// compositor), insert positions, names, empty layers, the output selection of a layer, move-list
// limits and errors, and pixel-exact collisions of layers with alpha channels and clip regions.
#include <gtest/gtest.h>

#include <cstdlib>

#include "draw/clip_region.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "events/buttons.h"
#include "events/event_loop.h"
#include "libs/anim/anim_test_util.h"
#include "libs/draw/draw_commands.h"
#include "libs/layers/layers_commands.h"
#include "libs/layers/layers_core.h"
#include "objects/output.h"

namespace {

// The layer buttons' handler: records the action, and on the first press runs the script line the test
// chose on the button's own layer.
struct OwnButton {
    // One entry per handler run, so its size also tells the first run from later ones; a test has
    // to empty it before each new scenario.
    std::vector<std::string> actions;
    const char *line = nullptr; // a command name
    // Number of extra arguments, 0 or 1. A nonzero value makes the handler push a single table,
    // and the same number goes into the argument count of the call, so 2 would not match the
    // stack.
    int args = 0;
};
// Global because the handler is a plain function without captures; the test and the handler share
// their data through it.
OwnButton own_button;

// Called with the event table at stack index 1. Only the first run goes on to call the chosen
// command, with layer position 1 as its target, so the test must add the button's layer first.
// Later runs, such as the one for the release, just leave their entry in the log.
int own_button_handler(qmVmState *L) {
    vm_push_string(L, "action");
    vm_get_field(L, 1);
    own_button.actions.emplace_back(vm_to_string(L, -1));
    // The text has been copied into the log by now, so the string can be dropped; the call below
    // starts from a stack that holds just the event table.
    vm_set_top(L, 1);
    if (own_button.actions.size() > 1) return 0;
    vm_push_string(L, own_button.line);
    // Replaces the name on the stack with the global of that name, which puts the function below
    // its arguments as the call needs.
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_number(L, 1);
    if (own_button.args) {
        vm_new_table(L);
        vm_push_string(L, "x");
        vm_push_number(L, 40);
        // With key and value on top the table sits at -3; both are popped, which leaves {x = 40}
        // as the second argument.
        vm_set_field(L, -3);
    }
    vm_call(L, 1 + own_button.args, 0);
    return 0;
}

using LayerRects = std::vector<std::array<int, 4>>;

// Runs script commands against the fixture's picture and checks the layer list, the error codes
// and the logged rectangles. Positions count from 1 at the back, as in the commands.
class LayersLibrary : public AnimFixture {
  protected:
    void SetUp() override {
        AnimFixture::SetUp();
        d->layers_on = 1;
        // The commands work on the current output picture, so it has to point at the fixture's
        // picture before a test runs one.
        current_output_bgpic = &pic;
        ASSERT_EQ(open_layers_library(e.state()), 0);
        ASSERT_EQ(open_draw_library(e.state()), 0);
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT can leave a layer selected for output. The
        // selection is ended first, while the layer it draws into still exists.
        if (d->out_kind != OUTPUT_DISPLAY) end_output_selection(e.state(), d, 1);
        output_display_released(d);
        layers_free_all(e.state(), &pic, 1, 0);
        layers_library_shutdown(e.state());
        // Cleared before the base class tears down, so that no global is left pointing at the
        // fixture's picture.
        current_output_bgpic = nullptr;
        AnimFixture::TearDown();
    }
    // Returns the logged rectangles and empties the log. Tests also call it just to throw away
    // what their preparation drew, so that the next call reports one command alone.
    static LayerRects take_composed() {
        auto v = layerfx::calls.composed;
        layerfx::calls.composed.clear();
        return v;
    }
    int count() { return layer_count(&pic); }
    qmLayer *at(int n) { return layer_by_pos(&pic, n); }
    // A layer whose own image has an alpha channel (values from the function) and no mask.
    qmLayer *alpha_layer(int x, int y, int w, int h, int (*alpha_at)(int, int)) {
        auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
        s->given_x = x, s->given_y = y, s->basis_width = w, s->basis_height = h;
        qmBitmap *a = alloc_alpha(w, h, 1, nullptr, 0);
        // lock_plane fills in the start address and the bytes per row. Rows are stepped by that
        // value and not by w, since a row may be longer than its pixels.
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(a, &base, &bpr, 1);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                base[j * bpr + i] = uint8_t(alpha_at(i, j));
        unlock_plane(t);
        // The order is picture, mask, alpha channel, palette pixels; exactly one of mask and alpha
        // is set here, so a collision has to read the alpha values.
        qmImageSet set = {layerfx::filled(w, h, 0xFF00), nullptr, a, nullptr};
        qmLayer *out = nullptr;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function must
        // return a layer. On failure the caller gets a null pointer.
        EXPECT_EQ(create_layer(nullptr, OBJ_BRUSH, nullptr, x, y, w, h, nullptr, nullptr, &set, nullptr, s, 0,
                               0, 32, -1, &out),
                  0);
        return out;
    }
};

TEST_F(LayersLibrary, RemovingAGroupRedrawsOnceAndAGroupOver256RemovesNone) {
    // Three touching layers at x 10, 20 and 30, each 10 wide, span 10 to 40. One rectangle {10,
    // 10, 30, 10} therefore shows a single redraw instead of three.
    for (int i = 0; i < 3; ++i)
        std::strcpy(add(10 + 10 * i, 10, 10, 10)->group, "grp");
    // Outside the group: it must survive, and its area must not widen the redrawn rectangle.
    add(80, 80, 5, 5);
    take_composed();
    ASSERT_TRUE(cmd("RemoveLayer", {"\"grp\""}).ok());
    EXPECT_EQ(take_composed(), (LayerRects{{10, 10, 30, 10}}));
    EXPECT_EQ(count(), 1);

    // 257 is one more than a group removal accepts. With the layer left from above the list holds
    // 258, and that count must be unchanged after the refusal: the size is checked before the
    // first layer goes.
    for (int i = 0; i < 257; ++i)
        std::strcpy(add(i % 90, 0, 2, 2)->group, "many");
    take_composed();
    EXPECT_EQ(cmd("RemoveLayer", {"\"many\""}).code, ERR_INTERNAL);
    EXPECT_EQ(count(), 258);
    EXPECT_TRUE(take_composed().empty());
    EXPECT_EQ(cmd("RemoveLayer", {"\"nosuch\""}).code, ERR_FINDLAYER);
    EXPECT_EQ(cmd("RemoveLayer", {"0"}).code, ERR_LAYERRANGE);
}

TEST_F(LayersLibrary, SwapsRedrawTheUnionOnlyWhenBothLieOnThePicture) {
    // The first layer lies right of the 100 pixel wide picture and the second below it, so
    // swapping them changes the order but no visible pixel.
    qmLayer *a = add(200, 10, 10, 10), *b = add(10, 300, 10, 10);
    take_composed();
    ASSERT_TRUE(cmd("SwapLayers", {"1", "2"}).ok());
    EXPECT_EQ(at(1), b);
    EXPECT_EQ(at(2), a);
    EXPECT_TRUE(take_composed().empty());
    // The areas are x 10 to 20, y 10 to 20 and x 30 to 40, y 20 to 30. Their union is {10, 10, 30,
    // 20}, including the corners that neither layer covers.
    qmLayer *c = add(10, 10, 10, 10), *e2 = add(30, 20, 10, 10);
    take_composed();
    ASSERT_TRUE(cmd("SwapLayers", {"3", "4"}).ok());
    EXPECT_EQ(at(3), e2);
    EXPECT_EQ(at(4), c);
    EXPECT_EQ(take_composed(), (LayerRects{{10, 10, 30, 20}}));
    EXPECT_EQ(cmd("SwapLayers", {"2", "2"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("SwapLayers", {"2", "9"}).code, ERR_LAYERRANGE);
    // adjacent layers and the ends of the list
    ASSERT_TRUE(cmd("SwapLayers", {"1", "4"}).ok());
    EXPECT_EQ(at(1), c);
    EXPECT_EQ(at(4), b);
}

TEST_F(LayersLibrary, InsertLayerBeyondTheListOrAtZeroGoesToTheFront) {
    ASSERT_TRUE(cmd("CreateBrush", {"5", "4", "4", "0xFF0000"}).ok());
    // With three layers, 0 stands for the end of the list and 99 is cut down to it, so both put
    // the new layer at position 4.
    for (const char *pos : {"0", "99"}) {
        // Empties the list for the second pass; brush 5 is no layer and stays available.
        layers_free_all(e.state(), &pic, 0, 0);
        for (int i = 0; i < 3; ++i)
            add(0, 0, 2, 2);
        ASSERT_TRUE(cmd("InsertLayer", {pos, "3", "5", "10", "10"}).ok()) << pos;
        ASSERT_EQ(count(), 4);
        EXPECT_EQ(at(4)->content_type, OBJ_BRUSH);
        EXPECT_EQ(at(4)->source.id, 5);
    }
    // A position inside the list pushes the layer there and those after it one place forward. The
    // last argument asks for a hidden layer.
    ASSERT_TRUE(cmd("InsertLayer", {"2", "3", "5", "10", "10", "1"}).ok());
    EXPECT_EQ(at(2)->source.id, 5);
    EXPECT_TRUE(at(2)->hidden);
    EXPECT_EQ(cmd("InsertLayer", {"-1", "3", "5", "10", "10"}).code, ERR_INVINSERT);
    // 22 is no object type that can be inserted, while 3 stands for a brush; the line after it has
    // a valid type but an id without a brush.
    EXPECT_EQ(cmd("InsertLayer", {"1", "22", "1", "10", "10"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("InsertLayer", {"1", "3", "77", "10", "10"}).code, ERR_FINDBRUSH);
}

TEST_F(LayersLibrary, SetLayerNameKeepsTheOldNameOnRefusal) {
    qmDrawTags t = named("first");
    add(0, 0, 2, 2, 0xAA0000, &t);
    // A group name occupies the same name space as layer names, which is why "Bg" is refused below
    // although no layer is called that. Letter case does not count.
    std::strcpy(add(0, 0, 2, 2)->group, "bg");
    // Position 0 addresses the front-most layer, here the second one.
    ASSERT_TRUE(cmd("SetLayerName", {"0", "\"front\""}).ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"first", "front"}));
    EXPECT_EQ(cmd("SetLayerName", {"1", "\"Bg\""}).code, ERR_NAMEUSED);
    EXPECT_EQ(cmd("SetLayerName", {"1", "\"FRONT\""}).code, ERR_NAMEUSED);
    // 255 bytes is the longest name accepted, so this is one too many.
    EXPECT_EQ(cmd("SetLayerName", {"1", "\"" + std::string(256, 'n') + "\""}).code, ERR_NAMETOOLONG);
    EXPECT_EQ(names(), (std::vector<std::string>{"first", "front"}));
    // its own name again, a name of 255 bytes, and none
    ASSERT_TRUE(cmd("SetLayerName", {"1", "\"First\""}).ok());
    ASSERT_TRUE(cmd("SetLayerName", {"2", "\"" + std::string(255, 'n') + "\""}).ok());
    ASSERT_TRUE(cmd("SetLayerName", {"1", "\"\""}).ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"", std::string(255, 'n')}));
    EXPECT_EQ(cmd("SetLayerName", {"3", "\"x\""}).code, ERR_LAYERRANGE);
    // The lookup ignores case too and works with a name of full length.
    EXPECT_EQ(cmd("LayerExists", {"\"" + std::string(255, 'N') + "\""}).values[0], qmh::B(true));
}

TEST_F(LayersLibrary, CreateLayerWithFramesAndMaskMakesAnOwnedAnimOfDepth32) {
    ASSERT_TRUE(
        cmd("CreateLayer", {"10", "20", "8", "6"}, {{"frames", "3"}, {"mask", "1"}, {"color", "0x123456"}})
            .ok());
    ASSERT_EQ(count(), 1);
    qmLayer *l = at(1);
    ASSERT_EQ(l->content_type, OBJ_ANIM);
    EXPECT_EQ(l->shown_state->x, 10);
    EXPECT_EQ(l->shown_state->width, 8);
    qmAnim *a = nullptr;
    // An anim made by the command belongs to its layer and is looked up through the layer's source
    // id, with FA_PENDING.
    ASSERT_EQ(find_anim(nullptr, &l->source, &a, FA_PENDING), 0);
    EXPECT_EQ(a->frame_count, 3);
    EXPECT_TRUE(a->layer_owned);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a->frames[i].depth, 32);
        EXPECT_EQ(a->frames[i].transparent_pen, 0xAFC0DE);
        ASSERT_NE(a->frames[i].mask, nullptr);
        // Pixel 7, 5 is the last one of the 8 x 6 frame, so the mask must be set right up to the
        // far corner.
        EXPECT_TRUE(layerfx::mask_bit(a->frames[i].mask, 7, 5));
        EXPECT_EQ(testpx::px(a->frames[i].bitmap, 3, 3) & 0xFFFFFF, 0x123456u);
    }
    // a brush without frames; the refusals
    ASSERT_TRUE(cmd("CreateLayer", {"0", "0", "4", "4"}, {{"alphachannel", "1"}, {"clear", "1"}}).ok());
    EXPECT_EQ(at(2)->content_type, OBJ_BRUSH);
    // A layer takes its transparency either from an alpha channel or from a mask, so asking for
    // both is an error.
    EXPECT_EQ(cmd("CreateLayer", {"0", "0", "4", "4"}, {{"alphachannel", "1"}, {"mask", "1"}}).code,
              ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("CreateLayer", {"0", "0", "4", "4"}, {{"frames", "-1"}}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("CreateLayer", {"0", "0", "40000", "4"}).code, ERR_BITMAP);
    EXPECT_EQ(cmd("CreateLayer", {"0", "0", "20000", "20000"}, {{"frames", "2"}}).code, ERR_BITMAP);
    // None of the four refused calls may leave a layer behind: the anim layer and the brush layer
    // are still the only ones.
    EXPECT_EQ(count(), 2);
}

TEST_F(LayersLibrary, SelectLayerMakesAShapeLayerABrushLayer) {
    // With layers on, drawing commands add a layer instead of painting on the picture; this one is
    // still a shape without pixels that could be drawn into.
    ASSERT_TRUE(cmd("Box", {"10", "10", "6", "4", "0xFF0000"}).ok());
    ASSERT_EQ(at(1)->content_type, OBJ_BOX);
    const qmh::Result sel = cmd("SelectLayer", {"1"});
    ASSERT_TRUE(sel.ok()) << sel;
    EXPECT_EQ(at(1)->content_type, OBJ_BRUSH);
    qmBrush *b = nullptr;
    // Found through the layer's current source, as the selection has just replaced the shape with
    // a brush.
    ASSERT_EQ(find_brush(nullptr, &at(1)->source, &b, FB_PENDING), 0);
    EXPECT_TRUE(b->pending_free); // owned by the layer
    EXPECT_EQ(d->out_bitmap, b->bitmap);
    // drawing into the selection goes into the layer's brush
    ASSERT_TRUE(cmd("Box", {"0", "0", "2", "2", "0x00FF00"}).ok());
    EXPECT_EQ(testpx::px(b->bitmap, 1, 1) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(end_output_selection(e.state(), d, 0), 0);
    EXPECT_EQ(d->out_kind, OUTPUT_DISPLAY);
    EXPECT_EQ(cmd("SelectLayer", {"2"}).code, ERR_LAYERRANGE);
    // A second argument is accepted only for anim layers.
    EXPECT_EQ(cmd("SelectLayer", {"1", "1"}).code, ERR_NOANMLAYER);
}

TEST_F(LayersLibrary, TwoOverlappingMovesAreRedrawnAsOneRectangle) {
    add(0, 0, 10, 10);
    add(20, 0, 10, 10);
    take_composed();
    // A nil id makes a new list and returns its handle, which is why the result is neither a
    // number nor a string.
    qmh::Result r = cmd("AddMove", {"nil", "22", "1", "5", "0"});
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(r.values[0].kind, qmh::Value::Other);
    // Layer 1 goes from 0-10 to 5-15 and layer 2 from 20-30 to 12-30 in total. These two areas
    // overlap between 12 and 15, so they are merged into 0 to 30.
    ASSERT_TRUE(cmd("AddMove", {"7", "22", "1", "5", "0"}).ok());
    ASSERT_TRUE(cmd("AddMove", {"7", "22", "2", "12", "0"}).ok());
    ASSERT_TRUE(cmd("DoMove", {"7"}).ok());
    EXPECT_EQ(take_composed(), (LayerRects{{0, 0, 30, 10}}));
    EXPECT_EQ(at(1)->shown_state->x, 5);
    EXPECT_EQ(at(2)->shown_state->x, 12);
    // again: the layers stay where they are, the areas are the same
    ASSERT_TRUE(cmd("DoMove", {"7"}).ok());
    EXPECT_EQ(take_composed(), (LayerRects{{5, 0, 17, 10}}));
    // hide, remove, visibility
    ASSERT_TRUE(cmd("AddMove", {"8", "25", "1"}).ok());
    ASSERT_TRUE(cmd("AddMove", {"8", "26", "2"}).ok());
    ASSERT_TRUE(cmd("DoMove", {"8"}).ok());
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(at(1)->hidden);
    EXPECT_EQ(take_composed(), (LayerRects{{5, 0, 17, 10}}));
    // Layer 2 was removed by the first run, so the second run fails at the removal.
    EXPECT_EQ(cmd("DoMove", {"8"}).code, ERR_LAYERRANGE);
}

TEST_F(LayersLibrary, MoveListLimitsAndLookups) {
    // The picture has no layer at this point, yet each call succeeds: AddMove just records the
    // operation, and layers are looked up when DoMove runs.
    for (int i = 0; i < MOVELIST_MAX; ++i)
        ASSERT_TRUE(cmd("AddMove", {"3", "25", "1"}).ok()) << i;
    EXPECT_EQ(cmd("AddMove", {"3", "25", "1"}).code, ERR_INTERNAL);
    EXPECT_EQ(move_lists->count, MOVELIST_MAX);
    const qmh::Result unknown = cmd("ClearMove", {"4"});
    EXPECT_EQ(unknown.code, ERR_FINDMOVE);
    EXPECT_EQ(cmd("DoMove", {"4"}).code, ERR_FINDMOVE);
    ASSERT_TRUE(cmd("ClearMove", {"3"}).ok());
    // The cleared list was the only one, so the head pointer must be null again.
    EXPECT_EQ(move_lists, nullptr);
    // a handle names a list that exists; AddMove never makes one under a foreign handle
    qmh::Result made = cmd("AddMove", {"nil", "25", "1"});
    ASSERT_TRUE(made.ok());
    qmMoveList *list = move_lists;
    ASSERT_NE(list, nullptr);
    // A list made with nil is its own handle: the id holds the address of the list.
    EXPECT_EQ(list->header.id.handle, list);
    // Gives an address that is certain to differ from that of every list.
    static int other;
    qmidinfo foreign = {0, &other};
    EXPECT_EQ(move_list_add(&foreign, 0, 25, &foreign, 0, 0, 0, nullptr), ERR_FINDARRAY);
    EXPECT_EQ(move_lists->next, nullptr);
    // kinds: an unknown one fails when DoMove reaches it, after the earlier ones took effect
    add(0, 0, 4, 4);
    ASSERT_TRUE(cmd("AddMove", {"9", "22", "1", "30", "30"}).ok());
    ASSERT_TRUE(cmd("AddMove", {"9", "4", "1"}).ok());
    // A failing list is not rolled back: the move to 30, 30 comes before the unknown kind and
    // keeps its effect.
    EXPECT_EQ(cmd("DoMove", {"9"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(at(1)->shown_state->x, 30);
    ASSERT_TRUE(cmd("AddMove", {"10", "23", "42"}).ok());
    EXPECT_EQ(cmd("DoMove", {"10"}).code, ERR_WRONGUSAGE);
    // The same list that failed with a usage error now reports that layers are off, so this check
    // comes before any operation is carried out.
    d->layers_on = 0;
    EXPECT_EQ(cmd("DoMove", {"9"}).code, ERR_NOLAYERS);
}

TEST_F(LayersLibrary, BrushOperationsMoveTheBackMostLayerOrInsertANewOne) {
    ASSERT_TRUE(cmd("CreateBrush", {"5", "4", "4", "0xFF0000"}).ok());
    ASSERT_TRUE(cmd("InsertLayer", {"0", "3", "5", "10", "10"}).ok());
    ASSERT_TRUE(cmd("InsertLayer", {"0", "3", "5", "20", "10"}).ok());
    // Kind 3 names a brush, not a position. Brush 5 is shown by both layers, and the one at the
    // back moves from x 10 to 50, while the other stays at 20.
    ASSERT_TRUE(cmd("AddMove", {"1", "3", "5", "50", "50"}).ok());
    ASSERT_TRUE(cmd("DoMove", {"1"}).ok());
    EXPECT_EQ(at(1)->shown_state->x, 50);
    EXPECT_EQ(at(2)->shown_state->x, 20);
    ASSERT_TRUE(cmd("CreateBrush", {"6", "4", "4", "0xFF"}).ok());
    // No layer shows brush 6 yet, so this operation adds one in front and the list grows to three.
    // The undo then takes away a layer of brush 5, and brush 6 moves down to position 2.
    ASSERT_TRUE(cmd("AddMove", {"2", "3", "6", "60", "60"}).ok());
    ASSERT_TRUE(cmd("AddMove", {"2", "10", "3", "5", "2"}).ok()); // undo the front layer of brush 5
    ASSERT_TRUE(cmd("DoMove", {"2"}).ok());
    ASSERT_EQ(count(), 2);
    EXPECT_EQ(at(2)->source.id, 6);
    EXPECT_EQ(at(2)->shown_state->x, 60);
}

// Columns 0 to 4 are clear and the rest have alpha 1, the smallest value that is not zero, so that
// a test against any higher threshold would show.
int alpha_left_zero(int x, int) {
    return x < 5 ? 0 : 1;
}

TEST_F(LayersLibrary, CollisionOfAnAlphaLayerOnlyWhereItsAlphaIsNotZero) {
    // Covers x 10 to 19, with alpha 1 from column 15 on. The probe below covers 10 to 14, so the
    // rectangles overlap but no pixel with alpha does.
    alpha_layer(10, 10, 10, 10, alpha_left_zero);
    qmLayer *probe = add(10, 10, 5, 5); // over the clear half only
    auto collides = [&](const std::vector<std::string> &args) {
        const qmh::Result r = cmd("Collision", args);
        EXPECT_TRUE(r.ok()) << r;
        return r.ok() && r.values[0] == qmh::B(true);
    };
    EXPECT_FALSE(collides({"22", "1", "2"}));
    layer_set_position(e.state(), probe, nullptr, 12, 10, 0, nullptr); // one column over alpha 1
    EXPECT_TRUE(collides({"22", "1", "2"}));
    // Kind 47 tests a layer against a box. A box of one pixel finds the border exactly: 15 is the
    // first column with alpha, 14 the last clear one.
    EXPECT_TRUE(collides({"47", "1", "15", "10", "1", "1"}));
    EXPECT_FALSE(collides({"47", "1", "14", "10", "1", "1"}));
    EXPECT_FALSE(collides({"47", "1", "20", "10", "5", "5"})); // touching edge

    // a clip region whose shape hides the overlapping column
    qmClipRegion clip = {};
    clip.x = 10, clip.y = 10, clip.width = 10, clip.height = 10;
    clip.shape = alloc_mask(nullptr, 10, 10, 1, nullptr, 0);
    // The region lies in picture coordinates, its shape counts from the region's corner: columns 7
    // to 9 are x 17 to 19. The probe at 12 ends at x 16 and misses them; moved to 13 it reaches 17
    // and collides.
    fill_mask_rect(clip.shape, 7, 0, 3, 10, MASKVISIBLE);
    at(1)->shown_state->clip = &clip;
    EXPECT_FALSE(collides({"22", "1", "2"}));
    layer_set_position(e.state(), probe, nullptr, 13, 10, 0, nullptr);
    EXPECT_TRUE(collides({"22", "1", "2"}));
    // a rectangle region that leaves the overlap out
    clip.x = 18, clip.width = 2;
    free_mask(clip.shape);
    clip.shape = nullptr;
    EXPECT_FALSE(collides({"22", "2", "1"}));
    // The region is a local variable, so it is detached before the layers are freed in TearDown.
    at(1)->shown_state->clip = nullptr;

    // Kind 14 compares two boxes. The first ends at x 10, where the second begins, and touching is
    // no collision; at 9, 9 they share one pixel.
    EXPECT_FALSE(collides({"14", "0", "0", "10", "10", "10", "0", "5", "5"}));
    EXPECT_TRUE(collides({"14", "0", "0", "10", "10", "9", "9", "5", "5"}));
    EXPECT_EQ(cmd("Collision", {"22", "1"}).code, ERR_MISSINGPARAMTR);
    EXPECT_EQ(cmd("Collision", {"99", "1", "2"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("Collision", {"22", "1", "7"}).code, ERR_LAYERRANGE);
    EXPECT_EQ(cmd("Collision", {"22", "1", "\"none\""}).code, ERR_FINDLAYER);
    d->layers_on = 0;
    EXPECT_EQ(cmd("Collision", {"22", "1", "2"}).code, ERR_NOLAYERS);
}

// The layer's shown state lies at the display's layer scale: under layer scaling by 2 the box is taken
// at twice its place, under auto scaling (which stretches the composed picture) at its own.
TEST_F(LayersLibrary, LayerVersusBoxScalesTheBoxOnAScaledDisplay) {
    // The layer covers 40 to 50. Under layer scaling a box at 20 is taken at 40 and hits, one at
    // 10 is taken at 20 and misses; under auto scaling 40 hits and 20 misses.
    add(40, 40, 10, 10);
    d->layer_scale = 1;
    d->scaled_width = 2 * d->width, d->scaled_height = 2 * d->height;
    d->scale_x = d->scale_y = 2.0;
    EXPECT_EQ(cmd("Collision", {"47", "1", "20", "20", "1", "1"}).values[0], qmh::B(true));
    EXPECT_EQ(cmd("Collision", {"47", "1", "10", "10", "1", "1"}).values[0], qmh::B(false));
    d->layer_scale = 0, d->auto_scale = 1;
    EXPECT_EQ(cmd("Collision", {"47", "1", "40", "40", "1", "1"}).values[0], qmh::B(true));
    EXPECT_EQ(cmd("Collision", {"47", "1", "20", "20", "1", "1"}).values[0], qmh::B(false));
    // The unscaled values are put back because TearDown still works with this display.
    d->auto_scale = 0;
    d->scaled_width = d->scaled_height = 0;
    d->scale_x = d->scale_y = 1.0;
}

TEST_F(LayersLibrary, LayerAtPosAndVideoCommands) {
    qmDrawTags t = named("top");
    add(0, 0, 10, 10);
    add(5, 5, 10, 10, 0xFF, &t);
    // Both layers cover 6, 6 and the front one is reported with its name. Where no layer lies, the
    // result is position 0 and an empty name, not an error.
    EXPECT_EQ(cmd("GetLayerAtPos", {"6", "6"}).values, (std::vector<qmh::Value>{qmh::N(2), qmh::S("top")}));
    EXPECT_EQ(cmd("GetLayerAtPos", {"1", "1"}).values[0], qmh::N(1));
    EXPECT_EQ(cmd("GetLayerAtPos", {"50", "50"}).values, (std::vector<qmh::Value>{qmh::N(0), qmh::S("")}));
    for (const char *c : {"PlayLayer", "StopLayer", "PauseLayer", "ResumeLayer"})
        EXPECT_EQ(cmd(c, {"1"}).code, ERR_BADLAYERTYPE) << c;
    EXPECT_EQ(cmd("SeekLayer", {"1", "5"}).code, ERR_BADLAYERTYPE);
    EXPECT_EQ(cmd("SetLayerVolume", {"1", "5"}).code, ERR_BADLAYERTYPE);
    EXPECT_EQ(cmd("PlayLayer", {"3"}).code, ERR_LAYERRANGE);
}

TEST_F(LayersLibrary, ShadowsAndBordersCheckTheirValuesAndRedrawOldAndNewBounds) {
    add(20, 20, 10, 10);
    take_composed();
    // Each of the four refused calls fails on its last value. They must not draw either: the log
    // is first read after the next call, so a rectangle from any of them would show there.
    EXPECT_EQ(cmd("SetLayerBorder", {"1", "1", "0", "0"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("SetLayerShadow", {"1", "1", "0", "0"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("SetLayerShadow", {"1", "1", "0", "5", "-1"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("SetLayerShadow", {"1", "1", "0", "5", "4", "3", "0"}).code, ERR_WRONGUSAGE);
    // Switching off a shadow that is not on changes nothing and so must not redraw.
    ASSERT_TRUE(cmd("SetLayerShadow", {"1", "0"}).ok());
    EXPECT_TRUE(take_composed().empty());
    ASSERT_TRUE(cmd("SetLayerBorder", {"1", "0"}).ok());
    EXPECT_TRUE(take_composed().empty());
}

TEST_F(LayersLibrary, FreeLayersKeepsThePictureAndRemoveLayersShowsTheBackground) {
    add(10, 10, 5, 5, 0xABCDEF);
    ASSERT_TRUE(cmd("FreeLayers", {}).ok());
    EXPECT_EQ(count(), 0);
    // The layers are gone, but their pixels stay in the picture as if painted there.
    EXPECT_EQ(testpx::px(d->back_bitmap, 12, 12) & 0xFFFFFF, 0xABCDEFu);
    // Wipes the colour that the first half left at the same place, so that the check at the end
    // depends on RemoveLayers alone.
    fill_bitmap_rect(d->back_bitmap, 0, 0, 100, 100, layerfx::BG);
    add(10, 10, 5, 5, 0xABCDEF);
    ASSERT_TRUE(cmd("RemoveLayers", {}).ok());
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(testpx::px(d->back_bitmap, 12, 12) & 0xFFFFFF, layerfx::BG);
}

TEST_F(LayersLibrary, FrameCommandsRefuseLayersThatAreNoAnimLayers) {
    add(0, 0, 4, 4);
    EXPECT_EQ(cmd("NextFrame", {"1"}).code, ERR_NOANMLAYER);
    EXPECT_EQ(cmd("ModifyLayerFrames", {"1", "2"}).code, ERR_NOANMLAYER);
    EXPECT_EQ(cmd("ModifyLayerFrames", {"2", "2"}).code, ERR_LAYERRANGE);
    EXPECT_EQ(cmd("SetLayerZPos", {"1", "-1"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("SetLayerZPos", {"-1", "1"}).code, ERR_WRONGUSAGE);
}

// Waits for the layer style code's state copies.
TEST_F(LayersLibrary, CopyLayerOfAHiddenLayerWithHiddenFalseGivesAVisibleCopy) {
    add(10, 10, 4, 4)->hidden = 1;
    // The copy goes to position 0, the front. The table overrides what was taken from the source
    // layer, here hidden.
    ASSERT_TRUE(cmd("CopyLayer", {"1", "0"}, {{"hidden", "0"}, {"name", "\"copy\""}}).ok());
    ASSERT_EQ(count(), 2);
    EXPECT_FALSE(at(2)->hidden);
    EXPECT_EQ(names(), (std::vector<std::string>{"", "copy"}));
    EXPECT_EQ(at(2)->shown_state->x, 10);
    // Each layer needs a state of its own, or moving one would move the other.
    EXPECT_NE(at(2)->shown_state, at(1)->shown_state);
    EXPECT_EQ(cmd("CopyLayer", {"1", "0"}, {{"name", "\"COPY\""}}).code, ERR_NAMEUSED);
}

TEST_F(LayersLibrary, EnableAndDisableLayers) {
    d->layers_on = 0;
    ASSERT_TRUE(cmd("EnableLayers", {}).ok());
    EXPECT_TRUE(d->layers_on);
    // Layer scaling depends on layers, so they can't be switched off while it is active.
    d->layer_scale = 1;
    EXPECT_EQ(cmd("DisableLayers", {}).code, ERR_NODISLAYERS);
    d->layer_scale = 0;
    ASSERT_TRUE(cmd("DisableLayers", {}).ok());
    EXPECT_FALSE(d->layers_on);
    // There is no layer 1 either; the error shows that the layers switch is checked before the
    // position.
    EXPECT_EQ(cmd("RemoveLayer", {"1"}).code, ERR_NOLAYERS);
}

} // namespace

// Every command with only its required arguments, on two brush layers: the optional arguments of the
// style wrappers are read before their tables are pushed, so that the shortest forms reach the layer.
TEST_F(LayersLibrary, EveryCommandInItsShortestForm) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        Options table;
        int code;
    };
    // Each row gets a fresh pair of layers, but other objects live on from row to row: brush 5
    // serves the insertion, and ClearMove needs the list of the AddMove row before it, so these
    // two must keep their order.
    const Case cases[] = {
        {"Undo", {"3"}, {}, 0},
        {"EnableLayers", {}, {}, 0},
        {"SwapLayers", {"1", "2"}, {}, 0},
        {"InsertLayer", {"1", "3", "5", "0", "0"}, {}, 0},
        {"ShowLayer", {"1"}, {}, 0},
        {"HideLayer", {"1"}, {}, 0},
        {"RemoveLayer", {"1"}, {}, 0},
        {"SetLayerTransparency", {"1", "100"}, {}, 0},
        {"SetLayerLight", {"1", "0xFF0000", "100"}, {}, 0},
        {"SetLayerTint", {"1", "0xFF0000", "100"}, {}, 0},
        {"AddMove", {"1", "22", "1"}, {}, 0},
        {"ClearMove", {"1"}, {}, 0}, // the list AddMove made
        {"FreeLayers", {}, {}, 0},
        {"NextFrame", {"1"}, {}, ERR_NOANMLAYER},
        {"SetLayerName", {"1", "\"n\""}, {}, 0},
        {"Collision", {"22", "1", "2"}, {}, 0},
        {"DumpLayers", {}, {}, 0},
        {"ScaleLayer", {"1", "8", "8"}, {}, 0},
        {"RotateLayer", {"1", "45"}, {}, 0},
        {"SetLayerStyle", {"1"}, {{"x", "3"}}, 0},
        {"GetLayerStyle", {"1"}, {}, 0},
        {"TransformLayer", {"1", "1", "0", "0", "1"}, {}, 0},
        {"SetLayerAnchor", {"1", "0.5", "0.5"}, {}, 0},
        {"LayerExists", {"\"n\""}, {}, 0},
        {"SetLayerZPos", {"1", "0"}, {}, 0},
        {"TranslateLayer", {"1", "2", "2"}, {}, 0},
        {"CreateLayer", {"0", "0", "4", "4"}, {}, 0},
        {"ModifyLayerFrames", {"1", "1"}, {}, ERR_NOANMLAYER},
        {"GetLayerAtPos", {"12", "12"}, {}, 0},
        {"SetLayerShadow", {"1", "1"}, {}, 0},
        {"SetLayerFilter", {"1", "0"}, {}, 0},
        {"SetLayerBorder", {"1", "1"}, {}, 0},
        {"LayerToFront", {"1"}, {}, 0},
        {"LayerToBack", {"2"}, {}, 0},
        {"PlayLayer", {"1"}, {}, ERR_BADLAYERTYPE},
        {"StopLayer", {"1"}, {}, ERR_BADLAYERTYPE},
        {"PauseLayer", {"1"}, {}, ERR_BADLAYERTYPE},
        {"ResumeLayer", {"1"}, {}, ERR_BADLAYERTYPE},
        {"SeekLayer", {"1", "0"}, {}, ERR_BADLAYERTYPE},
        {"SetLayerVolume", {"1", "64"}, {}, ERR_BADLAYERTYPE},
        {"RemoveLayers", {}, {}, 0},
        {"CopyLayer", {"1", "0"}, {}, 0},
        {"DisableLayers", {}, {}, 0},
    };
    ASSERT_TRUE(cmd("CreateBrush", {"5", "4", "4", "0xFF0000"}).ok());
    for (const Case &c : cases) {
        layers_free_all(e.state(), &pic, 0, 0);
        // Set again for each row, since rows may switch layers on or off.
        d->layers_on = 1;
        add(10, 10, 8, 8);
        add(20, 10, 8, 8);
        const qmh::Result r = cmd(c.name, c.args, c.table);
        // EXPECT lets the loop go on after a failing row, so that one run reports all of them.
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r;
    }
    // the optional smoothscale reaches the style as given
    layers_free_all(e.state(), &pic, 0, 0);
    d->layers_on = 1;
    add(10, 10, 8, 8);
    const qmh::Result scaled = cmd("ScaleLayer", {"1", "16", "4", "1"});
    ASSERT_TRUE(scaled.ok()) << scaled;
    EXPECT_EQ(at(1)->shown_state->width, 16);
    EXPECT_EQ(at(1)->shown_state->height, 4);
    EXPECT_EQ(at(1)->options.smoothscale, 1);
    // The explicit 0 must replace the 1 that ScaleLayer stored; an argument read too late would
    // leave the old value.
    ASSERT_TRUE(cmd("RotateLayer", {"1", "30", "0"}).ok());
    EXPECT_EQ(at(1)->options.smoothscale, 0);
    EXPECT_EQ(cmd("ScaleLayer", {"1", "8", "8", "\"x\""}).code, ERR_NUMEXPECTED);
}

// A handler of a layer's own button removes the layer, moves it to the front of the list or moves it on
// the picture, while the release of the same button waits in the queue: a removed layer's button goes
// with the release queued for it; a moved layer keeps its button, which then still hits it.
TEST_F(LayersLibrary, OwnButtonHandlerRemovesOrMovesItsLayer) {
    buttons_install();
    qmVmState *L = e.state();
    // The names are used as keys of the global table by the handler, so they are spelt in lower
    // case; removed tells which of the two outcomes below applies.
    struct Case {
        const char *line;
        int args;
        bool removed;
    } cases[] = {{"removelayer", 0, true}, {"layertofront", 0, false}, {"setlayerstyle", 1, false}};
    for (const Case &c : cases) {
        layers_free_all(L, &pic, 0, 1);
        // Added first and so at position 1, which is the position the handler passes. It covers 10
        // to 30, so the clicks at 15, 15 hit it.
        qmLayer *layer = add(10, 10, 20, 20);
        add(60, 60, 10, 10);
        auto *b = static_cast<qmBGPicButton *>(std::calloc(1, sizeof(qmBGPicButton)));
        b->id = {1, nullptr}, b->kind = LAYERBUTTON, b->enabled = 1, b->layer = layer, b->user_data = -1;
        // Every slot is set to -1 before two of them get a reference, so that the other events
        // have no handler.
        for (int &h : b->handlers)
            h = -1;
        for (int slot : {BUTTON_ON_DOWN, BUTTON_ON_UP}) {
            vm_push_command(L, own_button_handler, 0);
            // Takes the function off the stack and keeps it in the registry under the number
            // stored in the slot.
            b->handlers[slot] = ref_create(L, VM_REGISTRY_INDEX);
        }
        // The button is linked in three ways: in the picture's list, from button to layer and from
        // layer to button. Removing or moving the layer has to keep all of them consistent.
        b->next = pic.buttons, pic.buttons = b;
        layer->button = b;
        own_button = {{}, c.line, c.args};
        // Both passes only queue their events; the handlers run in dispatch_events. The release is
        // therefore already waiting when the press handler removes or moves the layer.
        ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 15, 15, 0), 0);
        ASSERT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 0, 15, 15, 0), 0);
        ASSERT_EQ(dispatch_events(L, nullptr), 0) << c.line;
        if (c.removed) {
            // No OnMouseUp: the queued release went with the button, and the other layer is the
            // one that remains.
            EXPECT_EQ(own_button.actions, std::vector<std::string>{"OnMouseDown"}) << c.line;
            EXPECT_EQ(count(), 1);
            EXPECT_EQ(pic.buttons, nullptr);
            continue;
        }
        EXPECT_EQ(own_button.actions, (std::vector<std::string>{"OnMouseDown", "OnMouseUp"})) << c.line;
        ASSERT_NE(pic.buttons, nullptr);
        // Read again through the button, because the command may have changed the list and the
        // layer's place.
        qmLayer *now = pic.buttons->layer;
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->button, pic.buttons);
        // One pixel inside the layer's present corner. After setlayerstyle with x = 40 this is 41,
        // 11, so the button must have followed its layer.
        const int x = now->shown_state->x + 1, y = now->shown_state->y + 1;
        EXPECT_TRUE(button_hit(L, d, pic.buttons, x, y)) << c.line;
        button_free(L, &pic, pic.buttons);
    }
}
