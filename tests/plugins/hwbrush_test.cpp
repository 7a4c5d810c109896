// Hardware brushes drawn through a display adapter plug-in that transforms (0x200) and blends (0x400)
// video bitmaps itself: render_object hands it the matrix, the level and the anchor.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include <quillmere/qmadapter.h>

#include "display/display.h"
#include "display/display_backend.h"
#include "draw/draw_image.h"
#include "gfx/bitmap.h"
#include "gfx/image_set.h"
#include "layers/render_object.h"
#include "plugins/plugins.h"

namespace {

// dlsym returns an untyped address, so nothing checks this layout against the plug-in's own
// record; both sides must declare the same fields in the same order.
struct Record {
    int count;
    qmAdapterBlit blit;
    double matrix[4];
    int has_matrix;
};

qmBitmap *brush_bitmap = nullptr;

// Answers whatever object is asked for with brush_bitmap, marked as a hardware image of 40 x 30
// without a transparent pen. SetUp must fill brush_bitmap before anything is drawn.
int serve_hardware(qmVmState *, int, const qmidinfo *, int, int, qmRenderSource *out) {
    out->images = {brush_bitmap, nullptr, nullptr, nullptr};
    out->width = 40, out->height = 30;
    out->transparent_pen = -1;
    out->hardware = 1;
    return 0;
}

class HardwareBrushPlugin : public ::testing::Test {
protected:
    pluginhandleinfo *handle = nullptr;
    const Record *(*last)() = nullptr;
    displayarrayinfo display = {};
    qmRenderLookups saved_lookups = {};

    void SetUp() override {
        uint32_t mask = 0;
        ASSERT_EQ(plugin_load_file(QM_TEST_PLUGIN_DIR "/hwadapter.qmp", &mask, &handle), 0);
        last = reinterpret_cast<const Record *(*)()>(dlsym(handle->library, "hwadapter_last_blit"));
        ASSERT_NE(last, nullptr);
        // video bitmaps (flag 0x10) that the adapter transforms and blends (bitmap flags 0x10, 0x20)
        const qmTagItem tags[] = {{3, 0x30}, {0, 0}};
        display_adapter_window(1);
        ASSERT_EQ(install_display_adapter(handle->info, 0x10, tags), 0);
        display_adapter_window(0);
        display.width = display.height = 200;
        display.open = 1;
        display.hw_double_buffer = 1;
        display.out_kind = OUTPUT_DISPLAY;
        current_display = &display;
        saved_lookups = render_lookups;
        render_lookups = {};
        render_lookups.find = serve_hardware;
        brush_bitmap = alloc_bitmap(40, 30, 0, nullptr);
    }
    // The lookups are put back first because they still point at serve_hardware, and the plug-in
    // is unloaded last because its library holds the code behind last.
    void TearDown() override {
        render_lookups = saved_lookups;
        current_display = nullptr;
        display_adapters_reset();
        if (brush_bitmap) free_bitmap(brush_bitmap);
        brush_bitmap = nullptr;
        plugin_unload_file(handle);
    }
};

// Draws a hardware brush with render_object and compares what the adapter recorded with the
// request, once turned with no blending, once turned and blended, and once blended without a turn.
TEST_F(HardwareBrushPlugin, MatrixLevelAndAnchorReachTheAdapter) {
    struct Case {
        double angle;
        int transparency;
        double anchorx, anchory;
    } cases[] = {
        {30, 0, 0.5, 0.5},
        {90, 100, 0, 1},
        {0, 40, 0.25, 0},
    };
    for (const Case &c : cases) {
        qmDrawOptions o = {};
        o.scalex = o.scaley = 1;
        gfx_rotation_matrix(c.angle, 1, o.matrix);
        o.anchorx = c.anchorx, o.anchory = c.anchory;
        qmDrawTags t = {};
        t.transparency = c.transparency;
        qmRenderRequest r = {};
        r.kind = OBJ_BRUSH, r.x = 100, r.y = 80, r.width = 40, r.height = 30;
        r.options = &o, r.tags = &t;
        // The count is copied before drawing because last() points at the plug-in's own record; a
        // rise of exactly one proves that the brush reached the adapter in a single blit.
        const int before = last()->count;
        ASSERT_EQ(render_object(&r), 0) << c.angle;
        const Record &rec = *last();
        ASSERT_EQ(rec.count, before + 1) << c.angle;
        // Transparency is inverted into a level: 100 gives 155 and 40 gives 215. Zero gives -1,
        // not 255, which marks a blit without blending.
        EXPECT_EQ(rec.blit.level, c.transparency ? 255 - c.transparency : -1) << c.angle;
        if (c.angle != 0) {
            ASSERT_TRUE(rec.has_matrix) << c.angle;
            for (int i = 0; i < 4; i++) EXPECT_DOUBLE_EQ(rec.matrix[i], o.matrix[i]) << c.angle;
            EXPECT_DOUBLE_EQ(rec.blit.anchorx, c.anchorx);
            EXPECT_DOUBLE_EQ(rec.blit.anchory, c.anchory);
            int bx, by;
            // A turned brush is placed by the top left corner of its transformed bounds, so the
            // expected position comes from the same helper and not from the plain anchor offset.
            transformed_bounds(100, 80, 40, 30, c.anchorx, c.anchory, o.matrix, &bx, &by, nullptr, nullptr);
            EXPECT_EQ(rec.blit.dstx, bx) << c.angle;
            EXPECT_EQ(rec.blit.dsty, by) << c.angle;
        } else {
            EXPECT_FALSE(rec.has_matrix);
            // Without a turn the anchor is a plain offset: anchor 0.25 of width 40 moves x from
            // 100 to 90, and anchor 0 leaves y at 80.
            EXPECT_EQ(rec.blit.dstx, 100 - int(40 * c.anchorx));
            EXPECT_EQ(rec.blit.dsty, 80 - int(30 * c.anchory));
        }
    }
}

} // namespace
