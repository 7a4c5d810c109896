// BeginDoubleBuffer, EndDoubleBuffer and Flip: the checks and the double buffer's stand-in picture
// here, the buffers themselves in the display's double-buffer code. Also what the render chain asks of
// the output: whether an object it draws is the selected target, and the output's palette depth.
#include "display/double_buffer.h"
#include "display/video_seams.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "libs/brush/brush_internal.h"
#include "objects/bgpic.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/command.h"

namespace {

// What the display state refuses before any buffer is made: 0 or the code.
int begin_refusal(displayarrayinfo *d) {
    if (d->double_buffer || d->double_buffer_suspended) return ERR_ENDDOUBLEBUFFER;
    if (int err = output_refuse_direct_draw(d)) return err;
    qmBGPic *pic = d->bgpic;
    if (d->layers_on || (pic && layer_first(pic))) return ERR_LAYERSOFF;
    if (d->refresh_bracket) return ERR_BEGINREFRESH;
    if (pic && pic->shown_list) return ERR_NOSPRITES;
    if (pic && bgpic_has_transparency(pic)) return ERR_DBTRANSWIN;
    if (video_seams.attached && video_seams.attached(d)) return ERR_VIDATTACHED;
    return 0;
}

int begin_double_buffer(displayarrayinfo *d, int hardware) {
    if (int err = begin_refusal(d)) return err;
    int through_adapter = 0;
    if (hardware && adapter_has_double_buffer()) {
        if (d->back_pens) return ERR_DBPALETTE;
        if (d->satellites) return ERR_SATELLITE;
        if (!d->platform_data) return ERR_CLOSEDDISPLAY;
        if (int err = adapter_begin_double_buffer(d)) return err;
        through_adapter = 1;
    }
    const int width = d->bgpic ? d->bgpic->logical_width : d->width;
    const int height = d->bgpic ? d->bgpic->logical_height : d->height;
    // the hardware flag: drawing goes into the adapter's video memory
    const int video = hardware && !through_adapter && !d->back_pens && adapter_video_drawing_buffer();
    free_double_buffers(d);
    if (!through_adapter)
        if (int err = double_buffer_alloc(d, width, height, video)) return err;
    qmBGPic *&pic = d->double_buffer_bgpic;
    if (!pic && !(pic = static_cast<qmBGPic *>(qmos_alloc(sizeof(qmBGPic), 1)))) {
        free_double_buffers(d);
        return ERR_MEM;
    }
    qmrect2 *rects = static_cast<qmrect2 *>(qmos_alloc(1024 * int(sizeof(qmrect2)), 0));
    if (!rects) {
        free_double_buffers(d);
        return ERR_MEM;
    }
    qmos_free(d->damage.rects);
    d->damage = {rects, 0, 1024};
    const qmidinfo id = {0, pic};
    const qmImageSet none = {};
    bgpic_init_stand_in(pic, OBJ_BRUSH, nullptr, 0, &id, &none, width, height,
                        d->bgpic ? d->bgpic->depth : 24, 1);
    current_output_bgpic = pic;
    select_double_buffer(d, through_adapter, video);
    return 0;
}

// An object cannot be drawn into itself: drawing the selected brush (or the selected frame of the
// selected anim) ends that selection first, and the object goes to the display or to the double
// buffer the selection suspended. anim_frame is 0-based; the selection keeps SelectAnim's 1-based one.
int end_selection_of(qmVmState *L, int kind, const qmidinfo *id, int anim_frame) {
    displayarrayinfo *d = current_display;
    const qmBGPic *sel = current_output_bgpic;
    if (!d || !sel || sel == d->double_buffer_bgpic) return 0;
    bool selected = false;
    if (kind == OBJ_BRUSH || kind == OBJ_BRUSHPART)
        selected = output_is_selected_brush(id);
    else if (kind == OBJ_ANIM)
        selected = output_is_selected_anim(id) && int64_t(sel->frame) == int64_t(anim_frame) + 1;
    return selected ? end_output_selection(L, d, 0) : 0;
}

// The palette depth drawing must fit: that of a palette target (a selected palette object or a
// palette double buffer), else of a display in palette mode; 0 for true colour.
int output_palette_depth() {
    const displayarrayinfo *d = current_display;
    if (!d) return 0;
    if (d->out_kind == OUTPUT_ALPHA && d->out_pens) return d->out_depth;
    if (d->out_kind == OUTPUT_DISPLAY && d->back_pens && d->bgpic) return d->bgpic->depth;
    return 0;
}

} // namespace

int cmd_begin_double_buffer(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    const int hardware = arg_opt_integer(L, 1, 0) != 0;
    if (!current_display) return ERR_WRONGUSAGE;
    return begin_double_buffer(current_display, hardware);
}

int cmd_end_double_buffer(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    return end_double_buffer(L, current_display);
}

int cmd_flip(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    const int vwait = arg_opt_integer(L, 1, 1) != 0;
    return double_buffer_flip(L, current_display, vwait);
}

void brush_install_double_buffer() {
    output_hooks.select_double_buffer = select_double_buffer;
    double_buffer_hooks.end_selection = [](qmVmState *L, displayarrayinfo *d) {
        return end_output_selection(L, d, 0);
    };
    double_buffer_hooks.set_output_picture = [](qmBGPic *pic) { current_output_bgpic = pic; };
    render_lookups.end_selection_of = end_selection_of;
    render_lookups.output_palette_depth = output_palette_depth;
}
