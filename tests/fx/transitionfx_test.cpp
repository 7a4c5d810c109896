// The transitionfx commands on the in-memory back end: both argument forms, positions, the output
// flags by display state, flattening, the old picture, the refusals, UndoFX, ClearScreen and
// GetRandomFX; pixels by the test family's rule.
#include "fx_fixture.h"

#include "engine/errcodes.h"
#include "plugins/host_hooks.h"

using qmh::N;

namespace {

constexpr uint32_t RED = 0xFF0000;

// The brush rectangle shown fully on the background.
auto brush_rule(int bx, int by, int w, int h, uint32_t colour) {
    return
        [=](int x, int y) { return x >= bx && y >= by && x < bx + w && y < by + h ? colour : layerfx::BG; };
}

TEST_F(FxTest, BrushShownByBothArgumentForms) {
    make_brush(1, 10, 8, RED);
    // positional: type, speed; the family reveals 3 columns a frame
    ASSERT_TRUE(command("DisplayBrushFX", {"1", "5", "6", "0", "3"}).ok());
    EXPECT_EQ(fxt::seen.frames, fx_step_count(10, 3, 1));
    EXPECT_EQ(fxt::seen.first.drawflags, DRAW_BACKBUFFER);
    EXPECT_FALSE(fxt::seen.first.fxblit);
    expect_screen(brush_rule(5, 6, 10, 8, RED), "positional");
    // a table: dx replaces the position, speed 5
    fxt::seen = {};
    fill_bitmap_rect(d->back_bitmap, 0, 0, 100, 100, layerfx::BG);
    refresh_rect(d->back_bitmap, 0, 0, d, 0, 0, 100, 100, nullptr, nullptr, 1);
    ASSERT_TRUE(
        command("DisplayBrushFX", {"1", "10", "10"}, {{"dx", "50"}, {"type", "0"}, {"speed", "5"}}).ok());
    EXPECT_EQ(fxt::seen.frames, 2);
    expect_screen(brush_rule(50, 10, 10, 8, RED), "dx");
    EXPECT_EQ(brush(1)->locked, 0);
    // an effect not usable for objects runs HSTRIPES on a brush
    fxt::seen = {};
    ASSERT_TRUE(command("DisplayBrushFX", {"1", "0", "0", "78"}).ok());
    EXPECT_EQ(fxt::seen.ids, std::vector<int>{0});
}

// Areas far off the display: the visibility and clipping sums do not wrap.
TEST_F(FxTest, PositionsNearTheLimits) {
    make_brush(1, 10, 10, RED, true);
    for (const char *x : {"2147483640", "-2147483640"}) {
        fxt::seen = {};
        ASSERT_TRUE(command("DisplayBrushFX", {"1", x, "2147483640", "0", "3"}).ok()) << x;
        EXPECT_NE(fxt::seen.first.mask, nullptr) << x; // invisible: not flattened
        expect_screen([](int, int) { return layerfx::BG; }, x);
    }
}

TEST_F(FxTest, OptionsMustBeNumbers) {
    make_brush(1, 4, 4, RED);
    const qmh::Result r = command("DisplayBrushFX", {"1", "0", "0"}, {{"speed", "\"fast\""}});
    EXPECT_EQ(r.code, ERR_NUMTABLEARG);
    EXPECT_NE(r.message.find("speed"), std::string::npos) << r.message;
    EXPECT_EQ(fxt::seen.setups, 0);
    EXPECT_EQ(command("DisplayBrushFX", {"1", "\"a\"", "0"}).code, ERR_NUMEXPECTED);
}

TEST_F(FxTest, OutputFlagsByDisplayState) {
    make_brush(1, 6, 6, RED);
    struct Case {
        const char *what;
        int backend_word_a, auto_scale;
        int drawflags, fxblit, scaled;
    } cases[] = {
        {"shows at once", 0, 0, DRAW_BACKBUFFER, 0, 0},
        {"needs an explicit refresh", 1, 0, DRAW_BACKBUFFER | DRAW_NOREFRESH, 1, 0},
        {"scaled", 0, 1, DRAW_BACKBUFFER | DRAW_NOREFRESH, 0, 1},
    };
    for (const Case &c : cases) {
        fxt::seen = {};
        fill_bitmap_rect(d->back_bitmap, 0, 0, 100, 100, layerfx::BG);
        fill_bitmap_rect(d->work_bitmap, 0, 0, 100, 100, layerfx::BG);
        refresh_rect(d->back_bitmap, 0, 0, d, 0, 0, 100, 100, nullptr, nullptr, 1);
        d->backend_word_a = c.backend_word_a, d->auto_scale = c.auto_scale;
        ASSERT_TRUE(command("DisplayBrushFX", {"1", "20", "30", "0", "2"}).ok()) << c.what;
        EXPECT_EQ(fxt::seen.first.drawflags, c.drawflags) << c.what;
        EXPECT_EQ(fxt::seen.first.fxblit, c.fxblit) << c.what;
        EXPECT_EQ(fxt::seen.first.scaled, c.scaled) << c.what;
        if (!c.auto_scale) expect_screen(brush_rule(20, 30, 6, 6, RED), c.what);
    }
    d->backend_word_a = 0, d->auto_scale = 0;
}

TEST_F(FxTest, TransparentBrushesAreFlattenedUnlessTheEffectKeepsThem) {
    make_brush(1, 10, 10, RED, true);
    ASSERT_TRUE(command("DisplayBrushFX", {"1", "0", "0", "0", "10"}).ok());
    EXPECT_EQ(fxt::seen.first.mask, nullptr);
    EXPECT_TRUE(fxt::seen.first.ownbitmap);
    // the masked-out half shows the background that was under it
    expect_screen([](int x, int y) { return x >= 5 && x < 10 && y < 10 ? RED : layerfx::BG; }, "flattened");
    fxt::seen = {};
    ASSERT_TRUE(command("DisplayBrushFX", {"1", "0", "0", "116", "10"}).ok()); // FADE keeps the mask
    EXPECT_EQ(fxt::seen.first.mask, brush(1)->mask);
    EXPECT_EQ(brush(1)->locked, 0);
}

TEST_F(FxTest, OldPictureByEffectId) {
    make_brush(1, 4, 4, RED);
    struct Case {
        int id;
        bool old;
    } cases[] = {{0, false},  {55, true}, {82, false}, {90, false},
                 {75, false}, {76, true}, {115, true}, {139, true}};
    for (const Case &c : cases) {
        fxt::seen = {};
        ASSERT_TRUE(command("DisplayBrushFX", {"1", "0", "0", std::to_string(c.id)}).ok()) << c.id;
        // ids not usable for objects run as 0 on a brush: no old picture then
        const bool old = fx_usable_for_objects(c.id) && c.old;
        EXPECT_EQ(fxt::seen.first.oldbitmap != nullptr, old) << c.id;
    }
}

TEST_F(FxTest, OutputSelectionAndRefusals) {
    make_brush(1, 4, 4, RED);
    make_brush(2, 4, 4, RED);
    ASSERT_TRUE(call("SelectBrush", {N(2)}).ok());
    EXPECT_EQ(command("DisplayBrushFX", {"1", "0", "0"}).code, ERR_SELECTBRUSH);
    // the selected brush itself: the selection ends and the effect runs
    ASSERT_TRUE(command("DisplayBrushFX", {"2", "0", "0", "0"}).ok());
    EXPECT_EQ(d->out_kind, OUTPUT_DISPLAY);
    EXPECT_EQ(fxt::seen.setups, 1);
    // an id beyond the table fails after the preparation, with the lock given back
    EXPECT_EQ(command("DisplayBrushFX", {"1", "0", "0", "141"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(brush(1)->locked, 0);
    host_flags.modal_forbidden = 1;
    EXPECT_EQ(command("DisplayBrushFX", {"1", "0", "0", "0"}).code, ERR_FORBIDMODAL);
    host_flags.modal_forbidden = 0;
    EXPECT_EQ(command("DisplayBrushFX", {"7", "0", "0", "0"}).code, ERR_FINDBRUSH);
    EXPECT_EQ(command("ShowLayerFX", {"1"}).code, ERR_NOLAYERS);
    EXPECT_EQ(command("DisplayTextObjectFX", {"5", "0", "0"}).code, ERR_FINDTEXTOBJECT);
    EXPECT_EQ(command("DisplayBGPicPartFX", {"1", "0", "0", "4", "4"}, {{"layers", "1"}}).code,
              ERR_WRONGUSAGE);
}

TEST_F(FxTest, RandomEffects) {
    srand48(3);
    for (int i = 0; i < 300; ++i) {
        const qmh::Result r = call("GetRandomFX", {qmh::B(true)});
        ASSERT_TRUE(r.ok());
        const int id = int(r.values[0].n);
        ASSERT_TRUE(fx_usable_for_objects(id) && id != 113 && id != 140 && id >= 0 && id < 140) << id;
    }
    srand48(5);
    const int drawn = int(call("GetRandomFX", {qmh::B(false)}).values[0].n);
    srand48(5);
    EXPECT_EQ(fx_random_effect(false), drawn);
}

} // namespace
