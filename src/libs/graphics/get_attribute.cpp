// GetAttribute: one answerer per object type, each looking its object up with its library's own
// lookup and pushing the attribute's value; a table of the types picks the answerer.
#include <cstring>

#include <quillmere/qmplugin.h>

#include "anims/anim.h"
#include "display/display.h"
#include "display/display_backend.h"
#include "display/display_size.h"
#include "display/menus.h"
#include "display/monitors.h"
#include "draw/clip_region.h"
#include "draw/draw_image.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "gfx/blit.h"
#include "gfx/qmos_bitmap.h"
#include "layers/async_draw.h"
#include "layers/layers.h"
#include "libs/dos/dirs.h"
#include "libs/dos/files.h"
#include "libs/graphics/attr_answer.h"
#include "libs/graphics/attributes.h"
#include "libs/graphics/graphics.h"
#include "libs/memblock/memblock.h"
#include "libs/network/net_objects.h"
#include "libs/system/timers.h"
#include "media/sound/sound.h"
#include "objects/bgpic.h"
#include "objects/brush.h"
#include "objects/icon/icon.h"
#include "objects/output.h"
#include "objects/palette.h"
#include "platform/qmos_screens.h"
#include "plugins/plugins.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/dirhandles.h"
#include "runtime/streams.h"
#include "shapes/renderer.h"
#include "sprites/sprite.h"
#include "text/engine/text_objects.h"

// Reinterprets the 32 bits as unsigned before widening, so the -1 that stands for none reaches the
// script as 4294967295 and not as a negative number.
void push_unsigned(qmVmState *L, int32_t word) {
    vm_push_number(L, double(uint32_t(word)));
}

// Leaves exactly one table on the stack whatever the input, empty when there is no palette or the
// depth is outside 1 to 8. Keys start at 0: depth 2 gives four colours under 0 to 3. The palette
// must hold at least 1 << depth entries, since nothing here checks its length.
void push_palette_table(qmVmState *L, const uint32_t *palette, int depth) {
    vm_new_table(L);
    if (!palette || depth < 1 || depth > 8) return;
    for (int i = 0; i < (1 << depth); i++) {
        vm_push_number(L, double(palette[i]));
        // The table sits at -2 because the colour has just been pushed above it.
        vm_direct_set_index(L, -2, i);
    }
}

// Builds a table of tables with keys from 0, one inner table per range. Null ranges or a zero
// count still push an empty outer table, so the caller can report one result either way.
void push_cycle_table(qmVmState *L, const qmCycleRange *ranges, int count) {
    vm_new_table(L);
    for (int i = 0; ranges && i < count; i++) {
        vm_new_table(L);
        // Bit 0 of the flags is the active state and bit 1 the direction: flags 3 gives active 1
        // and reverse 1, flags 1 gives active 1 and reverse 0.
        table_put_int(L, "active", ranges[i].flags & 1);
        table_put_int(L, "reverse", (ranges[i].flags >> 1) & 1);
        table_put_int(L, "rate", ranges[i].rate);
        table_put_int(L, "low", ranges[i].low);
        table_put_int(L, "high", ranges[i].high);
        vm_direct_set_index(L, -2, i);
    }
}

namespace {

using namespace attr;

// Shared by pictures, brushes and palettes: palette depth, table, pen and colour.
struct ImageFacts {
    int width, height;
    int depth; // palette depth, 0 for true colour
    // Borrowed from the object that was looked up, as are the loader and the cycle ranges, so the
    // facts must not outlive the query they were gathered for.
    const uint32_t *palette;
    // Callers fill both from the same field of the object; image_answer uses the depth to decide
    // which of the two is real and reports the other as none.
    int32_t pen, colour;
    int has_mask, has_alpha;
    int vector;
    const void *loader;
    const qmCycleRange *cycles;
    int cycle_count;
};

// Answers from the gathered facts alone, so pictures, brushes and displays share one set of rules.
// The result is the number of values pushed or an error code, which cmd_get_attribute tells apart
// by size.
int image_answer(const Query &q, const ImageFacts &f) {
    qmVmState *L = q.L;
    switch (q.attr) {
    case ATTRWIDTH: return push_n(L, f.width);
    case ATTRHEIGHT: return push_n(L, f.height);
    // Pen and colour exclude each other. With depth 8 and pen 3 the colour is 4294967295 and the
    // pen 3; with depth 0 the colour is the stored value and the pen is 4294967295.
    case ATTRTRANSPARENTCOLOR: push_unsigned(L, f.depth ? -1 : f.colour); return 1;
    case ATTRTRANSPARENTPEN: push_unsigned(L, f.depth ? f.pen : -1); return 1;
    case ATTRTYPE: return push_n(L, f.vector ? 1 : 0);
    case ATTRHASMASK: return push_n(L, f.has_mask ? 1 : 0);
    case ATTRHASALPHA: return push_n(L, f.has_alpha ? 1 : 0);
    case ATTRLOADER: return push_s(L, loader_name(f.loader));
    case ATTRDEPTH: return push_n(L, f.depth);
    case ATTRPALETTE: push_palette_table(L, f.palette, f.depth); return 1;
    case ATTRCYCLE: push_cycle_table(L, f.cycles, f.cycle_count); return 1;
    default: return ERR_UNKNOWNATTR;
    }
}

// Takes no object: the region is read from the current output picture. With no output picture, or
// none set on it, push_id gets a null id.
int clip_region_id_answer(qmVmState *L) {
    const qmClipRegion *r = current_output_bgpic ? current_output_bgpic->clip_region : nullptr;
    return push_id(L, r ? &r->header.id : nullptr);
}

// Used by bgpic_attr and also by display_attr, which answers palette questions for the picture it
// shows.
ImageFacts bgpic_facts(const qmBGPic *p) {
    ImageFacts f = {};
    f.width = p->logical_width, f.height = p->logical_height;
    // Only depths 1 to 8 count as paletted. A picture of depth 24 therefore gets depth 0 here,
    // which image_answer reads as true colour and answers with an empty palette table.
    const bool pens = p->depth >= 1 && p->depth <= 8;
    f.depth = pens ? p->depth : 0;
    f.palette = p->palette;
    // One field serves as pen or as colour depending on the depth, so it is copied into both.
    f.pen = p->transparent_pen;
    f.colour = p->transparent_pen;
    f.has_mask = p->loaded.mask != nullptr, f.has_alpha = p->loaded.alpha != nullptr;
    f.vector = p->image_type == 1;
    f.loader = p->loader;
    f.cycles = p->cycle_ranges, f.cycle_count = p->cycle_count;
    return f;
}

int bgpic_attr(const Query &q) {
    // Counting comes before the lookup because it concerns the whole type; the id passed along
    // need not name an existing object. Most answerers below keep this order.
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmBGPic *p = nullptr;
    if (int rc = find_bgpic(q.L, &q.id, &p, 2)) return rc;
    switch (q.attr) {
    case ATTRLAYERS: return push_n(q.L, layer_count(p));
    case ATTRCLIPREGION: return clip_region_id_answer(q.L);
    case ATTRSPRITES: return push_n(q.L, shown_sprite_count(p));
    // Whatever is not specific to pictures goes to image_answer, which also turns down unknown
    // attributes.
    default: return image_answer(q, bgpic_facts(p));
    }
}

int brush_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmBrush *b = nullptr;
    if (int rc = find_brush(q.L, &q.id, &b, FB_PENDING | FB_HARDWARE)) return rc;
    ImageFacts f = {};
    f.width = b->width, f.height = b->height;
    // A brush needs chunky data as well as a depth of 1 to 8 to count as paletted; otherwise the
    // depth becomes 0 and its transparent value is reported as a colour.
    f.depth = b->chunky && b->depth >= 1 && b->depth <= 8 ? b->depth : 0;
    f.palette = b->palette;
    f.pen = int32_t(b->transparent_colour), f.colour = int32_t(b->transparent_colour);
    // For a hardware brush the parts are told by bits and not by the mask and alpha pointers:
    // hardware_parts 2 means no mask but an alpha channel.
    f.has_mask = b->hardware ? b->hardware_parts & 1 : b->mask != nullptr;
    f.has_alpha = b->hardware ? (b->hardware_parts >> 1) & 1 : b->alpha != nullptr;
    f.vector = b->kind == BRUSHKIND_VECTOR;
    f.loader = b->loader;
    f.cycles = b->cycle_ranges, f.cycle_count = b->cycle_count;
    switch (q.attr) {
    case ATTRHARDWARE: return push_n(q.L, b->hardware ? 1 : 0);
    // Only a hardware brush that is tied to a display has an id to give; in other cases push_id
    // gets null.
    case ATTRDISPLAY: return push_id(q.L, b->hardware && b->display ? &b->display_id : nullptr);
    default: return image_answer(q, f);
    }
}

// The attributes of one frame of an anim or a sprite: colour -1 for a palette frame, pen -1 without one.
int frame_answer(const Query &q, const qmFrame *f) {
    // Callers may pass null when there is no frame to read, and this turns it into an error before
    // the first access.
    if (!f) return ERR_ANIMFRAME;
    const bool pens = f->depth >= 1 && f->depth <= 8;
    switch (q.attr) {
    case ATTRTRANSPARENTCOLOR: push_unsigned(q.L, pens ? -1 : f->transparent_pen); return 1;
    case ATTRTRANSPARENTPEN: push_unsigned(q.L, pens ? f->transparent_pen : -1); return 1;
    case ATTRDEPTH: return push_n(q.L, pens ? f->depth : 0);
    // The default stands for ATTRPALETTE alone, as both callers let only four attributes through.
    // A new attribute let through by them needs its own case here, or it would be answered with a
    // palette table.
    default: push_palette_table(q.L, f->palette, pens ? f->depth : 0); return 1;
    }
}

// Per-frame attributes read frame param1 (from 1); a disk anim answers for the frame decoded last.
int anim_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmAnim *a = nullptr;
    if (int rc = find_anim(q.L, &q.id, &a, FA_PENDING)) return rc;
    qmVmState *L = q.L;
    // May be null when no frame array is held, hence the tests below. Mask and alpha are judged by
    // the first frame for the whole anim.
    const qmFrame *first = a->frames;
    switch (q.attr) {
    case ATTRWIDTH: return push_n(L, a->width);
    case ATTRHEIGHT: return push_n(L, a->height);
    case ATTRTYPE: return push_n(L, a->type);
    case ATTRNUMFRAMES: return push_n(L, a->frame_count);
    case ATTRHASMASK: return push_n(L, first && first->mask ? 1 : 0);
    case ATTRHASALPHA: return push_n(L, first && first->alpha ? 1 : 0);
    case ATTRLOADER: return push_s(L, loader_name(a->loader));
    case ATTRTRANSPARENTCOLOR:
    case ATTRTRANSPARENTPEN:
    case ATTRFRAMEDELAY:
    case ATTRDEPTH:
    case ATTRPALETTE: break;
    // Unknown attributes are refused before the frame number is read, so they give ERR_UNKNOWNATTR
    // even when that number is out of range.
    default: return ERR_UNKNOWNATTR;
    }
    const int n = param(q, 1, 1);
    // Frames count from 1 for the script and from 0 in the array: with 10 frames, 1 to 10 pass and
    // become 0 to 9. The check applies to disk anims too, although their answer comes from the
    // cache.
    if (n < 1 || n > a->frame_count) return ERR_ANIMFRAME;
    if (q.attr == ATTRFRAMEDELAY) return push_n(L, anim_frame_delay(a, n - 1));
    // An anim that is not on disk and has no frame array yields null here, which frame_answer
    // reports as ERR_ANIMFRAME.
    return frame_answer(q, a->disk ? &a->cache : a->frames ? &a->frames[n - 1] : nullptr);
}

// A sprite answers for its frames like an anim, and for where it is shown on the current output device.
int sprite_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmSprite *s = nullptr;
    if (int rc = find_sprite(&q.id, &s, FS_PENDING)) return rc;
    qmVmState *L = q.L;
    const qmFrame *first = sprite_frame_at(s, 0);
    qmShownEntry *e = nullptr;
    int position = 0;
    switch (q.attr) {
    case ATTRWIDTH: return push_n(L, s->width);
    case ATTRHEIGHT: return push_n(L, s->height);
    case ATTRNUMFRAMES: return push_n(L, s->frame_count);
    case ATTRHASMASK: return push_n(L, first && first->mask ? 1 : 0);
    case ATTRHASALPHA: return push_n(L, first && first->alpha ? 1 : 0);
    // Not being shown is a valid answer here, so a failed search gives 0. The position attributes
    // below return the search's error instead, because they have no value to give.
    case ATTRONSCREEN: return push_n(L, find_shown_entry(&q.id, &e, nullptr) == 0 ? 1 : 0);
    case ATTRXPOS:
    case ATTRYPOS:
    case ATTRCURFRAME:
    case ATTRZPOS:
        // The search fills both the entry and its position, so the four attributes share it; the
        // inner switch then only picks a field.
        if (int rc = find_shown_entry(&q.id, &e, &position)) return rc;
        switch (q.attr) {
        case ATTRXPOS: return push_n(L, e->x);
        case ATTRYPOS: return push_n(L, e->y);
        case ATTRCURFRAME: return push_n(L, e->frame);
        // Only ATTRZPOS gets this far. The position counts from 0 and the script's from 1, so the
        // entry at position 0 is reported as 1.
        default: return push_n(L, position + 1);
        }
    case ATTRTRANSPARENTCOLOR:
    case ATTRTRANSPARENTPEN:
    case ATTRDEPTH:
    case ATTRPALETTE: {
        const int n = param(q, 1, 1);
        if (n < 1 || n > s->frame_count) return ERR_ANIMFRAME;
        return frame_answer(q, sprite_frame_at(s, n - 1));
    }
    default: return ERR_UNKNOWNATTR;
    }
}

int palette_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmPalette *p = nullptr;
    if (int rc = find_palette(&q.id, &p)) return rc;
    switch (q.attr) {
    case ATTRLOADER: return push_s(q.L, loader_name(p->loader));
    case ATTRDEPTH: return push_n(q.L, p->depth);
    // The depth is passed on unchecked because push_palette_table leaves the table empty for
    // depths outside 1 to 8.
    case ATTRPALETTE: push_palette_table(q.L, p->colours, p->depth); return 1;
    case ATTRTRANSPARENTPEN: push_unsigned(q.L, p->transparent_pen); return 1;
    case ATTRCYCLE: push_cycle_table(q.L, p->cycle_ranges, p->cycle_count); return 1;
    default: return ERR_UNKNOWNATTR;
    }
}

// Samples and musics answer through the sound code's runtime getters.
int sound_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    const bool sample = q.type == OBJ_SAMPLE;
    struct TagRow {
        // A tag of 0 means that this kind of sound has no such attribute. The last field is 1 when
        // the answer is text and 0 when it is a number.
        int attr, sample_tag, music_tag, string;
    };
    static constexpr TagRow rows[] = {
        {ATTRTYPE, 7, 21, 0},       {ATTRNUMFRAMES, 24, 0, 0}, {ATTRDURATION, 8, 14, 0},
        {ATTRPITCH, 9, 20, 0},      {ATTRPOSITION, 16, 15, 0}, {ATTRFORMAT, 0, 17, 1},
        {ATTRBITRATE, 0, 19, 0},    {ATTRCANSEEK, 0, 25, 0},   {ATTRNUMSUBSONGS, 0, 26, 0},
        {ATTRCURSUBSONG, 0, 27, 0}, {ATTRPLAYING, 30, 28, 0},  {ATTRPAUSED, 0, 29, 0},
        {ATTRLOADER, 31, 32, 1},
    };
    // Starts with the attribute's own number, so one without a row still reaches the getter. That
    // way a missing object is reported as missing before the attribute is called unknown.
    int tag = q.attr, string = 0, listed = 0;
    for (const TagRow &r : rows)
        if (r.attr == q.attr) {
            tag = sample ? r.sample_tag : r.music_tag;
            string = r.string, listed = 1;
        }
    // the getters read the object's id from the out record and write their answer over it
    qmSoundAttrOut io = {};
    // Must be set before the getter runs, and q.id has to be used afterwards, as the answer
    // overwrites this copy.
    io.id = q.id;
    // A tag of 0 skips the getter and ends in the same errors as a failed search: ATTRFORMAT on a
    // sample with a numeric id gives ERR_FINDSAMPLE.
    if (tag <= 0 || get_runtime_attrs(q.L, tag, &io, 0) == 0) {
        // The error number is set only for numeric ids; an object named by a handle has no number
        // to show and gets ERR_FINDARRAY.
        if (!q.id.handle) set_error_number(q.id.id);
        return q.id.handle ? ERR_FINDARRAY : sample ? ERR_FINDSAMPLE : ERR_FINDMUSIC;
    }
    // something answered an attribute no sound row names: it is still not one of theirs
    if (!listed) return ERR_UNKNOWNATTR;
    // Text and numbers lie in different members of the out record, so the row's flag has to choose
    // the right one.
    if (string) return push_s(q.L, io.text);
    // A sample's position is a pair of values, while a music's is a single one, which falls
    // through to the last line.
    if (sample && q.attr == ATTRPOSITION) {
        vm_push_number(q.L, int32_t(io.words[0]));
        vm_push_number(q.L, int32_t(io.words[1]));
        return 2;
    }
    return push_n(q.L, int32_t(io.words[0]));
}

int display_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmVmState *L = q.L;
    displayarrayinfo *d = nullptr;
    // Id 0 without a handle means the current display. If there is none, this is wrong usage and
    // not a failed search.
    if (!q.id.handle && q.id.id == 0) {
        d = current_display;
        if (!d) return ERR_WRONGUSAGE;
    } else if (int rc = find_display(q.id, &d)) {
        return rc;
    }
    qmBGPic *pic = d->bgpic;
    int mx = 0, my = 0, mw = 0, mh = 0;
    switch (q.attr) {
    // The size is that of the picture shown, if there is one, and may differ from the window's own
    // size, which ATTRRAWWIDTH and ATTRRAWHEIGHT report.
    case ATTRWIDTH: return push_n(L, pic ? pic->logical_width : d->width);
    case ATTRHEIGHT: return push_n(L, pic ? pic->logical_height : d->height);
    case ATTRMAXWIDTH:
    case ATTRMAXHEIGHT:
    case ATTRHOSTWIDTH:
    case ATTRHOSTHEIGHT:
        // The monitor is queried only for these four attributes, so a failure here cannot spoil
        // any other answer.
        if (int rc = display_monitor_rect(d, &mx, &my, &mw, &mh)) return rc;
        switch (q.attr) {
        // The largest size leaves room for the border on both sides: a monitor 1920 wide with a
        // border_width of 16 gives 1904.
        case ATTRMAXWIDTH: return push_n(L, mw - d->border_width);
        case ATTRMAXHEIGHT: return push_n(L, mh - d->border_height);
        case ATTRHOSTWIDTH: return push_n(L, mw);
        default: return push_n(L, mh);
        }
    case ATTRBGPIC: return push_id(L, pic ? &pic->header.id : nullptr);
    case ATTRLAYERS: return push_n(L, pic ? layer_count(pic) : 0);
    case ATTRXPOS: return push_n(L, d->x);
    case ATTRYPOS: return push_n(L, d->y);
    case ATTRRAWWIDTH: return push_n(L, d->width);
    case ATTRRAWHEIGHT: return push_n(L, d->height);
    case ATTRCURSORX: return push_n(L, d->cursor_x);
    case ATTRCURSORY: return push_n(L, d->cursor_y);
    case ATTRMARGINLEFT: return push_n(L, d->left_margin);
    case ATTRMARGINRIGHT: return push_n(L, d->right_margin);
    case ATTRBORDERLEFT: return push_n(L, d->border_left);
    case ATTRBORDERTOP: return push_n(L, d->border_top);
    // border_width is the total of both sides, so the right part is what the left one leaves: 16
    // in total with 6 on the left gives 10. Top and bottom work the same way.
    case ATTRBORDERRIGHT: return push_n(L, d->border_width - d->border_left);
    case ATTRBORDERBOTTOM: return push_n(L, d->border_height - d->border_top);
    case ATTRPOINTER: {
        const qmPointer *p = static_cast<const qmPointer *>(d->pointer);
        return push_id(L, p ? &p->header.id : nullptr);
    }
    case ATTRSTATE: return push_n(L, d->open);
    case ATTRACTIVE: return push_n(L, d->activate);
    case ATTRMODE: return push_n(L, display_is_fullscreen(d) ? 2 : 1);
    // Auto scaling wins when both are set: 1 for auto, 2 for layer scaling, 0 for neither.
    case ATTRSCALEMODE: return push_n(L, d->auto_scale ? 1 : d->layer_scale ? 2 : 0);
    // A scaled size of 0 means none was set, and the window's own size stands in for it.
    case ATTRSCALEWIDTH: return push_n(L, d->scaled_width ? d->scaled_width : d->width);
    case ATTRSCALEHEIGHT: return push_n(L, d->scaled_height ? d->scaled_height : d->height);
    // Each of the following style attributes is one bit of the flags. Flags 5, for example, has
    // bits 0 and 2 set: borderless and fixed, but not sizeable.
    case ATTRBORDERLESS: return push_n(L, d->flags & 1);
    case ATTRSIZEABLE: return push_n(L, (d->flags >> 1) & 1);
    case ATTRFIXED: return push_n(L, (d->flags >> 2) & 1);
    case ATTRNOMODESWITCH: return push_n(L, (d->flags >> 3) & 1);
    case ATTRNOHIDE: return push_n(L, (d->flags >> 5) & 1);
    case ATTRNOCLOSE: return push_n(L, (d->flags >> 14) & 1);
    case ATTRTITLE: return push_s(L, d->title);
    case ATTROUTPUTDEVICE: {
        // The answer is three numbers: the type of the output, its id and, for the remaining
        // output kinds only, the kind itself. Values that do not apply stay 0.
        int a = 0, b = 0, c = 0;
        // Tested first because a double buffer takes precedence over whatever out_kind says.
        if (d->double_buffer) {
            a = OBJ_DOUBLEBUFFER;
        } else if (d->out_kind == OUTPUT_DISPLAY) {
            a = OBJ_DISPLAY, b = d->header.id.id;
        } else if (d->out_kind == OUTPUT_BGPIC) {
            a = OBJ_BGPIC, b = current_output_bgpic ? current_output_bgpic->header.id.id : 0;
        } else {
            const qmBGPic *sel = current_output_bgpic;
            // For the remaining kinds the selected picture supplies both the type and the id, and
            // both are 0 when nothing is selected.
            a = sel ? sel->target_type : 0, b = sel ? sel->header.id.id : 0, c = d->out_kind;
        }
        vm_push_number(L, a);
        vm_push_number(L, b);
        vm_push_number(L, c);
        return 3;
    }
    // A suspended double buffer still counts here, whereas ATTROUTPUTDEVICE looks only at the
    // active one.
    case ATTRDOUBLEBUFFER: return push_n(L, d->double_buffer || d->double_buffer_suspended ? 1 : 0);
    case ATTRHOSTDEPTH: return push_n(L, qmos_screen_depth());
    case ATTRMASKMODE: return push_n(L, get_mask_mode());
    case ATTRALPHAINTENSITY: return push_n(L, get_alpha_intensity());
    case ATTRLAYERSON: return push_n(L, d->layers_on ? 1 : 0);
    case ATTRORIENTATION: return push_n(L, d->orientation);
    case ATTRDENSITY: return push_n(L, d->density);
    case ATTRKEYBOARD: return push_n(L, d->keyboard_shown);
    case ATTRSYSTEMBARS: return push_n(L, d->system_bars);
    case ATTRIMMERSIVEMODE: return push_n(L, d->immersive_mode);
    case ATTRXDPI: return push_n(L, d->dpi_x);
    case ATTRYDPI: return push_n(L, d->dpi_y);
    case ATTRMONITOR: return push_n(L, display_monitor_index(d) + 1);
    case ATTRHOSTMONITORS: {
        int n = 0;
        // The list belongs to the caller, so the loop frees each node as it counts. The next
        // pointer has to be read before the node is freed. A backend without this function gives
        // 0.
        qmMonitorNode *list = display_backend.monitor_list ? display_backend.monitor_list(d) : nullptr;
        while (list) {
            qmMonitorNode *next = list->next;
            qmos_free(list);
            list = next;
            n++;
        }
        return push_n(L, n);
    }
    case ATTRADAPTER: {
        const qmPluginInfo *a = display_adapter();
        return push_s(L, a && a->modulename ? a->modulename : "inbuilt");
    }
    case ATTRMENU:
        return push_id(L, d->menu ? reinterpret_cast<const qmidinfo *>(&d->menu->header.id) : nullptr);
    case ATTRMAXIMIZED: return push_n(L, 0);
    case ATTRHOSTTITLEBARHEIGHT:
        return push_n(L, display_backend.menu_bar_height ? display_backend.menu_bar_height(d) : 0);
    case ATTRHOSTTASKBAR:
        for (int i = 0; i < 5; i++)
            vm_push_number(L, 0);
        return 5;
    case ATTRHOSTSCALEX:
    case ATTRHOSTSCALEY:
    case ATTRHOSTSCALE: return push_n(L, qmos_backing_scale());
    case ATTRSPRITES: return push_n(L, shown_sprite_count(pic));
    case ATTRDEPTH:
    case ATTRPALETTE:
    case ATTRTRANSPARENTPEN:
    case ATTRCYCLE:
        // These attributes describe the picture and not the window, so a display without one does
        // not have them.
        if (!pic) return ERR_UNKNOWNATTR;
        return image_answer(q, bgpic_facts(pic));
    // Smoothing is reported only while some kind of scaling is on; otherwise the stored setting is
    // hidden behind 0.
    case ATTRINTERPOLATE: return push_n(L, d->auto_scale || d->layer_scale ? d->smooth_scale : 0);
    case ATTRSCALESWITCH: return push_n(L, display_scale_switch(d));
    case ATTRPEN: return push_n(L, get_draw_state()->drawpen);
    case ATTRSHADOWPEN: return push_n(L, get_draw_state()->shadowpen);
    case ATTRBORDERPEN: return push_n(L, get_draw_state()->borderpen);
    case ATTRPALETTEMODE: return push_n(L, draw_globals.palette_mode);
    case ATTRDITHERMODE: return push_n(L, gfx_dither_mode);
    case ATTRBULLETPEN: return push_n(L, text_state()->style.bullet_pen);
    // Everything else is tried as an attribute of the current font, so font_answer has the last
    // word on whether it is known.
    default: return font_answer(q, text_current_font());
    }
}

// The picture whose layers LAYER reads: the output picture, or the display's own while a brush, mask
// or alpha channel is the output.
int layer_attr(const Query &q) {
    qmVmState *L = q.L;
    // Layers have no count of their own, and attributes beyond ATTRBUTTON are refused before any
    // layer is searched for. A new attribute numbered above it would need this limit raised.
    if (q.attr == ATTRCOUNT || q.attr > ATTRBUTTON || q.attr < 0) return ERR_UNKNOWNATTR;
    displayarrayinfo *d = current_display;
    if (!d) return ERR_NOLAYERS;
    qmBGPic *pic = d->out_kind == OUTPUT_BGPIC && current_output_bgpic ? current_output_bgpic : d->bgpic;
    if (!d->layers_on || !pic) return ERR_NOLAYERS;
    int pos = 0;
    // The layer is read straight from argument 2, since cmd_get_attribute leaves q.id empty for
    // this type. The position is relative to the picture chosen above.
    if (int rc = get_layer_arg(L, 2, pic, &pos)) return rc;
    qmLayer *layer = layer_by_pos(pic, pos);
    if (!layer) return ERR_LAYERRANGE;
    // the place and size on the picture (after the layer's own transform), as the script gives them:
    // the shown state lies on the layer-scaled images
    const qmLayerState *s = layer->logical_state ? layer->logical_state : layer->source_state;
    // The raw attributes prefer the source state, the plain ones the logical state, and each falls
    // back on the other. Both can be null, in which case the position and size are 0.
    const qmLayerState *raw = layer->source_state ? layer->source_state : s;
    switch (q.attr) {
    case ATTRWIDTH: return push_n(L, s ? s->width : 0);
    case ATTRHEIGHT: return push_n(L, s ? s->height : 0);
    case ATTRXPOS: return push_n(L, s ? s->x : 0);
    case ATTRYPOS: return push_n(L, s ? s->y : 0);
    case ATTRRAWXPOS: return push_n(L, raw ? raw->given_x : 0);
    case ATTRRAWYPOS: return push_n(L, raw ? raw->given_y : 0);
    case ATTRRAWWIDTH: return push_n(L, raw ? raw->basis_width : 0);
    case ATTRRAWHEIGHT: return push_n(L, raw ? raw->basis_height : 0);
    case ATTRTYPE: return push_n(L, layer->content_type);
    case ATTRVISIBLE: return push_n(L, layer->hidden ? 0 : 1);
    case ATTRLAYERID:
    case ATTRZPOS: return push_n(L, pos);
    case ATTRLAYERS: {
        int n = 0;
        // This adds up the layers of every picture in the list, not just those of the picture
        // chosen above.
        for (qmBGPic *p = bgpic_list; p; p = p->next)
            n += layer_count(p);
        return push_n(L, n);
    }
    case ATTRGROUP: return push_s(L, layer->group);
    case ATTRID:
        switch (layer->content_type) {
        case OBJ_BRUSH:
        case OBJ_ANIM:
        case OBJ_TEXTOBJECT:
        case OBJ_BRUSHPART:
        case OBJ_BGPICPART:
        case OBJ_VECTORPATH:
        case OBJ_VIDEO: return push_id(L, &layer->source);
        // Only the content types listed above are answered with the id of a source object.
        default: return ERR_BADLAYERTYPE;
        }
    case ATTRBUTTON:
        // Nil is pushed as a real value, so the script still gets one result.
        if (!layer->button) {
            vm_push_nil(L);
            return 1;
        }
        return push_id(L, reinterpret_cast<const qmidinfo *>(layer->button));
    default: {
        const int rc = layer_content_answer(q, layer);
        // A negative result from layer_content_answer is turned into ERR_UNKNOWNATTR; counts and
        // error codes pass through unchanged.
        return rc < 0 ? ERR_UNKNOWNATTR : rc;
    }
    }
}

int clip_region_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmClipRegion *r = nullptr;
    if (int rc = find_clip_region(&q.id, &r, 0)) return rc;
    switch (q.attr) {
    case ATTRWIDTH: return push_n(q.L, r->width);
    case ATTRHEIGHT: return push_n(q.L, r->height);
    case ATTRXPOS: return push_n(q.L, r->x);
    case ATTRYPOS: return push_n(q.L, r->y);
    default: return ERR_UNKNOWNATTR;
    }
}

int pointer_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmPointer *p = nullptr;
    if (int rc = find_pointer(&q.id, &p)) return rc;
    switch (q.attr) {
    case ATTRWIDTH: return push_n(q.L, p->width);
    case ATTRHEIGHT: return push_n(q.L, p->height);
    case ATTRTYPE: return push_n(q.L, p->kind);
    default: return ERR_UNKNOWNATTR;
    }
}

int asyncdraw_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    // Asynchronous draws can be found by handle only, and the numeric part must be 0. A plain
    // number therefore always ends in ERR_FINDASYNCDRAW, and an unmatched handle in ERR_FINDARRAY.
    qmAsyncDraw *n = q.id.handle && q.id.id == 0 ? asyncdraw_find(q.id.handle) : nullptr;
    if (!n) {
        if (q.id.handle) return ERR_FINDARRAY;
        set_error_number(q.id.id);
        return ERR_FINDASYNCDRAW;
    }
    switch (q.attr) {
    case ATTRTYPE: return push_n(q.L, n->kind);
    // Frame numbers come from the draw's own query callback; a draw without one answers -1.
    case ATTRNUMFRAMES: return push_n(q.L, n->query ? n->query(ADQ_FRAME_COUNT, nullptr, n->user_data) : -1);
    case ATTRCURFRAME: return push_n(q.L, n->query ? n->query(ADQ_CURRENT_FRAME, nullptr, n->user_data) : -1);
    default: return ERR_UNKNOWNATTR;
    }
}

int memory_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmMemBlock *m = nullptr;
    if (int rc = find_memblock(&q.id, &m)) return rc;
    if (q.attr == ATTRSIZE) return push_n(q.L, double(m->size));
    return ERR_UNKNOWNATTR;
}

int timer_object_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return ERR_UNKNOWNATTR;
    qmTimer *t = nullptr;
    // Intervals and timeouts share the record type but not the lookup, so the queried type picks
    // the search.
    if (int rc = q.type == OBJ_INTERVAL ? find_interval(&q.id, &t) : find_timeout(&q.id, &t)) return rc;
    switch (q.attr) {
    case ATTRDURATION: return push_n(q.L, t->period);
    case ATTRFUNCTION:
        // The handler and the user data are kept as indices into the registry. A negative index
        // means nothing was stored, and the script gets 0 instead.
        if (t->handler < 0) return push_n(q.L, 0);
        vm_direct_get_index(q.L, VM_REGISTRY_INDEX, t->handler);
        return 1;
    case ATTRUSERDATA:
        if (t->user_data < 0) return push_n(q.L, 0);
        vm_direct_get_index(q.L, VM_REGISTRY_INDEX, t->user_data);
        return 1;
    default: return ERR_UNKNOWNATTR;
    }
}

int file_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmFile *f = nullptr;
    if (int rc = find_file(&q.id, &f)) return rc;
    switch (q.attr) {
    case ATTRENCODING: return push_n(q.L, f->encoding);
    case ATTRMODE: return push_n(q.L, f->open_mode);
    case ATTRADAPTER: {
        // Both a file without a stream and a stream whose adapter has no name are reported as
        // "inbuilt".
        const char *name = f->stream ? stream_adapter_name(f->stream) : nullptr;
        return push_s(q.L, name ? name : "inbuilt");
    }
    default: return ERR_UNKNOWNATTR;
    }
}

int directory_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmDirectory *dir = nullptr;
    if (int rc = find_directory(&q.id, &dir)) return rc;
    if (q.attr != ATTRADAPTER) return ERR_UNKNOWNATTR;
    if (dir->at_end) return ERR_WRONGUSAGE; // a finished scan has closed its handle
    const char *name = dir->handle ? directory_adapter_name(dir->handle) : nullptr;
    return push_s(q.L, name ? name : "inbuilt");
}

int timer_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    int elapsed = 0;
    // The search delivers the elapsed time directly, so a missing timer is reported before an
    // unknown attribute.
    if (int rc = find_timer_elapse(&q.id, &elapsed)) return rc;
    if (q.attr == ATTRELAPSE) return push_n(q.L, elapsed);
    return ERR_UNKNOWNATTR;
}

int client_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    // The attribute is checked before the id here, so an unknown attribute is refused without
    // touching the network object.
    if (q.attr != ATTRADAPTER) return ERR_UNKNOWNATTR;
    char name[256] = "";
    if (int rc = net_adapter_name(&q.id, name, int(sizeof name))) return rc;
    return push_s(q.L, name);
}

// Serves the types whose only attribute is their count; the id is never looked at.
int count_only_attr(const Query &q) {
    return q.attr == ATTRCOUNT ? count_answer(q) : ERR_UNKNOWNATTR;
}

int icon_attr(const Query &q) {
    if (q.attr == ATTRCOUNT) return count_answer(q);
    qmIcon *icon = nullptr;
    if (int rc = find_icon(&q.id, &icon)) return rc;
    qmVmState *L = q.L;
    // These attributes belong to the icon as a whole, so they are answered before an entry is
    // chosen.
    switch (q.attr) {
    case ATTRLOADER: return push_s(L, loader_name(icon->loader));
    case ATTRNUMENTRIES: return push_n(L, icon_entry_count(icon));
    case ATTRSTANDARD: {
        // Counts from 1 and stops at the first standard entry: if that is the third in the list,
        // the answer is 3. The 0 after the loop means there is none.
        int n = 1;
        for (const qmIconEntry *e = icon->entries; e; e = e->next, n++)
            if (e->standard) return push_n(L, n);
        return push_n(L, 0);
    }
    default: break;
    }
    // May be null. The check waits for the switch below, so that an unknown attribute is reported
    // as such even when the entry does not exist.
    const qmIconEntry *e = icon_entry_at(icon, param(q, 1, 0));
    switch (q.attr) {
    case ATTRWIDTH:
    case ATTRHEIGHT:
    case ATTRNUMFRAMES:
    case ATTRDEPTH:
    case ATTRPALETTE:
    case ATTRTRANSPARENTPEN:
        if (!e) return ERR_ICONENTRY;
        break;
    default: return ERR_UNKNOWNATTR;
    }
    const bool selected = param(q, 2, 0) != 0;
    // Reads through the entry without a test, relying on the switch above having returned for a
    // null one.
    const qmIconPicture &img = selected ? e->selected : e->normal;
    const bool has_selected = e->selected.pixels || e->selected.source;
    // Compares attribute numbers, so which attributes it guards depends on the order of the
    // constants; renumbering them changes what is refused for an entry without a selected image.
    if (q.attr >= ATTRDEPTH && selected && !has_selected) return ERR_WRONGUSAGE;
    switch (q.attr) {
    case ATTRWIDTH: return push_n(L, e->width);
    case ATTRHEIGHT: return push_n(L, e->height);
    case ATTRNUMFRAMES: return push_n(L, has_selected ? 2 : 1);
    case ATTRDEPTH: return push_n(L, img.depth);
    case ATTRPALETTE: push_palette_table(L, img.palette, img.depth); return 1;
    // Only ATTRTRANSPARENTPEN gets this far. An image without a palette has no pen and gives
    // 4294967295.
    default: push_unsigned(L, img.palette ? img.pen : -1); return 1;
    }
}

struct TypeRow {
    int type;
    // An answerer pushes its values and returns an error code of 1000 or more on failure. It must
    // leave nothing else on the stack, because the caller counts what was added.
    int (*answer)(const Query &q);
};
// Searched from the top, with each type listed once, so the order is free. An answerer that serves
// two types, such as sound_attr, tells them apart by q.type.
constexpr TypeRow type_rows[] = {
    {OBJ_BGPIC, bgpic_attr},
    {OBJ_SAMPLE, sound_attr},
    {OBJ_BRUSH, brush_attr},
    {OBJ_ANIM, anim_attr},
    {OBJ_TEXTOBJECT, text_object_attr},
    {OBJ_SPRITE, sprite_attr},
    {OBJ_DISPLAY, display_attr},
    {OBJ_LAYER, layer_attr},
    {OBJ_CLIPREGION, clip_region_attr},
    {OBJ_POINTER, pointer_attr},
    {OBJ_MUSIC, sound_attr},
    {OBJ_ASYNCDRAW, asyncdraw_attr},
    {OBJ_EVENTHANDLER, event_handler_attr},
    {OBJ_FONT, font_object_attr},
    {OBJ_MEMORY, memory_attr},
    {OBJ_INTERVAL, timer_object_attr},
    {OBJ_TIMEOUT, timer_object_attr},
    {OBJ_FILE, file_attr},
    {OBJ_DIRECTORY, directory_attr},
    {OBJ_VECTORPATH, count_only_attr},
    {OBJ_VIDEO, video_attr},
    {OBJ_MOVELIST, count_only_attr},
    {OBJ_ANIMSTREAM, count_only_attr},
    {OBJ_TIMER, timer_attr},
    {OBJ_CLIENT, client_attr},
    {OBJ_SERVER, count_only_attr},
    {OBJ_UDPOBJECT, count_only_attr},
    {OBJ_MENU, count_only_attr},
    {OBJ_ICON, icon_attr},
    {OBJ_SERIAL, count_only_attr},
    {OBJ_ASYNCOBJ, count_only_attr},
    {OBJ_PALETTE, palette_attr},
};

} // namespace

int cmd_get_attribute(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    Query q = {};
    q.L = L;
    q.nargs = vm_get_top(L);
    q.type = number_to_int32(arg_check_number(L, 1));
    q.attr = number_to_int32(arg_check_number(L, 3));
    // These two types do not get their second argument read as an object id; q.id stays zeroed and
    // layer_attr, for one, reads the argument itself.
    if (q.type != OBJ_LAYER && q.type != OBJ_EVENTHANDLER) q.id = arg_check_id(L, 2);
    for (const TypeRow &row : type_rows)
        if (row.type == q.type) {
            // Taken after the arguments are read, so that the difference below covers only what
            // the answerer pushed.
            const int base = vm_get_top(L);
            const int rc = row.answer(q);
            // Below 1000 the returned number is ignored and the growth of the stack counts: one
            // value for a width, three for ATTROUTPUTDEVICE.
            return rc >= 1000 ? rc : vm_get_top(L) - base;
        }
    // Types without a row, including those added by plugins, can still be counted. The upper bound
    // moves with the number of registered plugin types, so numbers beyond them are not counted.
    if (q.attr == ATTRCOUNT && q.type >= 0 && q.type < OBJ_FIRST_PLUGIN_TYPE + plugin_object_type_count())
        return push_n(L, count_objects_of_type(q.type));
    // For any other attribute the object is looked up generically and handed on together with its
    // type, so that the answer comes from outside the table.
    void *object = find_object(q.type, &q.id);
    return call_object_type_attr(L, q.type, q.attr, object);
}
