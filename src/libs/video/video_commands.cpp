// The video library's commands: thin wrappers that read their arguments, look the video up and call
// the video objects; the command table and the opener.
#include "libs/video/video_commands.h"

#include <cstdio>
#include <cstring>

#include "display/geometry.h"
#include "display/positions.h"
#include "display/video_seams.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "gfx/bitmap.h"
#include "layers/layers.h"
#include "libs/brush/brush_internal.h"
#include "libs/video/video_objects.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "objects/layer_walks.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/objects.h"

namespace {

// The video an argument names; a failed lookup is the command's error to return, so that it is
// handled as every command error is (ExitOnError, RaiseOnError).
int arg_video(qmVmState *L, int index, qmVideo **v) {
    const qmidinfo id = arg_check_id(L, index);
    *v = nullptr;
    return find_video(&id, v, 0);
}

// Commands that draw refuse an alpha channel, a mask, a brush or an anim as the output device.
int output_refusal() {
    // A display without layers is a fine target for drawing, so that one refusal counts as
    // success; every other code is passed on.
    const int rc = layer_precondition(current_display);
    return rc == ERR_NOLAYERS ? 0 : rc;
}

// Used for optional tables: a missing argument and one of another type both count as no table, so
// the latter is ignored without an error.
bool table_at(qmVmState *L, int index) {
    return vm_get_top(L) >= index && vm_type(L, index) == QM_TTABLE;
}

// The video's place on the current display's picture, where the script's places are (not on the window
// that may show it scaled): special positions resolved against the picture's size.
void place_on_picture(const qmVideo *v, int x, int y, int *rx, int *ry) {
    *rx = x, *ry = y;
    // Without a current display there is no picture to resolve against, and the coordinates stay
    // as given.
    if (const displayarrayinfo *d = current_display) {
        const qmDisplayGeometry g = display_geometry(d);
        *rx = resolve_x(x, v->req_w, g.logical_width, 0);
        *ry = resolve_y(y, v->req_h, g.logical_height, 0);
    }
}

int cmd_open_video(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    int automatic = 0;
    const int n = arg_check_new_id(L, 1, &automatic);
    // Its address serves as a non-null handle that marks the id as automatic until the new video's
    // real id is pushed below.
    static int marker;
    qmidinfo id = automatic ? qmidinfo{0, &marker} : qmidinfo{n, nullptr};
    const char *file = arg_check_file_name(L, 2, 0, nullptr);
    char loader[256], adapter[256] = "";
    // Starts with the loader that ForceVideoDriver last chose; a "loader" key in the table
    // replaces it for this video alone.
    std::snprintf(loader, sizeof loader, "%s", video_default_loader);
    if (table_at(L, 3)) {
        opt_get_string(L, 3, "loader", loader, sizeof loader, nullptr);
        opt_get_string(L, 3, "adapter", adapter, sizeof adapter, nullptr);
    }
    if (int rc = video_object_create(L, &id, file, loader, adapter)) return rc;
    return automatic ? push_object_id(L, &id) : 0;
}

int cmd_close_video(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmVideo *v;
    if (int rc = arg_video(L, 1, &v)) return rc;
    return video_release(L, v);
}

int cmd_play_video(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    qmVideo *v;
    if (int rc = arg_video(L, 1, &v)) return rc;
    const int x = arg_opt_integer(L, 2, 0), y = arg_opt_integer(L, 3, 0);
    int uselayer = 0, channel = 0;
    if (table_at(L, 4)) {
        opt_get_int(L, 4, "uselayer", &uselayer, nullptr);
        opt_get_int(L, 4, "channel", &channel, nullptr);
    }
    // Checked before either way of playing, so a refused output device leaves the video unstarted.
    if (int rc = output_refusal()) return rc;
    // A layer gets the script's coordinates unresolved, together with the index of the options
    // table, while direct playing below gets places already resolved on the picture. Channels
    // count from 1 in the script and from 0 inside: 3 becomes 2, and 0 or less becomes -1, meaning
    // none was named.
    if (uselayer)
        return video_play(L, v, x, y, channel > 0 ? channel - 1 : -1, 1, table_at(L, 4) ? 4 : 0, nullptr);
    int rx, ry;
    place_on_picture(v, x, y, &rx, &ry);
    return video_play(L, v, rx, ry, channel > 0 ? channel - 1 : -1, 0, 0, nullptr);
}

// SetVideoSize and SetVideoPosition leave a video layer to the layers library.
bool is_video_layer(const qmVideo *v) {
    // The flag alone is not enough: a layer that uses this very video must also be found. The
    // object type is passed as one bit of a 64-bit mask, hence the wide shift.
    return v->layer && find_layer_using_object(uint64_t(1) << OBJ_VIDEO, &v->header.id);
}

int cmd_stop_video(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmVideo *v;
    if (int rc = arg_video(L, 1, &v)) return rc;
    return stop_video(L, v, 1);
}

int cmd_pause_video(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmVideo *v;
    if (int rc = arg_video(L, 1, &v)) return rc;
    return video_pause(v);
}

int cmd_resume_video(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmVideo *v;
    if (int rc = arg_video(L, 1, &v)) return rc;
    return video_resume(v);
}

int cmd_seek_video(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    qmVideo *v;
    if (int rc = arg_video(L, 1, &v)) return rc;
    return video_seek(v, arg_check_integer(L, 2));
}

int cmd_is_video(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const char *file = arg_check_file_name(L, 1, 0, nullptr);
    char loader[256] = "", adapter[256] = "";
    if (table_at(L, 2)) {
        opt_get_string(L, 2, "loader", loader, sizeof loader, nullptr);
        opt_get_string(L, 2, "adapter", adapter, sizeof adapter, nullptr);
    }
    // the whole chain unless the table names one: ForceVideoDriver does not apply here
    vm_push_boolean(L, video_is_video(file, loader, adapter));
    return 1;
}

int cmd_set_video_size(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    qmVideo *v;
    if (int rc = arg_video(L, 1, &v)) return rc;
    // The base for percentages is the video's own size, not the one requested before, so asking
    // for 50% twice gives the same result: 160 for a video 320 wide.
    const int w = number_to_int32(arg_check_number_or_percent(L, 2, v->width, 1, nullptr));
    const int h = number_to_int32(arg_check_number_or_percent(L, 3, v->height, 1, nullptr));
    const int smooth = arg_opt_integer(L, 4, 0);
    if (is_video_layer(v)) return ERR_VIDLAYERFUNC;
    if (w <= 0 || h <= 0) return ERR_BADDIMENSIONS;
    // Nothing changes, so the player is not disturbed.
    if (w == v->req_w && h == v->req_h && smooth == v->smooth) return 0;
    // The call below reads the new size from the video itself, so it has to be stored before it is
    // known to be acceptable; the old values are kept to undo that.
    const int old_w = v->req_w, old_h = v->req_h, old_smooth = v->smooth;
    v->req_w = w, v->req_h = h, v->smooth = smooth;
    // a size the player cannot show is refused, and the video stays as it was
    if (int rc = video_geometry_changed(L, v)) {
        v->req_w = old_w, v->req_h = old_h, v->smooth = old_smooth;
        return rc;
    }
    return 0;
}

int cmd_set_video_position(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    qmVideo *v;
    if (int rc = arg_video(L, 1, &v)) return rc;
    const int x = arg_check_integer(L, 2), y = arg_check_integer(L, 3);
    if (is_video_layer(v)) return ERR_VIDLAYERFUNC;
    const int old_x = v->req_x, old_y = v->req_y;
    // Special positions are resolved once, with the size requested at this moment, and stored as
    // plain coordinates. A script that wants a video centred after resizing it has to set the
    // position again.
    place_on_picture(v, x, y, &v->req_x, &v->req_y);
    // another current display may scale the video to a size the player cannot show
    if (int rc = video_geometry_changed(L, v)) {
        v->req_x = old_x, v->req_y = old_y;
        return rc;
    }
    return 0;
}

int cmd_set_video_volume(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    qmVideo *v;
    if (int rc = arg_video(L, 1, &v)) return rc;
    // Full volume is 64, so 50% gives 32.
    video_set_volume(v, number_to_int32(arg_check_number_or_percent(L, 2, 64, 0, nullptr)));
    return 0;
}

int cmd_get_video_frame(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    qmidinfo brush = new_id_arg(L, 1);
    // Noted now, while the handle still tells an automatic id from a number chosen by the script.
    const bool automatic = brush.handle != nullptr;
    const int frame = arg_check_integer(L, 2);
    qmVideo *v;
    if (int rc = arg_video(L, 3, &v)) return rc;
    const int mode = arg_opt_integer(L, 4, 0), count = arg_opt_integer(L, 5, 15);
    // Grabbing needs the decoder for itself, so a playing or paused video is refused.
    if (v->state != VIDSTATE_STOPPED) return ERR_FGRABVIDSTATE;
    // a layer's video: its decoder serves the layer
    if (find_layer_using_object(uint64_t(1) << OBJ_VIDEO, &v->header.id)) return ERR_WRONGUSAGE;
    // Mode 0 counts frames from 1. Mode 1 takes a position from 0 up to just below the duration,
    // so with a duration of 5000, 4999 is accepted and 5000 is not; it also needs a video that can
    // seek. With no known duration the upper limit is not checked.
    if (mode == 0) {
        if (frame <= 0) return ERR_VIDEOFRAME;
    } else if (mode == 1) {
        if (!v->seekable) return ERR_SEEKFORMAT;
        if (frame < 0 || (v->duration > 0 && frame >= v->duration)) return ERR_SEEKRANGE;
    } else {
        return ERR_WRONGUSAGE;
    }
    // The old brush of that number is freed only after the arguments have passed, so a wrong
    // request does not cost the script its brush. A grab that fails later does.
    if (int rc = free_brush_for_new(L, &brush)) return rc;
    uint32_t *pixels = nullptr;
    int w = 0, h = 0, ppr = 0;
    // Frame 1 of the script is frame 0 for the grabber; positions of mode 1 go through unchanged.
    if (int rc = video_grab(v, mode == 0 ? frame - 1 : frame, mode, count, &pixels, &w, &h, &ppr)) return rc;
    qmBitmap *bm = nullptr;
    if (int rc = argb_to_bitmap_parts(pixels, -1, w, h, ppr, nullptr, 0, &bm, nullptr, nullptr)) return rc;
    qmBrushParts parts = {};
    // The other parts stay zero from the initialiser, so the brush has only its picture, and
    // BRUSH_NOCOLOR means no transparent colour.
    parts.width = w, parts.height = h, parts.bitmap = bm, parts.transparent_colour = BRUSH_NOCOLOR;
    if (int rc = new_brush_node(&brush, &parts, nullptr)) {
        // The bitmap belongs to the brush only once the node exists; after a failure it is still
        // owned here.
        free_bitmap(bm);
        return rc;
    }
    return automatic ? push_object_id(L, &brush) : 0;
}

int cmd_is_video_playing(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmVideo *v;
    if (int rc = arg_video(L, 1, &v)) return rc;
    vm_push_boolean(L, v->state == VIDSTATE_PLAYING);
    return 1;
}

// Fails on every call, without looking at the arguments.
int cmd_force_video_mode(qmVmState *) {
    return ERR_UNSUPPORTEDFEAT;
}

int cmd_force_video_driver(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int driver = arg_check_integer(L, 1);
    // Changes only the default that OpenVideo copies, so videos already open keep their loader.
    // Numbers other than 0 and 1 are accepted and change nothing.
    if (driver == 0) std::snprintf(video_default_loader, sizeof video_default_loader, "native");
    if (driver == 1) std::snprintf(video_default_loader, sizeof video_default_loader, "inbuilt|plugin");
    return 0;
}

int cmd_dump_video(qmVmState *L) {
    check_args(L, 1, 5, 0, 0);
    qmVideo *v;
    if (int rc = arg_video(L, 1, &v)) return rc;
    const int x = arg_opt_integer(L, 2, 0), y = arg_opt_integer(L, 3, 0);
    const char *prefix = vm_get_top(L) >= 4 ? arg_check_text(L, 4, nullptr, 0, nullptr) : "";
    const int format = arg_opt_integer(L, 5, 0);
    // The position in this list is the format number: 1 gives "png".
    static const char *const ext[] = {"bmp", "png", "jpg", "gif", "iff"};
    if (int rc = output_refusal()) return rc;
    // The range test has to come before ext[format] is read below, as the list ends at index 4.
    if (v->state != VIDSTATE_STOPPED || format < 0 || format > 4) return ERR_WRONGUSAGE;
    displayarrayinfo *d = current_display;
    int rx, ry;
    place_on_picture(v, x, y, &rx, &ry);
    // A display that is not open is passed as null, although the coordinates were still resolved
    // against its size.
    return video_dump(L, v, d && d->open ? d : nullptr, rx, ry, prefix, format, ext[format]);
}

int cmd_display_video_frame(qmVmState *L) {
    check_args(L, 4, 5, 0, 0);
    qmVideo *v;
    if (int rc = arg_video(L, 1, &v)) return rc;
    const int x = arg_check_integer(L, 2), y = arg_check_integer(L, 3), ms = arg_check_integer(L, 4);
    // The coordinates go on as the script gave them, without place_on_picture, and 0 stands for no
    // options table.
    return video_display_frame(L, v, x, y, ms, table_at(L, 5) ? 5 : 0);
}

// The null entry ends the table, so new commands belong before it.
const qmCommandEntry video_commands[] = {
    {"OpenVideo", cmd_open_video},
    {"CloseVideo", cmd_close_video},
    {"PlayVideo", cmd_play_video},
    {"StopVideo", cmd_stop_video},
    {"PauseVideo", cmd_pause_video},
    {"ResumeVideo", cmd_resume_video},
    {"SeekVideo", cmd_seek_video},
    {"IsVideo", cmd_is_video},
    {"SetVideoSize", cmd_set_video_size},
    {"SetVideoPosition", cmd_set_video_position},
    {"SetVideoVolume", cmd_set_video_volume},
    {"GetVideoFrame", cmd_get_video_frame},
    {"IsVideoPlaying", cmd_is_video_playing},
    {"ForceVideoMode", cmd_force_video_mode},
    {"ForceVideoDriver", cmd_force_video_driver},
    {"DumpVideo", cmd_dump_video},
    {"DisplayVideoFrame", cmd_display_video_frame},
    {nullptr, nullptr},
};

} // namespace

int open_video_library(qmVmState *L) {
    // The mutex is made once and kept if the library is opened again. It comes first, so a failure
    // here leaves no command registered.
    if (!video_list_mutex && !(video_list_mutex = qmos_new_mutex())) return ERR_SEMAPHORE;
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, video_commands, 0);
    vm_set_top(L, -2);
    video_install_hooks();
    // If the list cannot be registered, the opener ends with that error and the library is not
    // recorded, though its commands are already in the globals.
    if (int rc = register_object_list(&video_list)) return rc;
    return record_library(video_commands, "video");
}

void video_library_shutdown(qmVmState *L) {
    videos_free_all(L);
}
