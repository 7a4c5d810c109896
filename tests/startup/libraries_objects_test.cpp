// Objects of one library that the commands of another reach through the slots the openers fill, with
// all libraries open on the in-memory back end: object data on layers, the deferred frees that
// CollectGarbage ends, private copies of pictures for the layers that show them, layers placed anew
// when a display's picture is rescaled, and a display picture's texture fill.
#include <array>

#include "gfx/bitmap.h"
#include "layers/layers.h"
#include "libraries_fixture.h"
#include "objects/bgpic.h"
#include "objects/brush.h"
#include "objects/palette.h"
#include "text/engine/text_objects.h"
#include "text/fonts/fonts.h"

namespace {

using qmh::N;

int brush_records() {
    int n = 0;
    for (const qmBrush *b = brush_list; b; b = b->next)
        n++;
    return n;
}

TEST_F(AllLibraries, ObjectDataOnLayers) {
    EXPECT_EQ(code("SetObjectData", {OBJ_LAYER, 1, "\"k\"", 5}), ERR_NOLAYERS) << "no display";
    open_display(64, 48, false);
    EXPECT_EQ(code("SetObjectData", {OBJ_LAYER, 1, "\"k\"", 5}), ERR_NOLAYERS) << "layers off";
    ASSERT_EQ(code("EnableLayers"), 0);
    EXPECT_EQ(code("SetObjectData", {OBJ_LAYER, 1, "\"k\"", 5}), ERR_LAYERRANGE) << "no layer yet";
    ASSERT_EQ(code("Box", {0, 0, 10, 10, 0xFF0000}), 0);
    ASSERT_EQ(code("Box", {20, 0, 10, 10, 0x00FF00}), 0);
    ASSERT_EQ(code("SetLayerName", {2, "\"second\""}), 0);
    ASSERT_EQ(code("SetObjectData", {OBJ_LAYER, "\"second\"", "\"k\"", 5}), 0);
    ASSERT_EQ(code("SetObjectData", {OBJ_LAYER, 1, "\"k\"", 7}), 0);
    EXPECT_EQ(call("GetObjectData", {OBJ_LAYER, 2, "\"k\""}, 1).values, std::vector<qmh::Value>{N(5)});
    EXPECT_EQ(call("GetObjectData", {OBJ_LAYER, "\"second\"", "\"k\""}, 1).values,
              std::vector<qmh::Value>{N(5)});
    EXPECT_EQ(call("HaveObjectData", {OBJ_LAYER, 1, "\"k\""}, 1).values, std::vector<qmh::Value>{N(1)});
    EXPECT_EQ(code("GetObjectData", {OBJ_LAYER, "\"nosuch\"", "\"k\""}), ERR_FINDLAYER);
    EXPECT_EQ(code("GetObjectData", {OBJ_LAYER, 3, "\"k\""}), ERR_LAYERRANGE);
    // the data goes with its layer: the second layer moves down to position 1
    ASSERT_EQ(code("RemoveLayer", {1}), 0);
    EXPECT_EQ(call("GetObjectData", {OBJ_LAYER, 1, "\"k\""}, 1).values, std::vector<qmh::Value>{N(5)});
    EXPECT_EQ(code("GetObjectData", {OBJ_LAYER, 2, "\"k\""}), ERR_LAYERRANGE);
}

// A brush freed while a layer shows it waits for that layer. When the layer goes with its picture,
// nothing else frees the brush: CollectGarbage does.
TEST_F(AllLibraries, CollectGarbageFreesWhatLayersHeldOnTo) {
    open_display(64, 48, false);
    ASSERT_EQ(code("CreateBGPic", {2, 64, 48}), 0);
    ASSERT_EQ(code("CreateBGPic", {3, 64, 48}), 0);
    ASSERT_EQ(code("DisplayBGPic", {2}), 0);
    ASSERT_EQ(code("EnableLayers"), 0);
    ASSERT_EQ(code("CreateBrush", {1, 8, 8, 0xFF0000}), 0);
    ASSERT_EQ(code("DisplayBrush", {1, 0, 0}), 0);
    ASSERT_EQ(code("FreeBrush", {1}), 0);
    ASSERT_EQ(brush_records(), 1) << "kept for its layer";
    ASSERT_EQ(code("DisplayBGPic", {3}), 0);
    ASSERT_EQ(code("FreeBGPic", {2}), 0); // its layers go with it
    ASSERT_EQ(brush_records(), 1);
    ASSERT_EQ(code("CollectGarbage"), 0);
    EXPECT_EQ(brush_records(), 0);
}

// A clip region freed while a layer of a picture that is not displayed uses it waits for that layer:
// shown again, the layer is still clipped by it.
TEST_F(AllLibraries, AFreedClipRegionWaitsForLayersOfPicturesNotDisplayed) {
    open_display(16, 16, false);
    ASSERT_EQ(code("CreateBGPic", {2, 16, 16}), 0);
    ASSERT_EQ(code("CreateBGPic", {3, 16, 16}), 0);
    ASSERT_EQ(code("CreateClipRegion", {1, 14, 0, 0, 4, 16}), 0); // the four left columns
    ASSERT_EQ(code("CreateBrush", {1, 8, 8, 0xFF0000}), 0);
    ASSERT_EQ(code("DisplayBGPic", {2}), 0);
    ASSERT_EQ(code("EnableLayers"), 0);
    ASSERT_EQ(code("DisplayBrush", {1, 0, 0}), 0);
    ASSERT_EQ(code("SetLayerStyle", {1, {{"clipregion", "1"}}}), 0);
    ASSERT_EQ(shown(3, 3), 0xFF0000u);
    ASSERT_EQ(shown(5, 3), 0u);
    ASSERT_EQ(code("DisplayBGPic", {3}), 0);
    ASSERT_EQ(code("FreeClipRegion", {1}), 0);
    ASSERT_EQ(code("DisplayBGPic", {2}), 0);
    EXPECT_EQ(shown(3, 3), 0xFF0000u);
    EXPECT_EQ(shown(5, 3), 0u);
}

// A display's own picture filled with a texture brush shows the brush tiled from the texture offset:
// at x, y the texture's pixel at ((x + texture x) mod width, (y + texture y) mod height); a new offset
// or a new brush fills it again.
TEST_F(AllLibraries, DisplayPictureTextureFill) {
    open_display(16, 16, false);
    const std::vector<std::vector<uint32_t>> first = {{0x102030, 0x405060, 0x708090},
                                                      {0xA0B0C0, 0xD0E0F0, 0x112233}};
    const std::vector<std::vector<uint32_t>> second = {{0xFF0000, 0x00FF00}, {0x0000FF, 0xFFFFFF}};
    make_brush(1, first);
    make_brush(2, second);
    const int W = 11, H = 5;
    ASSERT_EQ(code("CreateDisplay", {2,
                                     {{"width", std::to_string(W)},
                                      {"height", std::to_string(H)},
                                      {"fillstyle", "3"},
                                      {"texturebrush", "1"},
                                      {"texturex", "1"}}}),
              0);
    ASSERT_EQ(code("OpenDisplay", {2}), 0);
    auto expect_tiles = [&](const std::vector<std::vector<uint32_t>> &t, int tx, int ty) {
        const int tw = int(t[0].size()), th = int(t.size());
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                ASSERT_EQ(shown(x, y), t[size_t((y + ty) % th)][size_t((x + tx) % tw)]) << x << "," << y;
    };
    expect_tiles(first, 1, 0);
    ASSERT_EQ(code("SetDisplayAttributes", {{{"texturex", "2"}, {"texturey", "1"}}}), 0);
    expect_tiles(first, 2, 1);
    ASSERT_EQ(code("SetDisplayAttributes", {{{"texturebrush", "2"}}}), 0);
    expect_tiles(second, 2, 1);
    // a texture brush that does not exist
    EXPECT_EQ(code("SetDisplayAttributes", {{{"texturebrush", "9"}}}), ERR_FINDBRUSH);
}

// A picture changed in place while a layer shows a part of it: the layer is given a private copy of the
// picture as it was first, and keeps showing what it showed.
TEST_F(AllLibraries, ALayerKeepsTheOldPictureWhenItIsScaled) {
    open_display(32, 16, false);
    ASSERT_EQ(code("CreateBGPic", {2, 20, 10, 0xFF0000}), 0); // red with a blue box outline
    ASSERT_EQ(code("SelectBGPic", {2, 0}), 0);                // its pixels
    ASSERT_EQ(code("Box", {10, 0, 10, 10, 0x0000FF}), 0);
    ASSERT_EQ(code("EndSelect"), 0);
    ASSERT_EQ(code("EnableLayers"), 0);
    ASSERT_EQ(code("DisplayBGPicPart", {2, 5, 0, 10, 10, 0, 0}), 0);
    auto row = [&] {
        std::vector<uint32_t> v;
        for (int x = 0; x < 10; x++)
            v.push_back(shown(x, 5));
        return v;
    };
    const std::vector<uint32_t> before = row();
    ASSERT_EQ(before[5], 0x0000FFu) << "the box's left edge"; // scaled, the part would be all red
    const qmidinfo id = {2, nullptr};
    qmBGPic *pic = nullptr;
    ASSERT_EQ(find_bgpic(e.state(), &id, &pic, 0), 0);
    qmLayer *layer = layer_by_pos(current_display->bgpic, 1);
    ASSERT_NE(layer, nullptr);
    ASSERT_EQ(layer->content_type, OBJ_BGPICPART);

    ASSERT_EQ(code("ScaleBGPic", {2, 40, 20}), 0);
    EXPECT_EQ(pic->logical_width, 40);
    auto *copy = static_cast<qmBGPic *>(layer->source.handle);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, pic);
    EXPECT_EQ(layer->source.id, 0);
    EXPECT_EQ(copy->pending_free, 1);
    EXPECT_EQ(copy->logical_width, 20);
    // drawn again, the layer shows the old part
    ASSERT_EQ(code("HideLayer", {1}), 0);
    ASSERT_EQ(code("ShowLayer", {1}), 0);
    EXPECT_EQ(row(), before);
    // the copy goes with the layer
    ASSERT_EQ(code("RemoveLayer", {1}), 0);
    int pictures = 0;
    for (const qmBGPic *p = bgpic_list; p; p = p->next)
        pictures += p == copy;
    EXPECT_EQ(pictures, 0);
}

// A display that scales its finished picture switched to rendering its layers at the scaled size: the
// picture is made at that size, and its layers are placed anew for the display's scale. A box layer made
// at 10, 10 at scale 1 has its outline from 19 to 40 at scale 2 (a width of one pixel at scale 1 becomes
// two to three with smoothing), not from 10 to 19.
TEST_F(AllLibraries, LayersArePlacedAnewWhenTheirPictureIsRescaled) {
    open_display(64, 48, true);
    ASSERT_EQ(code("Box", {10, 10, 10, 10, 0x00FF00}), 0);
    ASSERT_EQ(
        code("SetDisplayAttributes", {{{"scalemode", "1"}, {"scalewidth", "128"}, {"scaleheight", "96"}}}),
        0);
    ASSERT_EQ(code("SetDisplayAttributes", {{{"scalemode", "2"}}}), 0);
    EXPECT_EQ(current_display->bgpic->shown_width, 128);
    for (const auto &[x, y, colour] : std::vector<std::array<int, 3>>{
             {10, 10, 0x000000}, {21, 21, 0x00FF00}, {30, 30, 0x000000}, {38, 38, 0x00FF00}})
        EXPECT_EQ(shown(x, y), uint32_t(colour)) << x << "," << y;
}

// Translucent drawing into palette pixels: the source mixed with the colour of the pen already there,
// component = old + (new - old) x level / 256, and mapped to the palette's nearest pen. The palette is
// black, red, half red and white; red over black at a level below about 192 comes out half red.
const std::vector<std::pair<std::string, std::string>> kFourPens = {{"0", "0"},
                                                                    {"1", std::to_string(0xFF0000)},
                                                                    {"2", std::to_string(0x800000)},
                                                                    {"3", std::to_string(0xFFFFFF)}};

int mixed_red(int level) {
    return 0 + (0xFF - 0) * level / 256;
}
// The nearest of the four pens for a red component r (green and blue 0).
int nearest_pen(int r) {
    const int reds[3] = {0, 0xFF, 0x80};
    int best = 0;
    for (int p = 1; p < 3; p++)
        if (std::abs(reds[p] - r) < std::abs(reds[best] - r)) best = p;
    return best;
}

TEST_F(AllLibraries, MixBrushIntoPalettePixels) {
    open_display(16, 16, false);
    ASSERT_EQ(code("CreatePalette", {1, Arg(kFourPens), {{"depth", "2"}}}), 0);
    ASSERT_EQ(code("CreateBrush", {2, 4, 2, 0xFF0000}), 0);
    for (int level : {255, 128, 64, 0}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(code("CreateBrush", {1, 4, 2, 0, {{"palette", "1"}, {"fillpen", "0"}}}), 0);
        ASSERT_EQ(code("MixBrush", {1, 2, level}), 0);
        const qmidinfo id = {1, nullptr};
        qmBrush *b = nullptr;
        ASSERT_EQ(find_brush(e.state(), &id, &b, 0), 0);
        ASSERT_NE(b->chunky, nullptr);
        uint8_t *pens = nullptr;
        int bpr = 0;
        void *token = lock_plane(b->chunky, &pens, &bpr, 0);
        ASSERT_NE(token, nullptr);
        const int want = nearest_pen(mixed_red(level));
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 4; x++)
                EXPECT_EQ(pens[y * bpr + x], want) << x << "," << y;
        unlock_plane(token);
    }
}

// A translucent layer over a palette picture.
TEST_F(AllLibraries, LayerTransparencyOnAPalettePicture) {
    open_display(16, 8, false);
    ASSERT_EQ(code("CreatePalette", {1, Arg(kFourPens), {{"depth", "2"}}}), 0);
    ASSERT_EQ(code("CreateBGPic", {2, 16, 8, 0, {{"palette", "1"}}}), 0);
    ASSERT_EQ(code("DisplayBGPic", {2}), 0);
    ASSERT_EQ(code("EnableLayers"), 0);
    ASSERT_EQ(code("CreateBrush", {3, 4, 4, 0xFF0000}), 0);
    ASSERT_EQ(code("DisplayBrush", {3, 2, 2}), 0);
    ASSERT_EQ(shown(3, 3), 0xFF0000u);
    ASSERT_EQ(code("SetLayerTransparency", {1, 128}), 0);
    const int reds[3] = {0, 0xFF, 0x80};
    const uint32_t want = uint32_t(reds[nearest_pen(mixed_red(255 - 128))]) << 16;
    EXPECT_EQ(shown(3, 3), want);
    EXPECT_EQ(shown(1, 1), 0u) << "beside the layer";
}

// ExtractPalette from a font: a colour font's palette and depth with pen 0 transparent; a font without a
// palette is no palette image, an unknown font is reported as such.
TEST_F(AllLibraries, ExtractPaletteFromAFont) {
    uint32_t colours[256] = {0x101010, 0x00FF00, 0x0000FF, 0xABCDEF, 0x777777};
    fontkindinfo colour = {}, plain = {};
    colour.color_palette = colours, colour.palette_depth = 2;
    qmFontObject plain_object = {{OBJ_FONT, {3, nullptr}, nullptr}, nullptr, &plain};
    qmFontObject colour_object = {{OBJ_FONT, {2, nullptr}, nullptr}, &plain_object, &colour};
    qmFontObject *const before = font_object_list;
    plain_object.next = before;
    font_object_list = &colour_object;

    EXPECT_EQ(code("ExtractPalette", {1, OBJ_FONT, 2}), 0);
    const qmidinfo id = {1, nullptr};
    qmPalette *p = nullptr;
    EXPECT_EQ(find_palette(&id, &p), 0);
    if (p) {
        EXPECT_EQ(p->depth, 2);
        EXPECT_EQ(p->transparent_pen, 0);
        for (int pen = 0; pen < 4; pen++)
            EXPECT_EQ(p->colours[pen], colours[pen]) << pen;
    }
    EXPECT_EQ(code("ExtractPalette", {4, OBJ_FONT, 3}), ERR_NEEDPALETTEIMAGE);
    EXPECT_EQ(code("ExtractPalette", {4, OBJ_FONT, 9}), ERR_FINDFONT2);
    font_object_list = before;
}

} // namespace
