// The output device: which images drawing commands write. The record itself is the output fields of
// the current display; a selection puts a stand-in picture (the display's selection picture) in front
// of the selected object and points the output fields at the object's images.
#include "objects/output.h"

#include "display/display.h"
#include "display/positions.h"
#include "draw/clip_region.h"
#include "draw/draw_image.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "layers/layer_state.h"
#include "layers/layers.h"
#include "os/qmos.h"

qmBGPic *current_output_bgpic = nullptr;
int select_mode = SELMODE_NORMAL;
int select_combo_flags = 0;
qmOutputHooks output_hooks = {};

namespace {

// The value get_mask_mode returns; set_mask_mode keeps it equal to the one in draw_globals.
int mask_mode = 0;

// The container of special positions (display/positions.h): the output picture's clip region, else
// its logical size.
bool output_container(int *x, int *y, int *width, int *height) {
    const qmBGPic *pic = current_output_bgpic;
    if (!pic) return false;
    if (const qmClipRegion *r = pic->clip_region) {
        *x = r->x, *y = r->y, *width = r->width, *height = r->height;
    } else {
        *x = *y = 0, *width = pic->logical_width, *height = pic->logical_height;
    }
    return true;
}

// Filled as the program starts: whenever the output picture exists, so does its container.
[[maybe_unused]] const bool container_filled = (position_container = output_container, true);

bool same_id(const qmidinfo &a, const qmidinfo &b) {
    return a.id == b.id && a.handle == b.handle;
}

bool object_output(int kind) {
    return kind == OUTPUT_BRUSH || kind == OUTPUT_MASK || kind == OUTPUT_ALPHA;
}

// The pixel engine and the central draw routine learn about the output from here.
void sync_engine(const displayarrayinfo *d) {
    // Cleared before the test, so that a null display leaves no bitmap of an earlier output
    // behind.
    gfx_output = {};
    draw_globals.combo_alpha_mode = 0;
    if (!d) return;
    gfx_output.bitmap = d->out_bitmap;
    gfx_output.double_buffered = d->double_buffer;
    gfx_output.kind = d->out_kind;
    gfx_output.combo = select_mode == SELMODE_COMBO;
    // The combo flags reach the draw routine for brushes alone; for other objects the mode stays
    // 0.
    if (select_mode == SELMODE_COMBO && current_output_bgpic &&
        current_output_bgpic->target_type == OBJ_BRUSH)
        draw_globals.combo_alpha_mode = select_combo_flags;
}

qmBGPic *&selection_bgpic(displayarrayinfo *d) {
    return reinterpret_cast<qmBGPic *&>(d->selection_state);
}

// A handle of the object changed: every set of the picture that held the old one gets the new one.
void replace_handle(qmBGPic *pic, qmBitmap *old_handle, qmBitmap *new_handle) {
    // A null old handle would match each empty slot and fill it with the new one.
    if (!pic || !old_handle) return;
    for (qmImageSet *s : {&pic->loaded, &pic->logical, &pic->shown}) {
        if (s->mask == old_handle) s->mask = new_handle;
        if (s->alpha == old_handle) s->alpha = new_handle;
    }
}

int find_target(qmVmState *L, int type, const qmidinfo *id, int kind, int frame, int bind,
                qmOutputTarget *t) {
    switch (type) {
    case OBJ_BGPIC: {
        qmBGPic *pic = nullptr;
        if (int err = find_bgpic(L, id, &pic, bind ? FBG_MODIFY : 0)) return err;
        // These tests belong to the selection (bind 0). Binding looks up the same picture again,
        // this time with FBG_MODIFY.
        if (!bind) {
            if (pic->image_type == IMAGETYPE_VECTOR) return ERR_BGPICTYPE;
            if (bgpic_is_displayed(pic)) return ERR_SELECTBGPIC2;
            pic->fill.made_from_fill = 0;
        }
        t->record = pic;
        t->set = pic->loaded;
        // Addresses within the record, not copies: binding stores a newly made plane through them.
        t->mask_slot = &pic->loaded.mask;
        t->alpha_slot = &pic->loaded.alpha;
        t->palette = pic->palette;
        t->width = pic->loaded_width, t->height = pic->loaded_height, t->depth = pic->depth;
        return 0;
    }
    case OBJ_BRUSH:
        // Without the hook a brush is reported as not found, by handle or by number.
        if (output_hooks.find_brush) return output_hooks.find_brush(L, id, kind, bind, t);
        if (id->handle) return ERR_FINDARRAY;
        set_error_number(id->id);
        return ERR_FINDBRUSH;
    case OBJ_ANIM:
        return output_hooks.find_anim ? output_hooks.find_anim(L, id, kind, frame, bind, t) : ERR_FINDARRAY;
    case OBJ_LAYER:
        return output_hooks.find_layer ? output_hooks.find_layer(L, id, kind, frame, bind, t)
                                       : ERR_LAYERRANGE;
    default: return ERR_WRONGUSAGE;
    }
}

} // namespace

bool output_display_shows(const qmBGPic *pic) {
    for (const displayarrayinfo *d = display_list; d; d = d->next)
        if (d->bgpic == pic) return true;
    return false;
}

int select_output_device(qmVmState *L, int type, const qmidinfo *id, int kind, int frame, int mode,
                         int combo_flags) {
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    const qmBGPic *cur = current_output_bgpic;
    if (d->out_kind == kind && cur && cur->target_type == type && cur->frame == frame &&
        same_id(cur->header.id, *id))
        return 0;
    if (d->out_kind != OUTPUT_DISPLAY && !d->double_buffer) end_output_selection(L, d, 0);

    qmOutputTarget t = {};
    if (int err = find_target(L, type, id, kind, frame, 0, &t)) return err;
    // An image of palette pens has its pens written through out_pens, under the kind OUTPUT_ALPHA.
    // Mask and alpha selections of it are refused, and a combo mode is dropped.
    if (t.set.chunky) {
        if (kind == OUTPUT_MASK || kind == OUTPUT_ALPHA) return ERR_NOPALETTEIMAGE;
        kind = OUTPUT_ALPHA;
        mode = 0, combo_flags = 0;
    }
    qmBGPic *&sel = selection_bgpic(d);
    // Allocated at the display's first selection and reused until output_display_released frees
    // it.
    if (!sel && !(sel = static_cast<qmBGPic *>(qmos_alloc(sizeof(qmBGPic), 1)))) return ERR_MEM;
    current_output_bgpic = sel;
    bgpic_init_stand_in(sel, type, t.record, frame, id, &t.set, t.width, t.height, t.depth, 1);
    // The mark also says whether the selection is bound: bind_output_device returns at once when
    // it is set, and end_output_selection updates the object when it is.
    sel->modified = 0;
    display_begin_select(d, kind, t.width);

    d->out_kind = kind;
    d->out_video = t.video;
    d->out_palette = t.palette;
    d->out_depth = t.depth;
    // The double buffer is switched off while the object is selected; its hardware flag is saved
    // so that end_output_selection can bring back the same kind.
    if (d->double_buffer) {
        d->double_buffer_suspended = 1;
        d->saved_hw_double_buffer = d->hw_double_buffer;
        d->double_buffer = 0;
        d->hw_double_buffer = 0;
    }
    // All targets are cleared first, so one left from an earlier output cannot be written along
    // with the new one.
    d->out_bitmap = d->out_mask = d->out_alpha = d->out_pens = nullptr;
    select_mode = mode;
    select_combo_flags = 0;
    switch (kind) {
    case OUTPUT_ALPHA:
        if (t.video)
            d->out_bitmap = t.set.bitmap;
        else if (t.set.chunky)
            d->out_pens = t.set.chunky;
        else
            d->out_alpha = t.set.alpha;
        break;
    case OUTPUT_MASK:
        if (t.video)
            d->out_bitmap = t.set.bitmap;
        else
            d->out_mask = t.set.mask;
        break;
    default:
        d->out_bitmap = t.set.bitmap;
        // In combo mode the mask and alpha channel are set beside the bitmap; in the other modes
        // these two stay null.
        if (mode == SELMODE_COMBO) {
            d->out_mask = t.set.mask;
            d->out_alpha = t.set.alpha;
            select_combo_flags = combo_flags;
        }
    }
    // Comes last, as it copies the fields and modes set above.
    sync_engine(d);
    return 0;
}

namespace {

// An entry of the display's list of layers changed while a picture with layers is the output.
struct TouchedLayer {
    qmos_Node node;
    const void *layer;
};

// Empties the list; with a picture, each listed layer that is still one of the picture's is rebuilt
// (one removed meanwhile is skipped, its record is gone).
void touched_layers_done(qmVmState *L, displayarrayinfo *d, qmBGPic *pic) {
    if (!d->selection_list.head) return; // a display record never listed (made outside display_new)
    while (qmos_Node *n = list_rem_head(&d->selection_list)) {
        auto *t = reinterpret_cast<TouchedLayer *>(n);
        // The listed pointer is compared with the picture's present layers and never followed
        // itself. Without a picture the list is just emptied.
        for (qmLayer *l = pic ? layer_first(pic) : nullptr; l; l = layer_following(l))
            if (l == t->layer) {
                layer_invalidate_image(L, l->source_state, l, 0);
                pic->layers_changed = 1;
                break;
            }
        qmos_free(t);
    }
}

} // namespace

int output_touch_layer(displayarrayinfo *d, const void *layer) {
    if (!d->selection_list.head) list_init(&d->selection_list);
    // A layer is listed once however often it changes, so it is rebuilt once at the end. The test
    // of succ stops the walk at the list's end node.
    for (qmos_Node *n = d->selection_list.head; n && n->succ; n = n->succ)
        if (reinterpret_cast<TouchedLayer *>(n)->layer == layer) return 0;
    auto *t = static_cast<TouchedLayer *>(qmos_alloc(sizeof(TouchedLayer), 1));
    if (!t) return ERR_MEM;
    t->layer = layer;
    list_add_tail(&d->selection_list, &t->node);
    return 0;
}

int output_select_picture_layers(qmVmState *L, displayarrayinfo *d, qmBGPic *pic) {
    // The room for 1,024 rectangles is allocated once and kept; later selections just set the
    // count back to 0.
    if (!d->damage.rects) {
        d->damage.rects = static_cast<qmrect2 *>(qmos_alloc(1024 * int(sizeof(qmrect2)), 0));
        if (!d->damage.rects) return ERR_MEM;
        d->damage.capacity = 1024;
    }
    d->damage.count = 0;
    // the layer engine finds the selected picture through the display's selection picture, which an
    // earlier selection may have left naming another object (or none at all)
    qmBGPic *&sel = selection_bgpic(d);
    if (!sel && !(sel = static_cast<qmBGPic *>(qmos_alloc(sizeof(qmBGPic), 1)))) return ERR_MEM;
    sel->target_type = OBJ_BGPIC;
    sel->target = pic;
    d->out_bitmap = d->out_mask = d->out_alpha = d->out_pens = nullptr;
    d->out_palette = nullptr;
    display_begin_select(d, OUTPUT_BGPIC, pic->logical_width);
    current_output_bgpic = pic;
    d->out_kind = OUTPUT_BGPIC;
    select_mode = SELMODE_NORMAL;
    select_combo_flags = 0;
    // Entries left from before are dropped without rebuilding their layers, hence the null
    // picture.
    touched_layers_done(L, d, nullptr);
    if (output_hooks.selection_layers_done) output_hooks.selection_layers_done(L, d, 0);
    sync_engine(d);
    return 0;
}

int bind_output_device(qmVmState *L) {
    displayarrayinfo *d = current_display;
    qmBGPic *sel = current_output_bgpic;
    if (!d || !sel || !object_output(d->out_kind) || sel->modified) return 0;
    if (sel == d->double_buffer_bgpic) return 0;
    qmOutputTarget t = {};
    // The object is looked up again by its id, now for writing, which yields the slots that the
    // new planes go into.
    if (int err = find_target(L, sel->target_type, &sel->header.id, d->out_kind, sel->frame, 1, &t))
        return err;
    // Only a background picture has further image sets that may hold a replaced handle. For other
    // objects owner is null and replace_handle does nothing.
    auto *owner = sel->target_type == OBJ_BGPIC ? static_cast<qmBGPic *>(t.record) : nullptr;
    if (d->out_kind == OUTPUT_ALPHA && !d->out_pens) {
        if (d->out_video) {
            if (output_hooks.prepare_video) output_hooks.prepare_video(d->out_bitmap);
        } else if (t.alpha_slot && !*t.alpha_slot) {
            qmBitmap *alpha = alloc_alpha(t.width, t.height, 0, nullptr, 0);
            if (!alpha) return ERR_ALLOCALPHA;
            // The new channel starts at 255 throughout, so the image looks solid until something
            // is drawn into it.
            fill_plane_rect(alpha, 0, 0, t.width, t.height, 255);
            *t.alpha_slot = alpha;
            d->out_alpha = alpha;
            sel->loaded.alpha = sel->logical.alpha = sel->shown.alpha = alpha;
            if (t.mask_slot && *t.mask_slot) {
                qmBitmap *old = *t.mask_slot;
                replace_handle(owner, old, nullptr);
                replace_handle(sel, old, nullptr);
                free_mask(old);
                *t.mask_slot = nullptr;
            }
        }
    }
    // A pen must exist at the image's depth: with depth 4 the pens are 0 to 15, and a draw pen of
    // 16 is refused.
    if (d->out_kind == OUTPUT_ALPHA && d->out_pens && draw_globals.palette_mode == PALETTEMODE_PEN &&
        (d->out_depth < 0 || d->out_depth > 8 || draw_globals.draw_pen >= (1 << d->out_depth)))
        return ERR_PENRANGE;
    // The counterpart of the alpha case: a missing mask is created, filled with 0, and an existing
    // alpha channel is taken out and freed.
    if (d->out_kind == OUTPUT_MASK) {
        if (d->out_video) {
            if (output_hooks.prepare_video) output_hooks.prepare_video(d->out_bitmap);
        } else if (t.mask_slot && !*t.mask_slot) {
            qmBitmap *mask = alloc_mask(t.set.bitmap, t.width, t.height, 0, nullptr, 0);
            if (!mask) return ERR_ALLOCMASK;
            fill_mask_rect(mask, 0, 0, t.width, t.height, 0);
            *t.mask_slot = mask;
            d->out_mask = mask;
            sel->loaded.mask = sel->logical.mask = sel->shown.mask = mask;
            if (t.alpha_slot && *t.alpha_slot) {
                qmBitmap *old = *t.alpha_slot;
                replace_handle(owner, old, nullptr);
                replace_handle(sel, old, nullptr);
                free_alpha(old);
                *t.alpha_slot = nullptr;
            }
        }
    }
    // Set after the steps that can fail, so that a failed binding is tried again at the next call.
    sel->modified = 1;
    sync_engine(d);
    return 0;
}

int end_output_selection(qmVmState *L, displayarrayinfo *d, int keep_damage) {
    if (!d) return 0;
    // The selection had suspended a double buffer, so the output goes back to that buffer and not
    // to the display's picture.
    if (d->double_buffer_suspended) {
        current_output_bgpic = d->double_buffer_bgpic;
        // Read before the saved flag is cleared below.
        const int through_adapter = d->saved_hw_double_buffer;
        d->double_buffer_suspended = 0;
        d->saved_hw_double_buffer = 0;
        select_mode = SELMODE_NORMAL;
        select_combo_flags = 0;
        if (output_hooks.select_double_buffer) {
            // the double buffer's own hardware flag, kept through the selection
            output_hooks.select_double_buffer(d, through_adapter, d->double_buffer_arg);
        } else {
            d->double_buffer = 1;
            d->hw_double_buffer = through_adapter;
        }
        display_end_select(d);
        sync_engine(d);
        return 0;
    }
    if (d->out_kind == OUTPUT_DISPLAY) {
        // nothing selected: the display's own picture is the output picture already
        current_output_bgpic = d->bgpic;
        return 0;
    }
    // The picture, the kind and the presence of a mask or alpha channel are noted now, since the
    // fields they come from are reset before they are used.
    qmBGPic *sel = current_output_bgpic;
    const int kind = d->out_kind;
    const int mask_or_alpha = d->out_mask || d->out_alpha;
    if (kind == OUTPUT_BGPIC && sel) sel->layers_changed = 1;
    touched_layers_done(L, d, kind == OUTPUT_BGPIC ? sel : nullptr);
    if (output_hooks.selection_layers_done) output_hooks.selection_layers_done(L, d, kind == OUTPUT_BGPIC);
    d->out_bitmap = d->out_mask = d->out_alpha = d->out_pens = nullptr;
    d->out_palette = nullptr;
    d->out_kind = OUTPUT_DISPLAY;
    d->out_video = 0;
    d->out_depth = 0;
    select_mode = SELMODE_NORMAL;
    select_combo_flags = 0;
    int err = 0;
    // The layers of the picture on display were selected: it stays the output picture, and the
    // collected damage is drawn now unless the caller wants to keep it.
    if (kind == OUTPUT_BGPIC && sel && sel == d->bgpic) {
        if (output_hooks.bgpic_layers_unselect) output_hooks.bgpic_layers_unselect(sel);
        if (!keep_damage && output_hooks.damage_flush) output_hooks.damage_flush(L, d);
    } else {
        // An object that was selected but never bound is unchanged and needs no update. Brushes
        // and animations get none here in either case.
        if (sel && object_output(kind) && sel->modified) {
            if (sel->target_type == OBJ_BGPIC && output_hooks.bgpic_update_from_loaded)
                err = output_hooks.bgpic_update_from_loaded(L, static_cast<qmBGPic *>(sel->target));
            else if (sel->target_type == OBJ_LAYER && output_hooks.layer_invalidate)
                err = output_hooks.layer_invalidate(L, sel->target, sel->frame, mask_or_alpha);
        }
        current_output_bgpic = d->bgpic;
    }
    display_end_select(d);
    sync_engine(d);
    // An error of the update is reported only after the output is back on the display, so a
    // failure does not leave the object selected.
    return err;
}

void output_display_released(displayarrayinfo *d) {
    qmBGPic *&sel = selection_bgpic(d);
    if (current_output_bgpic == sel) current_output_bgpic = nullptr;
    qmos_free(sel);
    sel = nullptr;
}

bool output_blocks_bgpic_free(const qmidinfo *id) {
    const displayarrayinfo *d = current_display;
    const qmBGPic *cur = current_output_bgpic;
    if (!d || !cur || !same_id(cur->header.id, *id)) return false;
    return d->out_kind == OUTPUT_BGPIC || (object_output(d->out_kind) && cur->target_type == OBJ_BGPIC);
}

bool output_is_selected_brush(const qmidinfo *id) {
    const displayarrayinfo *d = current_display;
    const qmBGPic *cur = current_output_bgpic;
    return d && cur && object_output(d->out_kind) && cur->target_type == OBJ_BRUSH &&
           same_id(cur->header.id, *id);
}

bool output_is_selected_anim(const qmidinfo *id) {
    const displayarrayinfo *d = current_display;
    const qmBGPic *cur = current_output_bgpic;
    return d && cur && object_output(d->out_kind) && cur->target_type == OBJ_ANIM &&
           same_id(cur->header.id, *id);
}

int output_refuse_direct_draw(const displayarrayinfo *d) {
    if (!d) return 0;
    switch (d->out_kind) {
    case OUTPUT_BGPIC: return ERR_SELECTBG;
    case OUTPUT_BRUSH:
        // A double buffer, active or suspended, is reported before the object. Brushes and
        // animations share OUTPUT_BRUSH, so the target type tells them apart.
        if (d->double_buffer || d->double_buffer_suspended) return ERR_ENDDOUBLEBUFFER;
        return current_output_bgpic && current_output_bgpic->target_type == OBJ_ANIM ? ERR_SELECTANIM
                                                                                     : ERR_SELECTBRUSH;
    case OUTPUT_MASK: return ERR_SELECTMASK;
    case OUTPUT_ALPHA: return ERR_SELECTALPHACHANNEL;
    default: return 0;
    }
}

void output_forget_bgpic() {
    current_output_bgpic = nullptr;
}

int set_mask_mode(int mode) {
    // Modes run from 0 to 5; a refused mode leaves both stored values as they were.
    if (mode < 0 || mode > 5) return ERR_WRONGUSAGE;
    mask_mode = mode;
    draw_globals.mask_mode = mode;
    return 0;
}

int set_alpha_intensity(int level) {
    // Levels run from 0 to 255, with -1 accepted as well.
    if (level < -1 || level > 255) return ERR_WRONGUSAGE;
    gfx_alpha_intensity = level;
    return 0;
}

int get_mask_mode() {
    return mask_mode;
}
int get_alpha_intensity() {
    return gfx_alpha_intensity;
}

void output_settings_reset() {
    // Goes through the setter so that both stored copies of the mode return to 0.
    set_mask_mode(0);
    gfx_alpha_intensity = 128;
    current_output_bgpic = nullptr;
    select_mode = SELMODE_NORMAL;
    select_combo_flags = 0;
    // With no display this just clears what the engine holds, so it keeps no bitmap of the former
    // output.
    sync_engine(nullptr);
}
