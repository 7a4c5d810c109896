// LoadBGPic of PNG files the tests write, with fills of the transparent parts, the option checks, the
// picture shown on the display; textured pictures and conversions between pictures and brushes.
#include "bgpic_fixture.h"

#include "engine/errcodes.h"
#include "gfx/blit.h"

namespace bgpic_test {
namespace {

// Each test gets its own fixture object, so the PNG is written anew for every test and no test
// sees pictures options left in another's file.
struct Loading : Fixture {
    TempDir dir;
    std::string png;
    // 4 x 2: columns 0 and 1 fully transparent, 2 and 3 opaque 0x112233 / 0x445566
    void SetUp() override {
        // The base set-up has to be called explicitly because this override replaces it. A failed
        // assertion in here keeps the test body from running.
        Fixture::SetUp();
        png = dir.file("t.png");
        // Pixels are 0xAARRGGBB. The two transparent columns hide different colours, black and
        // white, so a loader that let the hidden colour through would show up in at least one of
        // them.
        const std::vector<uint32_t> px = {0x00000000, 0x00FFFFFF, 0xFF112233, 0xFF445566,
                                          0x00000000, 0x00FFFFFF, 0xFF112233, 0xFF445566};
        ASSERT_EQ(write_png(png, px, 4, 2, 1), 0);
    }
};

TEST_F(Loading, TransparentPngOntoFillColourShownOnTheDisplay) {
    ASSERT_EQ(code("LoadBGPic", {N(1), S(png), Table{{{"fillstyle", N(1)}, {"fillcolor", N(0x00FF00)}}}}), 0);
    qmBGPic *p = pic(1);
    ASSERT_NE(p, nullptr);
    // The fill has used up the transparency: neither a mask nor an alpha channel remains, and the
    // depth is 24 instead of the 32 seen when alpha is kept.
    EXPECT_EQ(p->loaded.mask, nullptr);
    EXPECT_EQ(p->loaded.alpha, nullptr);
    EXPECT_EQ(p->depth, 24);
    EXPECT_FALSE(bgpic_has_transparency(p));
    // Where alpha was 0 the fill colour stands, whatever colour the file had there; the opaque
    // pixels are unchanged.
    const std::vector<uint32_t> want = {0x00FF00, 0x00FF00, 0x112233, 0x445566,
                                        0x00FF00, 0x00FF00, 0x112233, 0x445566};
    EXPECT_EQ(rgb_pixels(p->loaded.bitmap, 4, 2), want);

    ASSERT_EQ(code("DisplayBGPic", {N(1)}), 0);
    EXPECT_EQ(display->bgpic, p);
    ASSERT_NE(display->back_bitmap, nullptr);
    EXPECT_EQ(rgb_pixels(display->back_bitmap, 4, 2), want);
    // a shown picture keeps its size
    EXPECT_EQ(code("ScaleBGPic", {N(1), N(2), N(2)}), ERR_SCALEBGPIC);
}

TEST_F(Loading, WithoutFillTheAlphaChannelStays) {
    ASSERT_EQ(code("LoadBGPic", {N(1), S(png), Table{{{"loadalpha", N(1)}}}}), 0);
    qmBGPic *p = pic(1);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->loaded.alpha, nullptr);
    EXPECT_EQ(p->depth, 32);
    EXPECT_TRUE(bgpic_has_transparency(p));
    EXPECT_EQ(p->image_type, IMAGETYPE_RASTER);
    EXPECT_EQ(p->image_source, nullptr);
    // a copy owns its images
    ASSERT_EQ(code("CopyBGPic", {N(1), N(2)}), 0);
    // Different alpha pointers with equal pixels show that the copy duplicated the images instead
    // of sharing them.
    EXPECT_NE(pic(2)->loaded.alpha, p->loaded.alpha);
    EXPECT_EQ(rgb_pixels(pic(2)->loaded.bitmap, 4, 2), rgb_pixels(p->loaded.bitmap, 4, 2));
}

TEST_F(Loading, OptionChecks) {
    // The file is the same readable PNG in every row, so only the options can cause the error. An
    // option given as 0 still counts as given: transparency 0 clashes with loadpalette just as
    // another colour would. In the last row gradientcolors is the number 1 and not a table, which
    // gives ERR_TABEXPECTED.
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, Value>> options;
        int code;
    } cases[] = {
        {"alpha and transparency", {{"loadalpha", N(1)}, {"loadtransparency", N(1)}}, ERR_WRONGUSAGE},
        {"alpha and palette", {{"loadalpha", N(1)}, {"loadpalette", N(1)}}, ERR_WRONGUSAGE},
        {"transparency colour with palette", {{"loadpalette", N(1)}, {"transparency", N(0)}}, ERR_WRONGUSAGE},
        {"transparent pen without palette", {{"transparentpen", N(0)}}, ERR_WRONGUSAGE},
        {"transparency load and colour", {{"loadtransparency", N(1)}, {"transparency", N(0)}}, ERR_WRONGUSAGE},
        {"unknown fill style", {{"fillstyle", N(4)}}, ERR_WRONGUSAGE},
        {"alpha with a transparent colour", {{"loadalpha", N(1)}, {"transparency", N(0xFF0000)}}, ERR_MASKNALPHA},
        {"gradient fill with one stop pair", {{"fillstyle", N(2)}, {"gradientcolors", N(1)}}, ERR_TABEXPECTED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(code("LoadBGPic", {N(1), S(png), Table{c.options, {}}}), c.code) << c.what;
        // A refused load must not leave a half-made picture in the list.
        EXPECT_EQ(bgpic_list, nullptr) << c.what;
    }
    // The test PNG is true colour, so there is no palette to load; call() is used here because the
    // message, which names the file, is checked as well.
    const Result r = call("LoadBGPic", {N(1), S(png), Table{{{"loadpalette", N(1)}}, {}}});
    EXPECT_EQ(r.code, ERR_NOPALETTE);
    EXPECT_EQ(r.message, png);
    EXPECT_EQ(code("LoadBGPic", {N(1), S(dir.file("missing.png"))}), ERR_READFILE);
    // NIL skips the options so that the fourth argument is reached: it must be a table, and its
    // items must be numbers.
    EXPECT_EQ(code("LoadBGPic", {N(1), S(png), NIL, Table{{}, {N(0), S("x")}}}), ERR_NUMTABLEARG);
    EXPECT_EQ(code("LoadBGPic", {N(1), S(png), NIL, N(3)}), ERR_TABEXPECTED);
    EXPECT_EQ(bgpic_list, nullptr);
}

// A palette PNG with a transparent pen: loaded as pens, or with fill style 1 the transparent pen's pixels
// take the fill pen and the picture has no transparent pen any more.
TEST_F(Loading, PalettePictures) {
    const std::string file = dir.file("p.png");
    // Pen 1, the transparent one, occurs twice, at x = 1 and x = 3, so a fill has to replace every
    // occurrence and not just the first.
    const uint8_t pens[4] = {0, 1, 2, 1};
    uint32_t palette[256] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF};
    // Fields not set below stay zero. The job only points at the file name, pens and palette, so
    // these locals must live until the encoder is done; it reports its outcome in job.result.
    qmPngWriteJob job = {};
    job.file = file.c_str();
    job.pens = pens, job.pen_bytes_per_row = 4;
    job.palette = palette, job.transparent_pen = 1;
    job.width = 4, job.height = 1, job.depth = 8;
    png_encode_file(&job);
    ASSERT_EQ(job.result, 0);

    // Reads the pens of row 0 only, which is the whole picture at height 1. If the lock fails the
    // list comes back empty, so the comparison fails without a null pointer being read.
    auto pens_of = [](qmBGPic *p) {
        std::vector<int> out;
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(p->loaded.chunky, &base, &bpr, 0);
        if (!t) return out;
        // The loop runs to the picture's width and not to bpr, which counts the bytes of a stored
        // row and may include padding.
        for (int x = 0; x < p->loaded_width; x++)
            out.push_back(base[x]);
        unlock_plane(t);
        return out;
    };
    EXPECT_EQ(code("LoadBGPic", {N(1), S(file), Table{{{"loadpalette", N(1)}}}}), 0);
    EXPECT_EQ(pic(1)->transparent_pen, -1); // not asked for
    ASSERT_EQ(code("LoadBGPic", {N(1), S(file), Table{{{"loadpalette", N(1)}, {"loadtransparency", N(1)}}}}), 0);
    // Picture 1 has just been loaded a second time under the same number, so the pointer is
    // fetched only now.
    qmBGPic *p = pic(1);
    ASSERT_NE(p->loaded.chunky, nullptr);
    ASSERT_NE(p->palette, nullptr);
    // Only the colour part is compared; the top byte is masked out.
    EXPECT_EQ(p->palette[2] & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(p->transparent_pen, 1);
    EXPECT_TRUE(bgpic_has_transparency(p));
    EXPECT_EQ(pens_of(p), (std::vector<int>{0, 1, 2, 1}));

    ASSERT_EQ(code("LoadBGPic", {N(2), S(file),
                                 Table{{{"loadpalette", N(1)},
                                        {"loadtransparency", N(1)},
                                        {"fillstyle", N(1)},
                                        {"fillpen", N(2)}}}}),
              0);
    // With fill pen 2, the pens 0, 1, 2, 1 become 0, 2, 2, 2.
    EXPECT_EQ(pens_of(pic(2)), (std::vector<int>{0, 2, 2, 2}));
    EXPECT_EQ(pic(2)->transparent_pen, -1);

    EXPECT_EQ(code("LoadBGPic", {N(3), S(file), Table{{{"loadpalette", N(1)}, {"fillstyle", N(2)}}}}),
              ERR_PALETTEFILL);
    // Pens are 8 bits wide, so 256 is the first value out of range.
    EXPECT_EQ(code("LoadBGPic", {N(3), S(file), Table{{{"loadpalette", N(1)}, {"fillstyle", N(1)}, {"fillpen", N(256)}}}}),
              ERR_PENRANGE);
}

// A 2 x 1 texture brush of two colours tiles with period 2 at every size and offset.
TEST_F(Loading, TexturedPictureTilesAnewAtOtherSizes) {
    qmBrushCreate req = {};
    // The whole brush starts red with no transparent colour; the right pixel is then painted blue,
    // which gives the two-pixel pattern held in tex.
    req.width = 2, req.height = 1, req.colour = 0xFF0000, req.transparent_colour = BRUSH_NOCOLOR;
    qmidinfo bid = {1, nullptr};
    qmBrush *brush = nullptr;
    ASSERT_EQ(create_brush(&bid, &req, &brush), 0);
    fill_bitmap_rect(brush->bitmap, 1, 0, 1, 1, 0x0000FF);
    const uint32_t tex[2] = {0xFF0000, 0x0000FF};
    // With period 2, offset 2 must look like 0 and offset -1 like 1, so both wrapping and negative
    // offsets are covered.
    for (int offset : {0, 1, 2, -1}) {
        ASSERT_EQ(code("CreateTexturedBGPic", {N(1), N(1), N(5), N(3), N(offset), N(0)}), 0) << offset;
        qmBGPic *p = pic(1);
        EXPECT_EQ(p->image_type, IMAGETYPE_VECTOR);
        // Going from 5 x 3 to 7 x 2 is no whole factor, so stretching the old pixels would break
        // the strict red and blue alternation.
        ASSERT_EQ(code("ScaleBGPic", {N(1), N(7), N(2)}), 0);
        const std::vector<uint32_t> px = rgb_pixels(p->logical.bitmap, 7, 2);
        // The + 2 keeps the index from going negative: at x = 0 with offset -1 it gives 1 % 2 = 1,
        // blue, where -1 % 2 would be -1 in C++.
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 7; x++)
                ASSERT_EQ(px[size_t(y) * 7 + x], tex[(x + offset + 2) % 2]) << offset << " " << x;
    }
    EXPECT_EQ(code("CreateTexturedBGPic", {N(1), N(9), N(4), N(4)}), ERR_FINDBRUSH);
    EXPECT_EQ(code("CreateTexturedBGPic", {N(1), N(1), N(0), N(3)}), ERR_BADDIMENSIONS);
}

TEST_F(Loading, PicturesAndBrushesConvert) {
    ASSERT_EQ(code("CreateGradientBGPic", {N(1), N(GRADIENT_LINEAR), N(0), N(0xFFFFFF), N(6), N(4), N(0)}), 0);
    // This conversion has to come before picture 1 is scaled below, since a transformed gradient
    // picture is refused.
    ASSERT_EQ(code("BGPicToBrush", {N(1), N(7)}), 0);
    qmBrush *b = nullptr;
    const qmidinfo bid = {7, nullptr};
    ASSERT_EQ(find_brush(e.state(), &bid, &b, 0), 0);
    EXPECT_EQ(b->kind, BRUSHKIND_RASTER); // a gradient picture has no image source
    EXPECT_EQ(rgb_pixels(b->bitmap, 6, 4), rgb_pixels(pic(1)->loaded.bitmap, 6, 4));

    // The brush goes back into a new picture, number 2, so the pixels are checked over the full
    // round trip.
    ASSERT_EQ(code("BrushToBGPic", {N(7), N(2)}), 0);
    EXPECT_EQ(rgb_pixels(pic(2)->loaded.bitmap, 6, 4), rgb_pixels(b->bitmap, 6, 4));

    // Scaling leaves the picture transformed, and from then on BGPicToBrush answers with
    // ERR_TFVBGPICBRUSH.
    ASSERT_EQ(code("ScaleBGPic", {N(1), N(3), N(2)}), 0);
    EXPECT_EQ(code("BGPicToBrush", {N(1), N(8)}), ERR_TFVBGPICBRUSH);
    EXPECT_EQ(code("BrushToBGPic", {N(9), N(3)}), ERR_FINDBRUSH);
}

} // namespace
} // namespace bgpic_test
