// Outlines of circles, arcs, boxes, lines and polygons with their borders, shadow placement, and the
// reference rotations that let a script's quarter turn take the image transform's quarter-turn path.
#include <gtest/gtest.h>

#include <cstring>

#include "draw/draw_image.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "shape_fixture.h"

using namespace shapes_test;

// The initialiser runs before main, which registers the environment in time for its set-up to run
// ahead of the first test. GoogleTest takes ownership of the object, so it must not be deleted
// here.
static ::testing::Environment *const tables = ::testing::AddGlobalTestEnvironment(new Tables);

TEST(ShapeOutlines, CircleStepFollowsTheRadius) {
    // Steps are in degrees. Radii 8 and 9, and 14 and 15, stand on either side of a change of
    // step, so a shifted threshold fails here.
    struct Case {
        int radius, step;
    } cases[] = {{2, 90}, {8, 30}, {9, 18}, {14, 18}, {15, 5}};
    const qmDrawState s = plain_state();
    const qmDrawOptions o = identity_options();
    for (const Case &c : cases) {
        // An odd width puts the centre on a whole pixel: radius 2 gives width 5, with pixels 0 to
        // 4 around 2.
        const int w = 2 * c.radius + 1;
        qmShapeRequest r = request(SHAPE_CIRCLE, 0, 0, w, w, &s, &o);
        // The outline function is not told the buffer's size, so the buffer must have the full
        // capacity, however few points are expected.
        std::vector<qmOutlinePoint> buf(SHAPE_POINT_CAPACITY);
        const int n = shape_outline_points(w, &r, w, buf.data());
        // The extra point closes the circle at 360 degrees: step 90 gives 5 points, step 5 gives
        // 73.
        ASSERT_EQ(n, 360 / c.step + 1) << c.radius;
        for (int i = 0; i < n; i++) {
            const qmOutlinePoint e = ellipse_point(c.radius, c.radius, c.radius, c.radius, i * c.step);
            EXPECT_EQ(buf[size_t(i)].x, e.x) << c.radius << " point " << i;
            EXPECT_EQ(buf[size_t(i)].y, e.y) << c.radius << " point " << i;
        }
    }
}

TEST(ShapeOutlines, ArcDirectionSpanAndCentre) {
    const qmDrawState s = plain_state();
    const qmDrawOptions o = identity_options();
    std::vector<qmOutlinePoint> buf(SHAPE_POINT_CAPACITY);
    const double c = 20 * 65536.0;
    // Each call overwrites buf, so the points of one arc have to be checked before the next is
    // requested.
    auto arc = [&](int start, int end, int clockwise) {
        qmShapeRequest r = request(SHAPE_ARC, 0, 0, 41, 41, &s, &o);
        r.startangle = start, r.endangle = end, r.clockwise = clockwise;
        return shape_outline_points(41, &r, 41, buf.data());
    };
    // clockwise 0 to 90: the lower right quarter, closed through the centre
    int n = arc(0, 90, 1);
    EXPECT_EQ(buf[0].x, 0);
    EXPECT_EQ(buf[1].x, 40 * 65536.0); // the full ellipse's box first
    bool centre = false;
    // The first two entries are corners of the full ellipse's box, not points of the arc, so the
    // scans start at 2. The count n includes them.
    for (int i = 2; i < n; i++) {
        // y grows downwards, so a clockwise quarter from 0 degrees lies at or beyond the centre on
        // both axes.
        EXPECT_GE(buf[size_t(i)].x, c);
        EXPECT_GE(buf[size_t(i)].y, c);
        centre = centre || (buf[size_t(i)].x == c && buf[size_t(i)].y == c);
    }
    EXPECT_TRUE(centre);
    // counter-clockwise 0 to 90: the other three quarters, through the top and the left
    n = arc(0, 90, 0);
    bool top = false, left = false, lower_right = false;
    for (int i = 2; i < n; i++) {
        const qmOutlinePoint p = buf[size_t(i)];
        top = top || (p.x == c && p.y == 0);
        left = left || (p.x == 0 && p.y == c);
        // The comparisons are strict because the arc's ends and the centre lie on the quarter's
        // edges and are allowed.
        lower_right = lower_right || (p.x > c && p.y > c);
    }
    EXPECT_TRUE(top && left);
    EXPECT_FALSE(lower_right);
    // a span of 361 degrees is the full ellipse, without the centre
    n = arc(0, 361, 1);
    // Two box corners, 72 steps of 5 degrees and the closing point make 75.
    EXPECT_EQ(n, 2 + 360 / 5 + 1);
    for (int i = 2; i < n; i++)
        EXPECT_FALSE(buf[size_t(i)].x == c && buf[size_t(i)].y == c);
    // a huge angle is reduced by arithmetic
    EXPECT_EQ(arc(1000000000, 1000000090, 1), arc(280, 370, 1));
}

TEST(ShapeOutlines, BoxCorners) {
    const qmDrawState s = plain_state();
    const qmDrawOptions o = identity_options();
    std::vector<qmOutlinePoint> a(SHAPE_POINT_CAPACITY), b(SHAPE_POINT_CAPACITY);
    qmShapeRequest r = request(SHAPE_BOX, 0, 0, 60, 40, &s, &o);
    EXPECT_EQ(shape_outline_points(60, &r, 40, a.data()), 5);
    // Corners lie on the last pixel, not past it, so a width of 60 ends at 59. The fifth point
    // counted above closes the box.
    EXPECT_EQ(a[2].x, 59 * 65536.0);
    EXPECT_EQ(a[2].y, 39 * 65536.0);
    // one corner at 50 rounds the others with level 1
    r.corners[0] = 50;
    const int n = shape_outline_points(60, &r, 40, a.data());
    r.corners[1] = r.corners[2] = r.corners[3] = 1;
    ASSERT_EQ(shape_outline_points(60, &r, 40, b.data()), n);
    // A byte comparison demands identical coordinates, with no tolerance for rounding.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(qmOutlinePoint) * size_t(n)), 0);
    // Two points per corner and a closing one would make 9, so more than 9 means that some corner
    // is truly curved.
    EXPECT_GT(n, 5 + 4);
}

namespace {

struct Outlines {
    const qmOutlinePoint *shape, *border;
    int shape_n, border_n, bw, bh;
};

// The request is taken by reference because the call also writes the area, box and outline fields
// into it, which the tests read afterwards.
Outlines generate(qmShapeRequest &r) {
    Outlines o = {};
    generate_shape_outlines(&r, &o.bw, &o.bh, &o.shape, &o.shape_n, &o.border, &o.border_n);
    return o;
}

} // namespace

TEST(ShapeOutlines, LineAndPolygonBorders) {
    qmDrawState s = plain_state();
    s.formstyle |= FORM_BORDER, s.bordersize = 3;
    const qmDrawOptions o = identity_options();
    const double b = 3 * 65536.0;
    // The flag picks the expected border form. A middle vertex on a diagonal run is expected to
    // lead to the plain rectangle, while one on a horizontal run is dropped and the corners are
    // mitred.
    struct Case {
        const char *what;
        std::vector<qmOutlinePoint> points; // pixels, closed
        bool rectangle;
    } cases[] = {
        {"two-point line", {{0, 0}, {10, 0}, {0, 0}}, true},
        {"diagonal vertex", {{0, 0}, {5, 5}, {10, 10}, {0, 10}, {0, 0}}, true},
        {"horizontal run", {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, false},
    };
    for (const Case &c : cases) {
        qmShapeRequest r = request(SHAPE_POLYGON, 100, 50, 11, 11, &s, &o);
        r.points = c.points.data(), r.pointcount = int(c.points.size());
        const Outlines out = generate(r);
        // Only the two-point line has three points with the second at y = 0; its height is 0, so
        // its border is just 6 pixels high. The others span 10.
        const double h = c.points[1].y == 0 && c.points.size() == 3 ? 0 : 10;
        if (c.rectangle) {
            // the enlarged bounding rectangle, moved to (0, 0)
            ASSERT_EQ(out.border_n, 5) << c.what;
            // Input points are in pixels but the border comes back in 16.16: 10 plus 3 on both
            // sides is 16 pixels.
            EXPECT_EQ(out.border[1].x, 10 * 65536.0 + 2 * b) << c.what;
            EXPECT_EQ(out.border[2].y, h * 65536.0 + 2 * b) << c.what;
            // The extent of 16 runs from pixel 0 to pixel 16, which makes 17 pixels.
            EXPECT_EQ(out.bw, 10 + 6 + 1) << c.what;
        } else {
            // a mitred square: the run's middle vertex is gone and every corner moved out by b
            ASSERT_EQ(out.border_n, 5) << c.what;
            EXPECT_EQ(out.bw, 17) << c.what;
            EXPECT_EQ(out.bh, 17) << c.what;
        }
        // The area starts one border width before the requested (100, 50), and outlinedx gives the
        // way back from the area to the shape.
        EXPECT_EQ(r.areax, 97) << c.what;
        EXPECT_EQ(r.areay, 47) << c.what;
        EXPECT_EQ(r.outlinedx, 3) << c.what;
    }
}

TEST(ShapeOutlines, ShadowNorthWestMovesTheArea) {
    qmDrawState s = plain_state();
    s.formstyle |= FORM_SHADOW, s.shadowdir = SHDWNORTHWEST, s.shadowsize = 6;
    const qmDrawOptions o = identity_options();
    qmShapeRequest r = request(SHAPE_BOX, 40, 30, 20, 10, &s, &o);
    // The returned outlines are not needed; what counts is what the call writes into r.
    generate(r);
    EXPECT_EQ(r.areax, 34);
    EXPECT_EQ(r.areay, 24);
    // A shadow of 6 to the north-west adds 6 to both sizes, 20 to 26 and 10 to 16, while the
    // outline sits 6 further in, so the box itself stays at (40, 30).
    EXPECT_EQ(r.boxwidth, 26);
    EXPECT_EQ(r.boxheight, 16);
    EXPECT_EQ(r.areawidth, 26);
    EXPECT_EQ(r.areaheight, 16);
    EXPECT_EQ(r.outlinedx, 6);
    EXPECT_EQ(r.outlinedy, 6);
    int l, t, rt, bt;
    shadow_margins(6, SHDWNORTHWEST, &l, &t, &rt, &bt);
    // Together the two sums prove that the whole 12 lies on the left and top.
    EXPECT_EQ(l + t + rt + bt, 12);
    EXPECT_EQ(rt + bt, 0);
}

TEST(ShapeOutlines, OnePointTransformsToOnePixel) {
    qmIntPoint p = {5, 7};
    const double m[4] = {0, 1, -1, 0};
    int x, y, w, h;
    // The points are changed in place and moved so that their bounding box starts at (0, 0). Sizes
    // count both end pixels, so a single point measures 1 by 1, not 0.
    transform_int_points(m, 0.5, 0.5, 10, 10, &p, 1, 1, &x, &y, &w, &h);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
}

TEST(ShapeOutlines, RotatedBoxStaysAboutItsAnchor) {
    const qmDrawState s = plain_state();
    qmDrawOptions o = identity_options();
    make_transform(o.matrix, 0, 0, 21, 11, 1, 1, 90);
    // Anchors are fractions of the size: half of 21 by 11 is the (10.5, 5.5) used below.
    o.anchorx = o.anchory = 0.5;
    qmShapeRequest r = request(SHAPE_BOX, 100, 100, 21, 11, &s, &o);
    generate(r);
    // a quarter turn about (10.5, 5.5): corner (0, 0) goes to (5, 16) and corner (20, 10) to (15, -4)
    EXPECT_EQ(r.outlinewidth, 11);
    EXPECT_EQ(r.outlineheight, 21);
    // The turned corners span x 5 to 15 and y -4 to 16, hence 11 by 21. Adding the smallest values
    // to the request's (100, 100) gives (105, 96).
    EXPECT_EQ(r.shapex, 105);
    EXPECT_EQ(r.shapey, 96);
}

TEST(ReferenceRotations, QuarterTurnOfTheDrawOptionsTakesTheQuarterTurnPath) {
    // The table has to be built before reference_rotations[0] is compared below.
    build_reference_rotations();
    double m[4];
    make_transform(m, 0, 0, 3, 2, 1, 1, 90);
    double exact[4];
    gfx_rotation_matrix(90, 1, exact);
    ASSERT_NE(std::memcmp(m, exact, sizeof m), 0); // make_transform leaves residues of cos 90
    // The match is bit for bit, so the table entry must carry the same rounding residues as
    // make_transform; the exact matrix would not compare equal.
    EXPECT_EQ(std::memcmp(m, reference_rotations[0], sizeof m), 0);
    // a 3 x 2 picture turned by that matrix comes out 2 x 3 with every pixel moved, none blended
    uint32_t px[6] = {1, 2, 3, 4, 5, 6};
    qmBitmap *src = alloc_bitmap(3, 2, BMF_WRAP, px);
    ASSERT_NE(src, nullptr);
    qmBitmap *out = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(transform_image_set(src, nullptr, nullptr, nullptr, 0, 0, 3, 2, m, 1, -1, nullptr, &out,
                                  nullptr, nullptr, nullptr, &w, &h),
              0);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 3);
    // The source rows are 1 2 3 and 4 5 6, so the turned rows should read 3 6, 2 5 and 1 4.
    // Masking drops the top byte, leaving the colour alone to be compared.
    std::vector<uint32_t> got;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            got.push_back(read_bitmap_pixel(out, x, y, 0) & 0xFFFFFF);
    // counter-clockwise on screen: the right column becomes the top row
    EXPECT_EQ(got, (std::vector<uint32_t>{3, 6, 2, 5, 1, 4}));
    free_bitmap(out);
    free_bitmap(src);
}
