// The images draw_path hands back are made for the target the caller names: pens and the palette of a
// palette target, RGB with an alpha channel for a true-colour one, and the current output device only
// when the caller asks for it. A path layer's border is made for the layer's output.
#include "vg_fixture.h"

#include "gfx/bitmap_locks.h"

namespace {

// The pens of a palette plane.
std::vector<uint8_t> target_pens(qmBitmap *plane) {
    std::vector<uint8_t> out;
    gfxb::PlaneLock lock(plane, 0);
    // A plane that cannot be locked gives an empty vector, which the comparisons with 60 pens
    // report as a mismatch.
    if (!lock.ok()) return out;
    // One byte is one pen. Rows start lock.bpr bytes apart, which need not equal the width, so
    // only width bytes of each are taken and the result is packed: in an image 14 wide, pixel (4,
    // 3) is at 3 * 14 + 4 = 46.
    for (int y = 0; y < plane->height; y++)
        for (int x = 0; x < plane->width; x++)
            out.push_back(lock.base[size_t(y) * size_t(lock.bpr) + size_t(x)]);
    return out;
}

// The palette is freed apart from the image planes, so a test that gets an image back has to
// release both through here.
void free_target_image(qmPathImage *img) {
    free_image_parts(&img->images.bitmap, &img->images.mask, &img->images.alpha, &img->images.chunky,
                     nullptr);
    qmos_free(img->palette);
    img->palette = nullptr;
}

} // namespace

class PathImageTarget : public VectorTest {
  protected:
    qmBGPic palette_pic = {}, true_colour_pic = {};
    uint32_t colours[256] = {};
    qmPathLayerState box = {};

    void SetUp() override {
        VectorTest::SetUp();
        // Every entry differs (entry 7 is 0x070E15), so comparing all 256 shows a wrong order as
        // well as a wrong colour.
        for (int i = 0; i < 256; i++)
            colours[i] = uint32_t(i) * 0x010203u;
        palette_pic.palette = colours;
        palette_pic.depth = 8;
        // Pens run from 0 to 255, so -1 matches none of them.
        palette_pic.transparent_pen = -1;
        ASSERT_EQ(code("StartPath", {"1"}), 0);
        ASSERT_EQ(code("AddBoxToPath", {"1", "0", "0", "10", "6"}), 0);
        qmPath *p = nullptr;
        const qmidinfo id = {1, nullptr};
        ASSERT_EQ(find_path(&id, &p), 0);
        // The buffer still belongs to path 1 and is only borrowed here: appending to that path or
        // freeing it could leave box with a stale pointer.
        box.buffer = p->buffer, box.capacity = p->capacity;
        // The whole style is copied first, because it would otherwise overwrite the draw state set
        // below.
        box.style = *p->style;
        box.style.drawstate = draw_state;
        box.style.drawstate.fillstyle = FILL_COLOR;
        box.style.drawstate.formstyle = FORM_ANTIALIAS;
        // Pen and colour are both set, so the result tells which one was used: pen 7 in a palette
        // image, red in an RGB one.
        box.style.drawstate.drawpen = 7;
        box.colour = 0x80FF0000;
    }
};

TEST_F(PathImageTarget, PaletteTargetGivesPensAndItsPalette) {
    qmPathImage img;
    img.target_display = d, img.target_picture = &palette_pic;
    ASSERT_EQ(draw_path(e.state(), nullptr, 0, 0, 0, &box, PALETTEMODE_PEN, nullptr, nullptr, 0, &img, 0), 0);
    ASSERT_NE(img.images.chunky, nullptr);
    EXPECT_EQ(img.images.bitmap, nullptr);
    EXPECT_EQ(img.images.alpha, nullptr);
    ASSERT_NE(img.palette, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(img.palette, img.palette + 256),
              std::vector<uint32_t>(colours, colours + 256));
    EXPECT_EQ(img.width, 10);
    EXPECT_EQ(img.height, 6);
    // If the transparent pen were 7 too, the drawn pixels could not be told from the untouched
    // ones.
    ASSERT_NE(img.transparent_pen, 7);
    // anti-aliasing is off for pens: every pixel of the box is the draw pen, opaque
    EXPECT_EQ(target_pens(img.images.chunky), std::vector<uint8_t>(60, 7));
    free_target_image(&img);
}

TEST_F(PathImageTarget, TrueColourOrCurrentOutputGivesRgbAndAlpha) {
    struct Case {
        const char *what;
        const qmBGPic *target;
        int use_current;
        bool current_has_palette;
    } cases[] = {
        {"a true-colour target while the output is a palette picture", &true_colour_pic, 0, true},
        {"no target", nullptr, 0, true},
        {"the current output (true colour) named by the flag", &palette_pic, 1, false},
    };
    uint32_t *saved = pic.palette;
    const int saved_depth = pic.depth;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Depth and palette change together: 8 with the palette, the saved depth without one.
        pic.palette = c.current_has_palette ? colours : nullptr;
        pic.depth = c.current_has_palette ? 8 : saved_depth;
        qmPathImage img;
        img.target_display = c.target ? d : nullptr, img.target_picture = c.target;
        img.use_current_output = c.use_current;
        ASSERT_EQ(draw_path(e.state(), nullptr, 0, 0, 0, &box, PALETTEMODE_PEN, nullptr, nullptr, 0, &img, 0),
                  0);
        EXPECT_NE(img.images.bitmap, nullptr);
        EXPECT_NE(img.images.alpha, nullptr);
        EXPECT_EQ(img.images.chunky, nullptr);
        EXPECT_EQ(img.transparent_pen, -1);
        if (img.images.bitmap) {
            // (4, 3) lies well inside the 10 x 6 box. The mask drops the top byte, since opacity
            // is returned in the separate alpha plane.
            EXPECT_EQ(read_bitmap_pixel(img.images.bitmap, 4, 3, 0) & 0xFFFFFF, 0xFF0000u);
        }
        free_target_image(&img);
    }
    pic.palette = saved, pic.depth = saved_depth;
    // the flag with a palette output: pens again
    pic.palette = colours, pic.depth = 8;
    // No target is named here; the flag alone decides, so the image follows the output from RGB in
    // the last case above to pens now.
    qmPathImage img;
    img.use_current_output = 1;
    ASSERT_EQ(draw_path(e.state(), nullptr, 0, 0, 0, &box, PALETTEMODE_PEN, nullptr, nullptr, 0, &img, 0), 0);
    ASSERT_NE(img.images.chunky, nullptr);
    EXPECT_EQ(target_pens(img.images.chunky), std::vector<uint8_t>(60, 7));
    free_target_image(&img);
    pic.palette = saved, pic.depth = saved_depth;
}

TEST_F(PathImageTarget, LayerBorderOnAPaletteOutputIsDrawnWithTheBorderPen) {
    qmLayer layer = {};
    layer.options = draw_options_template();
    layer.palette_mode = PALETTEMODE_PEN;
    qmPathImage img;
    ASSERT_EQ(path_layer_border(e.state(), &layer, &box, 0xFF0000, 9, 255, 2, d, &palette_pic, &img), 0);
    ASSERT_NE(img.images.chunky, nullptr);
    EXPECT_EQ(img.images.alpha, nullptr);
    // a stroke of width 4 about the box: 14 x 10, a ring of pen 9 around the untouched inside
    ASSERT_EQ(img.width, 14);
    // Both sizes are asserted, not just expected, because the loops below index 14 * 10 pens by
    // them.
    ASSERT_EQ(img.height, 10);
    const std::vector<uint8_t> pens = target_pens(img.images.chunky);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 14; x++) {
            // The stroke is centred on the box's outline, 2 pixels to either side. The box starts
            // at (2, 2) in the image, so its left edge covers x 0..3 and its right edge, at 12,
            // covers 10..13; likewise y 0..3 and 6..9. That leaves 6 x 2 pixels inside, which must
            // hold the transparent pen.
            const bool ring = x < 4 || y < 4 || x >= 10 || y >= 6;
            EXPECT_EQ(pens[size_t(y * 14 + x)], ring ? 9 : img.transparent_pen) << x << ", " << y;
        }
    free_target_image(&img);
}
