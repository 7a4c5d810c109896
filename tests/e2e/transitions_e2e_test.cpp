// Transitions in a whole applet under SDL's offscreen driver: pictures replaced with a crossfade, a
// push and stripes, the screen cleared to a colour with a crossfade, a layer shown frame by frame as an
// async draw object (and hidden again by cancelling it), a brush shown with an effect that objects
// cannot use, and the random effect choice. Snapshots of the window are compared with what the
// effects' rules give.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "test_util/png_words.h"

namespace {

using e2e::qasm_call;

constexpr int HSTRIPES = 0, HSTRIPES8 = 3, PUSHLEFT = 78, CROSSFADE = 115;

class TransitionApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    static constexpr int W = 160, H = 120;
    void SetUp() override { make_dir("/tmp/qm-fx-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    static std::string options(const std::vector<std::pair<std::string, std::string>> &fields, int reg) {
        std::string s = "TABLE_NEW r" + std::to_string(reg) + ", 0, 0\n";
        for (const auto &[key, value] : fields)
            s += "INDEX_SET r" + std::to_string(reg) + ", \"" + key + "\", " + value + "\n";
        return s;
    }
    // name(args..., {fields}) keeping its first result in r10
    static std::string call_with_table(const std::string &name, const std::vector<std::string> &args,
                                       const std::vector<std::pair<std::string, std::string>> &fields) {
        std::string s = "GLOBAL_GET r0, \"" + name + "\"\n";
        for (size_t i = 0; i < args.size(); i++)
            s += "LOADCONST r" + std::to_string(i + 1) + ", " + args[i] + "\n";
        const int t = int(args.size()) + 1;
        s += options(fields, t);
        return s + "CALL r0, " + std::to_string(t + 1) + ", 2\nCOPY r10, r0\n";
    }
    template <typename F> void expect_snapshot(int n, F want) {
        int sw = 0, sh = 0;
        const std::vector<uint32_t> px =
            test_util::png_words(path("s" + std::to_string(n) + ".png"), &sw, &sh);
        ASSERT_EQ(sw, W) << "snapshot " << n;
        ASSERT_EQ(sh, H) << "snapshot " << n;
        int wrong = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const uint32_t got = px[size_t(y * W + x)] & 0xFFFFFF, w = want(x, y);
                if (got != w && wrong++ < 3)
                    ADD_FAILURE() << "snapshot " << n << " at " << x << ", " << y << ": " << std::hex << got
                                  << " instead of " << w;
            }
    }
};

TEST_F(TransitionApplets, PicturesReplacedAndTheScreenClearedEndOnTheNewPicture) {
    std::string code = qasm_call("createbgpic", {"2", std::to_string(W), std::to_string(H), "0x0000FF"}) +
                       qasm_call("createbgpic", {"3", std::to_string(W), std::to_string(H), "0x00FF00"});
    code += qasm_call("displaytransitionfx", {"2", std::to_string(CROSSFADE)}) + snap(0);
    code += qasm_call("displaytransitionfx", {"3", std::to_string(PUSHLEFT)}) + snap(1);
    code += qasm_call("displaytransitionfx", {"2", std::to_string(HSTRIPES)}) + snap(2);
    code += qasm_call("clearscreen", {std::to_string(CROSSFADE), "0xFF0000"}) + snap(3);
    const test_util::Outcome r = run(code, W, H);
    ASSERT_EQ(r.status, 0) << r;
    expect_snapshot(0, [](int, int) { return 0x0000FFu; });
    expect_snapshot(1, [](int, int) { return 0x00FF00u; });
    expect_snapshot(2, [](int, int) { return 0x0000FFu; });
    expect_snapshot(3, [](int, int) { return 0xFF0000u; });
}

// HSTRIPES8 on a 40 x 20 layer at speed 10: four frames of 10 columns; after two, the bands of rows
// 0-7 and 16-19 show columns 0-19 (from the left) and the band of rows 8-15 columns 20-39 (from the
// right). Cancelling leaves the layer hidden.
TEST_F(TransitionApplets, AnAsyncLayerShowStepsFrameByFrameAndCancellingHidesIt) {
    std::string code =
        qasm_call("enablelayers", {}) + qasm_call("createbrush", {"1", "40", "20", "0xFFFF00"}) +
        call_with_table("displaybrush", {"1", "30", "50"}, {{"hidden", "1"}}) +
        call_with_table("showlayerfx", {"1"},
                        {{"type", std::to_string(HSTRIPES8)}, {"speed", "10"}, {"async", "1"}});
    for (int i = 0; i < 2; ++i)
        code += "GLOBAL_GET r0, \"asyncdrawframe\"\nCOPY r1, r10\nCALL r0, 2, 1\n";
    code += snap(0) + "GLOBAL_GET r0, \"cancelasyncdraw\"\nCOPY r1, r10\nCALL r0, 2, 1\n" + snap(1);
    const test_util::Outcome r = run(code, W, H);
    ASSERT_EQ(r.status, 0) << r;
    expect_snapshot(0, [](int x, int y) {
        const int lx = x - 30, ly = y - 50;
        if (lx < 0 || ly < 0 || lx >= 40 || ly >= 20) return 0u;
        const bool from_left = (ly / 8) % 2 == 0;
        return (from_left ? lx < 20 : lx >= 20) ? 0xFFFF00u : 0u;
    });
    expect_snapshot(1, [](int, int) { return 0u; });
}

// PUSHLEFT cannot be used for objects: a brush shown with it is revealed by HSTRIPES, whose first
// frame uncovers the first columns of the top band only (a push would move the whole brush in).
TEST_F(TransitionApplets, ABrushShownWithAPushIsStriped) {
    std::string code =
        qasm_call("enablelayers", {}) + qasm_call("createbrush", {"1", "40", "20", "0xFFFF00"}) +
        call_with_table(
            "displaybrushfx", {"1", "30", "50"},
            {{"type", std::to_string(PUSHLEFT)}, {"speed", "10"}, {"parameter", "8"}, {"async", "1"}}) +
        "GLOBAL_GET r0, \"asyncdrawframe\"\nCOPY r1, r10\nCALL r0, 2, 1\n" + snap(0);
    const test_util::Outcome r = run(code, W, H);
    ASSERT_EQ(r.status, 0) << r;
    expect_snapshot(0, [](int x, int y) {
        const int lx = x - 30, ly = y - 50;
        if (lx < 0 || ly < 0 || lx >= 40 || ly >= 20) return 0u;
        const bool from_left = (ly / 8) % 2 == 0;
        return (from_left ? lx < 10 : lx >= 30) ? 0xFFFF00u : 0u;
    });
}

TEST_F(TransitionApplets, RandomEffectsForObjectsAreAlwaysUsable) {
    // for i = 1, 10000: debugprint(getrandomfx(true)); the loop's registers lie below the calls, as a
    // compiler places them: a call's callee owns every register from its function slot up, and a
    // collection during a command clears them
    const std::string code = "LOADNUM r0, 1, 0\nLOADCONST r1, 10000\nLOADNUM r2, 1, 0\nSUB r0, r0, r2\n"
                             "JUMP step\nbody:\nGLOBAL_GET r4, \"getrandomfx\"\nLOADCONST r5, 1\n"
                             "CALL r4, 2, 2\nGLOBAL_GET r5, \"debugprint\"\nCOPY r6, r4\nCALL r5, 2, 1\n"
                             "step:\nFORSTEP r0, body\n";
    const test_util::Outcome r = run(code, W, H);
    ASSERT_EQ(r.status, 0) << r;
    std::istringstream lines(r.out);
    int count = 0;
    std::set<int> seen;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const int id = std::stoi(line);
        ++count;
        seen.insert(id);
        const bool unusable = (id >= 74 && id <= 81) || (id >= 101 && id <= 104) || id == 111 || id == 112 ||
                              (id >= 118 && id <= 131) || id == 133;
        EXPECT_FALSE(unusable || id == 113 || id == 140 || id < 0 || id > 139) << id;
    }
    EXPECT_EQ(count, 10000);
    EXPECT_GT(seen.size(), 50u); // the choice spreads over the usable ids
}

} // namespace
