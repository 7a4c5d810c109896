// Pen planes: on a palette target the shape is drawn in the target's own pens (its draw pens, or the
// pens nearest to its colours) over a free background pen; on true-colour targets a flat opaque shape
// is drawn once into pens 1 to 3 of a small palette (shape, shadow, border) instead of three passes.
#include "shapes/pens.h"

#include <cstring>

#include "display/display.h"
#include "draw/draw_options.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/palette_pen.h"
#include "objects/bgpic.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"

bool output_in_palette_mode(const displayarrayinfo *display, const qmBGPic *picture, int own_buffer) {
    if (own_buffer) return false;
    return (picture && picture->palette) || (display && display->out_palette);
}

namespace {

uint32_t *new_palette() {
    return static_cast<uint32_t *>(qmos_alloc(256 * sizeof(uint32_t), 1));
}

// A plane of pens filled with the background pen; 1648 on failure (the palette is freed then).
int make_plane(qmPenPlane *out, int width, int height) {
    out->plane = alloc_chunky(width, height, out->background_pen == 0);
    if (!out->plane) {
        qmos_free(out->palette);
        out->palette = nullptr;
        return ERR_ALLOCCHUNKY;
    }
    if (out->background_pen) fill_plane_rect(out->plane, 0, 0, width, height, out->background_pen);
    return 0;
}

// The palette of the palette target and how many of its pens it uses (depth 1 to 8).
const uint32_t *target_palette(const qmPenPlaneRequest *r, int *depth) {
    const int d = r->picture ? r->picture->depth : r->display ? r->display->out_depth : 8;
    *depth = d >= 1 && d <= 8 ? d : 8;
    return r->display && r->display->out_palette ? r->display->out_palette
           : r->picture                          ? r->picture->palette
                                                 : nullptr;
}

// A plane in the target's own pens. The background pen is a pen the drawing leaves free: within the
// target's depth, or with any_background, among all 256 when the depth leaves none (the background is
// never drawn, so it need not be one of the target's colours).
int palette_target(const qmPenPlaneRequest *r, qmPenPlane *out, bool any_background) {
    int depth = 8;
    const uint32_t *source = target_palette(r, &depth);
    const int pens = 1 << depth;
    bool used[256] = {};
    if (r->colours) {
        for (int i = 0; i < r->colour_count; i++) {
            if (r->colours[i] >= uint32_t(pens)) return ERR_PENRANGE;
            used[r->colours[i]] = true;
        }
    } else {
        const int list[3] = {r->draw_pen, r->has_shadow ? r->shadow_pen : -1,
                             r->has_border ? r->border_pen : -1};
        for (int p : list)
            if (p >= 0 && p < 256) used[p] = true;
        for (int p : list)
            if (p >= pens) return ERR_PENRANGE;
    }
    int background = -1;
    for (int p = 0; p < (any_background ? 256 : pens) && background < 0; p++)
        if (!used[p]) background = p;
    if (background < 0) return ERR_PENRANGE;
    out->palette = new_palette();
    if (!out->palette) return ERR_MEM;
    if (source) std::memcpy(out->palette, source, 256 * sizeof(uint32_t));
    out->background_pen = background;
    out->pen_mode = 1;
    out->shape_level = r->draw_pen ^ 255;
    out->shadow_level = r->shadow_pen ^ 255;
    out->border_level = r->border_pen ^ 255;
    return make_plane(out, r->width, r->height);
}

} // namespace

int prepare_pen_plane(qmVmState *L, const qmPenPlaneRequest *r, qmPenPlane *out) {
    *out = {};
    bool texture_pens = false;
    if (r->fillstyle == FILL_TEXTURE) {
        qmBrush *brush = nullptr;
        if (int err = find_brush(L, r->texture, &brush, 0)) return err;
        texture_pens = brush->chunky != nullptr;
    }
    const bool palette = r->palette_mode == PALETTEMODE_PEN &&
                         output_in_palette_mode(r->display, r->picture, 0) && r->fillstyle != FILL_GRADIENT &&
                         (r->fillstyle != FILL_TEXTURE || texture_pens);
    if (palette) return palette_target(r, out, false);

    if (r->colour_count > 255 || r->no_pens || (r->colour >> 24) ||
        (r->has_shadow && (r->shadow_colour >> 24)) || (r->has_border && (r->border_colour >> 24)) ||
        r->fillstyle == FILL_GRADIENT || r->fillstyle == FILL_TEXTURE)
        return 0;
    if (r->tags) {
        const bool layers = r->display && r->display->layers_on;
        if (filters_any_pixel_on(&r->tags->filters) || (r->tags->transparency && !layers)) return 0;
    } else if (r->flags & SHAPE_NEEDS_EFFECTS) {
        return 0;
    }
    if (output_in_palette_mode(r->display, r->picture, 0) && !r->colours) {
        // the pens nearest to the shape's colours, chosen once, as every other route into palette
        // pixels chooses them: a remap of a small palette of these colours would approximate them
        qmPenPlaneRequest nearest = *r;
        int depth = 8;
        const uint32_t *palette = target_palette(r, &depth);
        nearest.draw_pen = palette_nearest_pen(r->colour & 0xFFFFFF, palette, depth);
        nearest.shadow_pen = palette_nearest_pen(r->shadow_colour & 0xFFFFFF, palette, depth);
        nearest.border_pen = palette_nearest_pen(r->border_colour & 0xFFFFFF, palette, depth);
        return palette_target(&nearest, out, true);
    }
    out->palette = new_palette();
    if (!out->palette) return ERR_MEM;
    if (r->colours) {
        for (int i = 0; i < r->colour_count; i++)
            out->palette[i + 1] = r->colours[i];
    } else {
        out->palette[1] = r->colour & 0xFFFFFF;
        out->palette[2] = r->shadow_colour & 0xFFFFFF;
        out->palette[3] = r->border_colour & 0xFFFFFF;
    }
    out->shape_level = 254, out->shadow_level = 253, out->border_level = 252;
    return make_plane(out, r->width, r->height);
}

bool pens_suffice(int colour_count, int no_pens, int fillstyle, const qmDrawTags *tags, int flags) {
    return colour_count == 0 && !no_pens && fillstyle != FILL_GRADIENT && fillstyle != FILL_TEXTURE &&
           !(flags & SHAPE_NEEDS_EFFECTS) && !(tags && filters_any_pixel_on(&tags->filters));
}

bool tags_need_compositing(const qmDrawTags *tags) {
    return tags && (filters_any_on(&tags->filters) || tags->transparency != 0);
}

void merge_style_effects(qmDrawTags *tags, const qmDrawTags &effects) {
    if (effects.border.on) tags->border = effects.border;
    if (effects.shadow.on) tags->shadow = effects.shadow;
    if (effects.transparency) tags->transparency = effects.transparency;
    tags->complex |= effects.complex;
}

int effects_to_layer_tags(qmDrawState *s, qmDrawTags *tags, int palette_mode, uint32_t *colour) {
    const qmBGPic *pic = current_output_bgpic;
    const bool p = palette_mode == PALETTEMODE_PEN && output_in_palette_mode(current_display, pic, 0);
    const int depth = pic && pic->depth >= 1 && pic->depth <= 8 ? pic->depth : 8;
    auto beyond = [&](int pen) { return p && pen >= (1 << depth); };
    int err = 0;
    if (s->formstyle & FORM_BORDER) {
        s->formstyle &= ~FORM_BORDER;
        tags->border.on = 1;
        tags->border.color = s->bordercolor;
        tags->border.pen = s->borderpen;
        tags->border.size = s->bordersize;
        tags->complex = 1;
        if (beyond(s->borderpen)) err = ERR_PENRANGE;
    }
    if (s->formstyle & FORM_SHADOW) {
        s->formstyle &= ~FORM_SHADOW;
        tags->shadow.on = 1;
        tags->shadow.color = s->shadowcolor;
        tags->shadow.pen = s->shadowpen;
        tags->shadow.size = s->shadowsize;
        tags->shadow.direction = s->shadowdir;
        tags->complex = 1;
        if (!err && beyond(s->shadowpen)) err = ERR_PENRANGE;
    }
    if (s->fillstyle == FILL_NONE && s->linewidth > 1) {
        tags->border.on = 1;
        tags->border.color = *colour & 0xFFFFFF;
        tags->border.pen = s->drawpen;
        tags->border.size = s->linewidth / 2;
        s->linewidth = 1;
        tags->complex = 1;
        if (!err && beyond(s->drawpen)) err = ERR_PENRANGE;
    }
    if ((*colour >> 24) && !p) {
        tags->transparency = int(*colour >> 24);
        tags->complex = 1;
        *colour &= 0xFFFFFF;
    }
    return err;
}
