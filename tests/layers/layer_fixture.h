// A fixture for layer tests: a 100 x 100 display with layers on, showing a picture whose background
// buffer holds one colour, a work buffer, and a reference compositor in the composite slot that logs
// every rectangle it is asked for and paints the background and the visible layers' own images
// (opaque pixels where the mask is set) from back to front, as composition defines it.
#pragma once
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "display/display_fixture.h"
#include "display/pixel_util.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/layers.h"

namespace layerfx {

using testpx::px;
inline void set_px(qmBitmap *bm, int x, int y, uint32_t v) {
    qmBitmapLock l = {};
    if (!lock_bitmap(bm, 0, &l)) return;
    std::memcpy(static_cast<uint8_t *>(l.base) + (int64_t(y) * l.pixels_per_row + x) * 4, &v, 4);
    unlock_bitmap(&l);
}
inline bool mask_bit(qmBitmap *mask, int x, int y) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(mask, &base, &bpr, 0);
    const bool on = t && (base[int64_t(y) * bpr + (x >> 3)] >> (7 - (x & 7)) & 1);
    if (t) unlock_plane(t);
    return on;
}
inline qmBitmap *filled(int w, int h, uint32_t colour) {
    qmBitmap *bm = alloc_bitmap(w, h, 0, nullptr);
    fill_bitmap_rect(bm, 0, 0, w, h, colour);
    return bm;
}

struct Log {
    std::vector<std::array<int, 4>> composed;
};
inline Log calls;

constexpr uint32_t BG = 0x102030;

// The scene at one pixel: the background, then every drawn layer's own image over it.
inline uint32_t reference_pixel(displayarrayinfo *d, int x, int y) {
    uint32_t c = px(d->back_bitmap, x, y);
    for (qmLayer *l = layer_first(d->bgpic); l; l = layer_following(l)) {
        const qmLayerState *s = l->shown_state;
        if (l->content_type == OBJ_NOOBJECT || l->hidden || l->held_back || !s || !s->images.bitmap) continue;
        const int ix = x - s->x, iy = y - s->y;
        if (ix < 0 || iy < 0 || ix >= s->width || iy >= s->height) continue;
        if (s->images.mask && !mask_bit(s->images.mask, ix, iy)) continue;
        c = px(s->images.bitmap, ix, iy);
    }
    return c;
}

inline void reference_composite(qmVmState *, displayarrayinfo *d, int x, int y, int w, int h, int) {
    calls.composed.push_back({x, y, w, h});
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i)
            set_px(d->work_bitmap, i, j, reference_pixel(d, i, j));
}

} // namespace layerfx

class LayerTest : public DisplayTest {
protected:
    displayarrayinfo *d = nullptr;
    qmBGPic pic = {};

    void SetUp() override {
        DisplayTest::SetUp();
        d = make(1, 100, 100);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(membackend::open_display(d), 0);
        list_init(&pic.layers);
        pic.shown_width = pic.logical_width = pic.loaded_width = 100;
        pic.shown_height = pic.logical_height = pic.loaded_height = 100;
        pic.transparent_pen = -1;
        pic.depth = 24;
        d->bgpic = &pic;
        d->layers_on = 1;
        d->out_kind = OUTPUT_DISPLAY;
        d->back_bitmap = layerfx::filled(100, 100, layerfx::BG);
        d->work_bitmap = layerfx::filled(100, 100, layerfx::BG);
        current_display = d;
        layer_services = {};
        layerfx::calls.composed.clear();
        display_services.composite_region = layerfx::reference_composite;
    }
    void TearDown() override {
        layers_free_all(nullptr, &pic, 0, 0);
        layer_services = {};
        display_services.composite_region = nullptr;
        layers_shutdown();
        d->bgpic = nullptr;
        current_display = nullptr;
        DisplayTest::TearDown();
    }

    // A brush-like layer with its own w x h image of one colour at x, y (tags optional).
    qmLayer *add(int x, int y, int w, int h, uint32_t colour = 0xAA0000, qmDrawTags *tags = nullptr,
                 int insert = 0, int type = OBJ_BRUSH, qmidinfo id = {0, nullptr}, int *err = nullptr) {
        auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
        s->given_x = x, s->given_y = y;
        s->basis_width = w, s->basis_height = h;
        qmImageSet set = {layerfx::filled(w, h, colour), nullptr, nullptr, nullptr};
        qmLayer *out = nullptr;
        const int e = create_layer(nullptr, type, id.id || id.handle ? &id : nullptr, x, y, w, h, nullptr, tags, &set,
                                   nullptr, s, insert, 0, 24, -1, &out);
        if (err) *err = e;
        return out;
    }
    static qmDrawTags named(const char *name) {
        qmDrawTags t = {};
        std::strncpy(t.name, name, sizeof t.name - 1);
        return t;
    }
    std::vector<std::string> names() {
        std::vector<std::string> v;
        for (qmLayer *l = layer_first(&pic); l; l = layer_following(l))
            v.push_back(l->name ? l->name : "");
        return v;
    }
};
