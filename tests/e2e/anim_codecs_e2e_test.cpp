// The anim codecs in whole applets: one applet loads an IFF ANIM, an AVI and a GIF that the test builds
// byte by byte, saves the GIF anim as GIF, AVI and IFF ANIM, loads those back and prints each anim's
// frame count, size and frame delays through GetAttribute; the test compares the lines with what the
// files hold (IFF reltimes in 60ths of a second, GIF delays in 100ths, no delays in an AVI). A frame
// saved as a GIF brush loads back with the frame's colours.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "libs/anim/gif_maker.h"
#include "media/anim/anim_files.h"

namespace {

using animfiles::Bytes;

constexpr int ANIM_TYPE = 4, ATTR_WIDTH = 0, ATTR_HEIGHT = 1, ATTR_FRAMES = 11, ATTR_DELAY = 37;

std::string as_string(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// 3 frames of 8 x 4 in 2 planes, stored then as method 5 deltas (each against the frame two back, as
// a double-buffered player keeps them), reltimes 6, 12 and 18.
Bytes codec_e2e_iff() {
    constexpr int W = 8, H = 4, PLANES = 2;
    std::vector<Bytes> pens(3);
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < W * H; i++)
            pens[size_t(k)].push_back(uint8_t((i + k) % 4));
    using namespace animfiles;
    Bytes first;
    append(first, bmhd(W, H, PLANES));
    append(first, anhd(0, 6));
    append(first, cmap({0x000000, 0xFF0000, 0x00FF00, 0x0000FF}, 1 << PLANES));
    append(first, body_raw(to_planes(pens[0], W, H, PLANES), W, H, PLANES));
    Bytes content = iff_form("ILBM", first);
    const size_t plane = size_t(row_bytes(W)) * H;
    for (int k = 1; k < 3; k++) {
        const Bytes cur = to_planes(pens[size_t(k)], W, H, PLANES);
        const Bytes old = to_planes(pens[size_t(k >= 2 ? k - 2 : 0)], W, H, PLANES);
        std::vector<Bytes> lists(16);
        for (int p = 0; p < PLANES; p++)
            lists[size_t(p)] = method5({&cur[p * plane], &old[p * plane], row_bytes(W), H}, false);
        Bytes f;
        append(f, anhd(5, uint32_t(6 * (k + 1))));
        append(f, dlta(lists));
        append(content, iff_form("ILBM", f));
    }
    return iff_form("ANIM", content);
}

// 2 uncompressed 24-bit frames of 6 x 2.
Bytes codec_e2e_avi() {
    animfiles::AviSpec s;
    s.w = 6, s.h = 2;
    for (uint32_t n = 0; n < 2; n++) {
        std::vector<uint32_t> px;
        for (uint32_t i = 0; i < 12; i++)
            px.push_back(0x102030u * (i + 1) + n);
        s.frames.push_back(animfiles::to_dib(px, s.w, s.h));
    }
    return animfiles::make_avi(s);
}

std::vector<uint32_t> codec_e2e_palette() {
    return {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
}
int codec_e2e_pen(int frame, int i) {
    return (i * (frame + 1)) % 5;
}

// 3 frames of 4 x 3 shown for 10, 20 and 30 hundredths of a second.
Bytes codec_e2e_gif() {
    std::vector<animtest::GifFrameSpec> frames;
    for (int n = 0; n < 3; n++) {
        animtest::GifFrameSpec f{0, 0, 4, 3, {}, 10 * (n + 1), 1, -1};
        for (int i = 0; i < 12; i++)
            f.pens.push_back(uint8_t(codec_e2e_pen(n, i)));
        frames.push_back(f);
    }
    const animtest::Bytes b = animtest::make_gif(4, 3, codec_e2e_palette(), frames);
    return Bytes(b.begin(), b.end());
}

class AnimCodecApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-animcodec-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    static std::string quoted(const std::string &s) { return "\"" + s + "\""; }
    // Calls the command and prints its result (the call keeps one result in r0).
    static std::string call_and_print(const std::string &name, const std::vector<std::string> &args) {
        std::string call = e2e::qasm_call(name, args);
        call.replace(call.rfind(", 1\n"), 4, ", 2\n");
        return call + "GLOBAL_GET r1, \"debugprint\"\nCOPY r2, r0\nCALL r1, 2, 1\n";
    }
    // Prints one GetAttribute answer of anim id.
    static std::string print_attr(int id, int attr, int frame = 0) {
        std::vector<std::string> args = {std::to_string(ANIM_TYPE), std::to_string(id), std::to_string(attr)};
        if (frame) args.push_back(std::to_string(frame));
        return call_and_print("getattribute", args);
    }
    // Loads file as anim id and prints its frame count, width, height and the delays of `frames` frames.
    std::string load_and_print(int id, const std::string &file, int frames) {
        std::string code = e2e::qasm_call("loadanim", {std::to_string(id), quoted(file)}) +
                           print_attr(id, ATTR_FRAMES) + print_attr(id, ATTR_WIDTH) +
                           print_attr(id, ATTR_HEIGHT);
        for (int k = 1; k <= frames; k++)
            code += print_attr(id, ATTR_DELAY, k);
        return code;
    }
    static std::string expected(int frames, int w, int h, const std::vector<int> &delays) {
        std::string s = std::to_string(frames) + "\n" + std::to_string(w) + "\n" + std::to_string(h) + "\n";
        for (int d : delays)
            s += std::to_string(d) + "\n";
        return s;
    }
};

TEST_F(AnimCodecApplets, LoadsEachFormatAndSavesInEachFormat) {
    put("src.anim", as_string(codec_e2e_iff()));
    put("src.avi", as_string(codec_e2e_avi()));
    put("src.gif", as_string(codec_e2e_gif()));
    std::string code = load_and_print(1, path("src.anim"), 3) + load_and_print(2, path("src.avi"), 2) +
                       load_and_print(3, path("src.gif"), 3);
    const char *saved[3] = {"saved.gif", "saved.avi", "saved.anim"};
    for (int format = 0; format < 3; format++)
        code += e2e::qasm_call("saveanim", {"3", quoted(path(saved[format])), std::to_string(format)});
    for (int format = 0; format < 3; format++)
        code += load_and_print(4 + format, path(saved[format]), 3);
    // frame 2 of the GIF anim as a brush, saved as GIF (format 3) and loaded back
    code += e2e::qasm_call("getanimframe", {"1", "2", "3"}) +
            e2e::qasm_call("savebrush", {"1", quoted(path("brush.gif")), "3"}) +
            e2e::qasm_call("loadbrush", {"2", quoted(path("brush.gif"))});
    for (int i = 0; i < 12; i++)
        code += call_and_print("readbrushpixel", {"2", std::to_string(i % 4), std::to_string(i / 4)});
    const test_util::Outcome r = run(code, 64, 48);
    ASSERT_EQ(r.status, 0) << r;
    std::string want = expected(3, 8, 4, {100, 200, 300}) + expected(2, 6, 2, {0, 0}) +
                       expected(3, 4, 3, {100, 200, 300}) + expected(3, 4, 3, {100, 200, 300}) +
                       expected(3, 4, 3, {0, 0, 0}) + expected(3, 4, 3, {100, 200, 300});
    const std::vector<uint32_t> palette = codec_e2e_palette();
    for (int i = 0; i < 12; i++)
        want += std::to_string(palette[size_t(codec_e2e_pen(1, i))]) + "\n";
    EXPECT_EQ(r.out, want) << r;
    // what was saved is what the formats begin with
    EXPECT_EQ(get(saved[0]).substr(0, 6), "GIF89a");
    EXPECT_EQ(get(saved[1]).substr(8, 4), "AVI ");
    EXPECT_EQ(get(saved[2]).substr(8, 4), "ANIM");
}

} // namespace
