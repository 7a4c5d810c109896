// Clip regions: lookups and deferred frees, mask cropping, polygon clipping, arc points and the angle
// tables behind them.
#include "draw/clip_region.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/angle_tables.h"
#include "gfx/bitmap_locks.h"

namespace {

// Checks clip regions from lookup and delayed release to mask cropping, and the geometry helpers
// that clip polygons and compute arc points. Regions live in a global list and ask a hook whether
// a layer still uses them; the fixture answers that hook from a flag and empties the list after
// each test. Masks are read and written bit by bit through a plane lock, with the leftmost pixel
// in the highest bit of its byte. The geometry tests use plain point buffers and need no fixture.
bool mask_bit(qmBitmap *m, int x, int y) {
    gfxb::PlaneLock l(m, 0);
    return l.base[y * l.bpr + x / 8] >> (7 - x % 8) & 1;
}

// Pixel 10, for instance, is bit 0x20 of byte 1 in its row: 10 / 8 = 1, and 0x80 >> 2 = 0x20.
void set_mask_bit(qmBitmap *m, int x, int y) {
    gfxb::PlaneLock l(m, 1);
    l.base[y * l.bpr + x / 8] |= uint8_t(0x80 >> (x % 8));
}

// layer_holds is static because the hook is a lambda without captures and cannot reach a member of
// the test.
struct Regions : ::testing::Test {
    static inline bool layer_holds = false;
    void SetUp() override {
        layer_holds = false;
        clip_region_hooks.layer_uses = [](const qmidinfo *) { return layer_holds; };
    }
    // The list is global, so a region left in it would be found by the next test.
    void TearDown() override {
        free_all_clip_regions(nullptr);
        clip_region_hooks = {};
    }
};

TEST_F(Regions, LookupByIdOrHandle) {
    qmClipRegion *a = nullptr, *b = nullptr, *found = nullptr;
    const qmidinfo seven = {7, nullptr}, none = {0, nullptr};
    ASSERT_EQ(clip_region_add(&seven, 0, 1, 2, 30, 40, nullptr, &a), 0);
    ASSERT_EQ(clip_region_add(&none, 1, 0, 0, 5, 5, nullptr, &b), 0);
    EXPECT_EQ(a->header.type, OBJ_CLIPREGION);
    // A region added with number 0 is known by its handle, which is the address of its own record.
    EXPECT_EQ(b->header.id.handle, b);

    EXPECT_EQ(find_clip_region(&seven, &found, 0), 0);
    EXPECT_EQ(found, a);
    EXPECT_EQ(find_clip_region(&b->header.id, &found, 0), 0);
    EXPECT_EQ(found, b);

    // The address belongs to no region. A handle that is not found gives a different code from a
    // number that is not found, and the number is also kept as the error's argument.
    static int elsewhere;
    const qmidinfo eight = {8, nullptr}, stray = {0, &elsewhere};
    EXPECT_EQ(find_clip_region(&eight, &found, 0), ERR_FINDCLIPREGION);
    EXPECT_EQ(get_error_number(), 8);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(find_clip_region(&stray, &found, 0), ERR_FINDARRAY);

    a->locked = 1;
    EXPECT_EQ(find_clip_region(&seven, &found, 0), 0);
    // A lock does not hide the region from a plain lookup; only a lookup that means to modify it
    // is refused.
    EXPECT_EQ(find_clip_region(&seven, &found, FCR_MODIFY), ERR_LOCKEDOBJ);
}

// The records are nodes of the object registry: kind-independent commands find and count them.
TEST_F(Regions, RegisteredAsType35) {
    // The registry is global too. It is emptied before registering, so the count of 2 covers just
    // the regions added here, and again at the end.
    object_registry_reset();
    ASSERT_EQ(clip_region_register(), 0);
    qmClipRegion *a = nullptr, *b = nullptr;
    const qmidinfo one = {1, nullptr}, two = {2, nullptr};
    ASSERT_EQ(clip_region_add(&one, 0, 0, 0, 4, 4, nullptr, &a), 0);
    ASSERT_EQ(clip_region_add(&two, 0, 0, 0, 4, 4, nullptr, &b), 0);
    EXPECT_EQ(find_object(OBJ_CLIPREGION, &two), b);
    EXPECT_EQ(count_objects_of_type(OBJ_CLIPREGION), 2);
    object_registry_reset();
}

TEST_F(Regions, FreedWhileALayerUsesIt) {
    qmClipRegion *r = nullptr, *found = nullptr;
    const qmidinfo id = {3, nullptr};
    ASSERT_EQ(clip_region_add(&id, 0, 0, 0, 10, 10, alloc_mask(nullptr, 10, 10, 1, nullptr, 0), &r), 0);
    layer_holds = true;
    // A layer still uses the region, so release only marks it: an ordinary lookup misses it, while
    // FCR_PENDING still finds it in the list.
    clip_region_release(nullptr, r);
    EXPECT_EQ(find_clip_region(&id, &found, 0), ERR_FINDCLIPREGION);
    EXPECT_EQ(find_clip_region(&id, &found, FCR_PENDING), 0);

    sweep_freed_clip_regions(nullptr); // the layer still holds it
    EXPECT_EQ(clip_region_list, r);
    layer_holds = false;
    // With the layer gone, the next sweep takes the marked region out of the list.
    sweep_freed_clip_regions(nullptr);
    EXPECT_EQ(clip_region_list, nullptr);

    // not used by any layer: gone at once
    ASSERT_EQ(clip_region_add(&id, 0, 0, 0, 10, 10, nullptr, &r), 0);
    clip_region_release(nullptr, r);
    EXPECT_EQ(clip_region_list, nullptr);
}

TEST_F(Regions, NegativePositionCropsTheMask) {
    qmBitmap *mask = alloc_mask(nullptr, 50, 20, 1, nullptr, 0);
    for (int x : {9, 10, 11, 49})
        set_mask_bit(mask, x, 5);
    set_mask_bit(mask, 12, 2);
    qmClipRegion *r = nullptr;
    const qmidinfo id = {1, nullptr};
    // A region at -10, -2 loses 10 columns and 2 rows: 50 - 10 = 40 wide and 20 - 2 = 18 high,
    // placed at 0, 0. The mask is cut by the same amounts so that it still fits the region.
    ASSERT_EQ(clip_region_add(&id, 0, -10, -2, 50, 20, mask, &r), 0);
    EXPECT_EQ(r->x, 0);
    EXPECT_EQ(r->y, 0);
    EXPECT_EQ(r->width, 40);
    EXPECT_EQ(r->height, 18);
    ASSERT_NE(r->shape, nullptr);
    EXPECT_EQ(r->shape->width, 40);
    EXPECT_EQ(r->shape->height, 18);
    // Each set bit is stored as y * 100 + x, which is unambiguous as x stays below 40. Row 5
    // becomes row 3, so 339 is the old pixel (49, 5).
    std::vector<int> set;
    for (int y = 0; y < 18; y++)
        for (int x = 0; x < 40; x++)
            if (mask_bit(r->shape, x, y)) set.push_back(y * 100 + x);
    // column 9 of the old mask is gone; 10, 11 and 49 moved to 0, 1 and 39; (12, 2) to (2, 0)
    EXPECT_EQ(set, (std::vector<int>{2, 300, 301, 339}));
}

TEST(CropMask, PlainAndCopyCases) {
    int x = 5, y = 6, w = 7, h = 8;
    qmBitmap *none = nullptr;
    // Without a mask there is nothing to crop or copy, and the call succeeds.
    EXPECT_EQ(crop_clip_region_mask(&x, &y, &w, &h, &none, 1, 1), 0);
    EXPECT_EQ(none, nullptr);

    qmBitmap *m = alloc_mask(nullptr, 16, 4, 1, nullptr, 0), *kept = m;
    set_mask_bit(m, 3, 1);
    EXPECT_EQ(crop_clip_region_mask(&x, &y, &w, &h, &m, 0, 1), 0);
    EXPECT_EQ(m, kept); // neither offset nor copy: untouched
    x = 0, y = 0, w = 16, h = 4;
    EXPECT_EQ(crop_clip_region_mask(&x, &y, &w, &h, &m, 1, 0), 0);
    // The copy is a mask of its own: m is freed below, while kept is used again afterwards.
    ASSERT_NE(m, kept);
    EXPECT_TRUE(mask_bit(m, 3, 1));
    free_mask(m);

    // nothing left of the region to hold a mask
    x = -20, w = 16;
    m = kept;
    // A width of 16 at -20 leaves 16 - 20 = -4 columns. The call fails and changes neither the
    // mask pointer nor the position, so the caller still owns the old mask.
    EXPECT_EQ(crop_clip_region_mask(&x, &y, &w, &h, &m, 0, 1), ERR_ALLOCMASK);
    EXPECT_EQ(m, kept);
    EXPECT_EQ(x, -20);
    free_mask(kept);
}

TEST(FillPolygonMask, SetsBitsOfMaskHandlesOnly) {
    qmBitmap *m = alloc_mask(nullptr, 8, 8, 1, nullptr, 0);
    const qmPoint tri[] = {{0, 0}, {4, 0}, {0, 4}};
    fill_polygon_mask(m, tri, 3, nullptr);
    // Points on the outline count as inside: (4, 0) and (0, 4) are corners of the triangle and are
    // set, their outer neighbours are not.
    EXPECT_TRUE(mask_bit(m, 4, 0));
    EXPECT_FALSE(mask_bit(m, 5, 0));
    EXPECT_TRUE(mask_bit(m, 0, 4));
    EXPECT_FALSE(mask_bit(m, 1, 4));
    free_mask(m);

    qmBitmap *rgb = alloc_bitmap(8, 8, 0, nullptr);
    fill_polygon_mask(rgb, tri, 3, nullptr); // left alone, no crash
    free_bitmap(rgb);
}

// Side 0 keeps x >= limit, 1 keeps y >= limit, 2 keeps x <= limit and 3 keeps y <= limit. A
// polygon wholly outside gives no points, and one that only touches the limit comes back
// unchanged.
TEST(ClipPolygonEdge, EachSide) {
    struct Case {
        int side, limit;
        std::vector<qmPoint> want;
    } cases[] = {
        {2, 5, {{0, 0}, {5, 0}, {5, 10}, {0, 10}}},
        {0, 5, {{5, 0}, {10, 0}, {10, 10}, {5, 10}}},
        {3, 4, {{0, 0}, {10, 0}, {10, 4}, {0, 4}}},
        {1, 4, {{10, 4}, {10, 10}, {0, 10}, {0, 4}}},
        {2, -1, {}},
        {0, 0, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "side " << c.side << " limit " << c.limit);
        qmPoint pts[5] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
        qmPoint out[8] = {};
        const int n = clip_polygon_edge(4, pts, out, c.limit, c.side);
        ASSERT_EQ(n, int(c.want.size()));
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(out[i].x, c.want[size_t(i)].x) << i;
            EXPECT_EQ(out[i].y, c.want[size_t(i)].y) << i;
        }
    }
    // a slanted edge: the crossing is truncated toward zero
    qmPoint tri[4] = {{0, 0}, {10, 3}, {0, 3}};
    qmPoint out[6];
    // The edge from (0, 0) to (10, 3) is cut at x = 5, where y is 1.5. The closing side is cut at
    // (5, 3), so three corners become four points.
    ASSERT_EQ(clip_polygon_edge(3, tri, out, 5, 2), 4);
    EXPECT_EQ(out[1].x, 5);
    EXPECT_EQ(out[1].y, 1); // 0 + trunc(0.3 x 5)
}

TEST(EllipseArc, PointsCountsAndLimits) {
    qmPoint out[ELLIPSE_ARC_MAX_POINTS + 4];
    int n = ellipse_arc_points(out, ELLIPSE_ARC_MAX_POINTS, 10, 5, 0, 90);
    // Degrees 0 to 90 inclusive give 91 points, and the two that close the slice through the
    // centre make 93.
    ASSERT_EQ(n, 93);
    EXPECT_EQ(out[0].x, 20);
    EXPECT_EQ(out[0].y, 5);
    EXPECT_EQ(out[90].x, 10);
    EXPECT_EQ(out[90].y, 10);
    EXPECT_EQ(out[91].x, 10); // the centre, then the first point again
    EXPECT_EQ(out[91].y, 5);
    EXPECT_EQ(out[92].x, 20);
    EXPECT_EQ(out[92].y, 5);

    n = ellipse_arc_points(out, ELLIPSE_ARC_MAX_POINTS, 10, 5, 0, 360);
    // A full turn gives 0 to 360 inclusive and already ends where it began, so no centre is added.
    ASSERT_EQ(n, 361);
    EXPECT_EQ(out[360].x, out[0].x);
    EXPECT_EQ(out[360].y, out[0].y);

    // every point follows the formula with the table values
    for (int a = 0; a <= 90; a++) {
        const int r = 10, s = 5;
        // A capacity of 1 stops after the first point, which isolates the angle a. For a = 0, x is
        // 10 + 21 * 1024 / 2048 = 10 + 10 = 20.
        EXPECT_EQ(ellipse_arc_points(out, 1, r, s, a, a + 1), 1);
        EXPECT_EQ(out[0].x, r + (2 * r + 1) * cos1024[a] / 2048) << a;
        EXPECT_EQ(out[0].y, s + (2 * s + 1) * sin1024[a] / 2048) << a;
    }

    // An arc that is not a full turn yields its degrees plus two. From 300 on through 0 to 30 is
    // 91 + 2 = 93, and 0 to 359 is 360 + 2 = 362. A negative radius yields nothing, while a very
    // large one still gives the full count.
    struct Case {
        int first, end, capacity, rx, want;
    } cases[] = {
        {370, 450, ELLIPSE_ARC_MAX_POINTS, 10, 83}, // taken mod 360: 10 to 90
        {-90, 0, ELLIPSE_ARC_MAX_POINTS, 10, 93},
        {300, 30, ELLIPSE_ARC_MAX_POINTS, 10, 93}, // on through 0
        {0, 359, ELLIPSE_ARC_MAX_POINTS, 10, 362},
        {0, 720, ELLIPSE_ARC_MAX_POINTS, 10, 3}, // 0 to 0
        {0, 90, 10, 10, 10},                     // never more than the buffer holds
        {0, 90, 0, 10, 0},
        {0, 90, ELLIPSE_ARC_MAX_POINTS, -1, 0},
        {0, 90, ELLIPSE_ARC_MAX_POINTS, 2000000000, 93},
    };
    for (const Case &c : cases) {
        // A marker just past the permitted capacity shows any write beyond it. The buffer has
        // spare entries, so this index is valid even at the largest capacity.
        out[c.capacity] = {-7, -7};
        EXPECT_EQ(ellipse_arc_points(out, c.capacity, c.rx, 5, c.first, c.end), c.want)
            << c.first << ".." << c.end << " capacity " << c.capacity;
        EXPECT_EQ(out[c.capacity].x, -7);
    }
    qmPoint wrapped[ELLIPSE_ARC_MAX_POINTS];
    ellipse_arc_points(wrapped, ELLIPSE_ARC_MAX_POINTS, 10, 5, 370, 450);
    ellipse_arc_points(out, ELLIPSE_ARC_MAX_POINTS, 10, 5, 10, 90);
    // Angles past 360 must give the same points as their remainder, not just the same number of
    // them.
    EXPECT_EQ(wrapped[0].x, out[0].x);
    EXPECT_EQ(wrapped[0].y, out[0].y);
    EXPECT_EQ(ellipse_arc_points(out, ELLIPSE_ARC_MAX_POINTS, 10, -5, 0, 90), 0);
}

TEST(AngleTables, TruncatedAndExactWhereExact) {
    // Values are 1024 times the cosine or sine without the fraction: cos 30 gives 886.8 and is
    // stored as 886, sin 1 gives 17.87 and is stored as 17.
    struct Case {
        int degree, cos, sin;
    } exact[] = {{0, 1024, 0},     {30, 886, 512},   {60, 512, 886},  {90, 0, 1024},
                 {120, -512, 886}, {150, -886, 512}, {180, -1024, 0}, {210, -886, -512},
                 {270, 0, -1024},  {330, 886, -512}, {1, 1023, 17}};
    for (const Case &c : exact) {
        EXPECT_EQ(cos1024[c.degree], c.cos) << c.degree;
        EXPECT_EQ(sin1024[c.degree], c.sin) << c.degree;
    }
    // every other entry is the product truncated toward zero
    for (int d = 0; d < 360; d++) {
        const double r = d * M_PI / 180;
        // At multiples of 30 the floating-point product can fall just short of a whole number. The
        // sine of 30 degrees times 1024 may come out slightly below 512 and truncate to 511, so
        // these angles are left out of the computed comparison.
        if (d % 30 == 0) continue;
        EXPECT_EQ(cos1024[d], int(std::trunc(std::cos(r) * 1024))) << d;
        EXPECT_EQ(sin1024[d], int(std::trunc(std::sin(r) * 1024))) << d;
    }
}

} // namespace
