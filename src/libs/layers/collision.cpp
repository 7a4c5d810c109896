// Collision of rectangles, brushes, layers and sprites: each side becomes an image description (its
// rectangle, planes, transparent pen, offset and clip region) and the pixel-exact overlap test decides.
#include <algorithm>
#include <cstdint>

#include "draw/clip_region.h"
#include "engine/errcodes.h"
#include "layers/composite.h"
#include "layers/overlap.h"
#include "libs/layers/layers_core.h"
#include "objects/brush.h"
#include "sprites/sprite.h"

namespace {

// A rectangle in 64 bits, cut to the int range (its far edge stays within it).
void set_rect(qmOverlapImage *o, int64_t x, int64_t y, int64_t w, int64_t h) {
    // The position is clamped first because the size limits depend on it. With x 2147483000 and w
    // 1000 the width becomes 647, so the far edge is exactly INT32_MAX. A negative size becomes 0.
    x = std::clamp<int64_t>(x, INT32_MIN, INT32_MAX);
    y = std::clamp<int64_t>(y, INT32_MIN, INT32_MAX);
    w = std::clamp<int64_t>(w, 0, INT32_MAX - std::max<int64_t>(x, 0));
    h = std::clamp<int64_t>(h, 0, INT32_MAX - std::max<int64_t>(y, 0));
    o->x = int(x), o->y = int(y), o->width = int(w), o->height = int(h);
}

// Turns one side into a rectangle plus whatever planes it has. The planes are borrowed from the
// brush, sprite or layer, not copied, so a description is good only as long as they are.
int describe(qmVmState *L, const qmCollideSide &side, qmOverlapImage *o) {
    *o = {};
    o->transparent_pen = -1;
    switch (side.kind) {
    // A box sets no planes, so it is described by its rectangle alone.
    case COLLIDE_BOX: set_rect(o, side.x, side.y, side.width, side.height); return 0;
    case COLLIDE_BRUSH: {
        qmBrush *b = nullptr;
        if (int err = find_brush(L, &side.id, &b, FB_HARDWARE)) return err;
        set_rect(o, side.x, side.y, b->width, b->height);
        o->mask = b->mask;
        // With a palette plane present the alpha plane is left out and the transparent pen is
        // given instead.
        o->alpha = b->chunky ? nullptr : b->alpha;
        o->chunky = b->chunky;
        o->transparent_pen =
            b->chunky && b->transparent_colour != BRUSH_NOCOLOR ? int(b->transparent_colour) : -1;
        return 0;
    }
    case COLLIDE_SPRITE: {
        qmShownEntry *e = nullptr;
        int pos = 0;
        if (int err = find_shown_entry(&side.id, &e, &pos)) return err;
        set_rect(o, e->x, e->y, e->width, e->height);
        qmImageSet set = {};
        int pen = -1;
        // When the hook is not set or yields no frame, the sprite is still described, by its bare
        // rectangle.
        if (sprite_frame && sprite_frame(e, &set, &pen)) {
            o->mask = set.mask;
            o->alpha = set.chunky ? nullptr : set.alpha;
            o->chunky = set.chunky;
            o->transparent_pen = set.chunky ? pen : -1;
        }
        return 0;
    }
    case COLLIDE_LAYER: {
        const displayarrayinfo *d = current_display;
        if (!d || !d->layers_on) return ERR_NOLAYERS;
        qmBGPic *pic = layers_current_bgpic();
        // For layers the id is a position in the current background picture's list, not an object
        // id.
        qmLayer *l = pic ? layer_by_pos(pic, side.id.id) : nullptr;
        if (!l || !l->shown_state) return ERR_LAYERRANGE;
        qmLayerState *s = l->shown_state;
        qmImageSet set = {};
        const uint32_t *palette = nullptr;
        int depth = 0, pen = -1, w = 0, h = 0;
        if (int err = layer_get_image(L, l, s, -1, 3, &set, &palette, &depth, &pen, &w, &h)) return err;
        // Edges are kept in 64 bits, so adding a size to a position cannot overflow before
        // set_rect cuts the result.
        int64_t x = s->x, y = s->y, right = int64_t(s->x) + s->width, bottom = int64_t(s->y) + s->height;
        int64_t sx = 0, sy = 0;
        if (s->clip) {
            // the clip region's rectangle cuts the layer; its shape takes part in the test
            const qmClipRegion *c = s->clip;
            // A layer at 10,10 sized 100x50 with a clip at 30,0 sized 40x30 leaves x 30 to 70 and
            // y 10 to 30, so sx is 20 and sy 0. If the two do not meet, the size goes negative and
            // set_rect makes it 0.
            const int64_t cx = std::max<int64_t>(x, c->x), cy = std::max<int64_t>(y, c->y);
            right = std::min<int64_t>(right, int64_t(c->x) + c->width);
            bottom = std::min<int64_t>(bottom, int64_t(c->y) + c->height);
            sx = cx - x, sy = cy - y;
            x = cx, y = cy;
            o->clip = c;
        }
        set_rect(o, x, y, right - x, bottom - y);
        o->src_x = int(sx), o->src_y = int(sy);
        // The palette planes are compared only when one exists, so two null pointers do not count
        // as a match.
        const bool filtered =
            set.bitmap ? set.bitmap == s->filtered.bitmap : set.chunky && set.chunky == s->filtered.chunky;
        // For these content types the part's origin is added unless the image is the state's
        // filtered one: a clip offset of 20 with part_x 64 reads from column 84.
        if (!filtered && (l->content_type == OBJ_BRUSHPART || l->content_type == OBJ_BGPICPART ||
                          l->content_type == OBJ_VIDEO))
            o->src_x += s->part_x, o->src_y += s->part_y;
        o->mask = set.mask;
        o->alpha = set.chunky ? nullptr : set.alpha;
        o->chunky = set.chunky;
        o->transparent_pen = set.chunky ? pen : -1;
        return 0;
    }
    default: return ERR_WRONGUSAGE;
    }
}

} // namespace

// *hit is cleared first, so it is 0 after an error too. Side a is described first, and its error
// hides one from side b.
int collide(qmVmState *L, const qmCollideSide &a, const qmCollideSide &b, int *hit) {
    *hit = 0;
    qmOverlapImage ia, ib;
    if (int err = describe(L, a, &ia)) return err;
    if (int err = describe(L, b, &ib)) return err;
    *hit = masks_overlap(ia, ib);
    return 0;
}
