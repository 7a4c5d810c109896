// Objects of one library that the commands of another reach through the slots the openers fill, with
// all libraries open on the in-memory back end: object data on layers, the deferred frees that
// CollectGarbage ends, private copies of pictures for the layers that show them, layers placed anew
// when a display's picture is rescaled, and a display picture's texture fill.
#include "libraries_fixture.h"
#include "layers/layers.h"
#include "objects/bgpic.h"
#include "objects/brush.h"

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
    EXPECT_EQ(call("GetObjectData", {OBJ_LAYER, "\"second\"", "\"k\""}, 1).values, std::vector<qmh::Value>{N(5)});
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

// A display's own picture filled with a texture brush shows the brush tiled from the texture offset:
// at x, y the texture's pixel at ((x + texture x) mod width, (y + texture y) mod height); a new offset
// or a new brush fills it again.
TEST_F(AllLibraries, DisplayPictureTextureFill) {
    open_display(16, 16, false);
    const std::vector<std::vector<uint32_t>> first = {{0x102030, 0x405060, 0x708090}, {0xA0B0C0, 0xD0E0F0, 0x112233}};
    const std::vector<std::vector<uint32_t>> second = {{0xFF0000, 0x00FF00}, {0x0000FF, 0xFFFFFF}};
    make_brush(1, first);
    make_brush(2, second);
    const int W = 11, H = 5;
    ASSERT_EQ(code("CreateDisplay", {2, {{"width", std::to_string(W)},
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

} // namespace
