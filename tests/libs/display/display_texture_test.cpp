// A display filled with a texture brush, in process on the in-memory back end: the picture keeps its own
// copy of the texture, so that it is tiled again at a new size after the script freed the brush, and the
// texture's mask or alpha channel lays the tiles over black.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "display/display.h"
#include "display/pixel_util.h"
#include "display_lib_fixture.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "libs/bgpic/bgpic_commands.h"
#include "libs/brush/brush_commands.h"
#include "objects/bgpic.h"
#include "objects/brush.h"

namespace {

using testpx::px;

constexpr int TW = 5, TH = 3; // the texture brush
constexpr int START_X = -2, START_Y = 4;

uint32_t texel(int x, int y) {
    return uint32_t(0x30 + 0x28 * x) << 16 | uint32_t(0x50 + 0x40 * y) << 8 | uint32_t(0xF0 - 0x11 * (x + y));
}
// the texture's opacity where it has a mask (a diagonal pattern) or an alpha channel
bool mask_bit(int x, int y) {
    return (x + y) % 3 != 0;
}
int alpha_byte(int x, int y) {
    static const int levels[] = {0, 255, 128, 64, 200};
    return levels[(x + 2 * y) % 5];
}

enum class Kind { Opaque, Masked, Alpha };

// The display's pixel (x, y): the texture tiled from the texture offset (brought into the tile, negative
// ones wrapping), laid over black by the blend rule out = d + floor((s - d) x a / 256).
uint32_t expected(Kind kind, int x, int y) {
    const int nx = ((START_X % TW) + TW) % TW, ny = ((START_Y % TH) + TH) % TH;
    const int tx = (nx + x) % TW, ty = (ny + y) % TH;
    const uint32_t s = texel(tx, ty);
    const int a = kind == Kind::Opaque   ? 255
                  : kind == Kind::Masked ? (mask_bit(tx, ty) ? 255 : 0)
                                         : alpha_byte(tx, ty);
    if (a == 255) return s;
    uint32_t out = 0;
    for (int shift : {16, 8, 0})
        out |= uint32_t(int(s >> shift & 255) * a / 256) << shift;
    return out;
}

class DisplayTexture : public DisplayLibTest {
  protected:
    void SetUp() override {
        open_library({{0, 0, 1920, 1080}}, {{640, 480}});
        ASSERT_EQ(open_brush_library(engine.state()), 0);
        ASSERT_EQ(open_bgpic_library(engine.state()), 0);
    }
    void TearDown() override {
        current_display = nullptr;
        brush_library_shutdown(engine.state());
        DisplayLibTest::TearDown();
    }

    // Brush 1: the texture, with a mask or an alpha channel by kind.
    void make_texture(Kind kind) {
        ASSERT_TRUE(call("CreateBrush", "LOADCONST r1, 1\nLOADCONST r2, 5\nLOADCONST r3, 3\n", 3).ok());
        qmBrush *b = nullptr;
        const qmidinfo id{1, nullptr};
        ASSERT_EQ(find_brush(engine.state(), &id, &b, 0), 0);
        qmBitmapLock l = {};
        ASSERT_TRUE(lock_bitmap(b->bitmap, 0, &l));
        for (int y = 0; y < TH; y++)
            for (int x = 0; x < TW; x++) {
                const uint32_t v = texel(x, y);
                std::memcpy(static_cast<uint8_t *>(l.base) + (int64_t(y) * l.pixels_per_row + x) * 4, &v, 4);
            }
        unlock_bitmap(&l);
        if (kind == Kind::Opaque) return;
        qmBitmap *plane = kind == Kind::Masked ? alloc_mask(b->bitmap, TW, TH, 1, nullptr, 0)
                                               : alloc_alpha(TW, TH, 1, nullptr, 0);
        ASSERT_NE(plane, nullptr);
        uint8_t *base = nullptr;
        int bpr = 0;
        void *token = lock_plane(plane, &base, &bpr, 1);
        ASSERT_NE(token, nullptr);
        for (int y = 0; y < TH; y++)
            for (int x = 0; x < TW; x++) {
                if (kind == Kind::Alpha)
                    base[y * bpr + x] = uint8_t(alpha_byte(x, y));
                else if (mask_bit(x, y))
                    base[y * bpr + x / 8] |= uint8_t(0x80 >> (x % 8));
            }
        unlock_plane(token);
        (kind == Kind::Masked ? b->mask : b->alpha) = plane;
        b->depth = 32;
    }
    // How many pixels of the display's picture and of its back buffer differ from the tiled texture.
    static int wrong(Kind kind, displayarrayinfo *d) {
        int n = 0;
        for (qmBitmap *bm : {d->bgpic->loaded.bitmap, d->back_bitmap})
            for (int y = 0; y < bm->height; y++)
                for (int x = 0; x < bm->width; x++)
                    n += px(bm, x, y) != expected(kind, x, y);
        return n;
    }
};

TEST_F(DisplayTexture, TheTextureIsTheDisplaysOwnAfterItsBrushIsFreed) {
    for (Kind kind : {Kind::Opaque, Kind::Masked, Kind::Alpha}) {
        SCOPED_TRACE(int(kind));
        make_texture(kind);
        ASSERT_TRUE(call("CreateDisplay",
                         "LOADCONST r1, 2\nTABLE_NEW r2, 0, 6\nINDEX_SET r2, \"width\", 12\n"
                         "INDEX_SET r2, \"height\", 8\nINDEX_SET r2, \"fillstyle\", 3\n"
                         "INDEX_SET r2, \"texturebrush\", 1\nINDEX_SET r2, \"texturex\", -2\n"
                         "INDEX_SET r2, \"texturey\", 4\n",
                         2)
                        .ok());
        displayarrayinfo *d = display(2);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(wrong(kind, d), 0) << "as created";
        ASSERT_TRUE(call("FreeBrush", "LOADCONST r1, 1\n", 1).ok());
        ASSERT_TRUE(call("SelectDisplay", "LOADCONST r1, 2\n", 1).ok());
        // larger, then smaller than it was made
        for (auto [w, h] : {std::pair{17, 11}, std::pair{7, 5}}) {
            const qmh::Result r =
                call("ChangeDisplaySize",
                     "LOADCONST r1, " + std::to_string(w) + "\nLOADCONST r2, " + std::to_string(h) + "\n", 2);
            ASSERT_TRUE(r.ok()) << r;
            ASSERT_EQ(d->bgpic->loaded.bitmap->width, w);
            ASSERT_EQ(d->bgpic->loaded.bitmap->height, h);
            EXPECT_EQ(wrong(kind, d), 0) << w << " x " << h;
        }
        current_display = nullptr;
        ASSERT_TRUE(call("FreeDisplay", "LOADCONST r1, 2\n", 1).ok());
    }
}

} // namespace
