// The brush library as scripts use it: creating with its option checks, copying, scaling, cropping,
// trimming, transparency, flood fills, converting, and frees that wait for the layers showing a brush.
// Pixels are read back with read_bitmap_argb and compared with values computed here.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "brush_test_util.h"
#include "display/positions.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "harness/harness.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "libs/brush/brush_commands.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/services.h"

using namespace qmh;

namespace {

// The brush list and the hooks are globals that outlive one test's fixture, so each test starts
// from what the TearDown before it left: an empty list and default hooks.
struct BrushLib : ::testing::Test, BrushScripts {
    void SetUp() override {
        runtime_attrs.quiet = 1;
        ASSERT_EQ(open_brush_library(e.state()), 0);
    }
    // Tests that install a palette hook do not take it out themselves. Resetting brush_hooks here
    // keeps four_bit_palette from reaching the next test.
    void TearDown() override {
        free_all_brushes(e.state());
        brush_hooks = {};
    }
};

TEST_F(BrushLib, CreateBrushRefusesBadSizesAndOptionMixes) {
    // The rows with palette -1000 rely on this hook. It gives a depth of 4, so pens run from 0 to
    // 15 and 16 is the first one out of range.
    brush_hooks.palette_lookup = four_bit_palette;
    // The arguments are id, width and height as strings, and the table holds the options. Among
    // the size rows, 40000 x 1 is refused although it has few pixels, so one long side is enough.
    // 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits and look harmless. The same kind of
    // refusal has its own code for a palette brush, ERR_ALLOCCHUNKY.
    struct Case {
        std::vector<std::string> args;
        Options table;
        int code;
    } cases[] = {
        {{"1", "0", "10"}, {}, ERR_BADDIMENSIONS},
        {{"1", "10", "-1"}, {}, ERR_BADDIMENSIONS},
        {{"1", "4", "4"}, {{"alphachannel", "1"}, {"mask", "1"}}, ERR_WRONGUSAGE},
        {{"1", "4", "4"}, {{"palette", "-1000"}, {"mask", "1"}}, ERR_WRONGUSAGE},
        {{"1", "4", "4"}, {{"transparentpen", "1"}}, ERR_WRONGUSAGE},
        {{"1", "4", "4"}, {{"palette", "-1000"}, {"fillpen", "16"}}, ERR_PENRANGE},
        {{"1", "4", "4"}, {{"palette", "-1000"}, {"transparentpen", "16"}}, ERR_PENRANGE},
        // one maximum image size, with the product taken in 64 bits
        {{"1", "40000", "1"}, {}, ERR_BITMAP},
        {{"1", "65536", "65536"}, {}, ERR_BITMAP},
        {{"1", "20000", "20000"}, {{"palette", "-1000"}}, ERR_ALLOCCHUNKY},
    };
    for (const Case &c : cases)
        EXPECT_EQ(command("CreateBrush", c.args, c.table).code, c.code) << c.args[1] << "x" << c.args[2];
    // A refused creation must not leave a half-made record in the list.
    EXPECT_EQ(brush_list, nullptr);
}

TEST_F(BrushLib, CreateBrushFillsPixelsAndPlanes) {
    // With nil as the id the command picks the identity itself and returns it, so the result is a
    // handle value and not a number.
    const Result r = command("CreateBrush", {"nil", "5", "3", "0xFF8040"}, {{"mask", "1"}});
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(r.values[0].kind, Value::Other);
    // The list was empty, so its head is the new brush. It has no number to look it up by.
    qmBrush *b = brush_list;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->header.id.handle, b);
    // A mask asked for without naming a transparent colour leaves this value in the field, not
    // BRUSH_NOCOLOR.
    EXPECT_EQ(b->transparent_colour, 0xAFC0DEu);
    EXPECT_EQ(b->depth, 32);
    // The top byte is masked off here and in the later colour checks, so they do not depend on
    // what the bitmap stores there.
    for (uint32_t p : argb_of(b))
        EXPECT_EQ(p & 0xFFFFFF, 0xFF8040u);
    // A new mask starts with every pixel visible: 5 x 3 gives 15 ones.
    EXPECT_EQ(mask_bits(b), std::vector<int>(15, 1));

    // The clear option starts the alpha plane at 0. Without it a new plane holds 255, as the
    // invert and flood fill tests show.
    ASSERT_TRUE(command("CreateBrush", {"2", "2", "2"}, {{"alphachannel", "1"}, {"clear", "1"}}).ok());
    EXPECT_EQ(plane_bytes(brush(2)->alpha), std::vector<int>(4, 0));

    brush_hooks.palette_lookup = four_bit_palette;
    ASSERT_TRUE(command("CreateBrush", {"3", "2", "2"}, {{"palette", "-1000"}, {"fillpen", "15"}}).ok());
    EXPECT_EQ(brush(3)->depth, 4);
    EXPECT_EQ(brush(3)->transparent_colour, BRUSH_NOCOLOR);
    // Pen 15 is the highest a depth of 4 allows, and it fills the 2 x 2 plane.
    EXPECT_EQ(plane_bytes(brush(3)->chunky), std::vector<int>(4, 15));
}

TEST_F(BrushLib, LookupsFreesAndCopies) {
    EXPECT_EQ(call("FreeBrush", {N(7)}).code, ERR_FINDBRUSH);
    // The failed lookup also records the id it was looking for, here 7.
    EXPECT_EQ(get_error_number(), 7);
    make_gradient(1, 6, 4);
    EXPECT_EQ(call("CopyBrush", {N(1), N(1)}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(call("CopyBrush", {N(1), N(2)}).ok());
    EXPECT_EQ(argb_of(brush(2)), argb_of(brush(1)));
    // Equal pixels in a different bitmap show that the copy owns its images, so changing or
    // freeing one brush cannot touch the other.
    EXPECT_NE(brush(2)->bitmap, brush(1)->bitmap);
    // copying over an existing id replaces it
    ASSERT_TRUE(call("CopyBrush", {N(2), N(1)}).ok());
    EXPECT_EQ(count_brushes(), 2);
    EXPECT_TRUE(call("FreeBrush", {N(1)}).ok());
    EXPECT_EQ(count_brushes(), 1);
    // without a display there is no monitor to grab
    EXPECT_EQ(call("GrabDesktop", {N(3)}).code, ERR_GETMONITORINFO);
}

TEST_F(BrushLib, ScaleBrushKeepsSameSizeHalvesByPercentAndSurvivesFailure) {
    make_gradient(1, 8, 6);
    const std::vector<uint32_t> before = argb_of(brush(1));
    // Kept for pointer comparison: an unchanged address shows that neither the same-size call nor
    // the failed one replaced the bitmap. It is not used after the real scale below.
    qmBitmap *old = brush(1)->bitmap;
    ASSERT_TRUE(call("ScaleBrush", {N(1), N(8), N(6)}).ok());
    EXPECT_EQ(brush(1)->bitmap, old);
    // too large: the command's allocation error, and the old images stay
    EXPECT_EQ(call("ScaleBrush", {N(1), N(40000), N(2)}).code, ERR_BITMAP);
    EXPECT_EQ(brush(1)->bitmap, old);
    EXPECT_EQ(argb_of(brush(1)), before);
    ASSERT_TRUE(call("ScaleBrush", {N(1), S("50%"), S("50%")}).ok());
    ASSERT_EQ(brush(1)->width, 4);
    ASSERT_EQ(brush(1)->height, 3);
    // nearest sampling at ratio 2 reads source column 2k of row 2j
    const std::vector<uint32_t> after = argb_of(brush(1));
    // For example, x = 3, y = 2 is entry 11 of the result and must hold the colour from column 6,
    // row 4 of the 8 x 6 source.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(after[y * 4 + x] & 0xFFFFFF, gradient_colour(2 * x, 2 * y)) << x << "," << y;
    EXPECT_EQ(call("ScaleBrush", {N(1), N(0), N(3)}).code, ERR_BADDIMENSIONS);
}

TEST_F(BrushLib, CropBrushCentreAndRangeErrors) {
    make_gradient(1, 100, 100);
    EXPECT_EQ(call("CropBrush", {N(1), N(0), N(0), N(0), N(5)}).code, ERR_BADDIMENSIONS);
    // Columns run from 0 to 99, so 100 is the first start outside. A negative start has its own
    // error code.
    EXPECT_EQ(call("CropBrush", {N(1), N(100), N(0), N(5), N(5)}).code, ERR_COORDSRANGE);
    EXPECT_EQ(call("CropBrush", {N(1), N(-1), N(0), N(5), N(5)}).code, ERR_NEGCOORDS);
    // The refused crops above left the brush at 100 x 100, so the centred corner is (100 - 10) / 2
    // = 45 on both axes.
    ASSERT_TRUE(call("CropBrush", {N(1), N(POS_CENTER), N(POS_CENTER), N(10), N(10)}).ok());
    ASSERT_EQ(brush(1)->width, 10);
    const std::vector<uint32_t> px = argb_of(brush(1));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            ASSERT_EQ(px[y * 10 + x] & 0xFFFFFF, gradient_colour(45 + x, 45 + y));
    // a size past the edge is cut to what is left
    ASSERT_TRUE(call("CropBrush", {N(1), N(8), N(7), N(50), N(50)}).ok());
    // The brush is 10 x 10 by now: from column 8 two columns are left, and from row 7 three rows.
    EXPECT_EQ(brush(1)->width, 2);
    EXPECT_EQ(brush(1)->height, 3);
}

TEST_F(BrushLib, TrimBrushToTheVisibleBox) {
    ASSERT_TRUE(command("CreateBrush", {"1", "6", "5"}, {{"alphachannel", "1"}, {"clear", "1"}}).ok());
    // With alpha 0 everywhere there is no visible box to trim to, so the command reports an error
    // and does not make an empty brush.
    EXPECT_EQ(call("TrimBrush", {N(1)}).code, ERR_TRANSBRUSH);
    // Makes a box 3 wide and 2 high visible, with its corner at column 2, row 1.
    fill_plane_rect(brush(1)->alpha, 2, 1, 3, 2, 200);
    Result r = call("TrimBrush", {N(1)});
    ASSERT_TRUE(r.ok()) << r;
    // The two results are the columns cut from the left and the rows cut from the top, which lets
    // a script keep the picture in place.
    EXPECT_EQ(r.values[0], N(2));
    EXPECT_EQ(r.values[1], N(1));
    EXPECT_EQ(brush(1)->width, 3);
    EXPECT_EQ(brush(1)->height, 2);
    EXPECT_EQ(plane_bytes(brush(1)->alpha), std::vector<int>(6, 200));

    // A brush without a mask or alpha channel is visible throughout, so trimming succeeds, cuts
    // nothing and returns 0, 0.
    ASSERT_TRUE(call("CreateBrush", {N(2), N(4), N(4)}).ok());
    r = call("TrimBrush", {N(2)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.values[0], N(0));
    EXPECT_EQ(r.values[1], N(0));
    EXPECT_EQ(brush(2)->width, 4);
}

TEST_F(BrushLib, TransparencyMasksAndPlanes) {
    ASSERT_TRUE(command("CreateBrush", {"1", "4", "2", "0x00FF00"}, {{"alphachannel", "1"}}).ok());
    fill_bitmap_rect(brush(1)->bitmap, 1, 0, 2, 1, 0x123456);
    // Choosing a transparent colour swaps the alpha channel for a mask. The mask is 0 where a
    // pixel has that colour, here columns 1 and 2 of row 0.
    ASSERT_TRUE(call("SetBrushTransparency", {N(1), N(0x123456)}).ok());
    EXPECT_EQ(brush(1)->alpha, nullptr);
    EXPECT_EQ(mask_bits(brush(1)), (std::vector<int>{1, 0, 0, 1, 1, 1, 1, 1}));
    ASSERT_TRUE(call("InvertMask", {N(1)}).ok());
    EXPECT_EQ(mask_bits(brush(1)), (std::vector<int>{0, 1, 1, 0, 0, 0, 0, 0}));
    // A colour of -1 means no transparency: the mask goes, and the invert commands then have no
    // plane to work on and refuse.
    ASSERT_TRUE(call("SetBrushTransparency", {N(1), N(-1)}).ok());
    EXPECT_EQ(brush(1)->mask, nullptr);
    EXPECT_EQ(brush(1)->transparent_colour, BRUSH_NOCOLOR);
    EXPECT_EQ(call("InvertMask", {N(1)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("InvertAlphaChannel", {N(1)}).code, ERR_WRONGUSAGE);

    ASSERT_TRUE(command("CreateBrush", {"2", "2", "1"}, {{"alphachannel", "1"}}).ok());
    // Each value becomes 255 minus itself, so the new plane of 255 turns into 0.
    ASSERT_TRUE(call("InvertAlphaChannel", {N(2)}).ok());
    EXPECT_EQ(plane_bytes(brush(2)->alpha), std::vector<int>(2, 0));
    ASSERT_TRUE(call("DeleteAlphaChannel", {N(2)}).ok());
    EXPECT_EQ(brush(2)->alpha, nullptr);
    // no colour takes the alpha channel away too
    ASSERT_TRUE(command("CreateBrush", {"4", "2", "1"}, {{"alphachannel", "1"}}).ok());
    ASSERT_TRUE(call("SetBrushTransparency", {N(4), N(-1)}).ok());
    EXPECT_EQ(brush(4)->alpha, nullptr);
    EXPECT_EQ(brush(4)->mask, nullptr);

    brush_hooks.palette_lookup = four_bit_palette;
    ASSERT_TRUE(command("CreateBrush", {"3", "2", "2"}, {{"palette", "-1000"}}).ok());
    EXPECT_EQ(call("SetBrushTransparency", {N(3), N(-1)}).code, ERR_NOPALETTEIMAGE);
}

// Two regions split by a black column at x = 4, with one blue pixel inside the left one: the seed
// fill stops at the blue pixel (another value), the boundary fill paints over it (not the border).
TEST_F(BrushLib, FloodFillSeedAndBoundaryModes) {
    // A border of -1 selects the seed fill, and a colour there selects the boundary fill with that
    // colour as the border.
    struct Case {
        const char *what;
        double border;
        uint32_t blue_after;
    } cases[] = {
        {"seed", -1, 0x0000FF},
        {"boundary", 0x000000, 0xFF0000},
    };
    for (const Case &c : cases) {
        // Creating id 1 again replaces the brush of the previous case, so both modes start from
        // the same white picture.
        ASSERT_TRUE(call("CreateBrush", {N(1), N(9), N(6), N(0xFFFFFF)}).ok());
        fill_bitmap_rect(brush(1)->bitmap, 4, 0, 1, 6, 0x000000);
        fill_bitmap_rect(brush(1)->bitmap, 1, 1, 1, 1, 0x0000FF);
        // The seed is the bottom left pixel, away from the blue one at 1, 1, so the fill has to
        // spread through the region to reach it.
        ASSERT_TRUE(call("FloodFill", {N(1), N(0), N(5), N(c.border), N(0xFF0000)}).ok()) << c.what;
        const std::vector<uint32_t> px = argb_of(brush(1));
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 9; ++x) {
                uint32_t want = x < 4 ? 0xFF0000u : x == 4 ? 0u : 0xFFFFFFu;
                if (x == 1 && y == 1) want = c.blue_after;
                ASSERT_EQ(px[y * 9 + x] & 0xFFFFFF, want) << c.what << " at " << x << "," << y;
            }
    }
    // a seed already of the fill colour changes nothing
    const std::vector<uint32_t> before = argb_of(brush(1));
    // The brush is the one left by the last case, whose left region is already red, so 0, 0 has
    // the fill colour.
    ASSERT_TRUE(call("FloodFill", {N(1), N(0), N(0), N(-1), N(0xFF0000)}).ok());
    EXPECT_EQ(argb_of(brush(1)), before);
    EXPECT_EQ(call("FloodFill", {N(1), N(9), N(0), N(-1), N(0)}).code, ERR_COORDSRANGE);
    EXPECT_EQ(call("FloodFill", {N(1), N(-2), N(0), N(-1), N(0)}).code, ERR_NEGCOORDS);
    // This brush was made without an alpha channel, so there is no plane to fill.
    EXPECT_EQ(command("FloodFill", {"1", "0", "0", "-1", "0"}, {{"alphachannel", "1"}}).code, ERR_WRONGUSAGE);
}

TEST_F(BrushLib, FloodFillIntoTheAlphaChannelFromTheColours) {
    ASSERT_TRUE(command("CreateBrush", {"1", "5", "2", "0xFFFFFF"}, {{"alphachannel", "1"}}).ok());
    // The black column splits the colours while the alpha plane stays 255 throughout. If the
    // region were searched in the alpha plane, the fill would cover all ten values and not just
    // columns 3 and 4.
    fill_bitmap_rect(brush(1)->bitmap, 2, 0, 1, 2, 0x000000);
    const std::vector<uint32_t> colours = argb_of(brush(1));
    ASSERT_TRUE(
        command("FloodFill", {"1", "4", "1", "-1", "7"}, {{"alphachannel", "1"}, {"colorsource", "1"}}).ok());
    EXPECT_EQ(plane_bytes(brush(1)->alpha), (std::vector<int>{255, 255, 255, 7, 7, 255, 255, 255, 7, 7}));
    EXPECT_EQ(argb_of(brush(1)), colours);
    // Alpha values end at 255, so 256 is the first one refused.
    EXPECT_EQ(command("FloodFill", {"1", "0", "0", "-1", "256"}, {{"alphachannel", "1"}}).code, ERR_PENRANGE);
}

TEST_F(BrushLib, ConvertingABrush) {
    make_gradient(1, 3, 3);
    EXPECT_EQ(call("ConvertToBrush", {N(OBJ_BRUSH), N(1), N(1)}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(call("ConvertToBrush", {N(OBJ_BRUSH), N(1), N(2)}).ok());
    EXPECT_EQ(argb_of(brush(2)), argb_of(brush(1)));
    // GetBrushLink takes the new id first, then the type and the source id, while ConvertToBrush
    // takes type, source and then the new id.
    EXPECT_EQ(call("GetBrushLink", {N(3), N(OBJ_BRUSH), N(9)}).code, ERR_FINDBRUSH);
    EXPECT_EQ(call("ConvertToBrush", {N(77), N(1), N(3)}).code, ERR_WRONGUSAGE);

    // a background picture: its pixels at its own size, its depth and transparent pen
    qmidinfo pic_id = {5, nullptr};
    qmBGPic *pic = nullptr;
    ASSERT_EQ(bgpic_create_filled(&pic_id, 7, 2, 0x445566, nullptr, 0, -1, nullptr, 0, &pic), 0);
    const Result r = call("GetBrushLink", {NIL, N(OBJ_BGPIC), N(5)});
    ASSERT_TRUE(r.ok()) << r;
    // The picture's brush has an automatic id and is added at the end of the list, so the walk
    // goes to the last record.
    qmBrush *b = brush_list;
    while (b->next)
        b = b->next;
    EXPECT_EQ(b->width, 7);
    EXPECT_EQ(b->height, 2);
    EXPECT_EQ(b->depth, 24);
    EXPECT_EQ(argb_of(b).size(), 14u);
    for (uint32_t p : argb_of(b))
        EXPECT_EQ(p & 0xFFFFFF, 0x445566u);
    // TearDown frees brushes only, so the picture made here has to be freed by the test.
    bgpics_free_all(nullptr);
}

// A layer that names a brush: freeing the brush keeps the record for the layer; changing it gives
// the layer a private copy first.
TEST_F(BrushLib, LayersKeepWhatTheyShow) {
    LayerStub stub(1);
    make_gradient(1, 4, 4);
    qmBrush *shown = brush(1);
    // The change itself triggers the copy: the layer names brush 1, so its old look is saved
    // before the mask is added.
    ASSERT_TRUE(call("SetBrushTransparency", {N(1), N(gradient_colour(0, 0))}).ok());
    // the layer shows a pending copy without the mask, the brush itself has it
    qmBrush *copy = static_cast<qmBrush *>(stub.layer.source.handle);
    ASSERT_NE(copy, shown);
    EXPECT_TRUE(copy->pending_free);
    EXPECT_EQ(copy->mask, nullptr);
    EXPECT_NE(shown->mask, nullptr);
    ASSERT_TRUE(call("SetBrushTransparency", {N(1), N(-1)}).ok());
    // The layer already points at its private copy and no longer at brush 1, so the second change
    // has nothing to protect.
    EXPECT_EQ(count_brushes(), 2); // no second copy

    // Points the layer back at brush 1 by id, which leaves the earlier copy without a user until
    // the purge.
    stub.layer.source = {1, nullptr};
    ASSERT_TRUE(call("FreeBrush", {N(1)}).ok());
    EXPECT_EQ(call("FreeBrush", {N(1)}).code, ERR_FINDBRUSH);
    // Freeing rewrites the layer's source from the id to the record's handle, so id 1 can be used
    // again without the layer picking up the new brush.
    EXPECT_EQ(stub.layer.source.handle, shown);
    EXPECT_EQ(stub.layer.source.id, 0);
    // the layer still draws the freed record
    qmRenderSource src = {};
    ASSERT_EQ(render_lookups.find_brush(e.state(), OBJ_BRUSH, &stub.layer.source, 0, 2, &src), 0);
    EXPECT_EQ(src.images.bitmap, shown->bitmap);
    // The same lookup with 0 in place of 2 does not accept the freed record.
    EXPECT_EQ(render_lookups.find_brush(e.state(), OBJ_BRUSH, &stub.layer.source, 0, 0, &src), ERR_FINDARRAY);
    ASSERT_TRUE(call("CreateBrush", {N(1), N(2), N(2)}).ok());
    // The freed record, the unused copy and the new brush 1.
    EXPECT_EQ(count_brushes(), 3);
    objects_purge_freed(e.state(), PURGE_BRUSHES);
    EXPECT_EQ(count_brushes(), 2); // the copy no layer names any more
    stub.remove();
    objects_purge_freed(e.state(), PURGE_BRUSHES);
    // With the layer gone nothing names the freed record, so this purge drops it and only the new
    // brush 1 remains.
    EXPECT_EQ(count_brushes(), 1);
    EXPECT_EQ(brush_list, brush(1));
}

} // namespace
