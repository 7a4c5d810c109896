// The brush services of the picture code (textures, BrushToBGPic, BGPicToBrush, gradient and textured
// brushes) over the brush store, and the standard palettes offered to the brush library.
#include <cstring>

#include "engine/errcodes.h"
#include "objects/bgpic_images.h"
#include "objects/brush.h"
#include "objects/palette.h"
#include "objects/palette_std.h"
#include "os/qmos.h"
#include "plugins/image_source.h"

namespace {

// Translates between the brush store's records and the plain structs the picture code works with,
// and plugs the translations into bgpic_brush_hooks. A lookup lends out the brush's own pointers
// without copying, while creation passes the caller's pointers on to new_brush_node. The installer
// has to run before picture commands can reach brushes through the hooks.
int find(qmVmState *L, const qmidinfo *id, qmBrushView *out) {
    qmBrush *b = nullptr;
    if (int err = find_brush(L, id, &b, 0)) return err;
    out->bitmap = b->bitmap, out->mask = b->mask, out->alpha = b->alpha, out->chunky = b->chunky;
    out->palette = b->palette;
    out->width = b->width, out->height = b->height;
    // A brush stored with depth 0 reports 32 when it has a mask or alpha channel, otherwise 24.
    out->depth = b->depth ? b->depth : (b->mask || b->alpha ? 32 : 24);
    out->transparent = b->transparent_colour == BRUSH_NOCOLOR ? -1 : int(b->transparent_colour);
    out->kind = b->kind;
    out->image_source = b->image_source;
    if (b->kind == BRUSHKIND_VECTOR && b->image_source) {
        int sw = 0, sh = 0;
        // A 100x50 source behind a 200x50 brush sets the flag. It is only set here, not cleared,
        // so callers pass a zeroed view.
        image_source_size(b->image_source, &sw, &sh);
        out->transformed = sw != b->width || sh != b->height;
    }
    out->cycle_ranges = b->cycle_ranges;
    out->cycle_count = b->cycle_count;
    return 0;
}

int create(qmVmState *, qmidinfo *id, qmBrushNew *n) {
    qmBrushParts p = {};
    p.kind = n->kind;
    p.width = n->width, p.height = n->height, p.source_row_length = n->width;
    p.image_source = n->image_source;
    p.bitmap = n->bitmap, p.mask = n->mask, p.alpha = n->alpha, p.chunky = n->chunky;
    p.transparent_colour = n->transparent == -1 ? BRUSH_NOCOLOR : uint32_t(n->transparent);
    p.depth = n->depth;
    p.palette = n->palette;
    p.cycle_ranges = n->cycle_ranges, p.cycle_count = n->cycle_count;
    return new_brush_node(id, &p, nullptr);
}

int free_one(qmVmState *L, const qmidinfo *id, int must_exist) {
    return free_brush(L, id, must_exist);
}

} // namespace

void bgpic_install_brush_services() {
    bgpic_brush_hooks.find = find;
    bgpic_brush_hooks.create = create;
    bgpic_brush_hooks.free = free_one;
    // Only an empty slot is filled, so a lookup installed earlier stays.
    if (!brush_hooks.palette_lookup) brush_hooks.palette_lookup = palette_lookup_copy;
}
