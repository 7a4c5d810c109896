// Transitions of layers: objects shown as new layers, UndoFX, layers shown, hidden and removed
// synchronously and as async draw objects (finish, cancel, seeks, size changes, a removed target),
// quits and size changes during synchronous runs, and the lock counters afterwards.
#include "fx_fixture.h"

#include "display/video_seams.h"
#include "engine/errcodes.h"

using qmh::N;

namespace {

constexpr uint32_t GREEN = 0x00FF00;

class FxLayers : public FxTest {
  protected:
    void SetUp() override {
        FxTest::SetUp();
        d->layers_on = 1;
    }
    // The async draw object the last command made.
    static qmAsyncDraw *node() {
        qmAsyncDraw *n = asyncdraw_first();
        while (n && n->next)
            n = n->next;
        return n;
    }
    // The scene as the reference compositor sees it equals what was presented, inside the rectangle.
    void expect_layer_shown(qmLayer *l, bool shown, const char *what) {
        const qmLayerState *s = l->shown_state;
        for (int y = s->y; y < s->y + s->height; ++y)
            for (int x = s->x; x < s->x + s->width; ++x) {
                const uint32_t want = shown ? layerfx::px(s->images.bitmap, x - s->x, y - s->y) : layerfx::BG;
                if (membackend::presented(d, x, y) != want) {
                    ADD_FAILURE() << what << ": at " << x << ", " << y;
                    return;
                }
            }
    }
};

TEST_F(FxLayers, ShowHideAndRemoveSynchronously) {
    qmLayer *l = add(10, 20, 12, 6, GREEN);
    l->hidden = 1;
    ASSERT_TRUE(command("ShowLayerFX", {"1", "0", "4"}).ok());
    EXPECT_FALSE(l->hidden);
    EXPECT_EQ(fxt::seen.frames, 3);
    expect_layer_shown(l, true, "shown");
    ASSERT_TRUE(command("HideLayerFX", {"1"}, {{"type", "0"}, {"speed", "5"}}).ok());
    EXPECT_TRUE(l->hidden);
    expect_layer_shown(l, false, "hidden");
    ASSERT_TRUE(command("ShowLayerFX", {"1", "0", "12"}).ok());
    ASSERT_TRUE(command("RemoveLayerFX", {"1", "0", "12"}).ok());
    EXPECT_EQ(layer_count(&pic), 0);
    EXPECT_EQ(command("ShowLayerFX", {"1"}).code, ERR_LAYERRANGE);
}

TEST_F(FxLayers, HidingSwapsDirections) {
    add(0, 0, 8, 8);
    ASSERT_TRUE(command("HideLayerFX", {"1", "24"}).ok()); // VOPENCURTAIN
    ASSERT_TRUE(command("ShowLayerFX", {"1", "0"}).ok());
    ASSERT_TRUE(command("HideLayerFX", {"1", "38"}).ok()); // RECTCENTER
    EXPECT_EQ(fxt::seen.ids, (std::vector<int>{25, 0, 88}));
}

TEST_F(FxLayers, UndoFindsTheLevelFromTheTop) {
    const qmidinfo brush1 = {1, nullptr}, brush2 = {2, nullptr};
    qmLayer *lower = add(0, 0, 4, 4, 0xAA0000, nullptr, 0, OBJ_BRUSH, brush1);
    qmLayer *other = add(0, 0, 4, 4, 0xBB0000, nullptr, 0, OBJ_BRUSH, brush2);
    qmLayer *upper = add(0, 0, 4, 4, 0xCC0000, nullptr, 0, OBJ_BRUSH, brush1);
    ASSERT_TRUE(command("UndoFX", {"3", "1", "0"}).ok());
    EXPECT_EQ(layer_count(&pic), 2);
    EXPECT_EQ(layer_last(&pic), other);
    add(0, 0, 4, 4, 0xCC0000, nullptr, 0, OBJ_BRUSH, brush1);
    ASSERT_TRUE(command("UndoFX", {"3", "1"}, {{"undolevel", "2"}, {"type", "0"}}).ok());
    EXPECT_EQ(layer_first(&pic), other);
    EXPECT_EQ(command("UndoFX", {"3", "1", "0", "-1", "-1", "3"}).code, ERR_FINDARRAY);
    (void)lower, (void)upper;
    d->layers_on = 0;
    EXPECT_EQ(command("UndoFX", {"3", "9"}).code, ERR_NOLAYERS); // before the search
}

TEST_F(FxLayers, BrushBecomesATopLayer) {
    make_brush(1, 6, 4, GREEN);
    add(0, 0, 4, 4);
    const qmh::Result r = command("DisplayBrushFX", {"1", "30", "40", "0", "2"});
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(layer_count(&pic), 2);
    qmLayer *top = layer_last(&pic);
    EXPECT_EQ(top->content_type, OBJ_BRUSH);
    EXPECT_FALSE(top->hidden);
    EXPECT_EQ(top->shown_state->x, 30);
    EXPECT_EQ(fxt::seen.first.kind, FXK_LAYER);
    EXPECT_EQ(fxt::seen.first.id.id, 2);
    EXPECT_EQ(brush(1)->locked, 0);
    EXPECT_EQ(membackend::presented(d, 35, 43), GREEN);
}

// The lock counter is raised once and lowered once, however the object ends (finish and free both run).
TEST_F(FxLayers, LockCounterLoweredOnce) {
    make_brush(1, 8, 8, GREEN);
    for (int how = 0; how < 3; ++how) {
        ASSERT_TRUE(command("DisplayBrushFX", {"1", "0", "0"}, {{"type", "0"}, {"async", "1"}}).ok());
        EXPECT_EQ(brush(1)->locked, 1);
        ASSERT_EQ(asyncdraw_step(e.state(), node(), 0), 0);
        if (how == 0) asyncdraw_finish(e.state(), node());
        if (how == 1) asyncdraw_cancel(e.state(), node());
        if (how == 2) {
            while (!node()->finished)
                ASSERT_EQ(asyncdraw_step(e.state(), node(), 0), 0);
            ASSERT_EQ(asyncdraw_step(e.state(), node(), 1), 0);
        }
        EXPECT_EQ(brush(1)->locked, 0) << how;
        EXPECT_EQ(asyncdraw_first(), nullptr);
    }
}

TEST_F(FxLayers, AsyncFinishAndCancel) {
    qmLayer *l = add(10, 10, 20, 10, GREEN);
    l->hidden = 1;
    // finished early: the shown layer stays visible
    qmh::Result r = command("ShowLayerFX", {"1"}, {{"type", "0"}, {"speed", "4"}, {"async", "1"}});
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_NE(node(), nullptr);
    EXPECT_EQ(command("ShowLayerFX", {"1"}, {{"async", "1"}}).code, ERR_ALREADYASYNC);
    ASSERT_EQ(asyncdraw_step(e.state(), node(), 0), 0);
    EXPECT_FALSE(l->hidden);
    EXPECT_NE(l->shown_state->transformed.mask, nullptr); // the work images
    asyncdraw_finish(e.state(), node());
    EXPECT_FALSE(l->hidden);
    EXPECT_EQ(l->shown_state->transformed.bitmap, nullptr);
    expect_layer_shown(l, true, "finished");
    // cancelled: the layer is hidden again
    l->hidden = 1;
    ASSERT_TRUE(command("ShowLayerFX", {"1"}, {{"type", "0"}, {"async", "1"}}).ok());
    ASSERT_EQ(asyncdraw_step(e.state(), node(), 0), 0);
    asyncdraw_cancel(e.state(), node());
    EXPECT_TRUE(l->hidden);
    expect_layer_shown(l, false, "cancelled");
    // DisplayTransitionFX never runs asynchronously
    EXPECT_EQ(command("DisplayTransitionFX", {"1"}, {{"async", "1"}}).code, ERR_WRONGUSAGE);
}

// The columns of frames before n visible: the work mask after n frames.
std::vector<int> visible_columns(qmLayer *l) {
    std::vector<int> out;
    const qmLayerState *s = l->shown_state;
    for (int x = 0; x < s->width; ++x)
        out.push_back(fxt::mask_on(s->transformed.mask, x, 0));
    return out;
}

TEST_F(FxLayers, SeekingEqualsReplaying) {
    qmLayer *l = add(0, 0, 23, 5, GREEN);
    l->hidden = 1;
    for (const char *type : {"0", "139"}) {
        // n frames stepped
        ASSERT_TRUE(command("ShowLayerFX", {"1"}, {{"type", type}, {"speed", "3"}, {"async", "1"}}).ok());
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(asyncdraw_step(e.state(), node(), 0), 0);
        const std::vector<int> stepped = visible_columns(l);
        std::vector<int> rule(23, 0);
        for (int x = 0; x < 12; ++x)
            rule[size_t(x)] = 1;
        EXPECT_EQ(stepped, rule) << type;
        asyncdraw_cancel(e.state(), node());
        // a jump to frame 4
        ASSERT_TRUE(command("ShowLayerFX", {"1"}, {{"type", type}, {"speed", "3"}, {"async", "1"}}).ok());
        int frame = 4;
        ASSERT_EQ(node()->query(ADQ_JUMP, &frame, node()->user_data), 0);
        EXPECT_EQ(node()->query(ADQ_CURRENT_FRAME, nullptr, node()->user_data), 4) << type;
        EXPECT_EQ(node()->query(ADQ_FRAME_COUNT, nullptr, node()->user_data), 8) << type;
        EXPECT_EQ(visible_columns(l), rule) << type;
        asyncdraw_cancel(e.state(), node());
    }
    EXPECT_EQ(fxt::seen.seeks, 1);
}

TEST_F(FxLayers, ALayerOfANewSizeScalesTheProgress) {
    qmLayer *l = add(0, 0, 20, 4, GREEN);
    l->hidden = 1;
    ASSERT_TRUE(command("ShowLayerFX", {"1"}, {{"type", "0"}, {"speed", "2"}, {"async", "1"}}).ok());
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(asyncdraw_step(e.state(), node(), 0), 0);
    // the layer's image becomes 40 wide: 20 frames of 2 columns, frame 5 of 10 becomes 10 of 20
    qmLayerState *s = l->shown_state;
    free_bitmap(s->images.bitmap);
    s->images.bitmap = layerfx::filled(40, 4, GREEN);
    s->width = 40;
    ASSERT_EQ(node()->query(ADQ_LAYER_CHANGED, l, node()->user_data), 0);
    EXPECT_EQ(node()->query(ADQ_FRAME_COUNT, nullptr, node()->user_data), 20);
    EXPECT_EQ(node()->query(ADQ_CURRENT_FRAME, nullptr, node()->user_data), 10);
    EXPECT_EQ(visible_columns(l).size(), 40u);
    EXPECT_TRUE(fxt::mask_on(s->transformed.mask, 19, 0));
    EXPECT_FALSE(fxt::mask_on(s->transformed.mask, 20, 0));
    asyncdraw_cancel(e.state(), node());
}

// A layer that gets new pixels at its size while an asynchronous effect runs on it (a playing video's
// layer does at every frame) keeps the effect where it is, and what the effect revealed shows the new
// pixels: no set-up again and no replay of the frames so far (before, every change set the effect up
// again and replayed its frames, so that the dissolve drew a new random pattern and the puzzle moved
// its pieces, and a layer changed at every frame cost all the frames before it each time).
TEST_F(FxLayers, ALayerChangedAtItsSizeKeepsTheProgressAndShowsItsNewPixels) {
    constexpr uint32_t RED = 0xFF0000;
    qmLayer *l = add(0, 0, 40, 10, GREEN);
    l->hidden = 1;
    qmBitmap *own = l->shown_state->images.bitmap;
    // the test family, which counts its set-ups and frames: 2 columns a frame
    ASSERT_TRUE(command("ShowLayerFX", {"1"}, {{"type", "0"}, {"speed", "2"}, {"async", "1"}}).ok());
    uint32_t colour = GREEN;
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(asyncdraw_step(e.state(), node(), 0), 0);
        colour = i % 2 ? RED : GREEN;
        fill_bitmap_rect(own, 0, 0, 40, 10, colour);
        ASSERT_EQ(node()->query(ADQ_LAYER_CHANGED, l, node()->user_data), 0);
    }
    EXPECT_EQ(fxt::seen.setups, 1);
    EXPECT_EQ(fxt::seen.frames, 5);
    EXPECT_EQ(node()->query(ADQ_CURRENT_FRAME, nullptr, node()->user_data), 5);
    for (int x = 0; x < 40; ++x)
        EXPECT_EQ(fxt::scene_pixel(d, x, 1), x < 10 ? colour : layerfx::BG) << x;
    asyncdraw_cancel(e.state(), node());
    // the effects' own families: the dissolve's pattern and the puzzle's pieces stay where they are
    fx_family_override = nullptr;
    for (const char *type : {"139", "82"}) {
        fill_bitmap_rect(own, 0, 0, 40, 10, GREEN);
        l->hidden = 1;
        ASSERT_TRUE(command("ShowLayerFX", {"1"}, {{"type", type}, {"speed", "5"}, {"async", "1"}}).ok());
        std::vector<int> before;
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(asyncdraw_step(e.state(), node(), 0), 0);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 40; ++x)
                before.push_back(fxt::scene_pixel(d, x, y) == GREEN);
        fill_bitmap_rect(own, 0, 0, 40, 10, RED);
        ASSERT_EQ(node()->query(ADQ_LAYER_CHANGED, l, node()->user_data), 0);
        int moved = 0, revealed = 0;
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 40; ++x) {
                const uint32_t c = fxt::scene_pixel(d, x, y);
                revealed += c == RED;
                moved += (c == RED) != bool(before[size_t(y * 40 + x)]) || (c != RED && c != layerfx::BG);
            }
        EXPECT_GT(revealed, 0) << type;
        EXPECT_EQ(moved, 0) << type;
        asyncdraw_cancel(e.state(), node());
    }
}

TEST_F(FxLayers, TargetRemovedWithoutReplacementEndsTheEffect) {
    qmLayer *l = add(0, 0, 8, 8, GREEN);
    l->hidden = 1;
    ASSERT_TRUE(command("ShowLayerFX", {"1"}, {{"type", "0"}, {"async", "1"}}).ok());
    ASSERT_EQ(asyncdraw_step(e.state(), node(), 0), 0);
    qmAsyncDraw *n = node();
    asyncdraw_broadcast(ADQ_LAYER_REMOVED, l); // answered with 1066, which marks the object finished
    EXPECT_TRUE(n->finished);
    EXPECT_EQ(l->shown_state->transformed.bitmap, nullptr); // its own images back before it goes
    EXPECT_EQ(asyncdraw_step(e.state(), n, 0), ERR_INTERNAL);
    asyncdraw_cancel(e.state(), n);
    // a replacement that shows the same object takes over
    l->hidden = 1;
    ASSERT_TRUE(command("ShowLayerFX", {"1"}, {{"type", "0"}, {"async", "1"}}).ok());
    ASSERT_EQ(asyncdraw_step(e.state(), node(), 0), 0);
    qmLayer *copy = add(0, 0, 8, 8, GREEN);
    EXPECT_EQ(node()->query(ADQ_LAYER_REMOVED, l, node()->user_data), 0);
    void *drawn = nullptr;
    node()->query(ADQ_DRAWN_OBJECT, &drawn, node()->user_data);
    EXPECT_EQ(drawn, copy);
    EXPECT_NE(copy->shown_state->transformed.mask, nullptr);
    EXPECT_EQ(l->shown_state->transformed.bitmap, nullptr);
    asyncdraw_cancel(e.state(), node());
}

TEST_F(FxLayers, AnErrorHidesAShownLayerAgain) {
    qmLayer *l = add(0, 0, 40, 4, GREEN);
    l->hidden = 1;
    EXPECT_EQ(command("ShowLayerFX", {"1", "20", "4"}).code, ERR_MEM);
    EXPECT_TRUE(l->hidden);
    EXPECT_EQ(fxt::seen.frames, 1);
    // real-time mode: the work images go as well
    EXPECT_EQ(command("ShowLayerFX", {"1"}, {{"type", "20"}, {"forcerealtimelayers", "1"}}).code, ERR_MEM);
    EXPECT_TRUE(l->hidden);
    EXPECT_EQ(l->shown_state->transformed.bitmap, nullptr);
}

// A layer whose video plays runs asynchronously: stepped to its end by the command itself, or, when the
// script asks for the async draw object, frame by frame as the script steps it, as any layer is (before,
// the command ran it to its end then as well and gave the script no object).
TEST_F(FxLayers, PlayingVideoLayerRunsToItsEndUnlessTheScriptStepsIt) {
    qmLayer *l = add(0, 0, 16, 4, GREEN, nullptr, 0, OBJ_VIDEO);
    ASSERT_NE(l, nullptr);
    l->hidden = 1;
    video_seams.video_layer_playing = [](const void *) { return 1; };
    const qmh::Result r = command("ShowLayerFX", {"1", "0", "4"});
    video_seams.video_layer_playing = nullptr;
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(fxt::seen.frames, fx_step_count(16, 4, 1));
    EXPECT_TRUE(fxt::seen.first.async && fxt::seen.first.waitasync && fxt::seen.first.realtime);
    EXPECT_EQ(asyncdraw_first(), nullptr);
    EXPECT_FALSE(l->hidden);
    expect_layer_shown(l, true, "video layer");
    l->hidden = 1;
    fxt::seen = {};
    video_seams.video_layer_playing = [](const void *) { return 1; };
    const qmh::Result a = command("ShowLayerFX", {"1"}, {{"type", "0"}, {"speed", "4"}, {"async", "1"}});
    video_seams.video_layer_playing = nullptr;
    ASSERT_TRUE(a.ok()) << a;
    ASSERT_NE(node(), nullptr);
    EXPECT_EQ(fxt::seen.frames, 0);
    ASSERT_EQ(asyncdraw_step(e.state(), node(), 0), 0);
    EXPECT_EQ(visible_columns(l), (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    asyncdraw_cancel(e.state(), node());
}

TEST_F(FxLayers, QuitEndsTheCommandQuietly) {
    qmLayer *l = add(0, 0, 40, 4, GREEN);
    l->hidden = 1;
    fxt::seen.stop_after = 2;
    const qmh::Result r = command("ShowLayerFX", {"1", "0", "4"});
    // no error from the command; the end flag stops the script at its next line
    EXPECT_TRUE(r.ok() || r.code == ERR_USERABORT) << r;
    EXPECT_TRUE(script_end_flag);
    EXPECT_EQ(fxt::seen.frames, 2);
    EXPECT_EQ(l->shown_state->transformed.bitmap, nullptr);
}

TEST_F(FxLayers, SizeChangeRestartsAnObjectRun) {
    make_brush(1, 30, 4, GREEN);
    fxt::seen.resize_after = 2;
    fxt::seen.resize_pic = &pic;
    ASSERT_TRUE(command("DisplayBrushFX", {"1", "0", "0", "0", "10"}).ok());
    EXPECT_EQ(fxt::seen.setups, 2);
    EXPECT_EQ(fxt::seen.frames, 2 + 3);
    EXPECT_EQ(layer_count(&pic), 1); // the first run's layer went
    EXPECT_EQ(brush(1)->locked, 0);
}

} // namespace
