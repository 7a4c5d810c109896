// The brush commands that make new pictures, on brushes of odd sizes with a mask, an alpha channel or
// palette pixels, run under two poison bytes of new bitmaps: what a script reads or saves of the result
// must come out the same. A rotated brush's corners hold no freed brush's pixels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brush_test_util.h"
#include "gfx/poison_runs.h"
#include "libs/brush/brush_commands.h"
#include "objects/palette.h"
#include "runtime/attributes.h"

void install_image_codecs();

using namespace qmh;

namespace {

struct Step {
    std::string name;
    std::vector<std::string> args;
    Options table = {};
};

// A fresh brush library that runs the steps in order; each must succeed.
struct Session : BrushScripts {
    Session() {
        runtime_attrs.quiet = 1;
        EXPECT_EQ(open_brush_library(e.state()), 0);
        brush_hooks.palette_lookup = four_bit_palette;
    }
    ~Session() {
        free_all_brushes(e.state());
        palettes_free_all(e.state());
        brush_hooks = {};
    }
    void steps(const std::vector<Step> &list) {
        for (const Step &s : list) {
            const Result r = command(s.name, s.args, s.table);
            EXPECT_TRUE(r.ok()) << s.name << ": " << r;
        }
    }
    // Everything a script can read of the brush.
    static std::vector<uint8_t> of(int id) {
        qmBrush *b = brush(id);
        if (!b) return {};
        std::vector<uint8_t> out = poison_runs::seen({b->bitmap, b->mask, b->alpha, b->chunky});
        if (b->palette)
            out.insert(out.end(), reinterpret_cast<uint8_t *>(b->palette),
                       reinterpret_cast<uint8_t *>(b->palette + 256));
        out.push_back(uint8_t(b->width)), out.push_back(uint8_t(b->height));
        return out;
    }
};

std::vector<uint8_t> brush_after(const std::vector<Step> &list, int id) {
    Session r;
    r.steps(list);
    return Session::of(id);
}

} // namespace

// The rotated brush of a script that freed a green brush before: its corners are cleared, not green,
// and two runs under different poison bytes save the same file.
TEST(BrushPoisonSweep, RotatedCornersHoldNoFreedPixels) {
    const std::vector<Step> script = {{"CreateBrush", {"5", "60", "60", "0x00FF00"}},
                                      {"FreeBrush", {"5"}},
                                      {"CreateBrush", {"1", "40", "30", "0xFF0000"}},
                                      {"RotateBrush", {"1", "33", "1", "1", "1"}}};
    {
        Session r;
        r.steps(script);
        const Result px = r.call("ReadBrushPixel", {N(1), N(0), N(0)});
        ASSERT_TRUE(px.ok()) << px;
        EXPECT_EQ(px.values.at(0), N(0));
        const qmBrush *b = Session::brush(1);
        const Result mid = r.call("ReadBrushPixel", {N(1), N(b->width / 2), N(b->height / 2)});
        EXPECT_EQ(mid.values.at(0), N(0xFF0000));
    }
    if (!poison_runs::available()) return;
    install_image_codecs();
    char dir[] = "/tmp/brushpoisonXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int n = 0;
    poison_runs::expect_written("saved rotated brush", [&] {
        Session r;
        r.steps(script);
        const std::string file = std::string(dir) + "/" + std::to_string(n++) + ".png";
        EXPECT_TRUE(r.command("SaveBrush", {"1", "\"" + file + "\""}, {{"format", "1"}}).ok());
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unlink(file.c_str());
        return bytes;
    });
    rmdir(dir);
}

// A plug-in's brush without pixels is an empty (black) picture, as one without pens is.
TEST(BrushPoisonSweep, APluginBrushWithoutPixelsIsEmpty) {
    auto empty = [] {
        Session r;
        qmidinfo id = {7, nullptr};
        qmPluginPixelDesc d = {};
        EXPECT_EQ(brush_from_pixels(r.e.state(), &id, 13, 9, &d), 0);
        const Result px = r.call("ReadBrushPixel", {N(7), N(12), N(8)});
        EXPECT_EQ(px.values.at(0), N(0));
        return Session::of(7);
    };
    if (poison_runs::available())
        poison_runs::expect_written("a plug-in's empty brush", empty);
    else
        empty();
}

TEST(BrushPoisonSweep, CommandsThatMakePicturesWriteAllOfThem) {
    if (!poison_runs::available()) GTEST_SKIP() << "new bitmaps are poisoned in the sanitizer builds only";
    // sources of odd sizes: plain pixels, one with a mask, one with an alpha channel, palette pixels
    const std::vector<std::pair<std::string, std::vector<Step>>> sources = {
        {"plain",
         {{"CreateBrush", {"1", "23", "17", "0xFF8040"}},
          {"WriteBrushPixel", {"1", "0", "0", "0x123456"}},
          {"WriteBrushPixel", {"1", "22", "16", "0x654321"}}}},
        {"masked", {{"CreateBrush", {"1", "23", "17", "0xFF8000"}, {{"mask", "1"}}}}},
        {"alpha", {{"CreateBrush", {"1", "19", "11", "0x2080FF"}, {{"alphachannel", "1"}}}}},
        {"palette", {{"CreateBrush", {"1", "21", "13"}, {{"palette", "-1000"}, {"fillpen", "3"}}}}},
    };
    struct Op {
        std::vector<Step> steps;
        int result; // the brush to read
        bool rgb_only;
    };
    const std::vector<Op> ops = {
        {{{"RotateBrush", {"1", "33"}}}, 1, false},
        {{{"RotateBrush", {"1", "33", "1", "1", "1"}}}, 1, false},
        {{{"RotateBrush", {"1", "-151", "1.3", "0.7", "1"}}}, 1, false},
        {{{"RotateBrush", {"1", "90"}}}, 1, false},
        {{{"RotateBrush", {"1", "180"}}}, 1, false},
        {{{"TransformBrush", {"1", "1", "0.3", "0.5", "1"}}}, 1, false},
        {{{"TransformBrush", {"1", "-1", "0", "0", "1", "1"}}}, 1, false},
        {{{"ScaleBrush", {"1", "37", "9"}}}, 1, false},
        {{{"ScaleBrush", {"1", "5", "40", "1"}}}, 1, false},
        {{{"CopyBrush", {"1", "2"}}}, 2, false},
        {{{"CropBrush", {"1", "3", "2", "11", "9"}}}, 1, false},
        {{{"CreateShadowBrush", {"2", "1", "0x00FF00", "3"}}}, 2, false},
        {{{"CreateBorderBrush", {"2", "1", "0x00FF00", "2"}}}, 2, false},
        {{{"PixelateBrush", {"1", "4"}}}, 1, false},
        {{{"SwirlBrush", {"1", "90"}}}, 1, false},
        {{{"WaterRippleBrush", {"1", "7", "3"}}}, 1, false},
        {{{"PerspectiveDistortBrush", {"1", "0", "0", "30", "5", "25", "20", "2", "15"}}}, 1, true},
        {{{"ArcDistortBrush", {"1", "60"}}}, 1, true},
        {{{"PolarDistortBrush", {"1"}}}, 1, true},
        {{{"BarrelDistortBrush", {"1", "0.1", "0", "0", "0.9"}}}, 1, true},
        {{{"QuantizeBrush", {"1", "7"}}}, 1, true},
        {{{"QuantizeBrush", {"1"}, {{"colors", "5"}, {"depth", "3"}}}}, 1, true},
    };
    for (const auto &[source, make] : sources)
        for (const Op &op : ops) {
            if (op.rgb_only && source == "palette") continue;
            std::vector<Step> list = make;
            list.insert(list.end(), op.steps.begin(), op.steps.end());
            poison_runs::expect_written(op.steps[0].name + " of the " + source + " brush",
                                        [&] { return brush_after(list, op.result); });
        }
    // palette brushes turned into RGB ones, and their depth changed
    const std::vector<Step> pal = sources[3].second;
    for (const Step &s : {Step{"RemoveBrushPalette", {"1"}}, Step{"RemoveBrushPalette", {"1", "30"}},
                          Step{"SetBrushDepth", {"1", "2"}}}) {
        std::vector<Step> list = pal;
        list.push_back({"SetBrushTransparentPen", {"1", "3"}});
        list.push_back(s);
        poison_runs::expect_written(s.name + " of the palette brush", [&] { return brush_after(list, 1); });
    }
    // a mask turned into an alpha channel and back
    for (const char *type : {"30", "28"}) {
        std::vector<Step> list = sources[1].second;
        list.push_back({"ChangeBrushTransparency", {"1", "30"}});
        list.push_back({"ChangeBrushTransparency", {"1", type}});
        poison_runs::expect_written(std::string("ChangeBrushTransparency to ") + type,
                                    [&] { return brush_after(list, 1); });
    }
}
