// The content keys of a style table by content type: which object an image layer shows and which part
// of it, an anim's frame, a text object, the text, font and layout of TextOut and Print layers, the
// parameters of shapes and the path of vector-path layers. They fill the working record only; the
// layer changes when the application is committed.
#include <algorithm>
#include <cstring>

#include "display/positions.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "layers/render_object.h"
#include "libs/layers/layer_style.h"
#include "libs/layers/layer_style_internal.h"
#include "libs/text/text_commands.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "text/engine/text_objects.h"

namespace layerstyle {

namespace {

// A looked-up image object's size and frame count (the images are only borrowed for the check).
int look_up(qmVmState *L, int kind, const qmidinfo *id, int pending, qmRenderSource *out) {
    *out = {};
    if (!render_lookups.find) return ERR_WRONGUSAGE;
    const int err = render_lookups.find(L, kind, id, 0, pending ? 2 : 0, out);
    // The size and frame count stay in *out after the images are freed, and those are what the
    // callers use.
    if (!err && out->owned)
        free_image_parts(&out->images.bitmap, &out->images.mask, &out->images.alpha, &out->images.chunky,
                         nullptr);
    return err;
}

// -1 the last frame, 0 the next (wrapping), 1..count that frame; 1094 otherwise. 0-based result.
int pick_frame(int value, int current, int count, int *out) {
    // With 5 frames, -1 gives 4, 3 gives 2, and 0 from current frame 4 wraps to 0. With no frames,
    // -1 and 0 both give 0 and other values fail. *out is untouched on an error.
    if (value == -1)
        *out = std::max(count - 1, 0);
    else if (value == 0)
        *out = count > 0 ? (current + 1) % count : 0;
    else if (value >= 1 && value <= count)
        *out = value - 1;
    else
        return ERR_ANIMFRAME;
    return 0;
}

int image_keys(qmVmState *L, Work &w) {
    const qmLayerState *s = w.layer->source_state;
    // With the type unchanged, the current part and source are the starting values, so a table
    // with just "partx" moves the part and keeps its size.
    if (!w.type_change) {
        w.part_x = s->part_x, w.part_y = s->part_y;
        w.part_w = s->basis_width, w.part_h = s->basis_height;
        w.id = w.layer->source;
    }
    const int t = w.table;
    if (w.type != OBJ_VIDEO) {
        int found = 0;
        opt_get_id(L, t, "id", &w.id, &found);
        // A layer that changes its type has no earlier object to fall back on, so the id is
        // required.
        if (!found && w.type_change) return ERR_MISSINGPARAMTR;
        if (found) {
            qmRenderSource src;
            // A brush part is looked up as a brush: the part is a rectangle within that object,
            // not an object of its own.
            const int kind = w.type == OBJ_BGPICPART ? OBJ_BGPICPART : OBJ_BRUSH;
            if (int err = look_up(L, kind, &w.id, 0, &src)) return err;
            // A new object of the same type keeps the part size already set; its own size is taken
            // after a type change or when no width is known.
            if (w.type_change || !w.part_w) w.part_w = src.width, w.part_h = src.height;
            w.id_given = w.new_object = w.rebuild = true;
            w.purge |= w.type == OBJ_BGPICPART ? PURGE_BGPICS : PURGE_BRUSHES;
        }
    }
    // One flag serves the four calls, so a single part key is enough to force a rebuild and to
    // turn a whole brush into a brush part.
    int part = 0;
    opt_get_int(L, t, "partx", &w.part_x, &part);
    opt_get_int(L, t, "party", &w.part_y, &part);
    opt_get_int(L, t, "partwidth", &w.part_w, &part);
    opt_get_int(L, t, "partheight", &w.part_h, &part);
    if (part) {
        w.rebuild = true;
        if (w.type == OBJ_BRUSH) w.type = OBJ_BRUSHPART;
    }
    return 0;
}

int anim_keys(qmVmState *L, Work &w) {
    const int t = w.table;
    w.id = w.type_change ? qmidinfo{} : w.layer->source;
    w.frame = w.type_change ? 0 : w.layer->source_state->frame;
    int found = 0;
    opt_get_id(L, t, "id", &w.id, &found);
    if (!found && w.type_change) return ERR_MISSINGPARAMTR;
    qmRenderSource src;
    // The lookup is made even without an id, since checking "frame" needs the frame count of the
    // current anim.
    if (int err = look_up(L, OBJ_ANIM, &w.id, !found, &src)) return err;
    if (found) {
        // A new anim starts at its first frame, and "frame" is applied from there: 0 together with
        // a new id and 5 frames gives index 1, the second frame.
        w.frame = 0;
        w.id_given = w.new_object = w.rebuild = true;
        w.purge |= PURGE_ANIMS;
    }
    int frame = 0;
    if (opt_get_int(L, t, "frame", &frame, nullptr)) {
        const int before = w.frame;
        if (int err = pick_frame(frame, w.frame, src.frame_count, &w.frame)) return err;
        // Asking for the frame already shown causes no rebuild.
        if (w.frame != before) w.rebuild = true;
    }
    return 0;
}

int text_object_keys(qmVmState *L, Work &w) {
    w.id = w.type_change ? qmidinfo{} : w.layer->source;
    int found = 0;
    opt_get_id(L, w.table, "id", &w.id, &found);
    if (!found && w.type_change) return ERR_MISSINGPARAMTR;
    if (!found) return 0;
    // The lookup serves as a check that the text object exists; what the working record keeps is
    // the id.
    qmTextObject *object = nullptr;
    if (int err = find_text_object(L, &w.id, 0, &object)) return err;
    w.id_given = w.new_object = w.rebuild = true;
    w.purge |= PURGE_TEXTOBJECTS;
    return 0;
}

// "fontstyle" and "fontstyleclear" (and the form styles of shapes): SHADOW and EDGE switch the layer's
// effects; the other bits go to the style. 1 when a style bit other than those two changed.
bool style_bits(qmVmState *L, int t, const char *set_key, const char *clear_key, int normal, int *style,
                qmLayer *copy, bool *effects) {
    // The two effect bits are split off because they belong to the shadow and border of the layer
    // copy, not to the glyph style. A value of 34 switches the shadow on and puts 2 into the
    // style; 96 switches both effects on and returns false, so it calls for no new layout.
    constexpr unsigned shadow = 32, edge = 64;
    bool changed = false;
    unsigned v = 0;
    if (opt_get_uint(L, t, set_key, &v, nullptr)) {
        // The normal bit replaces the whole style, and the other bits of the same value, effects
        // included, are ignored.
        if (v & unsigned(normal)) {
            *style = normal;
            changed = true;
        } else {
            if (v & shadow) copy->shadow.on = 1, *effects = true;
            if (v & edge) copy->border.on = 1, *effects = true;
            const unsigned rest = v & ~(shadow | edge);
            if (rest) *style |= int(rest), changed = true;
        }
    }
    // Clearing follows setting, so a bit named in both keys ends up cleared.
    if (opt_get_uint(L, t, clear_key, &v, nullptr)) {
        if (v & shadow) copy->shadow.on = 0, *effects = true;
        if (v & edge) copy->border.on = 0, *effects = true;
        const unsigned rest = v & ~(shadow | edge);
        if (rest) *style &= ~int(rest), changed = true;
    }
    return changed;
}

// Builds a full text description in the working record and notes how deep the change goes. It
// starts from the layer's own text settings, or from the current text state when the layer held no
// text, and each key then replaces one part.
int text_keys(qmVmState *L, Work &w) {
    const int t = w.table;
    qmTextLayerStyle &r = w.text;
    const bool was_text = is_text(w.old_type);
    if (was_text) {
        r = *reinterpret_cast<const qmTextLayerStyle *>(w.layer->source_state);
        // The copied state head is emptied so that the record does not carry the old state's
        // images along; the given position is all that is put back.
        r.head = {};
        r.head.given_x = w.layer->source_state->given_x, r.head.given_y = w.layer->source_state->given_y;
    } else {
        text_request_init(&r);
        r.style = text_state()->style;
        text_request_defaults(&r);
        r.head.given_x = w.layer->source_state->given_x, r.head.given_y = w.layer->source_state->given_y;
        // Cleared so that the check further down can tell whether the table supplied a text.
        r.text = nullptr;
        if (w.type == OBJ_PRINT) {
            if (const displayarrayinfo *d = current_display) {
                r.cursor_x = d->cursor_x, r.cursor_y = d->cursor_y;
                r.left_margin = d->left_margin, r.wrap_width = d->right_margin;
            }
        }
    }
    if (w.type_change) w.rebuild = true;
    bool any = false;
    // A colour alone does not ask for a rebuild here. The commit decides whether the existing
    // images can be recoloured in place.
    if (opt_get_uint(L, t, "color", &w.colour, nullptr)) w.colour_given = true;
    bool effects = false;
    bool breaks = false; // a key that decides where lines break or tabs go
    if (style_bits(L, t, "fontstyle", "fontstyleclear", 1, &r.style.style, &w.copy, &effects))
        any = breaks = true;
    if (effects) w.style_changed = true;
    if (opt_get_int(L, t, "encoding", &r.encoding, nullptr)) {
        if (r.encoding < 0 || r.encoding > 1) return ERR_WRONGUSAGE;
        any = breaks = true;
    }
    if (opt_get_int(L, t, "rightmargin", &r.wrap_width, nullptr)) any = breaks = true;
    // Both keys set the same width, so "wordwrap" wins over "rightmargin" when both are given.
    if (opt_get_int(L, t, "wordwrap", &r.wrap_width, nullptr)) any = breaks = true;
    int found = 0;
    if (int err = parse_tabs_option(L, t, &r, &found)) return err;
    if (found) any = breaks = true;
    if (w.type == OBJ_PRINT) {
        if (opt_get_int(L, t, "leftmargin", &r.left_margin, nullptr)) {
            if (r.left_margin < 0) return ERR_WRONGUSAGE;
            any = breaks = true;
        }
        // Presence is noted per axis, so that the constants below are refused for a key in the
        // table but not for a stored cursor value.
        const bool cx = field_type(L, t, "cursorx") != QM_TNIL, cy = field_type(L, t, "cursory") != QM_TNIL;
        if (cx || cy) {
            if (r.wrap_width < 0) return ERR_WRONGUSAGE;
            opt_get_int(L, t, "cursorx", &r.cursor_x, nullptr);
            opt_get_int(L, t, "cursory", &r.cursor_y, nullptr);
            if ((cx && (r.cursor_x == POS_CENTER || r.cursor_x == POS_LEFT || r.cursor_x == POS_RIGHT)) ||
                (cy && (r.cursor_y == POS_CENTER || r.cursor_y == POS_TOP || r.cursor_y == POS_BOTTOM)))
                return ERR_NOCOORDCST;
            // A cursor outside the margins returns to the left one: with margins 20 and 300, 310
            // becomes 20 while 300 stays. A wrap width of 0 sets no right limit.
            if (r.cursor_x < r.left_margin || (r.wrap_width > 0 && r.cursor_x > r.wrap_width))
                r.cursor_x = r.left_margin;
            // This flag makes position_keys refuse x, y and the anchor keys.
            w.print_cursor = any = breaks = true;
        }
    }
    if (w.type == OBJ_TEXTOUT) {
        if (opt_get_int(L, t, "listmode", &r.listmode, nullptr)) any = breaks = true;
        int mode = 0;
        if (opt_get_int(L, t, "framemode", &mode, nullptr)) {
            // The full mode counts one frame fewer than the single mode: 5 becomes 4, but never
            // less than 1, and switching back adds one. This must precede "frame", which is
            // checked against the adjusted count.
            if (mode == FRAMEMODE_FULL && r.framemode == FRAMEMODE_SINGLE)
                r.frame_count = std::max(r.frame_count - 1, 1);
            if (mode == FRAMEMODE_SINGLE && r.framemode == FRAMEMODE_FULL) r.frame_count++;
            r.framemode = mode;
            any = true;
        }
        int frame = 0;
        if (opt_get_int(L, t, "frame", &frame, nullptr)) {
            int picked = 0;
            // The record counts frames from 1 and pick_frame from 0, hence the shift both ways: at
            // frame 3 of 5, "frame" 0 passes 2, gets 3 and stores 4.
            if (int err = pick_frame(frame, std::max(r.frame - 1, 0), std::max(r.frame_count, 1), &picked))
                return err;
            r.frame = picked + 1;
            any = true;
        }
        if (opt_get_int(L, t, "align", &r.align, nullptr)) any = breaks = true;
        if (opt_get_int(L, t, "linespacing", &r.linespacing, nullptr)) any = true;
        found = 0;
        if (int err = parse_list_options(L, t, &r, 0, &found)) return err;
        if (found) any = breaks = true;
        if (opt_get_uint(L, t, "bulletcolor", &r.style.bullet_color, nullptr)) any = true;
        if (opt_get_int(L, t, "bulletpen", &r.style.bullet_pen, nullptr)) any = true;
    }
    // the font: opened again with the new or the current name, size and engine
    const fontkindinfo *f = r.style.font;
    int size = f ? f->size : 8;
    int engine = f && f->engine >= 4 ? int(f->engine) : 0;
    int cache = 1, fonts = 0, linked = 0;
    char *name = nullptr;
    int length = 0;
    opt_get_int(L, t, "fontsize", &size, &fonts);
    opt_get_int(L, t, "fontengine", &engine, &fonts);
    opt_get_string_copy(L, t, "font", OPT_REDIRECT_FONT, &linked, &name, &length, &fonts);
    // The name is handed over before the first possible error return, so no path out of this
    // function has to free it.
    scratch_take(SCRATCH_NAME, name);
    if (fonts) {
        // "fontcache" is looked at when size, engine or name was given; by itself it does not open
        // the font again.
        opt_get_int(L, t, "fontcache", &cache, nullptr);
        // Without a new name, the one the font was opened by is preferred to its own name; "topaz"
        // serves when there is no font at all.
        const char *use = name ? name : f ? (f->opened_by[0] ? f->opened_by : f->name) : "topaz";
        fontkindinfo *opened = nullptr;
        if (int err = open_font_cached(use, size, engine, cache, 0, 0, linked, &opened)) return err;
        r.style.font = opened;
        any = breaks = true;
    }
    char *text = nullptr;
    found = 0;
    opt_get_string_copy(L, t, "text", 0, nullptr, &text, &length, &found);
    if (found && !text) return ERR_MEM;
    scratch_take(SCRATCH_ARRAY, text);
    if (found) r.text = text, any = breaks = true;
    // A change between TextOut and Print keeps the old text, so the key is required just when the
    // layer held no text before.
    if (!r.text && w.type_change && !was_text) return ERR_MISSINGPARAMTR;
    text_style_clamp(&r.style);
    if (any) w.rebuild = true;
    if (breaks || w.type_change) {
        // the recorded line breaks and tab decisions serve re-rendering the same layout at another
        // scale; a new layout decides afresh (the old state keeps and frees its tables)
        r.wrap_table = nullptr, r.wrap_count = 0;
        r.tab_record = nullptr, r.tab_record_fill = 0;
    }
    return 0;
}

} // namespace

bool is_shape(int type) {
    return type == SHAPE_BOX || type == SHAPE_CIRCLE || type == SHAPE_ELLIPSE || type == SHAPE_LINE ||
           type == SHAPE_POLYGON || type == SHAPE_ARC;
}

// This test guards the casts of a source state to qmTextLayerStyle, here and in the commit. A type
// may be added only if its layers really store that structure.
bool is_text(int type) {
    return type == OBJ_TEXTOUT || type == OBJ_PRINT;
}

int shape_keys(qmVmState *L, Work &w);
int path_keys(qmVmState *L, Work &w);

// Chooses by the requested type in the working record, not by the layer's present one. A type
// without a reader returns 0 with nothing read, and apply_layer_style_ex then drops the type
// change.
int read_content_keys(qmVmState *L, Work &w) {
    switch (w.type) {
    case OBJ_BRUSH:
    case OBJ_BRUSHPART:
    case OBJ_BGPICPART:
    case OBJ_VIDEO: return image_keys(L, w);
    case OBJ_ANIM: return anim_keys(L, w);
    case OBJ_TEXTOBJECT: return text_object_keys(L, w);
    case OBJ_TEXTOUT:
    case OBJ_PRINT: return text_keys(L, w);
    case OBJ_VECTORPATH: return path_keys(L, w);
    default: return is_shape(w.type) ? shape_keys(L, w) : 0;
    }
}

} // namespace layerstyle
