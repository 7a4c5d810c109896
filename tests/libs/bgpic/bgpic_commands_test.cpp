// The bgpic commands in process: creation with colours and standard palettes, copies, scaling of
// shown and selected pictures, layer selection, and the checks that refuse bad arguments.
#include "bgpic_fixture.h"

#include "display/positions.h"
#include "engine/errcodes.h"
#include "objects/palette_std.h"

namespace bgpic_test {
namespace {

using Commands = Fixture;

TEST_F(Commands, CreateBGPicFillsWithTheColourOrThePen) {
    ASSERT_EQ(code("CreateBGPic", {N(1), N(5), N(3), N(0x123456)}), 0);
    qmBGPic *p = pic(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->depth, 24);
    // 5 x 3 gives 15 pixels. A failed read yields an empty vector from rgb_pixels, so it fails
    // this comparison too.
    EXPECT_EQ(rgb_pixels(p->loaded.bitmap, 5, 3), std::vector<uint32_t>(15, 0x123456));

    // a palette picture: the fill pen in every pixel, the standard palette's colours
    ASSERT_EQ(code("CreateBGPic", {N(2), N(4), N(2), Table{{{"palette", N(PALETTE_CGA)}, {"fillpen", N(12)}}}}), 0);
    p = pic(2);
    ASSERT_NE(p, nullptr);
    // Four bits allow pens 0 to 15, which makes palette[15] the last entry and 12 a valid fill
    // pen.
    EXPECT_EQ(p->depth, 4);
    ASSERT_NE(p->palette, nullptr);
    EXPECT_EQ(p->palette[12], 0xAA5500u);
    EXPECT_EQ(p->palette[15], 0xFFFFFFu);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(p->loaded.chunky, &base, &bpr, 0);
    ASSERT_NE(t, nullptr);
    // Pens take one byte each and rows are bpr bytes apart, so this is column 3 of row 1, the last
    // pixel of the 4 x 2 picture. Indexing with the width instead would break wherever rows are
    // padded.
    EXPECT_EQ(base[bpr + 3], 12);
    unlock_plane(t);

    // Nil hands out a handle
    const Result r = call("CreateBGPic", {NIL, N(2), N(2)});
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(r.values.size(), 1u);
    EXPECT_EQ(r.values[0].type, QM_TLIGHTUSERDATA);
}

TEST_F(Commands, CreateBGPicRefusals) {
    struct Case {
        const char *what;
        std::vector<Arg> args;
        int code;
    } cases[] = {
        {"zero width", {N(1), N(0), N(4)}, ERR_WRONGUSAGE},
        {"negative height", {N(1), N(4), N(-1)}, ERR_WRONGUSAGE},
        {"fill pen beyond 4 bits", {N(1), N(4), N(4), Table{{{"palette", N(PALETTE_CGA)}, {"fillpen", N(16)}}}},
         ERR_PENRANGE},
        {"transparent pen beyond 1 bit",
         {N(1), N(4), N(4), Table{{{"palette", N(PALETTE_MONOCHROME)}, {"transparentpen", N(2)}}}}, ERR_PENRANGE},
        {"transparent pen without palette", {N(1), N(4), N(4), N(0), Table{{{"transparentpen", N(0)}}}},
         ERR_WRONGUSAGE},
        {"unknown standard palette", {N(1), N(4), N(4), Table{{{"palette", N(-5)}}}}, ERR_UNKNOWNPALETTE},
        {"palette object missing", {N(1), N(4), N(4), Table{{{"palette", N(7)}}}}, ERR_FINDPALETTE},
        {"size beyond the maximum image", {N(1), N(40000), N(4)}, ERR_BITMAP},
        {"pixel count beyond the maximum image", {N(1), N(30000), N(30000)}, ERR_BITMAP},
    };
    // The two size cases hit different limits: 40000 x 4 is only 160,000 pixels but has too long a
    // side, while 30000 x 30000 has shorter sides and 900 million pixels.
    for (const Case &c : cases) {
        EXPECT_EQ(code("CreateBGPic", c.args), c.code) << c.what;
        // A refused creation must leave no half-made picture in the list; each case therefore
        // starts from an empty list and can use id 1 again.
        EXPECT_EQ(bgpic_list, nullptr) << c.what;
    }
}

TEST_F(Commands, CopyBGPic) {
    ASSERT_EQ(code("CreateBGPic", {N(1), N(3), N(2), N(0xABCDEF)}), 0);
    EXPECT_EQ(code("CopyBGPic", {N(1), N(1)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("CopyBGPic", {N(9), N(2)}), ERR_FINDBGPIC);
    const Result r = call("CopyBGPic", {N(1), NIL});
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(r.values.size(), 1u);
    ASSERT_EQ(code("CopyBGPic", {N(1), N(2)}), 0);
    qmBGPic *a = pic(1), *b = pic(2);
    ASSERT_TRUE(a && b);
    // The copy owns its pixels: two bitmaps with equal content, not one shared by both pictures.
    EXPECT_NE(a->loaded.bitmap, b->loaded.bitmap);
    EXPECT_EQ(rgb_pixels(b->loaded.bitmap, 3, 2), std::vector<uint32_t>(6, 0xABCDEF));
    // The source's copying mark must be back at 0 once the copies are done, the refused copy onto
    // itself included.
    EXPECT_EQ(a->copying, 0);
}

TEST_F(Commands, ScaleBGPicSizes) {
    ASSERT_EQ(code("CreateBGPic", {N(1), N(40), N(20), N(0x00FF00)}), 0);
    qmBGPic *p = pic(1);
    // Kept to tell by identity whether later scaling replaces the loaded image.
    qmBitmap *loaded = p->loaded.bitmap;

    // the same size again changes nothing
    ASSERT_EQ(code("ScaleBGPic", {N(1), N(40), N(20)}), 0);
    // At the loaded size the logical image is the loaded bitmap itself, not a duplicate.
    EXPECT_EQ(p->logical.bitmap, loaded);

    ASSERT_EQ(code("ScaleBGPic", {N(1), S("50%"), S("50%")}), 0);
    EXPECT_EQ(p->logical_width, 20);
    EXPECT_EQ(p->logical_height, 10);
    EXPECT_EQ(p->shown_width, 20);
    // Scaling makes a new logical image and leaves the loaded one as it was, in pixels and in
    // size.
    EXPECT_EQ(p->loaded.bitmap, loaded);
    EXPECT_EQ(p->loaded_width, 40);
    EXPECT_EQ(rgb_pixels(p->logical.bitmap, 20, 10), std::vector<uint32_t>(200, 0x00FF00));

    // The marker derives the height from the width: 40 x 20 is 2 to 1, so width 10 gives height 5.
    ASSERT_EQ(code("ScaleBGPic", {N(1), N(10), N(POS_KEEPASPRAT)}), 0);
    EXPECT_EQ(p->logical_height, 5);

    // beyond the maximum image size: the allocation error, and the old images stay
    qmBitmap *logical = p->logical.bitmap;
    EXPECT_EQ(code("ScaleBGPic", {N(1), N(30000), N(30000)}), ERR_BITMAP);
    EXPECT_EQ(p->logical.bitmap, logical);
    EXPECT_EQ(p->logical_width, 10);

    // With the marker on both sides there is no given side to derive the other from.
    EXPECT_EQ(code("ScaleBGPic", {N(1), N(POS_KEEPASPRAT), N(POS_KEEPASPRAT)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("ScaleBGPic", {N(1), S("x%"), N(3)}), ERR_PERCENTFORMAT);
}

TEST_F(Commands, ScaleBGPicRefusesShownAndSelectedPictures) {
    ASSERT_EQ(code("CreateBGPic", {N(1), N(8), N(8)}), 0);
    ASSERT_EQ(code("CreateBGPic", {N(2), N(8), N(8)}), 0);
    // Setting the field is enough to make picture 1 count as shown; no window is involved.
    display->bgpic = pic(1);
    EXPECT_EQ(code("ScaleBGPic", {N(1), N(4), N(4)}), ERR_SCALEBGPIC);
    // drawing into picture 2's pixels: it is the output device
    ASSERT_EQ(code("SelectBGPic", {N(2), N(SELMODE_NORMAL)}), 0);
    EXPECT_EQ(code("ScaleBGPic", {N(2), N(4), N(4)}), ERR_MODIFYABGPIC);
    EXPECT_EQ(code("FreeBGPic", {N(2)}), ERR_MODIFYABGPIC);
    ASSERT_EQ(code("EndSelect", {}), 0);
    // The same call succeeds once the selection ends, which also shows that the refused FreeBGPic
    // left picture 2 in place.
    EXPECT_EQ(code("ScaleBGPic", {N(2), N(4), N(4)}), 0);
}

TEST_F(Commands, SelectBGPicWithLayersAndEndSelect) {
    ASSERT_EQ(code("CreateBGPic", {N(1), N(8), N(8)}), 0);
    display->bgpic = pic(1);
    EXPECT_EQ(code("EndSelect", {}), ERR_WRONGUSAGE); // nothing selected
    EXPECT_EQ(code("SelectBGPic", {NIL}), ERR_NOLAYERS);
    display->layers_on = 1;
    // With Nil for the id, the picture shown on the current display is selected.
    ASSERT_EQ(code("SelectBGPic", {NIL}), 0);
    EXPECT_EQ(display->out_kind, OUTPUT_BGPIC);
    EXPECT_EQ(current_output_bgpic, pic(1));
    // Selecting again does not nest: the single EndSelect below returns output to the display, and
    // a second one is refused.
    EXPECT_EQ(code("SelectBGPic", {NIL}), 0); // already selected
    EXPECT_EQ(code("FreeBGPic", {N(1)}), ERR_MODIFYABGPIC);
    ASSERT_EQ(code("EndSelect", {}), 0);
    EXPECT_EQ(display->out_kind, OUTPUT_DISPLAY);
    EXPECT_EQ(code("EndSelect", {}), ERR_WRONGUSAGE);

    // a picture that another display shows cannot be selected with its layers
    ASSERT_EQ(code("CreateBGPic", {N(2), N(8), N(8)}), 0);
    displayarrayinfo other = {};
    other.bgpic = pic(2);
    display->next = &other;
    EXPECT_EQ(code("SelectBGPic", {N(2)}), ERR_SELECTBGPIC);
    // The record lives on this test's stack, so it has to leave the display chain before the
    // function returns and TearDown runs.
    display->next = nullptr;
}

TEST_F(Commands, FreeBGPicOfTheShownPictureIsDeferred) {
    ASSERT_EQ(code("CreateBGPic", {N(1), N(4), N(4)}), 0);
    ASSERT_EQ(code("CreateBGPic", {N(2), N(4), N(4)}), 0);
    // The pointer is taken now because the id finds nothing after FreeBGPic, while the record
    // stays alive as long as the display shows it.
    qmBGPic *shown = pic(1);
    display->bgpic = shown;
    ASSERT_EQ(code("FreeBGPic", {N(1)}), 0);
    EXPECT_EQ(pic(1), nullptr);
    EXPECT_EQ(code("FreeBGPic", {N(1)}), ERR_FINDBGPIC);
    EXPECT_EQ(shown->pending_free, 1);
    // showing another picture lets the freed one go
    ASSERT_EQ(code("DisplayBGPic", {N(2)}), 0);
    EXPECT_EQ(display->bgpic, pic(2));
    // Picture 2 being the head with no successor proves that the freed picture left the list;
    // shown must not be read from here on.
    EXPECT_EQ(bgpic_list, pic(2));
    EXPECT_EQ(bgpic_list->next, nullptr);
}

TEST_F(Commands, ArgumentCounts) {
    EXPECT_EQ(code("CreateBGPic", {N(1), N(2)}), ERR_MISSINGPARAMTR);
    EXPECT_EQ(code("FreeBGPic", {}), ERR_MISSINGPARAMTR);
    // Picture 1 does not exist here, yet the error is about the count: the number of arguments is
    // checked before the picture is looked up.
    EXPECT_EQ(code("CopyBGPic", {N(1), N(2), N(3)}), ERR_TOOMANYARGS);
}

} // namespace
} // namespace bgpic_test
