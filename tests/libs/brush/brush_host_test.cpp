// The brush slots of the graphics host table as a plug-in calls them: locking a brush's planes and
// writing through the lock, a brush as ARGB with its alpha bytes, and freeing a brush by id.
#include <gtest/gtest.h>

#include "brush_test_util.h"
#include "engine/errcodes.h"
#include "host/host.h"
#include "libs/brush/brush_commands.h"
#include "runtime/attributes.h"

using namespace qmh;

namespace {

using LockFn = void *(*)(qmPluginId, qmPluginBrushLock *, const qmTagItem *);
using UnlockFn = void (*)(void *);
using PixelsFn = uint32_t *(*)(qmPluginId, const qmTagItem *);
using FreePixelsFn = void (*)(uint32_t *);
using FreeFn = int (*)(qmPluginId);

// Each test starts with the brush library opened on its own engine state and ends with every brush
// freed, so brush numbers such as 1 and 2 can be taken afresh.
struct BrushHost : ::testing::Test, BrushScripts {
    void SetUp() override {
        runtime_attrs.quiet = 1;
        ASSERT_EQ(open_brush_library(e.state()), 0);
    }
    void TearDown() override { free_all_brushes(e.state()); }
};

TEST_F(BrushHost, LockPixelsAndFree) {
    ASSERT_TRUE(command("CreateBrush", {"1", "3", "2", "0x102030"}, {{"alphachannel", "1"}}).ok());
    // Only the pixel at x 2, y 1 gets level 77. The others keep the alpha they were created with,
    // which the ARGB check on pixel 0 expects to be 0xFF.
    fill_plane_rect(brush(1)->alpha, 2, 1, 1, 1, 77);
    const auto lock_fn = reinterpret_cast<LockFn>(host_gfx_table.LockBrush);
    const auto unlock_fn = reinterpret_cast<UnlockFn>(host_gfx_table.UnLockBrush);
    qmPluginBrushLock lock = {};
    void *h = lock_fn(qmPluginId{1, nullptr}, &lock, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(lock.width, 3);
    EXPECT_EQ(lock.height, 2);
    EXPECT_EQ(lock.bytesperpixel, 4);
    ASSERT_NE(lock.alpha, nullptr);
    EXPECT_EQ(lock.mask, nullptr);
    // alphamodulo is the step between rows in bytes, so row 1, column 2 lies at alphamodulo + 2.
    EXPECT_EQ(static_cast<uint8_t *>(lock.alpha)[lock.alphamodulo + 2], 77);
    // a pixel written through the lock is the brush's
    static_cast<uint32_t *>(lock.rgb)[lock.rgbmodulo * 1 + 0] = 0xFFABCDEF;
    unlock_fn(h);
    // Row 1, column 0 of a brush 3 wide is index 1 * 3 + 0 = 3. The mask leaves the top byte out
    // of the comparison.
    EXPECT_EQ(argb_of(brush(1))[3] & 0xFFFFFF, 0xABCDEFu);

    // opaque starts at -1 so that the 0 expected below can only come from the call.
    int w = 0, ht = 0, opaque = -1;
    // Each tag carries the address of an int to fill in, and the entry with id 0 ends the list.
    const qmTagItem tags[] = {{1, reinterpret_cast<intptr_t>(&w)},
                              {2, reinterpret_cast<intptr_t>(&ht)},
                              {3, reinterpret_cast<intptr_t>(&opaque)},
                              {0, 0}};
    uint32_t *px = reinterpret_cast<PixelsFn>(host_gfx_table.GetBrushPixels)(qmPluginId{1, nullptr}, tags);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(ht, 2);
    EXPECT_EQ(opaque, 0);
    EXPECT_EQ(px[0], 0xFF102030u);
    // Index 5 is row 1, column 2, where the level 77 now sits in the top byte.
    EXPECT_EQ(px[5], (77u << 24) | 0x102030u);
    reinterpret_cast<FreePixelsFn>(host_gfx_table.FreeBrushPixels)(px);

    // pens are locked only when asked for
    brush_hooks.palette_lookup = four_bit_palette;
    ASSERT_TRUE(command("CreateBrush", {"2", "2", "2"}, {{"palette", "-1000"}, {"fillpen", "3"}}).ok());
    EXPECT_EQ(lock_fn(qmPluginId{2, nullptr}, &lock, nullptr), nullptr);
    // Tag 2 with value 1 is what makes the lock of a palette brush succeed.
    const qmTagItem pens[] = {{2, 1}, {0, 0}};
    h = lock_fn(qmPluginId{2, nullptr}, &lock, pens);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(lock.pixfmt, 14);
    EXPECT_EQ(lock.rgb, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(lock.pens)[0], 3);
    unlock_fn(h);
    // The hooks are global, so the palette lookup is cleared before it can reach another test.
    brush_hooks = {};

    const auto free_fn = reinterpret_cast<FreeFn>(host_gfx_table.FreeBrush);
    EXPECT_EQ(free_fn(qmPluginId{1, nullptr}), 0);
    // A freed number is no longer found, neither by a second free nor by a lock.
    EXPECT_EQ(free_fn(qmPluginId{1, nullptr}), ERR_FINDBRUSH);
    EXPECT_EQ(lock_fn(qmPluginId{1, nullptr}, &lock, nullptr), nullptr);
}

} // namespace
