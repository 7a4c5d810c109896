// The transition tests: the graphics tests' 100 x 100 display of the in-memory back end with the
// brush, bgpic, graphics and transitionfx libraries opened in process, a compositor that paints the
// background and the visible layers (their work images while an effect draws into them), and test
// step families that reveal the new image column by column: one brought to a frame by replaying, one
// that draws any frame directly.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "../libs/graphics/graphics_fixture.h"
#include "display/builtin.h"
#include "display/refresh.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "events/event_loop.h"
#include "fx/effect.h"
#include "fx/transition.h"
#include "fx/transitionfx.h"
#include "gfx/bitmap_locks.h"
#include "layers/composite.h"
#include "layers/layer_state.h"
#include "libs/bgpic/bgpic_commands.h"
#include "objects/bgpic_images.h"

namespace fxt {

// What the test families saw, for the checks.
struct Seen {
    int setups = 0, frames = 0, seeks = 0;
    std::vector<int> ids;  // the effect ids set up
    qmEffect first = {};   // the record as the set-up saw it
    int in_transition = 0; // the transition flag during a frame
    int stop_after = -1;   // the event pump stops the script after this many frames
    int resize_after = -1; // the display's picture is resized after this many frames (once)
    qmBGPic *resize_pic = nullptr;
};
inline Seen seen;

inline int columns_setup(qmEffect *e) {
    e->speed = fx_step_size(e->speed, e->width, 4, 2, 8);
    e->steps = fx_step_count(e->width, e->speed, 1);
    seen.setups++;
    seen.ids.push_back(e->type);
    if (seen.setups == 1) seen.first = *e;
    return 0;
}

// Frame n shows the columns [n x speed, (n + 1) x speed) more.
inline int column_step(qmEffect *e, int *finished) {
    if (!finished) return columns_setup(e);
    fx_draw_new(e, e->stepno * e->speed, 0, e->speed, e->height);
    *finished = e->stepno + 1 >= e->steps;
    seen.frames++;
    if (redraw_services.transition_in_progress)
        seen.in_transition |= redraw_services.transition_in_progress();
    fx_step_flush(e);
    return 0;
}

// The same pattern; the seek draws the columns of every frame before stepno at once.
inline int prefix_step(qmEffect *e, int *finished) {
    if (!finished) return columns_setup(e);
    if (e->phase == 2) {
        seen.seeks++;
        const int saved = e->norefresh;
        e->norefresh = 1;
        fx_layer_blit(e, 0, 0, 0, 0, e->width, e->height, FXB_ERASE | FXB_NOSHOW);
        const int64_t w = std::min<int64_t>(e->width, int64_t(e->stepno) * e->speed);
        if (w > 0) fx_draw_new(e, 0, 0, int(w), e->height);
        e->norefresh = saved;
        return 0;
    }
    return column_step(e, finished);
}

// Fails in its second frame.
inline int failing_step(qmEffect *e, int *finished) {
    if (finished && e->stepno == 1) return ERR_MEM;
    return column_step(e, finished);
}

// Id 20 (VBLINDS16) fails; the others reveal columns.
inline qmEffectRow families(int id) {
    if (id == 20) return {failing_step, nullptr, false, true};
    if (fx_seeks_directly(id)) return {prefix_step, nullptr, true, true};
    return {column_step, nullptr, false, true};
}

inline bool mask_on(qmBitmap *mask, int x, int y) {
    return layerfx::mask_bit(mask, x, y);
}

// One channel mix per colour channel: c = b + (f - b) x a / 255.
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

// Background, then each visible layer (its work images while it has them, else its own) where its mask
// is set, laid over by its alpha channel and its transparency level.
inline uint32_t scene_pixel(displayarrayinfo *d, int x, int y) {
    uint32_t c = layerfx::px(d->back_bitmap, x, y);
    for (qmLayer *l = layer_first(d->bgpic); l; l = layer_following(l)) {
        const qmLayerState *s = l->shown_state;
        if (l->hidden || !s) continue;
        const qmImageSet &set = s->transformed.bitmap ? s->transformed : s->images;
        if (!set.bitmap) continue;
        const int ix = x - s->x, iy = y - s->y;
        if (ix < 0 || iy < 0 || ix >= s->width || iy >= s->height) continue;
        if (set.mask && !mask_on(set.mask, ix, iy)) continue;
        int a = set.alpha ? plane_byte(set.alpha, ix, iy) : 255;
        a = a * (255 - l->transparency) / 255;
        c = over(layerfx::px(set.bitmap, ix, iy), c, a);
    }
    return c;
}

inline void scene_composite(qmVmState *, displayarrayinfo *d, int x, int y, int w, int h, int) {
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i)
            layerfx::set_px(d->work_bitmap, i, j, scene_pixel(d, i, j));
}

inline int pump_hook(qmVmState *, int, int *code) {
    *code = 0;
    if (seen.stop_after >= 0 && seen.frames >= seen.stop_after) {
        script_end_flag = true;
        return 1;
    }
    if (seen.resize_after >= 0 && seen.frames >= seen.resize_after && seen.resize_pic) {
        seen.resize_pic->shown_width -= 10;
        seen.resize_after = -1;
    }
    return 0;
}

} // namespace fxt

class FxTest : public GraphicsLibTest {
  protected:
    qmCompositeServices saved_composite = {};
    void SetUp() override {
        GraphicsLibTest::SetUp();
        fxt::seen = {};
        ASSERT_EQ(open_transitionfx_library(e.state()), 0);
        fx_family_override = fxt::families;
        saved_composite = composite_services;
        layer_state_install(); // objects shown as layers give their images through the layer engine
        display_services.composite_region = fxt::scene_composite;
        display_services.bgpic_width = [](const qmBGPic *p) { return p->shown_width; };
        display_services.bgpic_height = [](const qmBGPic *p) { return p->shown_height; };
        event_builtin_handle = fxt::pump_hook;
        set_vwait_disabled(1);
        d->backend_word_a = 0; // a display whose drawing shows at once
        refresh_rect(d->back_bitmap, 0, 0, d, 0, 0, 100, 100, nullptr, nullptr, 1);
    }
    void TearDown() override {
        asyncdraw_free_all(e.state());
        fx_family_override = nullptr;
        composite_services = saved_composite;
        display_services.bgpic_width = display_services.bgpic_height = nullptr;
        event_builtin_handle = nullptr;
        script_end_flag = false;
        redraw_services.transition_in_progress = nullptr;
        GraphicsLibTest::TearDown();
    }

    // A w x h brush of one colour, optionally with the left half masked out.
    void make_brush(int id, int w, int h, uint32_t colour, bool half_mask = false) {
        ASSERT_TRUE(call("CreateBrush", {qmh::N(id), qmh::N(w), qmh::N(h), qmh::N(colour)}).ok());
        if (half_mask) {
            qmBrush *b = brush(id);
            b->mask = alloc_mask(b->bitmap, w, h, 1, nullptr, 0);
            fill_mask_rect(b->mask, w / 2, 0, w - w / 2, h, MASKVISIBLE);
        }
    }
    uint32_t shown(int x, int y) { return membackend::presented(d, x, y); }
    // Every presented pixel equals the rule's.
    template <typename F> void expect_screen(F rule, const char *what) {
        int wrong = 0;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 100; ++x)
                if (shown(x, y) != rule(x, y) && wrong++ < 3)
                    ADD_FAILURE() << what << ": at " << x << ", " << y << " " << std::hex << shown(x, y)
                                  << " wanted " << rule(x, y);
    }
};
