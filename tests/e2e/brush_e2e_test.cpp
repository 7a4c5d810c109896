// Pictures and brushes of whole applets under SDL's offscreen driver: the applet loads a transparent
// PNG as its background picture onto a fill colour, shows it, draws a brush with an alpha channel over
// it, and the capture player writes the window's pixels at shutdown. Expected pixels come from the
// fill and from the blend d + floor((s - d) * a / 256) per channel (255 stores s, 0 keeps d).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"
#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

namespace fs = std::filesystem;

using e2e::read_capture;
using e2e::Window;

uint32_t blend(uint32_t d, uint32_t s, uint32_t a) {
    if (a == 0) return d;
    if (a == 255) return s;
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int dc = int((d >> shift) & 0xFF), sc = int((s >> shift) & 0xFF);
        // flooring division: the difference may be negative
        const int v = dc + ((sc - dc) * int(a) >> 8);
        out |= uint32_t(v) << shift;
    }
    return out;
}

// r0 = Command(args...): loads put the arguments into r1 on.
std::string call(const std::string &name, const std::string &loads, int count) {
    return "GLOBAL_GET r0, \"" + name + "\"\n" + loads + "CALL r0, " + std::to_string(count + 1) + ", 1\n";
}

// A table in register r with the fields given as name/value pairs (values are constants).
std::string table(int r, const std::vector<std::pair<std::string, std::string>> &fields) {
    const std::string reg = "r" + std::to_string(r), tmp = "r" + std::to_string(r + 1);
    std::string s = "TABLE_NEW " + reg + ", 0, 0\n";
    for (const auto &[k, v] : fields)
        s += "LOADCONST " + tmp + ", " + v + "\nINDEX_SET " + reg + ", \"" + k + "\", " + tmp + "\n";
    return s;
}

std::string load(int r, const std::string &value) {
    return "LOADCONST r" + std::to_string(r) + ", " + value + "\n";
}

class BrushApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-brush-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

// The picture: 48 x 32, its left half fully transparent, its right half opaque colours that differ per
// pixel. The brush: 20 x 6, its alpha growing across it (0 in its first column, 255 in its last), drawn
// at 10, 10 over both halves.
TEST_F(BrushApplets, TransparentPictureOnFillUnderAnAlphaBrush) {
    const int W = 48, H = 32, BW = 20, BH = 6;
    const uint32_t fill = 0x336699;
    std::vector<uint32_t> picture(size_t(W) * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            picture[size_t(y) * W + size_t(x)] =
                x < W / 2 ? 0x00FF0000u : 0xFF000000u | uint32_t(x * 5) << 16 | uint32_t(y * 7) << 8 | 0x40u;
    std::vector<uint32_t> brush(size_t(BW) * BH);
    for (int y = 0; y < BH; y++)
        for (int x = 0; x < BW; x++) {
            const uint32_t a = x == 0 ? 0 : x == BW - 1 ? 255 : uint32_t(x * 13 + y * 3);
            brush[size_t(y) * BW + size_t(x)] =
                a << 24 | 0xF0u << 16 | uint32_t(x * 11) << 8 | uint32_t(y * 40);
        }
    put("pic.png", e2e::png_rgba(W, H, picture));
    put("brush.png", e2e::png_rgba(BW, BH, brush));

    const std::string code =
        call("loadbgpic",
             load(1, "2") + load(2, "\"" + path("pic.png") + "\"") +
                 table(3, {{"fillstyle", "1"}, {"fillcolor", std::to_string(fill)}}),
             3) +
        call("displaybgpic", load(1, "2"), 1) +
        call("loadbrush",
             load(1, "1") + load(2, "\"" + path("brush.png") + "\"") + table(3, {{"loadalpha", "1"}}), 3) +
        call("displaybrush", load(1, "1") + load(2, "10") + load(3, "10"), 3);
    // the display opens at the picture's size, or at another one that the picture then gives the window
    for (const auto &[dw, dh] : {std::pair{W, H}, std::pair{20, 16}}) {
        const test_util::Outcome r = run(code, dw, dh);
        ASSERT_EQ(r.status, 0) << r;
        const std::vector<Window> w = windows();
        ASSERT_EQ(w.size(), 1u);
        ASSERT_EQ(w[0].width, W) << "display opened at " << dw << " x " << dh;
        ASSERT_EQ(w[0].height, H);
        int wrong = 0, first_x = -1, first_y = -1;
        uint32_t first_want = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const uint32_t p = picture[size_t(y) * W + size_t(x)];
                uint32_t want = x < W / 2 ? fill : p & 0xFFFFFF;
                const int bx = x - 10, by = y - 10;
                if (bx >= 0 && by >= 0 && bx < BW && by < BH) {
                    const uint32_t s = brush[size_t(by) * BW + size_t(bx)];
                    want = blend(want, s & 0xFFFFFF, s >> 24);
                }
                if (w[0].at(x, y) != want && wrong++ == 0) first_x = x, first_y = y, first_want = want;
            }
        EXPECT_EQ(wrong, 0) << r << "display opened at " << dw << " x " << dh << ", first wrong pixel "
                            << first_x << ", " << first_y << ": " << std::hex
                            << (first_x >= 0 ? w[0].at(first_x, first_y) : 0) << " instead of " << first_want;
    }
}

// A TIFF, which only the native loader reads (FFmpeg, opened on this first use), made by ffmpeg from
// colours that differ per pixel, and shown at 0, 0 on a display of its size. The brush names that
// loader (GetAttribute's #ATTRLOADER), and one loaded from a PNG the built-in one.
TEST_F(BrushApplets, NativePictureLoadsThroughFfmpeg) {
    const int W = 12, H = 8;
    std::string raw;
    auto colour = [](int x, int y) {
        return uint32_t(x * 20) << 16 | uint32_t(y * 30) << 8 | uint32_t(x * y * 3);
    };
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int shift : {16, 8, 0})
                raw += char((colour(x, y) >> shift) & 0xFF);
    put("pic.rgb", raw);
    const std::string make = "ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt rgb24 -s " +
                             std::to_string(W) + "x" + std::to_string(H) + " -i " + path("pic.rgb") +
                             " -c:v tiff " + path("pic.tif");
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "ffmpeg cannot make the TIFF";
    put("pic.png", e2e::png_rgba(2, 2, std::vector<uint32_t>(4, 0xFF102030u)));
    // GetAttribute(#BRUSH = 3, id, #ATTRLOADER = 91), printed
    auto print_loader = [](int id) {
        return "GLOBAL_GET r0, \"getattribute\"\nLOADNUM r1, 3, 0\nLOADNUM r2, " + std::to_string(id) +
               ", 0\nLOADNUM r3, 91, 0\nCALL r0, 4, 2\nGLOBAL_GET r1, \"debugprint\"\nCOPY r2, r0\nCALL r1, "
               "2, 1\n";
    };
    const std::string code = call("loadbrush", load(1, "1") + load(2, "\"" + path("pic.tif") + "\""), 2) +
                             call("displaybrush", load(1, "1") + load(2, "0") + load(3, "0"), 3) +
                             call("loadbrush", load(1, "2") + load(2, "\"" + path("pic.png") + "\""), 2) +
                             print_loader(1) + print_loader(2);
    const test_util::Outcome r = run(code, W, H);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "native\ninbuilt\n");
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    ASSERT_EQ(w[0].width, W);
    ASSERT_EQ(w[0].height, H);
    int wrong = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            wrong += w[0].at(x, y) != colour(x, y);
    EXPECT_EQ(wrong, 0) << r;
}

// Two brushes declared from one file share one decoding: the second is named in other letter case, a
// file that does not exist, so it can only come from the copy the first one left in the gfx cache.
TEST_F(BrushApplets, ABrushDeclaredTwiceFromOneFileIsDecodedOnce) {
    const int BW = 6, BH = 4;
    std::vector<uint32_t> picture(size_t(BW) * BH);
    for (int y = 0; y < BH; y++)
        for (int x = 0; x < BW; x++)
            picture[size_t(y) * BW + size_t(x)] =
                0xFF000000u | uint32_t(x * 40) << 16 | uint32_t(y * 60) << 8 | 0x21u;
    put("pic.png", e2e::png_rgba(BW, BH, picture));
    const qmapplet::Declared first(DECLARED_BRUSH, 1, path("pic.png")),
        second(DECLARED_BRUSH, 2, path("PIC.PNG"));
    const std::string code = call("displaybrush", load(1, "1") + load(2, "0") + load(3, "0"), 3) +
                             call("displaybrush", load(1, "2") + load(2, "8") + load(3, "0"), 3);
    const test_util::Outcome r = run(code, 16, BH, {first, second});
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    int wrong = 0;
    for (int y = 0; y < BH; y++)
        for (int x = 0; x < BW; x++) {
            const uint32_t want = picture[size_t(y) * BW + size_t(x)] & 0xFFFFFF;
            wrong += (w[0].at(x, y) != want) + (w[0].at(8 + x, y) != want);
        }
    EXPECT_EQ(wrong, 0) << r;
    // alone, the second declaration has no file to read
    const test_util::Outcome alone =
        run(call("displaybrush", load(1, "2") + load(2, "0") + load(3, "0"), 3), 16, BH, {second});
    EXPECT_EQ(alone.status, 1) << alone;
}

} // namespace
