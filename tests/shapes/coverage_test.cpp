// fill_coverage against OpenCV's own rasterisation of the expected outline, its errors, and the pen
// planes, frames, compositing and texture fills built on coverage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "display/display.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "native/maskapi.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "shape_fixture.h"
#include "shapes/compose.h"
#include "shapes/coverage.h"
#include "shapes/pens.h"
#include "shapes/stamp.h"

#include <random>

using namespace shapes_test;

static ::testing::Environment *const tables = ::testing::AddGlobalTestEnvironment(new Tables);

namespace {

std::vector<qmOutlinePoint> outline_of(int kind, int w, int h, const qmDrawState &s, const qmDrawOptions &o) {
    std::vector<qmOutlinePoint> buf(SHAPE_POINT_CAPACITY);
    qmShapeRequest r = request(kind, 0, 0, w, h, &s, &o);
    buf.resize(size_t(shape_outline_points(w, &r, h, buf.data())));
    return buf;
}

int blend(int s, int d, int w) { // the pixel rules' channel mix: d + floor((s - d) w / 256)
    return d + int(std::floor((s - d) * w / 256.0));
}

} // namespace

TEST(FillCoverage, BoxOfTenCoversExactlyAHundredPixels) {
    const qmDrawState s = plain_state();
    const qmDrawOptions o = identity_options();
    const auto box = outline_of(SHAPE_BOX, 10, 10, s, o);
    Plane a(16, 16);
    qmCoverageJob j = {};
    j.x = 3, j.y = 2, j.width = 10, j.height = 10;
    j.points = box.data(), j.count = int(box.size());
    j.alpha = a.bm, j.plain_fill = 1;
    ASSERT_EQ(fill_coverage(&j), 0);
    EXPECT_EQ(std::count(a.bytes.begin(), a.bytes.end(), 255), 100);
    EXPECT_EQ(a.at(3, 2), 255);
    EXPECT_EQ(a.at(12, 11), 255);
}

TEST(FillCoverage, EqualsOpenCvOnTheExpectedOutline) {
    // a circle of radius 15, anti-aliased and not, from the outline formula
    std::vector<qmOutlinePoint> circle;
    for (int t = 0; t <= 360; t += 5)
        circle.push_back(ellipse_point(15, 15, 15, 15, t));
    for (bool aa : {false, true}) {
        const auto expected = reference_fill(circle.data(), int(circle.size()), 31, 31, aa);
        Plane a(31, 31);
        qmCoverageJob j = {};
        j.width = 31, j.height = 31, j.points = circle.data(), j.count = int(circle.size());
        j.alpha = a.bm, j.antialias = aa;
        ASSERT_EQ(fill_coverage(&j), 0);
        EXPECT_EQ(a.bytes, expected) << "anti-alias " << aa;
    }
    // an outline of thickness 3 at half opacity: coverage times 127 / 255
    std::vector<uint8_t> ring(31 * 31, 0);
    cv::Mat m(31, 31, CV_8UC1, ring.data());
    std::vector<cv::Point> pts;
    for (const qmOutlinePoint &p : circle)
        pts.emplace_back(int(p.x), int(p.y));
    const cv::Point *list = pts.data();
    const int n = int(pts.size());
    cv::polylines(m, &list, &n, 1, true, cv::Scalar(255), 3, cv::LINE_AA, 16);
    Plane a(31, 31);
    qmCoverageJob j = {};
    j.width = 31, j.height = 31, j.points = circle.data(), j.count = n;
    j.alpha = a.bm, j.antialias = 1, j.thickness = 3, j.level = 128;
    ASSERT_EQ(fill_coverage(&j), 0);
    for (size_t i = 0; i < ring.size(); i++)
        ASSERT_EQ(a.bytes[i], ring[i] == 255 ? 127 : ring[i] * 127 / 255) << i;
}

// Vertices far beyond the mask are cut away: what lands on the target is what the polygon covers there,
// the same as a small polygon with the same edge through the target.
TEST(FillCoverage, FarVerticesAreCutToTheMask) {
    const double F = 65536;
    // the edge y = 4 across the target, the other vertices a million pixels away or near
    const qmOutlinePoint far[4] = {{-1e6 * F, 4 * F}, {1e6 * F, 4 * F}, {0, 1e6 * F}, {-1e6 * F, 4 * F}};
    const qmOutlinePoint near[4] = {{-100 * F, 4 * F}, {100 * F, 4 * F}, {0, 100 * F}, {-100 * F, 4 * F}};
    for (const bool aa : {false, true}) {
        Plane a(8, 8);
        qmCoverageJob j = {};
        j.width = 8, j.height = 8, j.points = far, j.count = 4, j.alpha = a.bm, j.antialias = aa;
        ASSERT_EQ(fill_coverage(&j), 0);
        const std::vector<uint8_t> want = reference_fill(near, 4, 8, 8, aa);
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_EQ(a.bytes[i], want[i]) << i << (aa ? " anti-aliased" : "");
    }
}

TEST(FillCoverage, RefusesWhatItCannotDraw) {
    Plane a(8, 8);
    qmOutlinePoint nan[3] = {{0, 0}, {std::nan(""), 0}, {0, 65536}};
    qmCoverageJob j = {};
    j.width = 8, j.height = 8, j.count = 3, j.alpha = a.bm;
    j.points = nan;
    EXPECT_EQ(fill_coverage(&j), ERR_WRONGUSAGE);
    // a plane that cannot be locked (an RGB handle given as alpha plane): 1152, nothing drawn
    uint32_t px[4] = {};
    qmBitmap *rgb = alloc_bitmap(2, 2, BMF_WRAP, px);
    qmOutlinePoint tri[3] = {{0, 0}, {65536, 0}, {0, 65536}};
    j.points = tri, j.alpha = rgb;
    EXPECT_EQ(fill_coverage(&j), ERR_LOCKBMAP);
    free_bitmap(rgb);
}

TEST(FillCoverage, WithoutTheMaskModuleMasksFailAndDirectLinesStillDraw) {
    // the module is opened on the first mask; pretending it missing refuses masks with 1288 and leaves
    // the target alone, while lines straight into the target need no module
    Pixels p(10, 10, 0x000000);
    qmOutlinePoint tri[3] = {{0, 0}, {8 * 65536.0, 0}, {0, 8 * 65536.0}};
    qmCoverageJob j = {};
    j.width = 10, j.height = 10, j.points = tri, j.count = 3, j.bitmap = p.bm, j.colour = 0xFF0000;
    qmCoverageJob line = {};
    line.bitmap = p.bm, line.direct_line = 1, line.x1 = 0, line.y1 = 9, line.x2 = 9, line.y2 = 9;
    line.colour = 0x00FF00, line.thickness = 1;
    masks_pretend_missing(true);
    EXPECT_EQ(fill_coverage(&j), ERR_OPENLIB);
    EXPECT_EQ(p.at(1, 1), 0u);
    EXPECT_EQ(fill_coverage(&line), 0);
    EXPECT_EQ(p.at(5, 9), 0x00FF00u);
    masks_pretend_missing(false);
    ASSERT_EQ(fill_coverage(&j), 0);
    EXPECT_EQ(p.at(1, 1), 0xFF0000u);
    EXPECT_EQ(p.at(9, 0), 0u);
}

TEST(FillCoverage, DirectLinesBlendIntoTheTarget) {
    Pixels p(10, 3, 0x000000);
    qmCoverageJob j = {};
    j.bitmap = p.bm, j.direct_line = 1, j.x1 = 0, j.y1 = 1, j.x2 = 9, j.y2 = 1;
    j.colour = 0xFF0000, j.level = 0, j.thickness = 1;
    ASSERT_EQ(fill_coverage(&j), 0);
    for (int x = 0; x < 10; x++)
        EXPECT_EQ(p.at(x, 1), 0xFF0000u);
    EXPECT_EQ(p.at(0, 0), 0u);
}

// A thin line drawn straight into a target covers the pixels of an 8-connected OpenCV line, in every
// direction and on exact halves (OpenCV cuts lines that leave its image first, so they stay inside).
TEST(FillCoverage, DirectThinLinesEqualOpenCvLines) {
    const int W = 48, H = 40;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> cx(0, W - 1), cy(0, H - 1);
    for (int i = 0; i < 400; i++) {
        const int x1 = cx(rng), y1 = cy(rng), x2 = cx(rng), y2 = cy(rng);
        std::vector<uint8_t> plane(size_t(W) * H, 0);
        qmBitmap *alpha = alloc_alpha(W, H, 0, plane.data(), W);
        qmCoverageJob j = {};
        j.alpha = alpha, j.direct_line = 1, j.thickness = 1;
        j.x1 = x1, j.y1 = y1, j.x2 = x2, j.y2 = y2;
        ASSERT_EQ(fill_coverage(&j), 0);
        free_alpha(alpha);
        cv::Mat m = cv::Mat::zeros(H, W, CV_8UC1);
        cv::line(m, {x1, y1}, {x2, y2}, cv::Scalar(255), 1, cv::LINE_8);
        int wrong = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                wrong += (plane[size_t(y) * W + size_t(x)] != 0) != (m.at<uint8_t>(y, x) != 0);
        ASSERT_EQ(wrong, 0) << x1 << "," << y1 << " - " << x2 << "," << y2;
    }
}

TEST(PenPlanes, PenRouteEqualsRgbRoute) {
    // a flat opaque shape drawn as pen 1 into a pen plane, expanded through its palette, equals the
    // same shape drawn in its colour straight into RGB pixels
    const qmDrawState s = plain_state();
    const qmDrawOptions o = identity_options();
    const auto circle = outline_of(SHAPE_CIRCLE, 21, 21, s, o);
    qmPenPlaneRequest q = {};
    q.width = 21, q.height = 21, q.palette_mode = PALETTEMODE_REMAP;
    q.colour = 0x2080C0, q.shadow_colour = 0x112233, q.border_colour = 0x445566, q.fillstyle = FILL_COLOR;
    qmPenPlane pp;
    ASSERT_EQ(prepare_pen_plane(nullptr, &q, &pp), 0);
    ASSERT_NE(pp.plane, nullptr);
    EXPECT_EQ(pp.pen_mode, 0);
    EXPECT_EQ(pp.shape_level, 254);
    qmCoverageJob j = {};
    j.width = 21, j.height = 21, j.points = circle.data(), j.count = int(circle.size()), j.plain_fill = 1;
    j.pens = pp.plane, j.level = pp.shape_level;
    ASSERT_EQ(fill_coverage(&j), 0);
    Pixels direct(21, 21, 0x000000);
    j.pens = nullptr, j.bitmap = direct.bm, j.colour = 0x2080C0, j.level = 0;
    ASSERT_EQ(fill_coverage(&j), 0);
    uint8_t *base;
    int bpr;
    void *t = lock_plane(pp.plane, &base, &bpr, 0);
    ASSERT_NE(t, nullptr);
    for (int y = 0; y < 21; y++)
        for (int x = 0; x < 21; x++) {
            const int pen = base[y * bpr + x];
            ASSERT_EQ(pen ? pp.palette[pen] & 0xFFFFFF : 0u, direct.at(x, y)) << x << "," << y;
        }
    unlock_plane(t);
    free_chunky(pp.plane);
    qmos_free(pp.palette);
}

TEST(PenPlanes, PaletteTargetPens) {
    qmBGPic pic = {};
    uint32_t palette[256] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00};
    pic.palette = palette, pic.depth = 2;
    qmPenPlaneRequest q = {};
    q.picture = &pic, q.width = 4, q.height = 4, q.palette_mode = PALETTEMODE_PEN, q.fillstyle = FILL_COLOR;
    q.draw_pen = 1, q.shadow_pen = 2, q.border_pen = 3;
    qmPenPlane pp;
    // pens 1 to 3 in use: the background is pen 0
    ASSERT_EQ(prepare_pen_plane(nullptr, &q, &pp), 0);
    EXPECT_EQ(pp.pen_mode, 1);
    EXPECT_EQ(pp.background_pen, 0);
    EXPECT_EQ(pp.shape_level, 1 ^ 255);
    EXPECT_EQ(pp.palette[2], 0xFF0000u);
    free_chunky(pp.plane);
    qmos_free(pp.palette);
    struct Case {
        int depth, draw, shadow, border, has_shadow, has_border, error, background;
    } cases[] = {
        {2, 4, 2, 3, 0, 0, ERR_PENRANGE, -1}, // pen 4 at depth 2
        {2, 0, 1, 2, 1, 0, 0, 2},             // the border is off: its pen 2 is free
        {2, 0, 1, 2, 1, 1, 0, 3},
        {1, 0, 1, 1, 1, 1, ERR_PENRANGE, -1}, // two pens, both used
    };
    for (const Case &c : cases) {
        pic.depth = c.depth;
        q.draw_pen = c.draw, q.shadow_pen = c.shadow, q.border_pen = c.border;
        q.has_shadow = c.has_shadow, q.has_border = c.has_border;
        EXPECT_EQ(prepare_pen_plane(nullptr, &q, &pp), c.error) << c.depth << " " << c.draw;
        if (!c.error) {
            EXPECT_EQ(pp.background_pen, c.background);
            free_chunky(pp.plane);
            qmos_free(pp.palette);
        }
    }
    pic.depth = 2;
    // no free pen: a colour list of all four pens
    const uint32_t all[4] = {0, 1, 2, 3};
    q.colours = all, q.colour_count = 4;
    EXPECT_EQ(prepare_pen_plane(nullptr, &q, &pp), ERR_PENRANGE);
    EXPECT_EQ(pp.plane, nullptr);
}

TEST(PenPlanes, WhenPensStandForColours) {
    qmDrawTags tags = {};
    EXPECT_TRUE(pens_suffice(0, 0, FILL_COLOR, &tags, 0));
    EXPECT_FALSE(pens_suffice(0, 0, FILL_GRADIENT, &tags, 0));
    EXPECT_FALSE(pens_suffice(0, 0, FILL_COLOR, nullptr, SHAPE_NEEDS_EFFECTS));
    EXPECT_FALSE(tags_need_compositing(&tags));
    tags.transparency = 1;
    EXPECT_TRUE(tags_need_compositing(&tags));
    // a translucent shape gets no pen plane on a true-colour target
    qmPenPlaneRequest q = {};
    q.width = q.height = 2, q.palette_mode = PALETTEMODE_REMAP, q.fillstyle = FILL_COLOR,
    q.colour = 0x80FFFFFF;
    qmPenPlane pp;
    EXPECT_EQ(prepare_pen_plane(nullptr, &q, &pp), 0);
    EXPECT_EQ(pp.plane, nullptr);
}

TEST(LayerTags, EffectsMoveIntoTheTags) {
    qmDrawState s = plain_state(FILL_NONE);
    s.linewidth = 5, s.drawpen = 7;
    s.formstyle |= FORM_SHADOW | FORM_BORDER;
    qmDrawTags tags = {};
    uint32_t colour = 0x40123456;
    EXPECT_EQ(effects_to_layer_tags(&s, &tags, PALETTEMODE_REMAP, &colour), 0);
    EXPECT_EQ(tags.border.on, 1);
    EXPECT_EQ(tags.border.size, 2);
    EXPECT_EQ(tags.border.color, 0x123456u);
    EXPECT_EQ(tags.border.pen, 7);
    EXPECT_EQ(s.linewidth, 1);
    EXPECT_EQ(tags.shadow.on, 1);
    EXPECT_EQ(s.formstyle & (FORM_SHADOW | FORM_BORDER), 0);
    EXPECT_EQ(tags.transparency, 0x40);
    EXPECT_EQ(colour, 0x123456u);
}

TEST(Frames, EdgesAndCorners) {
    const int none[4] = {0, 0, 0, 0};
    // one pixel wide: its single column; 1 x 1: its pixel; cut off on the left: nothing
    {
        Pixels p(4, 6, 0);
        EXPECT_EQ(draw_box_frame(nullptr, p.bm, nullptr, 1, 1, 1, 4, none, 0xFFFFFF, 0, 0, 0), 0);
        int n = 0;
        for (uint32_t v : p.px)
            n += (v & 0xFFFFFF) != 0;
        EXPECT_EQ(n, 4);
        EXPECT_EQ(p.at(1, 4), 0xFFFFFFu);
        const int cut_left[4] = {1, 0, 0, 0};
        Pixels q(4, 4, 0);
        draw_box_frame(nullptr, q.bm, nullptr, 1, 1, 1, 1, cut_left, 0xFFFFFF, 0, 0, 0);
        draw_box_frame(nullptr, q.bm, nullptr, 2, 2, 1, 1, none, 0xFFFFFF, 0, 0, 0);
        EXPECT_EQ(q.at(1, 1), 0u);
        EXPECT_EQ(q.at(2, 2), 0xFFFFFFu);
    }
    // translucent: every frame pixel blended exactly once, corners included
    Pixels p(8, 8, 0x404040);
    ASSERT_EQ(draw_box_frame(nullptr, p.bm, nullptr, 1, 1, 6, 5, none, 0xFFFFFF, 0x80, 0, 0), 0);
    const uint32_t once = uint32_t(blend(255, 0x40, 0x80 ^ 255)) * 0x010101u;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            const bool edge = (x == 1 || x == 6) ? y >= 1 && y <= 5 : (y == 1 || y == 5) && x >= 1 && x <= 6;
            EXPECT_EQ(p.at(x, y), edge ? once : 0x404040u) << x << "," << y;
        }
}

TEST(Frames, TranslucentFrameOnTheDisplayWithoutPixelsTakesTheGeneralRoute) {
    displayarrayinfo d = {};
    d.out_kind = OUTPUT_DISPLAY;
    displayarrayinfo *saved = current_display;
    current_display = &d;
    const int none[4] = {0, 0, 0, 0};
    // no display adapter with real alpha: the caller blends through its work images
    EXPECT_EQ(draw_box_frame(nullptr, nullptr, nullptr, 0, 0, 4, 4, none, 0xFF0000, 0x80, 0, 0), 1);
    current_display = saved;
}

TEST(Compose, TranslucentShapePunchesTheBordersAlpha) {
    // a 6 x 6 border plane fully covered, a 2 x 2 shape inside at (2, 2) at level 128
    Plane border(6, 6, 255), shape(2, 2, 255), alpha(6, 6);
    Pixels px(6, 6, 0);
    qmComposeJob j = {};
    j.shape = shape.bm, j.border = border.bm, j.pixels = px.bm, j.alpha = alpha.bm;
    j.has_border = 1, j.inner_x = j.inner_y = 2;
    j.border_width = j.border_height = 6, j.shape_width = j.shape_height = 2;
    j.target_width = j.target_height = 6;
    j.shape_colour = 0x0000FF, j.border_colour = 0xFF0000, j.shape_level = 128;
    int rect[4];
    compose_shape_images(&j, rect);
    EXPECT_EQ(rect[2], 6);
    // the border is opaque; the shape's area was punched to 0 and then got alpha 255 - 128 alone
    EXPECT_EQ(alpha.at(0, 0), 255);
    EXPECT_EQ(alpha.at(2, 2), 127);
    EXPECT_EQ(px.at(0, 0), 0xFF0000u);
    EXPECT_EQ(px.at(3, 3), 0x0000FFu);
}

// The shadow is the first thing painted into work images whose pixels were never set: it is written
// in its colour where its plane is set, the coverage going to the alpha plane alone, so that nothing
// of what the memory held before shows at its anti-aliased edge.
TEST(Compose, ShadowEdgesTakeNothingOfTheWorkImagesOldPixels) {
    for (const bool fast : {true, false})
        for (const bool border : {false, true}) {
            shape_fast_paths = fast;
            Plane plane(3, 1);
            plane.bytes = {255, 100, 0};
            Pixels px(12, 4, 0xFF00FF);
            Plane alpha(12, 4);
            qmComposeJob j = {};
            j.shape = plane.bm, j.border = border ? plane.bm : nullptr, j.pixels = px.bm, j.alpha = alpha.bm;
            j.has_shadow = 1, j.has_border = border;
            j.shadow_x = 5, j.shadow_y = 2;
            j.border_width = j.shape_width = 3, j.border_height = j.shape_height = 1;
            j.target_width = 12, j.target_height = 4;
            j.shadow_colour = 0x102030, j.shadow_level = 0x80;
            compose_shape_images(&j, nullptr);
            const std::string what = std::string(fast ? "fast" : "engine") + (border ? ", border" : "");
            EXPECT_EQ(px.at(5, 2), 0x102030u) << what;
            EXPECT_EQ(px.at(6, 2), 0x102030u) << what;
            EXPECT_EQ(alpha.at(5, 2), 127) << what;
            EXPECT_EQ(alpha.at(6, 2), 100 * 127 / 255) << what;
            EXPECT_EQ(px.at(7, 2), 0xFF00FFu) << what;
            EXPECT_EQ(alpha.at(7, 2), 0) << what;
        }
    shape_fast_paths = true;
}

TEST(Texture, ScaledBelowAPixelDrawsNothing) {
    qmBrushCreate c = {};
    c.width = 4, c.height = 4, c.colour = 0x00FF00;
    qmidinfo id = {4711, nullptr};
    qmBrush *brush = nullptr;
    ASSERT_EQ(create_brush(&id, &c, &brush), 0);
    qmDrawState s = plain_state(FILL_TEXTURE);
    s.texturebrush = id;
    qmDrawOptions o = identity_options();
    o.matrix[0] = o.matrix[3] = 0.1;
    Pixels p(8, 8, 0);
    EXPECT_EQ(fill_rect_texture(nullptr, p.bm, nullptr, 0, 0, 8, 8, &s, &o), 0);
    EXPECT_EQ(p.at(0, 0), 0u);
    o.matrix[0] = o.matrix[3] = 1;
    EXPECT_EQ(fill_rect_texture(nullptr, p.bm, nullptr, 0, 0, 8, 8, &s, &o), 0);
    EXPECT_EQ(p.at(7, 7), 0x00FF00u);
    free_brush(nullptr, &id, 0);
}
