// Double buffering of displays: the two software buffer pairs, Flip's copy of the damaged rectangles
// from the drawing buffer to the front buffer, the refresh of the window from the front buffer, and
// the adapter's own double buffer where a display adapter offers one.
#include "display/double_buffer.h"

#include <algorithm>

#include "display/builtin.h"
#include "display/display_backend.h"
#include "display/refresh.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "layers/damage.h"
#include "objects/bgpic.h"
#include "os/qmos_bitmap.h"

qmDoubleBufferHooks double_buffer_hooks = {};

namespace {

constexpr uint32_t DISPADAPTER_DOUBLEBUFFER = 0x40;

using AdapterEntry = int (*)(void *platform, void *tags);

int call_adapter(qmPluginFunc slot, void *platform, void *tags) {
    const qmPluginInfo *ad = display_adapter();
    if (!ad || !slot || ad->codekind == QM_CODEKIND_FOREIGN) return 0;
    return reinterpret_cast<AdapterEntry>(slot)(platform, tags);
}

// The pixel engine's view of the output follows the display's output fields.
void sync_output(const displayarrayinfo *d) {
    gfx_output = {};
    gfx_output.bitmap = d->out_bitmap;
    gfx_output.double_buffered = d->double_buffer;
    gfx_output.kind = d->out_kind;
}

void picture_size(const displayarrayinfo *d, const qmBGPic *pic, int *w, int *h) {
    *w = pic ? pic->logical_width : d->width;
    *h = pic ? pic->logical_height : d->height;
}

// The rectangle, clipped to the drawing buffer, from the drawing to the front buffer.
void copy_rect(displayarrayinfo *d, int x, int y, int w, int h) {
    const qmBGPic *db = d->double_buffer_bgpic;
    if (db) rect_clip(0, 0, db->logical_width, db->logical_height, &x, &y, &w, &h);
    if (w <= 0 || h <= 0) return;
    if (d->buffer_b && d->buffer_a)
        blit_rect_copy(d->buffer_b, nullptr, x, y, d->buffer_a, nullptr, x, y, w, h);
    else if (d->buffer_b_pens && d->buffer_a_pens)
        blit_rect_copy(nullptr, d->buffer_b_pens, x, y, nullptr, d->buffer_a_pens, x, y, w, h);
}

bool damage_full(const rectctrlinfo &list) {
    return !list.rects || list.count >= list.capacity;
}

} // namespace

bool adapter_has_double_buffer() {
    const qmPluginInfo *ad = display_adapter();
    return ad && (ad->dispadapterflags & DISPADAPTER_DOUBLEBUFFER);
}

int adapter_begin_double_buffer(displayarrayinfo *d) {
    const qmPluginInfo *ad = display_adapter();
    if (!ad) return qmos_begin_double_buffer(d->platform_data);
    return call_adapter(ad->BeginDoubleBuffer, d->platform_data, nullptr);
}

int adapter_end_double_buffer(displayarrayinfo *d) {
    const qmPluginInfo *ad = display_adapter();
    if (!ad) return qmos_end_double_buffer(d->platform_data);
    return call_adapter(ad->EndDoubleBuffer, d->platform_data, nullptr);
}

void free_double_buffers(displayarrayinfo *d) {
    free_image_parts(&d->buffer_a, nullptr, nullptr, &d->buffer_a_pens, nullptr);
    free_image_parts(&d->buffer_b, nullptr, nullptr, &d->buffer_b_pens, nullptr);
}

int double_buffer_alloc(displayarrayinfo *d, int width, int height) {
    free_double_buffers(d);
    const bool palette = d->back_pens != nullptr;
    if (palette) {
        d->buffer_a_pens = alloc_chunky(width, height, 1);
        d->buffer_b_pens = d->buffer_a_pens ? alloc_chunky(width, height, 1) : nullptr;
        if (!d->buffer_b_pens) {
            free_double_buffers(d);
            return ERR_ALLOCCHUNKY;
        }
        return 0;
    }
    d->buffer_a = alloc_bitmap(width, height, BMF_CLEAR, nullptr);
    d->buffer_b = d->buffer_a ? alloc_bitmap(width, height, BMF_CLEAR, nullptr) : nullptr;
    if (!d->buffer_b) {
        free_double_buffers(d);
        return ERR_BITMAP;
    }
    return 0;
}

void select_double_buffer(displayarrayinfo *d, int through_adapter, int video) {
    d->out_kind = d->buffer_b || !d->buffer_b_pens ? OUTPUT_BRUSH : OUTPUT_ALPHA;
    d->double_buffer = 1;
    d->hw_double_buffer = through_adapter;
    d->double_buffer_arg = video;
    d->out_bitmap = d->buffer_b;
    d->out_mask = d->out_alpha = nullptr;
    d->out_pens = d->buffer_b_pens;
    d->out_palette = d->bgpic ? d->bgpic->palette : nullptr;
    d->out_depth = d->bgpic && d->bgpic->palette ? d->bgpic->depth : 0;
    sync_output(d);
}

int double_buffer_finish(displayarrayinfo *d) {
    if (d->hw_double_buffer) {
        if (int err = adapter_end_double_buffer(d)) return err;
    } else if (const qmBGPic *db = d->double_buffer_bgpic) {
        const int w = db->logical_width, h = db->logical_height;
        if (d->buffer_b && d->back_bitmap)
            blit_rect_copy(d->buffer_b, nullptr, 0, 0, d->back_bitmap, nullptr, 0, 0, w, h);
        else if (d->buffer_b_pens && d->back_pens)
            blit_rect_copy(nullptr, d->buffer_b_pens, 0, 0, nullptr, d->back_pens, 0, 0, w, h);
        if (d->buffer_b && d->work_bitmap && d->scaled_width)
            blit_rect_copy(d->buffer_b, nullptr, 0, 0, d->work_bitmap, nullptr, 0, 0, w, h);
        // what was drawn after the last Flip is on the screen too once double buffering ends
        int pw = 0, ph = 0;
        picture_size(d, d->bgpic, &pw, &ph);
        refresh_rect(d->back_bitmap, 0, 0, d, 0, 0, std::min(pw, w), std::min(ph, h), d->back_pens,
                     d->bgpic ? d->bgpic->palette : nullptr, 0);
    }
    free_double_buffers(d);
    if (double_buffer_hooks.set_output_picture) double_buffer_hooks.set_output_picture(d->bgpic);
    d->out_bitmap = d->out_mask = d->out_alpha = d->out_pens = nullptr;
    d->out_palette = nullptr;
    d->out_kind = OUTPUT_DISPLAY;
    d->out_video = d->out_depth = 0;
    d->double_buffer = d->double_buffer_arg = d->hw_double_buffer = 0;
    sync_output(d);
    return 0;
}

int end_double_buffer(qmVmState *L, displayarrayinfo *d) {
    if (!d) return ERR_NODOUBLEBUFFER;
    if (d->double_buffer_suspended && double_buffer_hooks.end_selection)
        if (int err = double_buffer_hooks.end_selection(L, d)) return err;
    if (!d->double_buffer) return ERR_NODOUBLEBUFFER;
    return double_buffer_finish(d);
}

int double_buffer_flip(qmVmState *L, displayarrayinfo *d, int vwait) {
    if (!d || !d->double_buffer) return ERR_NODOUBLEBUFFER;
    if (d->hw_double_buffer) {
        const qmPluginInfo *ad = display_adapter();
        if (!ad) return 0; // the platform's flip does nothing
        qmTagItem tags[2] = {{1, intptr_t(vwait != 0)}, {0, 0}};
        return call_adapter(ad->Flip, d->platform_data, tags);
    }
    rectctrlinfo &list = d->damage;
    const qmBGPic *db = d->double_buffer_bgpic;
    if (damage_full(list)) {
        if (db) copy_rect(d, 0, 0, db->logical_width, db->logical_height);
    } else {
        merge_damage_rects(&list);
        for (int i = 0; i < list.count; ++i) {
            qmrect2 &r = list.rects[i];
            if (r.x1 == RECT_MERGED) continue;
            // rewritten in place as {x, y, width, height} for the refresh that follows
            const int64_t w = int64_t(r.x2) - r.x1 + 1, h = int64_t(r.y2) - r.y1 + 1;
            r.x2 = int(std::clamp<int64_t>(w, INT32_MIN, INT32_MAX));
            r.y2 = int(std::clamp<int64_t>(h, INT32_MIN, INT32_MAX));
            if (db) rect_clip(0, 0, db->logical_width, db->logical_height, &r.x1, &r.y1, &r.x2, &r.y2);
            copy_rect(d, r.x1, r.y1, r.x2, r.y2);
        }
    }
    if (vwait) vwait_if_enabled(L, 1);
    refresh_display(d, 0, 0);
    list.count = 0;
    return 0;
}

void refresh_display(displayarrayinfo *d, int full, int flags) {
    if (!d || d->hw_double_buffer) return;
    const qmBGPic *db = d->double_buffer_bgpic;
    int pw = 0, ph = 0;
    picture_size(d, d->bgpic, &pw, &ph);
    const int dw = db ? db->logical_width : pw, dh = db ? db->logical_height : ph;
    const int w = std::min(pw, dw), h = std::min(ph, dh);
    const uint32_t *palette = d->bgpic ? d->bgpic->palette : nullptr;
    const rectctrlinfo &list = d->damage;
    if (!full && !damage_full(list)) {
        for (int i = 0; i < list.count; ++i) {
            const qmrect2 &r = list.rects[i];
            if (r.x1 == RECT_MERGED || r.x2 <= 0 || r.y2 <= 0) continue;
            refresh_rect(d->buffer_a, r.x1, r.y1, d, r.x1, r.y1, r.x2, r.y2, d->buffer_a_pens, palette,
                         flags);
        }
        return;
    }
    refresh_rect(d->buffer_a, 0, 0, d, 0, 0, w, h, d->buffer_a_pens, palette, flags);
    // what the double buffer does not cover comes from the display's own buffer
    if (pw > w) refresh_rect(d->back_bitmap, w, 0, d, w, 0, pw - w, ph, d->back_pens, palette, flags);
    if (ph > h) refresh_rect(d->back_bitmap, 0, h, d, 0, h, w, ph - h, d->back_pens, palette, flags);
}

int realloc_display_buffer(displayarrayinfo *d, int width, int height) {
    if (!d || d->hw_double_buffer || (d->double_buffer_suspended && d->saved_hw_double_buffer)) return 0;
    if (d->buffer_a) {
        free_bitmap(d->buffer_a);
        d->buffer_a = alloc_bitmap(width, height, BMF_CLEAR, nullptr);
        if (!d->buffer_a) return ERR_BITMAP;
    } else if (d->buffer_a_pens) {
        free_chunky(d->buffer_a_pens);
        d->buffer_a_pens = alloc_chunky(width, height, 1);
        if (!d->buffer_a_pens) return ERR_ALLOCCHUNKY;
    }
    return 0;
}

void double_buffer_install() {
    redraw_services.refresh_display = [](void *d, int full, int flags) {
        refresh_display(static_cast<displayarrayinfo *>(d), full, flags);
    };
}
