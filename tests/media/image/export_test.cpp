// Image sets to ARGB and back, saving by format id (built-in writers read back by netpbm and djpeg,
// unknown ids), the save options, the loader chain on the built-in readers and the host table's slots.
#include "image_fixtures.h"

#include <quillmere/qmhost.h>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "harness/harness.h"
#include "host/host.h"
#include "media/image/image_export.h"
#include "plugins/image_source.h"

namespace {

using namespace imgtest;

// Builds an 8-bit bitmap from w * h tightly packed pens. Rows are copied one at a time because the
// bitmap's row length, bpr, may be larger than w. The caller frees the result with free_chunky.
qmBitmap *pens_bitmap(int w, int h, const std::vector<uint8_t> &pens) {
    qmBitmap *bm = alloc_chunky(w, h, 1);
    uint8_t *base;
    int bpr;
    // The tests pass 1 as the last argument where they write to a plane and 0 where they only read
    // it.
    void *t = lock_plane(bm, &base, &bpr, 1);
    for (int y = 0; y < h; y++)
        std::memcpy(base + y * bpr, pens.data() + y * w, size_t(w));
    unlock_plane(t);
    return bm;
}

// Builds a true-colour bitmap from w * h packed ARGB words; w * 4 is the source row length in
// bytes. The alpha bytes of the words do not come back when the bitmap is read, so tests expect
// alpha from a mask, an alpha channel or the opaque default. The caller frees it with free_bitmap.
qmBitmap *rgb_bitmap(int w, int h, const std::vector<uint32_t> &argb) {
    qmBitmap *bm = alloc_bitmap(w, h, 0, nullptr);
    argb_to_bitmap_rect(argb.data(), 0, 0, w * 4, bm, 0, 0, w, h);
    return bm;
}

// Gives the tests a palette whose entries can be told apart.
class ExportTest : public CodecTest {
  protected:
    // Red is the pen number itself and blue is 0x33 in all entries, so a wrong pen shows at once:
    // entry 3 is 0xFF035933. The stored alpha is 255, so a result with alpha 0 must come from the
    // transparency handling and not from the palette.
    uint32_t palette[256];
    void SetUp() override {
        CodecTest::SetUp();
        for (int i = 0; i < 256; i++)
            palette[i] = 0xFF000000u | uint32_t(i) << 16 | uint32_t(i ^ 0x5A) << 8 | 0x33;
    }
};

TEST_F(ExportTest, PaletteImageToArgb) {
    // The rows are 0 1 2 and 2 1 0, so pen 0, the transparent one below, sits at (0, 0) and (2,
    // 1).
    qmBitmap *pens = pens_bitmap(3, 2, {0, 1, 2, 2, 1, 0});
    uint32_t *a = image_to_argb(nullptr, 0, 0, 3, 2, nullptr, nullptr, pens, palette, 0, -1, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], palette[0] & 0x00FFFFFF); // the transparent pen: its colour with alpha 0
    EXPECT_EQ(a[1], palette[1] | 0xFF000000u);
    EXPECT_EQ(a[2], palette[2] | 0xFF000000u);
    qmos_free(a);
    // Starting at x = 1 with width 2, the result holds pens 1 2 and then 1 0. A transparent colour
    // other than -1 replaces the whole word of a transparent pixel, instead of keeping the pen's
    // colour with alpha 0.
    a = image_to_argb(nullptr, 1, 0, 2, 2, nullptr, nullptr, pens, palette, 0, 0x00ABCDEF, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], palette[1] | 0xFF000000u);
    EXPECT_EQ(a[3], 0x00ABCDEFu); // pen 0 at (2, 1) becomes the transparent colour
    qmos_free(a);
    // a rectangle outside the pens gives nothing
    EXPECT_EQ(image_to_argb(nullptr, 2, 0, 2, 2, nullptr, nullptr, pens, palette, 0, -1, 0), nullptr);
    free_chunky(pens);
}

TEST_F(ExportTest, BitmapWithMaskAndAlphaToArgb) {
    // The top bytes differ from both 0 and 255, so a source alpha that slipped through would be
    // noticed.
    const std::vector<uint32_t> px = {0x11223344u, 0x55667788u, 0x99AABBCCu, 0xDDEEFF00u};
    qmBitmap *bm = rgb_bitmap(2, 2, px);
    qmBitmap *mask = alloc_mask(bm, 2, 2, 1, nullptr, 0);
    uint8_t *base;
    int bpr;
    void *t = lock_plane(mask, &base, &bpr, 1);
    // Mask bits run from the left, highest bit first, so 0x80 is x = 0 and 0x40 is x = 1.
    base[0] = 0x80;   // (0, 0) visible, (1, 0) not
    base[bpr] = 0x40; // (1, 1) visible
    unlock_plane(t);
    // The mask decides alpha alone: 0x11223344 comes back as 0xFF223344 where visible, and a
    // hidden pixel keeps its colour with alpha 0.
    uint32_t *a = image_to_argb(bm, 0, 0, 2, 2, mask, nullptr, nullptr, nullptr, -1, -1, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], 0xFF223344u);
    EXPECT_EQ(a[1], 0x00667788u);
    EXPECT_EQ(a[2], 0x00AABBCCu);
    EXPECT_EQ(a[3], 0xFFEEFF00u);
    qmos_free(a);
    // With a transparent colour given, hidden pixels take that colour and lose their own.
    a = image_to_argb(bm, 0, 0, 2, 2, mask, nullptr, nullptr, nullptr, -1, 0x123456, 0);
    EXPECT_EQ(a[1], 0x00123456u);
    qmos_free(a);
    // neither mask nor alpha: opaque
    a = image_to_argb(bm, 1, 1, 1, 1, nullptr, nullptr, nullptr, nullptr, -1, -1, 0);
    EXPECT_EQ(a[0], 0xFFEEFF00u);
    qmos_free(a);
    // the alpha channel's bytes become the alpha
    qmBitmap *alpha = alloc_alpha(2, 2, 1, nullptr, 0);
    t = lock_plane(alpha, &base, &bpr, 1);
    // The alpha channel has one byte per pixel, unlike the mask's bits. The second row is left
    // unwritten, and the check of a[2] below expects it to be zero from the allocation.
    base[0] = 9;
    base[1] = 0;
    unlock_plane(t);
    a = bitmap_to_argb_alpha(bm, nullptr, alpha, 2, 2);
    EXPECT_EQ(a[0], 0x09223344u);
    EXPECT_EQ(a[2], 0x00AABBCCu);
    qmos_free(a);
    a = bitmap_to_argb_alpha(bm, mask, nullptr, 2, 2);
    EXPECT_EQ(a[0], 0xFF223344u);
    EXPECT_EQ(a[1], 0x00667788u);
    qmos_free(a);
    free_alpha(alpha);
    free_mask(mask);
    free_bitmap(bm);
}

// Graphics slot 25: what a plug-in asks for through tags, and every malformed request refused.
TEST_F(ExportTest, BitmapToArgbSlotForPlugins) {
    // The hook is process-wide state. It is cleared so that the slot can be seen answering null
    // before installation, and put back at the end for the tests that follow.
    const auto saved = host_image_to_argb_hook;
    host_image_to_argb_hook = nullptr;
    const auto slot = host_gfx_table.BitMapToARGB;
    const std::vector<uint32_t> px = {0x11223344u, 0x55667788u, 0x99AABBCCu,
                                      0xDDEEFF00u, 0x01020304u, 0x0A0B0C0Du};
    qmBitmap *bm = rgb_bitmap(3, 2, px);
    EXPECT_EQ(slot(bm, nullptr, nullptr, nullptr), nullptr) << "until the image code installs it";
    install_image_export_hook();

    // the whole bitmap by default, opaque without mask and alpha
    uint32_t *a = slot(bm, nullptr, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    for (size_t i = 0; i < px.size(); i++)
        EXPECT_EQ(a[i], px[i] | 0xFF000000u) << i;
    qmos_free(a);

    // a rectangle through the mask (visible: 255, else 0), then the alpha channel's bytes
    qmBitmap *mask = alloc_mask(bm, 3, 2, 1, nullptr, 0);
    qmBitmap *alpha = alloc_alpha(3, 2, 1, nullptr, 0);
    uint8_t *base;
    int bpr;
    void *t = lock_plane(mask, &base, &bpr, 1);
    base[0] = 0x40;   // (1, 0)
    base[bpr] = 0x20; // (2, 1)
    unlock_plane(t);
    // No height is given, so the rectangle runs to the bottom: x 1 to 2 over both rows, which is
    // px[1], px[2], px[4] and px[5] in result order. The zero tag ends the list.
    const qmTagItem rect[] = {{QM_BITMAPARGB_X, 1}, {QM_BITMAPARGB_Y, 0}, {QM_BITMAPARGB_WIDTH, 2}, {0, 0}};
    a = slot(bm, mask, nullptr, rect);
    ASSERT_NE(a, nullptr);
    const uint32_t masked[4] = {px[1] | 0xFF000000u, px[2] & 0x00FFFFFF, px[4] & 0x00FFFFFF,
                                px[5] | 0xFF000000u};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(a[i], masked[i]) << i;
    qmos_free(a);
    t = lock_plane(alpha, &base, &bpr, 1);
    base[1] = 0x7F;
    base[bpr + 2] = 0x30;
    unlock_plane(t);
    // With both given, the alpha channel wins over the mask: (1, 0) is visible in the mask but
    // comes back with 0x7F, not 255. The bytes not written here count as 0.
    a = slot(bm, mask, alpha, rect);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], (px[1] & 0x00FFFFFF) | 0x7F000000u);
    EXPECT_EQ(a[3], (px[5] & 0x00FFFFFF) | 0x30000000u);
    EXPECT_EQ(a[1], px[2] & 0x00FFFFFF);
    qmos_free(a);

    // 8-bit pens through their palette, the transparent pen with alpha 0
    qmBitmap *pens = pens_bitmap(2, 2, {5, 0, 7, 5});
    // Y is 1 and the height is left out, so only the second row, pens 7 and 5, is returned. Pen 5
    // is the transparent one and keeps its colour with alpha 0. The palette travels as a pointer
    // in the tag's integer value.
    const qmTagItem pen_tags[] = {{QM_BITMAPARGB_PENS, 1},
                                  {QM_BITMAPARGB_PALETTE, intptr_t(palette)},
                                  {QM_BITMAPARGB_PEN, 5},
                                  {QM_BITMAPARGB_Y, 1},
                                  {0, 0}};
    a = slot(pens, nullptr, nullptr, pen_tags);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], palette[7] | 0xFF000000u);
    EXPECT_EQ(a[1], palette[5] & 0x00FFFFFF);
    qmos_free(a);

    // The tag lists are stored without their end tag; the loop below adds it before each call.
    struct Bad {
        const char *what;
        qmBitmap *bitmap, *mask, *alpha;
        std::vector<qmTagItem> tags;
    };
    // The largest value makes x + width overflow if the range check adds before it compares. The
    // last row of the table, 2^32 + 2, would become a fitting width of 2 if cut to 32 bits, so the
    // check has to see the full value.
    const intptr_t huge = INTPTR_MAX;
    const Bad bad[] = {
        {"no bitmap", nullptr, nullptr, nullptr, {}},
        {"a mask as the bitmap", mask, nullptr, nullptr, {}},
        {"pens without the pens tag", pens, nullptr, nullptr, {}},
        {"the pens tag on RGB",
         bm,
         nullptr,
         nullptr,
         {{QM_BITMAPARGB_PENS, 1}, {QM_BITMAPARGB_PALETTE, intptr_t(palette)}}},
        {"pens without palette", pens, nullptr, nullptr, {{QM_BITMAPARGB_PENS, 1}}},
        {"alpha as the mask", bm, alpha, nullptr, {}},
        {"mask as the alpha", bm, nullptr, mask, {}},
        {"negative x", bm, nullptr, nullptr, {{QM_BITMAPARGB_X, -1}}},
        {"negative y", bm, nullptr, nullptr, {{QM_BITMAPARGB_Y, -1}, {QM_BITMAPARGB_HEIGHT, 1}}},
        {"x at the right edge", bm, nullptr, nullptr, {{QM_BITMAPARGB_X, 3}}},
        {"zero width", bm, nullptr, nullptr, {{QM_BITMAPARGB_WIDTH, 0}}},
        {"negative height", bm, nullptr, nullptr, {{QM_BITMAPARGB_HEIGHT, -2}}},
        {"wider than the rest", bm, nullptr, nullptr, {{QM_BITMAPARGB_X, 1}, {QM_BITMAPARGB_WIDTH, 3}}},
        {"taller than the bitmap", bm, nullptr, nullptr, {{QM_BITMAPARGB_HEIGHT, 3}}},
        {"huge x", bm, nullptr, nullptr, {{QM_BITMAPARGB_X, huge}}},
        {"huge width", bm, nullptr, nullptr, {{QM_BITMAPARGB_WIDTH, huge}}},
        {"int-wrapping width", bm, nullptr, nullptr, {{QM_BITMAPARGB_WIDTH, intptr_t(1) << 32 | 2}}},
    };
    // This mask is 2 by 2 while the default rectangle is the whole 3 by 2 bitmap, so reading it
    // would run past its edge.
    qmBitmap *small_mask = alloc_mask(nullptr, 2, 2, 1, nullptr, 0);
    EXPECT_EQ(slot(bm, small_mask, nullptr, nullptr), nullptr) << "a mask smaller than the rectangle";
    free_mask(small_mask);
    for (const Bad &b : bad) {
        std::vector<qmTagItem> tags = b.tags;
        tags.push_back({0, 0});
        EXPECT_EQ(slot(b.bitmap, b.mask, b.alpha, tags.data()), nullptr) << b.what;
    }

    // The table of bad requests points at these bitmaps, so they can be freed only after its loop.
    free_chunky(pens);
    free_alpha(alpha);
    free_mask(mask);
    free_bitmap(bm);
    host_image_to_argb_hook = saved;
}

TEST_F(ExportTest, ArgbToBitmapPartsKeysOnRgbOnly) {
    // Three pixels share the key's RGB with alphas 0x00, 0xFF and 0x7F, and 0x80FF00FE misses it
    // by one in blue. A comparison that included alpha, or allowed near colours, would give a
    // different mask.
    const std::vector<uint32_t> px = {0x00FF00FFu, 0xFFFF00FFu, 0x80FF00FEu, 0x12345678u, 0x7FFF00FFu, 0u};
    qmBitmap *bm = nullptr, *mask = nullptr, *alpha = nullptr;
    ASSERT_EQ(
        argb_to_bitmap_parts(px.data(), 0xFF00FF, 3, 2, 3, nullptr, ARGB_PARTS_ALPHA, &bm, &mask, &alpha), 0);
    ASSERT_NE(mask, nullptr);
    ASSERT_NE(alpha, nullptr);
    uint8_t *base;
    int bpr;
    void *t = lock_plane(mask, &base, &bpr, 0);
    // Only the top three bits belong to the 3-pixel row, so the rest is masked off. Keyed pixels
    // have a clear bit: 001 is 0x20 here, and 101 is 0xA0 in the next row.
    EXPECT_EQ(base[0] & 0xE0, 0x20);   // (0,0) (1,0) keyed, (2,0) not
    EXPECT_EQ(base[bpr] & 0xE0, 0xA0); // (1,1) keyed
    unlock_plane(t);
    t = lock_plane(alpha, &base, &bpr, 0);
    // Alpha is taken from the source words whatever the key says, at one byte per pixel.
    EXPECT_EQ(base[2], 0x80);
    EXPECT_EQ(base[bpr], 0x12);
    unlock_plane(t);
    uint32_t *back = bitmap_to_argb(bm, 0, 0, 3, 2, 0);
    // The bitmap itself carries no alpha: 0x12345678 comes back as 0x00345678, its 0x12 being held
    // by the alpha channel.
    EXPECT_EQ(back[3], 0x00345678u);
    qmos_free(back);
    free_alpha(alpha);
    free_mask(mask);
    free_bitmap(bm);
}

TEST_F(ExportTest, SaveByFormatAndReadBack) {
    const int w = 4, h = 3;
    std::vector<uint32_t> px(size_t(w * h));
    // With i up to 11, red reaches 150 and green 145, so no channel spills into its neighbour.
    for (size_t i = 0; i < px.size(); i++)
        px[i] = 0xFF000000u | uint32_t(40 + 10 * i) << 16 | uint32_t(90 + 5 * i) << 8 | 150;
    // JPEG through the saver, read back by djpeg
    const std::string jpg = path("a.jpg");
    // JPEG is lossy, so a single flat colour is used, which keeps the error small enough for a
    // tolerance of 4 per channel. 0x285A96 is 40, 90, 150.
    const std::vector<uint32_t> flat(px.size(), 0xFF285A96u);
    ASSERT_EQ(save_image(IMGFMT_JPEG, flat.data(), w, h, jpg.c_str(), -1, nullptr, nullptr, 8, 0, 95), 0);
    int pw, ph, pd;
    auto s = pnm_samples(run_tool("djpeg -pnm " + jpg), &pw, &ph, &pd);
    ASSERT_EQ(pw, w);
    ASSERT_EQ(ph, h);
    for (size_t i = 0; i < px.size(); i++) {
        EXPECT_NEAR(int(s[i * 3]), 0x28, 4);
        EXPECT_NEAR(int(s[i * 3 + 1]), 0x5A, 4);
        EXPECT_NEAR(int(s[i * 3 + 2]), 0x96, 4);
    }
    // PNG with alpha through the saver
    px[1] = 0x40102030u;
    const std::string png = path("a.png");
    // The 1 before the quality asks for alpha to be saved, so pngtopam gives four samples per
    // pixel and pixel 1 starts at sample 4.
    ASSERT_EQ(save_image(IMGFMT_PNG, px.data(), w, h, png.c_str(), -1, nullptr, nullptr, 8, 1, 90), 0);
    s = pnm_samples(run_tool("pngtopam -alphapam " + png), &pw, &ph, &pd);
    ASSERT_EQ(pd, 4);
    EXPECT_EQ(s[4 + 3], 0x40);
    EXPECT_EQ(s[4 + 0], 0x10);

    // a palette image: PNG keeps its pens, JPEG gets its colours
    qmBitmap *pens = pens_bitmap(w, h, {0, 1, 2, 3, 3, 2, 1, 0, 1, 1, 1, 1});
    // The request holds only borrowed pointers: the file name, pens and palette must outlive each
    // save, and the test still frees the pens itself.
    qmSaveRequest q = {};
    q.format = IMGFMT_PNG;
    q.width = w;
    q.height = h;
    q.file = png.c_str();
    q.transparent_colour = -1;
    q.chunky = pens;
    q.palette = palette;
    // Depth 2 gives four entries, just enough for pens 0 to 3.
    q.depth = 2;
    q.pen = -1;
    q.quality = 90;
    ASSERT_EQ(save_image_set(&q), 0);
    Png back;
    // The saved file is copied under a new name and decoded with our own reader in palette mode,
    // which can show the pens and depth that netpbm's colour output would hide.
    put("copy.png", get("a.png"));
    {
        qmStream *st = open("copy.png");
        png_decode(st, IMGREAD_PALETTE | IMGREAD_PALETTE_COPY, &back.width, &back.height, &back.depth,
                   &back.pixels, &back.palette, &back.pen, &back.alpha, &back.error);
        close_stream(st);
    }
    ASSERT_EQ(back.error, 0);
    EXPECT_EQ(back.depth, 2);
    EXPECT_EQ(back.pens()[3], 3);
    // The palette copy comes back without the alpha byte, hence the mask on the expected entry.
    EXPECT_EQ(back.palette[3], palette[3] & 0xFFFFFF);
    // Only the format and file name change, so the same pens and palette are now turned into
    // colours, as JPEG has no palette.
    q.format = IMGFMT_JPEG;
    q.file = jpg.c_str();
    ASSERT_EQ(save_image_set(&q), 0);
    s = pnm_samples(run_tool("djpeg -pnm " + jpg), &pw, &ph, &pd);
    ASSERT_EQ(pw, w);
    // Sample 2 is the first pixel's blue, 0x33 in every palette entry. The tolerance is wider than
    // for the flat picture because red and green vary between pixels here.
    EXPECT_NEAR(int(s[2]), 0x33, 10);

    // a true-colour image set saved as PNG
    qmBitmap *bm = rgb_bitmap(w, h, px);
    // Clearing the request drops the pens and palette of the earlier saves, so the bitmap is the
    // only source.
    q = {};
    q.format = IMGFMT_PNG;
    q.bitmap = bm;
    q.width = w;
    q.height = h;
    q.file = png.c_str();
    q.transparent_colour = -1;
    q.quality = 90;
    EXPECT_EQ(save_image_set(&q), 0);
    s = pnm_samples(run_tool("pngtopam " + png), &pw, &ph, &pd);
    // No alpha was supplied, so three samples per pixel are expected although px[1] has an alpha
    // of 0x40.
    ASSERT_EQ(pd, 3);
    // Sample 15 is the red of pixel 5: 40 + 10 * 5 = 90.
    EXPECT_EQ(s[3 * 5], uint8_t(px[5] >> 16));

    struct Case {
        const char *name;
        int format;
        std::string file;
        int code;
    };
    // An id without a writer and a format that can't take true colour give the same code, while a
    // path that can't be created gives a write error. The folder "no" is never made.
    const Case cases[] = {
        {"no saver for id 5", 5, path("x.img"), ERR_UNKNOWNIMGOUT},
        {"jpeg into a missing folder", IMGFMT_JPEG, path("no/x.jpg"), ERR_WRITEFILE},
        {"png into a missing folder", IMGFMT_PNG, path("no/x.png"), ERR_WRITEFILE},
        {"gif of true colour", IMGFMT_GIF, path("x.gif"), ERR_UNKNOWNIMGOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(save_image(c.format, px.data(), w, h, c.file.c_str(), -1, nullptr, nullptr, 8, 0, 90),
                  c.code);
    }
    // These queries agree with the refusals above: JPEG has no palette form, GIF has no
    // true-colour form, and an unknown id has neither.
    EXPECT_FALSE(imgfmt_has_palette(IMGFMT_JPEG));
    EXPECT_FALSE(imgfmt_has_truecolor(IMGFMT_GIF));
    EXPECT_FALSE(imgfmt_has_palette(5));
    EXPECT_FALSE(imgfmt_has_truecolor(5));
    free_bitmap(bm);
    free_chunky(pens);
}

TEST(SaveOptions, ColoursDepthAndQuality) {
    qmh::Engine e;
    qmVmState *L = e.state();
    struct Case {
        const char *key;
        double value;
        int depth, code;
    };
    // A colour count becomes the smallest depth that holds it: 100 needs 7 bits, since 2^6 = 64 is
    // too few and 2^7 = 128 is enough. Counts of 0 and 2 both give 1. For 1000 the depth stops at
    // 9 and the call fails, so depth is changed even on an error.
    const Case cases[] = {{"colors", 100, 7, 0},
                          {"colors", 256, 8, 0},
                          {"colors", 0, 1, 0},
                          {"colors", 2, 1, 0},
                          {"colors", 1000, 9, ERR_DEPTHRANGE},
                          {"depth", 9, 9, ERR_DEPTHRANGE},
                          {"depth", 4, 4, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        // The stack is emptied for each case so that the options table always lands at index 2,
        // the index passed to the parser.
        vm_set_top(L, 0);
        vm_push_number(L, 1); // another argument before the options
        vm_new_table(L);
        vm_push_string(L, c.key);
        vm_push_number(L, c.value);
        // At this point the value is on top, the key below it and the table at -3.
        vm_set_field(L, -3);
        // The outputs start from fresh defaults in each case, so a depth left by the last one
        // can't make this one pass.
        int format = 1, fill = 0, quality = 90, depth = 8, dither = 1;
        EXPECT_EQ(parse_save_options(L, 2, &format, &fill, &quality, &depth, &dither), c.code);
        EXPECT_EQ(depth, c.depth);
    }
    // not the last argument: nothing happens; a number is the quality
    vm_set_top(L, 0);
    vm_push_number(L, 42);
    vm_push_number(L, 7);
    int format = 1, fill = 0, quality = 90, depth = 8, dither = 1;
    // Index 1 holds 42 but is not the last argument, so the quality stays 90. Index 2 is the last
    // and its 7 is taken.
    EXPECT_EQ(parse_save_options(L, 1, &format, &fill, &quality, &depth, &dither), 0);
    EXPECT_EQ(quality, 90);
    EXPECT_EQ(parse_save_options(L, 2, &format, &fill, &quality, &depth, &dither), 0);
    EXPECT_EQ(quality, 7);
    vm_set_top(L, 0);
}

// The loader chain and the plug-in host table reach the codecs once they are installed.
TEST_F(ExportTest, ChainAndHostSlots) {
    install_image_codecs();
    PngSpec s;
    s.width = 2;
    s.type = PNG_COLOR_TYPE_RGBA;
    // Eight bytes make two RGBA pixels. The second, 5 6 7 8, becomes the ARGB word 0x08050607,
    // with alpha moved from last to first.
    s.rows = {1, 2, 3, 4, 5, 6, 7, 8};
    put("c.png", make_png(s));
    const std::string name = path("c.png");
    qmImageLoadRequest req = {};
    req.loader = "inbuilt";
    qmImageSource *src = nullptr;
    int w = 0, h = 0, rowlength = 0, vector = 0;
    ASSERT_EQ(load_image_chain(name.c_str(), &req, &src, &w, &h, &rowlength, &vector), 0);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(static_cast<const uint32_t *>(image_source_pixels(src))[1], 0x08050607u);
    // The pixels belong to the source, so they are read before it is released.
    image_source_release(src);
    int f = 0, d = 0, a = 0, t = 0;
    EXPECT_EQ(is_picture_chain(name.c_str(), "inbuilt", nullptr, &vector, &f, &w, &h, &d, &a, &t), 1);
    EXPECT_EQ(f, IMGFMT_PNG);
    // The depth counts all four 8-bit channels, alpha included.
    EXPECT_EQ(d, 32);

    const qmGfxAPI &g = host_gfx_table;
    int alpha = 0;
    EXPECT_EQ(g.ProbeImage(name.c_str(), &w, &h, &alpha, nullptr), 1);
    EXPECT_EQ(alpha, 1);
    // A missing file is reported as 0, not a picture, rather than as an error code.
    EXPECT_EQ(g.ProbeImage(path("none.png").c_str(), &w, &h, &alpha, nullptr), 0);
    // saving with an alpha buffer over a background: the pixels are laid over it
    const uint32_t px[2] = {0x00FF0000u, 0x000000FFu};
    // Alpha 255 keeps the first pixel red. Alpha 0 leaves only the green background for the
    // second, whose own blue must vanish, so sample 4 is 255 and sample 5 is 0.
    const uint8_t alpha_bytes[2] = {255, 0};
    const qmTagItem tags[] = {
        {QM_SAVEIMAGE_ALPHA, intptr_t(alpha_bytes)}, {QM_SAVEIMAGE_BACKGROUND, 0x00FF00}, {0, 0}};
    const std::string out = path("slot.png");
    ASSERT_EQ(g.SaveImage(out.c_str(), px, 2, 1, IMGFMT_PNG, tags), 0);
    int pw, ph, pd;
    const auto back = pnm_samples(run_tool("pngtopam " + out), &pw, &ph, &pd);
    // Laying the pixels over the background uses up the alpha, so the saved PNG has three
    // channels.
    ASSERT_EQ(pd, 3);
    EXPECT_EQ(back[0], 255);
    EXPECT_EQ(back[4], 255); // the second pixel is all background
    EXPECT_EQ(back[5], 0);
    // An id without a saver gives the same error through the plug-in slot as through save_image.
    EXPECT_EQ(g.SaveImage(out.c_str(), px, 2, 1, 77, nullptr), ERR_UNKNOWNIMGOUT);
}

} // namespace
