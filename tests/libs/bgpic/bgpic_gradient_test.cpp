// Gradient and textured pictures: the colour-stop table, the style mapping, and a linear gradient
// saved as PNG and read back with an outside tool, compared with the rows the gradient formula gives.
#include "bgpic_fixture.h"

#include <cstdio>

#include "engine/errcodes.h"

namespace bgpic_test {
namespace {

// The colour table has to sit inside the options table, so with_colours builds its call by hand on
// the VM stack; the other calls go through code().
struct Gradients : Fixture {
    // CreateGradientBGPic(1, LINEAR, black, white, 8, 8, 0, {colors = colours})
    int with_colours(const Table &colours) {
        qmVmState *L = e.state();
        vm_set_top(L, 0);
        const int rc = qmh::protect_code(L, [&] {
            vm_push_string(L, "creategradientbgpic");
            vm_get_field(L, VM_GLOBALS_INDEX);
            for (double v : {1.0, double(GRADIENT_LINEAR), 0.0, double(0xFFFFFF), 8.0, 8.0, 0.0})
                vm_push_number(L, v);
            // The options table is argument eight. The key and then the colour table go on top of
            // it, so the table is at index -3 when the field is set.
            vm_new_table(L);
            vm_push_string(L, "colors");
            push(colours);
            vm_set_field(L, -3);
            // Eight arguments are the seven numbers plus the options table, which is on top again
            // once the assignment has taken the key and the value.
            return vm_protected_call(L, 8, 0, 0);
        });
        vm_set_top(L, 0);
        return rc;
    }
};

// Builds a flat list of colour, position, colour, position. Positions are i / 64, so even the 65th
// pair (i = 64) is at exactly 1.0 and still in range: that case can fail only for its count.
Table stops(int pairs) {
    Table t;
    for (int i = 0; i < pairs; i++) {
        t.items.push_back(N(0x010101 * i));
        t.items.push_back(N(i / 64.0));
    }
    return t;
}

TEST_F(Gradients, ColourStops) {
    struct Case {
        const char *what;
        Table colours;
        int code;
    } cases[] = {
        {"one pair", stops(1), ERR_WRONGUSAGE},
        {"two pairs", stops(2), 0},
        {"64 pairs", stops(64), 0},
        {"65 pairs", stops(65), ERR_INTERNAL},
        {"colour not a number", Table{{}, {S("red"), N(0)}}, ERR_NUMTABLEARG},
        {"position missing", Table{{}, {N(0), N(0), N(1)}}, ERR_MISSINGPARAMTR},
        {"position beyond 1", Table{{}, {N(0), N(0), N(1), N(1.5)}}, ERR_WRONGUSAGE},
    };
    for (const Case &c : cases) {
        const int got = with_colours(c.colours);
        EXPECT_EQ(got, c.code) << c.what;
        // The stop count is looked at only after a success, since after a refusal picture 1 may be
        // missing or left from an earlier case. Two list items make one stop, so 128 items must
        // give 64.
        if (got == 0) {
            EXPECT_EQ(pic(1)->fill.gradient.stop_count, int(c.colours.items.size() / 2)) << c.what;
        }
    }
    // for linear gradients the centre keys are not read, even out of range; for radial ones they are
    EXPECT_EQ(code("CreateGradientBGPic",
                   {N(1), N(GRADIENT_LINEAR), N(0), N(0xFFFFFF), N(8), N(8), N(0), Table{{{"centerx", N(5)}}, {}}}),
              0);
    EXPECT_EQ(code("CreateGradientBGPic",
                   {N(1), N(GRADIENT_RADIAL), N(0), N(0xFFFFFF), N(8), N(8), N(0), Table{{{"centerx", N(5)}}, {}}}),
              ERR_WRONGUSAGE);
}

TEST_F(Gradients, StyleOneIsLinearAtNinetyDegrees) {
    // The angle 33 is passed on purpose: style 1 must ignore it and store 90, and picture 2, made
    // with 90 outright, gives the pixels to compare with.
    ASSERT_EQ(code("CreateGradientBGPic", {N(1), N(1), N(0x000000), N(0xFFFFFF), N(16), N(16), N(33)}), 0);
    ASSERT_EQ(code("CreateGradientBGPic", {N(2), N(GRADIENT_LINEAR), N(0x000000), N(0xFFFFFF), N(16), N(16), N(90)}),
              0);
    qmBGPic *a = pic(1), *b = pic(2);
    EXPECT_EQ(a->fill.gradient.style, GRADIENT_LINEAR);
    EXPECT_EQ(a->fill.gradient.angle, 90);
    EXPECT_EQ(a->image_type, IMAGETYPE_VECTOR);
    EXPECT_EQ(a->fill.made_from_fill, 1);
    EXPECT_EQ(rgb_pixels(a->loaded.bitmap, 16, 16), rgb_pixels(b->loaded.bitmap, 16, 16));
    // style 0 is angle 0 whatever the argument
    ASSERT_EQ(code("CreateGradientBGPic", {N(3), N(0), N(0x000000), N(0xFFFFFF), N(16), N(16), N(45)}), 0);
    EXPECT_EQ(pic(3)->fill.gradient.angle, 0);
    EXPECT_EQ(code("CreateGradientBGPic", {N(4), N(0), N(0), N(0), N(0), N(16)}), ERR_BADDIMENSIONS);
}

// A gradient picture at another size is rendered anew, not scaled: its rows follow the formula again.
TEST_F(Gradients, LinearBlackToWhiteSavedAsPngAndScaled) {
    ASSERT_EQ(code("CreateGradientBGPic", {N(1), N(GRADIENT_LINEAR), N(0x000000), N(0xFFFFFF), N(3), N(256), N(0)}),
              0);
    qmBGPic *p = pic(1);
    std::vector<uint32_t> px = rgb_pixels(p->loaded.bitmap, 3, 256);
    ASSERT_EQ(px.size(), 3u * 256);
    // The top byte is set to make every pixel opaque before the file is written.
    for (uint32_t &v : px)
        v |= 0xFF000000u;
    TempDir dir;
    const std::string png = dir.file("g.png"), pam = dir.file("g.pam");
    ASSERT_EQ(write_png(png, px, 3, 256, 0), 0);
    // This needs pngtopam on the search path; without it the command returns nonzero and the test
    // stops here.
    ASSERT_EQ(std::system(("pngtopam '" + png + "' > '" + pam + "'").c_str()), 0);
    FILE *f = std::fopen(pam.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int w = 0, h = 0, maxval = 0;
    // The literal P6 makes any other output format fail here, because fewer than three numbers are
    // then converted.
    ASSERT_EQ(std::fscanf(f, "P6 %d %d %d", &w, &h, &maxval), 3);
    // Exactly one whitespace byte separates the header from the pixels. A blank at the end of the
    // scan format could also swallow pixel bytes that look like whitespace.
    std::fgetc(f);
    ASSERT_EQ(w, 3);
    ASSERT_EQ(h, 256);
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    ASSERT_EQ(std::fread(rgb.data(), 1, rgb.size(), f), rgb.size());
    std::fclose(f);
    for (int y = 0; y < 256; y++) {
        // Integer division rounds down: row 0 and row 1 give 0, row 128 gives 127 and row 255
        // gives 254, so pure white is not reached.
        const int grey = 255 * y / 256;
        for (int x = 0; x < 3; x++)
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(rgb[(size_t(y) * 3 + x) * 3 + c], grey) << "row " << y;
    }

    ASSERT_EQ(code("ScaleBGPic", {N(1), N(3), N(512)}), 0);
    ASSERT_EQ(code("CreateGradientBGPic", {N(2), N(GRADIENT_LINEAR), N(0x000000), N(0xFFFFFF), N(3), N(512), N(0)}),
              0);
    // Doubling the old rows would give row 3 the grey of old row 1, which is 0, whereas the
    // formula at height 512 gives 255 * 3 / 512 = 1.
    EXPECT_EQ(rgb_pixels(p->logical.bitmap, 3, 512), rgb_pixels(pic(2)->loaded.bitmap, 3, 512));
    EXPECT_EQ(p->loaded_height, 256);
}

} // namespace
} // namespace bgpic_test
