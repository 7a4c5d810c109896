// DisplayBrush onto a display of the in-memory back end: a brush with an alpha channel drawn at
// 10, 10 blends through its alpha (d + floor((s - d) a / 256) per channel, a = 255 copies, a = 0
// leaves the target), and a part of a brush lands where DisplayBrushPart puts it.
#include <gtest/gtest.h>

#include "brush_test_util.h"
#include "draw/draw_options.h"
#include "engine/errcodes.h"
#include "layers/composite.h"
#include "layers/layer_fixture.h"
#include "layers/layer_state.h"
#include "layers/render_object.h"
#include "libs/brush/brush_commands.h"
#include "objects/output.h"
#include "runtime/attributes.h"

using namespace qmh;

namespace {

class BrushDisplay : public LayerTest, public BrushScripts {
  protected:
    void SetUp() override {
        LayerTest::SetUp();
        d->layers_on = 0;
        runtime_attrs.quiet = 1;
        render_lookups = {};
        render_lookups.find = render_find_object; // the library fills the brush slot it asks
        draw_options_module_init();
        ASSERT_EQ(open_brush_library(e.state()), 0);
    }
    void TearDown() override {
        free_all_brushes(e.state());
        // the output device may still be this display's picture, which goes with the display
        output_settings_reset();
        render_lookups = {};
        draw_options_module_shutdown();
        LayerTest::TearDown();
    }
};

uint32_t blend(uint32_t s, uint32_t dst, int a) {
    if (a == 0) return dst;
    if (a == 255) return s;
    uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
        const int sc = int(s >> shift & 0xFF), dc = int(dst >> shift & 0xFF);
        out |= uint32_t(dc + ((sc - dc) * a >> 8)) << shift;
    }
    return out;
}

TEST_F(BrushDisplay, BrushWithAlphaBlendsAtItsPosition) {
    ASSERT_TRUE(command("CreateBrush", {"1", "4", "3", "0xF08020"}, {{"alphachannel", "1"}}).ok());
    // alpha 0, 255 and values between across the brush
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(brush(1)->alpha, &base, &bpr, 1);
    ASSERT_NE(t, nullptr);
    const int levels[3][4] = {{0, 255, 128, 1}, {64, 200, 254, 0}, {255, 255, 17, 90}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            base[y * bpr + x] = uint8_t(levels[y][x]);
    unlock_plane(t);
    ASSERT_TRUE(call("DisplayBrush", {N(1), N(10), N(10)}).ok());
    for (int y = 8; y < 15; ++y)
        for (int x = 8; x < 16; ++x) {
            const bool in = x >= 10 && x < 14 && y >= 10 && y < 13;
            const uint32_t want = in ? blend(0xF08020, layerfx::BG, levels[y - 10][x - 10]) : layerfx::BG;
            EXPECT_EQ(layerfx::px(d->back_bitmap, x, y), want) << x << "," << y;
        }
    EXPECT_EQ(call("DisplayBrush", {N(2), N(0), N(0)}).code, ERR_FINDBRUSH);
}

TEST_F(BrushDisplay, PartOfABrush) {
    make_gradient(1, 6, 6);
    ASSERT_TRUE(call("DisplayBrushPart", {N(1), N(2), N(3), N(50), N(60), N(3), N(2)}).ok());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(layerfx::px(d->back_bitmap, 50 + x, 60 + y), gradient_colour(2 + x, 3 + y));
    EXPECT_EQ(layerfx::px(d->back_bitmap, 53, 60), layerfx::BG);
}

// While a brush is the output device of drawing commands, the commands that change or free it refuse.
TEST_F(BrushDisplay, TheOutputBrushRefusesChanges) {
    make_gradient(1, 8, 8);
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(select_output_device(e.state(), OBJ_BRUSH, &id, OUTPUT_BRUSH, 0, 0, 0), 0);
    struct Case {
        const char *name;
        std::initializer_list<Value> args;
    } cases[] = {
        {"FreeBrush", {N(1)}},
        {"ScaleBrush", {N(1), N(4), N(4)}},
        {"CropBrush", {N(1), N(0), N(0), N(2), N(2)}},
        {"TrimBrush", {N(1)}},
        {"FloodFill", {N(1), N(0), N(0), N(-1), N(0)}},
        {"SetBrushTransparency", {N(1), N(-1)}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(call(c.name, c.args).code, ERR_MODIFYABR) << c.name;
    EXPECT_EQ(brush(1)->width, 8);
    ASSERT_EQ(end_output_selection(e.state(), d, 1), 0);
    output_display_released(d);
    EXPECT_TRUE(call("FreeBrush", {N(1)}).ok());
}

// ConvertToBrush of a layer copies what the layer shows now (the part of a brush part layer; a mask
// marked with 0x123456) and leaves the layer as it is.
TEST_F(BrushDisplay, ConvertingALayer) {
    // layers take their pictures from the brushes through the layer engine's source slot
    const qmCompositeServices saved = composite_services;
    layer_state_install();
    EXPECT_EQ(call("ConvertToBrush", {N(OBJ_LAYER), N(1), N(2)}).code, ERR_NOLAYERS);
    d->layers_on = 1;
    make_gradient(1, 6, 6);
    ASSERT_TRUE(call("DisplayBrushPart", {N(1), N(2), N(3), N(50), N(60), N(3), N(2)}).ok());
    ASSERT_TRUE(command("CreateBrush", {"3", "4", "2", "0x0000FF"}, {{"mask", "1"}}).ok());
    fill_mask_rect(brush(3)->mask, 1, 0, 2, 2, 1); // clear the middle columns
    ASSERT_TRUE(call("DisplayBrush", {N(3), N(0), N(0)}).ok());
    ASSERT_EQ(layer_count(d->bgpic), 2);

    const Result first = call("ConvertToBrush", {N(OBJ_LAYER), N(1), N(2)});
    ASSERT_TRUE(first.ok()) << first;
    qmBrush *part = brush(2);
    ASSERT_NE(part, nullptr);
    ASSERT_EQ(part->width, 3);
    ASSERT_EQ(part->height, 2);
    std::vector<uint32_t> want;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            want.push_back(gradient_colour(2 + x, 3 + y));
    EXPECT_EQ(rgb_of(part), want);
    EXPECT_EQ(part->transparent_colour, BRUSH_NOCOLOR);
    EXPECT_EQ(layer_by_pos(d->bgpic, 1)->content_type, OBJ_BRUSHPART);

    const Result r = call("ConvertToBrush", {N(OBJ_LAYER), N(2), NIL});
    ASSERT_TRUE(r.ok()) << r;
    qmBrush *masked = brush_list;
    while (masked->next)
        masked = masked->next;
    EXPECT_EQ(masked->transparent_colour, BRUSH_LAYER_MASK_MARKER);
    EXPECT_EQ(mask_bits(masked), (std::vector<int>{1, 0, 0, 1, 1, 0, 0, 1}));
    // converting into the id of the brush a layer shows leaves the layer its picture (the store looks
    // for layers through the list of pictures)
    pic.next = bgpic_list;
    bgpic_list = &pic;
    const Result same = call("ConvertToBrush", {N(OBJ_LAYER), N(1), N(1)});
    ASSERT_TRUE(same.ok()) << same;
    EXPECT_EQ(rgb_of(brush(1)), want);
    EXPECT_EQ(layer_by_pos(d->bgpic, 1)->source.id, 0);
    bgpic_list = pic.next;
    EXPECT_EQ(call("ConvertToBrush", {N(OBJ_LAYER), N(5), N(4)}).code, ERR_LAYERRANGE);
    composite_services = saved;
}

} // namespace
