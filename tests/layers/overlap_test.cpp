// The pixel-exact overlap test over small planes drawn from strings: touching edges, images without
// planes, transparent pens, alpha values, shaped clip regions and an image with both a mask and a byte
// plane, which is opaque only where both say so.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "draw/draw_image.h"
#include "layers/overlap.h"

namespace {

// A plane from rows of characters: '.' is 0 (clear), a digit its value, '#' 255 (set).
struct Plane {
    qmBitmap *bm = nullptr;
    int kind;
    Plane(int k, const std::vector<std::string> &rows) : kind(k) {
        const int w = int(rows[0].size()), h = int(rows.size());
        bm = k == BMKIND_MASK    ? alloc_mask(nullptr, w, h, 1, nullptr, 0)
             : k == BMKIND_ALPHA ? alloc_alpha(w, h, 1, nullptr, 0)
                                 : alloc_chunky(w, h, 1);
        uint8_t *base;
        int bpr;
        void *t = lock_plane(bm, &base, &bpr, 1);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const char c = rows[y][x];
                const int v = c == '.' ? 0 : c == '#' ? 255 : c - '0';
                if (k == BMKIND_MASK) {
                    if (v) base[y * bpr + x / 8] |= uint8_t(0x80 >> (x % 8));
                } else {
                    base[y * bpr + x] = uint8_t(v);
                }
            }
        unlock_plane(t);
    }
    ~Plane() {
        if (kind == BMKIND_MASK)
            free_mask(bm);
        else if (kind == BMKIND_ALPHA)
            free_alpha(bm);
        else
            free_chunky(bm);
    }
};

qmOverlapImage box(int x, int y, int w, int h) {
    return {x, y, w, h, nullptr, nullptr, nullptr, -1, 0, 0, nullptr};
}

} // namespace

TEST(MasksOverlap, RectanglesAlone) {
    struct {
        qmOverlapImage a, b;
        int want;
    } cases[] = {
        {box(0, 0, 10, 10), box(10, 0, 10, 10), 0}, // touching along an edge
        {box(0, 0, 10, 10), box(0, 10, 10, 10), 0},
        {box(0, 0, 10, 10), box(9, 9, 10, 10), 1}, // one pixel in common
        {box(5, 5, 1, 1), box(0, 0, 10, 10), 1},
        {box(0, 0, 0, 10), box(0, 0, 10, 10), 0},            // empty
        {box(2147483600, 0, 100, 1), box(-10, 0, 20, 1), 0}, // no wrap-around at the edge of int
    };
    for (const auto &c : cases)
        EXPECT_EQ(masks_overlap(c.a, c.b), c.want) << c.a.x << "," << c.b.x;
}

TEST(MasksOverlap, BytePlanesAndPens) {
    // a 4 x 2 chunky image with transparent pen 3; the other image is a plain box
    Plane pens(BMKIND_CHUNKY, {"3332", "3333"});
    qmOverlapImage a = box(0, 0, 4, 2);
    a.chunky = pens.bm, a.transparent_pen = 3;
    EXPECT_EQ(masks_overlap(a, box(0, 0, 3, 2)), 0); // every overlapping pixel in the pen
    EXPECT_EQ(masks_overlap(a, box(3, 0, 1, 1)), 1);
    EXPECT_EQ(masks_overlap(a, box(3, 1, 5, 5)), 0);
    // the source offset moves the planes under the rectangle
    a.src_x = 1, a.width = 3;
    EXPECT_EQ(masks_overlap(a, box(2, 0, 1, 1)), 1);
    EXPECT_EQ(masks_overlap(a, box(3, 0, 1, 1)), 0); // past the plane: never opaque

    // any nonzero alpha counts
    Plane alpha(BMKIND_ALPHA, {"..1", "..."});
    qmOverlapImage b = box(10, 10, 3, 2);
    b.alpha = alpha.bm;
    EXPECT_EQ(masks_overlap(b, box(12, 10, 1, 1)), 1);
    EXPECT_EQ(masks_overlap(b, box(10, 10, 2, 2)), 0);
    // both images with planes: they must be opaque at the same pixel
    Plane mask(BMKIND_MASK, {"#..", "..#"});
    qmOverlapImage c = box(10, 10, 3, 2);
    c.mask = mask.bm;
    EXPECT_EQ(masks_overlap(b, c), 0);
    c.y = 9; // the lower-right set bit now lies on the alpha 1
    EXPECT_EQ(masks_overlap(b, c), 1);
}

TEST(MasksOverlap, ShapedClipRegions) {
    Plane shape(BMKIND_MASK, {"##..", "##.."});
    qmClipRegion clip = {};
    clip.x = 0, clip.y = 0, clip.width = 4, clip.height = 2, clip.shape = shape.bm;
    qmOverlapImage a = box(0, 0, 4, 2);
    a.clip = &clip;
    EXPECT_EQ(masks_overlap(a, box(2, 0, 2, 2)), 0); // the shape excludes the overlap
    EXPECT_EQ(masks_overlap(a, box(1, 1, 2, 2)), 1);
    qmOverlapImage b = box(1, 0, 3, 2);
    b.clip = &clip;
    clip.x = 1; // seen from b the shape sits one pixel to the right
    EXPECT_EQ(masks_overlap(box(1, 0, 1, 1), b), 1);
    EXPECT_EQ(masks_overlap(box(3, 0, 1, 2), b), 0);
}

TEST(MasksOverlap, MaskAndBytePlaneCombine) {
    // image a's mask and alpha each cover a different half: it is opaque nowhere
    Plane mask(BMKIND_MASK, {"##..", "##.."});
    Plane alpha(BMKIND_ALPHA, {"..##", "..##"});
    qmOverlapImage a = box(0, 0, 4, 2);
    a.mask = mask.bm, a.alpha = alpha.bm;
    EXPECT_EQ(masks_overlap(a, box(0, 0, 4, 2)), 0);
    // nor can its two planes make up for a transparent pixel of the other image
    Plane other(BMKIND_CHUNKY, {"0000", "0000"});
    qmOverlapImage b = box(0, 0, 4, 2);
    b.chunky = other.bm, b.transparent_pen = 0;
    Plane both(BMKIND_ALPHA, {"####", "####"});
    a.alpha = both.bm;
    EXPECT_EQ(masks_overlap(a, b), 0);
    // where both planes agree it is opaque
    EXPECT_EQ(masks_overlap(a, box(1, 1, 1, 1)), 1);
    EXPECT_EQ(masks_overlap(a, box(2, 0, 2, 2)), 0);
}
