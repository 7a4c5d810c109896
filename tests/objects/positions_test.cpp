// Special positions against a given container and against the current output picture and its clip
// region; sizes derived from the aspect ratio.
#include "display/positions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "draw/clip_region.h"
#include "engine/errcodes.h"
#include "host/host.h"
#include "objects/output.h"

namespace {

// The expected values follow one sum: the base for the special position, plus the offset added to
// the constant, plus size x anchor cut toward zero. Centring 100 in 640 gives 270, and an anchor
// of 0.5 adds 50 to make 320. A NaN anchor counts as 0.
TEST(Positions, GivenContainer) {
    struct Case {
        int value, size, container;
        // The share of the object's own size added to the position: with size 80 and anchor 1,
        // POS_TOPOUT moves from -80 to 0.
        double anchor;
        int want;
        // Chooses resolve_y over resolve_x; a constant of the other axis comes back unchanged.
        bool vertical;
    } cases[] = {
        {POS_CENTER, 101, 640, 0, 269, false},
        {POS_CENTER, 641, 640, 0, 0, false}, // (640 - 641) / 2 truncates to 0
        {POS_CENTER, 643, 640, 0, -1, false},
        {POS_RIGHT - 10, 100, 640, 0, 530, false},
        {POS_CENTER, 100, 640, 0.5, 320, false},
        {POS_CENTER + 20, 100, 640, 0, 290, false},
        {POS_LEFT + 4999, 10, 640, 0, 4999, false},
        {POS_LEFTOUT, 30, 640, 0, -30, false},
        {POS_RIGHTOUT - 1, 30, 640, 0, 639, false},
        {POS_LEFT, 33, 640, 0.5, 16, false},   // trunc(16.5)
        {POS_LEFT, 33, 640, -0.5, -16, false}, // toward zero
        {POS_BOTTOM, 80, 480, 0, 400, true},
        {POS_TOPOUT, 80, 480, 1, 0, true},
        {POS_BOTTOMOUT + 2, 80, 480, 0, 482, true},
        {POS_CENTER, 80, 480, 0, 200, true},
        // not special on this axis, outside every range, or plain: unchanged, anchor ignored
        {POS_TOP, 100, 640, 0, POS_TOP, false},
        {POS_LEFT, 100, 640, 0, POS_LEFT, true},
        {-95000, 100, 640, 0, -95000, false},
        {-105000, 100, 640, 0, -105000, false},
        {50, 100, 640, 0.5, 50, false},
        {POS_NATIVE, 100, 640, 0, POS_NATIVE, false},
        {POS_JUSTIFIED, 100, 640, 0, POS_JUSTIFIED, true},
        {POS_KEEPASPRAT, 100, 640, 0.5, POS_KEEPASPRAT, false},
        // far-off sizes saturate rather than wrap
        {POS_RIGHTOUT + 4999, 10, 2147483647, 0, 2147483647, false},
        {POS_CENTER, 100, 640, std::numeric_limits<double>::quiet_NaN(), 270, false},
    };
    for (const Case &c : cases) {
        const int got = c.vertical ? resolve_y(c.value, c.size, c.container, c.anchor)
                                   : resolve_x(c.value, c.size, c.container, c.anchor);
        EXPECT_EQ(got, c.want) << c.value << " size " << c.size << " in " << c.container << " anchor "
                               << c.anchor << (c.vertical ? " (y)" : " (x)");
    }
}

TEST(Positions, OutputPictureAndItsClipRegion) {
    // Zeroed, so the picture starts without a clip region and the first two checks see its full
    // logical size.
    qmBGPic pic = {};
    pic.logical_width = 640;
    pic.logical_height = 480;
    // The output picture is a global, and pic lives on this test's stack, so the old pointer has
    // to be put back at the end.
    qmBGPic *saved = current_output_bgpic;
    current_output_bgpic = &pic;

    // A container of 0 stands for the current output: 640 - 40 = 600 here, and (480 - 80) / 2 =
    // 200 below.
    EXPECT_EQ(resolve_x(POS_RIGHT, 40, 0, 0), 600);
    EXPECT_EQ(resolve_y(POS_CENTER, 80, 0, 0), 200);

    qmClipRegion region = {};
    region.x = 100, region.y = 50, region.width = 200, region.height = 100;
    // The region now replaces the picture as container, and its corner is added to the result:
    // right is 100 + 200 - 10 = 290, bottom is 50 + 100 - 10 = 140.
    pic.clip_region = &region;
    EXPECT_EQ(resolve_x(POS_LEFT, 10, 0, 0), 100);
    EXPECT_EQ(resolve_x(POS_RIGHT, 10, 0, 0), 290);
    EXPECT_EQ(resolve_y(POS_BOTTOM, 10, 0, 0), 140);
    EXPECT_EQ(resolve_x(7, 10, 0, 0), 7);          // plain values get no offset
    EXPECT_EQ(resolve_x(POS_LEFT, 10, 640, 0), 0); // nor positions in a given container

    current_output_bgpic = nullptr;
    EXPECT_EQ(resolve_x(POS_RIGHT, 40, 0, 0), -40); // no output: an empty container
    current_output_bgpic = saved;
}

// The side given as POS_KEEPASPRAT is derived from the other by the source's ratio, halves rounded
// up: 3 x 3 / 2 = 4.5 becomes 5. On an error both sides keep what the caller passed. The source
// size matters only when a side is derived, and a derived side may round to 0 without an error, as
// the 1 x 1000000 source shows.
TEST(Positions, KeepAspect) {
    struct Case {
        int sw, sh, w, h;
        int err, want_w, want_h;
    } cases[] = {
        {640, 480, POS_KEEPASPRAT, 50, 0, 67, 50}, // 66.67 rounds up
        {640, 480, 100, POS_KEEPASPRAT, 0, 100, 75},
        {640, 480, 10, POS_KEEPASPRAT, 0, 10, 8}, // 7.5 rounds up
        {3, 2, POS_KEEPASPRAT, 3, 0, 5, 3},       // 4.5
        {640, 480, 33, 44, 0, 33, 44},
        {640, 480, 0, 50, ERR_BADDIMENSIONS, 0, 50},
        {640, 480, 50, -1, ERR_BADDIMENSIONS, 50, -1},
        {640, 480, POS_KEEPASPRAT, POS_KEEPASPRAT, ERR_WRONGUSAGE, POS_KEEPASPRAT, POS_KEEPASPRAT},
        // a source without a size has no aspect
        {0, 480, POS_KEEPASPRAT, 50, ERR_BADDIMENSIONS, POS_KEEPASPRAT, 50},
        {640, 0, 100, POS_KEEPASPRAT, ERR_BADDIMENSIONS, 100, POS_KEEPASPRAT},
        {-4, 3, 100, POS_KEEPASPRAT, ERR_BADDIMENSIONS, 100, POS_KEEPASPRAT},
        {0, 0, 20, 30, 0, 20, 30}, // nothing to derive
        {1, 1000000, POS_KEEPASPRAT, 7, 0, 0, 7},
    };
    for (const Case &c : cases) {
        // Copies, because keep_aspect takes the sizes by address and writes its result over them.
        int w = c.w, h = c.h;
        EXPECT_EQ(keep_aspect(c.sw, c.sh, &w, &h), c.err) << c.sw << "x" << c.sh << " " << c.w << "," << c.h;
        EXPECT_EQ(w, c.want_w) << c.sw << "x" << c.sh << " " << c.w << "," << c.h;
        EXPECT_EQ(h, c.want_h) << c.sw << "x" << c.sh << " " << c.w << "," << c.h;
    }
}

} // namespace

namespace {

TEST(Positions, PluginHostSlot) {
    // The cast must match the signature of the function behind the slot, since the compiler cannot
    // check it. The slot has no anchor; its fourth argument picks the axis.
    auto resolve = reinterpret_cast<int (*)(int, int, int, int)>(host_gfx_table.ResolvePosition);
    ASSERT_NE(resolve, nullptr);
    EXPECT_EQ(resolve(POS_CENTER, 101, 640, 0), 269);
    // Vertical: 480 - 80 - 1 = 399. The same constant family on the horizontal axis, in the next
    // check, is not special and returns as it came.
    EXPECT_EQ(resolve(POS_BOTTOM - 1, 80, 480, 1), 399);
    EXPECT_EQ(resolve(POS_BOTTOM, 80, 480, 0), POS_BOTTOM);
}

} // namespace
