// Frame checks of the real step families: one effect run on a small area of the 100 x 100 test
// display, the area's presented pixels recorded after every frame, for comparison with a reference
// that the test computes from the effect's rules.
//
// The old picture and the new image have a distinct colour at every pixel and share none:
// `old_px(x, y)` is the display's picture at display position x, y; `new_px(x, y)` the new image at
// image position x, y. A run gives the area after each frame (`Frames::at(frame, x, y)`, area
// coordinates) and the number of frames.
//
// - display mode: DisplayBrushFX of a brush with the new image, layers off;
// - real-time layer mode: a layer holding the new image, shown (or hidden) by ShowLayerFX (HideLayerFX)
//   as an async draw object stepped frame by frame (async runs are always real time); `seek_layer`
//   jumps an async run straight to a frame.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "fx_fixture.h"

namespace fxf {

inline uint32_t old_px(int x, int y) {
    return 0x800000u | uint32_t(y & 0xFF) << 8 | uint32_t(x & 0xFF);
}
inline uint32_t new_px(int x, int y) {
    return uint32_t(x & 0x7F) << 16 | uint32_t(y & 0xFF) << 8 | 0x5Au;
}

struct Frames {
    int width = 0, height = 0;
    std::vector<std::vector<uint32_t>> after; // the area after frame 1, 2, ...
    int count() const { return int(after.size()); }
    // The area's pixel after frame `frame` (1-based).
    uint32_t at(int frame, int x, int y) const { return after[size_t(frame - 1)][size_t(y * width + x)]; }
};

// The frames to compare: the first, one in the middle and the last (each once).
inline std::vector<int> chosen_frames(int count) {
    std::vector<int> v = {1};
    if (count / 2 > 1) v.push_back(count / 2);
    if (count > 1) v.push_back(count);
    return v;
}

} // namespace fxf

class FxFrames : public FxTest {
  protected:
    int ox = 5, oy = 7; // where the area lies on the display
    fxf::Frames *recording = nullptr;
    int pumps = 0;

    void SetUp() override {
        FxTest::SetUp();
        fx_family_override = nullptr; // the real families
    }

    // The display's picture is the old picture again, shown.
    void reset_picture() {
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 100; ++x)
                layerfx::set_px(d->back_bitmap, x, y, fxf::old_px(x, y));
        refresh_rect(d->back_bitmap, 0, 0, d, 0, 0, 100, 100, nullptr, nullptr, 1);
    }

    void capture() {
        if (!recording) return;
        std::vector<uint32_t> area;
        area.reserve(size_t(recording->width) * size_t(recording->height));
        for (int y = 0; y < recording->height; ++y)
            for (int x = 0; x < recording->width; ++x)
                area.push_back(shown(ox + x, oy + y));
        recording->after.push_back(std::move(area));
    }

    void fill_new(qmBitmap *bm, int w, int h) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                layerfx::set_px(bm, x, y, fxf::new_px(x, y));
    }

    static std::vector<std::string> opts(int id, int speed, int parameter) {
        return {std::to_string(id), std::to_string(speed), std::to_string(parameter)};
    }

    // The effect over a w x h brush at (ox, oy) in display mode; the frames it drew.
    fxf::Frames run_display(int id, int speed, int w, int h, int parameter = 0) {
        fxf::Frames f;
        f.width = w, f.height = h;
        d->layers_on = 0;
        reset_picture();
        make_brush(1, w, h, 0);
        fill_new(brush(1)->bitmap, w, h);
        recording = &f;
        pumps = 0;
        static FxFrames *self;
        self = this;
        event_builtin_handle = [](qmVmState *, int, int *code) {
            *code = 0;
            if (self->pumps++ > 0) self->capture(); // the pump before frame n + 1 sees frame n
            return 0;
        };
        const qmh::Result r = command("DisplayBrushFX", {"1", std::to_string(ox), std::to_string(oy)},
                                      {{"type", std::to_string(id)},
                                       {"speed", std::to_string(speed)},
                                       {"parameter", std::to_string(parameter)}});
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        capture(); // the last frame
        recording = nullptr;
        event_builtin_handle = fxt::pump_hook;
        EXPECT_TRUE(call("FreeBrush", {qmh::N(1)}).ok());
        return f;
    }

    // A layer of the new image at (ox, oy): hidden for a show, visible for a hide.
    qmLayer *new_layer(int w, int h, bool visible) {
        reset_picture();
        d->layers_on = 1;
        qmLayer *l = add(ox, oy, w, h, 0);
        fill_new(l->shown_state->images.bitmap, w, h);
        l->hidden = visible ? 0 : 1;
        fxt::scene_composite(e.state(), d, 0, 0, 100, 100, 0); // the display as the run begins
        refresh_rect(d->work_bitmap, 0, 0, d, 0, 0, 100, 100, nullptr, nullptr, 1);
        return l;
    }

    static qmAsyncDraw *last_node() {
        qmAsyncDraw *n = asyncdraw_first();
        while (n && n->next)
            n = n->next;
        return n;
    }

    // Steps the last async draw object to its end, recording each frame.
    void step_recorded(int id) {
        for (int guard = 0; guard < 100000; ++guard) {
            qmAsyncDraw *n = last_node();
            if (!n) break;
            if (n->finished) {
                EXPECT_EQ(asyncdraw_step(e.state(), n, 1), 0);
                break;
            }
            EXPECT_EQ(asyncdraw_step(e.state(), n, 0), 0) << "effect " << id;
            capture();
        }
    }

    // Records the area after a jump of layer l's effect. A jump draws without showing: the scene is
    // the one the compositor shows with the next frame.
    void record_jumped(qmLayer *l) {
        l->hidden = 0;
        fxt::scene_composite(e.state(), d, 0, 0, 100, 100, 0);
        refresh_rect(d->work_bitmap, 0, 0, d, 0, 0, 100, 100, nullptr, nullptr, 1);
        capture();
    }

    // The effect showing (hiding) layer 1, stepped as an async draw object; the frames it drew.
    fxf::Frames run_layer(int id, int speed, int w, int h, bool hide, int parameter = 0) {
        fxf::Frames f;
        f.width = w, f.height = h;
        qmLayer *l = new_layer(w, h, hide);
        recording = &f;
        const qmh::Result r = command(hide ? "HideLayerFX" : "ShowLayerFX", {"1"},
                                      {{"type", std::to_string(id)},
                                       {"speed", std::to_string(speed)},
                                       {"parameter", std::to_string(parameter)},
                                       {"async", "1"}});
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        if (r.ok()) step_recorded(id);
        recording = nullptr;
        asyncdraw_free_all(e.state());
        layers_free_all(nullptr, &pic, 0, 0);
        (void)l;
        return f;
    }

    // The area after an async show of layer 1 jumps straight to frame n (the frame count in `count`).
    std::vector<uint32_t> seek_layer(int id, int speed, int w, int h, int n, int *count = nullptr,
                                     int parameter = 0) {
        fxf::Frames f;
        f.width = w, f.height = h;
        qmLayer *l = new_layer(w, h, false);
        const qmh::Result r = command("ShowLayerFX", {"1"},
                                      {{"type", std::to_string(id)},
                                       {"speed", std::to_string(speed)},
                                       {"parameter", std::to_string(parameter)},
                                       {"async", "1"}});
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        if (qmAsyncDraw *node = last_node()) {
            int frame = n;
            EXPECT_EQ(node->query(ADQ_JUMP, &frame, node->user_data), 0);
            if (count) *count = node->query(ADQ_FRAME_COUNT, nullptr, node->user_data);
        }
        recording = &f;
        record_jumped(l);
        recording = nullptr;
        asyncdraw_free_all(e.state());
        layers_free_all(nullptr, &pic, 0, 0);
        return f.after.empty() ? std::vector<uint32_t>{} : f.after[0];
    }

    // Every chosen frame equals the reference's pixel (area coordinates; frame 1-based).
    void expect_frames(const fxf::Frames &f, const std::function<uint32_t(int, int, int)> &rule,
                       const std::string &what) {
        for (int frame : fxf::chosen_frames(f.count())) {
            int wrong = 0;
            for (int y = 0; y < f.height; ++y)
                for (int x = 0; x < f.width; ++x)
                    if (f.at(frame, x, y) != rule(frame, x, y) && wrong++ < 3)
                        ADD_FAILURE()
                            << what << ": frame " << frame << " of " << f.count() << " at " << x << ", " << y
                            << ": " << std::hex << f.at(frame, x, y) << " wanted " << rule(frame, x, y);
        }
    }

    // The same for effects that only uncover: `covered(frame, x, y)` says where the new image shows
    // (for a hide, where the layer is gone).
    void expect_coverage(const fxf::Frames &f, const std::function<bool(int, int, int)> &covered, bool hide,
                         const std::string &what) {
        expect_frames(
            f,
            [&](int frame, int x, int y) {
                const uint32_t o = fxf::old_px(ox + x, oy + y), n = fxf::new_px(x, y);
                return covered(frame, x, y) != hide ? n : o;
            },
            what);
    }
};
