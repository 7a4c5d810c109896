// Brush effects, pixels, pens, palettes and derived brushes: the command table's order, the common
// frame's error order, and pixels compared with values computed here from the operations' formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "brush_test_util.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "libs/brush/brush_commands.h"
#include "objects/brush.h"
#include "objects/palette.h"
#include "runtime/attributes.h"
#include "runtime/command.h"

using namespace qmh;

namespace {

// Runs brush commands through the script engine and then looks straight into the resulting brush
// records, so a test sees both error codes and stored pixels. Commands with plain arguments go
// through the inherited call and command helpers; table arguments and table results need a small
// assembly program, which with_array and table_of build as text and run. SetUp opens the brush
// library before any script runs, and TearDown frees brushes and palettes, because the brush list,
// the palettes and the hooks outlive a single test.
struct BrushFx : ::testing::Test, BrushScripts {
    void SetUp() override {
        runtime_attrs.quiet = 1;
        ASSERT_EQ(open_brush_library(e.state()), 0);
    }
    void TearDown() override {
        free_all_brushes(e.state());
        palettes_free_all(e.state());
        // The hooks are global: without this reset the palette lookup installed by
        // make_palette_brush would still answer in the next test.
        brush_hooks = {};
    }
    // name(args..., {elements}, post...) with the table's elements from index 0
    Result with_array(const std::string &name, const std::vector<std::string> &pre,
                      const std::vector<double> &elements, const std::vector<std::string> &post = {}) {
        // The function sits in r0 and its arguments follow without gaps: pre from r1, then the
        // table, then post. For pre {5}, three elements and post {2, 2} that is r1 = 5, r2 =
        // table, r3 = r4 = 2, so n ends at 4.
        std::string s = ".function main\nGLOBAL_GET r0, \"" + lower(name) + "\"\n";
        int n = 0;
        for (const std::string &a : pre)
            s += "LOADCONST r" + std::to_string(++n) + ", " + a + "\n";
        // The table's register is fixed here, after pre and before post, and is reused by every
        // INDEX_SET below while n moves on.
        const std::string t = "r" + std::to_string(++n);
        s += "TABLE_NEW " + t + ", 0, 0\n";
        // The cast to int64_t writes whole numbers: 0xFF0000 becomes 16711680 rather than
        // 16711680.000000, and words above the signed 32-bit range such as 0x80FF0000 stay
        // positive. Fractions would be cut off.
        for (size_t i = 0; i < elements.size(); ++i)
            s += "INDEX_SET " + t + ", " + std::to_string(i) + ", " + std::to_string(int64_t(elements[i])) +
                 "\n";
        for (const std::string &a : post)
            s += "LOADCONST r" + std::to_string(++n) + ", " + a + "\n";
        // Operand counts are one higher than the number of values: n + 1 passes n arguments, and 3
        // asks for and returns two results.
        s += "CALL r0, " + std::to_string(n + 1) + ", 3\nRETURN r0, 3, 0\n.end\n";
        return e.run(s);
    }
    // The first count elements of the table that name(args) returns.
    Result table_of(const std::string &name, const std::vector<std::string> &args, int count) {
        std::string s = ".function main\nGLOBAL_GET r0, \"" + lower(name) + "\"\n";
        int n = 0;
        for (const std::string &a : args)
            s += "LOADCONST r" + std::to_string(++n) + ", " + a + "\n";
        // One result is kept (2 means one), so the returned table replaces the function in r0 and
        // the argument registers are free again.
        s += "CALL r0, " + std::to_string(n + 1) + ", 2\n";
        // The elements are copied to r1, r2 and so on because RETURN hands back a run of
        // neighbouring registers. Table indices start at 0, registers at 1, so element 0 lands in
        // r1 and becomes values[0] of the result.
        for (int i = 0; i < count; ++i)
            s += "INDEX_GET r" + std::to_string(i + 1) + ", r0, " + std::to_string(i) + "\n";
        s += "RETURN r1, " + std::to_string(count + 1) + ", 0\n.end\n";
        return e.run(s);
    }
    // Commands are fetched as globals under lower-case names, while the tests spell them as in the
    // command table.
    static std::string lower(std::string s) {
        for (char &c : s)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    void make_palette_brush(int id, int width, int height) {
        // The hook has to be in place before CreateBrush runs, since palette -1000 is resolved
        // through it. The brush then has 16 usable pens and every pixel holds pen 3.
        brush_hooks.palette_lookup = four_bit_palette;
        ASSERT_TRUE(command("CreateBrush",
                            {std::to_string(id), std::to_string(width), std::to_string(height)},
                            {{"palette", "-1000"}, {"fillpen", "3"}})
                        .ok());
    }
};

TEST_F(BrushFx, TableHoldsTheSeventySixCommandsInOrder) {
    const char *expected[] = {"CreateBrush",
                              "DisplayBrush",
                              "DisplayBrushPart",
                              "ScaleBrush",
                              "FreeBrush",
                              "TintBrush",
                              "ReplaceColors",
                              "InvertBrush",
                              "FlipBrush",
                              "MixBrush",
                              "BrushToGray",
                              "RotateBrush",
                              "GetBrushLink",
                              "SelectBrush",
                              "CopyBrush",
                              "SetBrushTransparency",
                              "LoadBrush",
                              "SelectMask",
                              "SetMaskMode",
                              "SaveBrush",
                              "SelectAlphaChannel",
                              "SetAlphaIntensity",
                              "DeleteAlphaChannel",
                              "CropBrush",
                              "InvertMask",
                              "InvertAlphaChannel",
                              "FloodFill",
                              "DeleteMask",
                              "BeginDoubleBuffer",
                              "EndDoubleBuffer",
                              "Flip",
                              "ConvertToBrush",
                              "GrabDesktop",
                              "TransformBrush",
                              "TrimBrush",
                              "RasterizeBrush",
                              "BlurBrush",
                              "EmbossBrush",
                              "EdgeBrush",
                              "SharpenBrush",
                              "SolarizeBrush",
                              "GammaBrush",
                              "ContrastBrush",
                              "ModulateBrush",
                              "SepiaToneBrush",
                              "CharcoalBrush",
                              "SwirlBrush",
                              "PixelateBrush",
                              "BrushToMonochrome",
                              "ChangeBrushTransparency",
                              "CreateShadowBrush",
                              "CreateBorderBrush",
                              "WaterRippleBrush",
                              "OilPaintBrush",
                              "BrushToRGBArray",
                              "RGBArrayToBrush",
                              "PerspectiveDistortBrush",
                              "ArcDistortBrush",
                              "PolarDistortBrush",
                              "BarrelDistortBrush",
                              "CreateGradientBrush",
                              "CreateTexturedBrush",
                              "ReadBrushPixel",
                              "WriteBrushPixel",
                              "QuantizeBrush",
                              "ReduceAlphaChannel",
                              "IsBrushEmpty",
                              "RemapBrush",
                              "RemoveBrushPalette",
                              "SetBrushPen",
                              "GetBrushPen",
                              "SetBrushDepth",
                              "SetBrushTransparentPen",
                              "SetBrushPalette",
                              "BrushToPenArray",
                              "PenArrayToBrush"};
    int n = 0;
    for (const qmCommandEntry *c = brush_commands; c->name; ++c, ++n) {
        // Stops before expected is read past its end if the table grows; a table that became
        // shorter is caught by the count after the loop.
        ASSERT_LT(n, 76);
        EXPECT_STREQ(c->name, expected[n]);
        EXPECT_NE(c->func, nullptr);
    }
    EXPECT_EQ(n, 76);
}

TEST_F(BrushFx, CommonFrameRefusals) {
    make_gradient(1, 4, 4);
    // Each state is written directly into the record and undone before the next one, so each
    // refusal has a single cause.
    brush(1)->kind = BRUSHKIND_VECTOR;
    EXPECT_EQ(call("InvertBrush", {N(1)}).code, ERR_BRUSHTYPE);
    brush(1)->kind = BRUSHKIND_RASTER;
    brush(1)->hardware = 1;
    EXPECT_EQ(call("InvertBrush", {N(1)}).code, ERR_HWBRUSH);
    brush(1)->hardware = 0;
    brush(1)->locked = 1;
    EXPECT_EQ(call("InvertBrush", {N(1)}).code, ERR_LOCKEDOBJ);
    brush(1)->locked = 0;
    make_palette_brush(2, 4, 4);
    // BlurBrush refuses a palette brush outright, whereas InvertBrush accepts one and works on its
    // palette.
    EXPECT_EQ(call("BlurBrush", {N(2)}).code, ERR_NOPALETTEIMAGE);
    EXPECT_EQ(call("InvertBrush", {N(9)}).code, ERR_FINDBRUSH);
    // The failed lookup leaves the missing id as the error's number, here 9.
    EXPECT_EQ(get_error_number(), 9);
    // argument errors come before the lookup
    EXPECT_EQ(call("BlurBrush", {N(9), N(-1)}).code, ERR_WRONGUSAGE);
    // No brush 9 exists, so a lookup made first would give ERR_FINDBRUSH instead of
    // ERR_WRONGUSAGE.
    EXPECT_EQ(call("ContrastBrush", {N(9), N(1), N(0)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("ModulateBrush", {N(9), N(1), N(-1), N(1)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("ChangeBrushTransparency", {N(9), N(5)}).code, ERR_WRONGUSAGE);
}

TEST_F(BrushFx, ColourEffectsOnRgbAndPaletteBrushes) {
    make_gradient(1, 5, 3);
    ASSERT_TRUE(call("InvertBrush", {N(1)}).ok());
    std::vector<uint32_t> px = rgb_of(brush(1));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(px[y * 5 + x], ~gradient_colour(x, y) & 0xFFFFFF);
    // a level of 100 percent is level 255: a plain fill
    ASSERT_TRUE(call("TintBrush", {N(1), N(0x336699), S("100%")}).ok());
    EXPECT_EQ(rgb_of(brush(1)), std::vector<uint32_t>(15, 0x336699));

    make_palette_brush(2, 2, 2);
    ASSERT_TRUE(call("InvertBrush", {N(2)}).ok());
    // Inverting a palette brush rewrites the colours of its 16 pens and nothing above them: pen 3
    // goes from 0x333333 to 0xCCCCCC, while entry 16 keeps 0xFF111110.
    for (int i = 0; i < 256; ++i) {
        const uint32_t before = 0xFF000000u | uint32_t(i * 0x111111);
        if (i < 16)
            EXPECT_EQ(brush(2)->palette[i] & 0xFFFFFF, ~before & 0xFFFFFF) << i;
        else
            EXPECT_EQ(brush(2)->palette[i], before) << i;
    }
    // The pens in the plane stay at 3; the picture changes through the palette alone.
    EXPECT_EQ(plane_bytes(brush(2)->chunky), std::vector<int>(4, 3));
}

TEST_F(BrushFx, ReplaceColorsChainsAndChecksItsTable) {
    ASSERT_TRUE(call("CreateBrush", {N(1), N(3), N(1), N(0xFF0000)}).ok());
    // The third pixel gets a colour that no pair names, to show that unmatched pixels are left as
    // they are.
    fill_bitmap_rect(brush(1)->bitmap, 2, 0, 1, 1, 0x123456);
    // The elements are read as pairs of old and new colour, and a later pair sees the result of an
    // earlier one: red turns green by the first pair, then blue by the second.
    const Result r = with_array("ReplaceColors", {"1"}, {0xFF0000, 0x00FF00, 0x00FF00, 0x0000FF});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(rgb_of(brush(1)), (std::vector<uint32_t>{0x0000FF, 0x0000FF, 0x123456}));
    // A single element is half a pair and is refused, while the empty table below is accepted and
    // has nothing to replace.
    EXPECT_EQ(with_array("ReplaceColors", {"1"}, {0x0000FF}).code, ERR_WRONGUSAGE);
    EXPECT_TRUE(with_array("ReplaceColors", {"1"}, {}).ok());
    // A number in place of the table gets the table-expected error rather than the general usage
    // error.
    EXPECT_EQ(call("ReplaceColors", {N(1), N(3)}).code, ERR_TABEXPECTED);
    make_palette_brush(2, 2, 2);
    EXPECT_EQ(with_array("ReplaceColors", {"2"}, {1, 2}).code, ERR_NOPALETTEIMAGE);
}

TEST_F(BrushFx, PixelateTransparencyAndRasterize) {
    make_gradient(1, 6, 4);
    // Alpha is compared too: a block size of 1 must leave the complete words unchanged.
    const std::vector<uint32_t> before = argb_of(brush(1));
    ASSERT_TRUE(call("PixelateBrush", {N(1), N(1)}).ok());
    EXPECT_EQ(argb_of(brush(1)), before);
    // On this 6 x 4 picture a block of 5 fits the width but not the height, and is refused.
    EXPECT_EQ(call("PixelateBrush", {N(1), N(5)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("PixelateBrush", {N(1), N(0)}).code, ERR_WRONGUSAGE);

    ASSERT_TRUE(command("CreateBrush", {"2", "3", "2"}, {{"alphachannel", "1"}}).ok());
    // Half-transparent everywhere, so the conversion to a mask has to decide between visible and
    // invisible. The steps below run in sequence on the same brush, each starting from the
    // transparency the previous one left.
    fill_plane_rect(brush(2)->alpha, 0, 0, 3, 2, 128);
    ASSERT_TRUE(call("ChangeBrushTransparency", {N(2), N(28)}).ok());
    EXPECT_EQ(brush(2)->alpha, nullptr);
    // The alpha channel has been turned into a mask, and a level of 128 came out as an invisible
    // bit in all 6 pixels.
    EXPECT_EQ(mask_bits(brush(2)), std::vector<int>(6, 0));
    ASSERT_TRUE(call("ChangeBrushTransparency", {N(2), N(30)}).ok());
    // Going from mask to alpha channel, a cleared mask bit becomes alpha 0.
    EXPECT_EQ(plane_bytes(brush(2)->alpha), std::vector<int>(6, 0));
    ASSERT_TRUE(call("ChangeBrushTransparency", {N(2), N(-1)}).ok());
    EXPECT_EQ(brush(2)->alpha, nullptr);
    ASSERT_TRUE(call("ChangeBrushTransparency", {N(2), N(30)}).ok());
    // With no transparency left by the -1 call, the new alpha channel starts fully opaque, in
    // contrast to the zeros carried over from the mask above.
    EXPECT_EQ(plane_bytes(brush(2)->alpha), std::vector<int>(6, 255));

    // A raster brush has nothing to rasterize and is refused. Once the kind is set to vector the
    // command succeeds, and the refusal after it shows that the success turned the brush back into
    // a raster one.
    EXPECT_EQ(call("RasterizeBrush", {N(1)}).code, ERR_WRONGUSAGE);
    brush(1)->kind = BRUSHKIND_VECTOR;
    EXPECT_TRUE(call("RasterizeBrush", {N(1)}).ok());
    EXPECT_EQ(call("RasterizeBrush", {N(1)}).code, ERR_WRONGUSAGE);
}

TEST_F(BrushFx, MixBrushBlendsAtTheLevelAndReportsTheBlend) {
    ASSERT_TRUE(call("CreateBrush", {N(1), N(4), N(4), N(0x000000)}).ok());
    // The second brush is smaller than the first, so the blend covers its 2 x 3 area from the top
    // left corner and leaves the remaining pixels black. At level 255 the white replaces the black
    // completely.
    ASSERT_TRUE(call("CreateBrush", {N(2), N(2), N(3), N(0xFFFFFF)}).ok());
    ASSERT_TRUE(call("MixBrush", {N(1), N(2), N(255)}).ok());
    const std::vector<uint32_t> px = rgb_of(brush(1));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(px[y * 4 + x], x < 2 && y < 3 ? 0xFFFFFFu : 0u) << x << "," << y;
    EXPECT_EQ(call("MixBrush", {N(1), N(7), N(255)}).code, ERR_FINDBRUSH);
    // The second brush goes through the hardware check as well, not just the one being changed.
    // The flag is put back afterwards because the brush really lives in memory.
    brush(2)->hardware = 1;
    EXPECT_EQ(call("MixBrush", {N(1), N(2), N(255)}).code, ERR_HWBRUSH);
    brush(2)->hardware = 0;
}

TEST_F(BrushFx, RotateAndTransformSizesAndRefusals) {
    make_gradient(1, 30, 20);
    ASSERT_TRUE(call("RotateBrush", {N(1), N(90)}).ok());
    EXPECT_EQ(brush(1)->width, 20);
    EXPECT_EQ(brush(1)->height, 30);
    // At 45 degrees both sides of the bounding box are 100 and 50 times 1 / sqrt(2) added up,
    // about 106.07. Less 0.5 that is 105.57, which rounds up to 106.
    make_gradient(2, 100, 50);
    ASSERT_TRUE(call("RotateBrush", {N(2), N(45)}).ok());
    // ceil(extent - 0.5) of 150 / sqrt(2)
    EXPECT_EQ(brush(2)->width, 106);
    EXPECT_EQ(brush(2)->height, 106);
    make_gradient(3, 10, 10);
    // The pointer is kept to prove that none of the refused calls below replaces the picture.
    qmBitmap *old = brush(3)->bitmap;
    const double nan = std::nan("");
    // Values that are zero, not finite or singular are usage errors; the singular matrix has 1 * 4
    // - 2 * 2 = 0. The last two rows are valid in form but too large: a 10 x 10 picture enlarged
    // 5000 times would be 50000 pixels a side.
    struct Case {
        const char *name;
        std::vector<Value> args;
        int code;
    } cases[] = {
        {"RotateBrush", {N(3), N(10), N(0)}, ERR_WRONGUSAGE},
        {"RotateBrush", {N(3), N(nan)}, ERR_WRONGUSAGE},
        {"RotateBrush", {N(3), N(10), N(INFINITY)}, ERR_WRONGUSAGE},
        {"TransformBrush", {N(3), N(0), N(1), N(1), N(1)}, ERR_WRONGUSAGE},
        {"TransformBrush", {N(3), N(1), N(2), N(2), N(4)}, ERR_WRONGUSAGE}, // singular
        {"TransformBrush", {N(3), N(1), N(nan), N(0), N(1)}, ERR_WRONGUSAGE},
        // beyond the largest image: the allocation error, computed before any allocation
        {"RotateBrush", {N(3), N(0), N(5000), N(5000)}, ERR_BITMAP},
        {"TransformBrush", {N(3), N(1e9), N(0), N(0), N(1)}, ERR_BITMAP},
    };
    for (const Case &c : cases) {
        // The braced argument lists have their length fixed in the source, so every argument count
        // needs its own call. The last branch assumes five arguments; a case with another count
        // needs a branch of its own.
        Result r;
        if (c.args.size() == 2)
            r = call(c.name, {c.args[0], c.args[1]});
        else if (c.args.size() == 3)
            r = call(c.name, {c.args[0], c.args[1], c.args[2]});
        else if (c.args.size() == 4)
            r = call(c.name, {c.args[0], c.args[1], c.args[2], c.args[3]});
        else
            r = call(c.name, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]});
        EXPECT_EQ(r.code, c.code) << c.name << " " << c.args.size();
    }
    EXPECT_EQ(brush(3)->bitmap, old);
    EXPECT_EQ(brush(3)->width, 10);
    // mirror by a matrix: x goes to -x
    ASSERT_TRUE(call("TransformBrush", {N(3), N(-1), N(0), N(0), N(1)}).ok());
    // The matrix sends the columns to negative positions, and the result is shifted back to start
    // at 0: column 0 now shows what was column 9, and the width stays 10.
    const std::vector<uint32_t> px = rgb_of(brush(3));
    ASSERT_EQ(brush(3)->width, 10);
    for (int x = 0; x < 10; ++x)
        EXPECT_EQ(px[x], gradient_colour(9 - x, 0)) << x;
}

TEST_F(BrushFx, DistortionsKeepOrReshapeThePicture) {
    make_gradient(1, 8, 6);
    const std::vector<uint32_t> before = rgb_of(brush(1));
    // unchanged corners: one more pixel on each side, black and invisible there
    ASSERT_TRUE(call("PerspectiveDistortBrush", {N(1), N(0), N(0), N(8), N(0), N(8), N(6), N(0), N(6)}).ok());
    // The corners are given clockwise from the top left, as edges of the picture (8 and 6) and not
    // as its last pixels (7 and 5).
    ASSERT_EQ(brush(1)->width, 10);
    ASSERT_EQ(brush(1)->height, 8);
    std::vector<uint32_t> px = rgb_of(brush(1));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) {
            // The original picture sits one pixel in from the top left, so pixel (1, 1) of the
            // result is pixel (0, 0) of the gradient.
            const bool border = x == 0 || y == 0 || x == 9 || y == 7;
            EXPECT_EQ(px[y * 10 + x], border ? 0u : gradient_colour(x - 1, y - 1)) << x << "," << y;
        }
    make_gradient(2, 7, 5);
    ASSERT_TRUE(call("BarrelDistortBrush", {N(2), N(0), N(0), N(0), N(1)}).ok());
    // Coefficients of 0, 0, 0 and 1 distort nothing, so neither the size nor any pixel may change.
    EXPECT_EQ(brush(2)->width, 7);
    EXPECT_EQ(brush(2)->height, 5);
    px = rgb_of(brush(2));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_EQ(px[y * 7 + x], gradient_colour(x, y)) << x << "," << y;
    (void)before;
    make_gradient(3, 5, 5);
    qmBitmap *old = brush(3)->bitmap;
    EXPECT_EQ(call("ArcDistortBrush", {N(3), N(0)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("PolarDistortBrush", {N(3), N(1e9)}).code, ERR_WRONGUSAGE);
    // Both refusals come before the picture is touched; the accepted angle of 60 below installs a
    // new bitmap.
    EXPECT_EQ(brush(3)->bitmap, old);
    ASSERT_TRUE(call("ArcDistortBrush", {N(3), N(60)}).ok());
    EXPECT_NE(brush(3)->bitmap, old);
}

TEST_F(BrushFx, ShadowAndBorderBrushes) {
    make_gradient(1, 10, 10);
    EXPECT_EQ(call("CreateShadowBrush", {N(2), N(1), N(0), N(0.5)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("CreateBorderBrush", {N(1), N(1), N(0)}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(call("CreateShadowBrush", {N(2), N(1), N(0x102030), N(5)}).ok());
    // The blur size is added on every side: 10 + 2 * 5 = 20.
    EXPECT_EQ(brush(2)->width, 20);
    EXPECT_EQ(brush(2)->height, 20);
    EXPECT_NE(brush(2)->alpha, nullptr);
    // All 400 pixels have the shadow colour, including the transparent ones; the shape of the
    // shadow is carried by the alpha channel.
    EXPECT_EQ(rgb_of(brush(2)), std::vector<uint32_t>(400, 0x102030));
    // an opaque rectangle's border is the filled rectangle without alpha channel
    const Result r = call("CreateBorderBrush", {NIL, N(1), N(0xABCDEF), N(2)});
    ASSERT_TRUE(r.ok()) << r;
    // With a nil id the brush gets no number to look it up by. New brushes go to the end of the
    // list, so the last one is the border brush.
    qmBrush *b = brush_list;
    while (b->next)
        b = b->next;
    // A border of 2 on each side gives 10 + 2 * 2 = 14.
    EXPECT_EQ(b->width, 14);
    EXPECT_EQ(b->alpha, nullptr);
    EXPECT_EQ(b->mask, nullptr);
    // The size is refused as 10 + 2 * 40000 = 80010 pixels a side, with the allocation error
    // rather than the usage error.
    EXPECT_EQ(call("CreateShadowBrush", {N(3), N(1), N(0), N(40000)}).code, ERR_BITMAP);
}

TEST_F(BrushFx, RgbArraysBothWays) {
    ASSERT_TRUE(call("CreateBrush", {N(1), N(2), N(2), N(0x102030)}).ok());
    Result r = table_of("BrushToRGBArray", {"1"}, 4);
    ASSERT_TRUE(r.ok()) << r;
    // A brush without transparency reads as opaque, with 0xFF in the top byte. The second argument
    // of the next call leaves that byte out.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(r.values[i], N(0xFF102030u)) << i;
    r = table_of("BrushToRGBArray", {"1", "1"}, 4);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.values[0], N(0x102030));

    // one element short: 1448, and no brush of that id afterwards
    EXPECT_EQ(with_array("RGBArrayToBrush", {"5"}, {1, 2, 3}, {"2", "2"}).code, ERR_NOTENOUGHPIXELS);
    // The failed call must not leave a half-made brush behind.
    EXPECT_EQ(brush(5), nullptr);
    EXPECT_EQ(with_array("RGBArrayToBrush", {"5"}, {1}, {"0", "2"}).code, ERR_BADDIMENSIONS);
    ASSERT_TRUE(with_array("RGBArrayToBrush", {"5"}, {0x80FF0000, 0x00112233, 0xFF00FF00, 0x7F000000},
                           {"2", "2", "30"})
                    .ok());
    // Each word is split into colour and alpha, so 0x80FF0000 gives red with alpha 0x80. A pixel
    // with alpha 0 still keeps its colour 0x112233.
    EXPECT_EQ(rgb_of(brush(5)), (std::vector<uint32_t>{0xFF0000, 0x112233, 0x00FF00, 0}));
    EXPECT_EQ(plane_bytes(brush(5)->alpha), (std::vector<int>{0x80, 0, 0xFF, 0x7F}));
    ASSERT_TRUE(with_array("RGBArrayToBrush", {"6"}, {0, 0}, {"2", "1", "30"}).ok());
    // Both pixels have alpha 0, which makes the brush empty. Brush 5 has one such pixel too, but
    // its others are at least partly visible.
    EXPECT_EQ(call("IsBrushEmpty", {N(6)}).values[0], B(true));
    EXPECT_EQ(call("IsBrushEmpty", {N(5)}).values[0], B(false));
    // a huge size is refused before any table element is read
    EXPECT_EQ(with_array("RGBArrayToBrush", {"7"}, {1}, {"65536", "65536"}).code, ERR_BITMAP);
}

TEST_F(BrushFx, SinglePixelsReadAndWritten) {
    ASSERT_TRUE(command("CreateBrush", {"1", "3", "3", "0x445566"}, {{"mask", "1"}}).ok());
    Result r = call("ReadBrushPixel", {N(1), N(-1), N(0)});
    ASSERT_TRUE(r.ok());
    // Reading outside the picture is not an error: it succeeds with all 32 bits set as the colour
    // and -1 as the transparency.
    EXPECT_EQ(r.values[0], N(4294967295.0));
    EXPECT_EQ(r.values[1], N(-1));
    ASSERT_TRUE(call("WriteBrushPixel", {N(1), N(1), N(2), N(0xAA123456), N(0)}).ok());
    r = call("ReadBrushPixel", {N(1), N(1), N(2)});
    // The value comes back as a double, so it is converted before masking. Just the low 24 bits
    // are compared, because the colour was written with 0xAA in its top byte.
    EXPECT_EQ(uint32_t(r.values[0].n) & 0xFFFFFF, 0x123456u);
    EXPECT_EQ(r.values[1], N(0));
    ASSERT_TRUE(call("WriteBrushPixel", {N(1), N(1), N(2), N(0), N(255)}).ok());
    // On a brush with a mask the transparency is a bit: 255 was written and 1 is read back.
    EXPECT_EQ(call("ReadBrushPixel", {N(1), N(1), N(2)}).values[1], N(1));
    ASSERT_TRUE(command("CreateBrush", {"2", "2", "2"}, {{"alphachannel", "1"}}).ok());
    ASSERT_TRUE(call("WriteBrushPixel", {N(2), N(0), N(0), N(0), N(0)}).ok());
    EXPECT_EQ(call("ReadBrushPixel", {N(2), N(0), N(0)}).values[1], N(0));
    make_palette_brush(3, 2, 2);
    // A depth of 4 bits allows pens 0 to 15, so 16 is the first one refused.
    EXPECT_EQ(call("WriteBrushPixel", {N(3), N(0), N(0), N(16)}).code, ERR_PENRANGE);
    ASSERT_TRUE(call("WriteBrushPixel", {N(3), N(1), N(0), N(9)}).ok());
    r = call("ReadBrushPixel", {N(3), N(1), N(0)});
    // For a palette brush the first result is the pen itself, not the colour it stands for.
    EXPECT_EQ(r.values[0], N(9));
    EXPECT_EQ(r.values[1], N(0));
}

// Two colours from $FF0000, $FF0000, $F00000 and $0000FF: the median cut splits red at cell 15, and
// each box's colour is the count-weighted mean of its cells' centres (red cell x 8 + 4, green x 4 + 2,
// blue x 8 + 4) rounded by half the total. Every pixel reads back its box's colour, with and without
// dither, written back or as a palette, on every fast path of the pixel engine.
TEST_F(BrushFx, QuantizeBrushGivesTheMedianCutsColours) {
    // Adding half the total before the division rounds to the nearest integer. For the red channel
    // of the first box that is (252 * 2 + 244 + 1) / 3 = 249, or 0xF9.
    auto mean = [](std::vector<std::pair<int, int>> cells) { // (cell centre, count)
        int total = 0, sum = 0;
        for (const auto &[centre, count] : cells)
            total += count, sum += centre * count;
        return (sum + total / 2) / total;
    };
    const uint32_t reds = uint32_t(mean({{31 * 8 + 4, 2}, {30 * 8 + 4, 1}})) << 16 |
                          uint32_t(mean({{0 * 4 + 2, 3}})) << 8 | uint32_t(mean({{0 * 8 + 4, 3}}));
    const uint32_t blue = uint32_t(mean({{0 * 8 + 4, 1}})) << 16 | uint32_t(mean({{0 * 4 + 2, 1}})) << 8 |
                          uint32_t(mean({{31 * 8 + 4, 1}}));
    // A fixed number checks the helper itself, so that a mistake in mean cannot go unnoticed by
    // agreeing with the library.
    ASSERT_EQ(reds, 0xF90204u);
    for (const char *level : {"generic", "sse2", "avx2", "avx512"}) {
        // A level that cannot be set on this machine is skipped and does not fail the test.
        if (!gfx_set_fast_path_level(level)) continue;
        for (const char *dither : {"0", "1"})
            for (const char *palette : {"0", "1"}) {
                // The brush is made anew for each combination, since quantizing overwrites its
                // colours and may turn it into a palette brush.
                ASSERT_TRUE(call("CreateBrush", {N(1), N(2), N(2), N(0xFF0000)}).ok());
                fill_bitmap_rect(brush(1)->bitmap, 0, 1, 1, 1, 0xF00000);
                fill_bitmap_rect(brush(1)->bitmap, 1, 1, 1, 1, 0x0000FF);
                ASSERT_TRUE(command("QuantizeBrush", {"1"},
                                    {{"colors", "2"}, {"dither", dither}, {"palette", palette}})
                                .ok());
                std::vector<uint32_t> px;
                // With a palette the pixels are pens, so they are translated to colours before
                // comparing. The test therefore does not depend on which pen each box received.
                if (*palette == '1') {
                    for (int pen : plane_bytes(brush(1)->chunky))
                        px.push_back(brush(1)->palette[pen] & 0xFFFFFF);
                } else {
                    px = rgb_of(brush(1));
                }
                EXPECT_EQ(px, (std::vector<uint32_t>{reds, reds, reds, blue}))
                    << level << " dither " << dither << " palette " << palette;
            }
    }
    // The level applies to the whole process, so the fast paths are switched back on for the tests
    // that follow.
    gfx_set_fast_paths(true);
}

TEST_F(BrushFx, QuantizeRemapAndPens) {
    make_gradient(1, 8, 8);
    EXPECT_EQ(command("QuantizeBrush", {"1"}, {{"depth", "9"}}).code, ERR_DEPTHRANGE);
    EXPECT_EQ(command("QuantizeBrush", {"1"}, {{"colors", "300"}}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(command("QuantizeBrush", {"1"}, {{"colors", "4"}, {"palette", "1"}}).ok());
    EXPECT_NE(brush(1)->chunky, nullptr);
    EXPECT_EQ(brush(1)->bitmap, nullptr);
    // Four colours need two bits, and the pens replace the RGB bitmap instead of standing beside
    // it.
    EXPECT_EQ(brush(1)->depth, 2);
    for (int pen : plane_bytes(brush(1)->chunky))
        EXPECT_LT(pen, 4);

    // pens 0..5 without a palette: depth 3
    ASSERT_TRUE(with_array("PenArrayToBrush", {"2"}, {0, 1, 2, 3, 4, 5}, {"3", "2"}).ok());
    // The depth follows from the highest pen: 5 does not fit in two bits but fits in three.
    EXPECT_EQ(brush(2)->depth, 3);
    EXPECT_EQ(plane_bytes(brush(2)->chunky), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    Result r = table_of("BrushToPenArray", {"2"}, 6);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values[5], N(5));
    EXPECT_EQ(with_array("PenArrayToBrush", {"4"}, {0, 256}, {"2", "1"}).code, ERR_PENRANGE);
    // Pen 256 is past the largest pen of 255, and the refusal leaves no brush 4 behind.
    EXPECT_EQ(brush(4), nullptr);
    ASSERT_TRUE(call("SetBrushPen", {N(2), N(5), N(0xFF123456)}).ok());
    // The top byte given to SetBrushPen does not come back: 0xFF123456 is read as 0x123456.
    EXPECT_EQ(call("GetBrushPen", {N(2), N(5)}).values[0], N(0x123456));
    // The limit is the brush's own depth: at 3 bits the pens are 0 to 7.
    EXPECT_EQ(call("SetBrushPen", {N(2), N(8), N(0)}).code, ERR_PENRANGE);
    EXPECT_EQ(call("SetBrushDepth", {N(2), N(9)}).code, ERR_DEPTHRANGE);
    EXPECT_EQ(call("GetBrushPen", {N(1), N(0)}).code, 0);
    make_gradient(3, 2, 2);
    EXPECT_EQ(call("GetBrushPen", {N(3), N(0)}).code, ERR_NEEDPALETTEIMAGE);
    // the source table names another brush
    EXPECT_EQ(command("GetBrushPen", {"3", "5"}, {{"type", "3"}, {"id", "2"}}).values[0], N(0x123456));

    // onto a palette object: every pixel takes the nearest of its colours
    uint32_t colours[256] = {0x000000, 0xFFFFFF};
    qmidinfo pid = {7, nullptr};
    ASSERT_EQ(palette_create(colours, &pid, 1, -1, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_TRUE(call("CreateBrush", {N(5), N(2), N(1), N(0xF0F0F0)}).ok());
    // One light and one dark pixel, neither of them in the palette: 0xF0F0F0 is nearer to white
    // (pen 1) and 0x101010 to black (pen 0). Dithering is turned off below so that the nearest
    // colour alone decides.
    fill_bitmap_rect(brush(5)->bitmap, 1, 0, 1, 1, 0x101010);
    ASSERT_TRUE(command("RemapBrush", {"5", "7"}, {{"dither", "0"}}).ok());
    EXPECT_EQ(brush(5)->depth, 1);
    EXPECT_EQ(plane_bytes(brush(5)->chunky), (std::vector<int>{1, 0}));
    EXPECT_EQ(call("RemapBrush", {N(5), N(8)}).code, ERR_FINDPALETTE);
    ASSERT_TRUE(call("RemoveBrushPalette", {N(5)}).ok());
    // Removing the palette turns pens into their palette colours; the original 0xF0F0F0 and
    // 0x101010 do not return.
    EXPECT_EQ(rgb_of(brush(5)), (std::vector<uint32_t>{0xFFFFFF, 0}));
    EXPECT_EQ(call("RemoveBrushPalette", {N(5)}).code, ERR_NEEDPALETTEIMAGE);

    ASSERT_TRUE(command("CreateBrush", {"6", "2", "1"}, {{"alphachannel", "1"}}).ok());
    ASSERT_TRUE(call("ReduceAlphaChannel", {N(6), S("50%")}).ok());
    // Half of 255 is not a whole number, so the tolerance of 1 accepts either way of rounding.
    for (int a : plane_bytes(brush(6)->alpha))
        EXPECT_NEAR(a, 127, 1);
    EXPECT_EQ(call("ReduceAlphaChannel", {N(6), N(300)}).code, ERR_WRONGUSAGE);
    // Brush 3 was made without an alpha channel, so there is nothing to reduce.
    EXPECT_EQ(call("ReduceAlphaChannel", {N(3), N(3)}).code, ERR_WRONGUSAGE);
}

// ModulateBrush takes factors (1.0 unchanged), not percentages: the colour of one pixel through the HSL
// modulation with the factors as integer percentages, computed here.
uint32_t modulated(uint32_t rgb, double brightness, double saturation, double hue) {
    // Neutral factors skip the conversion altogether, because the truncation at the end could
    // otherwise lower a channel by one.
    if (brightness == 1 && saturation == 1 && hue == 1) return rgb;
    // Negative factors count as 0, and fractions of a percent are cut off: 1.5 becomes 150.
    const int pb = int(std::max(0.0, brightness) * 100), ps = int(std::max(0.0, saturation) * 100),
              ph = int(std::max(0.0, hue) * 100);
    const double r = (rgb >> 16 & 0xFF) * 0.00392156862745098, g = (rgb >> 8 & 0xFF) * 0.00392156862745098,
                 b = (rgb & 0xFF) * 0.00392156862745098;
    // For 0x336699 the channels are 0.2, 0.4 and 0.6, so the lightness is (0.6 + 0.2) / 2 = 0.4.
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b}), l = (mx + mn) / 2;
    double h = 0, sat = 0;
    if (mx != mn) {
        const double d = mx - mn;
        sat = l < 0.5 ? d / (mx + mn) : d / (2 - mx - mn);
        const double dr = (mx - r) / 6 + d / 2, dg = (mx - g) / 6 + d / 2, db = (mx - b) / 6 + d / 2;
        // The exact comparisons hold because mx is a copy of one of the channels. For 0x336699
        // blue is the largest, which gives 2/3 - 1/12, about 0.583, with a full turn being 1. The
        // two lines below bring results outside 0 to 1 back into range.
        h = mx == r ? (db - dg) / d : mx == g ? 1.0 / 3 + (dr - db) / d : 2.0 / 3 + (dg - dr) / d;
        if (h < 0) h += 1;
        if (h > 1) h -= 1;
    }
    auto wrap = [](double x) {
        while (x < 0)
            x += 1;
        while (x > 1)
            x -= 1;
        return x;
    };
    // A factor of 1 leaves the hue alone and 2 turns it by half the circle, as (200 * 0.01 - 1) *
    // 0.5 = 0.5.
    h = wrap(h + (ph * 0.01 - 1) * 0.5);
    sat *= ps * 0.01;
    const double lt = l * pb * 0.01;
    // Values are cut off, not rounded, and clamped first because a large brightness pushes the
    // lightness beyond 1.
    auto channel = [](double v) { return uint32_t(std::clamp(v * 255, 0.0, 255.0)); };
    // Without saturation the hue has no effect, so the lightness is repeated in all three
    // channels.
    if (sat == 0) return channel(lt) * 0x010101u;
    const double q = lt <= 0.5 ? lt * (1 + sat) : lt + sat - lt * sat, p = 2 * lt - q;
    // Turns a position on the colour circle into a channel level between p and q: rising in the
    // first sixth, q up to one half, falling until two thirds, then p. Red, green and blue read
    // the same curve a third of a turn apart.
    auto tohue = [&](double x) {
        x = wrap(x);
        if (6 * x < 1) return p + (q - p) * 6 * x;
        if (2 * x < 1) return q;
        if (3 * x < 2) return p + (q - p) * (2.0 / 3 - x) * 6;
        return p;
    };
    return channel(tohue(h + 1.0 / 3)) << 16 | channel(tohue(h)) << 8 | channel(tohue(h - 1.0 / 3));
}

TEST_F(BrushFx, ModulateBrushTakesFactors) {
    // After the neutral case each factor is varied while the other two stay at 1; the last case
    // moves all three far out of the usual range, which exercises the clamping and the hue wrap.
    const double cases[][3] = {{1, 1, 1}, {0.5, 1, 1}, {1.5, 1, 1},    {1, 0, 1},
                               {1, 2, 1}, {1, 1, 2},   {100, 100, 100}};
    for (const auto &c : cases) {
        ASSERT_TRUE(call("CreateBrush", {N(1), N(3), N(2), N(0x336699)}).ok());
        ASSERT_TRUE(call("ModulateBrush", {N(1), N(c[0]), N(c[1]), N(c[2])}).ok());
        EXPECT_EQ(rgb_of(brush(1)), std::vector<uint32_t>(6, modulated(0x336699, c[0], c[1], c[2])))
            << c[0] << ", " << c[1] << ", " << c[2];
    }
    // the factors of the reference, not percentages: 1.0 leaves the colour, 100 does not
    EXPECT_EQ(modulated(0x336699, 1, 1, 1), 0x336699u);
    // Checks the helper, not the command: if it treated 100 as unchanged, the comparisons above
    // could not tell factors from percentages.
    EXPECT_NE(modulated(0x336699, 100, 100, 100), 0x336699u);
}

} // namespace
