// The curve back end: measuring arcs in the frame of their full ellipse, one cubic per half turn,
// rounded box corners against FreeType's own rendering of the expected outline, arithmetic angle
// reduction; and border images of shape layers, including a mitre too large to allocate.
#include <gtest/gtest.h>

#include <cmath>

#include "draw/ft_library.h"
#include "engine/errcodes.h"
#include "layers/layers.h"
#include "os/qmos.h"
#include "shape_fixture.h"
#include "shapes/border_image.h"
#include "shapes/vector_shapes.h"

using namespace shapes_test;

static ::testing::Environment *const tables = ::testing::AddGlobalTestEnvironment(new Tables);

namespace {

qmShapeCoverage arc(int rx, int ry, int start, int end) {
    qmShapeCoverage c = {};
    c.kind = SHAPE_ARC, c.radius_x = rx, c.radius_y = ry, c.start_angle = start, c.end_angle = end;
    c.clockwise = 1, c.filled = 1;
    return c;
}

std::vector<uint8_t> render(qmShapeCoverage c) {
    c.pixels = nullptr;
    shape_coverage(&c);
    std::vector<uint8_t> out(size_t(c.image_width) * size_t(c.image_height));
    c.pixels = out.data(), c.bytes_per_row = c.image_width;
    shape_coverage(&c);
    return out;
}

} // namespace

TEST(ShapeCoverage, ArcMeasuresAsItsFullEllipse) {
    qmShapeCoverage quarter = arc(30, 20, 0, 90), full = arc(30, 20, 0, 360);
    shape_coverage(&quarter);
    shape_coverage(&full);
    EXPECT_EQ(quarter.image_width, full.image_width);
    EXPECT_EQ(quarter.image_height, full.image_height);
    EXPECT_GE(full.image_width, 60);
    EXPECT_GE(full.image_height, 40);
}

TEST(ShapeCoverage, FullTurnIsTwoCubics) {
    qmStrokePath p;
    arc_outline(&p, 10, 10, 10, 10, 0, 360, 1, 1, 0, 0);
    int cubics = 0;
    for (const auto &s : p.segments)
        cubics += s.cubic;
    EXPECT_EQ(cubics, 2);
    EXPECT_EQ(int(p.segments.size()), 2);
    // the first ends half way round, at (0, 10)
    EXPECT_EQ(p.segments[0].p[2].x, 0);
    EXPECT_EQ(p.segments[0].p[2].y, 10 * 64);
}

TEST(ShapeCoverage, RoundedCornerOfAQuarterTheShortSide) {
    const int levels[4] = {100, 0, 0, 0};
    qmShapeCoverage c = {};
    c.kind = SHAPE_BOX, c.width = 100, c.height = 50, c.corners = levels, c.filled = 1;
    const std::vector<uint8_t> got = render(c);
    ASSERT_EQ(got.size(), size_t(100 * 50));
    // FreeType itself on the expected outline: a sub-path from (25, 0) with one cubic quarter circle of
    // radius 25 to (0, 25), then the square corners, closed; border 0 of the stroker at radius 0
    FT_Stroker st;
    ASSERT_EQ(FT_Stroker_New(ft_library(), &st), 0);
    auto v = [](double x, double y) { return FT_Vector{FT_Pos(x * 64), FT_Pos(y * 64)}; };
    const double k = 4.0 / 3 * std::tan(M_PI / 8) * 25;
    FT_Vector p0 = v(25, 0), c1 = v(25 - k, 0), c2 = v(0, 25 - k), p1 = v(0, 25);
    FT_Vector corners[3] = {v(0, 50), v(100, 50), v(100, 0)};
    FT_Stroker_BeginSubPath(st, &p0, 0);
    FT_Stroker_CubicTo(st, &c1, &c2, &p1);
    for (FT_Vector &c : corners)
        FT_Stroker_LineTo(st, &c);
    FT_Stroker_LineTo(st, &p0);
    FT_Stroker_EndSubPath(st);
    FT_UInt np, nc;
    FT_Stroker_GetBorderCounts(st, FT_STROKER_BORDER_LEFT, &np, &nc);
    FT_Outline o;
    ASSERT_EQ(FT_Outline_New(ft_library(), np, FT_Int(nc), &o), 0);
    o.n_points = 0, o.n_contours = 0;
    FT_Stroker_ExportBorder(st, FT_STROKER_BORDER_LEFT, &o);
    FT_Stroker_Done(st);
    std::vector<uint8_t> want(100 * 50, 0);
    FT_Bitmap bm = {};
    bm.rows = 50, bm.width = 100, bm.pitch = -100, bm.buffer = want.data(), bm.num_grays = 256;
    bm.pixel_mode = FT_PIXEL_MODE_GRAY;
    ASSERT_EQ(FT_Outline_Get_Bitmap(ft_library(), &o, &bm), 0);
    FT_Outline_Done(ft_library(), &o);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[99], 255);
}

TEST(ShapeCoverage, HugeAnglesAreReducedByArithmetic) {
    // 10^9 degrees is 280 degrees plus whole turns; spans beyond two turns shrink by whole turns. The
    // points agree to 1/64 pixel (26.6 truncation of the last bits), so edges to a few levels
    const std::vector<uint8_t> huge = render(arc(20, 20, 0, 1000000000));
    const std::vector<uint8_t> small = render(arc(20, 20, 0, 640));
    ASSERT_EQ(huge.size(), small.size());
    for (size_t i = 0; i < huge.size(); i++)
        ASSERT_NEAR(huge[i], small[i], 4) << i;
    qmStrokePath p;
    arc_to_curves(&p, 0, 0, 10, 10, 0, INFINITY, 1);
    EXPECT_TRUE(p.segments.empty());
}

namespace {

qmLayer plain_layer() {
    qmLayer l = {};
    l.options.matrix[0] = l.options.matrix[3] = 1;
    l.palette_mode = 1;
    return l;
}

} // namespace

TEST(ShapeBorderImage, FilledBoxGrowsByTheBorder) {
    const qmLayer layer = plain_layer();
    qmShapeData box = {};
    box.kind = SHAPE_BOX, box.width = 20, box.height = 10, box.filled = 1;
    qmShapeBorderImage img;
    // opaque, not anti-aliased: pen 1 in a pen plane with the colour in its palette
    ASSERT_EQ(make_shape_border_image(nullptr, &layer, &box, 0x00FF00, 3, 255, 4, &img), 0);
    EXPECT_EQ(img.width, 28);
    EXPECT_EQ(img.height, 18);
    EXPECT_EQ(img.x, 4);
    ASSERT_NE(img.pens, nullptr);
    EXPECT_EQ(img.palette[1], 0x00FF00u);
    EXPECT_EQ(img.transparent_pen, 0);
    uint8_t *base;
    int bpr;
    void *t = lock_plane(img.pens, &base, &bpr, 0);
    EXPECT_EQ(base[0], 1);
    EXPECT_EQ(base[17 * bpr + 27], 1);
    unlock_plane(t);
    free_chunky(img.pens);
    qmos_free(img.palette);
    // translucent: an alpha channel, transparent pen 255
    ASSERT_EQ(make_shape_border_image(nullptr, &layer, &box, 0x00FF00, 3, 128, 4, &img), 0);
    ASSERT_NE(img.alpha, nullptr);
    EXPECT_EQ(img.transparent_pen, 255);
    free_alpha(img.alpha);
}

// The border of a filled arc layer is the slice grown by the border: the quarter from 0 to 90 degrees
// clockwise lies in the lower right of the full ellipse's box; the other three quarters stay clear.
TEST(ShapeBorderImage, FilledArcIsItsSliceOnly) {
    const qmLayer layer = plain_layer();
    qmShapeData arc = {};
    arc.kind = SHAPE_ARC, arc.width = arc.height = 25, arc.radiusx = arc.radiusy = 12;
    arc.startangle = 0, arc.endangle = 90, arc.clockwise = 1, arc.filled = 1;
    qmShapeBorderImage img;
    ASSERT_EQ(make_shape_border_image(nullptr, &layer, &arc, 0x00FF00, 3, 255, 3, &img), 0);
    ASSERT_NE(img.pens, nullptr);
    ASSERT_EQ(img.width, 31);
    uint8_t *base;
    int bpr;
    void *t = lock_plane(img.pens, &base, &bpr, 0);
    const int c = 15; // the centre of the slice in the image
    int covered = 0, stray = 0;
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++) {
            const bool set = base[y * bpr + x] == 1;
            if (x >= c + 2 && y >= c + 2 && std::hypot(x - c, y - c) <= 13) covered += !set;
            if (x <= c - 2 || y <= c - 2) stray += set;
        }
    unlock_plane(t);
    EXPECT_EQ(covered, 0);
    EXPECT_EQ(stray, 0);
    free_chunky(img.pens);
    qmos_free(img.palette);
}

TEST(ShapeBorderImage, UnfilledOutlineAndTheTooLargeMitre) {
    const qmLayer layer = plain_layer();
    const qmOutlinePoint tri[4] = {{0, 0}, {30, 15}, {0, 30}, {0, 0}};
    qmShapeData poly = {};
    poly.kind = SHAPE_POLYGON, poly.width = 31, poly.height = 31, poly.points = tri, poly.pointcount = 4;
    qmShapeBorderImage img;
    ASSERT_EQ(make_shape_border_image(nullptr, &layer, &poly, 0xFF0000, 1, 0, 3, &img), 0);
    EXPECT_EQ(img.x, 3); // line width 6, half of it outside
    EXPECT_EQ(img.width, 31 + 6);
    free_alpha(img.alpha);
    // a needle: its mitre reaches far beyond the maximum image size; refused before allocating
    // a needle of 0.0015 radians: its tip's mitre reaches 64 / sin(0.00075) pixels, far beyond the
    // maximum image size; refused before allocating
    const qmOutlinePoint needle[4] = {{0, 0}, {30, 0.0225}, {0, 0.045}, {0, 0}};
    poly.points = needle, poly.filled = 1, poly.height = 1;
    EXPECT_EQ(make_shape_border_image(nullptr, &layer, &poly, 0xFF0000, 1, 255, 64, &img), ERR_ALLOCCHUNKY);
    EXPECT_EQ(make_shape_border_image(nullptr, &layer, &poly, 0xFF0000, 1, 0, 64, &img), ERR_ALLOCALPHA);
    EXPECT_EQ(img.alpha, nullptr);
}
