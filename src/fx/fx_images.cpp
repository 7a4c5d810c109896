// The new image and the old picture as the output needs them: pens of a palette display's palette for
// an RGB or differently paletted image, the part that a part or video layer shows, and a TEXTOUT layer
// cut to its opaque bounds, with what the layer lends the effect given back at the end.
#include <algorithm>
#include <cstring>

#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "fx/fx_internal.h"
#include "fx/fx_masked.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "imageops/imageops.h"
#include "layers/composite.h"
#include "layers/layer_state.h"
#include "layers/layers.h"
#include "os/qmos.h"

namespace {

bool is_part_layer(int type) {
    return type == OBJ_BRUSHPART || type == OBJ_BGPICPART || type == OBJ_VIDEO;
}

int palette_count(int depth) {
    return 1 << (depth >= 1 && depth <= 8 ? depth : 8);
}

// w x h pens of `palette` (its first `count` entries), the nearest colour for each pixel of the RGB
// bitmap or of the palette pixels; every pixel is mapped, transparency is the caller's.
int pens_of(qmBitmap *rgb, qmBitmap *pens, const uint32_t *src_palette, const uint32_t *palette, int count,
            int w, int h, qmBitmap **out, uint32_t **out_palette) {
    qmQuantizeRequest q = {};
    q.bitmap = rgb, q.pens = rgb ? nullptr : pens, q.src_palette = src_palette, q.src_transparent_pen = -1;
    q.width = w, q.height = h, q.count = count, q.dither = gfx_dither_mode, q.transparent_colour = -1;
    q.palette = palette, q.wanted_pen = -1, q.alpha_threshold = -1;
    q.out_pens = out, q.out_palette = out_palette;
    return quantize_to_palette_bitmap(&q);
}

// A mask of w x h set where the pens are not the transparent pen.
qmBitmap *mask_of_pens(qmBitmap *pens, int pen, int w, int h) {
    qmBitmap *mask = alloc_mask(nullptr, w, h, 1, nullptr, 0);
    if (mask) mask_from_pen(pen, pens, mask, w, h, 1);
    return mask;
}

// The bounds of the pixels that show (mask set, alpha above 0, or not the transparent pen) inside the
// w x h rectangle at px, py of the set; false when the set has no transparency to cut by.
bool opaque_bounds(const qmImageSet &set, int pen, int px, int py, int w, int h, int *bx, int *by, int *bw,
                   int *bh) {
    qmBitmap *plane = set.mask                 ? set.mask
                      : set.alpha              ? set.alpha
                      : set.chunky && pen >= 0 ? set.chunky
                                               : nullptr;
    if (!plane) return false;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(plane, &base, &bpr, 0);
    if (!t) return false;
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int y = 0; y < h; ++y) {
        const uint8_t *row = base + int64_t(py + y) * bpr;
        for (int x = 0; x < w; ++x) {
            const int sx = px + x;
            const bool shows = plane == set.mask    ? (row[sx >> 3] >> (7 - (sx & 7)) & 1) != 0
                               : plane == set.alpha ? row[sx] != 0
                                                    : row[sx] != uint8_t(pen);
            if (!shows) continue;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    }
    unlock_plane(t);
    *bx = x0, *by = y0, *bw = x1 < x0 ? 0 : x1 - x0 + 1, *bh = y1 < y0 ? 0 : y1 - y0 + 1;
    return true;
}

int plane_extent(const qmImageSet &set, bool height) {
    for (qmBitmap *b : {set.bitmap, set.chunky, set.mask, set.alpha})
        if (b) return height ? b->height : b->width;
    return 0;
}

void drop_caches(qmLayerState *s) {
    layer_state_drop_filtered(s);
    layer_state_drop_border(s);
    free_image_parts(nullptr, nullptr, &s->shadow_alpha, &s->shadow_chunky, nullptr);
}

} // namespace

bool fx_palette_display(const displayarrayinfo *d) {
    return d && d->back_pens && !d->back_bitmap;
}

int fx_display_pens(qmEffect *e, displayarrayinfo *d) {
    const qmBGPic *pic = d->bgpic;
    if (!fx_palette_display(d) || !pic || !pic->palette || e->width <= 0 || e->height <= 0) return 0;
    const bool rgb = e->bitmap && !e->chunky;
    if (rgb) {
        if (e->alpha && e->type != 116) return 0; // FADE takes the pens whatever the alpha channel
    } else if (!e->chunky || !e->palette || draw_globals.palette_mode != PALETTEMODE_REMAP ||
               std::memcmp(e->palette, pic->palette, 1024) == 0) {
        return 0;
    }
    qmBitmap *pens = nullptr, *mask = nullptr;
    uint32_t *palette = nullptr;
    if (int err = pens_of(rgb ? e->bitmap : nullptr, e->chunky, e->palette, pic->palette,
                          palette_count(pic->depth), e->width, e->height, &pens, &palette))
        return err;
    // the transparent pen of the old pens means nothing among the new ones: a mask carries it
    if (!rgb && e->pen >= 0 && !e->mask && !e->alpha &&
        !(mask = mask_of_pens(e->chunky, e->pen, e->width, e->height))) {
        free_chunky(pens);
        qmos_free(palette);
        return ERR_ALLOCMASK;
    }
    if (e->ownbitmap && e->bitmap) free_bitmap(e->bitmap);
    if (e->ownchunky && e->chunky) free_chunky(e->chunky);
    if (e->ownpalette) qmos_free(e->palette);
    e->bitmap = nullptr, e->ownbitmap = 0;
    e->chunky = pens, e->ownchunky = 1;
    e->palette = palette, e->ownpalette = 1;
    e->depth = pic->depth;
    e->pen = -1;
    if (mask) e->mask = mask, e->ownmask = 1;
    return 0;
}

int fx_bgpic_old_for_display(qmEffect *e, displayarrayinfo *d) {
    if (e->curchunky && !d->back_pens && e->oldpalette) {
        // the display keeps no palette pixels any more: the old picture in RGB
        qmBitmap *rgb = nullptr;
        if (int err = palette_to_image_set(e->curchunky, 0, 0, e->curchunky->width, e->curchunky->height, -1,
                                           0, e->oldpalette, &rgb, nullptr, nullptr))
            return err;
        free_chunky(e->curchunky);
        e->curchunky = nullptr, e->curbitmap = rgb, e->olddepth = 24;
    } else if (e->curbitmap && !e->curchunky && fx_palette_display(d) && e->palette) {
        // an RGB old picture on what is now a palette display: the new picture's pens
        qmBitmap *pens = nullptr;
        uint32_t *palette = nullptr;
        if (int err = pens_of(e->curbitmap, nullptr, nullptr, e->palette, palette_count(e->depth),
                              e->curbitmap->width, e->curbitmap->height, &pens, &palette))
            return err;
        free_bitmap(e->curbitmap);
        qmos_free(e->oldpalette);
        e->curbitmap = nullptr, e->curchunky = pens, e->oldpalette = palette, e->olddepth = e->depth;
    }
    return 0;
}

int fx_remap_old_chunky(qmEffect *e) {
    const int t = e->type;
    const bool wanted = t == 97 || t == 98 || (t >= 114 && t <= 116) || (t >= 134 && t <= 139);
    if (!wanted || e->kind != FXK_BGPIC || !e->oldchunky || !e->oldpalette || !e->chunky || !e->palette ||
        std::memcmp(e->oldpalette, e->palette, 1024) == 0)
        return 0;
    qmBitmap *pens = nullptr;
    if (int err = pens_of(nullptr, e->oldchunky, e->oldpalette, e->palette, palette_count(e->depth),
                          e->oldchunky->width, e->oldchunky->height, &pens, nullptr))
        return err;
    free_chunky(e->oldchunky);
    e->oldchunky = pens;
    std::memcpy(e->oldpalette, e->palette, 1024);
    e->olddepth = e->depth;
    return 0;
}

int fx_get_layer_images(qmEffect *e) {
    qmLayer *layer = e->layer;
    qmLayerState *s = layer->shown_state;
    qmImageSet set = {};
    const uint32_t *palette = nullptr;
    int depth = 24, pen = -1, w = 0, h = 0;
    if (int err = layer_get_image(e->state, layer, s, -1, LAYERIMAGE_FILTERED | LAYERIMAGE_TRANSFORMED, &set,
                                  &palette, &depth, &pen, &w, &h))
        return err;
    const qmImageSet &f = s->filtered;
    const bool filtered = (f.bitmap || f.chunky || f.alpha || f.mask) && set.bitmap == f.bitmap &&
                          set.mask == f.mask && set.alpha == f.alpha && set.chunky == f.chunky;
    int px = 0, py = 0;
    if (is_part_layer(layer->content_type)) {
        // a part of a larger picture (a video frame may be larger than the part): the shown size from
        // the offsets, which the effect has lent itself while it runs
        w = s->width, h = s->height;
        if (!filtered) {
            px = e->layerprepared ? e->savedoffset[0] : s->part_x;
            py = e->layerprepared ? e->savedoffset[1] : s->part_y;
        }
        w = int(std::min<int64_t>(w, int64_t(plane_extent(set, false)) - px));
        h = int(std::min<int64_t>(h, int64_t(plane_extent(set, true)) - py));
        if (px < 0 || py < 0) return ERR_WRONGUSAGE;
    }
    if (w <= 0 || h <= 0) return ERR_WRONGUSAGE;
    int cx = 0, cy = 0, cw = w, ch = h;
    const bool cut = layer->content_type == OBJ_TEXTOUT && !e->cropped &&
                     opaque_bounds(set, set.chunky ? pen : -1, px, py, w, h, &cx, &cy, &cw, &ch) && cw > 0 &&
                     ch > 0 && (cw != w || ch != h);
    if (!cut) cx = cy = 0, cw = w, ch = h;
    if (px || py || cut) {
        qmImageSet own = {};
        if (int err = copy_image_set(set.bitmap, set.mask, set.alpha, set.chunky, nullptr, px + cx, py + cy,
                                     cw, ch, 0, 0, nullptr, nullptr, &own.bitmap, &own.mask, &own.alpha,
                                     &own.chunky, nullptr))
            return err;
        fx_free_work_images(e);
        set = own;
        e->ownbitmap = set.bitmap != nullptr, e->ownmask = set.mask != nullptr;
        e->ownalpha = set.alpha != nullptr, e->ownchunky = set.chunky != nullptr;
    } else {
        fx_free_work_images(e);
    }
    if (cut) {
        e->cropped = 1, e->forcerealtime = 1;
        e->cropoffset[0] = cx, e->cropoffset[1] = cy;
    }
    e->bitmap = set.bitmap, e->mask = set.mask, e->alpha = set.alpha, e->chunky = set.chunky;
    e->palette = const_cast<uint32_t *>(palette);
    e->pen = set.chunky ? pen : -1;
    e->depth = set.chunky ? depth : 24;
    e->width = cw, e->height = ch;
    return 0;
}

namespace {

// A cut layer stands at the cut's place with the cut's size while the effect runs (once).
void apply_cut(qmEffect *e, qmLayerState *s) {
    if (!e->cropped || e->savedsize[0]) return;
    e->savedsize[0] = s->width, e->savedsize[1] = s->height;
    s->x = layer_coord(int64_t(s->x) + e->cropoffset[0]);
    s->y = layer_coord(int64_t(s->y) + e->cropoffset[1]);
    s->width = e->width, s->height = e->height;
    drop_caches(s);
    e->x = s->x, e->y = s->y;
}

} // namespace

void fx_lend_source(qmEffect *e) {
    qmLayerState *s = e->layer->shown_state;
    if (is_part_layer(e->layer->content_type)) {
        // the work images start at the part's corner
        e->savedoffset[0] = s->part_x, e->savedoffset[1] = s->part_y;
        s->part_x = s->part_y = 0;
    }
    apply_cut(e, s);
}

int fx_show_cut_images(qmEffect *e) {
    if (!e->cropped || e->swapimages) return 0;
    qmLayerState *s = e->layer->shown_state;
    uint32_t *palette = nullptr;
    if (e->chunky && e->palette) {
        if (!(palette = static_cast<uint32_t *>(qmos_alloc(1024, 0)))) return ERR_MEM;
        std::memcpy(palette, e->palette, 1024);
    }
    // the layer shows the cut images in place of its transformed set, and frees them with it
    e->savedset = s->transformed, e->savedpal = s->transformed_palette;
    s->transformed = {e->bitmap, e->mask, e->alpha, e->chunky};
    s->transformed_palette = palette;
    e->ownbitmap = e->ownmask = e->ownalpha = e->ownchunky = 0;
    e->swapimages = 1;
    apply_cut(e, s);
    return 0;
}

void fx_restore_source(qmEffect *e) {
    if (!e->layer || !e->layer->shown_state) return;
    qmLayerState *s = e->layer->shown_state;
    if (e->layerprepared && is_part_layer(e->layer->content_type))
        s->part_x = e->savedoffset[0], s->part_y = e->savedoffset[1];
    if (e->cropped && e->savedsize[0] && !e->croprestored) {
        // back to its whole size where it stands now (a layer moved during the effect stays moved)
        s->x = layer_coord(int64_t(s->x) - e->cropoffset[0]);
        s->y = layer_coord(int64_t(s->y) - e->cropoffset[1]);
        s->width = e->savedsize[0], s->height = e->savedsize[1];
        if (e->swapimages) {
            // the cut images go back to the effect, which frees them; the layer's own set returns
            fx_free_work_images(e);
            const qmImageSet &t = s->transformed;
            e->bitmap = t.bitmap, e->mask = t.mask, e->alpha = t.alpha, e->chunky = t.chunky;
            e->ownbitmap = t.bitmap != nullptr, e->ownmask = t.mask != nullptr;
            e->ownalpha = t.alpha != nullptr, e->ownchunky = t.chunky != nullptr;
            qmos_free(s->transformed_palette);
            s->transformed = e->savedset, s->transformed_palette = e->savedpal;
            e->savedset = {}, e->savedpal = nullptr;
        }
        drop_caches(s);
        e->croprestored = 1;
    }
}

void fx_take_emulated_images(qmEffect *e) {
    qmBGPic *pic = e->emupic;
    fx_free_work_images(e); // a part layer's copy: the borrowed picture must not pass for the engine's
    e->bitmap = pic->shown.bitmap, e->mask = pic->shown.mask, e->alpha = pic->shown.alpha;
    e->chunky = pic->shown.chunky;
    e->palette = pic->palette;
    e->pen = pic->shown.chunky ? pic->transparent_pen : -1;
    e->depth = pic->shown.chunky ? pic->depth : 24;
    e->emuwidth = pic->shown_width, e->emuheight = pic->shown_height;
}
