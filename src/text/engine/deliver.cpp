// Delivery of rendered text: transformed when the options ask for it, drawn straight onto the output
// device (the text cursor of Print moves behind it), or handed to a new layer whose style draws the
// shadow, border and transparency.
#include <cmath>
#include <cstring>

#include "display/display.h"
#include "display/geometry.h"
#include "display/positions.h"
#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "layers/damage.h"
#include "layers/render_object.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "shapes/pens.h"
#include "text/engine/text_engine.h"
#include "text/engine/text_layers.h"

namespace {

// The comparison is exact: a matrix that is off by the smallest rounding counts as a
// transformation and takes the slower path.
bool is_identity(const double m[4]) {
    return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1;
}

} // namespace

// Gives the logical size that positions are resolved against. With another output selected over
// the display, selection_state is read as the picture that supplies the size; otherwise the
// display's own geometry does. Without a display both are 0.
void text_output_size(const displayarrayinfo *d, int *w, int *h) {
    *w = *h = 0;
    if (!d) return;
    if (d->out_kind != OUTPUT_DISPLAY && d->out_kind != OUTPUT_BGPIC && d->saved_selection.saved &&
        d->selection_state) {
        const auto *s = static_cast<const qmBGPic *>(d->selection_state);
        *w = s->logical_width, *h = s->logical_height;
        return;
    }
    const qmDisplayGeometry g = display_geometry(d);
    *w = g.logical_width, *h = g.logical_height;
}

// Replaces the planes of img with transformed ones, or leaves it untouched when there is nothing
// to do. After an error img still holds its old planes and the caller frees them.
int text_transform_image(qmTextImage *img, const qmDrawOptions *options, int rendered_scaled, int smooth) {
    if (!options || is_identity(options->matrix)) return 0;
    double m[4];
    std::memcpy(m, options->matrix, sizeof m);
    // Text already rendered at the scaled size must not be scaled twice, so the magnitudes are
    // divided out and the signs stay. A matrix of -2, 0, 0, 3 with scales -2 and 3 becomes -1, 0,
    // 0, 1, a pure mirroring; with scale 2 in place of -2 nothing is left to do.
    if (rendered_scaled) {
        const double sx = std::fabs(options->scalex), sy = std::fabs(options->scaley);
        m[0] /= sx, m[1] /= sx, m[2] /= sy, m[3] /= sy;
        // The division can leave a rounding error on the diagonal, hence the tolerance there; a
        // zero divided by a scale stays exactly zero.
        if (std::fabs(m[0] - 1) < 1e-9 && std::fabs(m[3] - 1) < 1e-9 && m[1] == 0 && m[2] == 0) return 0;
    }
    qmImageSet out{};
    int w = 0, h = 0;
    if (int err = transform_image_set(img->bitmap, img->mask, img->alpha, img->chunky, 0, 0, img->width,
                                      img->height, m, smooth, img->transparent_pen, nullptr, &out.bitmap,
                                      &out.mask, &out.alpha, &out.chunky, &w, &h))
        return err;
    free_image_parts(&img->bitmap, &img->mask, &img->alpha, &img->chunky, nullptr);
    img->bitmap = out.bitmap, img->mask = out.mask, img->alpha = out.alpha, img->chunky = out.chunky;
    img->width = w, img->height = h;
    // The offset belonged to the untransformed picture. end_x and end_y stay as the renderer set
    // them, so this step does not move Print's cursor.
    img->origin_x = img->origin_y = 0;
    return 0;
}

// Tries text_draw_plain first and otherwise renders a picture, transforms it, applies the tags'
// effects, places it and draws it. The picture lives only for this call and is released on the
// error path too.
int text_draw_direct(qmVmState *L, qmTextLayerStyle *r, int caller, int raw, const qmDrawOptions *options,
                     qmDrawTags *tags, int flags, const qmTextTarget &given) {
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    // The binding comes before text_draw_plain, which reads the display's out_ fields to find its
    // pixels.
    if (d->out_kind != OUTPUT_DISPLAY && d->out_kind != OUTPUT_BGPIC && render_lookups.bind_output)
        if (int err = render_lookups.bind_output(L)) return err;
    bool drawn = false;
    // A result of 0 with drawn still false means that the plain path declined, not that the text
    // is done.
    if (int err = text_draw_plain(L, r, caller, raw, options, tags, given, &drawn)) return err;
    if (drawn) {
        r->tags_seen = 0;
        return 0;
    }
    qmTextTarget target = given;
    const bool transform = options && !is_identity(options->matrix);
    // A fill in one colour may come back as a bare mask without pixels, which the transformation
    // and the tag effects below could not work on as they do on a full picture.
    target.single_colour_ok = !transform && !tags_need_compositing(tags);
    const bool print = caller == TEXTCALL_PRINT;
    qmTextImage img;
    int scaled = 0;
    int err = text_render_scaled(L, r, raw, target, flags & TEXTRENDER_TRANSFORM, print, options, flags, &img,
                                 &scaled);
    if (!err && transform) err = text_transform_image(&img, options, scaled, options->smoothscale);
    // The effects see the picture after its transformation, so text_transform_image never scales
    // or turns what they add.
    if (!err && tags && img.bitmap)
        err = apply_draw_tags_effects(tags, &img.bitmap, &img.mask, &img.alpha, img.chunky, img.palette,
                                      img.width, img.height);
    if (!err && img.mask && !img.bitmap && !img.chunky && !img.alpha) {
        // a fill in one colour is shaped by coverage: the mask becomes an alpha plane of 0 and 255
        img.alpha = alloc_alpha(img.width, img.height, 1, nullptr, 0);
        if (img.alpha) {
            mask_to_plane(img.mask, 0, 0, img.alpha, 0, 0, img.width, img.height, 255);
            free_mask(img.mask);
            img.mask = nullptr;
        } else {
            err = ERR_ALLOCALPHA;
        }
    }
    if (err) {
        text_image_free(&img);
        return err;
    }
    int x, y;
    if (print) {
        // Print measures from the left margin, not from cursor_x, and end_x below uses the same
        // base: a margin of 10 and an end_x of 35 leave the cursor at 45. Both places must change
        // together.
        x = r->left_margin;
        y = r->cursor_y;
    } else {
        const double ax = options ? options->anchorx : 0, ay = options ? options->anchory : 0;
        // img.width is the width after any transformation, so special positions and anchors refer
        // to the picture as it will appear.
        x = resolve_x(r->head.given_x, img.width, 0, ax);
        y = resolve_y(r->head.given_y, img.height, 0, ay);
    }
    const int dx = x + img.origin_x, dy = y + img.origin_y;
    int ow, oh;
    text_output_size(d, &ow, &oh);
    if (d->double_buffer && !d->hw_double_buffer) display_mark_dirty(dx, dy, img.width, img.height);
    const bool object =
        d->out_kind != OUTPUT_DISPLAY && d->out_kind != OUTPUT_BGPIC && d->saved_selection.saved;
    // Without a bitmap or chunky pixels the picture is only a shape, and the argument that
    // otherwise carries the transparent pen carries the fill colour instead.
    const bool source = img.bitmap || img.chunky;
    draw_image(L, img.bitmap, 0, 0, object ? d->out_bitmap : nullptr, nullptr, nullptr, 0, dx, dy, img.width,
               img.height, img.width, img.height, ow, oh, 140 | (object ? DRAW_NOSPRITES : 0), img.mask,
               img.alpha, img.chunky, img.palette, source ? img.transparent_pen : int(img.fill_colour), -1,
               -1, -1, nullptr);
    if (print) {
        d->cursor_x = int(r->left_margin + img.end_x);
        d->cursor_y = int(r->cursor_y + img.end_y);
    }
    text_image_free(&img);
    return 0;
}

// Moves shadow, border and transparency out of the text style into the draw tags, so that the
// layer draws them. A pen outside the palette yields ERR_PENRANGE, but the remaining effects are
// still moved.
int text_effects_to_tags(qmTextStyle *s, qmDrawTags *t, int palette, int depth) {
    // Pens matter only in palette mode: at depth 4 the pens 0 to 15 pass and 16 is refused.
    auto beyond = [&](int pen) { return palette && (pen < 0 || pen >= (1 << depth)); };
    int err = 0;
    if (s->style & TEXTSTYLE_SHADOW) {
        t->shadow.on = 1;
        t->shadow.color = s->shadow_color;
        t->shadow.pen = s->shadow_pen;
        t->shadow.size = s->shadow_size;
        t->shadow.direction = shadow_direction(s->shadow_dir);
        t->complex = 1;
        if (beyond(s->shadow_pen)) err = ERR_PENRANGE;
    }
    if (s->style & TEXTSTYLE_BORDER) {
        t->border.on = 1;
        t->border.color = s->border_color;
        t->border.size = s->border_size;
        t->border.pen = s->border_pen;
        t->complex = 1;
        if (beyond(s->border_pen)) err = ERR_PENRANGE;
    }
    // The same style is rendered next; with these bits left in, the text would carry the effects
    // itself and get them again from the layer.
    s->style &= ~(TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER);
    // The top byte of a true colour is its transparency: 0x80FF0000 gives transparency 128 and
    // colour 0xFF0000. A top byte of 0 leaves any transparency from the tags in force.
    if ((s->color >> 24) && !palette) {
        t->transparency = int(s->color >> 24);
        s->color &= 0xFFFFFF;
        t->complex = 1;
    }
    return err;
}

// Renders from a clone of the request, because the clone becomes the state of the new layer. It is
// freed here on failure, up to text_request_track. The matrix is not applied here; create_layer
// receives the options together with the rendered picture.
int text_render_layer(qmVmState *L, qmLayer *, qmTextLayerStyle *r, int caller, int raw, int,
                      const qmDrawOptions *options, qmDrawTags *tags, int flags, const qmTextTarget &target) {
    qmTextLayerStyle *clone = text_layer_state_clone(r);
    if (!clone) return ERR_MEM;
    // The style's effects are added to a copy, so the caller's tags stay as they were.
    qmDrawTags t = tags ? *tags : draw_tags_template();
    const qmBGPic *pic = target.picture;
    // With no picture, or a depth outside 1 to 8, pens are checked against 8 bits, that is 0 to
    // 255.
    int err = text_effects_to_tags(&clone->style, &t, target.palette,
                                   pic && pic->depth >= 1 && pic->depth <= 8 ? pic->depth : 8);
    qmTextImage img{};
    int scaled = 0;
    if (!err)
        err = text_render_scaled(L, clone, raw, target, 1, caller == TEXTCALL_PRINT, options, flags, &img,
                                 &scaled);
    if (err) {
        text_layer_state_free(clone);
        return err;
    }
    // the recorded decisions go back to the caller's request too
    r->frame_count = clone->frame_count;
    int x = caller == TEXTCALL_PRINT ? r->left_margin : r->head.given_x;
    int y = caller == TEXTCALL_PRINT ? r->cursor_y : r->head.given_y;
    clone->head.given_x = x, clone->head.given_y = y;
    clone->head.basis_width = img.width, clone->head.basis_height = img.height;
    if (caller != TEXTCALL_PRINT) {
        // the layer keeps the given special positions; it is placed where TextOut without layers draws
        const double ax = options ? options->anchorx : 0, ay = options ? options->anchory : 0;
        x = resolve_x(x, img.width, 0, ax);
        y = resolve_y(y, img.height, 0, ay);
    }
    const qmImageSet images{img.bitmap, img.mask, img.alpha, img.chunky};
    displayarrayinfo *d = current_display;
    // The cursor moves before the layer is created, so it has advanced even when create_layer
    // fails.
    if (caller == TEXTCALL_PRINT && d) {
        d->cursor_x = int(r->left_margin + img.end_x);
        d->cursor_y = int(r->cursor_y + img.end_y);
    }
    const qmidinfo none{};
    text_request_track(clone, true); // from here the layer engine frees it with its tail
    if (int e = create_layer(L, caller, &none, x + img.origin_x, y + img.origin_y, img.width, img.height,
                             options, &t, &images, img.palette, &clone->head, t.insertpos, LAYER_MAKE_SHOWN,
                             img.chunky ? 8 : 32, img.chunky ? img.transparent_pen : -1, nullptr))
        return e;
    // new text on top appears at once, as without layers; below others or with effects it waits for
    // the next composition
    qmBGPic *out = current_output_bgpic;
    // insertpos may have put the layer below others. Comparing the top layer's state with this
    // clone tells whether the new layer really is the last one.
    qmLayer *top = out ? layer_last(out) : nullptr;
    if (top && top->source_state == &clone->head && !tags_need_compositing(&t)) layer_show_new_top(L, d, out);
    return 0;
}
