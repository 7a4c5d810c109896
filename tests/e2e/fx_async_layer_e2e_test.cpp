// Asynchronous effects on video layers in whole applets: a layer that a seek or a playing video replaces
// with a new picture of the same size keeps what the effect revealed and shows the new picture there,
// and a playing video's layer is revealed frame by frame as a brush layer is. Each applet runs under the
// capture player; its window snapshots are read for what the effect has revealed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/scaled_applet.h"
#include "media/video/cdxl_file.h"
#include "test_util/png_words.h"

namespace fx_async_layer_e2e {
namespace {

using e2e::call_with_table;
using e2e::qasm_call;

constexpr uint32_t BACKGROUND = 0x203040;
// the video's pictures in turn, each of one colour (pens 1, 2, 3)
constexpr uint32_t PICTURES[3] = {0xFF8800, 0x00AAFF, 0x55FF55};
constexpr int VW = 64, VH = 48, VX = 16, VY = 12, DW = 96, DH = 72;
constexpr int UNREVEALED = -1, OTHER = -2;

// `frames` pictures of VW x VH at 20 a second, picture f of pen f % 3 + 1 everywhere
std::string video(int frames) {
    cdxl_test::CdxlSpec s;
    s.width = VW, s.height = VH, s.depth = 2, s.palette_entries = 4, s.frames = frames;
    s.extra = 15360 - cdxl_test::chunk_bytes(s);
    cdxl_test::CdxlContent c;
    c.palette = {0x000, 0xF80, 0x0AF, 0x5F5};
    for (int f = 0; f < 3; f++)
        c.pens.push_back(std::vector<int>(size_t(VW) * VH, f + 1));
    return cdxl_test::make_cdxl(s, c);
}

// ShowLayerFX(1, {options}), its async draw object kept in r10
std::string show_async(const std::vector<std::pair<std::string, std::string>> &options) {
    std::string fx = call_with_table("showlayerfx", {"1"}, options);
    fx.replace(fx.rfind(", 1\n"), 4, ", 2\nCOPY r10, r0\n");
    return fx;
}
const std::string frame = "GLOBAL_GET r0, \"asyncdrawframe\"\nCOPY r1, r10\nCALL r0, 2, 1\n";

class FxAsyncLayers : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-fx-async-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // main's code on a DW x DH display of the background colour, with layers on
    test_util::Outcome run_applet(const std::string &code) {
        return run(qasm_call("setfillstyle", {"1"}) +
                       qasm_call("box", {"0", "0", std::to_string(DW), std::to_string(DH),
                                         std::to_string(BACKGROUND)}) +
                       qasm_call("enablelayers", {}) + code,
                   DW, DH);
    }
    // the video's layer at VX, VY, hidden, its video stopped unless `playing`
    std::string video_layer(int frames, bool playing) {
        put("v.cdxl", video(frames));
        return qasm_call("openvideo", {"1", "\"" + path("v.cdxl") + "\""}) +
               call_with_table("playvideo", {"1", std::to_string(VX), std::to_string(VY)},
                               {{"uselayer", "1"}, {"hidden", "1"}}) +
               (playing ? qasm_call("wait", {"5"}) : qasm_call("stoplayer", {"1"}));
    }
    // The layer's rectangle in window snapshot n: per pixel the index of the picture shown, UNREVEALED
    // for the background, OTHER for anything else.
    std::vector<int> shown(int n) {
        int w = 0, h = 0;
        const std::vector<uint32_t> px = test_util::png_words(path("s" + std::to_string(n) + ".png"), &w, &h);
        std::vector<int> out;
        EXPECT_EQ(w, DW);
        EXPECT_EQ(h, DH);
        if (w != DW || h != DH) return out;
        for (int y = VY; y < VY + VH; y++)
            for (int x = VX; x < VX + VW; x++) {
                const uint32_t c = px[size_t(y) * DW + x] & 0xFFFFFF;
                int v = c == BACKGROUND ? UNREVEALED : OTHER;
                for (int k = 0; k < 3; k++)
                    if (c == PICTURES[k]) v = k;
                out.push_back(v);
            }
        return out;
    }
};

// A stopped video's layer shown with an asynchronous effect, and after each of ten frames a seek that
// puts the video's first or second picture into it (the layer is replaced by one of the same size, as a
// playing video's is at every picture): every pixel revealed stays revealed, and all of them show the
// picture the layer shows now. Before, the effect was set up again at every seek: the dissolve drew a
// new random pattern and the puzzle and the stripes of a random size moved what they had revealed
// (main 49efb04b kept what was revealed, but in the colour of the picture it was revealed in).
TEST_F(FxAsyncLayers, ASeekOfTheLayersVideoKeepsWhatTheEffectRevealed) {
    constexpr int DISSOLVE = 139, PUZZLE = 82, HSTRIPES = 0;
    for (const int type : {DISSOLVE, PUZZLE, HSTRIPES}) {
        SCOPED_TRACE("effect " + std::to_string(type));
        std::string code = video_layer(3, false) + qasm_call("seeklayer", {"1", "0"}) +
                           show_async({{"type", std::to_string(type)}, {"speed", "1"}, {"async", "1"}});
        for (int k = 0; k < 10; k++)
            code += frame + qasm_call("seeklayer", {"1", k % 2 ? "0" : "50"}) + snap(k);
        const test_util::Outcome r = run_applet(code);
        ASSERT_EQ(r.status, 0) << r;
        std::vector<int> before(size_t(VW) * VH, UNREVEALED);
        int revealed = 0;
        for (int k = 0; k < 10; k++) {
            const std::vector<int> now = shown(k);
            ASSERT_EQ(now.size(), before.size());
            const int picture = k % 2 ? 0 : 1;
            int vanished = 0, wrong = 0;
            revealed = 0;
            for (size_t i = 0; i < now.size(); i++) {
                vanished += before[i] != UNREVEALED && now[i] == UNREVEALED;
                revealed += now[i] != UNREVEALED;
                wrong += now[i] != UNREVEALED && now[i] != picture;
            }
            EXPECT_EQ(vanished, 0) << "after frame " << k + 1;
            EXPECT_EQ(wrong, 0) << "after frame " << k + 1;
            before = now;
        }
        EXPECT_GT(revealed, 0);
        EXPECT_LT(revealed, VW * VH);
    }
}

// ShowLayerFX with "async" on a hidden layer whose video plays returns its async draw object, and each
// AsyncDrawFrame reveals what it reveals of a brush layer of the same size (HSTRIPES of bands of 6 at
// 8 pixels a frame; SLIDETOP, which objects cannot use, runs HSTRIPES as well). Before, the command ran
// the effect to its end itself and returned nothing.
TEST_F(FxAsyncLayers, APlayingVideosLayerIsRevealedAsABrushLayerIs) {
    for (const char *type : {"0", "103"}) {
        SCOPED_TRACE(std::string("effect ") + type);
        const std::string fx =
            show_async({{"type", type}, {"speed", "8"}, {"parameter", "6"}, {"async", "1"}});
        std::string frames;
        for (int k = 0; k < 4; k++)
            frames += frame + qasm_call("wait", {"3"}) + snap(k);
        std::vector<std::vector<bool>> masks[2];
        for (const bool brush : {true, false}) {
            const std::string layer =
                brush ? qasm_call("createbrush", {"1", std::to_string(VW), std::to_string(VH), "0xFF8800"}) +
                            qasm_call("displaybrush", {"1", std::to_string(VX), std::to_string(VY)}) +
                            qasm_call("hidelayer", {"1"})
                      : video_layer(100, true);
            const test_util::Outcome r = run_applet(layer + fx + frames);
            ASSERT_EQ(r.status, 0) << r;
            for (int k = 0; k < 4; k++) {
                std::vector<bool> m;
                for (const int v : shown(k))
                    m.push_back(v != UNREVEALED);
                masks[brush].push_back(m);
            }
        }
        for (int k = 0; k < 4; k++) {
            int revealed = 0, differ = 0;
            for (size_t i = 0; i < masks[1][size_t(k)].size(); i++) {
                revealed += masks[1][size_t(k)][i];
                differ += masks[0][size_t(k)][i] != masks[1][size_t(k)][i];
            }
            // the brush: 8 pixels of every row a frame
            EXPECT_EQ(revealed, VH * 8 * (k + 1)) << "frame " << k + 1;
            EXPECT_EQ(differ, 0) << "frame " << k + 1;
        }
    }
}

} // namespace
} // namespace fx_async_layer_e2e
