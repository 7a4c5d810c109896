// Output selection and double buffering on a display of the in-memory back end: selecting brushes
// and planes, the drawing settings, and Flip copying the damaged rectangles of the drawing buffer to
// the front buffer and the window.
#include <gtest/gtest.h>

#include "brush_test_util.h"
#include "display/double_buffer.h"
#include "display/memory_backend.h"
#include "display/test_adapter.h"
#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/errcodes.h"
#include "gfx/qmos_bitmap.h"
#include "layers/damage.h"
#include "layers/layer_fixture.h"
#include "layers/render_object.h"
#include "libs/brush/brush_commands.h"
#include "objects/output.h"
#include "objects/palette.h"
#include "runtime/attributes.h"

using namespace qmh;

namespace {

class BrushBuffer : public LayerTest, public BrushScripts {
  protected:
    void SetUp() override {
        LayerTest::SetUp();
        d->layers_on = 0;
        runtime_attrs.quiet = 1;
        render_lookups = {};
        render_lookups.find = render_find_object;
        draw_options_module_init();
        ASSERT_EQ(open_brush_library(e.state()), 0);
    }
    void TearDown() override {
        end_output_selection(e.state(), d, 0);
        end_double_buffer(e.state(), d);
        free_all_brushes(e.state());
        render_lookups = {};
        draw_options_module_shutdown();
        LayerTest::TearDown();
    }
};

TEST_F(BrushBuffer, SelectionCommandsAndSettings) {
    ASSERT_TRUE(call("CreateBrush", {N(1), N(4), N(4)}).ok());
    ASSERT_TRUE(call("SelectBrush", {N(1)}).ok());
    qmBGPic *sel = current_output_bgpic;
    sel->modified = 1;
    // the same brush again does nothing: the selection keeps its state
    ASSERT_TRUE(call("SelectBrush", {N(1)}).ok());
    EXPECT_EQ(current_output_bgpic->modified, 1);
    // the active brush is refused before it is looked up (a locked brush would give 1314)
    brush(1)->locked = 1;
    EXPECT_EQ(call("InvertBrush", {N(1)}).code, ERR_MODIFYABR);
    EXPECT_EQ(call("RotateBrush", {N(1), N(90)}).code, ERR_MODIFYABR);
    brush(1)->locked = 0;
    end_output_selection(e.state(), d, 0);

    brush_hooks.palette_lookup = four_bit_palette;
    ASSERT_TRUE(command("CreateBrush", {"2", "2", "2"}, {{"palette", "-1000"}}).ok());
    EXPECT_EQ(call("SelectMask", {N(2)}).code, ERR_NOPALETTEIMAGE);
    EXPECT_EQ(call("SelectMask", {N(1), N(4)}).code, ERR_MISSINGPARAMTR);
    EXPECT_EQ(call("SelectAlphaChannel", {N(1), N(4)}).code, ERR_MISSINGPARAMTR);
    EXPECT_EQ(call("SetMaskMode", {N(6)}).code, ERR_WRONGUSAGE);
    EXPECT_TRUE(call("SetMaskMode", {N(5)}).ok());
    EXPECT_EQ(call("SetAlphaIntensity", {N(256)}).code, ERR_WRONGUSAGE);
    EXPECT_TRUE(call("SetAlphaIntensity", {N(-1)}).ok());
    EXPECT_EQ(get_alpha_intensity(), -1);
    EXPECT_TRUE(call("SetAlphaIntensity", {S("100%")}).ok());
    EXPECT_EQ(get_alpha_intensity(), 255);
    set_mask_mode(0);
    set_alpha_intensity(128);
}

TEST_F(BrushBuffer, BeginEndAndFlipRefusals) {
    EXPECT_EQ(call("Flip").code, ERR_NODOUBLEBUFFER);
    EXPECT_EQ(call("EndDoubleBuffer").code, ERR_NODOUBLEBUFFER);
    d->layers_on = 1;
    EXPECT_EQ(call("BeginDoubleBuffer").code, ERR_LAYERSOFF);
    d->layers_on = 0;
    d->refresh_bracket = 1;
    EXPECT_EQ(call("BeginDoubleBuffer").code, ERR_BEGINREFRESH);
    d->refresh_bracket = 0;
    qmShownEntry entry = {};
    d->bgpic->shown_list = &entry;
    EXPECT_EQ(call("BeginDoubleBuffer").code, ERR_NOSPRITES);
    d->bgpic->shown_list = nullptr;
    ASSERT_TRUE(call("BeginDoubleBuffer").ok());
    EXPECT_EQ(call("BeginDoubleBuffer").code, ERR_ENDDOUBLEBUFFER);
    EXPECT_EQ(d->out_kind, OUTPUT_BRUSH);
    EXPECT_EQ(d->out_bitmap, d->buffer_b);
    ASSERT_TRUE(call("EndDoubleBuffer").ok());
    EXPECT_EQ(d->out_kind, OUTPUT_DISPLAY);
    EXPECT_EQ(d->buffer_a, nullptr);
    EXPECT_EQ(call("Flip").code, ERR_NODOUBLEBUFFER);
}

TEST_F(BrushBuffer, FlipCopiesDamageAndOverflowCopiesAll) {
    ASSERT_TRUE(call("BeginDoubleBuffer").ok());
    fill_bitmap_rect(d->buffer_b, 0, 0, 100, 100, 0x112233);
    display_mark_dirty(10, 10, 5, 5);
    ASSERT_TRUE(call("Flip", {N(0)}).ok());
    EXPECT_EQ(membackend::presented(d, 12, 12), 0x112233u);
    EXPECT_NE(membackend::presented(d, 50, 50), 0x112233u);
    EXPECT_EQ(d->damage.count, 0);
    // more than the list holds: everything is copied and shown
    for (int i = 0; i < 1100; ++i)
        display_mark_dirty((i * 3) % 90, (i * 7) % 90, 1, 1);
    ASSERT_TRUE(call("Flip", {N(0)}).ok());
    EXPECT_EQ(membackend::presented(d, 50, 50), 0x112233u);
    EXPECT_EQ(membackend::presented(d, 99, 99), 0x112233u);
    // drawn after the last Flip: EndDoubleBuffer keeps it in the display's own buffer
    fill_bitmap_rect(d->buffer_b, 0, 0, 1, 1, 0x445566);
    ASSERT_TRUE(call("EndDoubleBuffer").ok());
    EXPECT_EQ(read_bitmap_pixel(d->back_bitmap, 0, 0, 0) & 0xFFFFFF, 0x445566u);
}

TEST_F(BrushBuffer, DrawingGoesIntoTheDrawingBufferAndMarksDamage) {
    ASSERT_TRUE(call("CreateBrush", {N(1), N(4), N(3), N(0xFF0000)}).ok());
    ASSERT_TRUE(call("BeginDoubleBuffer").ok());
    ASSERT_TRUE(call("DisplayBrush", {N(1), N(5), N(6)}).ok());
    EXPECT_EQ(read_bitmap_pixel(d->buffer_b, 5, 6, 0) & 0xFFFFFF, 0xFF0000u);
    EXPECT_GT(d->damage.count, 0);
    ASSERT_TRUE(call("Flip", {N(0)}).ok());
    EXPECT_EQ(membackend::presented(d, 5, 6), 0xFF0000u);
    EXPECT_EQ(membackend::presented(d, 9, 6), 0u);
}

// A display that shrinks while double buffered gets a smaller front buffer and keeps its drawing buffer;
// Flip and EndDoubleBuffer copy only what both buffers hold.
TEST_F(BrushBuffer, FlipAfterTheDisplayShrankCopiesOnlyWhatBothBuffersHold) {
    ASSERT_TRUE(call("CreateBrush", {N(1), N(100), N(100), N(0xFF0000)}).ok());
    ASSERT_TRUE(call("BeginDoubleBuffer").ok());
    // the display becomes 40 x 30 as a size change leaves it: picture, own buffers and front buffer
    pic.shown_width = pic.logical_width = 40;
    pic.shown_height = pic.logical_height = 30;
    free_bitmap(d->back_bitmap);
    free_bitmap(d->work_bitmap);
    d->back_bitmap = layerfx::filled(40, 30, layerfx::BG);
    d->work_bitmap = layerfx::filled(40, 30, layerfx::BG);
    ASSERT_EQ(membackend::open_display(d, 40, 30), 0);
    ASSERT_EQ(realloc_display_buffer(d, 40, 30), 0);
    ASSERT_EQ(d->buffer_a->width, 40);
    ASSERT_EQ(d->buffer_b->width, 100);
    ASSERT_TRUE(call("DisplayBrush", {N(1), N(0), N(0)}).ok());
    ASSERT_TRUE(call("Flip", {N(0)}).ok());
    EXPECT_EQ(membackend::presented(d, 39, 29), 0xFF0000u);
    // the whole list, as after an overflow
    for (int i = 0; i < 1100; ++i)
        display_mark_dirty(i % 100, i % 100, 1, 1);
    ASSERT_TRUE(call("Flip", {N(0)}).ok());
    ASSERT_TRUE(call("EndDoubleBuffer").ok());
    EXPECT_EQ(read_bitmap_pixel(d->back_bitmap, 39, 29, 0) & 0xFFFFFF, 0xFF0000u);
}

TEST_F(BrushBuffer, SelectionSuspendsAndReturnsToTheDrawingBuffer) {
    ASSERT_TRUE(call("CreateBrush", {N(1), N(4), N(4)}).ok());
    ASSERT_TRUE(call("BeginDoubleBuffer").ok());
    ASSERT_TRUE(call("SelectBrush", {N(1)}).ok());
    EXPECT_EQ(d->out_bitmap, brush(1)->bitmap);
    EXPECT_TRUE(d->double_buffer_suspended);
    ASSERT_EQ(end_output_selection(e.state(), d, 0), 0);
    EXPECT_EQ(d->out_bitmap, d->buffer_b);
    EXPECT_EQ(current_output_bgpic, d->double_buffer_bgpic);
    EXPECT_TRUE(d->double_buffer);
    // EndDoubleBuffer ends a suspending selection first
    ASSERT_TRUE(call("SelectBrush", {N(1)}).ok());
    ASSERT_TRUE(call("EndDoubleBuffer").ok());
    EXPECT_EQ(d->out_kind, OUTPUT_DISPLAY);
    EXPECT_FALSE(d->double_buffer_suspended);
}

uint32_t dbuf_px(qmBitmap *bm, int x, int y) {
    return read_bitmap_pixel(bm, x, y, 0) & 0xFFFFFFu;
}

TEST_F(BrushBuffer, SelectedObjectDrawnIntoItselfEndsItsSelection) {
    ASSERT_TRUE(call("CreateBrush", {N(1), N(4), N(3), N(0xFF0000)}).ok());
    ASSERT_TRUE(call("CreateBrush", {N(2), N(2), N(2), N(0x00FF00)}).ok());
    ASSERT_TRUE(call("SelectBrush", {N(1)}).ok());
    // another brush is drawn into the selected one
    ASSERT_TRUE(call("DisplayBrush", {N(2), N(0), N(0)}).ok());
    EXPECT_EQ(d->out_kind, OUTPUT_BRUSH);
    EXPECT_EQ(dbuf_px(brush(1)->bitmap, 1, 1), 0x00FF00u);
    // the selected brush itself ends the selection and lands on the display
    ASSERT_TRUE(call("DisplayBrush", {N(1), N(20), N(30)}).ok());
    EXPECT_EQ(d->out_kind, OUTPUT_DISPLAY);
    EXPECT_EQ(current_output_bgpic, d->bgpic);
    EXPECT_EQ(dbuf_px(d->back_bitmap, 20, 30), 0x00FF00u);
    EXPECT_EQ(dbuf_px(d->back_bitmap, 23, 32), 0xFF0000u);
    // so does a part of it while only its mask is the target
    ASSERT_TRUE(call("SelectMask", {N(1)}).ok());
    ASSERT_TRUE(call("DisplayBrushPart", {N(1), N(3), N(2), N(40), N(40), N(1), N(1)}).ok());
    EXPECT_EQ(d->out_kind, OUTPUT_DISPLAY);
    EXPECT_EQ(dbuf_px(d->back_bitmap, 40, 40), 0xFF0000u);
    // under double buffering the selection gives way to the drawing buffer, not to the display
    ASSERT_TRUE(call("BeginDoubleBuffer").ok());
    ASSERT_TRUE(call("SelectBrush", {N(1)}).ok());
    ASSERT_TRUE(call("DisplayBrush", {N(1), N(60), N(60)}).ok());
    EXPECT_EQ(current_output_bgpic, d->double_buffer_bgpic);
    EXPECT_EQ(d->out_bitmap, d->buffer_b);
    EXPECT_EQ(dbuf_px(d->buffer_b, 63, 62), 0xFF0000u);
    EXPECT_NE(dbuf_px(d->back_bitmap, 63, 62), 0xFF0000u);
    // the double buffer itself is no selection
    ASSERT_EQ(render_lookups.end_selection_of(e.state(), OBJ_BRUSH, &current_output_bgpic->header.id, 0), 0);
    EXPECT_TRUE(d->double_buffer);
    ASSERT_TRUE(call("EndDoubleBuffer").ok());
}

TEST_F(BrushBuffer, OnlyTheSelectedAnimFrameEndsTheSelection) {
    // SelectAnim(7, 2) as the output record holds it: the stand-in picture keeps the 1-based frame
    qmBGPic stand_in = {};
    stand_in.target_type = OBJ_ANIM;
    stand_in.header.id = {7, nullptr};
    stand_in.frame = 2;
    struct Case {
        int id, frame0; // the drawn anim and its 0-based frame
        bool ends;
    } cases[] = {{7, 0, false}, {8, 1, false}, {7, 1, true}};
    for (const Case &c : cases) {
        current_output_bgpic = &stand_in;
        d->out_kind = OUTPUT_BRUSH;
        const qmidinfo id = {c.id, nullptr};
        ASSERT_EQ(render_lookups.end_selection_of(e.state(), OBJ_ANIM, &id, c.frame0), 0);
        EXPECT_EQ(d->out_kind, c.ends ? OUTPUT_DISPLAY : OUTPUT_BRUSH) << c.id << " " << c.frame0;
    }
    d->out_kind = OUTPUT_DISPLAY;
    current_output_bgpic = d->bgpic;
}

TEST_F(BrushBuffer, OutputPaletteDepthFollowsTheTarget) {
    auto depth = [] { return render_lookups.output_palette_depth(); };
    EXPECT_EQ(depth(), 0); // a true-colour display
    uint32_t colours[256] = {};
    pic.palette = colours;
    pic.depth = 5;
    d->back_pens = alloc_chunky(100, 100, 1);
    ASSERT_NE(d->back_pens, nullptr);
    EXPECT_EQ(depth(), 5);
    // in pen mode an image deeper than the output does not fit
    const int mode = draw_globals.palette_mode;
    draw_globals.palette_mode = 0;
    qmBitmap *pens = alloc_chunky(2, 2, 1);
    EXPECT_TRUE(palette_depth_compatible(pens, 5));
    EXPECT_FALSE(palette_depth_compatible(pens, 6));
    free_chunky(pens);
    draw_globals.palette_mode = mode;

    brush_hooks.palette_lookup = four_bit_palette;
    ASSERT_TRUE(command("CreateBrush", {"2", "2", "2"}, {{"palette", "-1000"}}).ok());
    ASSERT_TRUE(call("CreateBrush", {N(3), N(2), N(2)}).ok());
    ASSERT_TRUE(call("SelectBrush", {N(2)}).ok());
    EXPECT_EQ(depth(), 4); // the selected palette brush's
    ASSERT_TRUE(call("SelectBrush", {N(3)}).ok());
    EXPECT_EQ(depth(), 0); // a true-colour target
    end_output_selection(e.state(), d, 0);
    ASSERT_TRUE(call("BeginDoubleBuffer").ok());
    EXPECT_EQ(depth(), 5); // the palette drawing buffer has the picture's depth
    ASSERT_TRUE(call("EndDoubleBuffer").ok());
    free_chunky(d->back_pens);
    d->back_pens = nullptr;
    pic.palette = nullptr;
    pic.depth = 24;
}

// The fixture's 100 x 100 picture shown in a 200 x 200 scaled area, nearest neighbour: each window
// pixel shows the picture pixel at half its coordinates.
class ScaledBuffer : public BrushBuffer {
  protected:
    void SetUp() override {
        BrushBuffer::SetUp();
        d->auto_scale = 1;
        d->scaled_width = d->scaled_height = 200;
        d->smooth_scale = 0;
    }
    void TearDown() override {
        display_scale_engine = 2;
        end_double_buffer(e.state(), d);
        d->auto_scale = d->scaled_width = d->scaled_height = 0;
        BrushBuffer::TearDown();
    }
    // A frame with a few distinct spots in the drawing buffer.
    void draw_frame(uint32_t base) {
        fill_bitmap_rect(d->buffer_b, 0, 0, 100, 100, base);
        fill_bitmap_rect(d->buffer_b, 10, 20, 7, 5, 0x112233);
        fill_bitmap_rect(d->buffer_b, 0, 0, 1, 1, 0x778899);
        fill_bitmap_rect(d->buffer_b, 99, 99, 1, 1, 0x445566);
        fill_bitmap_rect(d->buffer_b, 50, 0, 1, 100, 0xABCDEF);
        display_mark_dirty(10, 20, 7, 5);
    }
    // Window pixels that differ from what the scaling rule says of the drawing buffer.
    int scaled_mismatches() {
        int bad = 0;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x)
                bad += membackend::presented(d, x, y) != dbuf_px(d->buffer_b, x * 100 / 200, y * 100 / 200);
        return bad;
    }
};

TEST_F(ScaledBuffer, ProgramScalesEachFrameIntoTheFrontBuffer) {
    display_scale_engine = 1;
    ASSERT_EQ(membackend::open_display(d, 200, 200), 0); // the window shows the scaled size 1:1
    ASSERT_TRUE(call("BeginDoubleBuffer").ok());
    ASSERT_EQ(d->buffer_a->width, 200);
    ASSERT_EQ(d->buffer_a->height, 200);
    ASSERT_EQ(d->buffer_b->width, 100);
    draw_frame(0x202020);
    ASSERT_TRUE(call("Flip", {N(0)}).ok());
    EXPECT_EQ(scaled_mismatches(), 0);
    EXPECT_EQ(membackend::presented(d, 199, 199), 0x445566u);
    // drawing after the Flip waits for the next one
    draw_frame(0x303030);
    EXPECT_EQ(membackend::presented(d, 120, 120), 0x202020u);
    ASSERT_TRUE(call("Flip", {N(0)}).ok());
    EXPECT_EQ(scaled_mismatches(), 0);
    EXPECT_EQ(membackend::presented(d, 120, 120), 0x303030u);
    // a new display size keeps the front buffer at the scaled size
    ASSERT_EQ(realloc_display_buffer(d, 120, 80), 0);
    EXPECT_EQ(d->buffer_a->width, 200);
    EXPECT_EQ(d->buffer_a->height, 200);
    ASSERT_TRUE(call("Flip", {N(0)}).ok());
    EXPECT_EQ(scaled_mismatches(), 0);
}

TEST_F(ScaledBuffer, BackEndScalesTheWholeDrawingBuffer) {
    // the screen bitmap keeps the picture's size; the back end scales it while presenting
    ASSERT_TRUE(call("BeginDoubleBuffer").ok());
    ASSERT_EQ(d->buffer_a->width, 100);
    draw_frame(0x202020);
    membackend::clear_refreshes();
    ASSERT_TRUE(call("Flip", {N(0)}).ok());
    // the whole drawing buffer went to the window at once: the whole screen bitmap is refreshed (in its
    // own coordinates; the back end shows it over the scaled area)
    int bad = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
            bad += membackend::presented(d, x, y) != dbuf_px(d->buffer_b, x, y);
    EXPECT_EQ(bad, 0);
    ASSERT_FALSE(membackend::refreshes().empty());
    const membackend::Refresh &r = membackend::refreshes().back();
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.width, 100);
    EXPECT_EQ(r.height, 100);
    // nothing was copied into the front buffer
    EXPECT_EQ(dbuf_px(d->buffer_a, 12, 22), 0u);
}

// A pen request on the display itself (no id), as the palette library's commands make it.
qmPaletteRequest dbuf_display_pen_request(qmVmState *L, int op, int x, int y, int pen) {
    qmPaletteRequest r = {};
    r.L = L;
    r.type = OBJ_DISPLAY;
    r.op = op;
    r.x = x, r.y = y, r.pen = pen;
    return r;
}

int dbuf_pen_at(qmBitmap *pens, int x, int y) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(pens, &base, &bpr, 0);
    if (!token) return -1;
    const int pen = base[y * bpr + x];
    unlock_plane(token);
    return pen;
}

TEST_F(BrushBuffer, DisplayPensOfAPaletteDoubleBufferAreTheDrawingBuffers) {
    uint32_t colours[256] = {};
    for (int i = 0; i < 256; ++i)
        colours[i] = uint32_t(i) * 0x010101u;
    pic.palette = colours;
    pic.depth = 8;
    // shown larger than the picture's logical size, which is the drawing buffer's
    pic.shown_width = pic.shown_height = 120;
    d->back_pens = alloc_chunky(100, 100, 1);
    ASSERT_NE(d->back_pens, nullptr);
    ASSERT_TRUE(call("BeginDoubleBuffer").ok());
    ASSERT_NE(d->buffer_b_pens, nullptr);
    qmVmState *L = e.state();

    qmPaletteRequest w = dbuf_display_pen_request(L, PALOP_WRITEPEN, 99, 99, 77);
    EXPECT_EQ(resolve_palette_source(&w), 0);
    EXPECT_EQ(dbuf_pen_at(d->buffer_b_pens, 99, 99), 77);
    EXPECT_EQ(dbuf_pen_at(d->buffer_a_pens, 99, 99), 0); // the front buffer waits for Flip
    qmPaletteRequest rd = dbuf_display_pen_request(L, PALOP_READPEN, 99, 99, 0);
    EXPECT_EQ(resolve_palette_source(&rd), 0);
    EXPECT_EQ(rd.result, 77);
    // beyond the logical size: no pen there, nothing written
    qmPaletteRequest outside = dbuf_display_pen_request(L, PALOP_WRITEPEN, 110, 5, 9);
    EXPECT_EQ(resolve_palette_source(&outside), 0);
    qmPaletteRequest rd_out = dbuf_display_pen_request(L, PALOP_READPEN, 110, 5, 0);
    EXPECT_EQ(resolve_palette_source(&rd_out), 0);
    EXPECT_EQ(rd_out.result, -1);
    // the pens' colours are the display picture's palette
    qmPaletteRequest get = dbuf_display_pen_request(L, PALOP_GETPEN, 0, 0, 5);
    EXPECT_EQ(resolve_palette_source(&get), 0);
    EXPECT_EQ(get.result, int64_t(colours[5]));
    // the drawing buffer has no transparent pen and keeps its depth
    for (int op : {PALOP_TRANSPARENTPEN, PALOP_DEPTH}) {
        qmPaletteRequest bad = dbuf_display_pen_request(L, op, 0, 0, 0);
        EXPECT_EQ(resolve_palette_source(&bad), ERR_WRONGUSAGE) << op;
    }

    ASSERT_TRUE(call("EndDoubleBuffer").ok());
    free_chunky(d->back_pens);
    d->back_pens = nullptr;
    pic.palette = nullptr;
    pic.shown_width = pic.shown_height = 100;
}

TEST_F(BrushBuffer, DisplayPensOfAnRgbDoubleBufferAreRefused) {
    ASSERT_TRUE(call("BeginDoubleBuffer").ok());
    qmPaletteRequest r = dbuf_display_pen_request(e.state(), PALOP_READPEN, 0, 0, 0);
    EXPECT_EQ(resolve_palette_source(&r), ERR_BGPICPALETTE);
}

int record_begin(void *data, void *) {
    testadapter::note("BeginDoubleBuffer", {intptr_t(data)});
    return 0;
}
int record_end(void *data, void *) {
    testadapter::note("EndDoubleBuffer", {intptr_t(data)});
    return 0;
}
int record_flip(void *data, const qmTagItem *tags) {
    std::vector<intptr_t> args = {intptr_t(data)};
    for (; tags && tags->tag; ++tags)
        args.push_back(tags->tag), args.push_back(tags->value);
    testadapter::note("Flip", args);
    return 0;
}

TEST_F(BrushBuffer, AdapterDoubleBufferSeesBeginFlipAndEnd) {
    qmPluginInfo info = testadapter::make_info();
    info.BeginDoubleBuffer = reinterpret_cast<qmPluginFunc>(record_begin);
    info.EndDoubleBuffer = reinterpret_cast<qmPluginFunc>(record_end);
    info.Flip = reinterpret_cast<qmPluginFunc>(record_flip);
    ASSERT_EQ(testadapter::install(&info, 0x40), 0);
    void *saved = d->platform_data;
    int window = 0;
    d->platform_data = &window;
    ASSERT_TRUE(call("BeginDoubleBuffer", {N(1)}).ok());
    EXPECT_TRUE(d->hw_double_buffer);
    EXPECT_EQ(d->buffer_a, nullptr);
    ASSERT_TRUE(call("Flip").ok());
    ASSERT_TRUE(call("Flip", {N(0)}).ok());
    ASSERT_TRUE(call("EndDoubleBuffer").ok());
    const auto &calls = testadapter::state.calls;
    std::vector<std::string> slots;
    for (const auto &c : calls)
        if (c.slot != "ForceEventLoopIteration") slots.push_back(c.slot);
    EXPECT_EQ(slots, (std::vector<std::string>{"BeginDoubleBuffer", "Flip", "Flip", "EndDoubleBuffer"}));
    int flips = 0;
    for (const auto &c : calls)
        if (c.slot == "Flip") {
            ASSERT_EQ(c.args.size(), 3u);
            EXPECT_EQ(c.args[0], intptr_t(&window));
            EXPECT_EQ(c.args[1], 1);
            EXPECT_EQ(c.args[2], flips++ == 0 ? 1 : 0);
        }
    d->platform_data = saved;
    display_adapters_reset();
}

} // namespace
