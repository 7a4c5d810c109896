// The palette library's object commands and settings: creation and its option checks, cycling and
// copying pens (with huge counts), standard palettes, gradients from the renderer's formula, colour
// effects and the settings' ranges.
#include <cmath>

#include "imageops/imageops.h"
#include "palette/palette_fixture.h"

namespace palette_test {
namespace {

using PaletteCommands = PaletteLib;

// Runs palette commands by name and reads the palette objects and drawing globals directly to
// check what they did. The tests build their objects under small number ids, make the accepted
// calls and then try refused ones, often from a table of cases with the error code each must give.
// Steps within a test build on one another, so an id made early is used further down and
// reordering changes what later checks see. pens_of copies the first n colours whatever the depth,
// so n may go past the palette's pens but not past its colour array.
std::vector<uint32_t> pens_of(const qmPalette *p, int n) {
    return std::vector<uint32_t>(p->colours, p->colours + n);
}

TEST_F(PaletteCommands, CreatePaletteFromTablesAndStandardPalettes) {
    ASSERT_EQ(code("CreatePalette", {N(1), N(PALETTE_MONOCHROME)}), 0);
    EXPECT_EQ(palette(1)->depth, 1);
    EXPECT_EQ(pens_of(palette(1), 2), (std::vector<uint32_t>{0, 0xFFFFFF}));
    // One listed colour at depth 2 fills pen 0; the other three of the four pens must come out
    // black, not with default colours.
    ASSERT_EQ(code("CreatePalette", {N(2), L({N(0xFF0000)}), T({{"depth", N(2)}})}), 0);
    EXPECT_EQ(pens_of(palette(2), 4), (std::vector<uint32_t>{0xFF0000, 0, 0, 0}));
    EXPECT_EQ(palette(2)->transparent_pen, -1);
    // defaults: depth 8, the default palette
    ASSERT_EQ(code("CreatePalette", {N(3)}), 0);
    uint32_t def[256];
    int depth = 0;
    ASSERT_TRUE(standard_palette(PALETTE_DEFAULT, def, &depth));
    EXPECT_EQ(palette(3)->depth, 8);
    EXPECT_EQ(pens_of(palette(3), 256), std::vector<uint32_t>(def, def + 256));
    // an automatic id hands out the handle; a number id replaces the old palette
    Result r = call("CreatePalette", {NIL, N(PALETTE_GRAY4)});
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(r.values.size(), 1u);
    EXPECT_EQ(r.values[0].type, QM_TLIGHTUSERDATA);
    ASSERT_EQ(code("CreatePalette", {N(1), N(PALETTE_GRAY4)}), 0);
    EXPECT_EQ(palette(1)->depth, 2);
    // Ids 1, 2 and 3 and the automatic one make four; the replaced palette 1 must not be counted
    // twice.
    EXPECT_EQ(count_objects_of_type(OBJ_PALETTE), 4);

    // Each case breaks one rule at its nearest edge: depth 2 has pens 0 to 3, so 4 is the first
    // one refused, and the monochrome standard has depth 1, so pen 2 is already too high. Id 5
    // must stay unused throughout, which shows that a refused creation leaves no half-made palette
    // behind.
    struct Case {
        const char *what;
        std::vector<PalArg> args;
        int code;
    } refusals[] = {
        {"depth 9", {N(5), NIL, T({{"depth", N(9)}})}, ERR_DEPTHRANGE},
        {"depth 0", {N(5), NIL, T({{"depth", N(0)}})}, ERR_DEPTHRANGE},
        {"pen past the depth", {N(5), NIL, T({{"depth", N(2)}, {"transparentpen", N(4)}})}, ERR_PENRANGE},
        {"pen past the standard's depth",
         {N(5), N(PALETTE_MONOCHROME), T({{"transparentpen", N(2)}})},
         ERR_PENRANGE},
        {"cycle not a table", {N(5), NIL, T({{"cycle", N(1)}})}, ERR_TABEXPECTED2},
        {"cycle pen", {N(5), NIL, T({{"depth", N(2)}, {"cycle", L({T({{"high", N(4)}})})}})}, ERR_PENRANGE},
        {"colour not a number", {N(5), L({S("red")})}, ERR_NUMCALLBACK},
        {"unknown standard", {N(5), N(-984)}, ERR_UNKNOWNPALETTE},
    };
    for (const Case &c : refusals) {
        r = call("CreatePalette", c.args);
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(palette(5), nullptr) << c.what;
    }
    // For a wrong option type the message argument is the option's name.
    EXPECT_EQ(call("CreatePalette", {N(5), NIL, T({{"cycle", N(1)}})}).message, "cycle");
    EXPECT_EQ(code("FreePalette", {N(5)}), ERR_FINDPALETTE);
    ASSERT_EQ(code("FreePalette", {N(2)}), 0);
    EXPECT_EQ(palette(2), nullptr);
}

TEST_F(PaletteCommands, NewerCommandsNeedANewerApplet) {
    set_applet_version(8, 9);
    // The picture is made while the old version is set, so that the refused ExtractPalette below
    // has a real source and only the version can be the reason; the same source then works at 9.0.
    ASSERT_EQ(code("CreateBGPic", {N(1), N(2), N(2), T({{"palette", N(PALETTE_GRAY4)}})}), 0);
    EXPECT_EQ(code("CreatePalette", {N(1)}), ERR_OLDAPPLET);
    EXPECT_EQ(code("LoadPalette", {N(1), S("x.iff")}), ERR_OLDAPPLET);
    EXPECT_EQ(code("ExtractPalette", {N(1), N(OBJ_BGPIC), N(1)}), ERR_OLDAPPLET);
    set_applet_version(9, 0);
    EXPECT_EQ(code("CreatePalette", {N(1)}), 0);
    EXPECT_EQ(code("ExtractPalette", {N(2), N(OBJ_BGPIC), N(1)}), 0);
    // The version is set outside this test's objects, so it is cleared here to keep it from
    // deciding what later commands may do.
    clear_applet_version();
}

TEST_F(PaletteCommands, CyclePaletteRotatesTheRange) {
    const uint32_t A = 0xA, B = 0xB, C = 0xC, D = 0xD, E = 0xE;
    // Cycling changes the palette in place, so every case starts from a fresh one. The ASSERT
    // inside the lambda leaves only the lambda, not the test.
    auto make = [&] { ASSERT_EQ(code("CreatePalette", {N(1), L({N(A), N(B), N(C), N(D), N(E)})}), 0); };
    // With a below b each colour moves up one pen per step and the last wraps to the first; with a
    // above b it moves down. Only the count modulo the range length matters: 2^31 + 1 over four
    // pens is one step, and 9e15 + 2 is two, as 9e15 divides by four. Both counts are below 2^53,
    // so a double holds them exactly.
    struct Case {
        int a, b;
        double count;
        std::vector<uint32_t> want;
    } cases[] = {
        {0, 3, 1, {D, A, B, C, E}},
        {3, 0, 1, {B, C, D, A, E}},
        {0, 3, 2, {C, D, A, B, E}},
        {1, 4, 5, {A, E, B, C, D}}, // five steps over four pens: one
        {0, 3, 0, {A, B, C, D, E}},
        // a count of 2^31 and more: the same colours as count modulo the range, at once
        {0, 3, 2147483648.0 + 1, {D, A, B, C, E}},
        {3, 0, 9e15 + 2, {C, D, A, B, E}},
    };
    for (const Case &c : cases) {
        make();
        ASSERT_EQ(code("CyclePalette", {N(1), N(c.a), N(c.b), N(c.count)}), 0) << c.a << " " << c.b;
        EXPECT_EQ(pens_of(palette(1), 5), c.want) << c.a << " " << c.b << " " << c.count;
    }
    make();
    EXPECT_EQ(code("CyclePalette", {N(1), N(0), N(3)}), 0); // count 1 by default
    EXPECT_EQ(pens_of(palette(1), 5), (std::vector<uint32_t>{D, A, B, C, E}));
    // A range of a single pen is refused as wrong usage rather than accepted as a rotation without
    // effect.
    EXPECT_EQ(code("CyclePalette", {N(1), N(2), N(2)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("CyclePalette", {N(1), N(-1), N(2)}), ERR_PENRANGE);
    EXPECT_EQ(code("CyclePalette", {N(1), N(0), N(256)}), ERR_PENRANGE);
    ASSERT_EQ(code("CreatePalette", {N(2), N(PALETTE_GRAY4)}), 0);
    EXPECT_EQ(code("CyclePalette", {N(2), N(0), N(4)}), ERR_PENRANGE); // beyond 2^depth
    EXPECT_EQ(code("CyclePalette", {N(9), N(0), N(1)}), ERR_FINDPALETTE);
}

TEST_F(PaletteCommands, CopyPensChecksBothRangesIn64Bits) {
    ASSERT_EQ(code("CreatePalette", {N(1), N((PALETTE_GRAY4 + 6))}), 0);
    ASSERT_EQ(code("CreatePalette", {N(2), N((PALETTE_GRAY4 + 2))}), 0);
    const std::vector<uint32_t> before = pens_of(palette(2), 16);
    // The target has 16 pens, so 8 + 10 = 18 is too far, and 250 + 7 = 257 passes the source's
    // 256. In 32 bits 1 + 4294967295 would wrap to 0 and 2147483647 + 2 would turn negative, and
    // both would look like ranges that fit.
    struct Case {
        const char *what;
        double first, count, target;
        int code;
    } refusals[] = {
        {"past the target's pens", 0, 10, 8, ERR_PENRANGE},
        {"past the source's pens", 250, 7, 0, ERR_PENRANGE},
        {"negative first pen", -1, 2, 0, ERR_PENRANGE},
        {"negative target pen", 0, 2, -1, ERR_PENRANGE},
        {"negative count", 0, -1, 0, ERR_WRONGUSAGE},
        // sums that wrap in 32 bits must not pass
        {"huge count", 1, 4294967295.0, 0, ERR_PENRANGE},
        {"huge pen", 2147483647.0, 2, 0, ERR_PENRANGE},
    };
    for (const Case &c : refusals) {
        EXPECT_EQ(code("CopyPens", {N(1), N(2), N(c.first), N(c.count), N(c.target)}), c.code) << c.what;
        EXPECT_EQ(pens_of(palette(2), 16), before) << c.what;
    }
    // A count of zero succeeds even with target pen 99, far past the 16 pens.
    EXPECT_EQ(code("CopyPens", {N(1), N(2), N(3), N(0), N(99)}), 0);
    // 13 + 3 = 16 just fits. The source is a grey ramp in which pen 200 is 0xC8C8C8, so pens 13 to
    // 15 receive 0xC8, 0xC9 and 0xCA greys.
    ASSERT_EQ(code("CopyPens", {N(1), N(2), N(200), N(3), N(13)}), 0);
    EXPECT_EQ(pens_of(palette(2), 16)[13], 0xC8C8C8u);
    EXPECT_EQ(pens_of(palette(2), 16)[15], 0xCACACAu);
    ASSERT_EQ(code("CopyPens", {N(1), N(2), N(5), N(2)}), 0); // target pen defaults to the first
    EXPECT_EQ(pens_of(palette(2), 16)[5], 0x050505u);
    EXPECT_EQ(code("CopyPens", {N(1), N(9), N(0), N(1)}), ERR_FINDPALETTE);
}

TEST_F(PaletteCommands, StandardGradientAndBestPen) {
    ASSERT_EQ(code("CreatePalette", {N(1), N(PALETTE_DEFAULT)}), 0);
    ASSERT_EQ(code("SetPalettePen", {N(1), N(200), N(0x123456)}), 0);
    ASSERT_EQ(code("SetStandardPalette", {N(1), N(PALETTE_GRAY4)}), 0);
    EXPECT_EQ(palette(1)->depth, 2);
    EXPECT_EQ(pens_of(palette(1), 4), (std::vector<uint32_t>{0, 0x555555, 0xAAAAAA, 0xFFFFFF}));
    // The standard palette brings its own depth and writes its four pens; a colour beyond them
    // keeps its earlier value.
    EXPECT_EQ(palette(1)->colours[200], 0x123456u);
    EXPECT_EQ(code("SetStandardPalette", {N(1), N(-1)}), ERR_UNKNOWNPALETTE);

    // pens 0 .. 2^depth - 1 from the linear renderer at angle 90 over a row of 2^depth pixels
    for (int depth : {1, 4, 8}) {
        // The empty list starts all pens at black. With NIL the default palette would be there
        // instead, and the check beyond the pens could not expect 0.
        ASSERT_EQ(code("CreatePalette", {N(2), L({}), T({{"depth", N(depth)}})}), 0);
        // The first colour carries a top byte that the expected value c0 lacks: it must not reach
        // the pens.
        ASSERT_EQ(code("SetGradientPalette", {N(2), N(0xFF102030), N(0x20F0A0)}), 0);
        const int w = 1 << depth;
        const uint32_t c0 = 0x102030, c1 = 0x20F0A0;
        for (int x = 0; x < w; x++) {
            // Samples at pixel centres: t is (x + 0.5) / w in 16.16 fixed point and wgt the same
            // in 256ths. At depth 1 the weights are 64 and 192, so pen 0 becomes 0x14544C and
            // neither end colour appears pure. At depth 8 pen 0 has weight 0 and is exactly c0,
            // while pen 255 has weight 255 and stops just short of c1.
            const int64_t t = int64_t(std::trunc((double(x) * 65536 + 32768) * w / (double(w) * w)));
            const int64_t wgt = (t * 256) >> 16;
            uint32_t want = 0;
            for (int s : {16, 8, 0})
                want |= uint32_t(((256 - wgt) * (c0 >> s & 255) + wgt * (c1 >> s & 255)) >> 8) << s;
            EXPECT_EQ(palette(2)->colours[x], want) << depth << " pen " << x;
        }
        // At depth 8 the next pen would be 256, past the end of the colours.
        if (w < 256) {
            EXPECT_EQ(palette(2)->colours[w], 0u) << "beyond the pens";
        }
    }

    ASSERT_EQ(code("CreatePalette",
                   {N(3), L({N(0x000000), N(0xFF0000), N(0x00FF00), N(0xFF0000)}), T({{"depth", N(2)}})}),
              0);
    // at(0) throws when the command returned nothing, so a failed call ends the test instead of
    // reading a missing value.
    auto best = [&](double colour) { return call("GetBestPen", {N(3), N(colour)}).values.at(0).n; };
    EXPECT_EQ(best(0xFF0000), 1);   // the first exact match
    EXPECT_EQ(best(0x80F00000), 1); // the top byte does not count
    EXPECT_EQ(best(0x10E010), 2);   // nearest
    EXPECT_EQ(best(0x000001), 0);
}

TEST_F(PaletteCommands, ColourEffectsChangeOnlyTheUsedPens) {
    ASSERT_EQ(code("CreatePalette",
                   {N(1), L({N(0x000000), N(0x204060), N(0xFFFFFF), N(0x808080)}), T({{"depth", N(1)}})}),
              0);
    // Written directly, so that the check does not depend on what creation does with listed
    // colours past the depth.
    palette(1)->colours[2] = 0x204060; // beyond 2^depth: untouched
    ASSERT_EQ(code("InvertPalette", {N(1)}), 0);
    // Each channel becomes 255 minus itself: 0x20, 0x40, 0x60 turn into 0xDF, 0xBF, 0x9F.
    EXPECT_EQ(pens_of(palette(1), 3), (std::vector<uint32_t>{0xFFFFFF, 0xDFBF9F, 0x204060}));
    ASSERT_EQ(code("TintPalette", {N(1), N(0x000000), S("100%")}), 0);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(palette(1)->colours[i] >> 24, 0u) << "top byte stays 0";
    EXPECT_EQ(code("TintPalette", {N(1), N(0), S("150%")}), ERR_PERCENTFORMAT);
    EXPECT_EQ(code("ContrastPalette", {N(1), N(1), N(0)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("ModulatePalette", {N(1), N(100), N(-1), N(100)}), ERR_WRONGUSAGE);
    for (const char *name : {"PaletteToGray", "InvertPalette"})
        EXPECT_EQ(code(name, {N(7)}), ERR_FINDPALETTE) << name;
    EXPECT_EQ(code("GammaPalette", {N(1), N(1), N(1), N(1)}), 0);
    EXPECT_EQ(code("SolarizePalette", {N(1), N(128)}), 0);
}

TEST_F(PaletteCommands, SettingsAndTheirRanges) {
    // The order matters: a refused value follows an accepted one for the same setting, and the
    // globals read after the loop must still hold the accepted one, such as 255 for the threshold
    // after 256 was refused.
    struct Case {
        const char *name;
        double value;
        int code;
    } cases[] = {
        {"SetPaletteMode", 0, 0},
        {"SetPaletteMode", 2, ERR_WRONGUSAGE},
        {"SetDitherMode", 1, 0},
        {"SetDitherMode", -1, ERR_WRONGUSAGE},
        {"SetTransparentThreshold", 255, 0},
        {"SetTransparentThreshold", 256, ERR_WRONGUSAGE},
        {"SetDrawPen", 255, 0},
        {"SetDrawPen", 256, ERR_PENRANGE},
        {"SetShadowPen", -1, ERR_PENRANGE},
        {"SetBorderPen", 7, 0},
        {"SetBulletPen", 300, ERR_PENRANGE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(code(c.name, {N(c.value)}), c.code) << c.name << " " << c.value;
    EXPECT_EQ(draw_globals.palette_mode, 0);
    EXPECT_EQ(gfx_dither_mode, 1);
    EXPECT_EQ(gfx_transparent_threshold, 255);
    EXPECT_EQ(draw_globals.draw_pen, 255);
    int seen[4] = {-1, -1, -1, -1};
    static int *record = nullptr;
    // The hook's lambda captures nothing and reaches the array through this static pointer. It is
    // assigned apart from its definition because a static is initialised only once, while seen is
    // a new array on each run.
    record = seen;
    palette_text_pen_hook = [](int kind, int pen) { record[kind] = pen; };
    ASSERT_EQ(code("SetDrawPen", {N(3)}), 0);
    ASSERT_EQ(code("SetBulletPen", {N(4)}), 0);
    // Taken out before seen goes out of scope; a later pen change would otherwise write into a
    // dead array.
    palette_text_pen_hook = nullptr;
    EXPECT_EQ(seen[0], 3);
    EXPECT_EQ(seen[3], 4);
    // These globals outlive the test body, so they are set back by hand.
    gfx_dither_mode = 0;
    gfx_transparent_threshold = 128;
    draw_globals.draw_pen = 1;
}

TEST_F(PaletteCommands, ExtractAndCopy) {
    ASSERT_EQ(
        code("CreateBGPic", {N(1), N(2), N(2), T({{"palette", N(PALETTE_CGA)}, {"transparentpen", N(3)}})}),
        0);
    ASSERT_EQ(code("ExtractPalette", {N(1), N(OBJ_BGPIC), N(1)}), 0);
    EXPECT_EQ(palette(1)->depth, 4);
    EXPECT_EQ(palette(1)->transparent_pen, 3);
    EXPECT_EQ(palette(1)->colours[12], 0xAA5500u);
    // The palette option takes the id of a palette object here, not a standard palette's constant;
    // depth and transparent pen must survive the way from picture to palette to brush and back.
    ASSERT_EQ(code("CreateBrush", {N(1), N(2), N(2), T({{"palette", N(1)}})}), 0);
    ASSERT_EQ(code("ExtractPalette", {N(2), N(OBJ_BRUSH), N(1)}), 0);
    EXPECT_EQ(palette(2)->depth, 4);
    EXPECT_EQ(palette(2)->transparent_pen, 3);
    // Made without a palette, this brush exists but has no pens to extract, which gives a
    // different error from the missing brush 9.
    ASSERT_EQ(code("CreateBrush", {N(2), N(2), N(2)}), 0);
    EXPECT_EQ(code("ExtractPalette", {N(3), N(OBJ_BRUSH), N(2)}), ERR_NEEDPALETTEIMAGE);
    EXPECT_EQ(code("ExtractPalette", {N(3), N(OBJ_DISPLAY), N(1)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("ExtractPalette", {N(3), N(OBJ_BRUSH), N(9)}), ERR_FINDBRUSH);
    EXPECT_EQ(palette(3), nullptr);
    EXPECT_EQ(code("CopyPalette", {N(1), N(1)}), ERR_WRONGUSAGE);
    ASSERT_EQ(code("CopyPalette", {N(1), N(3)}), 0);
    // Compares all 256 colours although the depth is 4, so the copy must also carry those beyond
    // the 16 pens.
    EXPECT_EQ(pens_of(palette(3), 256), pens_of(palette(1), 256));
}

} // namespace
} // namespace palette_test
