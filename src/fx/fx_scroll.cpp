// Scroll, roll and wallpaper. Scroll hands the new image (or the target layer) to the move engine,
// which moves it in from outside the display or out again. Roll and wallpaper unroll the new image over
// the old one: a curl, mapped onto a cylinder by the line kernel, runs across the area and leaves the
// image flat behind it.
#include <algorithm>
#include <cmath>
#include <new>

#include "display/display.h"
#include "display/geometry.h"
#include "display/positions.h"
#include "engine/errcodes.h"
#include "fx/fx_internal.h"
#include "fx/fx_masked.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "gfx/transition_kernels.h"
#include "layers/layers.h"
#include "os/qmos.h"
#include "sprites/move.h"
#include "sprites/move_path.h"

namespace {

// --- scroll ---

struct ScrollData {
    qmMoveRequest *move = nullptr;
    int moved = 0; // frames ran since the move started
};

void scroll_drop(ScrollData *s) {
    if (!s->move) return;
    if (s->move->free) s->move->free(s->move);
    qmos_free(s->move);
    s->move = nullptr;
}

// The move from outside to the effect's place (back out when hiding); 0 or the move engine's error.
int scroll_start(qmEffect *e, ScrollData *s) {
    scroll_drop(s);
    s->moved = 0;
    auto *r = static_cast<qmMoveRequest *>(qmos_alloc(sizeof(qmMoveRequest), 1));
    if (!r) return ERR_MEM;
    s->move = r;
    static constexpr int outside[8][2] = {
        {POS_LEFTOUT, 0},
        {POS_RIGHTOUT, 0},
        {0, POS_TOPOUT},
        {0, POS_BOTTOMOUT},
        {POS_RIGHTOUT, POS_TOPOUT},
        {POS_RIGHTOUT, POS_BOTTOMOUT},
        {POS_LEFTOUT, POS_BOTTOMOUT},
        {POS_LEFTOUT, POS_TOPOUT},
    };
    const int *o = outside[std::clamp(e->type - 47, 0, 7)];
    // the layer's own place: the picture place it was given, or a cut layer's place on the shown images
    const bool given = e->layer && !e->cropped;
    const int64_t px = given ? e->layerx : e->x, py = given ? e->layery : e->y;
    int64_t ox = o[0] ? o[0] : px, oy = o[1] ? o[1] : py;
    r->L = e->state;
    r->driven = 1;
    r->width = e->width, r->height = e->height, r->depth = e->depth;
    if (e->layer) {
        r->type = OBJ_LAYER;
        r->id = e->id;
        if (e->cropped) {
            // a cut layer's shown place carries the cut's offset, which its given place does not: it
            // is placed directly, from outside places of its cut size
            // against the shown images, where a direct place lies
            const qmDisplayGeometry g = display_geometry(current_display);
            r->picture_relative = 1;
            if (o[0]) ox = resolve_x(o[0], e->width, g.shown_width, 0);
            if (o[1]) oy = resolve_y(o[1], e->height, g.shown_height, 0);
        }
    } else {
        r->type = MOVE_IMAGESET;
        r->images = {e->bitmap, e->mask, e->alpha, e->chunky};
        r->palette = e->palette;
        r->pen = e->chunky ? e->pen : -1;
    }
    if (e->reverse)
        r->x = px, r->y = py, r->end_x = ox, r->end_y = oy;
    else
        r->x = ox, r->y = oy, r->end_x = px, r->end_y = py;
    r->fx = e->parameter;
    // the effect's own images take any speed; a layer moves by the same rule
    r->speed = e->givenspeed >= -3 && e->givenspeed <= -1 ? e->givenspeed : std::max(e->givenspeed, 0);
    if (r->speed < 1 && r->speed > -1) r->speed = -1;
    // a speed longer than the way is cut to the way by the move engine, which resolves the way with the
    // layer's size on the picture
    displayarrayinfo *d = current_display;
    if (e->kind == FXK_BGPIC && d && d->layers_on) r->extra_bits = 0x40;
    return move_object_start(r);
}

} // namespace

int fx_scroll_step(qmEffect *e, int *finished) {
    auto *s = static_cast<ScrollData *>(e->priv);
    if (!finished) {
        void *mem = qmos_alloc(sizeof(ScrollData), 1);
        if (!mem) return ERR_MEM;
        e->priv = s = new (mem) ScrollData;
        fx_make_visible(e);
        if (e->parameter < MOVEFX_NONE || e->parameter > UPPERCURVE) e->parameter = MOVEFX_NONE;
        if (int err = scroll_start(e, s)) return err;
        // the frames of the move, counted on a copy (the path is only read)
        qmMoveRequest probe = *s->move;
        int count = 0;
        for (int done = 0; !done && count < INT32_MAX; ++count)
            move_advance(&probe, &done);
        e->steps = std::max(count, 1);
        e->speed = int(std::clamp<int64_t>(s->move->unit, 1, INT32_MAX));
        return 0;
    }
    if (e->bgpicemu) {
        // the emulated picture is composed at its own size
        const int w = e->width, h = e->height;
        e->width = e->emuwidth, e->height = e->emuheight;
        fx_redraw_behind(e, 2);
        e->width = w, e->height = h;
    }
    // a replay from the first frame starts the move again
    if (e->stepno == 0 && s->moved)
        if (int err = scroll_start(e, s)) return err;
    if (!s->move || !s->move->step) return ERR_INTERNAL;
    const int err = s->move->step(s->move, finished);
    s->moved++;
    fx_step_flush(e);
    return err;
}

void fx_scroll_follow(qmEffect *e, qmLayer *to) {
    e->layer = to;
    e->id = {layer_index_of(to), nullptr};
    auto *s = static_cast<ScrollData *>(e->priv);
    if (s && s->move) s->move->layer = to, s->move->layer_position = e->id.id, s->move->id = e->id;
}

void fx_scroll_release(qmEffect *e, int) {
    auto *s = static_cast<ScrollData *>(e->priv);
    if (!e->failed && e->layer) {
        // shown where it is put, also after a move of a single frame, whose damage the effect's end
        // leaves unshown
        const int flags = e->cropped ? LAYERPOS_DIRECT : 0;
        layer_set_position(e->state, e->layer, nullptr, e->layerx, e->layery, flags, nullptr);
    }
    scroll_drop(s);
    s->~ScrollData();
}

namespace {

// --- roll and wallpaper ---

struct RollData {
    qmBitmap *curl = nullptr, *curl_pens = nullptr; // the curl image
    qmBitmap *work = nullptr, *work_pens = nullptr; // display mode: frames composed here
    qmBitmap *curl_mask = nullptr, *curl_alpha = nullptr;
    double *table = nullptr;
    bool falling = false; // the table's source lines never rise: the kernel may count without walking
    int length = 0;       // L
    int size = 0;         // S: rows or columns of the area
    bool columns = false;
    int step = 1;
    int position = 0;         // P
    int prev_start = 0;       // first curl line of the previous frame
    int last_flat = 0;        // first line not yet drawn flat
    int first = 0, drawn = 0; // the curl the kernel wrote last
};

constexpr int NO_CURL = -100000;

bool roll_hiding(const qmEffect *e) {
    return e->realtime && e->reverse;
}

int roll_speed(int speed) {
    switch (speed) {
    case -1: return 2;
    case -2: return 5;
    case -3: return 1;
    default: return speed < 5 ? 1 : std::min(speed / 5, 8);
    }
}

// The image of lines [a, b) of the area.
void roll_lines_rect(const RollData *r, const qmEffect *e, int a, int b, int *x, int *y, int *w, int *h) {
    a = std::max(a, 0), b = std::min(b, r->size);
    if (r->columns)
        *x = a, *y = 0, *w = b - a, *h = e->height;
    else
        *x = 0, *y = a, *w = e->width, *h = b - a;
}

bool has_transparency(const qmEffect *e) {
    return e->mask || e->alpha || (e->chunky && e->pen >= 0);
}

// Layer flag 8 of this family.
int roll_noshow(const qmEffect *e) {
    return (e->norefresh || e->layerstyled || e->fxblit || e->phase == 2) ? FXB_NOSHOW : 0;
}

// Lines [a, b) of the new image drawn flat.
void roll_draw_new(qmEffect *e, RollData *r, int a, int b, int layer_flags) {
    int x, y, w, h;
    roll_lines_rect(r, e, a, b, &x, &y, &w, &h);
    if (w <= 0 || h <= 0) return;
    if (e->realtime) {
        fx_layer_blit(e, x, y, x, y, w, h, layer_flags | roll_noshow(e));
    } else if (!has_transparency(e)) {
        fx_draw_new(e, x, y, w, h);
    } else {
        const qmFxPicture img = fx_new_picture(e);
        fx_masked_area_piece(e, &img, x, y, w, h, r->work, r->work_pens, e->drawflags,
                             layer_flags | roll_noshow(e));
    }
}

// Lines [a, b) made transparent in the layer (fewer than one line: nothing).
void roll_erase(qmEffect *e, RollData *r, int a, int b) {
    int x, y, w, h;
    roll_lines_rect(r, e, a, b, &x, &y, &w, &h);
    if (w <= 0 || h <= 0) return;
    fx_layer_blit(e, x, y, x, y, w, h, FXB_ERASE | roll_noshow(e));
}

// The curl at the current position into the curl image where it can be seen; r->first and r->drawn
// say which lines the curl takes, seen or not.
void roll_render_curl(qmEffect *e, RollData *r) {
    r->drawn = 0, r->first = NO_CURL;
    qmStripJob job = {};
    qmBitmapLock src = {}, dst = {};
    void *src_pens = nullptr, *dst_pens = nullptr;
    uint8_t *base = nullptr;
    int bpr = 0;
    bool ok = true;
    if (e->bitmap) {
        ok = lock_bitmap(e->bitmap, LOCK_READONLY, &src) != 0;
        job.src = src.base, job.src_ppr = src.pixels_per_row, job.src_bytes_per_pixel = src.bytes_per_pixel;
    } else if ((src_pens = lock_plane(e->chunky, &base, &bpr, 0))) {
        job.src = base, job.src_ppr = bpr, job.src_bytes_per_pixel = 1;
    } else {
        ok = false;
    }
    if (ok && r->curl) {
        ok = lock_bitmap(r->curl, 0, &dst) != 0;
        job.dst = dst.base, job.dst_ppr = dst.pixels_per_row, job.dst_bytes_per_pixel = dst.bytes_per_pixel;
        job.format = dst.pixfmt;
    } else if (ok && (dst_pens = lock_plane(r->curl_pens, &base, &bpr, 1))) {
        job.dst = base, job.dst_ppr = bpr, job.dst_bytes_per_pixel = 1, job.format = 14;
    } else {
        ok = false;
    }
    void *sm = nullptr, *dm = nullptr, *sa = nullptr, *da = nullptr;
    uint8_t *p = nullptr;
    int pb = 0;
    if (ok && e->mask && r->curl_mask) {
        if ((sm = lock_plane(e->mask, &p, &pb, 0))) job.src_mask = p, job.src_mask_bpr = pb;
        if ((dm = lock_plane(r->curl_mask, &p, &pb, 1))) job.dst_mask = p, job.dst_mask_bpr = pb;
        ok = sm && dm;
    } else if (ok && r->curl_mask) {
        if ((dm = lock_plane(r->curl_mask, &p, &pb, 1))) job.dst_mask = p, job.dst_mask_bpr = pb;
        ok = dm != nullptr;
    }
    if (ok && e->alpha && r->curl_alpha) {
        if ((sa = lock_plane(e->alpha, &p, &pb, 0))) job.src_alpha = p, job.src_alpha_bpr = pb;
        if ((da = lock_plane(r->curl_alpha, &p, &pb, 1))) job.dst_alpha = p, job.dst_alpha_bpr = pb;
        ok = sa && da;
    }
    if (ok) {
        job.angles = r->table;
        job.count = r->length;
        job.position = r->position;
        job.width = e->width, job.height = e->height;
        job.vertical = r->columns;
        job.transparent_pen = e->chunky ? e->pen : -1;
        // the curl image is only ever drawn where the area can be seen: the lines beyond that are
        // counted but not mapped, which keeps a huge area's frame as cheap as the display it lands on
        job.windowed = 1, job.sources_fall = r->falling;
        fx_visible_area(e, &job.window_x, &job.window_y, &job.window_width, &job.window_height);
        roll_lines(&job);
        r->drawn = job.lines_drawn, r->first = job.first_line;
    }
    for (void *t : {sm, dm, sa, da})
        if (t) unlock_plane(t);
    if (src.token) unlock_bitmap(&src);
    if (dst.token) unlock_bitmap(&dst);
    if (src_pens) unlock_plane(src_pens);
    if (dst_pens) unlock_plane(dst_pens);
}

// The curl's lines drawn from the curl image.
void roll_draw_curl(qmEffect *e, RollData *r) {
    if (r->drawn <= 0) return;
    int x, y, w, h;
    roll_lines_rect(r, e, r->first, r->first + r->drawn, &x, &y, &w, &h);
    if (w <= 0 || h <= 0) return;
    const qmFxPicture curl = {r->curl,    r->curl_pens, r->curl_mask, r->curl_alpha,
                              e->palette, -1,           e->width,     e->height};
    fx_masked_area_piece(e, &curl, x, y, w, h, r->work, r->work_pens, e->drawflags, roll_noshow(e));
}

// The area back to the old picture (display) or transparent (layer), before a jump.
void roll_reset_area(qmEffect *e, RollData *r) {
    if (e->resetup) return;
    if (e->realtime) {
        fx_layer_blit(e, 0, 0, 0, 0, e->width, e->height, FXB_ERASE | FXB_NOSHOW);
    } else {
        fx_masked_old_picture(e, r->work, r->work_pens);
    }
}

int roll_setup(qmEffect *e) {
    void *mem = qmos_alloc(sizeof(RollData), 1);
    if (!mem) return ERR_MEM;
    auto *r = new (mem) RollData;
    e->priv = r;
    const int W = e->width, H = e->height;
    r->columns = e->type == 85 || e->type == 87;
    r->size = r->columns ? W : H;
    r->length = std::max(e->type >= 86 ? r->size / 2 : r->size / 12, 20);
    r->step = e->speed = roll_speed(e->speed);
    const bool pens = !e->bitmap;
    if (int err = alloc_chunky_or_bitmap(W, H, pens, &r->curl, &r->curl_pens)) return err;
    if (!e->realtime)
        if (int err = alloc_chunky_or_bitmap(W, H, pens, &r->work, &r->work_pens)) return err;
    if (e->mask || (e->chunky && e->pen >= 0)) {
        r->curl_mask = alloc_mask(nullptr, W, H, 1, nullptr, 0);
        if (!r->curl_mask) return ERR_ALLOCMASK;
    }
    if (e->alpha) {
        r->curl_alpha = alloc_alpha(W, H, 1, nullptr, 0);
        if (!r->curl_alpha) return ERR_ALLOCALPHA;
    }
    r->table = static_cast<double *>(qmos_alloc(int(sizeof(double)) * r->length, 0));
    if (!r->table) return ERR_MEM;
    for (int i = 0; i < r->length; ++i)
        r->table[i] = std::asin(1.0 - double(i) * 2.0 / r->length) + M_PI / 2;
    r->falling = roll_sources_fall(r->table, r->length);
    if (roll_hiding(e))
        r->position = r->size, r->prev_start = r->size - 1;
    else
        r->position = 0, r->prev_start = NO_CURL;
    r->last_flat = 0;
    e->steps = fx_step_count(r->size, r->step, 1);
    return 0;
}

// A shown roll: one frame, or in phase 2 the state after stepno frames.
bool roll_show(qmEffect *e, RollData *r) {
    const bool jump = e->phase == 2;
    if (jump) {
        roll_reset_area(e, r);
        r->position = int(std::min<int64_t>(int64_t(r->step) * e->stepno, INT32_MAX));
        r->prev_start = NO_CURL, r->last_flat = 0;
        if (e->stepno <= 0) return false;
    } else {
        r->position = int(std::min<int64_t>(int64_t(r->position) + r->step, INT32_MAX));
    }
    if (r->position >= r->size) {
        const int from = jump ? 0 : r->last_flat;
        const qmFxPicture img = fx_new_picture(e);
        int x, y, w, h;
        roll_lines_rect(r, e, from, r->size, &x, &y, &w, &h);
        if (w > 0 && h > 0)
            fx_masked_area_piece(e, &img, x, y, w, h, r->work, r->work_pens, e->drawflags,
                                 FXB_NOSECOND | roll_noshow(e));
        return true;
    }
    roll_render_curl(e, r);
    if (r->drawn > 0) {
        roll_draw_new(e, r, jump ? 0 : r->last_flat, r->first, 0);
    } else {
        roll_draw_new(e, r, r->last_flat, r->position, 0);
        r->last_flat = r->position;
    }
    roll_draw_curl(e, r);
    if (r->drawn > 0) r->prev_start = r->last_flat = r->first;
    return false;
}

// A hidden roll: the curl rolls the layer up from its far edge.
bool roll_hide(qmEffect *e, RollData *r) {
    const bool jump = e->phase == 2;
    if (jump) {
        r->position = int(std::max<int64_t>(int64_t(r->size) - int64_t(r->step) * e->stepno, INT32_MIN));
        r->prev_start = r->size - 1;
        if (e->stepno <= 0) {
            roll_draw_new(e, r, 0, r->size, 0);
            r->position = r->size;
            return false;
        }
    } else {
        r->position -= r->step;
    }
    if (r->position < 1) {
        const int noshow = (e->fxblit || e->norefresh || jump) ? FXB_NOSHOW : 0;
        fx_layer_blit(e, 0, 0, 0, 0, e->width, e->height, FXB_ERASE | noshow);
        return true;
    }
    roll_render_curl(e, r);
    const int first = r->drawn > 0 ? r->first : r->position + 1;
    const int end = r->drawn > 0 ? r->first + r->drawn : r->position + 1;
    if (jump) roll_draw_new(e, r, 0, first, 0);
    roll_draw_curl(e, r);
    if (jump)
        roll_erase(e, r, end, r->size);
    else
        roll_erase(e, r, end, end + (r->prev_start + r->step - first));
    r->prev_start = first;
    return false;
}

} // namespace

int fx_roll_step(qmEffect *e, int *finished) {
    auto *r = static_cast<RollData *>(e->priv);
    if (!finished) return roll_setup(e);
    const bool last = roll_hiding(e) ? roll_hide(e, r) : roll_show(e, r);
    if (e->phase == 2) return 0;
    if (last) *finished = 1;
    fx_step_flush(e);
    return 0;
}

void fx_roll_release(qmEffect *e, int) {
    auto *r = static_cast<RollData *>(e->priv);
    free_image_parts(&r->curl, &r->curl_mask, &r->curl_alpha, &r->curl_pens, nullptr);
    free_image_parts(&r->work, nullptr, nullptr, &r->work_pens, nullptr);
    qmos_free(r->table);
    r->table = nullptr;
    r->~RollData();
}
