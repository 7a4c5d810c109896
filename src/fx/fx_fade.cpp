// Crossfade, fade, blend and dissolve: effects that change the whole area at once. On a display each
// frame is composed off screen and drawn at the effect position; on a layer the layer's own pixels,
// alpha channel, mask, palette or transparency level change and the layer is shown again.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/errcodes.h"
#include "fx/fx_masked.h"
#include "fx/fx_pieces.h"
#include "fx/fx_water.h"
#include "fx/transition.h"
#include "gfx/bitmap_locks.h"
#include "gfx/blend.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "gfx/transition_kernels.h"
#include "layers/layers.h"
#include "os/qmos.h"

using gfxb::PlaneLock;

namespace {

// The level after n steps of s, or one more step of s, held to 0..limit.
int next_level(const qmEffect *e, int current, int s, int limit) {
    const int64_t v = e->phase == 2 ? int64_t(s) * e->stepno : int64_t(current) + s;
    return int(std::clamp<int64_t>(v, 0, limit));
}

// The new image into a bitmap of the area's size (palette pixels through their palette).
void copy_new_pixels(qmEffect *e, qmBitmap *to) {
    if (e->bitmap)
        blit_rect_copy(e->bitmap, nullptr, 0, 0, to, nullptr, 0, 0, e->width, e->height);
    else if (e->chunky && e->palette)
        blit_chunky_to_bitmap(e->chunky, 0, 0, to, 0, 0, e->width, e->height, e->palette, -1, nullptr);
}

void copy_old_pixels(qmEffect *e, qmBitmap *to) {
    const uint32_t *palette = e->oldpalette ? e->oldpalette : e->palette;
    if (e->oldbitmap)
        blit_rect_copy(e->oldbitmap, nullptr, 0, 0, to, nullptr, 0, 0, e->width, e->height);
    else if (e->oldchunky && palette)
        blit_chunky_to_bitmap(e->oldchunky, 0, 0, to, 0, 0, e->width, e->height, palette, -1, nullptr);
}

// --- crossfade ---

struct CrossPriv {
    qmBitmap *mix;     // display mode: the frame
    qmBitmap *opacity; // RGB layers: the new image's opacity
    int level;
    FxSavedTransparency transparency;
};

void cross_release(qmEffect *e, int) {
    auto *p = static_cast<CrossPriv *>(e->priv);
    if (p->mix) free_bitmap(p->mix);
    if (p->opacity) free_alpha(p->opacity);
    p->mix = p->opacity = nullptr;
    fx_restore_transparency(e, &p->transparency);
}

int cross_setup(qmEffect *e) {
    auto *p = fx_private_setup<CrossPriv>(e);
    if (!p) return ERR_MEM;
    const int s = e->speed <= 0 ? 10 : std::min(e->speed, 120);
    e->speed = s;
    e->steps = fx_step_count(255, s, 1);
    // The path through the display adapter's video memory needs alpha-capable video images (kind 0x2
    // of qmos_video_bitmap_caps), which the OS layer grants no adapter: every frame is composed here.
    const int W = e->width, H = e->height;
    if (!e->realtime) return (p->mix = alloc_bitmap(W, H, 0, nullptr)) ? 0 : ERR_BITMAP;
    qmImageSet *t = fx_work_images(e);
    if (e->chunky) {
        if (!e->reverse) {
            fx_layer_blit(e, 0, 0, 0, 0, W, H, FXB_NOSHOW | FXB_NOSECOND);
            fx_set_transparency(e, &p->transparency, 255);
        }
        return 0;
    }
    if (!(p->opacity = fx_opacity_copy(e))) return ERR_ALLOCALPHA;
    if (t && t->bitmap && !e->reverse) copy_new_pixels(e, t->bitmap);
    return 0;
}

int cross_step(qmEffect *e, int *finished) {
    if (!finished) return cross_setup(e);
    auto *p = static_cast<CrossPriv *>(e->priv);
    const bool seek = e->phase == 2;
    if (seek && !e->realtime) return 0;
    p->level = next_level(e, p->level, e->speed, 255);
    int L = p->level;
    if (L > 254) L = p->level = 255, *finished = 1;
    const int v = e->reverse ? 255 - L : L;
    e->blend = v;
    if (qmImageSet *t = fx_work_images(e)) {
        if (seek) {
            // the layer takes the new image again: it may have other pixels than at the set-up
            if (e->chunky) {
                fx_layer_blit(e, 0, 0, 0, 0, e->width, e->height, FXB_NOSHOW | FXB_NOSECOND);
            } else {
                if (p->opacity) free_alpha(p->opacity);
                if (!(p->opacity = fx_opacity_copy(e))) return ERR_ALLOCALPHA;
                if (t->bitmap) copy_new_pixels(e, t->bitmap);
            }
        }
        if (e->chunky)
            fx_set_transparency(e, &p->transparency, 255 - v);
        else if (t->alpha && p->opacity)
            scale_alpha_plane(p->opacity, t->alpha, e->height, v);
        fx_show_work(e);
    } else {
        copy_new_pixels(e, p->mix);
        // the old image over the new one, its weight falling with the level
        if (L < 255)
            blend_image_onto(p->mix, nullptr, nullptr, 0, e->oldbitmap, nullptr, nullptr,
                             e->oldbitmap ? nullptr : e->oldchunky,
                             e->oldpalette ? e->oldpalette : e->palette, -1, 0, 0, 0, 0, e->width, e->height,
                             255 - L, 1, 0);
        fx_draw_frame(e, p->mix, nullptr, nullptr, nullptr, nullptr, -1);
    }
    if (!seek) fx_step_flush(e);
    return 0;
}

// --- fade and blend ---

struct FadePriv {
    qmBitmap *work, *mix;  // display mode
    qmBitmap *penmask;     // the new image's palette pixels other than its transparent pen
    qmBitmap *opacity;     // RGB layers: the new image's opacity
    uint32_t palette[256]; // palette layers: their palette as it was
    int level;
    int switched; // the source is the new image
    int filled;   // the layer holds the colour (transparency state)
    uint32_t colour;
    int colourpen;
    FxSavedTransparency transparency;
};

bool is_fade(const qmEffect *e) {
    return e->type == 116;
}

void fade_release(qmEffect *e, int) {
    auto *p = static_cast<FadePriv *>(e->priv);
    free_image_parts(&p->work, &p->penmask, &p->opacity, nullptr, nullptr);
    if (p->mix) free_bitmap(p->mix);
    p->mix = nullptr;
    fx_restore_transparency(e, &p->transparency);
}

// The colour weight of level lv: rising to 255, then falling back to 0.
int fade_weight(int lv) {
    if (lv > 510) return 0;
    return lv < 256 ? lv : 255 - lv % 256;
}

uint32_t *layer_palette(qmEffect *e) {
    return e->layer && e->layer->shown_state ? e->layer->shown_state->transformed_palette : nullptr;
}

// The layer all in the colour inside the new image's shape.
void fade_fill(qmEffect *e, FadePriv *p) {
    qmImageSet *t = fx_work_images(e);
    if (!t) return;
    const int W = e->width, H = e->height;
    if (t->bitmap) {
        fill_bitmap_rect(t->bitmap, 0, 0, W, H, p->colour);
    } else if (t->chunky) {
        if (uint32_t *pal = layer_palette(e)) pal[p->colourpen] = p->colour;
        fill_plane_rect(t->chunky, 0, 0, W, H, e->pen >= 0 ? e->pen : 0);
        PlaneLock src(e->chunky, 0), dst(t->chunky, 1);
        if (src.ok() && dst.ok())
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++)
                    if (src.base[int64_t(y) * src.bpr + x] != e->pen || e->pen < 0)
                        dst.base[int64_t(y) * dst.bpr + x] = uint8_t(p->colourpen);
    }
    p->filled = 1;
}

int fade_setup(qmEffect *e) {
    auto *p = fx_private_setup<FadePriv>(e);
    if (!p) return ERR_MEM;
    const int s = e->speed <= 0 ? 10 : std::min(e->speed, 255);
    e->speed = s;
    p->level = s;
    e->steps = fx_step_count(511 - s, s, 0);
    p->colour = e->parameter == -1 ? uint32_t(rand() % 0x1000000) : uint32_t(e->parameter) & 0xFFFFFF;
    p->colourpen = e->pen == 0 ? 1 : 0;
    const int W = e->width, H = e->height;
    if (e->chunky && e->pen >= 0) {
        if (!(p->penmask = alloc_mask(nullptr, W, H, 1, nullptr, 0))) return ERR_ALLOCMASK;
        mask_from_pen(e->pen, e->chunky, p->penmask, W, H, 1);
    }
    if (!e->realtime) {
        if (!(p->work = alloc_bitmap(W, H, 0, nullptr)) || !(p->mix = alloc_bitmap(W, H, 0, nullptr)))
            return ERR_BITMAP;
        return 0;
    }
    if (e->chunky) {
        if (const uint32_t *pal = layer_palette(e)) std::memcpy(p->palette, pal, sizeof p->palette);
    } else if (!(p->opacity = fx_opacity_copy(e))) {
        return ERR_ALLOCALPHA;
    }
    if (is_fade(e) && !e->reverse) {
        fade_fill(e, p);
        if (e->chunky) fx_set_transparency(e, &p->transparency, 255);
    }
    return 0;
}

// One frame on the layer: the colour fading in or out over the picture behind (transparency state),
// or the new image mixed with the colour (mix state).
void fade_layer(qmEffect *e, FadePriv *p, int lv, int d) {
    qmImageSet *t = fx_work_images(e);
    if (!t) return;
    const int W = e->width, H = e->height;
    const bool through = (is_fade(e) && !e->reverse && lv < 256) || (e->reverse && lv > 256);
    if (through) {
        if (!p->filled) fade_fill(e, p);
        if (e->chunky)
            fx_set_transparency(e, &p->transparency, 255 - d);
        else if (t->alpha && p->opacity)
            scale_alpha_plane(p->opacity, t->alpha, H, d);
        e->blend = d;
    } else {
        p->filled = 0;
        if (e->chunky) {
            fx_layer_blit(e, 0, 0, 0, 0, W, H, FXB_NOSHOW | FXB_NOSECOND);
            if (uint32_t *pal = layer_palette(e))
                for (int i = 0; i < 256; i++) {
                    uint32_t c = 0;
                    for (int shift : {16, 8, 0}) {
                        const int a = int(p->palette[i] >> shift & 255), b = int(p->colour >> shift & 255);
                        c |= uint32_t(a + ((b - a) * d >> 8)) << shift;
                    }
                    pal[i] = (p->palette[i] & 0xFF000000u) | c;
                }
            if (is_fade(e)) fx_set_transparency(e, &p->transparency, 0);
        } else if (t->bitmap) {
            copy_new_pixels(e, t->bitmap);
            if (d > 0) blend_color_rect(t->bitmap, 0, 0, W, H, p->colour, d);
            if (t->alpha && p->opacity) blit_plane(p->opacity, 0, 0, t->alpha, 0, 0, W, H, 0, 0);
        }
        e->blend = 255;
    }
    fx_show_work(e);
}

// One frame on the display: the source mixed with the colour, drawn over the old image inside the
// new image's shape.
void fade_display(qmEffect *e, FadePriv *p, int d) {
    const bool old_source = is_fade(e) && !p->switched;
    if (old_source)
        copy_old_pixels(e, p->mix);
    else
        copy_new_pixels(e, p->mix);
    if (d > 0) blend_color_rect(p->mix, 0, 0, e->width, e->height, p->colour, d);
    copy_old_pixels(e, p->work);
    qmBitmap *mask = p->penmask ? p->penmask : e->mask;
    if (e->alpha && !mask)
        blit_bitmap_alpha(p->mix, 0, 0, p->work, 0, 0, e->width, e->height, e->alpha);
    else if (mask)
        blit_bitmap_masked(p->mix, 0, 0, p->work, 0, 0, e->width, e->height, mask);
    else
        blit_rect_copy(p->mix, nullptr, 0, 0, p->work, nullptr, 0, 0, e->width, e->height);
    fx_draw_frame(e, p->work, nullptr, nullptr, nullptr, nullptr, -1);
}

int fade_step(qmEffect *e, int *finished) {
    if (!finished) return fade_setup(e);
    auto *p = static_cast<FadePriv *>(e->priv);
    const bool seek = e->phase == 2;
    if (seek && !e->realtime) return 0;
    const int s = e->speed;
    int lv = seek ? int(std::min<int64_t>(int64_t(s) * e->stepno, 511)) : p->level;
    if (lv > 510) lv = 511, *finished = 1;
    const int d = fade_weight(lv);
    if (e->realtime)
        fade_layer(e, p, lv, d);
    else
        fade_display(e, p, d);
    p->level = int(std::min<int64_t>(int64_t(lv) + s, 511));
    if (p->level >= 256) p->switched = 1;
    if (!seek) fx_step_flush(e);
    return 0;
}

// --- dissolve ---

struct DissolvePriv {
    qmBitmap *work, *workplane; // display mode: the frame over the old image
    qmBitmap *effectmask;       // display mode: the pixels turned on so far
    qmBitmap *penmask;          // the new image's palette pixels other than its transparent pen
    uint8_t *noise;             // one random byte 0..254 per pixel, in row order
    int level;
};

void dissolve_release(qmEffect *e, int) {
    auto *p = static_cast<DissolvePriv *>(e->priv);
    free_image_parts(&p->work, &p->effectmask, nullptr, &p->workplane, nullptr);
    if (p->penmask) free_mask(p->penmask);
    p->penmask = nullptr;
    std::free(p->noise);
    p->noise = nullptr;
}

int dissolve_setup(qmEffect *e) {
    auto *p = fx_private_setup<DissolvePriv>(e);
    if (!p) return ERR_MEM;
    const int s = e->speed == -1 ? 4 : e->speed == -2 ? 8 : e->speed == -3 ? 2 : std::clamp(e->speed, 1, 8);
    e->speed = s;
    e->steps = fx_step_count(256, s, 1);
    const int W = e->width, H = e->height;
    // W x H bytes, sized in 64 bits
    const int64_t count = int64_t(W) * H;
    p->noise = static_cast<uint8_t *>(std::malloc(size_t(std::max<int64_t>(count, 1))));
    if (!p->noise) return ERR_MEM;
    for (int64_t i = 0; i < count; i++)
        p->noise[i] = uint8_t(rand() % 255);
    if (e->chunky && e->pen >= 0 && !e->mask) {
        // a transparent pen stays transparent: its pixels never turn on
        if (!(p->penmask = alloc_mask(nullptr, W, H, 1, nullptr, 0))) return ERR_ALLOCMASK;
        mask_from_pen(e->pen, e->chunky, p->penmask, W, H, 1);
    }
    if (qmImageSet *t = fx_work_images(e)) {
        if (!e->reverse) blit_rect_copy(e->bitmap, e->chunky, 0, 0, t->bitmap, t->chunky, 0, 0, W, H);
        return 0;
    }
    if (e->realtime) return 0;
    const bool pens = !e->oldbitmap && e->oldchunky;
    if (int err = alloc_chunky_or_bitmap(W, H, pens, &p->work, &p->workplane)) return err;
    if (!(p->effectmask = alloc_mask(nullptr, W, H, 1, nullptr, 0))) return ERR_ALLOCMASK;
    return 0;
}

// The layer's transparency as the new image has it.
void dissolve_restore(qmEffect *e, DissolvePriv *p, qmImageSet *t) {
    const int W = e->width, H = e->height;
    if (t->alpha && e->alpha)
        blit_plane(e->alpha, 0, 0, t->alpha, 0, 0, W, H, 0, 0);
    else if (t->alpha)
        fill_plane_rect(t->alpha, 0, 0, W, H, 255);
    else if (t->mask && (e->mask || p->penmask))
        blit_mask(e->mask ? e->mask : p->penmask, 0, 0, t->mask, 0, 0, W, H, MASKVANILLACOPY, nullptr, 0);
    else if (t->mask)
        fill_mask_rect(t->mask, 0, 0, W, H, MASKVISIBLE);
}

void run_dissolve(qmEffect *e, DissolvePriv *p, qmBitmap *source, qmBitmap *target, bool eight_bit, int m) {
    PlaneLock s(source, 0), t(target, 1);
    if (!t.ok() || (source && !s.ok())) return;
    qmDissolveJob j = {};
    j.src = s.base, j.src_bpr = s.bpr, j.dst = t.base, j.dst_bpr = t.bpr;
    j.width = e->width, j.height = e->height, j.noise = p->noise, j.eight_bit = eight_bit;
    j.invert = e->realtime && e->reverse;
    dissolve_mask(&j, m);
}

int dissolve_step(qmEffect *e, int *finished) {
    if (!finished) return dissolve_setup(e);
    auto *p = static_cast<DissolvePriv *>(e->priv);
    const bool seek = e->phase == 2;
    if (seek && !e->realtime) return 0;
    p->level = next_level(e, p->level, e->speed, 256);
    const int m = p->level, W = e->width, H = e->height;
    qmImageSet *t = fx_work_images(e);
    if (seek && t) {
        blit_rect_copy(e->bitmap, e->chunky, 0, 0, t->bitmap, t->chunky, 0, 0, W, H);
        if (e->reverse) dissolve_restore(e, p, t);
    }
    qmFxPicture image = fx_new_picture(e);
    if (p->penmask) image.mask = p->penmask;
    if (m >= 256) {
        *finished = 1;
        if (t && e->reverse)
            fx_layer_blit(e, 0, 0, 0, 0, W, H, FXB_ERASE | FXB_NOSHOW);
        else if (t)
            dissolve_restore(e, p, t);
        else if (!e->realtime)
            fx_masked_piece(e, &image, 0, 0, e->x, e->y, W, H, p->work, p->workplane, e->drawflags, 0);
    } else if (t) {
        if (t->alpha && e->alpha)
            run_dissolve(e, p, e->alpha, t->alpha, true, m);
        else if (t->mask)
            run_dissolve(e, p, e->mask ? e->mask : p->penmask, t->mask, false, m);
    } else if (!e->realtime) {
        run_dissolve(e, p, image.mask, p->effectmask, false, m);
        image.mask = p->effectmask;
        fx_masked_piece(e, &image, 0, 0, e->x, e->y, W, H, p->work, p->workplane, e->drawflags, 0);
    }
    if (t) fx_show_work(e);
    if (!seek) fx_step_flush(e);
    return 0;
}

} // namespace

int fx_crossfade_step(qmEffect *effect, int *finished) {
    return cross_step(effect, finished);
}
void fx_crossfade_release(qmEffect *effect, int final) {
    cross_release(effect, final);
}
int fx_fade_step(qmEffect *effect, int *finished) {
    return fade_step(effect, finished);
}
void fx_fade_release(qmEffect *effect, int final) {
    fade_release(effect, final);
}
int fx_dissolve_step(qmEffect *effect, int *finished) {
    return dissolve_step(effect, finished);
}
void fx_dissolve_release(qmEffect *effect, int final) {
    dissolve_release(effect, final);
}
