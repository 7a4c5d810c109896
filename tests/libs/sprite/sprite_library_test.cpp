// The sprite library in process on a 100 x 100 display of the in-memory back end with layers off: the
// rectangles recomposed when sprites are shown, moved and removed (logged by the fixture's reference
// compositor), frame cycling, linked sprites and their frees, the shown list's order, the refusals of
// the commands, and the cut rectangles of CreateSprite.
#include <gtest/gtest.h>

#include "display/display_backend.h"
#include "display/display_blit.h"
#include "libs/anim/anim_test_util.h"
#include "libs/moveobject/moveobject_commands.h"
#include "libs/sprite/sprite_commands.h"
#include "objects/output.h"
#include "sprites/sprite.h"

namespace {

class SpriteLibrary : public AnimFixture {
  protected:
    void SetUp() override {
        AnimFixture::SetUp();
        current_output_bgpic = &pic;
        ASSERT_EQ(open_sprite_library(e.state()), 0);
        ASSERT_EQ(open_moveobject_library(e.state()), 0);
    }
    void TearDown() override {
        sprite_library_shutdown(e.state());
        shown_list_free(&pic);
        current_output_bgpic = nullptr;
        AnimFixture::TearDown();
    }
    static qmSprite *sprite(int id) {
        qmSprite *s = nullptr;
        const qmidinfo i = {id, nullptr};
        find_sprite(&i, &s, FS_PENDING);
        return s;
    }
    // sprite id from a w x h brush of one colour cut into n frames side by side
    void make(int id, int w, int h, int n = 1, uint32_t colour = 0xFF0000) {
        ASSERT_TRUE(
            cmd("CreateBrush", {"100", std::to_string(w * n), std::to_string(h), std::to_string(colour)})
                .ok());
        if (n == 1)
            ASSERT_TRUE(cmd("CreateSprite", {std::to_string(id), "3", "100"}).ok());
        else
            ASSERT_TRUE(cmd("CreateSprite", {std::to_string(id), "3", "100", std::to_string(w),
                                             std::to_string(h), std::to_string(n), std::to_string(n)})
                            .ok());
        ASSERT_TRUE(cmd("FreeBrush", {"100"}).ok());
    }
    // what was recomposed, held rectangles included
    static std::vector<std::array<int, 4>> take_log() {
        display_finish_held();
        auto v = layerfx::calls.composed;
        layerfx::calls.composed.clear();
        return v;
    }
    std::vector<int> order() {
        std::vector<int> v;
        for (qmShownEntry *en = pic.shown_list; en; en = en->next)
            v.push_back(en->id.id);
        return v;
    }
};

using Rects = std::vector<std::array<int, 4>>;

TEST_F(SpriteLibrary, ShowingMovingAndRemovingRecomposeOnlyTheCoveredArea) {
    make(1, 10, 8);
    take_log();
    ASSERT_TRUE(cmd("DisplaySprite", {"1", "20", "30"}).ok());
    EXPECT_EQ(take_log(), (Rects{{20, 30, 10, 8}}));
    // a short move: one union; a far one: the old area, then the new one
    ASSERT_TRUE(cmd("DisplaySprite", {"1", "23", "31"}).ok());
    EXPECT_EQ(take_log(), (Rects{{20, 30, 13, 9}}));
    ASSERT_TRUE(cmd("DisplaySprite", {"1", "70", "70"}).ok());
    EXPECT_EQ(take_log(), (Rects{{23, 31, 10, 8}, {70, 70, 10, 8}}));
    // an unchanged one-frame sprite, even with frame 0: nothing
    ASSERT_TRUE(cmd("DisplaySprite", {"1", "70", "70", "0"}).ok());
    EXPECT_TRUE(take_log().empty());
    ASSERT_TRUE(cmd("RemoveSprite", {"1"}).ok());
    EXPECT_EQ(take_log(), (Rects{{70, 70, 10, 8}}));
    EXPECT_EQ(pic.shown_list, nullptr);
    EXPECT_EQ(cmd("RemoveSprite", {"1"}).code, ERR_SPRITEONSCREEN);
}

// DisplaySprite holds its rectangles back; the next other command has them recomposed: each strip a
// sprite moved along once, strips that cross or crowd as their bounding box (no larger than the two
// strips together), and no pixel twice.
TEST_F(SpriteLibrary, RunsOfShowsAreRecomposedWhenAnotherCommandRuns) {
    make(1, 10, 8);
    make(2, 10, 8);
    take_log();
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(cmd("DisplaySprite", {"1", std::to_string(20 + 2 * i), "30"}).ok());
        ASSERT_TRUE(cmd("DisplaySprite", {"2", "60", std::to_string(50 + 3 * i)}).ok());
    }
    EXPECT_TRUE(layerfx::calls.composed.empty());
    ASSERT_TRUE(cmd("CreateBrush", {"7", "4", "4", "0"}).ok());
    EXPECT_EQ(take_log(), (Rects{{20, 30, 14, 8}, {60, 50, 10, 14}}));

    // sprite 1 from 24, 30 to 34, 60 (far: both places), then along to 34; sprite 2 from 60, 56 to
    // 32, 52 (far), then down to 58: the strips 30, 60, 14 x 8 and 32, 52, 10 x 14 cross, and their box
    // 30, 52, 14 x 16 is smaller than the two
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(cmd("DisplaySprite", {"1", std::to_string(30 + 2 * i), "60"}).ok());
        ASSERT_TRUE(cmd("DisplaySprite", {"2", "32", std::to_string(52 + 3 * i)}).ok());
    }
    ASSERT_TRUE(cmd("FreeBrush", {"7"}).ok());
    const Rects log = take_log();
    std::vector<int> times(100 * 100, 0);
    for (const auto &r : log)
        for (int y = r[1]; y < r[1] + r[3]; y++)
            for (int x = r[0]; x < r[0] + r[2]; x++)
                times[size_t(y * 100 + x)]++;
    auto in = [](int x, int y, int rx, int ry, int rw, int rh) {
        return x >= rx && y >= ry && x < rx + rw && y < ry + rh;
    };
    int wrong = 0;
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++) {
            const bool want = in(x, y, 24, 30, 10, 8) || in(x, y, 60, 56, 10, 8) || in(x, y, 30, 52, 14, 16);
            wrong += times[size_t(y * 100 + x)] != (want ? 1 : 0);
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(log.size(), 3u);

    // far apart, a box would be larger than the strips: each strip alone (the two old places overlap
    // and go as their box)
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(cmd("DisplaySprite", {"1", std::to_string(2 + i), "2"}).ok());
        ASSERT_TRUE(cmd("DisplaySprite", {"2", std::to_string(80 + i), "80"}).ok());
    }
    ASSERT_TRUE(cmd("CreateBrush", {"7", "4", "4", "0"}).ok());
    EXPECT_EQ(take_log(), (Rects{{32, 58, 12, 10}, {2, 2, 11, 8}, {80, 80, 11, 8}}));
}

// Held rectangles also reach the window before anything else draws on it or presents it without a
// command (the pump, a video frame, the end of the program).
TEST_F(SpriteLibrary, HeldRectanglesGoFirstWhenTheWindowIsReachedOtherwise) {
    make(1, 10, 8);
    ASSERT_TRUE(cmd("DisplaySprite", {"1", "20", "30"}).ok());
    take_log();
    ASSERT_TRUE(cmd("DisplaySprite", {"1", "21", "30"}).ok());
    EXPECT_TRUE(layerfx::calls.composed.empty());
    display_rect_fill(d, 90, 90, 2, 2, 0, 0);
    EXPECT_EQ(layerfx::calls.composed, (Rects{{20, 30, 11, 8}}));
    layerfx::calls.composed.clear();
    ASSERT_TRUE(cmd("DisplaySprite", {"1", "22", "30"}).ok());
    display_draw_video_frames(e.state());
    EXPECT_EQ(layerfx::calls.composed, (Rects{{21, 30, 11, 8}}));
}

TEST_F(SpriteLibrary, FrameZeroCyclesAndWrapsToTheFirst) {
    make(1, 4, 4, 3);
    ASSERT_EQ(sprite(1)->frame_count, 3);
    std::vector<int> frames;
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(cmd("DisplaySprite", {"1", "5", "5", "0"}).ok());
        frames.push_back(pic.shown_list->frame);
    }
    EXPECT_EQ(frames, (std::vector<int>{1, 2, 3, 1}));
    EXPECT_EQ(cmd("DisplaySprite", {"1", "5", "5", "4"}).code, ERR_ANIMFRAME);
    EXPECT_EQ(cmd("DisplaySprite", {"1", "5", "5", "-1"}).code, ERR_ANIMFRAME);
}

TEST_F(SpriteLibrary, LinkedSpritesCountFramesAcrossAndGoWithTheirMembers) {
    make(1, 4, 4, 3);
    make(2, 4, 4, 2);
    ASSERT_TRUE(cmd("CreateSprite", {"3", "32", "1", "2"}).ok());
    qmSprite *link = sprite(3);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->frame_count, 5);
    EXPECT_EQ(sprite_frame_at(link, 3), &sprite(2)->frames[0]);
    EXPECT_EQ(sprite_frame_at(link, 5), nullptr);
    EXPECT_EQ(cmd("CreateSprite", {"4", "32", "3"}).code, ERR_SPRITELINK);
    make(5, 5, 4);
    EXPECT_EQ(cmd("CreateSprite", {"4", "32", "1", "5"}).code, ERR_WRONGSPRITESIZE);
    EXPECT_EQ(cmd("ScaleSprite", {"1", "8", "8"}).code, ERR_MODIFYSPRITE2);
    EXPECT_EQ(cmd("FlipSprite", {"3", "1"}).code, ERR_MODIFYSPRITE2);
    ASSERT_TRUE(cmd("DisplaySprite", {"3", "10", "10", "4"}).ok());
    take_log();
    // freeing a member frees the link and takes it off the screen
    ASSERT_TRUE(cmd("FreeSprite", {"2"}).ok());
    EXPECT_EQ(sprite(3), nullptr);
    EXPECT_EQ(pic.shown_list, nullptr);
    EXPECT_EQ(take_log(), (Rects{{10, 10, 4, 4}}));
    EXPECT_NE(sprite(1), nullptr);
}

TEST_F(SpriteLibrary, ZPositionsReorderTheShownList) {
    for (int id = 1; id <= 3; id++) {
        make(id, 4, 4);
        ASSERT_TRUE(cmd("DisplaySprite", {std::to_string(id), "0", "0"}).ok());
    }
    EXPECT_EQ(cmd("SetSpriteZPos", {"1", "1"}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(cmd("SetSpriteZPos", {"2", "1"}).ok());
    EXPECT_EQ(order(), (std::vector<int>{2, 1, 3}));
    ASSERT_TRUE(cmd("SetSpriteZPos", {"2", "0"}).ok());
    EXPECT_EQ(order(), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(cmd("SetSpriteZPos", {"2", "0"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("SetSpriteZPos", {"2", "-1"}).code, ERR_WRONGUSAGE);
    // past the end on the last entry: order and entry kept
    ASSERT_TRUE(cmd("SetSpriteZPos", {"2", "9"}).ok());
    EXPECT_EQ(order(), (std::vector<int>{1, 3, 2}));
    ASSERT_TRUE(cmd("SetSpriteZPos", {"1", "9"}).ok());
    EXPECT_EQ(order(), (std::vector<int>{3, 2, 1}));
    ASSERT_TRUE(cmd("SetSpriteZPos", {"1", "2"}).ok());
    EXPECT_EQ(order(), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(cmd("SetSpriteZPos", {"7", "1"}).code, ERR_SPRITEONSCREEN);
}

// The lookups by id and by shown entry follow every change of the store and the list: a freed sprite's
// entry is never found again (under the sanitizers a stale one would be a use after free), a sprite made
// again under a freed one's number gets a new entry, and reordering keeps one entry per sprite.
TEST_F(SpriteLibrary, LookupsFollowFreesCopiesLinksAndReorders) {
    auto show = [&](int id, int x, int y) {
        ASSERT_TRUE(cmd("DisplaySprite", {std::to_string(id), std::to_string(x), std::to_string(y)}).ok());
    };
    auto x_of = [&](int id) {
        for (qmShownEntry *en = pic.shown_list; en; en = en->next)
            if (en->id.id == id) return en->x;
        return -1;
    };
    for (int id = 1; id <= 4; id++) {
        make(id, 4, 4);
        show(id, id * 10, 0);
    }
    ASSERT_TRUE(cmd("SetSpriteZPos", {"3", "1"}).ok());
    show(3, 50, 50);
    EXPECT_EQ(order(), (std::vector<int>{3, 1, 2, 4}));
    EXPECT_EQ(x_of(3), 50);

    ASSERT_TRUE(cmd("FreeSprite", {"2"}).ok());
    EXPECT_EQ(order(), (std::vector<int>{3, 1, 4}));
    EXPECT_EQ(cmd("DisplaySprite", {"2", "0", "0"}).code, ERR_FINDSPRITE);
    make(2, 4, 4); // may well reuse the freed record's memory
    show(2, 60, 0);
    EXPECT_EQ(order(), (std::vector<int>{3, 1, 4, 2}));

    // a copy onto a shown sprite's number frees that one (and its entry) first
    ASSERT_TRUE(cmd("CopySprite", {"1", "4"}).ok());
    EXPECT_EQ(order(), (std::vector<int>{3, 1, 2}));
    show(4, 70, 0);
    show(4, 72, 0);
    EXPECT_EQ(order(), (std::vector<int>{3, 1, 2, 4}));
    EXPECT_EQ(x_of(4), 72);

    // a shown link goes with its member; the other shown sprites keep their entries
    ASSERT_TRUE(cmd("CreateSprite", {"5", "32", "1", "3"}).ok());
    show(5, 80, 0);
    ASSERT_TRUE(cmd("SetSpriteZPos", {"5", "2"}).ok());
    EXPECT_EQ(order(), (std::vector<int>{3, 5, 1, 2, 4}));
    ASSERT_TRUE(cmd("FreeSprite", {"3"}).ok());
    EXPECT_EQ(order(), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(cmd("DisplaySprite", {"5", "0", "0"}).code, ERR_FINDSPRITE);
    show(1, 11, 1);
    EXPECT_EQ(order(), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(x_of(1), 11);

    ASSERT_TRUE(cmd("RemoveSprite", {"2"}).ok());
    EXPECT_EQ(cmd("RemoveSprite", {"2"}).code, ERR_SPRITEONSCREEN);
    ASSERT_TRUE(cmd("RemoveSprites", {}).ok());
    EXPECT_EQ(pic.shown_list, nullptr);
    show(4, 5, 5);
    show(2, 6, 6);
    EXPECT_EQ(order(), (std::vector<int>{4, 2}));
    // a picture that lets go of its list forgets its entries with it
    shown_list_free(&pic);
    show(4, 7, 7);
    EXPECT_EQ(order(), (std::vector<int>{4}));
}

// Handles and a number given twice in the store (which only the C interface can make): the first made
// is the one found until it goes.
TEST_F(SpriteLibrary, LookupsFindHandlesAndTheFirstSpriteUnderANumber) {
    int marker = 0;
    qmidinfo handle = {0, &marker};
    qmSprite *h = nullptr;
    ASSERT_EQ(sprite_create(&handle, 4, 4, nullptr, nullptr, 0, nullptr, &h), 0);
    EXPECT_EQ(handle.handle, h);
    qmSprite *found = nullptr;
    EXPECT_EQ(find_sprite(&handle, &found, 0), 0);
    EXPECT_EQ(found, h);
    const qmidinfo other = {0, &marker};
    EXPECT_EQ(find_sprite(&other, &found, 0), ERR_FINDARRAY);

    qmidinfo seven = {7, nullptr};
    qmSprite *first = nullptr, *second = nullptr;
    ASSERT_EQ(sprite_create(&seven, 4, 4, nullptr, nullptr, 0, nullptr, &first), 0);
    ASSERT_EQ(sprite_create(&seven, 4, 4, nullptr, nullptr, 0, nullptr, &second), 0);
    EXPECT_EQ(find_sprite(&seven, &found, 0), 0);
    EXPECT_EQ(found, first);
    first->lock_count = 1;
    EXPECT_EQ(find_sprite(&seven, &found, FS_MODIFY), ERR_LOCKEDOBJ);
    first->lock_count = 0;
    sprite_unlink_free(e.state(), first);
    EXPECT_EQ(find_sprite(&seven, &found, 0), 0);
    EXPECT_EQ(found, second);
    EXPECT_EQ(sprite_free(e.state(), &seven, 1), 0);
    EXPECT_EQ(find_sprite(&seven, &found, 0), ERR_FINDSPRITE);
    EXPECT_EQ(sprite_free(e.state(), &handle, 1), 0);
    EXPECT_EQ(find_sprite(&handle, &found, 0), ERR_FINDARRAY);
}

TEST_F(SpriteLibrary, SpriteEntriesGoBeforeTheFirstVideoEntry) {
    make(1, 4, 4);
    make(2, 4, 4);
    qmShownEntry *video = nullptr;
    int marker = 0;
    const qmidinfo vid = {9, nullptr};
    ASSERT_EQ(shown_list_add(&pic, 0, 0, 4, 4, 0, nullptr, &marker, nullptr, &vid, &video), 0);
    ASSERT_TRUE(cmd("DisplaySprite", {"1", "0", "0"}).ok());
    ASSERT_TRUE(cmd("DisplaySprite", {"2", "0", "0"}).ok());
    EXPECT_EQ(order(), (std::vector<int>{1, 2, 9}));
    EXPECT_EQ(shown_sprite_count(&pic), 2);
    EXPECT_EQ(video->frame, 1);
}

TEST_F(SpriteLibrary, CommandsRefuseWhatThePartsRefuse) {
    make(1, 10, 10);
    EXPECT_EQ(cmd("CopySprite", {"1", "1"}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(cmd("CopySprite", {"1", "2"}).ok());
    EXPECT_EQ(sprite(2)->width, 10);
    ASSERT_TRUE(cmd("DisplaySprite", {"1", "0", "0"}).ok());
    EXPECT_EQ(cmd("ScaleSprite", {"1", "20", "20"}).code, ERR_MODIFYSPRITE);
    EXPECT_EQ(cmd("FlipSprite", {"1", "0"}).code, ERR_MODIFYSPRITE);
    ASSERT_TRUE(cmd("ScaleSprite", {"2", "\"50%\"", "20"}).ok());
    EXPECT_EQ(sprite(2)->width, 5);
    EXPECT_EQ(sprite(2)->height, 20);
    // a size no frame can take: every frame stays as it was
    qmBitmap *before = sprite(2)->frames[0].bitmap;
    EXPECT_NE(cmd("ScaleSprite", {"2", "40000", "20"}).code, 0);
    EXPECT_EQ(sprite(2)->width, 5);
    EXPECT_EQ(sprite(2)->frames[0].bitmap, before);
    EXPECT_EQ(cmd("FreeSprite", {"8"}).code, ERR_FINDSPRITE);
    EXPECT_EQ(cmd("CreateSprite", {"3", "5", "1"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("CreateSprite", {"3", "3", "100"}).code, ERR_FINDBRUSH);
    // layers on: the screen commands and MoveSprite want them off; EnableLayers wants no sprites
    d->layers_on = 1;
    EXPECT_EQ(cmd("DisplaySprite", {"1", "0", "0"}).code, ERR_LAYERSOFF);
    EXPECT_EQ(cmd("MoveSprite", {"1", "0", "0", "50", "0"}).code, ERR_LAYERSOFF);
    d->layers_on = 0;
    EXPECT_EQ(layers_enable_check(d), ERR_NOSPRITES);
    EXPECT_EQ(cmd("MoveLayer", {"1", "0", "0", "50", "0"}).code, ERR_NOLAYERS);
    for (const char *speed : {"0", "-5"})
        EXPECT_EQ(cmd("MoveBrush", {"1", "0", "0", "50", "0", speed}).code, ERR_WRONGUSAGE) << speed;
}

TEST_F(SpriteLibrary, CutRectanglesAreCheckedIn64Bits) {
    ASSERT_TRUE(cmd("CreateBrush", {"100", "40", "10", "0xFF"}).ok());
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"1", "3", "100", "10", "10", "4", "4"}, 0},
        {{"1", "3", "100", "10", "10", "5", "4"}, ERR_BRUSHSIZE},
        {{"1", "3", "100", "10", "10", "4", "4", "1"}, ERR_BRUSHSIZE},
        {{"1", "3", "100", "10", "10", "1", "1", "2147483640"}, ERR_BRUSHSIZE},
        {{"1", "3", "100", "1073741824", "10", "2", "2"}, ERR_BRUSHSIZE},
        {{"1", "3", "100", "10", "10", "1", "1", "-1"}, ERR_NEGCOORDS},
        {{"1", "3", "100", "10"}, ERR_WRONGUSAGE},
        {{"1", "3", "100", "0", "10", "1", "1"}, ERR_WRONGUSAGE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cmd("CreateSprite", c.args).code, c.code) << c.args.size() << " " << c.args[3];
    EXPECT_EQ(sprite(1), nullptr); // the failed ones freed the good one first
}

TEST_F(SpriteLibrary, RemoveSpritesKeepPutsTheImagesIntoTheBackground) {
    make(1, 4, 4, 1, 0x00FF00);
    ASSERT_TRUE(cmd("DisplaySprite", {"1", "10", "10"}).ok());
    // the reference compositor paints no sprites: draw this one into the work buffer as composition would
    display_services.composite_region = [](qmVmState *, displayarrayinfo *dd, int, int, int, int, int) {
        for (int y = 0; y < 100; y++)
            for (int x = 0; x < 100; x++)
                layerfx::set_px(dd->work_bitmap, x, y,
                                x >= 10 && x < 14 && y >= 10 && y < 14 ? 0xFF00FF00
                                                                       : layerfx::px(dd->back_bitmap, x, y));
    };
    ASSERT_TRUE(cmd("RemoveSprites", {"1"}).ok());
    EXPECT_EQ(pic.shown_list, nullptr);
    EXPECT_EQ(layerfx::px(d->back_bitmap, 11, 11) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(layerfx::px(d->back_bitmap, 20, 20) & 0xFFFFFF, layerfx::BG);
    EXPECT_NE(sprite(1), nullptr);
}

TEST_F(SpriteLibrary, AMovedSpriteIsLockedAndEndsAtItsEndPoint) {
    make(1, 16, 4);
    take_log();
    const qmh::Result r = cmd("MoveSprite", {"1", "0", "0", "95", "0", "10"});
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_NE(pic.shown_list, nullptr);
    EXPECT_EQ(pic.shown_list->x, 95);
    EXPECT_EQ(sprite(1)->lock_count, 0);
    // shown at the start, then ten steps, each one union of the old and new rectangle
    const Rects log = take_log();
    ASSERT_EQ(log.size(), 11u);
    EXPECT_EQ(log[1], (std::array<int, 4>{0, 0, 26, 4}));
    EXPECT_EQ(log[10], (std::array<int, 4>{90, 0, 10, 4})); // cut at the picture's edge
    // an async move keeps the sprite locked until its object goes
    const qmh::Result a = cmd("MoveSprite", {"1", "95", "0", "0", "0"}, {{"async", "1"}});
    ASSERT_TRUE(a.ok()) << a;
    EXPECT_EQ(sprite(1)->lock_count, 1);
    EXPECT_EQ(cmd("FreeSprite", {"1"}).code, ERR_LOCKEDOBJ);
    asyncdraw_free_all(e.state());
    EXPECT_EQ(sprite(1)->lock_count, 0);
}

} // namespace

namespace {

// Freeing the target first may take the source with it (a link that contains the target); the copy then
// finds no source instead of reading the freed record.
TEST_F(SpriteLibrary, CopyOntoAMemberOfTheSourceLinkFindsNoSource) {
    make(1, 8, 8);
    make(2, 8, 8);
    ASSERT_TRUE(cmd("CreateSprite", {"3", "32", "1", "2"}).ok());
    EXPECT_EQ(cmd("CopySprite", {"3", "1"}).code, ERR_FINDSPRITE);
    EXPECT_EQ(sprite(1), nullptr);
    EXPECT_EQ(sprite(3), nullptr);
    ASSERT_NE(sprite(2), nullptr);
    // a link copied onto a number that is no member keeps its members
    ASSERT_TRUE(cmd("CreateSprite", {"3", "32", "2"}).ok());
    ASSERT_TRUE(cmd("CopySprite", {"3", "4"}).ok());
    ASSERT_NE(sprite(4), nullptr);
    EXPECT_EQ(sprite(4)->linked[0], sprite(2));
}

} // namespace

namespace {

// An async move drawn over the saved picture keeps working when the picture changes under it: a larger
// display, or another picture of the same size, is saved again at the next step, and the move then
// restores the new picture's pixels where the object has passed.
TEST_F(SpriteLibrary, AsyncMoveSavesThePictureAgainWhenItChanged) {
    ASSERT_TRUE(cmd("CreateBrush", {"1", "20", "20", "0xFF0000"}).ok());
    qmBGPic other = pic;
    list_init(&other.layers);
    struct Case {
        const char *what;
        qmBGPic *next;
        uint32_t colour;
    } cases[] = {{"grown", &pic, 0x0000FF}, {"replaced", &other, 0x00FF00}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const qmh::Result h =
            cmd("MoveBrush", {"1", "0", "0", "900", "900"}, {{"async", "1"}, {"speed", "30"}});
        ASSERT_TRUE(h.ok()) << h;
        // the display's picture becomes 1000 x 1000 in the case's colour
        c.next->shown_width = c.next->logical_width = c.next->loaded_width = 1000;
        c.next->shown_height = c.next->logical_height = c.next->loaded_height = 1000;
        d->bgpic = current_output_bgpic = c.next;
        free_bitmap(d->back_bitmap);
        free_bitmap(d->work_bitmap);
        d->back_bitmap = layerfx::filled(1000, 1000, c.colour);
        d->work_bitmap = layerfx::filled(1000, 1000, c.colour);
        d->width = d->height = 1000;
        ASSERT_EQ(membackend::open_display(d, 1000, 1000), 0);
        qmAsyncDraw *node = asyncdraw_first();
        ASSERT_NE(node, nullptr);
        int steps = 0;
        for (int finished = 0; !finished && steps < 40; steps++) {
            ASSERT_EQ(asyncdraw_step(e.state(), node, 0), 0);
            finished = node->finished;
        }
        EXPECT_EQ(steps, 30); // 900 pixels at 30 a step
        asyncdraw_free_all(e.state());
        // painted at the end; where it passed, the new picture's colour
        EXPECT_EQ(layerfx::px(d->back_bitmap, 910, 910) & 0xFFFFFF, 0xFF0000u);
        EXPECT_EQ(layerfx::px(d->back_bitmap, 455, 455) & 0xFFFFFF, c.colour);
        EXPECT_EQ(layerfx::px(d->back_bitmap, 5, 5) & 0xFFFFFF, c.colour);
    }
    d->bgpic = current_output_bgpic = &pic;
}

} // namespace

namespace {

// Sprites and layer-less videos share the shown list but not their numbers: a video entry under a
// sprite's number is never taken for the sprite's entry.
TEST_F(SpriteLibrary, ShownEntryLookupsPassVideoEntriesOver) {
    make(1, 4, 4);
    make(2, 4, 4);
    int marker = 0;
    for (int id : {1, 2}) {
        const qmidinfo vid = {id, nullptr};
        ASSERT_EQ(shown_list_add(&pic, 50, 50, 8, 8, 0, nullptr, &marker, nullptr, &vid, nullptr), 0);
    }
    ASSERT_TRUE(cmd("DisplaySprite", {"1", "5", "6"}).ok());
    ASSERT_TRUE(cmd("SetSpriteZPos", {"1", "0"}).ok());
    ASSERT_EQ(pic.shown_list->sprite, nullptr); // the list: video 1, video 2, sprite 1
    const qmidinfo one = {1, nullptr}, two = {2, nullptr};
    qmShownEntry *e = nullptr;
    int position = -1;
    ASSERT_EQ(find_shown_entry(&one, &e, &position), 0);
    EXPECT_EQ(e->sprite, sprite(1));
    EXPECT_EQ(e->x, 5);
    EXPECT_EQ(position, 2);
    EXPECT_EQ(find_shown_entry(&two, &e, &position), ERR_SPRITEONSCREEN);
    EXPECT_EQ(cmd("ScaleSprite", {"1", "8", "8"}).code, ERR_MODIFYSPRITE);
    ASSERT_TRUE(cmd("SetSpriteZPos", {"1", "1"}).ok());
    EXPECT_EQ(pic.shown_list->sprite, sprite(1));
    EXPECT_EQ(cmd("SetSpriteZPos", {"2", "1"}).code, ERR_SPRITEONSCREEN);
}

} // namespace
