// A whole applet that makes new pictures everywhere a script can (turned, scaled and filtered layers with
// shadows and borders, palette and masked brushes, a display that changes size, effects over layers,
// transformed drawing without layers, rotated text, a rotated brush saved), run twice by the player with new
// bitmaps poisoned with two different bytes (the sanitizer builds' QM_PIXEL_POISON): its window and every
// snapshot it saves must be the same both times, so nothing it shows or saves is memory nobody wrote.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// name(args..., {fields, filters = {{name = f}, ...}}) with one result in r0; the table is built in the
// register after the arguments, from scratch registers above them.
std::string call_with(const std::string &name, const std::vector<std::string> &args, const Fields &fields,
                      const std::vector<std::string> &filters = {}) {
    std::string s = "GLOBAL_GET r0, \"" + name + "\"\n";
    const int n = int(args.size());
    for (int i = 0; i < n; i++)
        s += "LOADCONST r" + std::to_string(i + 1) + ", " + args[size_t(i)] + "\n";
    const std::string t = "r" + std::to_string(n + 1), tmp = "r" + std::to_string(n + 2),
                      list = "r" + std::to_string(n + 3), item = "r" + std::to_string(n + 4);
    s += "TABLE_NEW " + t + ", 0, 0\n";
    for (const auto &[k, v] : fields)
        s += "LOADCONST " + tmp + ", " + v + "\nINDEX_SET " + t + ", \"" + k + "\", " + tmp + "\n";
    if (!filters.empty()) {
        s += "TABLE_NEW " + list + ", 0, 0\n";
        for (size_t i = 0; i < filters.size(); i++)
            s += "TABLE_NEW " + item + ", 0, 0\nLOADCONST " + tmp + ", \"" + filters[i] + "\"\nINDEX_SET " +
                 item + ", \"name\", " + tmp + "\nINDEX_SET " + list + ", " + std::to_string(i) + ", " +
                 item + "\n";
        s += "INDEX_SET " + t + ", \"filters\", " + list + "\n";
    }
    return s + "CALL r0, " + std::to_string(n + 2) + ", 1\n";
}

class PoisonSweepApplet : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-poison-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

TEST_F(PoisonSweepApplet, WindowAndSnapshotsDoNotDependOnUnwrittenMemory) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "new bitmaps are poisoned in the sanitizer builds only";
#endif
    using e2e::qasm_call;
    const std::string code =
        qasm_call("enablelayers", {}) +
        call_with("creategradientbrush", {"1", "37", "23", "2", "0xFF0000", "0x0000FF", "30"}, {}) +
        call_with("createbrush", {"2", "29", "17", "0x2080FF"}, {{"alphachannel", "1"}}) +
        call_with("createbrush", {"3", "21", "13", "0x40FF40"}, {{"mask", "1"}}) +
        call_with("createbrush", {"4", "19", "11"}, {{"palette", "-1000"}, {"fillpen", "3"}}) +
        call_with("displaybrush", {"1", "5", "5"}, {{"rotate", "33"}}) +
        call_with("displaybrush", {"2", "60", "10"},
                  {{"rotate", "-151"}, {"scalex", "1.3"}, {"scaley", "0.7"}, {"smoothscale", "1"}}) +
        call_with("displaybrush", {"3", "20", "50"}, {{"shadow", "1"}, {"border", "1"}, {"rotate", "17"}}) +
        call_with("displaybrush", {"1", "70", "45"}, {},
                  {"blur", "swirl", "waterripple", "pixelate", "oilpaint"}) +
        call_with("displaybrush", {"4", "40", "30"}, {{"rotate", "45"}}) + snap(1) +
        qasm_call("changedisplaysize", {"131", "97"}) + snap(2) +
        call_with("displaybrushfx", {"1", "10", "60"}, {{"type", "10"}}) +
        call_with("displaybrushfx", {"2", "50", "50"}, {{"type", "60"}}) +
        call_with("displaybrushfx", {"3", "90", "20"}, {{"type", "100"}}) + snap(3) +
        qasm_call("disablelayers", {}) +
        call_with("displaybrush", {"2", "5", "5"}, {{"rotate", "200"}, {"smoothscale", "1"}}) +
        call_with("displaybrush", {"3", "50", "40"},
                  {{"scalex", "2.3"}, {"scaley", "1.7"}, {"rotate", "-30"}}) +
        call_with("textout", {"10", "70", "\"Quill\""}, {{"rotate", "20"}}) + snap(4) +
        qasm_call("rotatebrush", {"1", "33", "1", "1", "1"}) +
        call_with("savebrush", {"1", "\"" + path("b.png") + "\""}, {{"format", "1"}});
    std::vector<std::string> seen[2];
    for (int run = 0; run < 2; run++) {
        env_override = {std::string("QM_PIXEL_POISON=") + (run ? "0x5A" : "0xA5")};
        const test_util::Outcome r = this->run(code, 100, 80);
        ASSERT_EQ(r.status, 0) << r;
        for (int n = 1; n <= 4; n++)
            seen[run].push_back(get("s" + std::to_string(n) + ".png"));
        seen[run].push_back(get("b.png"));
        const std::vector<e2e::Window> win = windows();
        ASSERT_EQ(win.size(), 1u) << r;
        seen[run].emplace_back(reinterpret_cast<const char *>(win[0].pixels.data()),
                               win[0].pixels.size() * sizeof win[0].pixels[0]);
    }
    for (size_t i = 0; i < seen[0].size(); i++) {
        EXPECT_FALSE(seen[0][i].empty()) << "picture " << i;
        EXPECT_TRUE(seen[0][i] == seen[1][i]) << (i < 4    ? "snapshot " + std::to_string(i + 1)
                                                  : i == 4 ? "the saved rotated brush"
                                                           : "the window");
    }
}

} // namespace
