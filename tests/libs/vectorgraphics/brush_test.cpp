// Brushes made of paths: two paths with their own positions and colours, the natural size from the
// entries, pixels against the geometry, a scaled brush drawn anew from its paths, and the errors of
// the item table.
#include "vg_fixture.h"

#include "layers/render_object.h"

namespace {

// Builds brushes from tables of paths with the pathtobrush command and checks their size, colour
// and coverage pixel by pixel. The helper's script passes brush id 5 in r1 and the item table in
// r2, so the instructions handed in must leave their table, or the wrong value under test, in r2.
// Paths have to exist before the script runs, because the entries name them by id. The finished
// brush is enlarged both by ScaleBrush and by the layer transform, and both must redraw the shapes
// with hard edges.
std::string items_script(const std::string &items) {
    return ".function main\nGLOBAL_GET r0, \"pathtobrush\"\nLOADCONST r1, 5\n" + items +
           "CALL r0, 3, 1\nRETURN r0, 1, 0\n.end\n";
}

// r2 := {[0] = {id = 1, x = 0, y = 0, color = red}, [1] = {id = 2, x = 20, y = 5, color = green}}
const char *const two_items =
    "TABLE_NEW r2, 0, 0\n"
    "TABLE_NEW r3, 0, 0\nINDEX_SET r3, \"id\", 1\nINDEX_SET r3, \"x\", 0\n"
    "INDEX_SET r3, \"y\", 0\nINDEX_SET r3, \"color\", 0xFF0000\nINDEX_SET r2, 0, r3\n"
    "TABLE_NEW r3, 0, 0\nINDEX_SET r3, \"id\", 2\nINDEX_SET r3, \"x\", 20\n"
    "INDEX_SET r3, \"y\", 5\nINDEX_SET r3, \"color\", 0x00FF00\nINDEX_SET r2, 1, r3\n";

} // namespace

TEST_F(VectorTest, BrushOfTwoPathsScalesFromItsPaths) {
    draw_state.fillstyle = FILL_COLOR;
    for (const char *id : {"1", "2"}) {
        ASSERT_EQ(code("StartPath", {id}), 0);
        ASSERT_EQ(code("AddBoxToPath", {id, "0", "0", "10", "10"}), 0);
    }
    const qmh::Result r = e.run(items_script(two_items));
    ASSERT_TRUE(r.ok()) << r;
    qmBrush *b = brush(5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->kind, BRUSHKIND_VECTOR);
    // The size is the extent of the placed boxes: 20 + 10 across and 5 + 10 down.
    ASSERT_EQ(b->width, 30);
    ASSERT_EQ(b->height, 15);
    auto expect = [&](int scale) {
        // The brush is looked up again on each call, so the check after scaling reads its current
        // state and not an earlier pointer.
        qmBrush *br = brush(5);
        ASSERT_EQ(br->width, 30 * scale);
        const std::vector<uint32_t> px = rgb_of(br);
        const std::vector<int> alpha = plane_bytes(br->alpha);
        for (int y = 0; y < br->height; y++)
            for (int x = 0; x < br->width; x++) {
                // At scale 2 red covers x and y from 0 to 19, and green runs from x = 40, y = 10
                // to the brush's far corner.
                const bool red = x < 10 * scale && y < 10 * scale;
                const bool green = x >= 20 * scale && y >= 5 * scale;
                const size_t i = size_t(y) * size_t(br->width) + size_t(x);
                // Alpha must be fully on or off, so a blurred edge from stretched pixels would
                // fail. Colours are compared only where a shape covers the pixel.
                ASSERT_EQ(alpha[i], red || green ? 255 : 0) << scale << ": " << x << "," << y;
                if (red) {
                    ASSERT_EQ(px[i], 0xFF0000u) << x << "," << y;
                }
                if (green) {
                    ASSERT_EQ(px[i], 0x00FF00u) << x << "," << y;
                }
            }
    };
    expect(1);
    ASSERT_TRUE(command("ScaleBrush", {"5", "60", "30"}).ok());
    expect(2);
}

TEST_F(VectorTest, BrushItemErrors) {
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    ASSERT_EQ(code("AddBoxToPath", {"1", "0", "0", "10", "10"}), 0);
    // From the outside in: an empty table, no table at all, an entry that is no table, an entry
    // without its id, and an id with no path behind it.
    struct Case {
        const char *items;
        int code;
    } cases[] = {
        {"TABLE_NEW r2, 0, 0\n", ERR_EMPTYTABLE},
        {"LOADCONST r2, 7\n", ERR_TABEXPECTED},
        {"TABLE_NEW r2, 0, 0\nINDEX_SET r2, 0, 3\n", ERR_TABEXPECTED3},
        {"TABLE_NEW r2, 0, 0\nTABLE_NEW r3, 0, 0\nINDEX_SET r3, \"x\", 1\nINDEX_SET r2, 0, r3\n",
         ERR_MISSINGFIELD},
        {"TABLE_NEW r2, 0, 0\nTABLE_NEW r3, 0, 0\nINDEX_SET r3, \"id\", 9\nINDEX_SET r2, 0, r3\n",
         ERR_FINDPATH},
    };
    for (const Case &c : cases) {
        const qmh::Result r = e.run(items_script(c.items));
        EXPECT_EQ(r.code, c.code) << c.items;
        if (c.code == ERR_MISSINGFIELD) {
            EXPECT_EQ(r.message, "id");
        }
        // A failed call leaves no brush behind, which also gives each case the same start.
        EXPECT_EQ(brush(5), nullptr);
    }
}

TEST_F(VectorTest, LayerTransformOfAPathBrushDrawsItsPathsAnew) {
    draw_state.fillstyle = FILL_COLOR;
    for (const char *id : {"1", "2"}) {
        ASSERT_EQ(code("StartPath", {id}), 0);
        ASSERT_EQ(code("AddBoxToPath", {id, "0", "0", "10", "10"}), 0);
    }
    ASSERT_TRUE(e.run(items_script(two_items)).ok());
    qmBrush *b = brush(5);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->image_source, nullptr);
    ASSERT_NE(render_lookups.image_source_transform, nullptr);
    // twice the size: the paths drawn again, not the pixels scaled
    const double m[4] = {2, 0, 0, 2};
    qmBitmap *bm = nullptr, *mask = nullptr, *alpha = nullptr;
    ASSERT_EQ(render_lookups.image_source_transform(b->image_source, m, 60, 30, 0, 0, &bm, &mask, &alpha), 0);
    ASSERT_NE(bm, nullptr);
    ASSERT_NE(alpha, nullptr);
    // Coverage comes back in the alpha plane, so there is no mask beside it.
    EXPECT_EQ(mask, nullptr);
    EXPECT_EQ(bm->width, 60);
    EXPECT_EQ(alpha->height, 30);
    const std::vector<int> a = plane_bytes(alpha);
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 60; x++) {
            const bool covered = (x < 20 && y < 20) || (x >= 40 && y >= 10);
            ASSERT_EQ(a[size_t(y) * 60 + size_t(x)], covered ? 255 : 0) << x << "," << y;
        }
    // The images returned belong to the caller. They are released before the variables are used
    // again, and the failing calls below must leave bm null.
    free_image_parts(&bm, &mask, &alpha, nullptr, nullptr);
    // sizes no image may have
    EXPECT_EQ(render_lookups.image_source_transform(b->image_source, m, 0, 30, 0, 0, &bm, &mask, &alpha),
              ERR_BITMAP);
    EXPECT_EQ(render_lookups.image_source_transform(b->image_source, m, 40000, 30, 0, 0, &bm, &mask, &alpha),
              ERR_BITMAP);
    EXPECT_EQ(bm, nullptr);
}
