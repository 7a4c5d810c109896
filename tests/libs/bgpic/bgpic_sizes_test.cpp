// The picture's sets after drawing into its loaded images, vector pictures rendered anew at new sizes,
// and pictures declared at start-up given their pixels after the first display opened.
#include "bgpic_fixture.h"

#include <cstring>

#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "plugins/image_source.h"

namespace bgpic_test {
namespace {

using Sizes = Fixture;

TEST_F(Sizes, DrawingIntoAScaledPictureRebuildsItsLogicalSet) {
    ASSERT_EQ(code("CreateBGPic", {N(1), N(8), N(8), N(0x0000FF)}), 0);
    ASSERT_EQ(code("ScaleBGPic", {N(1), N(4), N(4)}), 0);
    qmBGPic *p = pic(1);
    ASSERT_EQ(code("SelectBGPic", {N(1), N(SELMODE_NORMAL)}), 0);
    ASSERT_EQ(bind_output_device(e.state()), 0);
    fill_bitmap_rect(display->out_bitmap, 0, 0, 8, 8, 0xFF0000);
    ASSERT_EQ(code("EndSelect", {}), 0);
    EXPECT_EQ(p->logical_width, 4);
    EXPECT_EQ(p->shown.bitmap, p->logical.bitmap);
    EXPECT_EQ(rgb_pixels(p->logical.bitmap, 4, 4), std::vector<uint32_t>(16, 0xFF0000));
    EXPECT_EQ(rgb_pixels(p->loaded.bitmap, 8, 8), std::vector<uint32_t>(64, 0xFF0000));
}

TEST_F(Sizes, AMaskDrawnIntoAPictureReachesItsSharedSets) {
    ASSERT_EQ(code("CreateBGPic", {N(1), N(8), N(8)}), 0);
    qmBGPic *p = pic(1);
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(select_output_device(e.state(), OBJ_BGPIC, &id, OUTPUT_MASK, 0, 0, 0), 0);
    ASSERT_EQ(bind_output_device(e.state()), 0);
    ASSERT_EQ(code("EndSelect", {}), 0);
    ASSERT_NE(p->loaded.mask, nullptr);
    EXPECT_EQ(p->logical.mask, p->loaded.mask);
    EXPECT_EQ(p->shown.mask, p->loaded.mask);
}

TEST_F(Sizes, DeclaredPicturesGetTheirPixelsWhenRealized) {
    // 3 x 2 pixels in rows of 4, the transparent colour 0x000000 in the first column
    qmImageSource *src = image_source_new_raster(4, 2);
    ASSERT_NE(src, nullptr);
    auto *px = static_cast<uint32_t *>(image_source_pixels(src));
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 4; x++)
            px[y * 4 + x] = x == 0 ? 0xFF000000 : 0xFF102030;
    qmBGPicImages im = {};
    im.width = 3, im.height = 2, im.source_row_length = 4, im.depth = 24, im.transparent_pen = 0;
    qmidinfo id = {1, nullptr};
    qmBGPic *p = nullptr;
    ASSERT_EQ(bgpic_create(&id, IMAGETYPE_RASTER, &im, src, nullptr, &p), 0);
    ASSERT_EQ(bgpics_realize(e.state()), 0);
    EXPECT_EQ(p->image_source, nullptr);
    ASSERT_NE(p->loaded.bitmap, nullptr);
    ASSERT_NE(p->loaded.mask, nullptr);
    EXPECT_EQ(p->depth, 32);
    EXPECT_EQ(p->logical.bitmap, p->loaded.bitmap);
    EXPECT_EQ(rgb_pixels(p->loaded.bitmap, 3, 2),
              (std::vector<uint32_t>{0x000000, 0x102030, 0x102030, 0x000000, 0x102030, 0x102030}));

    // with a fill colour the transparent parts take it and the mask goes
    src = image_source_new_raster(2, 1);
    px = static_cast<uint32_t *>(image_source_pixels(src));
    px[0] = 0xFF000000, px[1] = 0xFF445566;
    qmBGPicImages im2 = {};
    im2.width = 2, im2.height = 1, im2.source_row_length = 2, im2.depth = 24, im2.transparent_pen = 0;
    qmBGPicFill fill = {};
    fill.fill_type = FILL_COLOR, fill.colour = 0x00FF00;
    qmidinfo id2 = {2, nullptr};
    ASSERT_EQ(bgpic_create(&id2, IMAGETYPE_RASTER, &im2, src, &fill, &p), 0);
    ASSERT_EQ(bgpics_realize(e.state()), 0);
    EXPECT_EQ(p->loaded.mask, nullptr);
    EXPECT_EQ(p->depth, 24);
    EXPECT_EQ(rgb_pixels(p->loaded.bitmap, 2, 1), (std::vector<uint32_t>{0x00FF00, 0x445566}));
}

// On a display that renders its contents at twice the size, a gradient picture is rendered anew at that
// size (the same pixels as a gradient made at that size), not enlarged; its logical images stay.
TEST_F(Sizes, GradientPictureOnALayerScalingDisplayIsRenderedAnew) {
    ASSERT_EQ(code("CreateGradientBGPic", {N(1), N(GRADIENT_LINEAR), N(0), N(0xFFFFFF), N(5), N(64), N(0)}), 0);
    ASSERT_EQ(code("CreateGradientBGPic", {N(2), N(GRADIENT_LINEAR), N(0), N(0xFFFFFF), N(10), N(128), N(0)}), 0);
    qmBGPic *p = pic(1);
    display->layer_scale = 1;
    display->scaled_width = 10, display->scaled_height = 128;
    ASSERT_EQ(display_update_scale(e.state(), display, p), 0);
    EXPECT_EQ(p->shown_width, 10);
    EXPECT_EQ(p->logical_width, 5);
    EXPECT_EQ(p->logical.bitmap, p->loaded.bitmap);
    EXPECT_DOUBLE_EQ(display->scale_x, 2.0);
    EXPECT_EQ(rgb_pixels(p->shown.bitmap, 10, 128), rgb_pixels(pic(2)->loaded.bitmap, 10, 128));
    // a copy leaves the shown set out and shows at its logical size
    ASSERT_EQ(code("CopyBGPic", {N(1), N(3)}), 0);
    EXPECT_EQ(pic(3)->shown_width, 5);
    // without scaling the factors are 1
    display->layer_scale = 0, display->scaled_width = display->scaled_height = 0;
    ASSERT_EQ(display_update_scale(e.state(), display, p), 0);
    EXPECT_DOUBLE_EQ(display->scale_y, 1.0);
}

// A vector source that renders itself at any size: pixel (x, y) of a w x h rendering is
// (256x / w, 256y / h, 0x40) with the coordinates truncated, so that a rendering at a new size differs
// from a scaled bitmap. A failing transform is reported as the source's refusal.
struct VectorSource {
    std::vector<uint32_t> pixels;
    int width = 0, height = 0;
    bool fail = false;
    double matrix[4] = {};
};
VectorSource vector_source;

void *vector_get(void *, qmPluginImageInfo *info) {
    info->width = vector_source.width, info->height = vector_source.height;
    info->rowlength = vector_source.width;
    return vector_source.pixels.data();
}
int vector_transform(void *, const qmImageTransform *t, int w, int h) {
    if (vector_source.fail) return 0;
    std::memcpy(vector_source.matrix, t->matrix, sizeof vector_source.matrix);
    vector_source.width = w, vector_source.height = h;
    vector_source.pixels.assign(size_t(w) * size_t(h), 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            vector_source.pixels[size_t(y) * size_t(w) + size_t(x)] =
                0xFF000040u | uint32_t(256 * x / w) << 16 | uint32_t(256 * y / h) << 8;
    return 1;
}
std::vector<uint32_t> rendered(int w, int h) {
    std::vector<uint32_t> out;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            out.push_back(0x40u | uint32_t(256 * x / w) << 16 | uint32_t(256 * y / h) << 8);
    return out;
}

TEST_F(Sizes, VectorPicturesAreRenderedAnewAtEverySize) {
    vector_source = {};
    qmImageSource *src = image_source_new_custom(nullptr, vector_get, nullptr, vector_transform, nullptr, 4, 2, 0, 0);
    ASSERT_NE(src, nullptr);
    qmBGPicImages im = {};
    im.set.bitmap = alloc_bitmap(4, 2, 0, nullptr);
    fill_bitmap_rect(im.set.bitmap, 0, 0, 4, 2, 0x000000);
    im.width = 4, im.height = 2, im.source_row_length = 4, im.depth = 24, im.transparent_pen = -1;
    qmidinfo id = {1, nullptr};
    qmBGPic *p = nullptr;
    ASSERT_EQ(bgpic_create(&id, IMAGETYPE_VECTOR, &im, src, nullptr, &p), 0);

    ASSERT_EQ(code("ScaleBGPic", {N(1), N(8), N(6)}), 0);
    EXPECT_DOUBLE_EQ(vector_source.matrix[0], 2.0);
    EXPECT_DOUBLE_EQ(vector_source.matrix[3], 3.0);
    EXPECT_EQ(rgb_pixels(p->logical.bitmap, 8, 6), rendered(8, 6));
    EXPECT_EQ(p->shown.bitmap, p->logical.bitmap);
    EXPECT_EQ(rgb_pixels(p->loaded.bitmap, 4, 2), std::vector<uint32_t>(8, 0)); // the loaded set stays
    // a transformed vector picture cannot become a brush
    EXPECT_EQ(code("BGPicToBrush", {N(1), N(1)}), ERR_TFVBGPICBRUSH);

    // on a display that renders at its scaled size the shown set is rendered at that size
    display->layer_scale = 1;
    display->scaled_width = 12, display->scaled_height = 3;
    ASSERT_EQ(display_update_scale(e.state(), display, p), 0);
    EXPECT_EQ(rgb_pixels(p->shown.bitmap, 12, 3), rendered(12, 3));
    EXPECT_EQ(p->logical_width, 8);

    // a source that cannot render: 1469, and the picture keeps its sets
    vector_source.fail = true;
    qmBitmap *logical = p->logical.bitmap;
    EXPECT_EQ(code("ScaleBGPic", {N(1), N(16), N(12)}), ERR_TFIMAGE);
    EXPECT_EQ(p->logical.bitmap, logical);
    EXPECT_EQ(p->logical_width, 8);
    display->scaled_width = 24, display->scaled_height = 6;
    EXPECT_EQ(display_update_scale(e.state(), display, p), ERR_TFIMAGE);
    EXPECT_EQ(p->shown_width, 12);
    display->layer_scale = 0, display->scaled_width = display->scaled_height = 0;
}

// The part's picture is looked up through the render chain: a missing one is the picture's own error,
// a part that starts outside the picture the renderer's.
TEST_F(Sizes, DisplayBGPicPartLooksThePictureUp) {
    ASSERT_EQ(code("CreateBGPic", {N(1), N(6), N(4), N(0x00FF00)}), 0);
    display->width = display->height = 8;
    EXPECT_EQ(code("DisplayBGPicPart", {N(9), N(0), N(0), N(1), N(1)}), ERR_FINDBGPIC);
    EXPECT_EQ(code("DisplayBGPicPart", {N(1), N(6), N(0), N(1), N(1)}), ERR_COORDSRANGE);
    EXPECT_EQ(code("DisplayBGPicPart", {N(1), N(4), N(2), N(5), N(5), N(1), N(3)}), 0);
}

} // namespace
} // namespace bgpic_test
