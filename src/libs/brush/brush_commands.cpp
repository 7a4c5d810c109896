// The brush library's commands: thin wrappers that read their arguments, find the brush and call the
// brush store, the image operations and the loaders; plus the command and constants tables.
#include "libs/brush/brush_commands.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/monitors.h"
#include "display/positions.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "gfx/pixfmt.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "libs/brush/brush_internal.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/objects.h"

namespace {

// The stack height is tested first, so an omitted optional argument simply counts as no table.
bool is_table(qmVmState *L, int index) {
    return vm_get_top(L) >= index && vm_type(L, index) == QM_TTABLE;
}

// A missing key reads as 0 and each non-zero value as 1, so callers can combine and compare the
// switches directly.
int opt_switch(qmVmState *L, int table, const char *key) {
    int v = 0;
    opt_get_int(L, table, key, &v, nullptr);
    return v != 0;
}

// Reads and checks the arguments first, then looks up palette and display, and frees an old brush
// with the same number just before creating the new one. A refused option therefore leaves the old
// brush in place.
int cmd_create_brush(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    qmidinfo id = new_id_arg(L, 1);
    const int width = arg_check_integer(L, 2), height = arg_check_integer(L, 3);
    const int top = vm_get_top(L);
    uint32_t colour = 0;
    int table = 0;
    // The table may take the colour's place only as the last argument. With five arguments the
    // fourth has to be the colour, and a table is looked for in the fifth.
    if (top >= 4 && vm_type(L, 4) == QM_TTABLE && top == 4)
        table = 4;
    else if (top >= 4) {
        colour = uint32_t(arg_check_integer(L, 4));
        if (is_table(L, 5)) table = 5;
    }
    qmBrushCreate r = {};
    r.width = width, r.height = height, r.colour = colour;
    r.transparent_colour = BRUSH_NOCOLOR;
    int has_palette = 0, has_pen = 0, has_fill = 0;
    unsigned pen = 0, fill_pen = 0;
    qmidinfo palette_id = {}, display_id = {};
    if (table) {
        r.alpha = opt_switch(L, table, "alphachannel");
        r.mask = opt_switch(L, table, "mask");
        r.clear = opt_switch(L, table, "clear");
        r.hardware = opt_switch(L, table, "hardware");
        r.smooth_scale = opt_switch(L, table, "smoothscale");
        // The has_ flags tell an explicit pen 0 from an absent key, which leaves the same 0 in the
        // variable.
        opt_get_uint(L, table, "transparentpen", &pen, &has_pen);
        opt_get_uint(L, table, "fillpen", &fill_pen, &has_fill);
        opt_get_id(L, table, "palette", &palette_id, &has_palette);
        opt_get_id(L, table, "display", &display_id, nullptr);
    }
    if (width <= 0 || height <= 0) return ERR_BADDIMENSIONS;
    if (r.alpha && r.mask) return ERR_WRONGUSAGE;
    // A palette brush stores pens, so it cannot be combined with an alpha channel, a mask, video
    // memory or smooth scaling. The next check refuses a transparent pen without a palette for it
    // to index.
    if (has_palette && (r.alpha || r.mask || r.hardware || r.smooth_scale)) return ERR_WRONGUSAGE;
    if (has_pen && !has_palette) return ERR_WRONGUSAGE;
    // The request below keeps a pointer to this array, so it has to live until create_brush has
    // returned.
    uint32_t colours[256] = {};
    // Once the palette lookup has filled this in, the command owns it and must free it on each way
    // out, success included.
    qmCycleRange *ranges = nullptr;
    int range_count = 0;
    if (has_palette) {
        int depth = 0, palette_pen = -1;
        if (!brush_hooks.palette_lookup) return palette_id.handle ? ERR_FINDARRAY : ERR_UNKNOWNPALETTE;
        if (int err = brush_hooks.palette_lookup(L, &palette_id, colours, &depth, &palette_pen, &ranges,
                                                 &range_count))
            return err;
        // The number of pens the depth allows: depth 4 gives 16, so pens 0 to 15 pass and 16 is
        // refused. A transparent pen of 0xFFFFFFFF is exempt from the limit, but the fill pen is
        // not.
        const uint64_t limit = uint64_t(1) << depth;
        if (fill_pen >= limit || (has_pen && pen != 0xFFFFFFFFu && pen >= limit)) {
            qmos_free(ranges);
            return ERR_PENRANGE;
        }
        r.depth = depth;
        r.palette = colours;
        // For a palette brush the fill pen replaces the colour argument, and a transparent pen
        // named in the table takes precedence over the palette's own.
        r.colour = fill_pen;
        r.transparent_colour = has_pen ? pen : uint32_t(palette_pen);
        r.cycle_ranges = ranges, r.cycle_count = range_count;
    }
    if (r.hardware) {
        // without an adapter that keeps video bitmaps the brush lives in memory
        displayarrayinfo *display = nullptr;
        if (int err = display_for_hardware(display_id, &display)) {
            qmos_free(ranges);
            return err;
        }
        r.display = display;
        // A null display after a successful lookup means there is no video memory to use, so the
        // hardware request is dropped instead of failing.
        r.hardware = display != nullptr;
    }
    if (int err = free_brush_for_new(L, &id)) {
        qmos_free(ranges);
        return err;
    }
    qmBrush *b = nullptr;
    const int err = create_brush(&id, &r, &b);
    qmos_free(ranges);
    if (err) return err;
    return id.handle ? push_object_id(L, &id) : 0;
}

int cmd_display_brush(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    qmRenderRequest req = {};
    req.L = L;
    req.kind = OBJ_BRUSH;
    req.id = arg_check_id(L, 1);
    req.x = arg_check_integer(L, 2);
    req.y = arg_check_integer(L, 3);
    // Zero tells the renderer that there is no option argument, as stack indexes start at 1.
    req.option_index = vm_get_top(L) >= 4 ? 4 : 0;
    return render_object(&req);
}

int cmd_display_brush_part(qmVmState *L) {
    check_args(L, 7, 8, 0, 0);
    qmRenderRequest req = {};
    req.L = L;
    req.kind = OBJ_BRUSHPART;
    req.id = arg_check_id(L, 1);
    // Arguments 2 and 3 are the corner inside the brush, 4 and 5 the place on the output, 6 and 7
    // the size of the part.
    req.source_x = arg_check_integer(L, 2);
    req.source_y = arg_check_integer(L, 3);
    req.x = arg_check_integer(L, 4);
    req.y = arg_check_integer(L, 5);
    req.width = arg_check_integer(L, 6);
    req.height = arg_check_integer(L, 7);
    req.option_index = vm_get_top(L) >= 8 ? 8 : 0;
    return render_object(&req);
}

int cmd_scale_brush(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int smooth = vm_get_top(L) >= 4 ? arg_check_integer(L, 4) != 0 : 0;
    // Scaling replaces the brush's image, so it is refused while that brush is the selected output
    // and is being drawn into.
    if (output_is_selected_brush(&id)) return ERR_MODIFYABR;
    qmBrush *b = nullptr;
    if (int err = find_brush(L, &id, &b, FB_MODIFY | FB_HARDWARE)) return err;
    int width = size_or_percent_arg(L, 2, b->width), height = size_or_percent_arg(L, 3, b->height);
    // Either side may be the keep-aspect marker, which keep_aspect replaces by a size worked out
    // from the other side. The test for positive sizes comes afterwards so that it covers computed
    // sizes too.
    if (width == POS_KEEPASPRAT || height == POS_KEEPASPRAT)
        if (int err = keep_aspect(b->width, b->height, &width, &height)) return err;
    if (width <= 0 || height <= 0) return ERR_BADDIMENSIONS;
    return brush_scale(L, b, width, height, smooth);
}

int cmd_free_brush(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return free_brush(L, &id, 1);
}

int cmd_copy_brush(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const qmidinfo source = arg_check_id(L, 1);
    qmidinfo id = new_id_arg(L, 2);
    int hardware = 0, has_hardware = 0, smooth = 0, has_display = 0;
    qmidinfo display_id = {};
    if (is_table(L, 3)) {
        opt_get_int(L, 3, "hardware", &hardware, &has_hardware);
        smooth = opt_switch(L, 3, "smoothscale");
        opt_get_id(L, 3, "display", &display_id, &has_display);
    }
    qmBrush *src = nullptr;
    if (int err = find_brush(L, &source, &src, FB_HARDWARE)) return err;
    // Copying a numbered brush onto itself is refused before the target is freed, since freeing it
    // would destroy the source. Handles are left out of the test because their id number does not
    // identify them.
    if (!id.handle && !source.handle && id.id == source.id) return ERR_WRONGUSAGE;
    if (int err = free_brush_for_new(L, &id)) return err;
    displayarrayinfo *display = nullptr;
    // A copy goes to video memory when the script asks for it or when the source is already there.
    // Explicitly asking for a memory copy of a hardware brush is refused, as is a hardware copy of
    // a palette brush.
    if (hardware || src->hardware) {
        if (has_hardware && !hardware && src->hardware) return ERR_WRONGUSAGE;
        if (src->chunky) return ERR_WRONGUSAGE;
        // Without a display in the table, the copy of a hardware brush is made for the same
        // display as its source.
        if (!has_display && src->hardware) display_id = src->display_id;
        if (int err = display_for_hardware(display_id, &display)) return err;
    }
    // A null display here gives a copy in ordinary memory, either because none was asked for or
    // because display_for_hardware found no adapter for it.
    if (int err = copy_brush(src, L, &id, display != nullptr, smooth, display, nullptr)) return err;
    return id.handle ? push_object_id(L, &id) : 0;
}

int cmd_save_brush(qmVmState *L) {
    check_args(L, 2, 5, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const char *file = arg_check_string(L, 2, nullptr);
    int format = 0, fill = -1, quality = 90, depth = 8, dither = 0;
    // Two calling forms: a table with named options, or the positional fill colour, format and
    // quality. The depth and dither defaults can be changed through the table form alone.
    if (is_table(L, 3)) {
        if (int err = parse_save_options(L, 3, &format, &fill, &quality, &depth, &dither)) return err;
    } else {
        fill = vm_get_top(L) >= 3 ? arg_check_integer(L, 3) : -1;
        format = arg_opt_integer(L, 4, 0);
        quality = arg_opt_integer(L, 5, 90);
    }
    qmBrush *b = nullptr;
    if (int err = find_brush(L, &id, &b, FB_HARDWARE)) return err;
    qmSaveRequest r = {};
    r.format = format;
    r.bitmap = b->bitmap;
    r.width = b->width, r.height = b->height;
    r.file = file;
    r.mask = b->mask;
    r.transparent_colour = fill;
    r.alpha = b->alpha;
    r.chunky = b->chunky;
    r.palette = b->palette;
    // A palette brush is saved with its own depth and transparent pen, whatever depth the options
    // gave; for other brushes the option counts and the pen is -1.
    r.depth = b->chunky ? b->depth : depth;
    r.pen = b->chunky ? int(b->transparent_colour) : -1;
    r.quality = quality;
    r.dither = dither;
    r.video = b->bitmap && b->bitmap->video;
    return save_image_set(&r);
}

int cmd_grab_desktop(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    qmidinfo id = new_id_arg(L, 1);
    if (int err = free_brush_for_new(L, &id)) return err;
    displayarrayinfo *d = current_display;
    if (!d) return ERR_GETMONITORINFO;
    // the current display's monitor, or the part of it the table names (counted from its corner)
    int mx = 0, my = 0, mw = 0, mh = 0;
    if (display_monitor_rect(d, &mx, &my, &mw, &mh)) return ERR_GETMONITORINFO;
    // The default is the whole monitor. A table can narrow it, and each key it leaves out keeps
    // its default.
    int x = 0, y = 0, w = mw, h = mh;
    if (vm_get_top(L) >= 2) {
        arg_check_table(L, 2);
        opt_get_int(L, 2, "x", &x, nullptr);
        opt_get_int(L, 2, "y", &y, nullptr);
        opt_get_int(L, 2, "width", &w, nullptr);
        opt_get_int(L, 2, "height", &h, nullptr);
    }
    // A negative corner is refused, whereas a size reaching past the monitor is clipped below.
    if (x < 0 || y < 0) return ERR_WRONGUSAGE;
    // Clips the size to what is left right of and below the corner: on a monitor 1920 wide, x =
    // 1800 with width 400 leaves 120. A corner at or past the edge leaves 0 or less and is
    // refused.
    w = int(std::min<int64_t>(w, int64_t(mw) - x));
    h = int(std::min<int64_t>(h, int64_t(mh) - y));
    if (w <= 0 || h <= 0) return ERR_WRONGUSAGE;
    qmBrushParts p = {};
    p.kind = BRUSHKIND_RASTER;
    p.width = w, p.height = h;
    p.transparent_colour = BRUSH_NOCOLOR;
    p.depth = 0;
    // a grab that fails is reported as the memory error, as the command always has
    if (display_grab_pixels(d, mx + x, my + y, w, h, &p.bitmap)) return ERR_MEM;
    // The new brush takes over the grabbed bitmap; if the node cannot be made, the bitmap is still
    // owned here and has to be freed.
    if (int err = new_brush_node(&id, &p, nullptr)) {
        free_bitmap(p.bitmap);
        return err;
    }
    return id.handle ? push_object_id(L, &id) : 0;
}

int cmd_convert_to_brush(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    const int type = arg_check_integer(L, 1);
    qmidinfo source = {};
    // Layers are named within the current picture, so the argument is resolved to a position
    // there, and that position then stands in as the source id.
    if (type == OBJ_LAYER) {
        qmBGPic *pic = layers_current_bgpic();
        if (!pic || !layer_first(pic)) return ERR_NOLAYERS;
        int position = 0;
        if (int err = get_layer_arg(L, 2, pic, &position)) return err;
        source.id = position;
    } else if (type != OBJ_VECTORPATH) {
        source = arg_check_id(L, 2);
    }
    qmidinfo id = new_id_arg(L, 3);
    // vector paths take no source; their table of path entries is the fourth argument
    const int index = type == OBJ_VECTORPATH ? 4 : arg_opt_integer(L, 4, 1), flag = arg_opt_integer(L, 5, 0);
    if (int err = convert_to_brush(L, type, &source, &id, index, flag)) return err;
    return id.handle ? push_object_id(L, &id) : 0;
}

// Works like ConvertToBrush through the same convert_to_brush call, but the new id comes first,
// the type second and the source third. The flag is fixed at 0, and the type is followed by a
// source id unless it is a layer.
int cmd_get_brush_link(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    qmidinfo id = new_id_arg(L, 1);
    const int type = arg_check_integer(L, 2);
    qmidinfo source = {};
    if (type == OBJ_LAYER) {
        qmBGPic *pic = layers_current_bgpic();
        if (!pic || !layer_first(pic)) return ERR_NOLAYERS;
        int position = 0;
        if (int err = get_layer_arg(L, 3, pic, &position)) return err;
        source.id = position;
    } else {
        source = arg_check_id(L, 3);
    }
    const int index = arg_opt_integer(L, 4, 1);
    if (int err = convert_to_brush(L, type, &source, &id, index, 0)) return err;
    return id.handle ? push_object_id(L, &id) : 0;
}

int cmd_select_brush(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int mode = arg_opt_integer(L, 2, SELMODE_NORMAL), combo = arg_opt_integer(L, 3, 0);
    return select_output_device(L, OBJ_BRUSH, &id, OUTPUT_BRUSH, 0, mode, combo);
}

// SelectMask and SelectAlphaChannel: an anim needs its frame.
int select_plane(qmVmState *L, int kind) {
    check_args(L, 1, 3, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int type = arg_opt_integer(L, 2, OBJ_BRUSH);
    // For an anim the frame must be given, because a default would silently pick one; other types
    // fall back to 0.
    if (type == OBJ_ANIM && vm_get_top(L) < 3) return ERR_MISSINGPARAMTR;
    const int frame = arg_opt_integer(L, 3, 0);
    return select_output_device(L, type, &id, kind, frame, SELMODE_NORMAL, 0);
}

int cmd_select_mask(qmVmState *L) {
    return select_plane(L, OUTPUT_MASK);
}

int cmd_select_alpha_channel(qmVmState *L) {
    return select_plane(L, OUTPUT_ALPHA);
}

int cmd_set_mask_mode(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return set_mask_mode(arg_check_integer(L, 1));
}

int cmd_set_alpha_intensity(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    // A string is converted by level_arg and rounded. A plain number is not rounded, so the
    // conversion to int below cuts it: 127.9 becomes 127.
    const double level = vm_type(L, 1) == QM_TSTRING ? std::round(level_arg(L, 1)) : arg_check_number(L, 1);
    // Tested as a double before the conversion, so huge values and NaN never reach int(). The
    // value -1 is allowed besides 0 to 255.
    if (!(level >= -1 && level <= 255)) return ERR_WRONGUSAGE;
    return set_alpha_intensity(int(level));
}

void brush_free_all_objects(qmVmState *L) {
    free_all_brushes(L);
}

} // namespace

// A string may be a percentage of the current size: "50%" of 75 is 37.5 and rounds to 38. Numbers
// are passed through unchanged, including the keep-aspect marker that cmd_scale_brush tests for.
int size_or_percent_arg(qmVmState *L, int index, int current) {
    if (vm_type(L, index) == QM_TSTRING) {
        int relative = 0;
        return number_to_int32(std::round(arg_check_number_or_percent(L, index, current, 1, &relative)));
    }
    return arg_check_integer(L, index);
}

// An automatic id comes back with a non-null handle and number 0, a chosen one with its number and
// a null handle. Commands test id.handle at their end to decide whether the script gets an id
// back.
qmidinfo new_id_arg(qmVmState *L, int index) {
    int automatic = 0;
    const int n = arg_check_new_id(L, index, &automatic);
    // Only the address matters, as a non-null value; it is no real brush, and the creating call
    // gets the id by pointer so that it can put the new handle there.
    static int marker;
    return automatic ? qmidinfo{0, &marker} : qmidinfo{n, nullptr};
}

// In the library's fixed order.
const qmCommandEntry brush_commands[] = {
    {"CreateBrush", cmd_create_brush},
    {"DisplayBrush", cmd_display_brush},
    {"DisplayBrushPart", cmd_display_brush_part},
    {"ScaleBrush", cmd_scale_brush},
    {"FreeBrush", cmd_free_brush},
    {"TintBrush", cmd_tint_brush},
    {"ReplaceColors", cmd_replace_colors},
    {"InvertBrush", cmd_invert_brush},
    {"FlipBrush", cmd_flip_brush},
    {"MixBrush", cmd_mix_brush},
    {"BrushToGray", cmd_brush_to_gray},
    {"RotateBrush", cmd_rotate_brush},
    {"GetBrushLink", cmd_get_brush_link},
    {"SelectBrush", cmd_select_brush},
    {"CopyBrush", cmd_copy_brush},
    {"SetBrushTransparency", cmd_set_brush_transparency},
    {"LoadBrush", cmd_load_brush},
    {"SelectMask", cmd_select_mask},
    {"SetMaskMode", cmd_set_mask_mode},
    {"SaveBrush", cmd_save_brush},
    {"SelectAlphaChannel", cmd_select_alpha_channel},
    {"SetAlphaIntensity", cmd_set_alpha_intensity},
    {"DeleteAlphaChannel", cmd_delete_alpha_channel},
    {"CropBrush", cmd_crop_brush},
    {"InvertMask", cmd_invert_mask},
    {"InvertAlphaChannel", cmd_invert_alpha_channel},
    {"FloodFill", cmd_flood_fill},
    {"DeleteMask", cmd_delete_mask},
    {"BeginDoubleBuffer", cmd_begin_double_buffer},
    {"EndDoubleBuffer", cmd_end_double_buffer},
    {"Flip", cmd_flip},
    {"ConvertToBrush", cmd_convert_to_brush},
    {"GrabDesktop", cmd_grab_desktop},
    {"TransformBrush", cmd_transform_brush},
    {"TrimBrush", cmd_trim_brush},
    {"RasterizeBrush", cmd_rasterize_brush},
    {"BlurBrush", cmd_blur_brush},
    {"EmbossBrush", cmd_emboss_brush},
    {"EdgeBrush", cmd_edge_brush},
    {"SharpenBrush", cmd_sharpen_brush},
    {"SolarizeBrush", cmd_solarize_brush},
    {"GammaBrush", cmd_gamma_brush},
    {"ContrastBrush", cmd_contrast_brush},
    {"ModulateBrush", cmd_modulate_brush},
    {"SepiaToneBrush", cmd_sepia_tone_brush},
    {"CharcoalBrush", cmd_charcoal_brush},
    {"SwirlBrush", cmd_swirl_brush},
    {"PixelateBrush", cmd_pixelate_brush},
    {"BrushToMonochrome", cmd_brush_to_monochrome},
    {"ChangeBrushTransparency", cmd_change_brush_transparency},
    {"CreateShadowBrush", cmd_create_shadow_brush},
    {"CreateBorderBrush", cmd_create_border_brush},
    {"WaterRippleBrush", cmd_water_ripple_brush},
    {"OilPaintBrush", cmd_oil_paint_brush},
    {"BrushToRGBArray", cmd_brush_to_rgb_array},
    {"RGBArrayToBrush", cmd_rgb_array_to_brush},
    {"PerspectiveDistortBrush", cmd_perspective_distort_brush},
    {"ArcDistortBrush", cmd_arc_distort_brush},
    {"PolarDistortBrush", cmd_polar_distort_brush},
    {"BarrelDistortBrush", cmd_barrel_distort_brush},
    {"CreateGradientBrush", cmd_create_gradient_brush},
    {"CreateTexturedBrush", cmd_create_textured_brush},
    {"ReadBrushPixel", cmd_read_brush_pixel},
    {"WriteBrushPixel", cmd_write_brush_pixel},
    {"QuantizeBrush", cmd_quantize_brush},
    {"ReduceAlphaChannel", cmd_reduce_alpha_channel},
    {"IsBrushEmpty", cmd_is_brush_empty},
    {"RemapBrush", cmd_remap_brush},
    {"RemoveBrushPalette", cmd_remove_brush_palette},
    {"SetBrushPen", cmd_set_brush_pen},
    {"GetBrushPen", cmd_get_brush_pen},
    {"SetBrushDepth", cmd_set_brush_depth},
    {"SetBrushTransparentPen", cmd_set_brush_transparent_pen},
    {"SetBrushPalette", cmd_set_brush_palette},
    {"BrushToPenArray", cmd_brush_to_pen_array},
    {"PenArrayToBrush", cmd_pen_array_to_brush},
    {nullptr, nullptr},
};

// Values repeat between the groups because each belongs to a different command argument, such as
// the SELMODE ones to the second argument of SelectBrush. The null name ends the table.
const qmConstantEntry brush_constants[] = {
    {"MASKVISIBLE", nullptr, 0},    {"MASKINVISIBLE", nullptr, 1},  {"MASKVANILLACOPY", nullptr, 2},
    {"MASKXOR", nullptr, 3},        {"MASKAND", nullptr, 4},        {"MASKOR", nullptr, 5},
    {"VANILLACOPY", nullptr, -1},   {"SELMODE_NORMAL", nullptr, 0}, {"SELMODE_COMBO", nullptr, 1},
    {"SELMODE_LAYERS", nullptr, 2}, {nullptr, nullptr, 0},
};

// Pushes the globals table as the place where the commands are registered and pops it again before
// adding the constants. The service and double-buffer hooks are installed before the brush list is
// registered, and an error from that registration ends the opening before the library is recorded.
int open_brush_library(qmVmState *L) {
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, brush_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, brush_constants, 0);
    brush_install_services();
    brush_install_double_buffer();
    if (int rc = register_object_list(&brush_list)) return rc;
    return record_library(brush_commands, "brush");
}

// Frees the brushes that still exist when the library goes down, so scripts need not free each one
// themselves.
void brush_library_shutdown(qmVmState *L) {
    brush_free_all_objects(L);
}
