// The raw-pixel slots of the graphics host table (21 to 24 and 35): blits, fills, lines and scaling
// on a plug-in's own buffers.
#include <gtest/gtest.h>

#include <vector>

#include "host/host.h"
#include "os/qmos.h"

TEST(HostGfxPixels, BlitFillLineAndScale) {
    const qmGfxAPI &g = host_gfx_table;
    std::vector<uint32_t> a(8 * 4, 0), b(8 * 4, 0);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = uint32_t(i);
    // Copies 3 by 2 pixels from (1,1), with rows of 8 pixels on both sides. The first is a[1*8+1]
    // = 9, and the last, a[2*8+3] = 19, lands at b[8+2].
    g.BltPixels(a.data(), 1, 1, b.data(), 0, 0, 3, 2, 8, 8, 4);
    EXPECT_EQ(b[0], 9u);
    EXPECT_EQ(b[8 + 2], 19u);
    g.BltPixels(a.data(), 0, 0, b.data(), 0, 0, 8, 4, 8, 8, 3); // 3 bytes per pixel: nothing
    EXPECT_EQ(b[7], 0u);

    g.FillPixels(b.data(), 2, 2, 3, 1, 0xFF102030, 255, 8, 10);
    EXPECT_EQ(b[2 * 8 + 2], 0x102030u);
    // In format 11 red sits in the second lowest byte, so 0xFF0000 is stored as 0x0000FF00.
    EXPECT_EQ(g.FillPixelsResult(b.data(), 0, 3, 1, 1, 0x00FF0000, 255, 8, 11), 0x0000FF00u);

    std::vector<uint16_t> px(10 * 3, 0);
    // A row of 20 bytes holds ten 16-bit pixels, so row 1 is px[10] to px[19], both ends of the
    // line included.
    g.LinePixels(px.data(), 0, 1, 9, 1, 0xFFFFFF, 255, 4, 20);
    for (int x = 0; x < 10; x++)
        EXPECT_EQ(px[size_t(10 + x)], 0xFFFFu) << x;
    EXPECT_EQ(px[0], 0u);

    const uint32_t ramp[4] = {0, 100u << 16, 200u << 16, 255u << 16};
    // With no destination given, the slot allocates the result and the caller frees it with
    // qmos_free. Output pixel 5 of 7 falls at 5*3/6 = 2.5, midway between 200 and 255, and 227.5
    // is cut to 227.
    auto *out = static_cast<uint32_t *>(g.ScalePixels(ramp, 0, 0, 4, 1, nullptr, 0, 0, 7, 1, 4, 0, 10, 1));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[5] >> 16, 227u);
    qmos_free(out);
    EXPECT_EQ(g.ScalePixels(ramp, 0, 0, 4, 1, nullptr, 0, 0, 0, 1, 4, 0, 10, 1), nullptr);
}
