// Frame checks of the blending effects: a compositor for the test display that lays each visible layer
// over the background by its alpha channel and its transparency level, c = b + (f - b) x a / 255 per
// channel, where the shared recorder's compositor only tells shown from hidden.
#pragma once
#include "fx_frames.h"
#include "gfx/bitmap_locks.h"
#include "os/qmos.h"

namespace fxblend {

inline uint32_t over(uint32_t fg, uint32_t bg, int a) {
    uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
        const int f = int(fg >> shift & 255), b = int(bg >> shift & 255);
        out |= uint32_t(b + (f - b) * a / 255) << shift;
    }
    return out;
}

inline int plane_byte(qmBitmap *plane, int x, int y) {
    gfxb::PlaneLock l(plane, 0);
    return l.ok() ? l.base[int64_t(y) * l.bpr + x] : 0;
}

inline uint32_t scene_pixel(displayarrayinfo *d, int x, int y) {
    uint32_t c = layerfx::px(d->back_bitmap, x, y);
    for (qmLayer *l = layer_first(d->bgpic); l; l = layer_following(l)) {
        const qmLayerState *s = l->shown_state;
        if (l->hidden || !s) continue;
        const qmImageSet &set = s->transformed.bitmap ? s->transformed : s->images;
        if (!set.bitmap) continue;
        const int ix = x - s->x, iy = y - s->y;
        if (ix < 0 || iy < 0 || ix >= s->width || iy >= s->height) continue;
        if (set.mask && !layerfx::mask_bit(set.mask, ix, iy)) continue;
        int a = set.alpha ? plane_byte(set.alpha, ix, iy) : 255;
        a = a * (255 - l->transparency) / 255;
        c = over(layerfx::px(set.bitmap, ix, iy), c, a);
    }
    return c;
}

// The set-up alone on a hand-made record (random parameter): the steps for any area, or minus the
// set-up's error.
inline int setup_steps(int id, int speed, int w, int h, bool realtime, bool bgpicemu = false) {
    qmEffect e = {};
    e.type = id, e.speed = speed, e.width = w, e.height = h, e.realtime = realtime, e.bgpicemu = bgpicemu;
    e.pen = -1, e.parameter = -1;
    const qmEffectRow *row = fx_effect_row(id);
    if (!row || !row->step) return -1;
    const int err = row->step(&e, nullptr);
    const int steps = err ? -err : e.steps;
    if (e.priv) {
        if (row->release) row->release(&e, 1);
        qmos_free(e.priv);
    }
    return steps;
}

inline void composite(qmVmState *, displayarrayinfo *d, int x, int y, int w, int h, int) {
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i)
            layerfx::set_px(d->work_bitmap, i, j, scene_pixel(d, i, j));
}

} // namespace fxblend

class FxBlendFrames : public FxFrames {
  protected:
    void SetUp() override {
        FxFrames::SetUp();
        display_services.composite_region = fxblend::composite;
    }

    // seek_layer with this compositor: the area after an async show jumps straight to frame n.
    std::vector<uint32_t> seek_blend(int id, int speed, int w, int h, int n, int *count = nullptr,
                                     int parameter = 0) {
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
        l->hidden = 0;
        std::vector<uint32_t> area;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                area.push_back(fxblend::scene_pixel(d, ox + x, oy + y));
        asyncdraw_free_all(e.state());
        layers_free_all(nullptr, &pic, 0, 0);
        return area;
    }
};
