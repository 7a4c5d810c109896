// Brushes made from icon images (ConvertToBrush and GetBrushLink with ICON): an entry's normal image, or
// its selected one when asked, true colour as an RGB bitmap with the words' alpha as its alpha channel
// (a vector image rendered at the entry's size first), palette images as palette brushes with the
// icon's depth, pen and palette; entries out of range 1613, a missing selected image 1055.
#include <cstring>
#include <string>
#include <vector>

#include "../graphics/graphics_fixture.h"
#include "libs/icon/icon_library.h"
#include "objects/icon/icon.h"
#include "os/qmos.h"
#include "plugins/image_source.h"

namespace {

class IconBrush : public GraphicsLibTest {
  protected:
    void SetUp() override {
        GraphicsLibTest::SetUp();
        ASSERT_EQ(open_icon_library(e.state()), 0);
    }
    void TearDown() override {
        icon_shutdown(e.state());
        brush_hooks = {};
        GraphicsLibTest::TearDown();
    }
    // CreateIcon(id, {{image = normal[, selimage = selected]}})
    qmh::Result create_icon(int id, int normal, int selected = 0) {
        std::string s = ".function main\nGLOBAL_GET r0, \"createicon\"\nLOADCONST r1, " + std::to_string(id) +
                        "\nTABLE_NEW r2, 0, 0\nTABLE_NEW r3, 0, 0\nINDEX_SET r3, \"image\", " +
                        std::to_string(normal) + "\n";
        if (selected) s += "INDEX_SET r3, \"selimage\", " + std::to_string(selected) + "\n";
        s += "INDEX_SET r2, 0, r3\nCALL r0, 3, 1\nRETURN r0, 1, 0\n.end\n";
        return e.run(s);
    }
    static const qmIconEntry *entry(int id) {
        const qmidinfo i = {id, nullptr};
        qmIcon *icon = nullptr;
        return find_icon(&i, &icon) ? nullptr : icon->entries;
    }
    // A w x h brush whose every pixel differs, with an alpha channel of levels that differ too.
    void make_alpha_brush(int id, int w, int h, uint32_t seed) {
        ASSERT_TRUE(command("CreateBrush", {std::to_string(id), std::to_string(w), std::to_string(h)},
                            {{"alphachannel", "1"}})
                        .ok());
        qmBrush *b = brush(id);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                fill_bitmap_rect(b->bitmap, x, y, 1, 1,
                                 (seed * 2654435761u + uint32_t(y * w + x) * 40503u) & 0xFFFFFF);
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(b->alpha, &base, &bpr, 1);
        ASSERT_NE(t, nullptr);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                base[y * bpr + x] = uint8_t((x * 37 + y * 11 + seed) & 0xFF);
        unlock_plane(t);
    }
};

// The brush is the ARGB words of the icon image: their colours in its bitmap, their alpha in its alpha
// channel, depth 32, no transparent colour.
void expect_words(qmBrush *b, const std::vector<uint32_t> &words, int w, int h) {
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->width, w);
    ASSERT_EQ(b->height, h);
    EXPECT_EQ(b->depth, 32);
    EXPECT_EQ(b->transparent_colour, BRUSH_NOCOLOR);
    EXPECT_EQ(b->chunky, nullptr);
    std::vector<uint32_t> rgb, alpha_bytes;
    for (uint32_t v : words)
        rgb.push_back(v & 0xFFFFFF);
    EXPECT_EQ(BrushScripts::rgb_of(b), rgb);
    std::vector<int> alpha;
    for (uint32_t v : words)
        alpha.push_back(int(v >> 24));
    EXPECT_EQ(BrushScripts::plane_bytes(b->alpha), alpha);
}

std::vector<uint32_t> picture_words(const qmIconPicture &p, int w, int h) {
    const auto *px = static_cast<const uint32_t *>(p.pixels);
    return std::vector<uint32_t>(px, px + w * h);
}

TEST_F(IconBrush, TrueColourImagesGiveBrushesWithAlpha) {
    make_alpha_brush(1, 16, 12, 1);
    make_alpha_brush(2, 16, 12, 2);
    ASSERT_TRUE(create_icon(1, 1, 2).ok());
    ASSERT_TRUE(create_icon(2, 2).ok());
    const qmIconEntry *e1 = entry(1);
    ASSERT_NE(e1, nullptr);
    ASSERT_EQ(e1->normal.depth, 32);
    const std::string icon = std::to_string(OBJ_ICON);
    ASSERT_EQ(code("ConvertToBrush", {icon, "1", "7"}), 0);
    expect_words(brush(7), picture_words(e1->normal, 16, 12), 16, 12);
    ASSERT_EQ(code("ConvertToBrush", {icon, "1", "8", "1", "1"}), 0);
    expect_words(brush(8), picture_words(e1->selected, 16, 12), 16, 12);
    ASSERT_EQ(code("GetBrushLink", {"9", icon, "1", "1"}), 0);
    expect_words(brush(9), picture_words(e1->normal, 16, 12), 16, 12);
    // out of range, a missing selected image, a missing icon: no brush, the old one of the id kept
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{icon, "1", "7", "0"}, ERR_ICONENTRY},
        {{icon, "1", "7", "2"}, ERR_ICONENTRY},
        {{icon, "2", "7", "1", "1"}, ERR_WRONGUSAGE},
        {{icon, "5", "7"}, ERR_FINDICON},
    };
    for (const Case &c : cases)
        EXPECT_EQ(code("ConvertToBrush", c.args), c.code) << c.args[1] << " " << c.args.size();
    expect_words(brush(7), picture_words(e1->normal, 16, 12), 16, 12);
    EXPECT_EQ(code("GetBrushLink", {"10", icon, "1", "3"}), ERR_ICONENTRY);
    EXPECT_EQ(brush(10), nullptr);
}

TEST_F(IconBrush, PaletteImagesGivePaletteBrushes) {
    brush_hooks.palette_lookup = four_bit_palette;
    ASSERT_TRUE(
        command("CreateBrush", {"3", "8", "6"}, {{"palette", "-1000"}, {"transparentpen", "2"}}).ok());
    qmBrush *b = brush(3);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(b->chunky, &base, &bpr, 1);
    ASSERT_NE(t, nullptr);
    std::vector<int> pens;
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 8; x++)
            pens.push_back(base[y * bpr + x] = uint8_t((x + 3 * y) % 16));
    unlock_plane(t);
    ASSERT_TRUE(create_icon(3, 3).ok());
    ASSERT_EQ(entry(3)->normal.depth, 4);
    ASSERT_EQ(code("ConvertToBrush", {std::to_string(OBJ_ICON), "3", "7"}), 0);
    qmBrush *c = brush(7);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bitmap, nullptr);
    ASSERT_NE(c->chunky, nullptr);
    EXPECT_EQ(c->width, 8);
    EXPECT_EQ(c->height, 6);
    EXPECT_EQ(c->depth, 4);
    EXPECT_EQ(c->transparent_colour, 2u);
    EXPECT_EQ(BrushScripts::plane_bytes(c->chunky), pens);
    ASSERT_NE(c->palette, nullptr);
    EXPECT_EQ(std::memcmp(c->palette, entry(3)->normal.palette, 1024), 0);
}

// A vector image: rendered through its source at the entry's size (the source draws words that name
// the size it was asked for).
struct Drawn {
    uint32_t *pixels = nullptr;
    int w = 0, h = 0;
};
uint32_t drawn_word(int x, int y, int w, int h) {
    return 0x80000000u | uint32_t(x * 9 & 0xFF) << 16 | uint32_t(y * 7 & 0xFF) << 8 | uint32_t(w + h);
}
int drawn_transform(void *user, const qmImageTransform *, int width, int height) {
    auto *d = static_cast<Drawn *>(user);
    qmos_free(d->pixels);
    d->w = width, d->h = height;
    d->pixels = static_cast<uint32_t *>(qmos_alloc(width * height * 4, 0));
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            d->pixels[y * width + x] = drawn_word(x, y, width, height);
    return 1;
}
void *drawn_get(void *user, qmPluginImageInfo *info) {
    auto *d = static_cast<Drawn *>(user);
    info->width = d->w, info->height = d->h, info->rowlength = d->w, info->alpha = 1;
    return d->pixels;
}
void drawn_free(void *user) {
    auto *d = static_cast<Drawn *>(user);
    qmos_free(d->pixels);
    delete d;
}

TEST_F(IconBrush, VectorImagesAreRenderedAtTheEntrysSize) {
    ASSERT_TRUE(command("CreateBrush", {"4", "12", "10"}).ok());
    qmBrush *b = brush(4);
    auto *drawn = new Drawn;
    b->image_source =
        image_source_new_custom(drawn, drawn_get, drawn_free, drawn_transform, nullptr, 40, 30, 0, 0);
    ASSERT_NE(b->image_source, nullptr);
    b->kind = BRUSHKIND_VECTOR;
    ASSERT_TRUE(create_icon(4, 4).ok());
    b->kind = BRUSHKIND_RASTER;
    image_source_release(b->image_source);
    b->image_source = nullptr;
    ASSERT_EQ(entry(4)->kind, 1);
    ASSERT_EQ(code("ConvertToBrush", {std::to_string(OBJ_ICON), "4", "7"}), 0);
    std::vector<uint32_t> words;
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 12; x++)
            words.push_back(drawn_word(x, y, 12, 10));
    expect_words(brush(7), words, 12, 10);
    EXPECT_EQ(brush(7)->kind, BRUSHKIND_RASTER);
}

} // namespace
