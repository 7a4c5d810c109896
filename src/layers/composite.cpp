// Composition of a picture's rectangle from its background, its layers (shadow, border, body) and its
// sprites, with the layers' transparency and the fades of shadows and borders; and the layer image
// choice and the shadow and border caches it draws from. Work is cut to the damaged rectangle.
#include "layers/composite.h"

#include <algorithm>
#include <cstring>

#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "gfx/bitmap_locks.h"
#include "gfx/blend.h"
#include "gfx/blit.h"
#include "layers/layer_state.h"
#include "runtime/services.h"

// Draws a picture's rectangle in the order background, layers, sprites, cutting each piece to the
// rectangle first. composite_region picks the target and the background, drawn_state passes over
// layers that show nothing there, and composite_layer draws shadow, border and body through
// draw_placed and composite_blend_image. get_image decides which of a layer's image sets is used.
// Shadow and border planes are built when first needed and stay in the layer state for later
// draws. Work done elsewhere is reached through the slots declared here, which start null, so each
// is tested before its call.
qmCompositeServices composite_services = {};
// False turns off both shortcuts: the direct alpha draw of sprites, and blending the first sprite
// straight over a background that has not been copied yet.
bool composite_fast_paths = true;

namespace {

// 64-bit fields, so that adding two int coordinates or sizes cannot overflow. Cutting rectangles
// that do not meet yields a negative size: 0 to 10 cut with 15 to 20 gives x 15 and w -5, which
// empty() reports.
struct Rect {
    int64_t x, y, w, h;
    bool empty() const { return w <= 0 || h <= 0; }
    Rect cut(int64_t ox, int64_t oy, int64_t ow, int64_t oh) const {
        const int64_t x0 = std::max(x, ox), y0 = std::max(y, oy);
        const int64_t x1 = std::min(x + w, ox + ow), y1 = std::min(y + h, oy + oh);
        return {x0, y0, x1 - x0, y1 - y0};
    }
};

bool is_part_type(int t) {
    return t == OBJ_BRUSHPART || t == OBJ_BGPICPART || t == OBJ_VIDEO;
}
bool is_text_type(int t) {
    return t == OBJ_TEXTOBJECT || t == OBJ_TEXTOUT || t == OBJ_PRINT;
}
bool is_shape_type(int t) {
    return t == OBJ_BOX || t == OBJ_CIRCLE || t == OBJ_ELLIPSE || t == OBJ_LINE || t == OBJ_POLYGON ||
           t == OBJ_ARC;
}
// A mask alone does not count: it says where pixels show but supplies none.
bool has_images(const qmImageSet &s) {
    return s.bitmap || s.alpha || s.chunky;
}

// The bitmap decides when there is one, then the pens; a target with neither measures 0 x 0.
void target_size(const qmCompositeTarget &t, int *w, int *h) {
    const qmBitmap *b = t.bitmap ? t.bitmap : t.pens;
    *w = b ? b->width : 0, *h = b ? b->height : 0;
}

// Which set layer_get_image chose.
enum class Choice { filtered, transformed, own, object };

// Whether a part layer's part offset reaches into the chosen image: the object's or the layer's own
// whole image, not the filtered cache or a transformed image, which are of the part alone.
bool offset_into(Choice choice, int type) {
    return choice != Choice::filtered && choice != Choice::transformed && is_part_type(type);
}

// Picks the image set a layer is drawn from. Filtered images win when asked for, unless a usable
// transformed set exists and no geometric filter is on; next come the transformed set, the state's
// own images, and last the source object's. The set points at planes that stay with their owner,
// so callers must not free them. Returns 0 or an error code, and choice is written only once a set
// has been picked.
int get_image(qmVmState *L, qmLayer *layer, qmLayerState *s, int frame, int flags, qmImageSet *set,
              const uint32_t **palette, int *depth, int *pen, int *width, int *height, Choice *choice) {
    *set = {};
    *palette = nullptr, *depth = 0, *pen = -1, *width = 0, *height = 0;
    // The outputs were cleared first, so a caller that gets an error here finds an empty set and
    // pen -1.
    if (!layer || !s || layer->content_type == OBJ_NOOBJECT) return ERR_WRONGUSAGE;
    const bool filters_on = layer->has_filters || layer->geometric_filters;
    // Built on demand. A build that leaves no images is not an error: the choice falls through to
    // the sets below.
    if ((flags & LAYERIMAGE_FILTERED) && filters_on && !has_images(s->filtered) &&
        composite_services.build_filter_cache)
        composite_services.build_filter_cache(L, layer, s, (flags & LAYERIMAGE_TRANSFORMED) != 0);

    // Needs pixels: an alpha channel alone does not make the transformed set usable, although it
    // is enough for the filtered one.
    const bool transformed_usable =
        (flags & LAYERIMAGE_TRANSFORMED) && (s->transformed.bitmap || s->transformed.chunky);
    const bool filtered_present = s->filtered.bitmap || s->filtered.alpha || s->filtered.chunky;
    if ((flags & LAYERIMAGE_FILTERED) && filtered_present &&
        (layer->geometric_filters || !transformed_usable)) {
        *set = s->filtered, *palette = s->filtered_palette, *width = s->width, *height = s->height;
        *choice = Choice::filtered;
        // Pen and depth matter only for palette pixels; otherwise they keep the -1 and 0 set at
        // the top.
        if (set->chunky) *pen = layer->transparent_pen, *depth = layer->depth;
        return 0; // the layer's own palette does not apply to filtered images
    }
    // Unfiltered choices, the most processed one first; the flags can rule out the transformed set
    // but not the state's own images.
    if (transformed_usable) {
        *set = s->transformed, *palette = s->transformed_palette, *width = s->width, *height = s->height;
        *choice = Choice::transformed;
    } else if (has_images(s->images)) {
        *set = s->images, *palette = s->palette, *width = s->width, *height = s->height;
        *choice = Choice::own;
        // a part of a video frame: the frame is larger than the part shown
        if (layer->content_type == OBJ_VIDEO && s == layer->source_state && (s->part_x || s->part_y) &&
            set->bitmap)
            *width = set->bitmap->width, *height = set->bitmap->height;
    } else {
        // the source object supplies the images; a video without its own frame has none
        if (layer->content_type == OBJ_VIDEO || !composite_services.source_images) return ERR_WRONGUSAGE;
        *choice = Choice::object;
        // Only the source object gets the frame number; the sets kept in the state are taken as
        // they are. It fills palette, depth, pen and size itself.
        if (int err =
                composite_services.source_images(L, layer, frame, set, palette, depth, pen, width, height))
            return err;
        if (!has_images(*set)) return ERR_WRONGUSAGE;
    }
    // The state's own sets carry no pen or depth, so the layer's values serve for palette pixels
    // and -1 and 0 for RGB.
    if (*choice != Choice::object) {
        if (set->chunky)
            *pen = layer->transparent_pen, *depth = layer->depth;
        else
            *pen = -1, *depth = 0;
    }
    // Comes last so that it overrides the palette, pen and depth of whichever unfiltered set was
    // chosen, the source object's included.
    if (layer->own_palette)
        *palette = layer->own_palette, *pen = layer->transparent_pen, *depth = layer->depth;
    return 0;
}

// A new alpha channel of w x h at the value.
qmBitmap *solid_alpha(int w, int h, int value) {
    // The caller owns the plane; null when the allocation fails.
    qmBitmap *a = alloc_alpha(w, h, 0, nullptr, 0);
    if (a) fill_plane_rect(a, 0, 0, w, h, value);
    return a;
}

// A copy of the plane with every byte times factor / 255, replacing it; the old one is freed.
void scale_alpha_in_place(qmBitmap **alpha, int factor) {
    qmBitmap *scaled = alloc_alpha((*alpha)->width, (*alpha)->height, 0, nullptr, 0);
    // Without memory for the copy the plane stays as it was, unscaled but still valid.
    if (!scaled) return;
    scale_alpha_plane(*alpha, scaled, (*alpha)->height, factor);
    free_alpha(*alpha);
    *alpha = scaled;
}

// A display whose work buffer has pens is composed in palette pens rather than RGB.
bool palette_output(const displayarrayinfo *d) {
    return d && d->work_pens;
}

// Fills the state's border planes. Text up to border size 7, shapes other than lines and paths
// first go to services that draw their outline; if none of them succeeds, the border is grown from
// the layer's image. Opacity and the layer's geometric filters are applied afterwards, whichever
// way the plane was made. A failure leaves no border, which layer_border_image reports as 0.
void build_border(qmVmState *L, displayarrayinfo *d, qmLayer *layer, qmLayerState *s) {
    const int type = layer->content_type;
    const bool P = palette_output(d);
    // The colour's high byte is a transparency: 0x40 is 64, which leaves an opacity of 191.
    // Palette output takes no fade here.
    const int m = P ? 255 : 255 - int(layer->border.color >> 24);
    uint32_t colour = layer->border.color & 0xFFFFFF;
    const bool transformed = (s->transformed.bitmap || s->transformed.chunky) && !layer->effect_direct;
    const qmCompositeServices &cs = composite_services;
    bool whole = false;
    if (is_text_type(type) && layer->border.size <= 7 && cs.text_border)
        whole = cs.text_border(L, d, layer, s) == 0;
    else if (is_shape_type(type) && type != OBJ_LINE && !transformed && cs.shape_border)
        whole = cs.shape_border(L, d, layer, s, 0, 0) == 0;
    else if (type == OBJ_VECTORPATH && !transformed && cs.path_border)
        whole = cs.path_border(L, d, layer, s) == 0;
    if (!whole) {
        // The image to grow the border from is the one the body is drawn with, so both have the
        // same outline.
        qmImageSet set;
        const uint32_t *palette;
        int depth, pen, w, h;
        Choice choice;
        if (get_image(L, layer, s, -1, LAYERIMAGE_FILTERED | LAYERIMAGE_TRANSFORMED, &set, &palette, &depth,
                      &pen, &w, &h, &choice) ||
            w <= 0 || h <= 0)
            return;
        // palette output of palette pixels: the border takes the colour of its pen
        const uint32_t *pens_palette = d && d->bgpic ? d->bgpic->palette : nullptr;
        if (P && set.chunky && pens_palette) colour = pens_palette[layer->border.pen & 255] & 0xFFFFFF;
        const double *mx = layer->options.matrix;
        // A picture with nothing transparent in it, so its outline is just its rectangle.
        const bool plain = (type == OBJ_BRUSH || type == OBJ_ANIM || type == OBJ_VIDEO ||
                            ((type == OBJ_BRUSHPART || type == OBJ_BGPICPART) && !transformed)) &&
                           !set.mask && !set.alpha && !(set.chunky && pen >= 0);
        // Turned or skewed, that rectangle is a four-sided shape, so the shape service gets the
        // image's size and draws it; if it fails, the grown border below takes over.
        if (plain && (mx[1] != 0 || mx[2] != 0) && cs.shape_border &&
            cs.shape_border(L, d, layer, s, w, h) == 0) {
            whole = true;
        } else {
            double t[4];
            layer_state_matrix(d, layer, s, t);
            const bool identity = t[0] == 1 && t[1] == 0 && t[2] == 0 && t[3] == 1;
            // The border's thickness in pixels after the layer's transformation; it is also how
            // far the plane reaches beyond the image on each side. Negative results count as 0.
            const int I = std::max(0, identity ? layer->border.size
                                               : border_transform_offset(t, w, h, layer->border.size));
            // An image 100 wide with I 4 needs a plane 108 wide. Past 32767 on either side no
            // border is made.
            const int64_t bw = int64_t(w) + 2 * int64_t(I), bh = int64_t(h) + 2 * int64_t(I);
            if (bw > 32767 || bh > 32767) return;
            const int px = offset_into(choice, type) ? s->part_x : 0;
            const int py = offset_into(choice, type) ? s->part_y : 0;
            const bool usable = set.mask || set.alpha || (set.chunky && pen >= 0);
            qmBitmap *a = nullptr;
            if (!usable)
                a = solid_alpha(int(bw), int(bh), 255);
            else if (cs.make_shadow_alpha)
                a = cs.make_shadow_alpha(set.alpha, set.mask, set.alpha || set.mask ? nullptr : set.chunky,
                                         pen, px, py, w, h, I, I / 3.0, 255, 1, layer->border.size > 3);
            if (!a) return;
            s->border_alpha = a;
            // The offsets say how far the plane starts left of and above the layer;
            // layer_border_image subtracts them from the layer's position.
            s->border_x = I, s->border_y = I, s->border_width = a->width, s->border_height = a->height;
        }
    }
    if (s->border_alpha) {
        // For an alpha border this field holds an RGB colour, not a pen number; draw_placed gets
        // it in its pen parameter.
        s->border_pen = int(colour);
        // Fading comes after the shape is finished, because making it solid turns any non-zero
        // byte into 255 and would undo a fade applied earlier.
        if (m != 255) scale_alpha_in_place(&s->border_alpha, m);
    }
    // the border follows the layer's pixelate, swirl, ripple and flips
    if (layer->geometric_filters && composite_services.geometric_filters &&
        (s->border_alpha || s->border_chunky))
        composite_services.geometric_filters(L, layer,
                                             s->border_alpha ? &s->border_alpha : &s->border_chunky);
}

// Fills one of the state's two shadow planes: a hard pen shadow for palette text and shapes,
// otherwise a blurred alpha channel. The source is the border if one has been built, since it
// already covers the outline of the body, else the image get_image chooses. On failure both planes
// stay as they were.
void build_shadow(qmVmState *L, displayarrayinfo *d, qmLayer *layer, qmLayerState *s) {
    const int G = layer->palette_mode == PALETTEMODE_REMAP ? 255 - int(layer->shadow.color >> 24) : 255;
    const int n = layer->shadow_fade;
    // A fade of 0 or less means none and gives G. Otherwise it counts from 1: a fade of 1 gives
    // level 0, and 256 gives the full G.
    const int level = n > 0 ? int((n - 1) / 255.0 * G) : G;
    qmImageSet set = {};
    int pen = -1, w = 0, h = 0, px = 0, py = 0;
    if (s->border_alpha || s->border_chunky) {
        // A palette border uses pen 0 for its empty pixels; an alpha border has no transparent
        // pen.
        set.alpha = s->border_alpha, set.chunky = s->border_chunky, pen = s->border_chunky ? 0 : -1;
        w = s->border_width, h = s->border_height;
    } else {
        const uint32_t *palette;
        int depth;
        Choice choice;
        if (get_image(L, layer, s, -1, LAYERIMAGE_FILTERED | LAYERIMAGE_TRANSFORMED, &set, &palette, &depth,
                      &pen, &w, &h, &choice))
            return;
        // For a part layer the chosen image may be the whole picture, so reading starts at the
        // part's offset.
        if (offset_into(choice, layer->content_type)) px = s->part_x, py = s->part_y;
    }
    if (w <= 0 || h <= 0) return;
    const int type = layer->content_type;
    // Only text, shapes and paths in pen mode on a palette display get the hard shadow; other
    // layers go on to the blurred one.
    const bool hard = palette_output(d) && set.chunky && layer->palette_mode == PALETTEMODE_PEN &&
                      (is_text_type(type) || is_shape_type(type) || type == OBJ_VECTORPATH);
    if (hard) {
        if (composite_services.hard_shadow)
            s->shadow_chunky = composite_services.hard_shadow(&set, pen, px, py, w, h, layer->shadow.pen);
        return;
    }
    if (!composite_services.make_shadow_alpha) return;
    // Pens describe the shape only when neither alpha nor mask does.
    qmBitmap *pens = set.alpha || set.mask ? nullptr : set.chunky;
    if (!set.alpha && !set.mask && !(pens && pen >= 0)) {
        // an image opaque everywhere casts the shadow of its rectangle
        qmBitmap *solid = solid_alpha(w, h, 255);
        if (!solid) return;
        // The service gets its own solid plane as the alpha source, so it can be freed straight
        // after the call.
        s->shadow_alpha = composite_services.make_shadow_alpha(
            solid, nullptr, nullptr, -1, 0, 0, w, h, layer->shadow.radius, layer->shadow.sigma, level, 0, 0);
        free_alpha(solid);
        return;
    }
    s->shadow_alpha = composite_services.make_shadow_alpha(
        set.alpha, set.mask, pens, pen, px, py, w, h, layer->shadow.radius, layer->shadow.sigma, level, 0, 0);
}

// Draws the part of an image placed at (ix, iy) that lies in the working rectangle, cut to the image.
void draw_placed(qmVmState *L, const Rect &work, int64_t ix, int64_t iy, const qmImageSet &set, int img_w,
                 int img_h, int ox, int oy, const uint32_t *palette, int pen, const qmCompositeTarget &t,
                 int transparency, int palette_mode, int draw_pen, int dither, const qmClipRegion *clip) {
    // The image covers its size less the offset, in target coordinates. Its source position is the
    // cut corner less the image's place plus the offset: an image at x 100 with offset 8, cut at x
    // 120, is read from column 28.
    const Rect r = work.cut(ix, iy, int64_t(img_w) - ox, int64_t(img_h) - oy);
    if (r.empty()) return;
    composite_blend_image(L, set, palette, pen, int(r.x - ix + ox), int(r.y - iy + oy), t, int(r.x), int(r.y),
                          int(r.w), int(r.h), img_w, img_h, transparency, palette_mode, draw_pen, dither,
                          clip);
}

// The plane with the pixels decides the width, before alpha and mask; an empty set measures 0,
// which draw_placed then treats as nothing to draw.
int plane_width(const qmImageSet &s) {
    const qmBitmap *b = s.bitmap ? s.bitmap : s.chunky ? s.chunky : s.alpha ? s.alpha : s.mask;
    return b ? b->width : 0;
}
int plane_height(const qmImageSet &s) {
    const qmBitmap *b = s.bitmap ? s.bitmap : s.chunky ? s.chunky : s.alpha ? s.alpha : s.mask;
    return b ? b->height : 0;
}

// The state a layer is composed from in the region, or null when it draws nothing there.
qmLayerState *drawn_state(qmLayer *l, const Rect &region, bool logical) {
    // These layers draw nothing in either state, logical or shown.
    if (l->content_type == OBJ_NOOBJECT || l->hidden || l->held_back) return nullptr;
    qmLayerState *s = logical ? l->logical_state : l->shown_state;
    if (!s) return nullptr;
    // a layer without shadow, border or filters reaches only its own rectangle: most layers of a small
    // region are passed over here
    if (!l->shadow.on && !l->border.on && !l->has_filters && !l->geometric_filters &&
        region.cut(s->x, s->y, s->width, s->height).empty())
        return nullptr;
    return s;
}

// Uses the same test as the drawing loop in composite_region, so a false answer means that loop
// would draw no layer. A layer with a shadow, border or filter counts as reaching the region
// wherever it lies.
bool layer_reaches(qmBGPic *pic, const Rect &region, bool logical) {
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l))
        if (drawn_state(l, region, logical)) return true;
    return false;
}

// Draws one layer from bottom to top: shadow, border, body. Missing cache planes are built on the
// way, so a layer's first draw costs more than later ones. work is passed by value, so cutting it
// to the clip region does not affect the next layer.
void composite_layer(qmVmState *L, displayarrayinfo *d, qmBGPic *pic, qmLayer *layer, qmLayerState *s,
                     const qmCompositeTarget &t, Rect work) {
    // This cuts to the clip region's rectangle only; its shape, if any, is applied by the draw
    // calls, which get the region as well.
    if (s->clip) work = work.cut(s->clip->x, s->clip->y, s->clip->width, s->clip->height);
    if (work.empty()) return;
    const bool filters_on = layer->has_filters || layer->geometric_filters;
    // Done before shadow and border, whose outlines are taken from the filtered image when there
    // is one.
    if (filters_on && !has_images(s->filtered) && composite_services.build_filter_cache)
        composite_services.build_filter_cache(L, layer, s, 1);
    const int palette_mode = layer->remap_override ? PALETTEMODE_REMAP : layer->palette_mode;

    if (layer->shadow.on) {
        // The border has to exist first, because build_shadow takes its outline from the border
        // planes. In the other order the shadow would be that of the body alone and would stay
        // cached.
        if (layer->border.on && !s->border_alpha && !s->border_chunky) build_border(L, d, layer, s);
        if (!s->shadow_alpha && !s->shadow_chunky) build_shadow(L, d, layer, s);
        int sx = 0, sy = 0, sw = 0, sh = 0;
        layer_shadow_rect(L, d, pic, layer, s, &sx, &sy, &sw, &sh);
        // A running fade is already in the shadow plane's level, so the layer's transparency is
        // left out then.
        const int tr = layer->global_transparency && layer->shadow_fade <= 0 ? layer->transparency : 0;
        const Rect sr = work.cut(sx, sy, sw, sh);
        if (!sr.empty() && s->shadow_alpha) {
            // The plane holds only opacity; the colour travels in the pen argument. In pen mode on
            // a palette display it is looked up in the picture's palette.
            uint32_t colour = layer->shadow.color & 0xFFFFFF;
            if (palette_output(d) && layer->palette_mode == PALETTEMODE_PEN && pic->palette)
                colour = pic->palette[layer->shadow.pen & 255] & 0xFFFFFF;
            const qmImageSet set = {nullptr, nullptr, s->shadow_alpha, nullptr};
            draw_placed(L, sr, sx, sy, set, s->shadow_alpha->width, s->shadow_alpha->height, 0, 0, nullptr,
                        int(colour), t, tr, palette_mode, layer->draw_pen, layer->dither_mode, s->clip);
        } else if (!sr.empty() && s->shadow_chunky) {
            const qmImageSet set = {nullptr, nullptr, nullptr, s->shadow_chunky};
            // The transparent pen follows the rule of make_chunky_shadow: 0, or 1 when the
            // shadow's pen is 0. Both must change together.
            draw_placed(L, sr, sx, sy, set, s->shadow_chunky->width, s->shadow_chunky->height, 0, 0,
                        pic->palette, layer->shadow.pen == 0 ? 1 : 0, t, tr, palette_mode, layer->draw_pen,
                        layer->dither_mode, s->clip);
        }
    }

    if (layer->border.on) {
        int bx = 0, by = 0, bw = 0, bh = 0;
        if (layer_border_image(L, d, pic, layer, s, &bx, &by, &bw, &bh)) {
            const int visible = 255 - layer->transparency;
            // Transparency 55 leaves 200 visible; a fade of 128 makes that 127 * 200 / 255 = 99,
            // so the border is drawn with transparency 156. Unlike the shadow, the border takes
            // fade and transparency together at drawing time, and its plane is not rebuilt.
            const int opacity = layer->border_fade > 0 ? (layer->border_fade - 1) * visible / 255 : visible;
            const Rect br = work.cut(bx, by, bw, bh);
            if (!br.empty() && s->border_alpha) {
                const qmImageSet set = {nullptr, nullptr, s->border_alpha, nullptr};
                draw_placed(L, br, bx, by, set, s->border_alpha->width, s->border_alpha->height, 0, 0,
                            nullptr, s->border_pen, t, 255 - opacity, palette_mode, layer->draw_pen,
                            layer->dither_mode, s->clip);
            } else if (!br.empty() && s->border_chunky) {
                const qmImageSet set = {nullptr, nullptr, nullptr, s->border_chunky};
                draw_placed(L, br, bx, by, set, s->border_chunky->width, s->border_chunky->height, 0, 0,
                            s->border_palette ? s->border_palette : pic->palette, s->border_pen, t,
                            255 - opacity, palette_mode, layer->draw_pen, layer->dither_mode, s->clip);
            }
        }
        // an unfilled outline shape whose colour is the border's: the border already shows it
        uint32_t colour = 0;
        int pen = 0;
        const int type = layer->content_type;
        if ((is_shape_type(type) || type == OBJ_VECTORPATH) && composite_services.unfilled_shape &&
            composite_services.unfilled_shape(layer, s, &colour, &pen)) {
            // Palette images compare pen numbers, others the RGB part alone, since the high byte
            // of the border's colour is its transparency. A match ends the layer without drawing
            // the body.
            const bool chunky = s->images.chunky && !s->images.bitmap;
            if (chunky ? pen == layer->border.pen : (colour & 0xFFFFFF) == (layer->border.color & 0xFFFFFF))
                return;
        }
    }

    const Rect body = work.cut(s->x, s->y, s->width, s->height);
    if (body.empty()) return;
    qmImageSet set;
    const uint32_t *palette;
    int depth, pen, w, h;
    Choice choice;
    if (get_image(L, layer, s, -1, LAYERIMAGE_FILTERED | LAYERIMAGE_TRANSFORMED, &set, &palette, &depth, &pen,
                  &w, &h, &choice))
        return;
    int ox = 0, oy = 0;
    // Only whole images need the offset; filtered and transformed sets start at the part itself.
    if (offset_into(choice, layer->content_type)) ox = s->part_x, oy = s->part_y;
    // the planes bound what can be read, whatever the state's size says
    const int pw = plane_width(set), ph = plane_height(set);
    draw_placed(L, body, s->x, s->y, set, pw, ph, ox, oy, palette, pen, t, layer->transparency, palette_mode,
                layer->draw_pen, layer->dither_mode, s->clip);
}

// The background of a composed rectangle, drawn into the target.
struct Background {
    // Borrowed pointers: the struct frees nothing, and t must outlive it, as it does in
    // composite_region where both are locals.
    qmVmState *L;
    qmBGPic *pic;
    const qmCompositeTarget *t;
    // Where the background's pixels come from; with both null nothing is drawn.
    qmBitmap *bitmap, *pens;
    Rect region;
    // The picture's size, then the target's.
    int pw, ph, tw, th;

    void draw() const {
        if (!bitmap && !pens) return;
        // Source and target positions are the same, because the background images have the
        // picture's own coordinates.
        const int rx = int(region.x), ry = int(region.y), rw = int(region.w), rh = int(region.h);
        draw_image(L, bitmap, rx, ry, t->bitmap, t->pens, t->palette, t->depth, rx, ry, rw, rh, pw, ph, tw,
                   th, DRAW_NOCLIPREGION | DRAW_NOSPRITES | DRAW_TARGETONLY, nullptr, nullptr, pens,
                   pic->palette, -1, PALETTEMODE_PEN, -1, -1, nullptr);
    }
    // All of it but the inner rectangle, which a blend over the background's pixels has drawn: the
    // bands above and below it and the pieces beside it (RGB pixels only).
    void draw_around(const Rect &inner) const {
        // Cut to the target as the inner rectangle was, so the bands are measured against the same
        // edges.
        const Rect all = region.cut(0, 0, tw, th);
        // Thickness of the bands: a region from y 0 to 100 with an inner part at y 30, 20 high,
        // has 30 above and 50 below.
        const int64_t top = inner.y - all.y, bottom = all.y + all.h - (inner.y + inner.h);
        const int64_t left = inner.x - all.x, right = all.x + all.w - (inner.x + inner.w);
        auto copy = [&](int64_t x, int64_t y, int64_t w, int64_t h) {
            // A band of no thickness, where the inner part touches the region's edge, is left out.
            if (w > 0 && h > 0)
                blit_bitmap(bitmap, int(x), int(y), t->bitmap, int(x), int(y), int(w), int(h));
        };
        copy(all.x, all.y, all.w, top);
        copy(all.x, inner.y + inner.h, all.w, bottom);
        // The side pieces are only as high as the inner part, so they do not overlap the bands and
        // no pixel is copied twice.
        copy(all.x, inner.y, left, inner.h);
        copy(inner.x + inner.w, inner.y, right, inner.h);
    }
};

// under: a background not drawn yet, which the sprites are composed over (nothing lies between them).
void composite_sprites(qmVmState *L, qmBGPic *pic, const qmCompositeTarget &t, const Rect &region, int flags,
                       const Background *under) {
    if (!composite_services.sprite_image) {
        // A background handed in undrawn still has to reach the target, even with no sprites to
        // put on it.
        if (under) under->draw();
        return;
    }
    int tw, th;
    target_size(t, &tw, &th);
    for (qmShownEntry *e = pic->shown_list; e; e = e->next) {
        // An entry at -1 is always skipped, one at 0 only when the visible sprites alone are asked
        // for.
        if (e->visible == -1 || ((flags & COMPOSE_VISIBLE_SPRITES) && e->visible == 0)) continue;
        // a sprite drawn outside the region is passed over before its image is looked up
        if (e->sprite && region.cut(e->x, e->y, e->width, e->height).empty()) continue;
        qmCompositeSprite sp = {};
        // Set to -1 before the service fills the entry, because 0 would be a real pen or mode.
        sp.transparent_pen = -1, sp.draw_pen = -1, sp.dither_mode = -1, sp.palette_mode = -1;
        if (!composite_services.sprite_image(e, &sp)) continue;
        if (!sp.set.bitmap && !sp.set.chunky) continue;
        Rect r = region;
        if (sp.clip) r = r.cut(sp.clip->x, sp.clip->y, sp.clip->width, sp.clip->height);
        // The smaller of the entry's and the image's size, so neither the sprite's place nor its
        // pixels are overrun.
        r = r.cut(e->x, e->y, std::min(e->width, sp.width), std::min(e->height, sp.height));
        if (r.empty()) continue;
        // the common case (RGB pixels with an alpha channel into RGB pixels) skips draw_image's
        // dispatch; the part outside the target draws nothing either way
        if (composite_fast_paths && sp.set.bitmap && sp.set.alpha && !sp.set.mask && !sp.set.chunky &&
            !sp.clip && t.bitmap && !t.pens) {
            const Rect f = r.cut(0, 0, tw, th);
            // The background stays undrawn here, so a later sprite can still be blended over it.
            if (f.empty()) continue;
            // With an undrawn background, its bitmap supplies the pixels under the sprite and the
            // result goes straight into the target; draw_around then copies the rest. When the
            // call declines, the general way below draws the sprite instead.
            if (draw_image_alpha_direct(sp.set.bitmap, sp.set.alpha, int(f.x - e->x), int(f.y - e->y),
                                        under ? under->bitmap : nullptr, t.bitmap, int(f.x), int(f.y),
                                        int(f.w), int(f.h), sp.width, sp.height, tw, th)) {
                if (under) under->draw_around(f);
                // From here on the target holds the background, so later sprites blend over the
                // target itself.
                under = nullptr;
                continue;
            }
        }
        // draw_image works on the target's pixels, so the background must be there first.
        if (under) under->draw();
        under = nullptr;
        draw_image(L, sp.set.bitmap, int(r.x - e->x), int(r.y - e->y), t.bitmap, t.pens, t.palette, t.depth,
                   int(r.x), int(r.y), int(r.w), int(r.h), sp.width, sp.height, tw, th,
                   DRAW_NOSPRITES | DRAW_TARGETONLY, sp.set.mask, sp.set.alpha, sp.set.chunky, sp.palette,
                   sp.transparent_pen, sp.palette_mode, sp.draw_pen, sp.dither_mode, sp.clip);
    }
    // No sprite was drawn, so the background is still owed.
    if (under) under->draw();
}

// --- the slots this code fills ---

void compose_display_region(qmVmState *L, displayarrayinfo *d, int x, int y, int w, int h, int flags) {
    if (d && d->bgpic) composite_region(L, d, d->bgpic, nullptr, x, y, w, h, flags);
}

void compose_full(qmVmState *L, void *display, int flags) {
    auto *d = static_cast<displayarrayinfo *>(display);
    if (d && d->bgpic)
        composite_region(L, d, d->bgpic, nullptr, 0, 0, d->bgpic->shown_width, d->bgpic->shown_height, flags);
}

int border_slot(qmVmState *L, displayarrayinfo *d, qmBGPic *pic, qmLayer *layer, qmLayerState *s, int *x,
                int *y, int *w, int *h) {
    return layer_border_image(L, d, pic, layer, s, x, y, w, h);
}

} // namespace

// The public form of get_image, without telling which set was chosen; code that needs part offsets
// has to use the internal one.
int layer_get_image(qmVmState *L, qmLayer *layer, qmLayerState *state, int frame, int flags, qmImageSet *set,
                    const uint32_t **palette, int *depth, int *transparent_pen, int *width, int *height) {
    Choice choice;
    return get_image(L, layer, state, frame, flags, set, palette, depth, transparent_pen, width, height,
                     &choice);
}

int layer_border_image(qmVmState *L, displayarrayinfo *d, qmBGPic *, qmLayer *layer, qmLayerState *s, int *x,
                       int *y, int *width, int *height) {
    *x = *y = *width = *height = 0;
    if (!layer || !s || !layer->border.on) return 0;
    // Built at the first request and kept in the state; a build that made nothing is tried again
    // at the next one.
    if (!s->border_alpha && !s->border_chunky) build_border(L, d, layer, s);
    if (!s->border_alpha && !s->border_chunky) return 0;
    *x = s->x - s->border_x, *y = s->y - s->border_y, *width = s->border_width, *height = s->border_height;
    // The rectangle is in picture coordinates: a layer at x 50 with a border offset of 4 starts
    // its border at 46.
    return 1;
}

// Draws an image over the target with a transparency from 0 (as it is) to 255 (not at all). An
// opaque draw goes to draw_image, a translucent one to blend_image_onto, and a translucent one
// through a shaped clip region takes a detour over a temporary copy. The caller must have cut the
// rectangle to the image, and callers in this code also cut it to the region.
void composite_blend_image(qmVmState *L, const qmImageSet &set, const uint32_t *palette, int pen, int sx,
                           int sy, const qmCompositeTarget &t, int dx, int dy, int w, int h, int src_w,
                           int src_h, int transparency, int palette_mode, int draw_pen, int dither,
                           const qmClipRegion *clip) {
    if (w <= 0 || h <= 0 || transparency >= 255) return;
    int tw, th;
    target_size(t, &tw, &th);
    if (transparency <= 0) {
        draw_image(L, set.bitmap, sx, sy, t.bitmap, t.pens, t.palette, t.depth, dx, dy, w, h, src_w, src_h,
                   tw, th, DRAW_NOSPRITES | DRAW_TARGETONLY, set.mask, set.alpha, set.chunky, palette, pen,
                   palette_mode, draw_pen, dither, clip);
        return;
    }
    // Blending takes an opacity: transparency 55 becomes level 200.
    const int level = 255 - transparency;
    const int remap = palette_mode == PALETTEMODE_REMAP;
    // A clip region without a shape is a plain rectangle, which the caller has already cut to, so
    // it needs no detour.
    if (!clip || !clip->shape) {
        // the rectangle was cut to the target and the image by the caller
        blend_image_onto(t.bitmap, t.bitmap ? nullptr : t.pens, t.palette, t.depth, set.bitmap, set.mask,
                         set.alpha, set.chunky, palette, pen, dx, dy, sx, sy, w, h, level, 1, remap);
        return;
    }
    // through a shaped clip region: blend onto a copy of the target's rectangle, then draw the copy
    // through the shape
    const bool chunky = t.pens && !t.bitmap;
    // Of the target's own kind, pens or RGB, so that copying in and back converts nothing. Without
    // memory for it the image is not drawn.
    qmBitmap *tmp = chunky ? alloc_chunky(w, h, 0) : alloc_bitmap(w, h, 0, nullptr);
    if (!tmp) return;
    if (chunky)
        blit_plane(t.pens, dx, dy, tmp, 0, 0, w, h, 0, 0);
    else
        blit_bitmap(t.bitmap, dx, dy, tmp, 0, 0, w, h);
    // Same blend as above, but at 0, 0 of the copy instead of dx, dy of the target.
    blend_image_onto(chunky ? nullptr : tmp, chunky ? tmp : nullptr, t.palette, t.depth, set.bitmap, set.mask,
                     set.alpha, set.chunky, palette, pen, 0, 0, sx, sy, w, h, level, 1, remap);
    // The copy already holds the blended pixels, so it goes back opaque, with no transparent pen
    // and the target's own palette; only the shape of the clip region decides what is written.
    draw_image(L, chunky ? nullptr : tmp, 0, 0, t.bitmap, t.pens, t.palette, t.depth, dx, dy, w, h, w, h, tw,
               th, DRAW_NOSPRITES | DRAW_TARGETONLY, nullptr, nullptr, chunky ? tmp : nullptr, t.palette, -1,
               PALETTEMODE_PEN, draw_pen, dither, clip);
    // The copy has to be freed by the function that matches its kind.
    if (chunky)
        free_chunky(tmp);
    else
        free_bitmap(tmp);
}

// Entry point for redrawing part of a picture; the flags choose the size, the target and which of
// background, layers and sprites take part. A negative corner is refused, while a rectangle that
// runs past the picture's right or bottom edge is cut to it.
void composite_region(qmVmState *L, displayarrayinfo *d, qmBGPic *pic, const qmCompositeTarget *target, int x,
                      int y, int width, int height, int flags) {
    if (!d || !pic || x < 0 || y < 0 || width <= 0 || height <= 0) return;
    const bool logical = flags & COMPOSE_LOGICAL;
    // Logical and shown size differ when the display scales the picture, so the region must be cut
    // to the one it is composed at.
    const int pw = logical ? pic->logical_width : pic->shown_width;
    const int ph = logical ? pic->logical_height : pic->shown_height;
    const Rect region = Rect{x, y, width, height}.cut(0, 0, pw, ph);
    if (region.empty()) return;
    // A target given by the caller comes first, then the screen bitmap if the flag asks for it,
    // else the display's work buffers.
    const qmCompositeTarget t =
        target ? *target
        : (flags & COMPOSE_SCREEN)
            ? qmCompositeTarget{d->screen_bitmap, nullptr, pic->palette, pic->depth}
            : qmCompositeTarget{d->work_bitmap, d->work_pens, pic->palette, pic->depth};
    if (!t.bitmap && !t.pens) return;
    int tw, th;
    target_size(t, &tw, &th);

    Background background = {L, pic, &t, nullptr, nullptr, region, pw, ph, tw, th};
    // With either sprite flag the target is taken to hold background and layers already, and only
    // sprites are added.
    if (!(flags & (COMPOSE_SPRITES_ONLY | COMPOSE_VISIBLE_SPRITES))) {
        // the display's background buffer holds the picture at its shown size: composing at the logical
        // size takes the logical images
        if ((pic == d->bgpic && !logical) || (flags & COMPOSE_BACK_BUFFER))
            background.bitmap = d->back_bitmap, background.pens = d->back_pens;
        else if (logical)
            background.bitmap = pic->logical.bitmap, background.pens = pic->logical.chunky;
        else
            background.bitmap = pic->shown.bitmap, background.pens = pic->shown.chunky;
        // with nothing between the background and the sprites, the first sprite is blended over the
        // background's pixels straight into the target, which saves copying what it covers
        if (composite_fast_paths && background.bitmap && !background.pens && t.bitmap && !t.pens &&
            !(flags & (COMPOSE_BACKGROUND_ONLY | COMPOSE_LAYERS_ONLY)) &&
            !layer_reaches(pic, region, logical))
            return composite_sprites(L, pic, t, region, flags, &background);
        // From here on the order is what puts layers over the background and sprites over both.
        background.draw();
        if (flags & COMPOSE_BACKGROUND_ONLY) return;
        for (qmLayer *l = layer_first(pic); l; l = layer_following(l))
            if (qmLayerState *s = drawn_state(l, region, logical))
                composite_layer(L, d, pic, l, s, t, region);
        // Both stop flags end before the sprites, the background flag before the layers as well.
        if (flags & COMPOSE_LAYERS_ONLY) return;
    }
    composite_sprites(L, pic, t, region, flags, nullptr);
}

// Connects this code to the display, redraw and layer engines; until it has run, they cannot reach
// the compositor through these slots.
void composite_install() {
    display_services.composite_region = compose_display_region;
    redraw_services.composite_full = compose_full;
    layer_services.get_image = layer_get_image;
    layer_services.border_image = border_slot;
}

// Does not connect the compositor at once: it hands composite_install to the display code, which
// can call it later, along with the routine that transforms the layers again.
void layers_install_display_content() {
    display_content.retransform_all = layers_retransform_all;
    display_content.install_compose = composite_install;
}
