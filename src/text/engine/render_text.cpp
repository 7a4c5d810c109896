// render_text: the checks before layout, scalable fonts under a transform, and delivery of the block
// into an image set, onto the output device or into a new layer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "charset/encoding.h"
#include "display/display.h"
#include "display/positions.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "layers/damage.h"
#include "layers/layer_content.h"
#include "layers/render_object.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "shapes/pens.h"
#include "text/engine/text_engine.h"
#include "text/engine/text_layers.h"
#include "text/engine/text_render.h"

namespace {

// lround rounds halves away from zero, so negative metrics scale symmetrically: 5 at 1.5 gives 8
// and -5 gives -8.
int scaled(int v, double f) {
    return int(std::lround(v * f));
}

// The request's metrics at the font's scale.
void scale_request(qmTextLayerStyle *r, double sx, double sy, int cursor) {
    r->wrap_width = scaled(r->wrap_width, sx);
    r->left_margin = scaled(r->left_margin, sx);
    r->linespacing = scaled(r->linespacing, sy);
    for (int &s : r->listspacing)
        s = scaled(s, sy);
    for (int &t : r->tabs)
        t = scaled(t, sx);
    // The cursor is scaled only when the caller's flags ask for it; otherwise it keeps its
    // unscaled position while the other metrics change.
    if (cursor) r->cursor_x = scaled(r->cursor_x, sx), r->cursor_y = scaled(r->cursor_y, sy);
    const double f = std::max(sx, sy);
    // Shadow and border have one size for both axes, so the larger factor decides. The clamp keeps
    // the effect visible and bounded: size 1 at 0.25 rounds to 0 and becomes 1, size 30 at 3 gives
    // 90 and becomes 64.
    r->style.shadow_size = std::clamp(scaled(r->style.shadow_size, f), 1, 64);
    r->style.border_size = std::clamp(scaled(r->style.border_size, f), 1, 64);
    if (r->style.shadow_dir >= 8 || r->style.shadow_dir < 0) r->style.shadow_dir = 3;
}

// Resets the font's scale on every way out.
struct ScaleReset {
    fontkindinfo *font = nullptr;
    ~ScaleReset() {
        if (font) font_set_scale(font, 1, 1);
    }
};

} // namespace

// Changes the request itself: after palette output has been checked, the anti-aliasing bit and the
// colour's top byte stay cleared for the layout and drawing that follow.
int text_request_check(qmTextLayerStyle *r, int palette) {
    fontkindinfo *font;
    if (int err = text_style_font(r->style, &font)) return err;
    if (palette) {
        r->style.style &= ~TEXTSTYLE_ANTIALIAS;
        r->style.color &= 0xFFFFFF;
    }
    // Tested after the palette step has cleared the bit, so a font without anti-aliasing is
    // refused only where the output would really use it.
    if ((r->style.style & TEXTSTYLE_ANTIALIAS) && !font->antialias) return ERR_ANTIALIAS;
    const char *text = r->text ? r->text : "";
    if (r->encoding && !utf8_validate_count(text, std::strlen(text), nullptr)) return ERR_INVALIDUTF8;
    // Negative line spacing may cancel at most the font's height: with a height of 8, -8 passes
    // and -9 is refused. List mode accepts left alignment only.
    if (r->linespacing < -font->height || (r->listmode && r->align != TEXTALIGN_LEFT) || r->wrap_width < 0)
        return ERR_WRONGUSAGE;
    return 0;
}

// Renders a working copy, so that the scaled metrics never reach the caller's request; only the
// recorded decisions are written back. The caller passes *rendered_scaled on to
// text_transform_image, which must know whether the font has already applied the scale.
int text_render_scaled(qmVmState *L, qmTextLayerStyle *request, int raw, const qmTextTarget &target,
                       int record, int print, const qmDrawOptions *options, int flags, qmTextImage *out,
                       int *rendered_scaled) {
    *rendered_scaled = 0;
    fontkindinfo *font;
    if (int err = text_style_font(request->style, &font)) return err;
    ScaleReset reset;
    qmTextLayerStyle work = *request;
    // An exact comparison with the identity matrix; with no options or an identity the font keeps
    // its normal scale.
    const bool transform = options && (options->matrix[0] != 1 || options->matrix[1] != 0 ||
                                       options->matrix[2] != 0 || options->matrix[3] != 1);
    if (transform && font->scalable && options->scalex != 0 && options->scaley != 0) {
        // The font gets magnitudes only. With scalex -2 it is drawn at 2, and the mirroring is not
        // part of the rendered block.
        const double sx = std::fabs(options->scalex), sy = std::fabs(options->scaley);
        // Armed before the scale changes, so the destructor restores 1, 1 on return, also when the
        // block fails to render. Without it, later text in the same font would come out scaled.
        reset.font = font;
        font_set_scale(font, sx, sy);
        scale_request(&work, sx, sy, flags & TEXTRENDER_SCALE_CURSOR);
        *rendered_scaled = 1;
    }
    const int err = text_render_block(L, &work, raw, target, record, print, out);
    // the decisions recorded on the working copy belong to the request (the commit freed the tables
    // they replace, which the request still points at)
    request->wrap_table = work.wrap_table, request->wrap_count = work.wrap_count;
    request->tab_record = work.tab_record, request->tab_record_fill = work.tab_record_fill;
    request->frame_count = work.frame_count;
    request->tags_seen = work.tags_seen;
    return err;
}

int render_text(qmVmState *L, qmLayer *layer, qmTextLayerStyle *r, int caller, int raw, int palette_mode,
                const qmDrawOptions *options, qmDrawTags *tags, int flags, qmTextImage *result) {
    displayarrayinfo *display = current_display;
    const qmBGPic *picture = current_output_bgpic;
    qmTextTarget target{display, picture, 0, 0};
    // Pens are used only when the caller chose pen mode and the output itself is in palette mode;
    // the request check below depends on this.
    target.palette = palette_mode == PALETTEMODE_PEN && output_in_palette_mode(display, picture, 0);
    if (int err = text_request_check(r, target.palette)) return err;
    const bool record = caller == TEXTCALL_OBJECT || (flags & TEXTRENDER_TRANSFORM);
    const bool print = caller == TEXTCALL_PRINT;
    // A text object gets the block as rendered, possibly at the font's scale. No transform follows
    // here and no layer is touched.
    if (caller == TEXTCALL_OBJECT) {
        int scaled_font = 0;
        return text_render_scaled(L, r, raw, target, record, print, options, flags, result, &scaled_font);
    }
    // An existing layer is rendered anew and keeps its identity: only its images and geometry are
    // replaced. Wrap and tab decisions are always recorded on this path.
    if ((flags & TEXTRENDER_RERENDER) && layer) {
        qmTextImage img{};
        int scaled = 0;
        int err = text_render_scaled(L, r, raw, target, 1, print, options, flags, &img, &scaled);
        if (!err) err = text_transform_image(&img, options, scaled, options ? options->smoothscale : 0);
        // The layer is still unchanged at this point, so a failure only has to release the new
        // image.
        if (err) {
            text_image_free(&img);
            return err;
        }
        // The block's origin is added to the text position, since shadow or border can reach left
        // of it or above it: x 100 with origin_x -3 puts the layer at 97. Only the error path
        // above frees the planes here; on success they go to the layer.
        const int x = print ? r->left_margin : r->head.given_x, y = print ? r->cursor_y : r->head.given_y;
        layer_update_geometry(L, layer, nullptr, x + img.origin_x, y + img.origin_y, img.width, img.height,
                              img.bitmap, img.mask, img.alpha, img.chunky, img.palette, img.chunky ? 8 : 32,
                              img.chunky ? img.transparent_pen : -1, 0);
        return 0;
    }
    if (display && display->layers_on)
        return text_render_layer(L, layer, r, caller, raw, palette_mode, options, tags, flags, target);
    return text_draw_direct(L, r, caller, raw, options, tags, flags, target);
}
