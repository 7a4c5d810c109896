// Showing a text object: as a layer of its own when the output has layers, else drawn onto the output
// device at once with the effects its draw tags ask for.
#include "display/display.h"
#include "display/positions.h"
#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "layers/damage.h"
#include "layers/render_object.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "shapes/pens.h"
#include "text/engine/text_layers.h"
#include "text/engine/text_objects.h"

// Shows a text object at a position, either by handing it to a new layer or by drawing its images
// at once. The draw options come from the caller or, without them, from the object's stored ones
// with the script's option table parsed over them. Anchors and special positions are then resolved
// against the shown size, and the stored origin offset is added. Without layers, effects asked for
// by the draw tags are applied to a temporary copy, which lives just until the drawing call has
// returned.
int text_object_display(qmVmState *L, int position, const qmDrawOptions *given, const qmidinfo *id, int x,
                        int y, qmDrawTags *given_tags, int flags, int option_index) {
    qmTextObject *t = nullptr;
    if (int err = find_text_object(L, id, 0, &t)) return err;
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    qmDrawOptions o;
    qmDrawTags tags = given_tags ? *given_tags : draw_tags_template();
    if (given) {
        o = *given;
        // Percentages and scales refer to the size at creation, not to the shown size, which an
        // earlier transform may have changed.
        if (flags & 8) draw_transform_resolve(&o, t->rendered_width, t->rendered_height);
    } else {
        o = t->options;
        const int smooth = t->request && (t->request->style.style & TEXTSTYLE_ANTIALIAS) ? 1 : 0;
        if (int err = parse_draw_options(L, option_index, t->rendered_width, t->rendered_height, 0, 0, smooth,
                                         &o, &tags, 0))
            return err;
    }
    // This comes before either path adds a layer or draws, so a failing bind leaves the output as
    // it was.
    if ((d->out_kind == OUTPUT_BRUSH || d->out_kind == OUTPUT_MASK || d->out_kind == OUTPUT_ALPHA) &&
        render_lookups.bind_output)
        if (int err = render_lookups.bind_output(L)) return err;
    x = resolve_x(x, t->width, 0, o.anchorx);
    y = resolve_y(y, t->height, 0, o.anchory);
    // The origin is 0 or negative: with x resolved to 100 and origin_x at -3, the image starts at
    // 97 so that the text itself still starts at 100.
    const int dx = x + t->origin_x, dy = y + t->origin_y;
    if (d->layers_on) {
        // The position argument counts only with flag 8; otherwise the insert position comes from
        // the draw tags.
        const int insert = (flags & 8) ? position : tags.insertpos;
        if (int err =
                text_object_insert_layer(L, t, dx, dy, t->width, t->height, &o, &tags, insert, flags | 2))
            return err;
        // a new plain top layer appears at once, as without layers; below others or with
        // effects it waits for the next composition
        if (!(flags & (1 | 8)) && !insert && !tags.hidden && !tags_need_compositing(&tags))
            layer_show_new_top(L, d, current_output_bgpic);
        return 0;
    }
    if (flags & (1 | 8)) return 0;

    // the effects go onto a copy, never onto the object's own images
    qmImageSet set = t->images;
    qmImageSet copy{};
    uint32_t *palette = t->palette;
    uint32_t *palette_copy = nullptr;
    const bool effects = tags_need_compositing(&tags);
    if (effects) {
        if (int err = copy_image_set(t->images.bitmap, t->images.mask, t->images.alpha, t->images.chunky,
                                     t->palette, 0, 0, t->width, t->height, 0, 0, nullptr, nullptr,
                                     &copy.bitmap, &copy.mask, &copy.alpha, &copy.chunky, &palette_copy))
            return err;
        // The chunky plane goes in by value, unlike the other three, so its pixels can change but
        // not its pointer.
        int err = apply_draw_tags_effects(&tags, &copy.bitmap, &copy.mask, &copy.alpha, copy.chunky,
                                          palette_copy, t->width, t->height);
        if (err) {
            free_image_parts(&copy.bitmap, &copy.mask, &copy.alpha, &copy.chunky, nullptr);
            qmos_free(palette_copy);
            return err;
        }
        // Only the pointers are copied here: copy remains the owner, and set must not be freed as
        // well.
        set = copy;
        palette = palette_copy ? palette_copy : t->palette;
    }
    if (d->double_buffer && !d->hw_double_buffer) display_mark_dirty(dx, dy, t->width, t->height);
    // True while a selected brush, mask or similar object takes the output; drawing then goes to
    // that object's bitmap and carries DRAW_NOSPRITES.
    const bool object =
        d->out_kind != OUTPUT_DISPLAY && d->out_kind != OUTPUT_BGPIC && d->saved_selection.saved;
    int ow = 0, oh = 0;
    text_output_size(d, &ow, &oh);
    draw_image(L, set.bitmap, 0, 0, object ? d->out_bitmap : nullptr, nullptr, nullptr, 0, dx, dy, t->width,
               t->height, t->width, t->height, ow, oh, 140 | (object ? DRAW_NOSPRITES : 0), set.mask,
               set.alpha, set.chunky, palette, t->transparent_pen, -1, -1, -1, nullptr);
    // Without effects, set points at the object's own images, which have to outlive this call.
    if (effects) {
        free_image_parts(&copy.bitmap, &copy.mask, &copy.alpha, &copy.chunky, nullptr);
        qmos_free(palette_copy);
    }
    return 0;
}
