// Pictures on a display: parts drawn into a selected picture (alone or composed with the picture's
// layers), the position of DisplayBGPic in script units, the pictures before and after a change kept
// for transitions, and the scaled shape of a display that scales its finished picture.
#include "bgpic_fixture.h"

#include <cstring>

#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/composite.h"
#include "layers/layer_state.h"
#include "layers/layers.h"
#include "objects/palette_std.h"

namespace bgpic_test {
namespace {

// Every pixel of the 8 x 6 pattern differs: 0xXXYY40.
uint32_t pattern_at(int x, int y) {
    return uint32_t(x * 16) << 16 | uint32_t(y * 16) << 8 | 0x40;
}

struct OnDisplay : Fixture {
    TempDir dir;
    void SetUp() override {
        Fixture::SetUp();
        std::vector<uint32_t> px;
        for (int y = 0; y < 6; y++)
            for (int x = 0; x < 8; x++)
                px.push_back(0xFF000000 | pattern_at(x, y));
        ASSERT_EQ(write_png(dir.file("pattern.png"), px, 8, 6, 0), 0);
        // 4 x 2 with alpha 0, 85, 170, 255 across and the same in both rows
        std::vector<uint32_t> alpha;
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 4; x++)
                alpha.push_back(uint32_t(x * 85) << 24 | 0x808080);
        ASSERT_EQ(write_png(dir.file("alpha.png"), alpha, 4, 2, 1), 0);
    }
    int load_pattern(int id) { return code("LoadBGPic", {N(id), S(dir.file("pattern.png"))}); }
};

// A source rectangle drawn at dx, dy into the selected picture's own pixels; dx and dy default to the
// source position, and a part reaching past the source or the selected picture is cut at its edge (the
// display is larger than the selected picture, and drawing must stay inside the picture).
TEST_F(OnDisplay, PartsDrawnIntoASelectedPicture) {
    ASSERT_EQ(load_pattern(2), 0);
    display->width = 64, display->height = 48;
    struct Case {
        const char *what;
        std::vector<Arg> args; // after the id
        int sx, sy, w, h, dx, dy;
    } cases[] = {
        // clang-format off
        {"placed", {N(1), N(1), N(2), N(3), N(5), N(2)}, 1, 1, 2, 3, 5, 2},
        {"at its own position", {N(3), N(2), N(2), N(2)}, 3, 2, 2, 2, 3, 2},
        {"cut at the source's edge", {N(6), N(4), N(5), N(5), N(0), N(0)}, 6, 4, 2, 2, 0, 0},
        {"cut at the target's edge", {N(0), N(0), N(8), N(6), N(5), N(4)}, 0, 0, 3, 2, 5, 4},
        {"composed with layers",
         {N(0), N(0), N(3), N(1), N(4), N(5), Table{{{"layers", N(1)}}}}, 0, 0, 3, 1, 4, 5},
        {"layers as a number", {N(2), N(3), N(2), N(2), N(1), N(1), N(1)}, 2, 3, 2, 2, 1, 1},
        // clang-format on
    };
    for (const Case &c : cases) {
        ASSERT_EQ(code("CreateBGPic", {N(1), N(8), N(6), N(0x0000FF)}), 0) << c.what;
        ASSERT_EQ(code("SelectBGPic", {N(1), N(SELMODE_NORMAL)}), 0) << c.what;
        std::vector<Arg> args = {N(2)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(code("DisplayBGPicPart", args), 0) << c.what;
        ASSERT_EQ(code("EndSelect", {}), 0) << c.what;
        std::vector<uint32_t> want;
        for (int y = 0; y < 6; y++)
            for (int x = 0; x < 8; x++) {
                const int u = x - c.dx, v = y - c.dy;
                want.push_back(u >= 0 && v >= 0 && u < c.w && v < c.h ? pattern_at(c.sx + u, c.sy + v)
                                                                      : 0x0000FF);
            }
        EXPECT_EQ(rgb_pixels(pic(1)->loaded.bitmap, 8, 6), want) << c.what;
    }
}

// The part of the shown picture together with its layers: a 2 x 2 layer of one colour at 1, 1 covers the
// picture there in the part drawn into another picture.
TEST_F(OnDisplay, PartComposedWithTheLayersOfTheShownPicture) {
    ASSERT_EQ(load_pattern(1), 0);
    ASSERT_EQ(code("DisplayBGPic", {N(1)}), 0);
    const qmLayerServices saved = layer_services;
    composite_install(); // the layer images that composition draws
    display->layers_on = 1;
    auto *state = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    state->given_x = state->given_y = 1;
    state->basis_width = state->basis_height = 2;
    qmImageSet set = {alloc_bitmap(2, 2, 0, nullptr), nullptr, nullptr, nullptr};
    fill_bitmap_rect(set.bitmap, 0, 0, 2, 2, 0xAA0000);
    qmLayer *layer = nullptr;
    ASSERT_EQ(create_layer(nullptr, OBJ_BRUSH, nullptr, 1, 1, 2, 2, nullptr, nullptr, &set, nullptr, state, 0,
                           0, 24, -1, &layer),
              0);
    ASSERT_EQ(code("CreateBGPic", {N(2), N(4), N(4), N(0)}), 0);
    ASSERT_EQ(code("SelectBGPic", {N(2), N(SELMODE_NORMAL)}), 0);
    EXPECT_EQ(code("DisplayBGPicPart", {N(1), N(0), N(0), N(4), N(4), N(0), N(0), N(1)}), 0);
    ASSERT_EQ(code("EndSelect", {}), 0);
    // without layers the picture alone
    ASSERT_EQ(code("CreateBGPic", {N(3), N(4), N(4), N(0)}), 0);
    ASSERT_EQ(code("SelectBGPic", {N(3), N(SELMODE_NORMAL)}), 0);
    EXPECT_EQ(code("DisplayBGPicPart", {N(1), N(0), N(0), N(4), N(4)}), 0);
    ASSERT_EQ(code("EndSelect", {}), 0);
    layers_free_all(e.state(), pic(1), 0, 0);
    layer_services = saved;
    std::vector<uint32_t> with, alone;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            alone.push_back(pattern_at(x, y));
            with.push_back(x >= 1 && x < 3 && y >= 1 && y < 3 ? 0xAA0000 : pattern_at(x, y));
        }
    EXPECT_EQ(rgb_pixels(pic(2)->loaded.bitmap, 4, 4), with);
    EXPECT_EQ(rgb_pixels(pic(3)->loaded.bitmap, 4, 4), alone);
    // the part of a picture away from the display: its rectangle composed in an image of the logical size
    qmBitmap *bm = nullptr, *pens = nullptr;
    int owned = 0;
    ASSERT_EQ(bgpic_part_image(e.state(), pic(3), 1, 1, 2, 2, &bm, &pens, &owned), 0);
    EXPECT_EQ(owned, 1);
    EXPECT_EQ(pens, nullptr);
    ASSERT_EQ(bm->width, 4);
    const std::vector<uint32_t> got = rgb_pixels(bm, 4, 4);
    for (int y = 1; y < 3; y++)
        for (int x = 1; x < 3; x++)
            EXPECT_EQ(got[size_t(y * 4 + x)], pattern_at(x, y)) << x << ", " << y;
    free_bitmap(bm);
}

// Positions given to DisplayBGPic are in script units: scaled by the display's factor while coordinate
// scaling is on, except the markers and values of 0 or less; absent ones keep the window where it is.
struct Position {
    int x, y;
};
Position applied;

TEST_F(OnDisplay, DisplayBGPicPositionsInScriptUnits) {
    ASSERT_EQ(code("CreateBGPic", {N(1), N(4), N(4)}), 0);
    bgpic_display_hooks.apply = [](qmVmState *, displayarrayinfo *, qmBGPic *, int x, int y) {
        applied = {x, y};
        return 0;
    };
    struct Case {
        const char *what;
        int scaling;
        std::vector<Arg> args;
        Position want;
    } cases[] = {
        {"no table", 1, {N(1)}, {200000, 200000}},
        {"both scaled", 1, {N(1), Table{{{"x", N(10)}, {"y", N(7)}}}}, {25, 17}},
        {"one given", 1, {N(1), Table{{{"y", N(4)}}}}, {200000, 10}},
        {"zero and marker stay", 1, {N(1), Table{{{"x", N(0)}, {"y", N(100000)}}}}, {0, 100000}},
        {"scaling off", 0, {N(1), Table{{{"x", N(10)}, {"y", N(7)}}}}, {10, 7}},
    };
    display->scale_factor = 2.5;
    for (const Case &c : cases) {
        display->scaling_on = c.scaling;
        applied = {-1, -1};
        EXPECT_EQ(code("DisplayBGPic", c.args), 0) << c.what;
        EXPECT_EQ(applied.x, c.want.x) << c.what;
        EXPECT_EQ(applied.y, c.want.y) << c.what;
    }
}

// A transition gets what the display showed (scaled to the new picture's size) and what it shows now,
// as images of its own; the display then shows the new picture.
TEST_F(OnDisplay, ShowingWithCaptureKeepsBeforeAndAfter) {
    ASSERT_EQ(load_pattern(1), 0);
    ASSERT_EQ(code("DisplayBGPic", {N(1)}), 0);
    ASSERT_EQ(code("CreateBGPic", {N(2), N(4), N(3), N(0x00FF00)}), 0);
    const qmidinfo id = {2, nullptr};
    qmShowCapture c = {};
    ASSERT_EQ(display_show_bgpic(e.state(), &id, 200000, 200000, &c), 0);
    EXPECT_EQ(display->bgpic, pic(2));
    ASSERT_NE(c.before_bitmap, nullptr);
    ASSERT_NE(c.after_bitmap, nullptr);
    EXPECT_EQ(c.before_pens, nullptr);
    EXPECT_EQ(c.before_depth, 24);
    EXPECT_EQ(c.after_depth, 24);
    EXPECT_EQ(c.before_bitmap->width, 4);
    EXPECT_EQ(c.before_bitmap->height, 3);
    std::vector<uint32_t> before;
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++)
            before.push_back(pattern_at(x * 2, y * 2));
    EXPECT_EQ(rgb_pixels(c.before_bitmap, 4, 3), before);
    EXPECT_EQ(rgb_pixels(c.after_bitmap, 4, 3), std::vector<uint32_t>(12, 0x00FF00));
    free_bitmap(c.before_bitmap);
    free_bitmap(c.after_bitmap);

    // a palette picture before: its pens with a copy of its palette
    ASSERT_EQ(
        code("CreateBGPic", {N(3), N(4), N(3), Table{{{"palette", N(PALETTE_CGA)}, {"fillpen", N(2)}}}}), 0);
    ASSERT_EQ(code("DisplayBGPic", {N(3)}), 0);
    const qmidinfo back = {2, nullptr};
    ASSERT_EQ(display_show_bgpic(e.state(), &back, 200000, 200000, &c), 0);
    ASSERT_NE(c.before_pens, nullptr);
    ASSERT_NE(c.before_palette, nullptr);
    EXPECT_NE(c.before_palette, pic(3)->palette);
    EXPECT_EQ(c.before_palette[2], pic(3)->palette[2]);
    EXPECT_EQ(c.before_depth, pic(3)->depth);
    free_chunky(c.before_pens);
    qmos_free(c.before_palette);
    free_bitmap(c.after_bitmap);

    // a missing picture hands nothing out
    const qmidinfo missing = {9, nullptr};
    c = {};
    EXPECT_EQ(display_show_bgpic(e.state(), &missing, 200000, 200000, &c), ERR_FINDBGPIC);
    EXPECT_EQ(c.before_bitmap, nullptr);
    EXPECT_EQ(display->bgpic, pic(2));
}

// A display that scales its finished picture keeps the picture's shape at its scaled size: the alpha
// channel, the mask, or a mask made from the transparent pen of a palette picture.
TEST_F(OnDisplay, BitmapScalingDisplayKeepsTheShapeScaled) {
    auto byte_at = [](qmBitmap *plane, int x, int y) {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(plane, &base, &bpr, 0);
        const int v = t ? base[y * bpr + x] : -1;
        if (t) unlock_plane(t);
        return v;
    };
    auto bit_at = [&](qmBitmap *mask, int x, int y) {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(mask, &base, &bpr, 0);
        const int v = t ? base[y * bpr + x / 8] >> (7 - x % 8) & 1 : -1;
        if (t) unlock_plane(t);
        return v;
    };
    ASSERT_EQ(code("LoadBGPic", {N(1), S(dir.file("alpha.png")), Table{{{"loadalpha", N(1)}}}}), 0);
    display->auto_scale = 1;
    display->scaled_width = 8, display->scaled_height = 4;
    ASSERT_EQ(display_update_scale(e.state(), display, pic(1)), 0);
    EXPECT_DOUBLE_EQ(display->scale_x, 2.0);
    ASSERT_NE(display->window_alpha, nullptr);
    EXPECT_EQ(display->window_mask, nullptr);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(byte_at(display->window_alpha, x, y), (x / 2) * 85) << x << ", " << y;
    // the picture's own images stay at their size
    EXPECT_EQ(pic(1)->shown_width, 4);

    struct Case {
        const char *what;
        int fill_pen;
        int visible;
    } cases[] = {{"all of the transparent pen", 1, 0}, {"none of it", 2, 1}};
    for (const Case &c : cases) {
        ASSERT_EQ(
            code(
                "CreateBGPic",
                {N(2), N(4), N(2),
                 Table{{{"palette", N(PALETTE_CGA)}, {"transparentpen", N(1)}, {"fillpen", N(c.fill_pen)}}}}),
            0);
        ASSERT_EQ(display_scale_bgpic_shape(pic(2), display), 0) << c.what;
        ASSERT_NE(display->window_mask, nullptr) << c.what;
        EXPECT_EQ(display->window_alpha, nullptr) << c.what;
        int wrong = 0;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 8; x++)
                wrong += bit_at(display->window_mask, x, y) != c.visible;
        EXPECT_EQ(wrong, 0) << c.what;
    }
    free_image_parts(nullptr, &display->window_mask, &display->window_alpha, nullptr, nullptr);
}

} // namespace
} // namespace bgpic_test
