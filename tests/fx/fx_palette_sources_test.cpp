// The transition engine's new image on a palette display (an RGB brush in the display's pens, palette
// pixels of another palette remapped), a TEXTOUT layer cut to its opaque bounds, part and video layers
// whose work images start at their part's corner, and a text object shown with an effect.
#include "fx_fixture.h"

#include "fx/fx_internal.h"

#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "layers/composite.h"
#include "text/engine/text_layers.h"
#include "text/engine/text_objects.h"

using qmh::N;

namespace {

// The pen nearest to a colour among the first `count` of a palette: the smallest sum of squared
// channel differences, the first of equal distance.
int pal_src_nearest(uint32_t colour, const uint32_t *palette, int count) {
    int best = 0;
    int64_t best_d = -1;
    for (int i = 0; i < count; ++i) {
        int64_t dist = 0;
        for (int shift : {16, 8, 0}) {
            const int64_t diff = int64_t(colour >> shift & 255) - int64_t(palette[i] >> shift & 255);
            dist += diff * diff;
        }
        if (best_d < 0 || dist < best_d) best = i, best_d = dist;
    }
    return best;
}

int pal_src_pen_at(qmBitmap *pens, int x, int y) {
    return fxt::plane_byte(pens, x, y);
}

// The area's presented pixels after each frame (the pump before frame n + 1 sees frame n).
struct PalSrcRecorder {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<std::vector<uint32_t>> frames;
    std::function<void()> each; // run at every pump too
};
PalSrcRecorder pal_src_rec;

class FxPaletteSources : public FxTest {
  protected:
    qmBitmap *saved_back = nullptr, *saved_work = nullptr;
    int saved_mode = 0;
    bool palette_on = false;
    bool real_compositor = false;
    qmRedrawServices saved_redraw = {};
    qmLayerServices saved_layers = {};

    void SetUp() override {
        FxTest::SetUp();
        saved_mode = draw_globals.palette_mode;
        pal_src_rec = {};
    }
    void TearDown() override {
        draw_globals.palette_mode = saved_mode;
        layers_free_all(nullptr, &pic, 0, 0);
        if (palette_on) {
            free_chunky(d->back_pens), free_chunky(d->work_pens);
            d->back_pens = d->work_pens = nullptr;
            d->back_bitmap = saved_back, d->work_bitmap = saved_work;
            qmos_free(pic.palette);
            pic.palette = nullptr, pic.depth = 24;
        }
        if (real_compositor) redraw_services = saved_redraw;
        pal_src_rec = {};
        FxTest::TearDown();
    }

    // The display keeps palette pixels of `count` colours (depth bits), all of background pen `bg`.
    void palette_display(int depth, const std::vector<uint32_t> &colours, int bg) {
        palette_on = true;
        saved_back = d->back_bitmap, saved_work = d->work_bitmap;
        d->back_bitmap = d->work_bitmap = nullptr;
        d->back_pens = alloc_chunky(100, 100, 1), d->work_pens = alloc_chunky(100, 100, 1);
        fill_plane_rect(d->back_pens, 0, 0, 100, 100, bg);
        pic.palette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
        for (size_t i = 0; i < colours.size(); ++i)
            pic.palette[i] = colours[i];
        pic.depth = depth;
        refresh_rect(nullptr, 0, 0, d, 0, 0, 100, 100, d->back_pens, pic.palette, 1);
    }

    // The layer engine's own composition (part offsets included) in place of the test compositor.
    void use_real_compositor() {
        real_compositor = true;
        saved_redraw = redraw_services;
        composite_install();
    }

    void record(int x, int y, int w, int h) {
        pal_src_rec.x = x, pal_src_rec.y = y, pal_src_rec.w = w, pal_src_rec.h = h;
        event_builtin_handle = [](qmVmState *, int, int *code) {
            *code = 0;
            if (pal_src_rec.each) pal_src_rec.each();
            if (fxt::seen.frames > 0) pal_src_capture();
            return 0;
        };
    }
    static void pal_src_capture() {
        std::vector<uint32_t> area;
        for (int j = 0; j < pal_src_rec.h; ++j)
            for (int i = 0; i < pal_src_rec.w; ++i)
                area.push_back(membackend::presented(current_display, pal_src_rec.x + i, pal_src_rec.y + j));
        pal_src_rec.frames.push_back(std::move(area));
    }
    // Every recorded frame (and the screen after the run) against the rule (frame 1-based, area
    // coordinates; the last frame is the screen at the end).
    template <typename F> void expect_recorded(F rule, const char *what) {
        pal_src_capture();
        const auto &fr = pal_src_rec.frames;
        ASSERT_FALSE(fr.empty()) << what;
        for (size_t n = 0; n < fr.size(); ++n) {
            int wrong = 0;
            for (int j = 0; j < pal_src_rec.h; ++j)
                for (int i = 0; i < pal_src_rec.w; ++i) {
                    const uint32_t got = fr[n][size_t(j * pal_src_rec.w + i)] & 0xFFFFFF;
                    const uint32_t want = rule(int(n) + 1, i, j) & 0xFFFFFF;
                    if (got != want && wrong++ < 3)
                        ADD_FAILURE() << what << ": frame " << n + 1 << " at " << i << ", " << j << ": "
                                      << std::hex << got << " wanted " << want;
                }
        }
    }
};

const std::vector<uint32_t> kPalSrcPens = {0x000000, 0xE00000, 0x00C000, 0x0000D0};

// An RGB brush on a palette display is handed to the effect in the display's pens: the nearest of its
// four colours for each pixel; the frames show those pens column by column.
TEST_F(FxPaletteSources, RgbBrushTakesTheDisplaysNearestPens) {
    palette_display(2, kPalSrcPens, 3);
    const uint32_t shades[5] = {0x200808, 0xC01020, 0x10B010, 0x0810C0, 0x602020};
    auto colour = [&](int x, int y) { return shades[(x + 2 * y) % 5]; };
    make_brush(1, 12, 6, 0);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 12; ++x)
            layerfx::set_px(brush(1)->bitmap, x, y, colour(x, y));
    record(20, 30, 12, 6);
    const qmh::Result r = command("DisplayBrushFX", {"1", "20", "30"}, {{"type", "0"}, {"speed", "4"}});
    ASSERT_TRUE(r.ok()) << r;
    const qmEffect &seen = fxt::seen.first;
    EXPECT_EQ(seen.bitmap, nullptr);
    ASSERT_NE(seen.chunky, nullptr);
    EXPECT_EQ(seen.depth, 2);
    EXPECT_EQ(seen.steps, 3);
    expect_recorded(
        [&](int frame, int x, int y) {
            const int pen = x < 4 * frame ? pal_src_nearest(colour(x, y), kPalSrcPens.data(), 4) : 3;
            return kPalSrcPens[size_t(pen)];
        },
        "rgb brush");
    EXPECT_EQ(brush(1)->locked, 0);
}

// Palette pixels of another palette: remapped to the display's pens in remap mode (the transparent pen
// becoming a mask), kept in pen mode and when the palettes are the same. STRETCHLEFT keeps the
// transparency, so the effect sees the pens as they were made.
TEST_F(FxPaletteSources, PalettePixelsRemappedInRemapModeOnly) {
    palette_display(2, kPalSrcPens, 0);
    const std::vector<uint32_t> own = {0x000000, 0xD01010, 0x20A020, 0x1010B0};
    struct Case {
        int mode;
        bool same_palette;
        bool remapped;
    } cases[] = {
        {PALETTEMODE_REMAP, false, true}, {PALETTEMODE_PEN, false, false}, {PALETTEMODE_REMAP, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " same " << c.same_palette);
        draw_globals.palette_mode = c.mode;
        fill_plane_rect(d->back_pens, 0, 0, 100, 100, 0);
        make_brush(1, 10, 6, 0);
        qmBrush *b = brush(1);
        free_bitmap(b->bitmap);
        b->bitmap = nullptr;
        b->chunky = alloc_chunky(10, 6, 1);
        b->palette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
        ASSERT_TRUE(b->chunky && b->palette);
        // pens 1, 2, 3 of the brush's palette lie nearest to the display's 1, 3, 2: not the same pens
        const std::vector<uint32_t> brush_colours =
            c.same_palette ? kPalSrcPens : std::vector<uint32_t>{own[0], own[1], own[3], own[2]};
        for (int i = 0; i < 4; ++i)
            b->palette[i] = brush_colours[size_t(i)];
        if (c.same_palette)
            for (int i = 4; i < 256; ++i)
                b->palette[i] = pic.palette[i];
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 10; ++x)
                fill_plane_rect(b->chunky, x, y, 1, 1, (x + y) % 4);
        b->depth = 2;
        b->transparent_colour = 0;
        qmBitmap *own_pens = b->chunky;
        fxt::seen = {};
        const qmh::Result r = command("DisplayBrushFX", {"1", "40", "50"}, {{"type", "55"}, {"speed", "10"}});
        ASSERT_TRUE(r.ok()) << r;
        const qmEffect &seen = fxt::seen.first;
        if (!c.remapped) {
            EXPECT_EQ(seen.chunky, own_pens);
            EXPECT_EQ(seen.pen, 0);
        } else {
            ASSERT_NE(seen.chunky, own_pens);
            EXPECT_EQ(seen.pen, -1);
            EXPECT_NE(seen.mask, nullptr); // made from the transparent pen
        }
        // the screen: the nearest display pen of each opaque pixel's colour, the background elsewhere
        for (int y = 0; y < 6 && c.mode == PALETTEMODE_REMAP; ++y)
            for (int x = 0; x < 10; ++x) {
                const int p = (x + y) % 4;
                const int want =
                    p == 0 ? 0 : pal_src_nearest(brush_colours[size_t(p)], kPalSrcPens.data(), 4);
                EXPECT_EQ(pal_src_pen_at(d->back_pens, 40 + x, 50 + y), want) << x << ", " << y;
                EXPECT_EQ(membackend::presented(d, 40 + x, 50 + y) & 0xFFFFFF, kPalSrcPens[size_t(want)]);
            }
        ASSERT_TRUE(call("FreeBrush", {N(1)}).ok());
    }
}

// A TEXTOUT layer of 20 x 10 whose text covers only 8 x 5 at (4, 2).
qmLayer *pal_src_textout_layer(int x, int y, uint32_t colour) {
    auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmTextLayerStyle), 1));
    s->given_x = x, s->given_y = y, s->basis_width = 20, s->basis_height = 10;
    qmImageSet set = {layerfx::filled(20, 10, colour), nullptr, nullptr, nullptr};
    set.mask = alloc_mask(set.bitmap, 20, 10, 1, nullptr, 0);
    fill_mask_rect(set.mask, 4, 2, 8, 5, MASKVISIBLE);
    qmLayer *out = nullptr;
    create_layer(nullptr, OBJ_TEXTOUT, nullptr, x, y, 20, 10, nullptr, nullptr, &set, nullptr, s, 0, 0, 24,
                 -1, &out);
    return out;
}

// The effect runs on the text's opaque bounds, in real-time layer mode: the first frame already shows
// text; the layer has its whole size back at the end.
TEST_F(FxPaletteSources, TextoutLayerCutToItsOpaqueBounds) {
    d->layers_on = 1;
    constexpr uint32_t YELLOW = 0xE0E000;
    qmLayer *l = pal_src_textout_layer(30, 40, YELLOW);
    ASSERT_NE(l, nullptr);
    l->hidden = 1;
    static int cut_seen[4];
    static qmLayer *layer;
    layer = l;
    std::fill(cut_seen, cut_seen + 4, -1);
    record(30, 40, 20, 10);
    pal_src_rec.each = [] {
        const qmLayerState *s = layer->shown_state;
        cut_seen[0] = s->x, cut_seen[1] = s->y, cut_seen[2] = s->width, cut_seen[3] = s->height;
    };
    const qmh::Result r = command("ShowLayerFX", {"1"}, {{"type", "0"}, {"speed", "2"}});
    ASSERT_TRUE(r.ok()) << r;
    const qmEffect &seen = fxt::seen.first;
    EXPECT_TRUE(seen.cropped);
    EXPECT_TRUE(seen.forcerealtime);
    EXPECT_TRUE(seen.realtime);
    EXPECT_EQ(seen.cropoffset[0], 4);
    EXPECT_EQ(seen.cropoffset[1], 2);
    EXPECT_EQ(seen.width, 8);
    EXPECT_EQ(seen.height, 5);
    EXPECT_EQ(seen.x, 34);
    EXPECT_EQ(seen.y, 42);
    EXPECT_EQ(seen.steps, 4);
    EXPECT_EQ((std::vector<int>(cut_seen, cut_seen + 4)), (std::vector<int>{34, 42, 8, 5}));
    const qmLayerState *s = l->shown_state;
    EXPECT_EQ((std::vector<int>{s->x, s->y, s->width, s->height}), (std::vector<int>{30, 40, 20, 10}));
    EXPECT_FALSE(l->hidden);
    expect_recorded(
        [](int frame, int x, int y) {
            const bool text = x >= 4 && x < 12 && y >= 2 && y < 7;
            return text && x - 4 < 2 * frame ? YELLOW : layerfx::BG;
        },
        "textout");
}

// Cancelled in the middle, the cut layer is whole again, hidden and in its place: after a frame of the
// columns (the cut stands at 14, 10) and after a frame of SCROLLLEFT (the cut moved from -8 to -4).
TEST_F(FxPaletteSources, CancelledTextoutEffectUndoesTheCut) {
    d->layers_on = 1;
    const struct {
        const char *type;
        bool real;
        int x;
    } cases[] = {{"0", false, 14}, {"47", true, -4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        layers_free_all(nullptr, &pic, 0, 0);
        fx_family_override = c.real ? nullptr : fxt::families;
        qmLayer *l = pal_src_textout_layer(10, 10, 0x00E0E0);
        l->hidden = 1;
        ASSERT_TRUE(command("ShowLayerFX", {"1"},
                            {{"type", c.type}, {"speed", "4"}, {"parameter", "0"}, {"async", "1"}})
                        .ok());
        qmAsyncDraw *node = asyncdraw_first();
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(asyncdraw_step(e.state(), node, 0), 0);
        EXPECT_EQ(l->shown_state->x, c.x);
        EXPECT_EQ(l->shown_state->y, 12);
        EXPECT_EQ(l->shown_state->width, 8);
        asyncdraw_cancel(e.state(), node);
        const qmLayerState *s = l->shown_state;
        EXPECT_EQ((std::vector<int>{s->x, s->y, s->width, s->height}), (std::vector<int>{10, 10, 20, 10}));
        EXPECT_TRUE(l->hidden);
        EXPECT_EQ(s->transformed.bitmap, nullptr);
    }
}

// A cut layer that changes in place during an asynchronous scroll cannot be put back: the effect ends
// with 1066 and leaves the layer, whole again, where the move had taken it.
TEST_F(FxPaletteSources, ChangedCutLayerEndsAnAsyncScroll) {
    fx_family_override = nullptr;
    d->layers_on = 1;
    qmLayer *l = pal_src_textout_layer(10, 10, 0x00E0E0);
    l->hidden = 1;
    ASSERT_TRUE(
        command("ShowLayerFX", {"1"}, {{"type", "47"}, {"speed", "4"}, {"parameter", "0"}, {"async", "1"}})
            .ok());
    qmAsyncDraw *node = asyncdraw_first();
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(asyncdraw_step(e.state(), node, 0), 0);
    EXPECT_EQ(node->query(ADQ_LAYER_CHANGED, l, node->user_data), ERR_INTERNAL);
    EXPECT_EQ(asyncdraw_step(e.state(), node, 0), ERR_INTERNAL);
    asyncdraw_free_all(e.state());
    const qmLayerState *s = l->shown_state;
    EXPECT_EQ((std::vector<int>{s->x, s->y, s->width, s->height}), (std::vector<int>{-8, 10, 20, 10}));
    EXPECT_EQ(s->transformed.bitmap, nullptr);
}

// A scroll moves the cut text, not the whole layer: SCROLLLEFT brings the 8 x 5 text in from x -8 (just
// outside, by its cut width) to 34, 4 pixels a frame; a hide takes it out the same way. The layer has its
// place, size and own images back at the end.
TEST_F(FxPaletteSources, ScrollMovesTheCutTextoutLayer) {
    fx_family_override = nullptr; // the real scroll
    d->layers_on = 1;
    constexpr uint32_t YELLOW = 0xE0E000;
    static qmLayer *layer;
    static std::vector<std::vector<int>> placed;
    for (bool hide : {false, true}) {
        SCOPED_TRACE(hide ? "hide" : "show");
        layers_free_all(nullptr, &pic, 0, 0);
        refresh_rect(d->back_bitmap, 0, 0, d, 0, 0, 100, 100, nullptr, nullptr, 1);
        layer = pal_src_textout_layer(30, 40, YELLOW);
        ASSERT_NE(layer, nullptr);
        layer->hidden = hide ? 0 : 1;
        placed.clear();
        pal_src_rec = {};
        record(0, 40, 60, 10);
        pal_src_rec.each = [] {
            const qmLayerState *s = layer->shown_state;
            placed.push_back({s->x, s->y, s->width, s->height, s->transformed.bitmap != nullptr});
            pal_src_capture();
        };
        const qmh::Result r = command(hide ? "HideLayerFX" : "ShowLayerFX", {"1"},
                                      {{"type", "47"}, {"speed", "4"}, {"parameter", "0"}});
        ASSERT_TRUE(r.ok()) << r;
        // from -8 to 34 (or back): 42 pixels, 11 frames; the pump before frame k + 1 sees frame k
        const int frames = 11;
        ASSERT_EQ(int(pal_src_rec.frames.size()), frames);
        auto text_x = [&](int k) { return hide ? std::max(34 - 4 * k, -8) : std::min(-8 + 4 * k, 34); };
        for (int k = 1; k < frames; ++k) {
            EXPECT_EQ(placed[size_t(k)], (std::vector<int>{text_x(k), 42, 8, 5, 1})) << "frame " << k;
            for (int j = 0; j < 10; ++j)
                for (int i = 0; i < 60; ++i) {
                    const bool text = j >= 2 && j < 7 && i >= text_x(k) && i < text_x(k) + 8;
                    ASSERT_EQ(pal_src_rec.frames[size_t(k)][size_t(j * 60 + i)] & 0xFFFFFF,
                              text ? YELLOW : layerfx::BG & 0xFFFFFF)
                        << "frame " << k << " at " << i << ", " << 40 + j;
                }
        }
        const qmLayerState *s = layer->shown_state;
        EXPECT_EQ((std::vector<int>{s->x, s->y, s->width, s->height}), (std::vector<int>{30, 40, 20, 10}));
        EXPECT_EQ(s->transformed.bitmap, nullptr);
        EXPECT_EQ(bool(layer->hidden), hide);
        for (int i = 0; i < 60; ++i)
            EXPECT_EQ(membackend::presented(d, i, 44) & 0xFFFFFF,
                      !hide && i >= 34 && i < 42 ? YELLOW : layerfx::BG & 0xFFFFFF)
                << i;
    }
}

uint32_t pal_src_part_px(int x, int y) {
    return 0x400000u | uint32_t(x & 0xFF) << 8 | uint32_t(y & 0xFF);
}

class FxPartSources : public FxPaletteSources {
  protected:
    void SetUp() override {
        FxPaletteSources::SetUp();
        ASSERT_EQ(open_bgpic_library(e.state()), 0);
        d->layers_on = 1;
        use_real_compositor();
    }
    void TearDown() override {
        layers_free_all(nullptr, &pic, 0, 0);
        d->bgpic = &pic;
        bgpics_free_all(e.state());
        FxPaletteSources::TearDown();
    }
    // Bgpic 2 of 60 x 40 with a distinct colour at every pixel.
    void part_picture() {
        ASSERT_TRUE(call("CreateBGPic", {N(2), N(60), N(40), N(0)}).ok());
        qmBGPic *p = nullptr;
        const qmidinfo id = {2, nullptr};
        ASSERT_EQ(find_bgpic(e.state(), &id, &p, 0), 0);
        for (qmBitmap *bm : {p->loaded.bitmap, p->logical.bitmap, p->shown.bitmap})
            if (bm)
                for (int y = 0; y < 40; ++y)
                    for (int x = 0; x < 60; ++x)
                        layerfx::set_px(bm, x, y, pal_src_part_px(x, y));
    }
};

// A bgpic part shown as a layer in real-time layer mode: each frame shows the part's own pixels (the work
// images start at the part's corner), and the layer gets its part offsets back.
TEST_F(FxPartSources, BgpicPartLayerKeepsItsOffsets) {
    part_picture();
    for (const char *realtime : {"1", "0"}) {
        SCOPED_TRACE(realtime);
        layers_free_all(nullptr, &pic, 0, 0);
        fxt::seen = {};
        record(30, 40, 20, 12);
        const qmh::Result r = command(
            "DisplayBGPicPartFX", {"2", "10", "5", "20", "12"},
            {{"dx", "30"}, {"dy", "40"}, {"type", "0"}, {"speed", "8"}, {"forcerealtimelayers", realtime}});
        ASSERT_TRUE(r.ok()) << r;
        ASSERT_EQ(layer_count(&pic), 1);
        const qmLayerState *s = layer_last(&pic)->shown_state;
        EXPECT_EQ(s->part_x, 10);
        EXPECT_EQ(s->part_y, 5);
        EXPECT_EQ(fxt::seen.first.width, 20);
        EXPECT_EQ(fxt::seen.first.realtime, realtime[0] == '1');
        expect_recorded([](int frame, int x,
                           int y) { return x < 8 * frame ? pal_src_part_px(10 + x, 5 + y) : layerfx::BG; },
                        "bgpic part");
    }
}

// A scroll of a part layer with an emulated picture: the picture's images stand in for the layer's part
// copy, borrowed; the picture keeps them, and its pixels, after the run.
TEST_F(FxPartSources, ScrollWithEmulatedPictureLeavesThePictureItsImages) {
    part_picture();
    ASSERT_TRUE(command("DisplayBGPicPartFX", {"2", "10", "5", "20", "12"},
                        {{"dx", "30"}, {"dy", "40"}, {"type", "0"}, {"speed", "20"}})
                    .ok());
    ASSERT_EQ(layer_count(&pic), 1);
    fx_family_override = nullptr; // the real scroll
    qmBGPic *p = nullptr;
    const qmidinfo id = {2, nullptr};
    ASSERT_EQ(find_bgpic(e.state(), &id, &p, 0), 0);
    static qmBGPic *emulated;
    emulated = p;
    record(0, 0, 1, 1);
    pal_src_rec.each = [] { emulated->modified = 1; }; // composed again before every frame
    const qmh::Result r =
        command("ShowLayerFX", {"1"}, {{"type", "48"}, {"speed", "30"}, {"bgpicemu", "1"}, {"bgpic", "2"}});
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_NE(p->shown.bitmap, nullptr);
    int wrong = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x)
            wrong += (layerfx::px(p->shown.bitmap, x, y) & 0xFFFFFF) != pal_src_part_px(x, y);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(layer_last(&pic)->shown_state->x, 30);
}

// A video layer showing the part at (5, 3) of its 30 x 20 picture: the same in real-time layer mode.
TEST_F(FxPartSources, VideoLayerKeepsItsOffsets) {
    auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    s->given_x = 50, s->given_y = 20, s->basis_width = 10, s->basis_height = 8;
    qmImageSet set = {alloc_bitmap(30, 20, 0, nullptr), nullptr, nullptr, nullptr};
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            layerfx::set_px(set.bitmap, x, y, pal_src_part_px(x, y));
    qmLayer *l = nullptr;
    const qmidinfo video = {1, nullptr};
    ASSERT_EQ(create_layer(nullptr, OBJ_VIDEO, &video, 50, 20, 10, 8, nullptr, nullptr, &set, nullptr, s, 0,
                           0, 24, -1, &l),
              0);
    l->shown_state->part_x = 5, l->shown_state->part_y = 3;
    l->hidden = 1;
    record(50, 20, 10, 8);
    const qmh::Result r =
        command("ShowLayerFX", {"1"}, {{"type", "0"}, {"speed", "3"}, {"forcerealtimelayers", "1"}});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(fxt::seen.first.width, 10);
    EXPECT_EQ(fxt::seen.first.height, 8);
    EXPECT_EQ(l->shown_state->part_x, 5);
    EXPECT_EQ(l->shown_state->part_y, 3);
    expect_recorded(
        [](int frame, int x, int y) { return x < 3 * frame ? pal_src_part_px(5 + x, 3 + y) : layerfx::BG; },
        "video part");
}

// DisplayTextObjectFX without layers draws the text object at its position plus its own offsets,
// flattened onto the picture under it, column by column.
TEST_F(FxPaletteSources, TextObjectShownWithAnEffect) {
    ASSERT_EQ(text_init_default_font(1), 0);
    auto *req = static_cast<qmTextLayerStyle *>(qmos_alloc(sizeof(qmTextLayerStyle), 1));
    text_request_init(req);
    req->style.color = 0x00F0F000;
    req->text = static_cast<char *>(qmos_alloc(3, 1));
    std::memcpy(req->text, "Hi", 3);
    qmidinfo id = {5, nullptr};
    qmTextObject *t = nullptr;
    ASSERT_EQ(text_object_create(e.state(), &id, req, PALETTEMODE_REMAP, nullptr, &t), 0);
    ASSERT_TRUE(t->images.bitmap);
    const int w = t->width, h = t->height, tx = 20 + t->origin_x, ty = 30 + t->origin_y;
    // what the object shows at each of its pixels over the background
    auto object_px = [&](int x, int y) {
        int a = 255;
        if (t->images.mask && !fxt::mask_on(t->images.mask, x, y)) a = 0;
        if (t->images.alpha) a = a * fxt::plane_byte(t->images.alpha, x, y) / 255;
        return fxt::over(layerfx::px(t->images.bitmap, x, y), layerfx::BG, a);
    };
    record(tx, ty, w, h);
    const qmh::Result r = command("DisplayTextObjectFX", {"5", "20", "30"}, {{"type", "0"}, {"speed", "3"}});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(fxt::seen.first.kind, FXK_TEXTOBJECT);
    EXPECT_EQ(fxt::seen.first.x, tx);
    EXPECT_EQ(fxt::seen.first.y, ty);
    EXPECT_EQ(t->locked, 0);
    int text_pixels = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            text_pixels += object_px(x, y) != layerfx::BG;
    EXPECT_GT(text_pixels, 0);
    expect_recorded([&](int frame, int x, int y) { return x < 3 * frame ? object_px(x, y) : layerfx::BG; },
                    "text object");
    layers_free_all(nullptr, &pic, 0, 0);

    // with layers on, the effect shows the object's layer, which then stays with the object's images
    use_real_compositor();
    text_layers_install();
    d->layers_on = 1;
    const qmh::Result on = command("DisplayTextObjectFX", {"5", "20", "30"}, {{"type", "0"}, {"speed", "3"}});
    ASSERT_TRUE(on.ok()) << on;
    EXPECT_EQ(t->locked, 0);
    qmLayer *l = layer_last(&pic);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->content_type, OBJ_TEXTOBJECT);
    EXPECT_FALSE(l->hidden);
    qmImageSet shown{};
    const uint32_t *palette = nullptr;
    int depth = 0, pen = -1, iw = 0, ih = 0;
    ASSERT_EQ(layer_services.get_image(e.state(), l, l->shown_state, -1, 3, &shown, &palette, &depth, &pen,
                                       &iw, &ih),
              0);
    EXPECT_EQ(shown.bitmap, t->images.bitmap);
    EXPECT_EQ(iw, w);
    EXPECT_EQ(ih, h);
    layers_free_all(nullptr, &pic, 0, 0);
    EXPECT_EQ(text_object_remove(e.state(), &id, 1), 0);
}

} // namespace

namespace {

// A w x h plane of palette pixels from a rule.
template <typename F> qmBitmap *pal_src_pens(int w, int h, F pen) {
    qmBitmap *p = alloc_chunky(w, h, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            fill_plane_rect(p, x, y, 1, 1, pen(x, y));
    return p;
}

// A bgpic transition's palette old picture: in the new picture's palette for the effects that mix the
// two pictures' pens (97, 98, 114 to 116, 134 to 139), as it was for the others.
TEST_F(FxPaletteSources, OldPalettePicturesTakeTheNewPensForMixingEffects) {
    const std::vector<uint32_t> old_colours = {0x101010, 0x0000C8, 0xC80000, 0x00B400};
    for (int type : {97, 98, 114, 115, 116, 134, 139, 0, 55, 117}) {
        SCOPED_TRACE(type);
        qmEffect fx = {};
        fx.kind = FXK_BGPIC, fx.type = type, fx.depth = 2;
        uint32_t new_palette[256] = {};
        std::copy(kPalSrcPens.begin(), kPalSrcPens.end(), new_palette);
        fx.chunky = pal_src_pens(6, 4, [](int, int) { return 1; });
        fx.palette = new_palette;
        fx.oldchunky = pal_src_pens(6, 4, [](int x, int y) { return (x + y) % 4; });
        fx.oldpalette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
        std::copy(old_colours.begin(), old_colours.end(), fx.oldpalette);
        ASSERT_EQ(fx_remap_old_chunky(&fx), 0);
        const bool mixed = type == 97 || type == 98 || (type >= 114 && type <= 116) || type >= 134;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) {
                const int p = (x + y) % 4;
                const int want = mixed ? pal_src_nearest(old_colours[size_t(p)], new_palette, 4) : p;
                EXPECT_EQ(pal_src_pen_at(fx.oldchunky, x, y), want) << x << ", " << y;
            }
        EXPECT_EQ(fx.oldpalette[1], mixed ? new_palette[1] : old_colours[1]);
        free_chunky(fx.chunky), free_chunky(fx.oldchunky);
        qmos_free(fx.oldpalette);
    }
}

// The old picture handed over by the bgpic: RGB when the display keeps no palette pixels now, the new
// picture's pens when it became a palette display.
TEST_F(FxPaletteSources, OldBgpicPictureFollowsTheDisplaysKind) {
    const std::vector<uint32_t> old_colours = {0x101010, 0x0000C8, 0xC80000, 0x00B400};
    qmEffect fx = {};
    fx.kind = FXK_BGPIC, fx.depth = 24;
    fx.curchunky = pal_src_pens(5, 3, [](int x, int) { return x % 4; });
    fx.oldpalette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
    std::copy(old_colours.begin(), old_colours.end(), fx.oldpalette);
    fx.olddepth = 2;
    ASSERT_EQ(fx_bgpic_old_for_display(&fx, d), 0); // the test display keeps RGB pictures
    ASSERT_NE(fx.curbitmap, nullptr);
    EXPECT_EQ(fx.curchunky, nullptr);
    EXPECT_EQ(fx.olddepth, 24);
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(layerfx::px(fx.curbitmap, x, 2) & 0xFFFFFF, old_colours[size_t(x % 4)]) << x;

    // the same RGB picture on a display that now shows the new palette picture
    palette_display(2, kPalSrcPens, 0);
    uint32_t new_palette[256] = {};
    std::copy(kPalSrcPens.begin(), kPalSrcPens.end(), new_palette);
    fx.palette = new_palette, fx.depth = 2;
    ASSERT_EQ(fx_bgpic_old_for_display(&fx, d), 0);
    ASSERT_NE(fx.curchunky, nullptr);
    EXPECT_EQ(fx.curbitmap, nullptr);
    EXPECT_EQ(fx.olddepth, 2);
    EXPECT_EQ(fx.oldpalette[3], kPalSrcPens[3]);
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(pal_src_pen_at(fx.curchunky, x, 1),
                  pal_src_nearest(old_colours[size_t(x % 4)], new_palette, 4))
            << x;
    free_chunky(fx.curchunky);
    qmos_free(fx.oldpalette);
}

} // namespace
