// GetAttribute for fonts, text objects, event handlers and videos, and the rows of a layer that
// depend on what it shows (frames, the video it plays, the text and font it was laid out with).
#include <cstring>

#include "anims/anim.h"
#include "display/display.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "layers/composite.h"
#include "layers/layers.h"
#include "libs/graphics/attr_answer.h"
#include "libs/graphics/attributes.h"
#include "libs/graphics/graphics.h"
#include "libs/graphics/video_attributes.h"
#include "text/engine/text_layers.h"
#include "text/engine/text_objects.h"
#include "text/fonts/fonts.h"

namespace attr {

// Answers attribute queries by pushing one value and returning 1, or by returning an error code.
// Font attributes from font objects, text objects and text layers all end in font_answer, and a
// video layer is answered by video_attr through a query redirected to the layer's source.
// layer_content_answer alone also returns -1, for attributes that do not depend on content. The
// test here accepts two separate ranges of constants, so a new font attribute must fall inside one
// of them.
bool is_font_attribute(int a) {
    return (a >= ATTRFONTASCENDER && a <= ATTRFONTAA) || (a >= ATTRFONTDEPTH && a <= ATTRFONTCHARMAP);
}

int font_answer(const Query &q, const fontkindinfo *font) {
    // Refusing other attributes here lets callers pass on whatever they do not know themselves,
    // and lets the default case below answer for the charmap.
    if (!is_font_attribute(q.attr)) return ERR_UNKNOWNATTR;
    if (!font) {
        fontkindinfo *builtin = nullptr;
        if (int rc = font_default(&builtin)) return rc;
        font = builtin;
    }
    qmVmState *L = q.L;
    // A font with a palette is answered in pens: its depth comes from the palette and its
    // transparent pen is 0. Without one the pen is -1 and the palette is pushed with depth 0.
    const bool pens = font->color_palette != nullptr;
    switch (q.attr) {
    case ATTRFONTASCENDER: return push_n(L, font->baseline);
    // The part of the height below the baseline: height 20 with baseline 15 gives 5.
    case ATTRFONTDESCENDER: return push_n(L, font->height - font->baseline);
    case ATTRFONTNAME: return push_s(L, font->name);
    case ATTRFONTSIZE: return push_n(L, font->size);
    case ATTRFONTSCALABLE: return push_n(L, font->scalable ? 1 : 0);
    case ATTRFONTAA: return push_n(L, font->antialias ? 1 : 0);
    // The palette's depth comes first; without a palette, an antialiased font counts as 8 bits and
    // a plain one as 1.
    case ATTRFONTDEPTH: return push_n(L, pens ? font->palette_depth : font->antialias ? 8 : 1);
    case ATTRFONTPALETTE:
        push_palette_table(L, font->color_palette, pens ? font->palette_depth : 0);
        return 1;
    case ATTRFONTTRANSPARENTPEN: push_unsigned(L, pens ? 0 : -1); return 1;
    case ATTRFONTTYPE:
        return push_n(L, font->kind == FONTKIND_BITMAP ? 0 : font->kind == FONTKIND_COLOR ? 1 : 2);
    case ATTRFONTENGINE: return push_n(L, font->engine);
    default: return push_n(L, font->charmap);
    }
}

int text_object_attr(const Query &q) {
    // The count concerns the type as a whole, so it is answered before the id is looked up and
    // needs no existing object.
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmTextObject *t = nullptr;
    if (int rc = find_text_object(q.L, &q.id, FTO_PENDING, &t)) return rc;
    qmVmState *L = q.L;
    // Chunky image data decides whether the text has pens. Without it the depth is 0, the palette
    // is null and the transparent pen is -1, whatever the object's own fields hold.
    const bool pens = t->images.chunky != nullptr;
    switch (q.attr) {
    case ATTRWIDTH: return push_n(L, t->width);
    case ATTRHEIGHT: return push_n(L, t->height);
    case ATTRTEXT: return push_s(L, t->request ? t->request->text : nullptr);
    case ATTRDEPTH: return push_n(L, pens ? t->depth : 0);
    case ATTRPALETTE: push_palette_table(L, pens ? t->palette : nullptr, pens ? t->depth : 0); return 1;
    case ATTRTRANSPARENTPEN: push_unsigned(L, pens ? t->transparent_pen : -1); return 1;
    // Any other attribute is tried as a font attribute, and font_answer refuses it if it is none.
    // A text object without a request answers with the built-in font.
    default: return font_answer(q, t->request ? t->request->style.font : nullptr);
    }
}

int font_object_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmFontObject *f = nullptr;
    if (int rc = find_font_object(&q.id, &f)) return rc;
    return font_answer(q, f->font);
}

namespace {

// The handler slot of an event name: the current display's slots, the global ones, then the event
// types of plug-ins. *found false when the name is none of them.
const evtfuncinfo *handler_slot(const char *name, bool *found) {
    *found = true;
    char lower[64];
    const size_t n = std::strlen(name);
    // Names of up to 63 characters fit with their closing zero, which the loop copies too. Longer
    // ones skip the display and global names and are tried only as user event types.
    if (n < sizeof lower) {
        for (size_t i = 0; i <= n; i++)
            lower[i] = name[i] >= 'A' && name[i] <= 'Z' ? char(name[i] - 'A' + 'a') : name[i];
        const int display_slot = display_handler_index(lower);
        // A known display event without a current display gives null but still counts as found, so
        // the caller answers 0 instead of reporting an unknown name.
        if (display_slot >= 0) return current_display ? &current_display->handlers[display_slot] : nullptr;
        const int global_slot = global_handler_index(lower);
        if (global_slot >= 0) return global_handler_slot(global_slot);
    }
    // The user types get the name as the script wrote it, not the lower-case copy.
    if (const evtfuncinfo *slot = user_event_handler_slot(name)) return slot;
    *found = false;
    return nullptr;
}

int push_reference(qmVmState *L, int ref) {
    // A negative reference means the slot is empty, and the script then gets the number 0 instead
    // of a function or user data.
    if (ref < 0) return push_n(L, 0);
    vm_direct_get_index(L, VM_REGISTRY_INDEX, ref);
    return 1;
}

} // namespace

int event_handler_attr(const Query &q) {
    // Handlers are found by name, so the id argument is read as a string from the stack and q.id
    // is not used. An unknown name is reported before the attribute is looked at.
    const char *name = arg_check_string(q.L, 2, nullptr);
    bool found = false;
    const evtfuncinfo *slot = handler_slot(name, &found);
    if (!found) {
        set_error_string(name);
        return ERR_UNKNOWNTAG;
    }
    switch (q.attr) {
    case ATTRFUNCTION: return push_reference(q.L, slot ? slot->func_ref : -1);
    case ATTRUSERDATA: return push_reference(q.L, slot ? slot->data_ref : -1);
    default: return ERR_UNKNOWNATTR;
    }
}

int video_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmVideoAttributes v = {};
    // Without the lookup function no video can be found. The error depends on how the video was
    // named: by handle, or by number, which is then put into the message.
    if (!video_attribute_lookup) {
        if (q.id.handle) return ERR_FINDARRAY;
        set_error_number(q.id.id);
        return ERR_FINDVIDEO;
    }
    if (int rc = video_attribute_lookup(&q.id, 1, &v)) return rc;
    qmVmState *L = q.L;
    switch (q.attr) {
    case ATTRWIDTH: return push_n(L, v.width);
    case ATTRHEIGHT: return push_n(L, v.height);
    case ATTRNUMFRAMES: return push_n(L, v.frames);
    case ATTRPOSITION: return push_n(L, v.position);
    case ATTRFORMAT: return push_s(L, v.format);
    case ATTRDURATION: return push_n(L, v.duration);
    case ATTRSCALEMODE: return push_n(L, v.scale_mode);
    case ATTRSCALEWIDTH: return push_n(L, v.scale_width);
    case ATTRSCALEHEIGHT: return push_n(L, v.scale_height);
    case ATTRCANSEEK: return push_n(L, v.can_seek ? 1 : 0);
    case ATTRDRIVER: return push_n(L, v.driver);
    // One state field serves both this and the paused answer: 1 is playing, 2 is paused, and any
    // other value answers 0 to both.
    case ATTRPLAYING: return push_n(L, v.state == 1 ? 1 : 0);
    case ATTRPAUSED: return push_n(L, v.state == 2 ? 1 : 0);
    case ATTRLOADER: return push_s(L, v.loader);
    default: return ERR_UNKNOWNATTR;
    }
}

int layer_content_answer(const Query &q, qmLayer *layer) {
    qmVmState *L = q.L;
    const int type = layer->content_type;
    const qmLayerState *source = layer->source_state;
    const auto anim_of = [&](qmAnim **a) { return find_anim(L, &layer->source, a, FA_PENDING); };
    // A copy of the query that names the video behind the layer, so video_attr answers as if the
    // script had asked for that video directly.
    Query video = q;
    video.type = OBJ_VIDEO, video.id = layer->source;
    switch (q.attr) {
    case ATTRNUMFRAMES:
        if (type == OBJ_VIDEO) return video_attr(video);
        if (type == OBJ_TEXTOUT) {
            const qmTextLayerStyle *r = text_layer_request(layer);
            // A text layer without a request counts as one frame.
            return push_n(L, r ? r->frame_count : 1);
        }
        if (type == OBJ_ANIM) {
            qmAnim *a = nullptr;
            if (int rc = anim_of(&a)) return rc;
            return push_n(L, a->frame_count);
        }
        return ERR_BADLAYERTYPE;
    case ATTRCURFRAME:
        if (type == OBJ_TEXTOUT) {
            const qmTextLayerStyle *r = text_layer_request(layer);
            return push_n(L, r ? r->frame : 0);
        }
        // The stored frame counts from 0 and the answer from 1: stored frame 4 is reported as 5. A
        // layer without a source state reports 1.
        if (type == OBJ_ANIM) return push_n(L, (source ? source->frame : 0) + 1);
        return ERR_BADLAYERTYPE;
    case ATTRFRAMEDELAY: {
        if (type != OBJ_ANIM) return ERR_NOANMLAYER;
        qmAnim *a = nullptr;
        if (int rc = anim_of(&a)) return rc;
        // The delay lookup takes the stored frame, counted from 0, without the 1 that the
        // current-frame answer adds.
        return push_n(L, anim_frame_delay(a, source ? source->frame : 0));
    }
    case ATTRDURATION:
    case ATTRPOSITION:
    case ATTRFORMAT:
    case ATTRCANSEEK:
    case ATTRPLAYING:
    case ATTRPAUSED: return type == OBJ_VIDEO ? video_attr(video) : ERR_BADLAYERTYPE;
    case ATTRDEPTH:
    case ATTRPALETTE:
    case ATTRTRANSPARENTPEN: {
        // Takes the first state that exists, in the order shown, logical, source, so the answer
        // describes the image on display where there is one.
        qmLayerState *shown = layer->shown_state     ? layer->shown_state
                              : layer->logical_state ? layer->logical_state
                                                     : layer->source_state;
        qmImageSet set = {};
        const uint32_t *palette = nullptr;
        int depth = 0, pen = -1, w = 0, h = 0;
        if (int rc = layer_get_image(L, layer, shown, -1, LAYERIMAGE_FILTERED | LAYERIMAGE_TRANSFORMED, &set,
                                     &palette, &depth, &pen, &w, &h))
            return rc;
        // Only chunky data of depth 1 to 8 has pens. With depth 24 this is 0, and then the depth
        // answer is 0, the palette is pushed with depth 0 and the transparent pen is -1.
        const int pens = set.chunky && depth >= 1 && depth <= 8 ? depth : 0;
        if (q.attr == ATTRDEPTH) return push_n(L, pens);
        if (q.attr == ATTRPALETTE)
            push_palette_table(L, palette, pens);
        else
            push_unsigned(L, pens ? pen : -1);
        return 1;
    }
    default: break;
    }
    // Must come before the type check: an attribute that is not content gives -1 on any layer, so
    // the caller can tell it from a text attribute asked of a layer without text.
    if (q.attr != ATTRTEXT && !is_font_attribute(q.attr)) return -1;
    if (type != OBJ_TEXTOUT && type != OBJ_PRINT) return ERR_NOTXTLAYER;
    const qmTextLayerStyle *r = text_layer_request(layer);
    if (q.attr == ATTRTEXT) return push_s(L, r ? r->text : nullptr);
    // Without a request the font is null, which font_answer takes as the built-in one.
    return font_answer(q, r ? r->style.font : nullptr);
}

} // namespace attr
