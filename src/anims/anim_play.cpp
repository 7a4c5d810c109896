// Anim playback. Without layers a transparent frame is composed off-screen over a saved copy of what
// lay under the anim, so that the display receives one opaque rectangle per frame; with layers the anim
// becomes a layer whose frame the playback changes. Frame times come from the monotonic clock.
#include "anims/anim_play.h"

#include "display/builtin.h"
#include "display/display.h"
#include "display/display_backend.h"
#include "display/geometry.h"
#include "display/positions.h"
#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/clip.h"
#include "gfx/pixfmt.h"
#include "layers/async_draw.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "objects/output.h"
#include "os/qmos_timer.h"
#include "plugins/host_hooks.h"

qmAnimPlayClock anim_play_clock = {qmos_time_now, display_sleep};

namespace {

constexpr int DRAW_TO_DISPLAY = DRAW_BACKBUFFER | DRAW_COMPOSE | DRAW_HWDOUBLEBUFFER;

int64_t elapsed_ms(const qmos_timeval &from, const qmos_timeval &to) {
    return (int64_t(to.seconds) - from.seconds) * 1000 +
           (int64_t(to.microseconds) - from.microseconds) / 1000;
}

void add_ms(qmos_timeval *t, int64_t ms) {
    int64_t us = int64_t(t->microseconds) + ms * 1000;
    int64_t s = int64_t(t->seconds) + us / 1000000;
    us %= 1000000;
    if (us < 0) us += 1000000, s--;
    t->seconds = unsigned(s), t->microseconds = unsigned(us);
}

void free_buffers(qmAnimPlay *p) {
    free_image_parts(&p->work, nullptr, nullptr, &p->work_pens, nullptr);
    free_image_parts(&p->saved, nullptr, nullptr, &p->saved_pens, nullptr);
}

int async_step(void *user, int *finished) {
    return anim_play_step(static_cast<qmAnimPlay *>(user), finished);
}

void async_free(void *user, int) {
    anim_play_free(static_cast<qmAnimPlay *>(user));
}

int async_query(int code, void *argument, void *user) {
    auto *p = static_cast<qmAnimPlay *>(user);
    if (code == ADQ_DRAWN_OBJECT && argument) *static_cast<void **>(argument) = p->layer;
    if (code == ADQ_LAYER_REMOVED && argument && argument == p->layer) p->layer = layer_following(p->layer);
    return 0;
}

// Frame n (0-based) drawn onto the display: composed in the work buffer over the saved background
// when it has transparency, straight otherwise.
int draw_frame(qmAnimPlay *p, int n) {
    qmVmState *L = p->L;
    displayarrayinfo *d = current_display;
    if (!d) return 0;
    qmFrameImages im;
    if (int err = anim_frame_images(L, p->anim, n, 0, 0, 0, &im)) return err;
    qmImageSet use = {im.bitmap, im.mask, im.alpha, im.chunky};
    // under a matrix the frame is drawn as its transformed copy, at the transformed size
    qmImageSet made = {};
    if (p->transformed) {
        const double anchor[2] = {p->options.anchorx, p->options.anchory};
        int tx, ty, tw, th;
        const int err = prepare_transformed_image(
            L, RENDER_SOURCE_BITMAP, nullptr, im.bitmap, im.mask, im.alpha, im.chunky, 0, 0, 0, 0,
            p->anim->width, p->anim->height, anchor, &p->options, p->options.smoothscale, im.pen, im.palette,
            &made.bitmap, &made.mask, &made.alpha, &made.chunky, &tx, &ty, &tw, &th);
        // the place saved under the anim was sized for this bounding box
        if (!err && (tw != p->frame_width || th != p->frame_height)) {
            free_image_parts(&made.bitmap, &made.mask, &made.alpha, &made.chunky, nullptr);
            frame_images_free(&im);
            return ERR_BADDIMENSIONS;
        }
        if (err) {
            frame_images_free(&im);
            return err;
        }
        use = made;
    }
    const bool see_through = use.mask || use.alpha || (use.chunky && im.pen != -1);
    const qmDisplayGeometry g = display_geometry(d);
    const int dw = g.logical_width, dh = g.logical_height;
    if (see_through) {
        blit_rect_copy(p->saved, p->saved_pens, 0, 0, p->work, p->work_pens, 0, 0, p->area_width,
                       p->area_height);
        draw_image(L, use.bitmap, p->clip_x, p->clip_y, p->work, p->work_pens, nullptr, 0, 0, 0,
                   p->area_width, p->area_height, p->frame_width, p->frame_height, p->area_width,
                   p->area_height, DRAW_TARGETONLY | DRAW_NOCLIPREGION | DRAW_NOREFRESH | DRAW_NOSPRITES,
                   use.mask, use.alpha, use.chunky, im.palette, im.pen, -1, -1, -1, nullptr);
        draw_image(L, p->work ? p->work : nullptr, 0, 0, nullptr, nullptr, nullptr, 0, p->x, p->y,
                   p->area_width, p->area_height, p->area_width, p->area_height, dw, dh, DRAW_TO_DISPLAY,
                   nullptr, nullptr, p->work_pens, d->out_palette, -1, -1, -1, -1, nullptr);
    } else {
        draw_image(L, use.bitmap, 0, 0, nullptr, nullptr, nullptr, 0, p->placed_x, p->placed_y,
                   p->frame_width, p->frame_height, p->frame_width, p->frame_height, dw, dh, DRAW_TO_DISPLAY,
                   nullptr, nullptr, use.chunky, im.palette, -1, -1, -1, -1, nullptr);
    }
    free_image_parts(&made.bitmap, &made.mask, &made.alpha, &made.chunky, nullptr);
    frame_images_free(&im);
    return 0;
}

bool matrix_is_identity(const double m[4]) {
    return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1;
}

} // namespace

int64_t anim_speed_ms(int speed) {
    switch (speed) {
    case -4: return -4;
    case -3: return 160;
    case -1: return 60;
    default: return speed < 0 ? 0 : int64_t(speed) * 20;
    }
}

int anim_play_save_under(qmAnimPlay *p, int x, int y, int width, int height) {
    free_buffers(p);
    displayarrayinfo *d = current_display;
    // the area is cut to the display's picture (not its window, which may show it scaled); what lies
    // left of or above it is remembered as the frames' offset. An anim wholly off the picture has
    // nothing to save.
    int cx = 0, cy = 0, w = width, h = height;
    int lw = -1, lh = -1;
    if (d) {
        const qmDisplayGeometry g = display_geometry(d);
        lw = g.logical_width, lh = g.logical_height;
    }
    if (!clip_blit64(cx, cy, x, y, w, h, -1, -1, lw, lh)) {
        p->clip_x = p->clip_y = 0;
        return ERR_WRONGUSAGE;
    }
    p->clip_x = cx, p->clip_y = cy;
    p->x = x, p->y = y, p->area_width = w, p->area_height = h;
    const int pens = d && d->back_pens && !d->back_bitmap;
    if (int err = alloc_chunky_or_bitmap(w, h, pens, &p->saved, &p->saved_pens)) return err;
    if (int err = alloc_chunky_or_bitmap(w, h, pens, &p->work, &p->work_pens)) return err;
    if (d) blit_rect_copy(d->back_bitmap, d->back_pens, x, y, p->saved, p->saved_pens, 0, 0, w, h);
    return 0;
}

int anim_play_step(qmAnimPlay *p, int *done) {
    *done = 0;
    qmAnim *a = p->anim;
    const int n = p->frame - 1;
    if (p->async) {
        // stepped early: the frame waits for its time
        qmos_timeval now;
        anim_play_clock.now(&now);
        if (qmos_time_compare(&p->next_time, &now) >= 0) return 0;
        p->next_time = now;
    }
    if (p->layers) {
        // the layer stays where it is and shows the next frame (1-based, as layer styles count). A new
        // frame rebuilds the layer: its replacement takes the same place in the list, so the playback
        // keeps the place. A synchronous playback finds the layer there each time, as the events pumped
        // between frames may have freed it or put another in its place.
        qmBGPic *pic = layers_current_bgpic();
        qmLayer *l = p->layer;
        int position = p->layer_position;
        if (p->async) {
            position = l ? layer_index_of(l) : 0;
            // the display shows another picture than the layer's: the layer keeps its frame until its
            // picture is shown again (the playback goes on meanwhile), and no layer of the picture
            // shown now is taken for it
            if (position < 0) l = nullptr;
        } else {
            l = layer_by_pos(pic, position);
            if (l && l->content_type != OBJ_ANIM) l = nullptr;
        }
        if (l) {
            // the place is kept as it is (the marker), never read back: a shown state's place lies on
            // the layer-scaled images, not on the picture the script's places are on
            const int err = layer_set_pos_frame(p->L, l, LAYER_KEEP_PLACE, LAYER_KEEP_PLACE, p->frame, 0);
            if (p->async) p->layer = layer_by_pos(pic, position);
            if (err) return err;
        }
    } else if (int err = draw_frame(p, n)) {
        return err;
    }
    int64_t ms = p->speed == -4 ? anim_frame_delay(a, n) : p->speed;
    if (p->async) {
        add_ms(&p->next_time, ms);
    } else if (ms > 0) {
        qmos_timeval now;
        anim_play_clock.now(&now);
        const int64_t wait = ms - elapsed_ms(p->mark, now);
        if (wait > 0)
            if (int err = anim_play_clock.sleep(p->L, int(wait > INT32_MAX ? INT32_MAX : wait))) return err;
        anim_play_clock.now(&p->mark);
    }
    if (p->frame < a->frame_count) {
        p->frame++;
    } else if (p->times != 0 && p->loop >= p->times) {
        *done = 1;
    } else {
        p->frame = 1;
        p->loop++;
    }
    return 0;
}

void anim_play_free(qmAnimPlay *p) {
    if (!p) return;
    if (p->lock_count && *p->lock_count > 0) (*p->lock_count)--;
    free_buffers(p);
    qmos_free(p);
}

int anim_play(qmVmState *L, const qmidinfo *id, const qmAnimPlayArgs *args, void **async_handle) {
    if (async_handle) *async_handle = nullptr;
    displayarrayinfo *d = current_display;
    if (int err = output_refuse_direct_draw(d)) return err;
    // a plug-in may forbid commands that block; playing in the background still works
    if (!args->async && host_flags.modal_forbidden) return ERR_FORBIDMODAL;
    if (d && d->refresh_bracket) return ERR_BEGINREFRESH;
    qmAnim *a = nullptr;
    if (int err = find_anim(L, id, &a, 0)) return err;
    // the option table is read before anything is allocated: a reader that raises leaves nothing behind
    qmDrawOptions options = draw_options_template();
    if (args->option_index) {
        qmDrawTags tags;
        if (int err = parse_draw_options(L, args->option_index, a->frame_width, a->frame_height, a->width,
                                         a->height, 0, &options, &tags, DOPT_FROM_TEMPLATES))
            return err;
    }
    auto *p = static_cast<qmAnimPlay *>(qmos_alloc(sizeof(qmAnimPlay), 1));
    if (!p) return ERR_MEM;
    p->L = L;
    auto fail = [&](int code) {
        anim_play_free(p);
        return code;
    };
    p->options = options;
    p->anim = a;
    p->id = a->header.id;
    p->lock_count = &a->lock_count;
    a->lock_count++;
    p->speed = anim_speed_ms(args->speed);
    p->times = args->times;
    p->async = args->async;
    p->frame = p->loop = 1;
    p->frame_width = p->area_width = a->width;
    p->frame_height = p->area_height = a->height;
    const qmDisplayGeometry g = display_geometry(d);
    const int dw = d ? g.logical_width : 0, dh = d ? g.logical_height : 0;
    p->x = p->placed_x = resolve_x(args->x, a->width, dw, p->options.anchorx);
    p->y = p->placed_y = resolve_y(args->y, a->height, dh, p->options.anchory);
    p->layers = d && d->layers_on;
    if (p->layers) {
        qmRenderRequest req = {};
        req.L = L;
        req.kind = OBJ_ANIM;
        req.id = a->header.id;
        req.frame = 0;
        req.x = args->x, req.y = args->y;
        req.options = &p->options;
        if (int err = render_object(&req)) return fail(err);
        qmBGPic *pic = layers_current_bgpic();
        p->layer = pic ? layer_last(pic) : nullptr;
        p->layer_position = pic ? layer_count(pic) : 0;
    } else {
        // a matrix draws each frame transformed: the frame's place and size become its bounding box
        if (!matrix_is_identity(p->options.matrix)) {
            if (!matrix_usable(p->options.matrix)) return fail(ERR_WRONGUSAGE);
            transformed_bounds(p->placed_x, p->placed_y, a->width, a->height, p->options.anchorx,
                               p->options.anchory, p->options.matrix, &p->placed_x, &p->placed_y, nullptr,
                               nullptr);
            transformed_size(p->options.matrix, a->width, a->height, &p->frame_width, &p->frame_height);
            p->transformed = 1;
        }
        p->placed_x -= int(p->area_width * p->options.anchorx);
        p->placed_y -= int(p->area_height * p->options.anchory);
        if (int err = anim_play_save_under(p, p->placed_x, p->placed_y, p->frame_width, p->frame_height))
            return fail(err);
    }
    anim_play_clock.now(&p->next_time);
    p->mark = p->next_time;
    if (p->async) {
        qmAsyncDraw *node = nullptr;
        if (int err = asyncdraw_register(ADF_ANIM, async_step, 0, nullptr, async_free, async_query, p, &node))
            return fail(err);
        if (async_handle) *async_handle = node;
        return 0;
    }
    const int width = d ? d->width : 0, height = d ? d->height : 0;
    int err = 0;
    for (int done = 0; !done;) {
        int code = 0;
        // a stop without a code (a quit request) ends playback without error: the script then ends
        if (qmos_pump_events(L, 0, &code)) {
            err = code;
            break;
        }
        if (!p->layers && d && (d->width != width || d->height != height) &&
            display_geometry(d).mode == SCALEMODE_NONE)
            if ((err = anim_play_save_under(p, p->placed_x, p->placed_y, p->frame_width, p->frame_height)))
                break;
        if ((err = anim_play_step(p, &done))) break;
        vwait_if_enabled(L, 0);
    }
    anim_play_free(p);
    return err;
}
