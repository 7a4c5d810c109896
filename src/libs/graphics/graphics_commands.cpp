// The graphics library's colour, refresh, snapshot and probing commands, the command and constants
// tables and the opener; clip regions, pointers and asynchronous drawing live in graphics_objects.cpp,
// GetAttribute in get_attribute.cpp.
#include <cstdlib>
#include <cstring>

#include "display/builtin.h"
#include "display/display.h"
#include "display/display_backend.h"
#include "display/geometry.h"
#include "display/monitors.h"
#include "draw/clip_region.h"
#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "layers/async_draw.h"
#include "layers/composite.h"
#include "layers/damage.h"
#include "layers/layers.h"
#include "libs/graphics/graphics.h"
#include "libs/graphics/graphics_internal.h"
#include "media/image/image_export.h"
#include "objects/bgpic.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/services.h"

// Commands that compute on colours, pace drawing, bracket refreshes, probe picture files and save
// snapshots, together with the opener and shutdown of the library. A command checks its arguments,
// pushes its results and returns their number, or returns an error code instead. BeginRefresh and
// EndRefresh work as a pair through refresh_bracket in the current display. The opener makes the
// spare display, fills the runtime attribute and layer hooks, and then registers both command
// tables, the constants and the pointer list; graphics_shutdown frees what the library still
// holds.
displayarrayinfo *spare_display = nullptr;

namespace {

// 12-bit colours of GetRandomColor, $RGB.
constexpr uint16_t random_color_table[246] = {
    0xCCC, 0x000, 0xFFF, 0x888, 0xA20, 0xD50, 0xEB0, 0x080, 0x6B0, 0x170, 0x5BC, 0x367, 0x07B, 0x048, 0xE88,
    0xB55, 0xE72, 0xC64, 0x820, 0xFB7, 0x90F, 0x60C, 0xB70, 0x950, 0xFA5, 0xD84, 0x9B9, 0x686, 0x4A7, 0x175,
    0x333, 0xEEE, 0x666, 0x000, 0x777, 0x240, 0x620, 0x510, 0x750, 0x540, 0x350, 0x030, 0x256, 0x133, 0x035,
    0x024, 0x744, 0x522, 0x731, 0x632, 0x410, 0x753, 0x407, 0x306, 0x530, 0x420, 0x752, 0x642, 0x454, 0x343,
    0x253, 0x032, 0x111, 0x777, 0xFF0, 0xEE0, 0xDD0, 0xCC0, 0xBB0, 0xAA0, 0x990, 0x880, 0x770, 0x660, 0x550,
    0x440, 0x330, 0x220, 0x110, 0xF00, 0xE00, 0xD00, 0xC00, 0xB00, 0xA00, 0x900, 0x800, 0x700, 0x600, 0x500,
    0x400, 0x300, 0x200, 0x0F0, 0x0E0, 0x0D0, 0x0C0, 0x0B0, 0x0A0, 0x090, 0x080, 0x070, 0x060, 0x050, 0x040,
    0x030, 0x020, 0x010, 0x00F, 0x00E, 0x00D, 0x00C, 0x00B, 0x00A, 0x009, 0x008, 0x007, 0x006, 0x005, 0x004,
    0x003, 0x002, 0x0FF, 0x0EE, 0x0DD, 0x0CC, 0x0BB, 0x0AA, 0x099, 0x088, 0x077, 0x066, 0x055, 0x044, 0x033,
    0x022, 0x011, 0xF0F, 0xE0E, 0xD0D, 0xC0C, 0xB0B, 0xA0A, 0x909, 0x808, 0x707, 0x606, 0x505, 0x404, 0x303,
    0x202, 0x101, 0xFFF, 0xFFE, 0xFFD, 0xFFC, 0xFFB, 0xFFA, 0xFF9, 0xFF8, 0xFF7, 0xFF6, 0xFF5, 0xFF4, 0xFF3,
    0xFF2, 0xFF1, 0xFF0, 0xFFF, 0xEEE, 0xDDD, 0xCCC, 0xBBB, 0xAAA, 0x999, 0x888, 0x777, 0x666, 0x555, 0x444,
    0x333, 0x222, 0x111, 0xF77, 0xF87, 0xFA7, 0xFB7, 0xFC7, 0xFD7, 0xFF7, 0xEF7, 0xDF7, 0xBF7, 0xAF7, 0x9F7,
    0x8F7, 0x7F8, 0x7F9, 0x7FA, 0x7FC, 0x7FD, 0x7FE, 0x7EF, 0x7DF, 0x7CF, 0x7BF, 0x79F, 0x78F, 0x77F, 0x97F,
    0xA7F, 0xB7F, 0xC7F, 0xE7F, 0xF7F, 0xF00, 0xF20, 0xF50, 0xF70, 0xFA0, 0xFC0, 0xFE0, 0xDF0, 0xBF0, 0x8F0,
    0x6F0, 0x3F0, 0x1F0, 0x0F1, 0x0F4, 0x0F6, 0x0F9, 0x0FB, 0x0FD, 0x0EF, 0x0BF, 0x09F, 0x07F, 0x04F, 0x02F,
    0x00F, 0x30F, 0x50F, 0x80F, 0xA0F, 0xC0F,
};

// Arguments pass through a 32-bit signed word, so callers that need a value without sign cast the
// result to uint32_t.
int32_t arg_word(qmVmState *L, int index) {
    return number_to_int32(arg_check_number(L, index));
}

int cmd_red(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    // The mask after the shift also removes the copies of the sign bit that appear when the word
    // is negative. 0xFF8040 gives 255 here, 128 in Green and 64 in Blue.
    vm_push_number(L, (arg_word(L, 1) >> 16) & 0xFF);
    return 1;
}
int cmd_green(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    vm_push_number(L, (arg_word(L, 1) >> 8) & 0xFF);
    return 1;
}
int cmd_blue(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    vm_push_number(L, arg_word(L, 1) & 0xFF);
    return 1;
}

// The parts are neither clamped nor masked: RGB(300, 0, 0) is 300 * 65536.
int cmd_rgb(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    // The parts are unsigned so that bits shifted past bit 31 simply drop out. The cast back to
    // int32_t makes the result signed: RGB(0, 0, -1) is -1.
    const uint32_t r = uint32_t(arg_word(L, 1)), g = uint32_t(arg_word(L, 2)), b = uint32_t(arg_word(L, 3));
    vm_push_number(L, int32_t((r << 16) | (g << 8) | b));
    return 1;
}

int cmd_argb(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const uint32_t a = uint32_t(arg_word(L, 1)), colour = uint32_t(arg_word(L, 2));
    // Of the alpha value the low 8 bits survive the shift, and a top byte already present in the
    // colour is ORed in with them. The sum is pushed as unsigned: ARGB(255, 0xFFFFFF) is
    // 4294967295, not -1.
    vm_push_number(L, double((a << 24) | colour));
    return 1;
}

int cmd_mix_rgb(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    const int32_t c1 = arg_word(L, 1), c2 = arg_word(L, 2);
    int relative = 0;
    const double ratio = arg_check_number_or_percent(L, 3, 255, 0, &relative);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused as
    // well.
    if (!(ratio >= 0 && ratio <= 255)) return ERR_WRONGUSAGE;
    vm_push_number(L, mix_rgb(c1, c2, int(ratio)));
    return 1;
}

// Memory bitmaps here are 32-bit (format 10), which keeps every colour as it is.
int cmd_get_real_color(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    // The cast to uint32_t makes a word with its top bit set come back as a positive number.
    vm_push_number(L, double(uint32_t(arg_word(L, 1))));
    return 1;
}

int cmd_get_random_color(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    // drand48 returns at least 0 and less than 1, so the product truncates to 0..245; 0.5 picks
    // entry 123. The cap below ties the index to the 246 entries of the table. Some colours, 0x777
    // among them, occur several times and are therefore picked more often.
    int index = int(drand48() * 246);
    if (index > 245) index = 245;
    vm_push_number(L, double(nibble_colour(random_color_table[index])));
    return 1;
}

int cmd_vwait(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vwait_if_enabled(L, 1);
    return 0;
}
int cmd_enable_vwait(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    // The flag has the sense of disabled: 0 lets VWait take effect, 1 is what DisableVWait stores.
    set_vwait_disabled(0);
    return 0;
}
int cmd_disable_vwait(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    set_vwait_disabled(1);
    return 0;
}

int cmd_set_fps_limit(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int limit = arg_word(L, 1);
    // Zero and negative limits become 60 before they reach the frame limiter, so they do not
    // switch it off.
    gfx_set_fps_limit(limit <= 0 ? 60 : limit);
    return 0;
}
int cmd_get_fps_limit(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, gfx_fps_limit());
    return 1;
}

int cmd_is_picture(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const char *file = arg_check_file_name(L, 1, 0, nullptr);
    char loader[256] = "", adapter[256] = "";
    if (vm_get_top(L) >= 2) {
        arg_check_table(L, 2);
        opt_get_string(L, 2, "loader", loader, sizeof loader, nullptr);
        opt_get_string(L, 2, "adapter", adapter, sizeof adapter, nullptr);
    }
    // These are the values the caller sees for anything the probe does not fill in.
    int vector = 0, format = 8, width = 0, height = 0, depth = 0, alpha = 0, transparency = 0;
    const int known = is_picture_chain(file, loader, adapter, &vector, &format, &width, &height, &depth,
                                       &alpha, &transparency);
    // The probe had the address of format and may have changed it before giving up, so an
    // unrecognised file is put back to 8. The other fields are reported as the probe left them.
    if (!known) format = 8;
    // The arguments go before the results are pushed, which leaves just the boolean and the table.
    // The table is returned for unrecognised files too.
    vm_set_top(L, 0);
    vm_push_boolean(L, known);
    vm_new_table(L);
    table_put_int(L, "format", format);
    table_put_int(L, "width", width);
    table_put_int(L, "height", height);
    table_put_int(L, "depth", depth);
    table_put_int(L, "alpha", alpha);
    table_put_int(L, "vector", vector ? 1 : 0);
    table_put_int(L, "transparency", transparency);
    return 2;
}

int cmd_set_draw_tags_default(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    arg_check_table(L, 1);
    return set_draw_tags_default(L, 1);
}

// Whether the current display asked for refresh brackets (a hook, its platform layer or autoscaling
// to a fixed size).
bool bracket_wanted(const displayarrayinfo *d) {
    if (d->refresh_bracketing) return true;
    // One satellite that wants brackets is enough for the whole display.
    for (const dispsatelliteinfo *s = d->satellites; s; s = s->next)
        if (s->refresh_bracketing) return true;
    return display_geometry(d).mode == SCALEMODE_AUTO;
}

// Without force, a display that does not want brackets is left alone and the command still
// succeeds; the matching EndRefresh then finds no open bracket and does nothing. Scripts can
// therefore call the pair on any display.
int cmd_begin_refresh(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    const int force = vm_get_top(L) >= 1 ? vm_to_boolean(L, 1) : 0;
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    if (!force && !bracket_wanted(d)) return 0;
    if (int rc = output_refuse_direct_draw(d)) return rc;
    // Brackets do not nest: a second BeginRefresh before EndRefresh is an error, and the first
    // bracket stays open.
    if (d->refresh_bracket) return ERR_WRONGUSAGE;
    d->refresh_bracket = 1;
    return 0;
}

int cmd_end_refresh(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    displayarrayinfo *d = current_display;
    if (!d || !d->refresh_bracket) return 0;
    // The flag is cleared first, so redraw_display already sees the display outside the bracket.
    d->refresh_bracket = 0;
    redraw_display(L, d, 0);
    return 0;
}

int cmd_intersection(qmVmState *L) {
    check_args(L, 8, 8, 0, 0);
    int v[8];
    for (int i = 0; i < 8; i++)
        v[i] = arg_word(L, i + 1);
    // Rectangles that do not overlap skip the calculation and return these four zeros.
    int x = 0, y = 0, w = 0, h = 0;
    if (rects_overlap(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]))
        rect_intersection(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], &x, &y, &w, &h);
    vm_push_number(L, x);
    vm_push_number(L, y);
    vm_push_number(L, w);
    vm_push_number(L, h);
    return 4;
}

// No video recorder exists here: recording is never on.
int cmd_dump_video_time(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, -1);
    return 1;
}

int cmd_save_snapshot(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    const char *file = arg_check_string(L, 1, nullptr);
    const int type = vm_get_top(L) >= 2 ? arg_word(L, 2) : SNAPWINDOW;
    // Zero-filling gives dither its default of 0; the fields with other defaults are set below.
    qmSnapshotRequest r = {};
    r.format = vm_get_top(L) >= 3 ? arg_word(L, 3) : 0;
    r.fill_colour = -1, r.quality = 90, r.depth = 8;
    // The option table is parsed after the positional format and gets its address too, so an
    // option can replace argument 3. A parse error ends the command before the snapshot is
    // attempted.
    if (vm_get_top(L) >= 4)
        if (int rc = parse_save_options(L, 4, &r.format, &r.fill_colour, &r.quality, &r.depth, &r.dither))
            return rc;
    return save_snapshot(L, current_display, file, type, &r);
}

// The opener walks this table twice, once to register the commands and once to record them under
// the library's name. The null pair marks its end.
const qmCommandEntry graphics_commands[] = {
    {"Red", cmd_red},
    {"Green", cmd_green},
    {"Blue", cmd_blue},
    {"RGB", cmd_rgb},
    {"ARGB", cmd_argb},
    {"MixRGB", cmd_mix_rgb},
    {"GetRealColor", cmd_get_real_color},
    {"GetRandomColor", cmd_get_random_color},
    {"VWait", cmd_vwait},
    {"EnableVWait", cmd_enable_vwait},
    {"DisableVWait", cmd_disable_vwait},
    {"SetFPSLimit", cmd_set_fps_limit},
    {"GetFPSLimit", cmd_get_fps_limit},
    {"IsPicture", cmd_is_picture},
    {"SaveSnapshot", cmd_save_snapshot},
    {"SetDrawTagsDefault", cmd_set_draw_tags_default},
    {"BeginRefresh", cmd_begin_refresh},
    {"EndRefresh", cmd_end_refresh},
    {"Intersection", cmd_intersection},
    {"DumpVideoTime", cmd_dump_video_time},
    {"GetAttribute", cmd_get_attribute},
    {nullptr, nullptr},
};

// Returns 1 when the tag belongs to this library and 0 otherwise, so the caller can tell whether
// it was handled. The getter below follows the same rule and leaves *out untouched for a foreign
// tag.
int runtime_attr_set(qmVmState *, int tag, int value) {
    if (tag == 4) return set_mask_mode(value), 1;
    if (tag == 6) return set_alpha_intensity(value), 1;
    return 0;
}
int runtime_attr_get(qmVmState *, int tag, unsigned *out) {
    if (tag == 4) return *out = unsigned(get_mask_mode()), 1;
    if (tag == 6) return *out = unsigned(get_alpha_intensity()), 1;
    return 0;
}

// The layer engine's questions about asynchronous draw objects.
int async_uses_layer(const qmLayer *layer) {
    return asyncdraw_uses(layer);
}
void async_layer_gone(qmVmState *, qmLayer *layer) {
    asyncdraw_broadcast(ADQ_LAYER_REMOVED, layer);
}
int async_active() {
    // Any object in the list counts, whichever layer or display it draws to.
    return asyncdraw_first() != nullptr;
}

// A layer's own transformed copy of a clip region goes with the layer state; it holds no user data.
void free_layer_clip_copy(qmClipRegion *clip) {
    // This hook receives no VM state, hence the null.
    free_temporary_clip_region(nullptr, clip);
}

} // namespace

int32_t mix_rgb(int32_t c1, int32_t c2, int ratio) {
    int32_t out = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
        const int32_t a = (c1 >> shift) & 0xFF, b = (c2 >> shift) & 0xFF;
        // The shift rounds towards minus infinity, so rising and falling channels differ slightly.
        // At ratio 255, 0 towards 255 gives 65025 >> 8 = 254, while 255 towards 0 gives 255 - 255
        // = 0. The masks when reading c1 and c2 drop their top bytes.
        out |= ((a + (((b - a) * ratio) >> 8)) & 0xFF) << shift;
    }
    return out;
}

uint32_t nibble_colour(uint16_t rgb12) {
    const uint32_t r = (rgb12 >> 8) & 0xF, g = (rgb12 >> 4) & 0xF, b = rgb12 & 0xF;
    // Multiplying by 17 repeats the hex digit, so 0 stays 0 and 0xF becomes 0xFF: 0xA20 turns into
    // 0xAA2200.
    return (r * 17) << 16 | (g * 17) << 8 | b * 17;
}

const uint16_t *graphics_random_colours(int *count) {
    *count = 246;
    // The caller gets the static table itself and must not free it.
    return random_color_table;
}

int open_graphics_library(qmVmState *L) {
    // A record left from an earlier open is kept. An error further down leaves it allocated as
    // well, for graphics_shutdown to free.
    if (!spare_display) {
        spare_display = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
        if (!spare_display) return ERR_MEM;
        spare_display->out_kind = OUTPUT_BRUSH;
    }
    output_settings_reset();
    draw_options_module_init();
    if (int rc = add_runtime_attr_setter(runtime_attr_set)) return rc;
    if (int rc = add_runtime_attr_getter(runtime_attr_get)) return rc;
    // A slot is filled when it is still empty, so a hook installed earlier keeps its place.
    if (!layer_services.async_uses) layer_services.async_uses = async_uses_layer;
    if (!layer_services.async_layer_gone) layer_services.async_layer_gone = async_layer_gone;
    if (!layer_services.async_active) layer_services.async_active = async_active;
    // regions freed while a layer used them go once no layer does
    if (!layer_services.free_clip_region) layer_services.free_clip_region = free_layer_clip_copy;
    if (!layer_services.sweep_clip_regions) layer_services.sweep_clip_regions = sweep_freed_clip_regions;
    // The globals table is pushed as the target for both command tables, which are registered
    // without a library name, and taken off again afterwards.
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, graphics_commands, 0);
    register_library(L, nullptr, graphics_object_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, graphics_constant_table(), 0);
    if (int rc = record_library(graphics_commands, "graphics")) return rc;
    if (int rc = record_library(graphics_object_commands, "graphics")) return rc;
    // The address of the list head is handed over, not its present value, because the head changes
    // as pointers come and go.
    return register_object_list(&pointer_list);
}

void graphics_shutdown(qmVmState *L) {
    free_all_clip_regions(L);
    free_all_pointers(L);
    qmos_free(spare_display);
    // Null makes the next open allocate a new record instead of using the freed one.
    spare_display = nullptr;
}
