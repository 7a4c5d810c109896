// The one road of every pen and palette command to its target: the optional source table, the lookup
// of brushes, pictures, displays, layers, anims, sprites and palette objects with the checks each
// needs, the operation itself, and the refresh or invalidation afterwards.
#include <cstring>

#include "display/display.h"
#include "display/display_backend.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/adapter_call.h"
#include "gfx/blit.h"
#include "imageops/imageops.h"
#include "layers/composite.h"
#include "layers/layer_content.h"
#include "layers/layer_state.h"
#include "layers/layers.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "objects/palette.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/services.h"

// Every kind of target is reduced to a qmPaletteSlots, a set of pointers to the palette, pixels,
// depth, transparent pen and cycle ranges, so that one set of operations can write straight
// through them. resolve_palette_source runs read_source, find_target, run_operation and after in
// that order and stops at the first error, with a Work on its stack carrying the slots from step
// to step. A slot left null means the target has no such part, and an operation that cannot do
// without it returns ERR_WRONGUSAGE. A remap can replace both pixels and palette, so other
// pointers to the old ones must be moved along.
qmPaletteHooks palette_hooks = {};

namespace {

// The adapter offers SetPalette (adapter display flags, bit 16).
constexpr uint32_t ADAPTER_SETPALETTE = 0x10000;

// Both parts must agree; a matching number with a different handle is another object.
bool same(const qmidinfo &a, const qmidinfo &b) {
    return a.id == b.id && a.handle == b.handle;
}

bool object_kind(int kind) {
    return kind == OUTPUT_BRUSH || kind == OUTPUT_MASK || kind == OUTPUT_ALPHA;
}

// The selected output device is an object of this type and id.
bool is_output_object(int type, const qmidinfo &id) {
    // The output kind alone does not settle the type, since OUTPUT_BRUSH also stands for a
    // selected anim; target_type tells them apart.
    const displayarrayinfo *d = current_display;
    const qmBGPic *cur = current_output_bgpic;
    return d && cur && object_kind(d->out_kind) && cur->target_type == type && same(cur->header.id, id);
}

// State of one request between finding the target and refreshing it. The slots point into the
// target and may also point at pixel_holder here, so a Work must stay in place until after() has
// run.
struct Work {
    qmPaletteSlots s = {};
    qmBitmap *pixel_holder = nullptr; // a layer's pixels, borrowed
    qmBitmap *wrap = nullptr;         // a brush's colour bitmap that wraps its palette
    qmLayer *layer = nullptr;
    int layer_pixels = 0; // the layer's image was made its own for a pixel change
};

int read_source(qmPaletteRequest *r) {
    qmVmState *L = r->L;
    // Without a source table the type, id and frame that the caller put in the request stand as
    // they are.
    if (r->source_arg <= 0 || vm_get_top(L) < r->source_arg) return 0;
    const int t = r->source_arg;
    if (vm_type(L, t) != QM_TTABLE) return ERR_TABEXPECTED;
    opt_get_int(L, t, "type", &r->type, nullptr);
    if (r->type == OBJ_LAYER) {
        int position = 0, found = 0;
        vm_push_string(L, "id");
        vm_direct_get(L, t);
        const bool has_id = vm_type(L, -1) != QM_TNIL;
        vm_set_top(L, -2);
        // Layers are named by position, which opt_get_layer can only work out while the current
        // display has layers on. With no id field the request keeps its preset id.
        if (has_id) {
            if (!current_display || !current_display->layers_on) return ERR_NOLAYERS;
            opt_get_layer(L, t, "id", &position, &found);
            r->id = {position, nullptr};
        }
    } else {
        opt_get_id(L, t, "id", &r->id, nullptr);
    }
    opt_get_int(L, t, "frame", &r->frame, nullptr);
    // Only a request that brings a colour table reads these three, as they steer how set_palette
    // applies it.
    if (r->colours) {
        opt_get_int(L, t, "dither", &r->dither, nullptr);
        opt_get_int(L, t, "remap", &r->remap, nullptr);
        opt_get_int(L, t, "copycycletable", &r->copy_cycle_table, nullptr);
    }
    return 0;
}

// Tells which requests need a target whose pixels may be altered. PALOP_DEPTH counts whatever the
// new depth is, although only a lower depth makes set_depth remap the pixels; a palette set
// without remap leaves them alone.
bool changes_pixels(const qmPaletteRequest *r) {
    return r->op == PALOP_WRITEPEN || r->op == PALOP_DEPTH || (r->op == PALOP_SETPALETTE && r->remap);
}

int find_brush_target(qmPaletteRequest *r, Work *w) {
    // The selected brush is refused before the lookup, so its palette and pixels are not exchanged
    // while drawing goes to it.
    if (output_is_selected_brush(&r->id)) return ERR_MODIFYABR;
    qmBrush *b = nullptr;
    if (int err = find_brush(r->L, &r->id, &b, FB_MODIFY)) return err;
    if (!b->palette) return ERR_NEEDPALETTEIMAGE;
    // The address of the brush's pointer is stored, not the pointer itself, so a remap can put a
    // new array in its place.
    w->s.palette = &b->palette;
    w->s.pixels = &b->chunky;
    w->s.depth = &b->depth;
    // the transparent colour of a palette brush is its pen, BRUSH_NOCOLOR (-1) for none
    w->s.transparent_pen = reinterpret_cast<int *>(&b->transparent_colour);
    w->s.ranges = &b->cycle_ranges;
    w->s.range_count = &b->cycle_count;
    w->s.width = b->width, w->s.height = b->height;
    // after() needs this bitmap to point it at the palette array that a remap has put in.
    w->wrap = b->palette_bitmap;
    return 0;
}

int find_picture_target(qmPaletteRequest *r, Work *w) {
    const displayarrayinfo *d = current_display;
    // Two ways to be selected: the picture itself is the output, or an object output such as its
    // mask targets it.
    if ((d && d->out_kind == OUTPUT_BGPIC && current_output_bgpic &&
         same(current_output_bgpic->header.id, r->id)) ||
        is_output_object(OBJ_BGPIC, r->id))
        return ERR_MODIFYABGPIC;
    qmBGPic *pic = nullptr;
    if (int err = find_bgpic(r->L, &r->id, &pic, FBG_MODIFY)) return err;
    // A displayed picture still accepts pure colour changes, which after() brings to the screen;
    // only requests that alter pixels are turned away.
    if (changes_pixels(r) && bgpic_is_displayed(pic)) return ERR_SELECTBGPIC2;
    if (!pic->palette) return ERR_NEEDPALETTEIMAGE;
    w->s.palette = &pic->palette;
    w->s.pixels = &pic->loaded.chunky;
    w->s.depth = &pic->depth;
    w->s.transparent_pen = &pic->transparent_pen;
    w->s.ranges = &pic->cycle_ranges;
    w->s.range_count = &pic->cycle_count;
    w->s.width = pic->loaded_width, w->s.height = pic->loaded_height;
    w->s.picture = pic;
    return 0;
}

int find_display_target(qmPaletteRequest *r, Work *w) {
    // An explicit display stands for the picture it shows. The id in the request is rewritten to
    // that picture, and the picture's own checks then apply.
    if (r->id.id || r->id.handle) {
        displayarrayinfo *d = nullptr;
        if (int err = find_display(r->id, &d)) return err;
        if (!d->bgpic) return ERR_BGPICPALETTE;
        r->id = d->bgpic->header.id;
        return find_picture_target(r, w);
    }
    displayarrayinfo *d = current_display;
    if (!d) return ERR_BGPICPALETTE;
    // With an active double buffer the commands work on the drawing buffer's pens and colours
    // instead of the picture's.
    if (d->double_buffer && !d->double_buffer_suspended) {
        if (!d->out_pens || !d->out_palette) return ERR_BGPICPALETTE;
        // No transparent pen or cycle table is put in the slots here, and the operations refused
        // are those that would change the buffer's transparent pen, depth or pen numbering.
        if (r->op == PALOP_TRANSPARENTPEN || r->op == PALOP_DEPTH || (r->op == PALOP_SETPALETTE && r->remap))
            return ERR_WRONGUSAGE;
        w->s.colours = d->out_palette;
        w->s.pixels = &d->out_pens;
        w->s.depth = &d->out_depth;
        // the logical size, which the drawing buffer has; the shown size may be larger
        if (const qmBGPic *db = d->double_buffer_bgpic)
            w->s.width = db->logical_width, w->s.height = db->logical_height;
        return 0;
    }
    // A selected output is refused with the error that names its kind; only the remaining kinds go
    // on to the picture below.
    switch (d->out_kind) {
    case OUTPUT_BGPIC: return ERR_SELECTBG;
    case OUTPUT_BRUSH:
        return current_output_bgpic && current_output_bgpic->target_type == OBJ_ANIM ? ERR_SELECTANIM
                                                                                     : ERR_SELECTBRUSH;
    case OUTPUT_MASK: return ERR_SELECTMASK;
    case OUTPUT_ALPHA: return ERR_SELECTALPHACHANNEL;
    default: break;
    }
    // The output picture comes first, and the display's own picture serves when there is none.
    qmBGPic *pic = current_output_bgpic ? current_output_bgpic : d->bgpic;
    if (!pic || !pic->palette) return ERR_BGPICPALETTE;
    r->id = pic->header.id;
    return find_picture_target(r, w);
}

int find_layer_target(qmPaletteRequest *r, Work *w) {
    qmBGPic *pic = current_output_bgpic;
    if (!current_display || !current_display->layers_on || !pic) return ERR_NOLAYERS;
    // Layers are found by position only, so a handle leads to ERR_LAYERRANGE.
    qmLayer *layer = r->id.handle ? nullptr : layer_by_pos(pic, r->id.id);
    if (!layer) return ERR_LAYERRANGE;
    int frame = -1;
    // Frames count from 1 in the request and from 0 inside: frame 3 becomes 2. Frame 0 leaves -1,
    // meaning no particular frame. Without the hook the count stays 0 and each given frame is
    // refused.
    if (layer->content_type == OBJ_ANIM && r->frame) {
        int count = 0;
        if (palette_hooks.anim_frame_count) count = palette_hooks.anim_frame_count(r->L, &layer->source);
        if (r->frame < 1 || r->frame > count) return ERR_ANIMFRAME;
        frame = r->frame - 1;
        const int current = layer->source_state ? layer->source_state->frame : 0;
        // Remembered so that after() skips the refresh, as the frame on screen is not the one
        // addressed.
        if (frame != current) w->s.other_frame = 1;
    }
    w->layer = layer;
    qmImageSet set = {};
    const uint32_t *palette = nullptr;
    int depth = 0, tpen = -1;
    // The layer is converted before its pixels are changed, and the converted images are then the
    // ones worked on. Other requests only fetch the current image.
    if (changes_pixels(r)) {
        qmLayerImages im = {};
        if (int err = layer_convert_to_brush(r->L, layer, frame < 0 ? 0 : frame, &im)) return err;
        w->layer_pixels = 1;
        set = im.set, palette = im.palette, depth = im.depth, tpen = im.transparent_pen;
        w->s.width = im.width, w->s.height = im.height;
    } else if (int err = layer_get_image(r->L, layer, layer->source_state, frame, 0, &set, &palette, &depth,
                                         &tpen, &w->s.width, &w->s.height)) {
        return err;
    }
    // The layer gets a private copy of the palette, 256 entries of 4 bytes, on the first request
    // that reaches it, whatever the operation. Transparent pen and depth are taken over with it so
    // that the three agree; later requests find own_palette set and keep its colours.
    if (!layer->own_palette) {
        if (!palette || !set.chunky) return ERR_NEEDPALETTEIMAGE;
        auto *copy = static_cast<uint32_t *>(qmos_alloc(1024, 0));
        if (!copy) return ERR_MEM;
        std::memcpy(copy, palette, 1024);
        layer->own_palette = copy;
        layer->transparent_pen = tpen;
        layer->depth = depth;
    }
    // The slot points at this local holder, not at the layer's own pointer. Storing a new bitmap
    // there would not reach the layer, which is why palette_remap_pixels copies the pixels back
    // for layers.
    w->pixel_holder = set.chunky;
    w->s.pixels = set.chunky ? &w->pixel_holder : nullptr;
    w->s.palette = &layer->own_palette;
    w->s.depth = &layer->depth;
    w->s.transparent_pen = &layer->transparent_pen;
    w->s.layer = layer;
    return 0;
}

int find_palette_target(qmPaletteRequest *r, Work *w) {
    // A palette object has no pixels to read, write or remap.
    if (r->op == PALOP_READPEN || r->op == PALOP_WRITEPEN || (r->op == PALOP_SETPALETTE && r->remap))
        return ERR_WRONGUSAGE;
    qmPalette *p = nullptr;
    if (int err = find_palette(&r->id, &p)) return err;
    // Source and target are the same array, and set_palette copies with memcpy, which does not
    // allow overlapping blocks.
    if (r->op == PALOP_SETPALETTE && r->colours == p->colours) return ERR_WRONGUSAGE;
    // This array belongs to the object and stays where it is, so it goes in as colours and is
    // overwritten in place, unlike a palette slot whose array can be exchanged.
    w->s.colours = p->colours;
    w->s.depth = &p->depth;
    w->s.transparent_pen = &p->transparent_pen;
    w->s.ranges = &p->cycle_ranges;
    w->s.range_count = &p->cycle_count;
    return 0;
}

// Fills the slots for the requested type or returns the error that forbids it. For anims and
// sprites a frame of 0 means the first one, and the hooks do the lookup; sprites refuse whatever
// changes_pixels reports.
int find_target(qmPaletteRequest *r, Work *w) {
    if (r->type < 1 || r->type > OBJ_PALETTE) return ERR_WRONGUSAGE;
    switch (r->type) {
    case OBJ_BRUSH: return find_brush_target(r, w);
    case OBJ_ANIM:
        if (is_output_object(OBJ_ANIM, r->id)) return ERR_MODIFYAANIM;
        if (!palette_hooks.anim_slots) return ERR_WRONGUSAGE;
        return palette_hooks.anim_slots(r->L, &r->id, r->frame ? r->frame : 1, changes_pixels(r), &w->s);
    case OBJ_DISPLAY: return find_display_target(r, w);
    case OBJ_BGPIC: return find_picture_target(r, w);
    case OBJ_LAYER: return find_layer_target(r, w);
    case OBJ_SPRITE:
        if (changes_pixels(r) || !palette_hooks.sprite_slots) return ERR_WRONGUSAGE;
        return palette_hooks.sprite_slots(r->L, &r->id, r->frame ? r->frame : 1, &w->s);
    case OBJ_PALETTE: return find_palette_target(r, w);
    default: return ERR_WRONGUSAGE;
    }
}

// Null means the target has no colours; resolve_palette_source checks this once, so the operations
// may use the result unchecked.
uint32_t *colours_of(const qmPaletteSlots &s) {
    return s.colours ? s.colours : s.palette ? *s.palette : nullptr;
}

// A depth of 4 allows pens 0 to 15. The 64-bit arguments keep a large or negative pen from
// wrapping into the range.
bool pen_ok(int64_t pen, int depth) {
    return pen >= 0 && pen < (int64_t(1) << depth);
}

bool inside(const qmPaletteSlots &s, int x, int y) {
    return x >= 0 && y >= 0 && x < s.width && y < s.height;
}

// Outside the image the answer is -1 and no error. Inside, a pixel is one byte, found at row y
// times the bytes per row, plus x.
int read_pen(const qmPaletteSlots &s, int x, int y, int64_t *out) {
    *out = -1;
    if (!inside(s, x, y)) return 0;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(*s.pixels, &base, &bpr, 0);
    if (!token) return ERR_LOCKBMAP;
    *out = base[int64_t(y) * bpr + x];
    unlock_plane(token);
    return 0;
}

// A point outside is ignored before the pen is looked at, so a bad pen only fails for a point
// inside the image.
int write_pen(const qmPaletteSlots &s, int x, int y, int pen) {
    if (!inside(s, x, y)) return 0;
    if (!pen_ok(pen, *s.depth)) return ERR_PENRANGE;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(*s.pixels, &base, &bpr, 1);
    if (!token) return ERR_LOCKBMAP;
    base[int64_t(y) * bpr + x] = uint8_t(pen);
    unlock_plane(token);
    return 0;
}

// Either fits the pixels to the new colours (remap) or swaps the colours beneath unchanged pixels.
int set_palette(qmPaletteRequest *r, Work *w) {
    qmPaletteSlots &s = w->s;
    if (r->remap) {
        if (!s.pixels || !*s.pixels) return ERR_WRONGUSAGE;
        return palette_remap_pixels(r->L, &s, r->colours, r->depth, r->dither, r->transparent_pen);
    }
    // Unchanged pixels may use any pen of the old depth. A depth 4 palette on a depth 8 image
    // would leave pens 16 to 255 without a colour, while a depth 8 palette on a depth 4 image fits
    // and raises its depth to 8.
    if (r->depth < *s.depth) return ERR_DEPTHMISMATCH;
    qmCycleRange *copy = nullptr;
    const bool copy_ranges = r->copy_cycle_table && s.ranges && *s.ranges;
    // The copy is made before anything in the target changes, so ERR_MEM leaves the target as it
    // was.
    if (copy_ranges && r->ranges && r->range_count > 0) {
        copy = static_cast<qmCycleRange *>(qmos_alloc(int(sizeof(qmCycleRange)) * r->range_count, 0));
        if (!copy) return ERR_MEM;
        std::memcpy(copy, r->ranges, sizeof(qmCycleRange) * size_t(r->range_count));
    }
    *s.depth = r->depth;
    if (s.transparent_pen) *s.transparent_pen = r->transparent_pen;
    // All 256 entries are copied whatever the depth, so both arrays must have the full size.
    std::memcpy(colours_of(s), r->colours, 1024);
    // When the source brings no ranges, copy is null and the target ends up with none. The old
    // array is freed because the slot owns it.
    if (copy_ranges) {
        qmos_free(*s.ranges);
        *s.ranges = copy;
        *s.range_count = copy ? r->range_count : 0;
    }
    return 0;
}

// Lowering the depth must bring every pen in use below the new limit, while raising it only has to
// supply colours for the new pens.
int set_depth(qmPaletteRequest *r, Work *w) {
    qmPaletteSlots &s = w->s;
    const int old = *s.depth, depth = r->depth;
    if (depth < 1 || depth > 8) return ERR_DEPTHRANGE;
    if (depth < old) {
        // With pixels the remap renumbers pens and colours together and also stores the new depth;
        // no target palette is given.
        if (s.pixels && *s.pixels) return palette_remap_pixels(r->L, &s, nullptr, depth, r->dither, 0);
        // Without pixels nothing can be renumbered, so a transparent pen or cycle range beyond the
        // new depth refuses the change before anything is written.
        if (s.transparent_pen && *s.transparent_pen != -1 && !pen_ok(*s.transparent_pen, depth))
            return ERR_PENRANGE;
        for (int i = 0; s.ranges && *s.ranges && i < *s.range_count; i++)
            if (!pen_ok((*s.ranges)[i].low, depth) || !pen_ok((*s.ranges)[i].high, depth))
                return ERR_PENRANGE;
    } else if (depth > old) {
        // The added pens may hold leftovers, so they are made black: going from depth 4 to 6
        // clears entries 16 to 63.
        uint32_t *c = colours_of(s);
        for (int i = 1 << old; i < (1 << depth); i++)
            c[i] = 0;
    }
    *s.depth = depth;
    return 0;
}

// Runs the operation on the slots alone, without knowing the type of target. The caller has
// already made sure that there are colours.
int run_operation(qmPaletteRequest *r, Work *w) {
    qmPaletteSlots &s = w->s;
    uint32_t *colours = colours_of(s);
    switch (r->op) {
    case PALOP_SETPEN:
        if (!pen_ok(r->pen, *s.depth)) return ERR_PENRANGE;
        // Only the 24 colour bits are kept, so the top byte of an entry stays 0.
        colours[r->pen] = r->colour & 0xFFFFFF;
        return 0;
    case PALOP_GETPEN:
        if (!pen_ok(r->pen, *s.depth)) return ERR_PENRANGE;
        r->result = colours[r->pen];
        return 0;
    case PALOP_SETPALETTE: return set_palette(r, w);
    case PALOP_READPEN:
        if (!s.pixels || !*s.pixels) return ERR_WRONGUSAGE;
        return read_pen(s, r->x, r->y, &r->result);
    case PALOP_WRITEPEN:
        if (!s.pixels || !*s.pixels) return ERR_WRONGUSAGE;
        return write_pen(s, r->x, r->y, r->pen);
    case PALOP_TRANSPARENTPEN:
        if (!s.transparent_pen) return ERR_WRONGUSAGE;
        if (r->transparent_pen != -1 && !pen_ok(r->transparent_pen, *s.depth)) return ERR_PENRANGE;
        *s.transparent_pen = r->transparent_pen;
        return 0;
    case PALOP_DEPTH: return set_depth(r, w);
    case PALOP_CYCLETABLE:
        if (!s.ranges) return ERR_WRONGUSAGE;
        // All ranges are checked before the old array is freed, so a refused table leaves the
        // target's cycling intact.
        for (int i = 0; i < r->new_count; i++)
            if (!pen_ok(r->new_ranges[i].low, *s.depth) || !pen_ok(r->new_ranges[i].high, *s.depth))
                return ERR_PENRANGE;
        qmos_free(*s.ranges);
        *s.ranges = r->new_ranges;
        *s.range_count = r->new_count;
        // The target owns the array from here on. Clearing the request keeps the caller from
        // freeing it as well; after an error it still belongs to the request.
        r->new_ranges = nullptr;
        r->new_count = 0;
        return 0;
    default: return ERR_WRONGUSAGE;
    }
}

// Brings everything that depends on the target into line with the change. Reads and cycle tables
// need nothing, pixel changes invalidate or rebuild images, and colour changes refresh what is
// shown.
int after(qmPaletteRequest *r, Work *w) {
    qmVmState *L = r->L;
    qmPaletteSlots &s = w->s;
    // A remap frees the old palette array, and the wrapping bitmap would go on pointing at it
    // without this.
    if (w->wrap && s.palette) bitmap_set_inner(w->wrap, *s.palette);
    const bool refreshing =
        r->op == PALOP_SETPEN || r->op == PALOP_TRANSPARENTPEN || (r->op == PALOP_SETPALETTE && !r->remap);
    if (changes_pixels(r)) {
        displayarrayinfo *d = current_display;
        if (w->layer && d && d->out_kind == OUTPUT_BGPIC) {
            // drawing into the picture's layers goes on: the layer is rebuilt when the selection ends
            return output_touch_layer(d, w->layer);
        } else if (w->layer) {
            if (current_output_bgpic) current_output_bgpic->layers_changed = 1;
            layer_invalidate_image(L, w->layer->source_state, w->layer, 0);
        } else if (r->op == PALOP_WRITEPEN && s.picture && output_hooks.bgpic_update_from_loaded) {
            output_hooks.bgpic_update_from_loaded(L, s.picture);
        }
        return 0;
    }
    if (!refreshing) return 0;
    if (s.shown_entry) {
        if (palette_hooks.refresh_shown_entry) palette_hooks.refresh_shown_entry(L, s.shown_entry);
    } else if (w->layer) {
        // A colour change in a frame that is not showing has no effect on the screen.
        if (!s.other_frame) {
            if (current_output_bgpic) current_output_bgpic->layers_changed = 1;
            layer_refresh(L, w->layer, 0);
        }
    } else if (s.picture) {
        palette_refresh_picture(L, s.picture);
    }
    return 0;
}

} // namespace

// Visits every display, as several can show the same picture, and brings the new colours to each
// one that does.
void palette_refresh_picture(qmVmState *L, qmBGPic *pic) {
    for (displayarrayinfo *d = display_list; d; d = d->next) {
        if (d->bgpic != pic) continue;
        const qmPluginInfo *ad = gfx_display_adapter();
        // Both the flag and the function must be there. The adapter is then handed the palette
        // directly; otherwise the display is redrawn in full.
        if (ad && pic->palette && (ad->dispadapterflags & ADAPTER_SETPALETTE) && ad->SetPalette) {
            using SetPaletteFn = int (*)(void *, uint32_t *, void *);
            gfxa::call<SetPaletteFn>(ad->SetPalette, d->platform_data, pic->palette,
                                     static_cast<void *>(nullptr));
        } else if (display_services.redraw_display) {
            display_services.redraw_display(L, d, 0);
        }
    }
}

int resolve_palette_source(qmPaletteRequest *r) {
    if (int err = read_source(r)) return err;
    Work w;
    if (int err = find_target(r, &w)) return err;
    if (!colours_of(w.s)) return ERR_NEEDPALETTEIMAGE;
    if (int err = run_operation(r, &w)) return err;
    return after(r, &w);
}

// Quantizes the pixels to 2 to the power new_depth colours, 16 for a depth of 4, and then replaces
// pixels, palette, depth and transparent pen together. The slots must hold pixels, and a palette
// or colours.
int palette_remap_pixels(qmVmState *L, const qmPaletteSlots *s, const uint32_t *target_palette, int new_depth,
                         int dither, int transparent_pen) {
    qmBitmap *pens = nullptr;
    uint32_t *palette = nullptr;
    int tpen = -1;
    qmQuantizeRequest q = {};
    q.pens = *s->pixels;
    q.src_palette = s->palette ? *s->palette : s->colours;
    q.src_transparent_pen = s->transparent_pen ? *s->transparent_pen : -1;
    q.width = s->width, q.height = s->height;
    q.count = 1 << new_depth;
    q.dither = dither;
    q.transparent_colour = -1;
    q.palette = target_palette;
    q.wanted_pen = transparent_pen;
    q.out_pens = &pens;
    q.out_palette = &palette;
    q.out_transparent_pen = &tpen;
    q.alpha_threshold = -1;
    // Nothing in the target has been touched yet, so a failure leaves it whole.
    if (int err = quantize_to_palette_bitmap(&q)) return err;
    // A layer's pixels are only borrowed, so the result is copied into the existing bitmap and the
    // temporary one is freed.
    if (s->layer) {
        blit_plane(pens, 0, 0, *s->pixels, 0, 0, s->width, s->height, 0, 0);
        free_chunky(pens);
    } else if (qmBGPic *pic = s->picture) {
        // the shown and logical sets may share the loaded pixels
        qmBitmap *old = pic->loaded.chunky;
        // Whichever set shares the old bitmap must move to the new one before the old one is
        // freed, or it would point at freed memory.
        if (pic->shown.chunky == old) pic->shown.chunky = pens;
        if (pic->logical.chunky == old) pic->logical.chunky = pens;
        pic->loaded.chunky = pens;
        free_chunky(old);
    } else {
        free_chunky(*s->pixels);
        *s->pixels = pens;
    }
    // An exchangeable palette takes over the new array, while a fixed colour array gets the
    // contents and the new array is freed.
    if (s->palette) {
        qmos_free(*s->palette);
        *s->palette = palette;
    } else {
        std::memcpy(s->colours, palette, 1024);
        qmos_free(palette);
    }
    *s->depth = new_depth;
    if (s->transparent_pen) *s->transparent_pen = tpen;
    // This comes last, so the update finds the new pixels, palette, depth and transparent pen in
    // place.
    if (s->picture && output_hooks.bgpic_update_from_loaded)
        output_hooks.bgpic_update_from_loaded(L, s->picture);
    return 0;
}
