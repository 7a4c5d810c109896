// Double buffering of displays: the two software buffer pairs, Flip's copy of the damaged rectangles
// from the drawing buffer to the front buffer, the refresh of the window from the front buffer, and
// the adapter's own double buffer where a display adapter offers one.
#include "display/double_buffer.h"

#include <algorithm>

#include "display/builtin.h"
#include "display/display_backend.h"
#include "display/display_blit.h"
#include "display/picture.h"
#include "display/refresh.h"
#include "display/regions.h"
#include "display/video_seams.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/qmos_bitmap.h"
#include "gfx/video_bitmap.h"

qmDoubleBufferHooks double_buffer_hooks = {};
int display_scale_engine = 2;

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

// The size of an RGB or palette buffer; 0 x 0 for none.
void buffer_size(const qmBitmap *rgb, const qmBitmap *pens, int *w, int *h) {
    const qmBitmap *b = rgb ? rgb : pens;
    *w = b ? b->width : 0;
    *h = b ? b->height : 0;
}

// Cuts a rectangle to what the drawing buffer and the given buffer both hold: the display may have
// changed size since BeginDoubleBuffer, which reallocates the front buffer (and the display's own
// buffers) but keeps the drawing buffer.
void clip_to_buffers(const displayarrayinfo *d, const qmBitmap *rgb, const qmBitmap *pens, int *x, int *y,
                     int *w, int *h) {
    int bw = 0, bh = 0;
    buffer_size(d->buffer_b, d->buffer_b_pens, &bw, &bh);
    rect_clip(0, 0, bw, bh, x, y, w, h);
    buffer_size(rgb, pens, &bw, &bh);
    rect_clip(0, 0, bw, bh, x, y, w, h);
}

// A rectangle of the drawing buffer into the same place of an RGB or palette memory buffer, cut to both.
// A drawing buffer in the adapter's video memory cannot be locked: its pixels are read back through the
// adapter.
void copy_from_drawing(displayarrayinfo *d, int x, int y, qmBitmap *dst, qmBitmap *dst_pens, int w, int h) {
    clip_to_buffers(d, dst, dst_pens, &x, &y, &w, &h);
    if (w <= 0 || h <= 0) return;
    if (d->buffer_b && dst && is_adapter_video_bitmap(d->buffer_b)) {
        qmBitmap *pixels = alloc_bitmap(w, h, 0, nullptr);
        if (!pixels) return;
        if (read_video_pixels_at(d->buffer_b, x, y, pixels, w, h, nullptr) == 0)
            blit_bitmap(pixels, 0, 0, dst, x, y, w, h);
        free_bitmap(pixels);
    } else if (d->buffer_b && dst) {
        blit_rect_copy(d->buffer_b, nullptr, x, y, dst, nullptr, x, y, w, h);
    } else if (d->buffer_b_pens && dst_pens) {
        blit_rect_copy(nullptr, d->buffer_b_pens, x, y, nullptr, dst_pens, x, y, w, h);
    }
}

// The rectangle, clipped to the drawing buffer, from the drawing to the front buffer.
void copy_rect(displayarrayinfo *d, int x, int y, int w, int h) {
    const qmBGPic *db = d->double_buffer_bgpic;
    if (db) rect_clip(0, 0, db->logical_width, db->logical_height, &x, &y, &w, &h);
    copy_from_drawing(d, x, y, d->buffer_a, d->buffer_a_pens, w, h);
}

bool damage_full(const rectctrlinfo &list) {
    return !list.rects || list.count >= list.capacity;
}

bool scaled(const displayarrayinfo *d) {
    return d->scaled_width > 0 && d->scaled_height > 0;
}

// A scaled display whose frames the program scales into the front buffer itself; otherwise the
// adapter or the back end scales the drawing buffer while showing it.
bool program_scales(const displayarrayinfo *d) {
    return scaled(d) && !display_adapter() && display_scale_engine != 2;
}

// The whole drawing buffer scaled into the front buffer at the scaled size.
void scale_into_front(displayarrayinfo *d) {
    const qmBGPic *db = d->double_buffer_bgpic;
    if (!db) return;
    qmBitmap *src = d->buffer_b ? d->buffer_b : d->buffer_b_pens;
    if (!src || !(d->buffer_a || d->buffer_a_pens)) return;
    const int w = std::min(db->logical_width, src->width), h = std::min(db->logical_height, src->height);
    scale_image_set(d->buffer_b, nullptr, nullptr, d->buffer_b_pens, 0, 0, d->buffer_a, d->buffer_a_pens, w,
                    h, d->scaled_width, d->scaled_height, d->smooth_scale, d, nullptr, nullptr, nullptr,
                    nullptr);
}

// A drawing buffer in the adapter's video memory, all colour 0; null when the adapter makes none.
qmBitmap *video_drawing_buffer(displayarrayinfo *d, int width, int height) {
    const int64_t words = int64_t(width) * height;
    if (!image_size_ok(width, height) || words * 4 > INT32_MAX) return nullptr;
    auto *black = static_cast<uint32_t *>(qmos_alloc(int(words * 4), 1));
    if (!black) return nullptr;
    qmBitmap *out = nullptr;
    int fallback = 0;
    argb_to_video_bitmap(black, ARGB_VIDEO_OPAQUE, -1, width, height, width, d, &out, nullptr, &fallback);
    qmos_free(black);
    return out;
}

} // namespace

bool adapter_video_drawing_buffer() {
    const qmPluginInfo *ad = display_adapter();
    const bool recording = video_seams.recording && video_seams.recording();
    return ad && (ad->dispadapterflags & DISPADAPTER_VIDEOBITMAPS) && !recording;
}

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

int double_buffer_alloc(displayarrayinfo *d, int width, int height, int video) {
    free_double_buffers(d);
    const bool palette = d->back_pens != nullptr;
    const int fw = program_scales(d) ? d->scaled_width : width;
    const int fh = program_scales(d) ? d->scaled_height : height;
    if (!image_size_ok(width, height) || !image_size_ok(fw, fh))
        return palette ? ERR_ALLOCCHUNKY : ERR_BITMAP;
    if (palette) {
        d->buffer_a_pens = alloc_chunky(fw, fh, 1);
        d->buffer_b_pens = d->buffer_a_pens ? alloc_chunky(width, height, 1) : nullptr;
        if (!d->buffer_b_pens) {
            free_double_buffers(d);
            return ERR_ALLOCCHUNKY;
        }
        return 0;
    }
    d->buffer_a = alloc_bitmap(fw, fh, BMF_CLEAR, nullptr);
    if (d->buffer_a)
        d->buffer_b =
            video ? video_drawing_buffer(d, width, height) : alloc_bitmap(width, height, BMF_CLEAR, nullptr);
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
    d->out_video = video;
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
        copy_from_drawing(d, 0, 0, d->back_bitmap, d->back_pens, w, h);
        if (d->buffer_b && scaled(d)) copy_from_drawing(d, 0, 0, d->work_bitmap, nullptr, w, h);
        // what was drawn after the last Flip is on the screen too once double buffering ends
        int pw = 0, ph = 0;
        picture_size(d, d->bgpic, &pw, &ph);
        refresh_rect(d->back_bitmap, 0, 0, d, 0, 0, std::min(pw, w), std::min(ph, h), d->back_pens,
                     d->bgpic ? d->bgpic->palette : nullptr, scaled(d) ? BLIT_WHOLE_BUFFER : 0);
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
    if (scaled(d)) {
        if (program_scales(d)) scale_into_front(d);
    } else if (damage_full(list)) {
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
            // the refresh below shows the rectangle from the front buffer: cut it to that one too
            clip_to_buffers(d, d->buffer_a, d->buffer_a_pens, &r.x1, &r.y1, &r.x2, &r.y2);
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
    const uint32_t *palette = d->bgpic ? d->bgpic->palette : nullptr;
    if (scaled(d)) {
        // a scaled display always shows the whole frame
        if (program_scales(d))
            refresh_rect(d->buffer_a, 0, 0, d, 0, 0, d->scaled_width, d->scaled_height, d->buffer_a_pens,
                         palette, flags);
        else
            refresh_rect(d->buffer_b, 0, 0, d, 0, 0, dw, dh, d->buffer_b_pens, palette,
                         flags | BLIT_WHOLE_BUFFER);
        return;
    }
    const int w = std::min(pw, dw), h = std::min(ph, dh);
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
    if (program_scales(d)) width = d->scaled_width, height = d->scaled_height;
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
