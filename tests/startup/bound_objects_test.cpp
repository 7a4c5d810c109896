// Objects and state that an asynchronous draw object keeps from its call, with all libraries open on the
// in-memory back end: a transition finished or cancelled while another display is current ends on the
// display it ran on, an anim played into a layer keeps to that layer while the display shows another
// picture, and its frames are drawn in the palette mode of its call.
#include "anims/anim.h"
#include "anims/anim_play.h"
#include "display/memory_backend.h"
#include "display/picture.h"
#include "gfx/blit.h"
#include "layers/layers.h"
#include "libraries_fixture.h"
#include "libs/anim/gif_maker.h"
#include "objects/bgpic.h"

namespace {

// A clock a second further on at every reading: every asynchronous step is due.
qmos_timeval fake_now = {1000, 0};
void advancing_now(qmos_timeval *tv) {
    fake_now.seconds++;
    *tv = fake_now;
}

class BoundObjects : public AllLibraries {
  protected:
    // The command's one result into the global of that name.
    void keep(const std::string &command, const std::vector<Arg> &args, const std::string &global) {
        script_end_flag = false;
        const qmh::Result r = e.run(".function main\n" + call_code(command, args, 1) + "GLOBAL_SET r0, \"" +
                                    global + "\"\nRETURN r0, 1, 0\n.end\n");
        ASSERT_TRUE(r.ok()) << command << ": " << r;
    }
    static displayarrayinfo *display_of(int id) {
        displayarrayinfo *d = nullptr;
        return find_display(qmidinfo{id, nullptr}, &d) == 0 ? d : nullptr;
    }
    // Whether every presented pixel of the rectangle is the colour.
    static bool all(displayarrayinfo *d, int x0, int y0, int w, int h, uint32_t colour) {
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++)
                if ((membackend::presented(d, x, y) & 0xFFFFFF) != colour) return false;
        return true;
    }
};

// The effect draws its end (finished: the layer shown; cancelled: hidden again) on display 1, where it
// ran, though display 2 is current; display 2 stays as it was.
TEST_F(BoundObjects, AnAsyncTransitionEndsOnItsOwnDisplay) {
    open_display(64, 48, true);
    displayarrayinfo *first = current_display;
    ASSERT_EQ(code("SetFillStyle", {FILL_COLOR}), 0);
    ASSERT_EQ(code("Box", {10, 10, 20, 10, 0x00FF00}), 0);
    ASSERT_EQ(code("SelectDisplay", {1}), 0);
    ASSERT_TRUE(all(first, 10, 10, 20, 10, 0x00FF00));
    ASSERT_EQ(code("CreateDisplay", {2, {{"width", "32"}, {"height", "24"}}}), 0);
    struct Case {
        const char *command;
        uint32_t box; // the box's place on display 1 afterwards
    };
    for (const Case &c : {Case{"FinishAsyncDraw", 0x00FF00}, Case{"CancelAsyncDraw", 0x000000}}) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(code("SelectDisplay", {1}), 0);
        ASSERT_EQ(code("HideLayer", {1}), 0);
        keep("ShowLayerFX", {1, {{"type", "0"}, {"speed", "2"}, {"async", "1"}}}, "h");
        ASSERT_EQ(code("AsyncDrawFrame", {"@h"}), 0);
        ASSERT_FALSE(all(first, 10, 10, 20, 10, 0x00FF00)) << "the effect has begun, not ended";
        ASSERT_EQ(code("OpenDisplay", {2}), 0);
        ASSERT_EQ(code("SelectDisplay", {2}), 0);
        displayarrayinfo *second = display_of(2);
        ASSERT_NE(second, nullptr);
        ASSERT_TRUE(all(second, 0, 0, 32, 24, 0));
        ASSERT_EQ(code(c.command, {"@h"}), 0);
        ASSERT_EQ(code("SelectDisplay", {2}), 0); // a command's refreshes may wait for the next command
        EXPECT_TRUE(all(first, 10, 10, 20, 10, c.box));
        EXPECT_TRUE(all(second, 0, 0, 32, 24, 0)) << "the other display";
        EXPECT_EQ(current_display, second);
        ASSERT_EQ(code("CloseDisplay", {2}), 0);
    }
}

// An anim played asynchronously into a layer of picture 2 keeps to that layer: while the display shows
// picture 3 it touches none of picture 3's layers (nor fails), and once picture 2 is shown again its layer
// shows the frame the playback has reached.
TEST_F(BoundObjects, AnAsyncAnimStaysInItsLayer) {
    open_display(64, 48, false);
    std::vector<animtest::GifFrameSpec> frames;
    for (int f = 0; f < 3; f++)
        frames.push_back({0, 0, 4, 3, std::vector<uint8_t>(12, uint8_t(f + 1))});
    const animtest::Bytes gif = animtest::make_gif(4, 3, {0, 0xFF0000, 0x00FF00, 0x0000FF}, frames);
    char pattern[] = "/tmp/qm_bound_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string file = std::string(pattern) + "/a.gif";
    if (FILE *f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(gif.data(), 1, gif.size(), f);
        std::fclose(f);
    }
    ASSERT_EQ(code("LoadAnim", {1, "\"" + file + "\""}), 0);
    std::remove(file.c_str());
    rmdir(pattern);
    for (int id : {2, 3})
        ASSERT_EQ(code("CreateBGPic", {id, 64, 48}), 0);
    qmBGPic *two = nullptr, *three = nullptr;
    qmidinfo id2{2, nullptr}, id3{3, nullptr};
    ASSERT_EQ(find_bgpic(e.state(), &id2, &two, 0), 0);
    ASSERT_EQ(find_bgpic(e.state(), &id3, &three, 0), 0);
    ASSERT_EQ(code("DisplayBGPic", {3}), 0);
    ASSERT_EQ(code("EnableLayers"), 0);
    ASSERT_EQ(code("Box", {0, 0, 8, 8, 0xFFFFFF}), 0);
    ASSERT_EQ(code("DisplayBGPic", {2}), 0);
    const qmAnimPlayClock clock = anim_play_clock;
    anim_play_clock.now = advancing_now;
    keep("PlayAnim", {1, 0, 0, {{"async", "1"}, {"times", "0"}}}, "h");
    // the n-th step shows frame n (1-based) of three, from the start again after the third
    auto shown_frame = [&] { return layer_first(two)->shown_state->frame; };
    ASSERT_EQ(code("AsyncDrawFrame", {"@h"}), 0);
    EXPECT_EQ(shown_frame(), 0);
    ASSERT_EQ(code("DisplayBGPic", {3}), 0);
    qmLayer *box = layer_first(three);
    for (int step = 2; step <= 4; step++)
        ASSERT_EQ(code("AsyncDrawFrame", {"@h"}), 0) << step;
    EXPECT_EQ(shown_frame(), 0) << "picture 2 is not shown";
    EXPECT_EQ(layer_count(three), 1);
    EXPECT_EQ(layer_first(three), box);
    EXPECT_EQ(box->content_type, OBJ_BOX);
    ASSERT_EQ(code("DisplayBGPic", {2}), 0);
    ASSERT_EQ(code("AsyncDrawFrame", {"@h"}), 0);
    EXPECT_EQ(layer_count(two), 1);
    EXPECT_EQ(layer_first(two)->content_type, OBJ_ANIM);
    EXPECT_EQ(shown_frame(), 1) << "the fifth step: frame 2";
    ASSERT_EQ(code("CancelAsyncDraw", {"@h"}), 0);
    anim_play_clock = clock;
}

// An anim played asynchronously onto a palette picture draws every frame in the palette mode of its call,
// whatever the script sets meanwhile. The anim's pen 1 has the colour of the picture's pen 5: in pen mode
// it stays pen 1, remapped it would become pen 5.
TEST_F(BoundObjects, AnAsyncAnimDrawsInThePaletteModeOfItsCall) {
    open_display(16, 16, false);
    ASSERT_EQ(code("CreateBGPic", {2, 16, 16, {{"palette", "-1000"}, {"fillpen", "0"}}}), 0);
    ASSERT_EQ(code("DisplayBGPic", {2}), 0);
    qmBGPic *pic = nullptr;
    qmidinfo id2{2, nullptr};
    ASSERT_EQ(find_bgpic(e.state(), &id2, &pic, 0), 0);
    const uint32_t pen1 = pic->palette[1] & 0xFFFFFF, pen5 = pic->palette[5] & 0xFFFFFF;
    ASSERT_NE(pen1, pen5);
    std::vector<animtest::GifFrameSpec> frames(2, {0, 0, 4, 4, std::vector<uint8_t>(16, 1)});
    const animtest::Bytes gif = animtest::make_gif(4, 4, {0, pen5, 0, 0}, frames);
    char pattern[] = "/tmp/qm_bound_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string file = std::string(pattern) + "/p.gif";
    if (FILE *f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(gif.data(), 1, gif.size(), f);
        std::fclose(f);
    }
    ASSERT_EQ(code("LoadAnim", {1, "\"" + file + "\"", {{"loadpalette", "1"}}}), 0);
    std::remove(file.c_str());
    rmdir(pattern);
    ASSERT_EQ(code("SetPaletteMode", {PALETTEMODE_PEN}), 0);
    const qmAnimPlayClock clock = anim_play_clock;
    anim_play_clock.now = advancing_now;
    keep("PlayAnim", {1, 4, 4, {{"async", "1"}, {"times", "0"}}}, "h");
    ASSERT_EQ(code("AsyncDrawFrame", {"@h"}), 0);
    EXPECT_EQ(membackend::presented(current_display, 5, 5) & 0xFFFFFF, pen1);
    ASSERT_EQ(code("SetPaletteMode", {PALETTEMODE_REMAP}), 0);
    ASSERT_EQ(code("AsyncDrawFrame", {"@h"}), 0);
    EXPECT_EQ(membackend::presented(current_display, 5, 5) & 0xFFFFFF, pen1) << "the mode of the call";
    ASSERT_EQ(code("CancelAsyncDraw", {"@h"}), 0);
    ASSERT_EQ(code("SetPaletteMode", {PALETTEMODE_PEN}), 0);
    anim_play_clock = clock;
}

} // namespace
