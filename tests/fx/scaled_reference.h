// The scaling transition families' frame references: a canvas that the test paints frame by frame
// from the effects' own rules, with scaled pieces taken from scale_image_set for the same rectangle
// of the test's own copy of the picture; and runs of the effects that objects never get (display mode
// as a picture transition at the display origin, real-time layer mode as a layer shown over an
// emulated picture).
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fx_frames.h"
#include "gfx/image_set.h"
#include "objects/output.h"
#include "os/qmos.h"

namespace fxsr {

// The speed rule every family shares: -1, -2, -3 divide the moving size, other values are the step.
inline int64_t step_of(int speed, int64_t size, int normal, int fast, int slow) {
    int64_t s = speed == -1 ? size / normal : speed == -2 ? size / fast : speed == -3 ? size / slow : speed;
    return s > 0 ? s : 1;
}
inline int count_of(int64_t distance, int64_t step) {
    return distance <= 0 ? 1 : int((distance + step - 1) / step + 1);
}

// A w x h picture of the test's colours: the new image, or the old picture under an area at (ox, oy).
inline qmBitmap *picture(int w, int h, bool old, int ox = 0, int oy = 0) {
    qmBitmap *bm = alloc_bitmap(w, h, 0, nullptr);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            layerfx::set_px(bm, x, y, old ? fxf::old_px(ox + x, oy + y) : fxf::new_px(x, y));
    return bm;
}

struct Pixels {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
};

// scale_image_set's output for the rectangle (sx, sy, sw x sh) of bm scaled to dw x dh.
inline Pixels scaled(qmBitmap *bm, int sx, int sy, int sw, int sh, int dw, int dh) {
    Pixels p;
    qmBitmap *out = nullptr;
    EXPECT_EQ(scale_image_set(bm, nullptr, nullptr, nullptr, sx, sy, nullptr, nullptr, sw, sh, dw, dh, 0,
                              nullptr, &out, nullptr, nullptr, nullptr),
              0);
    if (!out) return p;
    uint32_t *argb = nullptr;
    int fmt = 0;
    EXPECT_EQ(read_bitmap_argb(out, 0, 0, dw, dh, &fmt, &argb), 0);
    p.w = dw, p.h = dh;
    for (int64_t i = 0; argb && i < int64_t(dw) * dh; ++i)
        p.px.push_back(argb[i] & 0xFFFFFF);
    qmos_free(argb);
    free_bitmap(out);
    return p;
}

// The area as the reference sees it; pieces are cut to it.
struct Canvas {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    Canvas(int width, int height, const std::function<uint32_t(int, int)> &init) : w(width), h(height) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                px.push_back(init(x, y));
    }
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
    template <typename F> void each(int64_t x, int64_t y, int64_t rw, int64_t rh, F f) {
        for (int64_t j = std::max<int64_t>(y, 0); j < std::min<int64_t>(y + rh, h); ++j)
            for (int64_t i = std::max<int64_t>(x, 0); i < std::min<int64_t>(x + rw, w); ++i)
                f(int(i), int(j));
    }
    void fill(int64_t x, int64_t y, int64_t rw, int64_t rh, uint32_t c) {
        each(x, y, rw, rh, [&](int i, int j) { px[size_t(j * w + i)] = c; });
    }
    // The rectangle (sx, sy, sw x sh) of bm scaled to dw x dh at (dx, dy); nothing for an empty one.
    void paint(qmBitmap *bm, int sx, int sy, int sw, int sh, int64_t dx, int64_t dy, int64_t dw, int64_t dh) {
        if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
        const Pixels p = scaled(bm, sx, sy, sw, sh, int(dw), int(dh));
        if (p.px.empty()) return;
        each(dx, dy, dw, dh, [&](int i, int j) { px[size_t(j * w + i)] = p.at(int(i - dx), int(j - dy)); });
    }
};

} // namespace fxsr

class FxScaledFrames : public FxFrames {
  protected:
    qmBitmap *nb = nullptr, *ob = nullptr; // the test's own new image and old picture
    void SetUp() override {
        FxFrames::SetUp();
        ASSERT_EQ(open_bgpic_library(e.state()), 0);
    }
    void TearDown() override {
        free_pictures();
        restore_display();
        bgpics_free_all(e.state());
        FxFrames::TearDown();
    }

    // The test's copies of the new image and of the old picture under an area at (at_x, at_y).
    void pictures(int w, int h, int at_x, int at_y) {
        free_pictures();
        nb = fxsr::picture(w, h, false);
        ob = fxsr::picture(w, h, true, at_x, at_y);
    }
    void free_pictures() {
        if (nb) free_bitmap(nb);
        if (ob) free_bitmap(ob);
        nb = ob = nullptr;
    }
    static std::string what(const char *mode, int id, int speed, int w, int h) {
        return std::string(mode) + " " + std::to_string(id) + " speed " + std::to_string(speed) + " " +
               std::to_string(w) + "x" + std::to_string(h);
    }

    // The display's own 100 x 100 picture and buffers again after a picture transition.
    void restore_display() {
        pic.shown_width = pic.shown_height = 100;
        if (d->bgpic == &pic) return;
        d->bgpic = &pic;
        current_output_bgpic = &pic;
        ASSERT_EQ(display_alloc_buffers(d, &pic), 0);
        reset_picture();
    }

    static Options fx_options(int id, int speed, int parameter) {
        return {{"type", std::to_string(id)},
                {"speed", std::to_string(speed)},
                {"parameter", std::to_string(parameter)}};
    }

    // Bgpic 2: a w x h picture of the new image's colours.
    void make_new_picture(int w, int h) {
        ASSERT_TRUE(call("CreateBGPic", {qmh::N(2), qmh::N(w), qmh::N(h), qmh::N(0)}).ok());
        qmBGPic *p = nullptr;
        const qmidinfo id = {2, nullptr};
        ASSERT_EQ(find_bgpic(e.state(), &id, &p, 0), 0);
        for (qmBitmap *bm : {p->shown.bitmap, p->logical.bitmap, p->loaded.bitmap})
            if (bm) fill_new(bm, w, h);
    }

    // Display mode of an effect that objects never get: the display's w x h picture replaced by bgpic 2,
    // the area at the origin. The frames the steps drew (the run then shows the new picture whole).
    fxf::Frames run_picture(int id, int speed, int w, int h, int parameter = 0) {
        fxf::Frames f;
        f.width = w, f.height = h;
        d->layers_on = 0;
        reset_picture();
        pic.shown_width = w, pic.shown_height = h;
        make_new_picture(w, h);
        const int sx = ox, sy = oy;
        ox = oy = 0;
        recording = &f;
        pumps = 0;
        static FxScaledFrames *self;
        self = this;
        event_builtin_handle = [](qmVmState *, int, int *code) {
            *code = 0;
            if (self->pumps++ > 0) self->capture();
            return 0;
        };
        fxt::seen = {};
        const qmh::Result r = command("DisplayTransitionFX", {"2"}, fx_options(id, speed, parameter));
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        // the last frame: drawn before the run shows the new picture whole, which equals it here
        capture();
        recording = nullptr;
        event_builtin_handle = fxt::pump_hook;
        ox = sx, oy = sy;
        restore_display();
        EXPECT_TRUE(call("FreeBGPic", {qmh::N(2)}).ok());
        return f;
    }

    // ShowLayerFX of layer 1 (w x h at ox, oy) over an emulated picture, asynchronous: real-time layer
    // mode for the effects that objects never get.
    qmh::Result show_emulated(int id, int speed, int w, int h, int parameter) {
        new_layer(w, h, false);
        make_new_picture(4, 4);
        Options options = fx_options(id, speed, parameter);
        options.insert(options.end(), {{"async", "1"}, {"bgpicemu", "1"}, {"bgpic", "2"}});
        return command("ShowLayerFX", {"1"}, options);
    }

    fxf::Frames run_emulated(int id, int speed, int w, int h, int parameter = 0) {
        fxf::Frames f;
        f.width = w, f.height = h;
        const qmh::Result r = show_emulated(id, speed, w, h, parameter);
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        recording = &f;
        if (r.ok()) step_recorded(id);
        recording = nullptr;
        asyncdraw_free_all(e.state());
        layers_free_all(nullptr, &pic, 0, 0);
        EXPECT_TRUE(call("FreeBGPic", {qmh::N(2)}).ok());
        return f;
    }

    // The same run jumped straight to frame n (the frame count in `count`).
    std::vector<uint32_t> seek_emulated(int id, int speed, int w, int h, int n, int *count,
                                        int parameter = 0) {
        fxf::Frames f;
        f.width = w, f.height = h;
        const qmh::Result r = show_emulated(id, speed, w, h, parameter);
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        qmLayer *l = layer_first(&pic);
        if (qmAsyncDraw *node = last_node()) {
            int frame = n;
            EXPECT_EQ(node->query(ADQ_JUMP, &frame, node->user_data), 0);
            *count = node->query(ADQ_FRAME_COUNT, nullptr, node->user_data);
        }
        if (l) l->hidden = 0;
        fxt::scene_composite(e.state(), d, 0, 0, 100, 100, 0);
        refresh_rect(d->work_bitmap, 0, 0, d, 0, 0, 100, 100, nullptr, nullptr, 1);
        recording = &f;
        capture();
        recording = nullptr;
        asyncdraw_free_all(e.state());
        layers_free_all(nullptr, &pic, 0, 0);
        EXPECT_TRUE(call("FreeBGPic", {qmh::N(2)}).ok());
        return f.after.empty() ? std::vector<uint32_t>{} : f.after[0];
    }

    // Every chosen frame equals the reference canvas of that frame.
    void expect_canvases(const fxf::Frames &f, const std::vector<fxsr::Canvas> &ref,
                         const std::string &what) {
        ASSERT_EQ(f.count(), int(ref.size())) << what;
        expect_frames(
            f, [&](int frame, int x, int y) { return ref[size_t(frame - 1)].at(x, y); }, what);
    }
};
