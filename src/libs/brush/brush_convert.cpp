// Brushes made from text objects and icon images (ConvertToBrush, GetBrushLink): a private copy of what
// the object shows now. A text object gives its rendered image set; an icon entry its normal or selected
// image, true colour with an alpha channel (a vector image rendered at the entry's size first), or
// palette pixels with a copy of the palette.
#include <algorithm>
#include <cstring>

#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "libs/brush/brush_internal.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "objects/icon/icon.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "text/engine/text_objects.h"

namespace {

// Appends the brush; its parts are freed when that fails.
int new_brush_or_free(qmidinfo *id, qmBrushParts *p) {
    if (int err = new_brush_node(id, p, nullptr)) {
        free_image_parts(&p->bitmap, &p->mask, &p->alpha, &p->chunky, nullptr);
        qmos_free(p->palette);
        return err;
    }
    return 0;
}

// True-colour words (row_length apart) as an RGB bitmap with their alpha bytes as its alpha channel.
int argb_brush(qmidinfo *id, const uint32_t *argb, int width, int height, int row_length) {
    qmBrushParts p = {};
    p.width = width, p.height = height, p.source_row_length = width;
    p.depth = 32;
    p.transparent_colour = BRUSH_NOCOLOR;
    if (int err = argb_to_bitmap_parts(argb, -1, width, height, row_length, nullptr, ARGB_PARTS_ALPHA,
                                       &p.bitmap, nullptr, &p.alpha))
        return err;
    return new_brush_or_free(id, &p);
}

} // namespace

int text_object_to_brush(qmVmState *L, const qmidinfo *source, qmidinfo *id) {
    qmTextObject *t = nullptr;
    if (int err = find_text_object(L, source, 0, &t)) return err;
    const qmImageSet &s = t->images;
    int w = t->width, h = t->height;
    // never read beyond the planes, whatever the object's size says
    for (const qmBitmap *plane : {s.bitmap, s.mask, s.alpha, s.chunky})
        if (plane) w = std::min(w, plane->width), h = std::min(h, plane->height);
    if (w <= 0 || h <= 0 || (!s.bitmap && !s.chunky)) return ERR_WRONGUSAGE;
    if (int err = free_brush_for_new(L, id)) return err;
    qmBrushParts p = {};
    p.width = w, p.height = h, p.source_row_length = w;
    if (int err = copy_image_set(s.bitmap, s.mask, s.alpha, s.chunky, t->palette, 0, 0, w, h, 0, 0, nullptr,
                                 nullptr, &p.bitmap, &p.mask, &p.alpha, &p.chunky, &p.palette)) {
        free_image_parts(&p.bitmap, &p.mask, &p.alpha, &p.chunky, nullptr);
        qmos_free(p.palette);
        return err;
    }
    p.depth = t->depth;
    p.transparent_colour = p.chunky && t->transparent_pen >= 0 ? uint32_t(t->transparent_pen) : BRUSH_NOCOLOR;
    return new_brush_or_free(id, &p);
}

int icon_to_brush(qmVmState *L, const qmidinfo *source, qmidinfo *id, int index, int selected) {
    qmIcon *icon = nullptr;
    if (int err = find_icon(source, &icon)) return err;
    const qmIconEntry *e = icon_entry_at(icon, index);
    if (!e) return ERR_ICONENTRY;
    const qmIconPicture &pic = selected ? e->selected : e->normal;
    if (!pic.pixels && !pic.source) return ERR_WRONGUSAGE;
    if (int err = free_brush_for_new(L, id)) return err;
    const int w = e->width, h = e->height;
    if (pic.source) {
        static const double identity[4] = {1, 0, 0, 1};
        int rw = w, rh = h, drawn = 0, row = 0;
        void *px = nullptr;
        if (int err = image_source_transform(L, pic.source, identity, 0, 0, &rw, &rh, nullptr, &px, nullptr,
                                             &drawn, nullptr, &row))
            return err;
        if (!px || rw <= 0 || rh <= 0 || row < rw) return ERR_MEM;
        return argb_brush(id, static_cast<const uint32_t *>(px), rw, rh, row);
    }
    if (pic.depth > 8) return argb_brush(id, static_cast<const uint32_t *>(pic.pixels), w, h, w);
    qmBrushParts p = {};
    p.width = w, p.height = h, p.source_row_length = w;
    p.depth = pic.depth;
    p.transparent_colour = pic.pen >= 0 ? uint32_t(pic.pen) : BRUSH_NOCOLOR;
    if (int err = copy_pens(static_cast<const uint8_t *>(pic.pixels), w, 0, 0, w, h, &p.chunky)) return err;
    if (!(p.palette = static_cast<uint32_t *>(qmos_alloc(1024, 1)))) {
        free_image_parts(nullptr, nullptr, nullptr, &p.chunky, nullptr);
        return ERR_MEM;
    }
    if (pic.palette) std::memcpy(p.palette, pic.palette, 1024);
    return new_brush_or_free(id, &p);
}
