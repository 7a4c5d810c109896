// Fuzz target for layer styles: random style tables (every key, values of any type, NaN, huge numbers,
// special positions) on layers of each content kind (brush, anim, text, text object, box, circle,
// ellipse, arc, line, polygon, vector path), and GetLayerStyle on random layers. Checks: nothing reads
// or writes past a buffer, nothing leaks (the sanitizers), and every call ends with success or an
// error code.
// System font lookups see a private, empty fontconfig set-up (the system's configuration files leave
// fontconfig's parser allocations behind, which the leak checker would report).
// Input: per step an op byte, the layer byte, and the bytes that choose the keys and values (cycled
// when short).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "display/display.h"
#include "draw/clip_region.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/vm.h"
#include "fuzz_bytes.h"
#include "gfx/bitmap.h"
#include "layers/async_draw.h"
#include "layers/damage.h"
#include "layers/layer_state.h"
#include "layers/render_object.h"
#include "libs/anim/anim_commands.h"
#include "libs/brush/brush_commands.h"
#include "libs/draw/draw_commands.h"
#include "libs/layers/layer_style.h"
#include "libs/text/text_commands.h"
#include "libs/vectorgraphics/vectorgraphics_commands.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "shapes/renderer.h"
#include "text/engine/text_objects.h"

namespace {

// The constructor leaves the reader empty; data and size have to be set before the first byte is
// drawn.
struct Input : fuzz::Bytes {
    Input() : fuzz::Bytes{nullptr, 0} {}
    // Below 150 the result is a whole number from -128 to 127, below 190 a 16-bit value in
    // quarters (6 gives 1.5), below 220 a full word. The rest index the 17 odd values by
    // remainder: 220 % 17 = 16 picks the last, 221 wraps round to NaN.
    double number() {
        const uint8_t kind = byte();
        if (kind < 150) return int8_t(byte());
        if (kind < 190) return int16_t(word()) / 4.0;
        if (kind < 220) return double(word());
        const double odd[] = {NAN,    INFINITY, -INFINITY, 1e300, -1e18, -100000, 100000, 95005,     -90000,
                              -80000, -70000,   -60000,    0.5,   1,     2,       -1,     0x80FF0000};
        return odd[kind % (sizeof odd / sizeof *odd)];
    }
};

// A byte modulo the array's length picks the key, so with 111 entries byte 112 picks "id". Adding
// or removing a key changes what stored inputs mean, and beyond 256 entries the later ones could
// not be reached.
const char *const keys[] = {"type",
                            "id",
                            "partx",
                            "party",
                            "partwidth",
                            "partheight",
                            "frame",
                            "color",
                            "fontstyle",
                            "fontstyleclear",
                            "encoding",
                            "rightmargin",
                            "wordwrap",
                            "tabs",
                            "leftmargin",
                            "cursorx",
                            "cursory",
                            "listmode",
                            "framemode",
                            "align",
                            "linespacing",
                            "bulletcolor",
                            "bulletpen",
                            "fontsize",
                            "font",
                            "fontengine",
                            "fontcache",
                            "text",
                            "formstyle",
                            "formstyleclear",
                            "fillstyle",
                            "gradientstyle",
                            "gradientangle",
                            "gradientstartcolor",
                            "gradientendcolor",
                            "gradientcenterx",
                            "gradientcentery",
                            "gradientbalance",
                            "gradientborder",
                            "gradientcolors",
                            "texturebrush",
                            "texturex",
                            "texturey",
                            "sizex",
                            "sizey",
                            "roundlevel",
                            "cornera",
                            "cornerb",
                            "cornerc",
                            "cornerd",
                            "radius",
                            "startangle",
                            "endangle",
                            "clockwise",
                            "radiusa",
                            "radiusb",
                            "x1",
                            "y1",
                            "x2",
                            "y2",
                            "thickness",
                            "arrowhead",
                            "vertices",
                            "linejoin",
                            "linecap",
                            "fillrule",
                            "dashoffset",
                            "miterlimit",
                            "vectorengine",
                            "dashes",
                            "transform",
                            "scalex",
                            "scaley",
                            "width",
                            "height",
                            "rotate",
                            "ignoreanchor",
                            "anchorx",
                            "anchory",
                            "translatex",
                            "translatey",
                            "x",
                            "y",
                            "smoothscale",
                            "transparency",
                            "filters",
                            "tint",
                            "tintcolor",
                            "clearfilters",
                            "visible",
                            "hidden",
                            "shadow",
                            "shadowcolor",
                            "shadowpen",
                            "shadowdir",
                            "shadowsize",
                            "shadowradius",
                            "shadowsigma",
                            "border",
                            "bordercolor",
                            "borderpen",
                            "bordersize",
                            "edgecolor",
                            "edgesize",
                            "outlinethickness",
                            "palettemode",
                            "drawpen",
                            "dithermode",
                            "clipregion",
                            "nocliptransform",
                            "z"};
const char *const texts[] = {"50%", "150%", "-5%", "abc", "", "default", "blur", "10", "x%"};
// Pushed as plain numbers by the last branch of push_value, whatever key they end up under, not
// just for "type".
const int types[] = {3, 4, 8, 9, 11, 12, 13, 14, 15, 16, 17, 27, 31, 49, 50, 7, 99};
const char *const filter_names[] = {"blur", "tint", "invert", "pixelate", "xflip", "quantize", "nofilter"};

// Declared ahead because push_table and push_value call each other; the depth they pass along is
// what ends the recursion.
void push_value(qmVmState *L, Input &in, int depth);

// Leaves one table on the stack with up to 7 values at indices 0 to n - 1. While an entry is
// stored its value is on top and the table just below, hence the -2.
void push_table(qmVmState *L, Input &in, int depth) {
    vm_new_table(L);
    const int n = in.byte() % 8;
    for (int k = 0; k < n; k++) {
        push_value(L, in, depth + 1);
        vm_direct_set_index(L, -2, k);
    }
}

// A filter list entry or a number table most of the time, any value otherwise.
void push_value(qmVmState *L, Input &in, int depth) {
    const uint8_t kind = in.byte();
    // Depth 3 yields numbers only, so tables nest at most three deep below the style table. The
    // input cannot end the recursion itself, as its bytes start over when they run out.
    if (kind < 150 || depth > 2) {
        vm_push_number(L, in.number());
    } else if (kind < 175) {
        vm_push_string(L, texts[in.byte() % (sizeof texts / sizeof *texts)]);
    } else if (kind < 200) {
        push_table(L, in, depth);
    } else if (kind < 220) {
        // Builds a filter entry with a "name" string and an "args" table. Key and value lie above
        // the entry when a field is set, which puts it at -3.
        vm_new_table(L);
        vm_push_string(L, "name");
        vm_push_string(L, filter_names[in.byte() % (sizeof filter_names / sizeof *filter_names)]);
        vm_set_field(L, -3);
        vm_push_string(L, "args");
        push_table(L, in, depth);
        vm_set_field(L, -3);
    } else if (kind < 240) {
        // Reuses the kind byte instead of drawing another: 220 gives false, 221 gives true.
        vm_push_boolean(L, kind & 1);
    } else {
        vm_push_number(L, types[in.byte() % (sizeof types / sizeof *types)]);
    }
}

// Runs a script command through its global name, as a script would. The numbers go first and the
// text, if given, is the last argument. The outcome is ignored, so one failed command does not
// stop the set-up, and clearing the stack at the start drops whatever the previous call left.
void call(qmVmState *L, const char *name, std::initializer_list<double> args, const char *text = nullptr) {
    vm_set_top(L, 0);
    vm_push_string(L, name);
    vm_get_field(L, VM_GLOBALS_INDEX);
    int n = 0;
    for (double a : args)
        vm_push_number(L, a), n++;
    if (text) vm_push_string(L, text), n++;
    vm_protected_call(L, n, 0, 0);
}

// Performs one get or set on one layer. It runs inside vm_run_protected, so an error raised by a
// style call ends this step and the loop goes on with the next.
void step(qmVmState *L, void *data) {
    Input &in = *static_cast<Input *>(data);
    const uint8_t op = in.byte();
    vm_set_top(L, 0);
    // The range 0 to 11 reaches past the ten drawing commands of make_layers at both ends, so
    // numbers without a layer are tried as well.
    vm_push_number(L, in.byte() % 12);
    // One op value in five reads the style back; the layer number is then the only thing on the
    // stack. Mixed with the set steps, this reads layers whose style earlier steps have changed.
    if (op % 5 == 0) {
        layer_style_push_table(L);
        return;
    }
    vm_new_table(L);
    // One to six fields are drawn. The same key can come up twice, in which case the later value
    // replaces the earlier one.
    const int n = 1 + in.byte() % 6;
    for (int i = 0; i < n; i++) {
        vm_push_string(L, keys[in.byte() % (sizeof keys / sizeof *keys)]);
        push_value(L, in, 0);
        vm_set_field(L, -3);
    }
    // At this point the stack holds just the layer number at 1 and the style table at 2.
    layers_set_style_args(2, L, 0);
}

// One layer of every kind, in this order.
void make_layers(qmVmState *L) {
    // Order matters here, as an object has to exist before the command that shows it. Brush 9 is
    // 40 x 2 so that it holds ten cells of 4 x 2 side by side for anim 2.
    call(L, "createbrush", {1, 20, 10, 0xFF0000});
    call(L, "displaybrush", {1, 10, 10});
    call(L, "createbrush", {9, 40, 2, 0x808080});
    call(L, "createanim", {2, 9, 4, 2, 10, 10});
    call(L, "displayanimframe", {2, 30, 30, 3});
    call(L, "textout", {3, 4}, "Text");
    vm_set_top(L, 0);
    call(L, "createtextobject", {5}, "obj");
    call(L, "displaytextobject", {5, 60, 60});
    call(L, "box", {5, 5, 30, 20, 0xFF00FF});
    call(L, "circle", {50, 50, 6, 0x00FF00});
    call(L, "ellipse", {50, 50, 7, 4, 0x00FF00});
    call(L, "arc", {50, 50, 7, 4, 10, 80, 0x00FF00});
    call(L, "line", {1, 2, 30, 40, 0x0000FF});
    // Path 1 is built from a start point and two lines, then drawn, which gives the vector path
    // layer something to restyle.
    call(L, "startpath", {1});
    call(L, "moveto", {1, 0, 0});
    call(L, "lineto", {1, 10, 0});
    call(L, "lineto", {1, 10, 10});
    call(L, "drawpath", {1, 20, 20, 0xFF0000});
    // Clip region 3 exists so that a "clipregion" field that comes out as 3 can find one. It is
    // added directly instead of through a script command, and the returned pointer is not needed.
    qmClipRegion *region = nullptr;
    const qmidinfo id = {3, nullptr};
    clip_region_add(&id, 0, 5, 5, 50, 50, nullptr, &region);
}

} // namespace

// Each input builds a display, a background picture, the libraries and the layers from scratch and
// takes them all down again, so that one input's layers and styles do not carry over into the
// next. Only the font set-up is kept for the whole process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static bool once = false;
    // Has to come before the text library is opened further down, since fontconfig takes its
    // configuration from the environment when it starts.
    if (!once) {
        once = true;
        runtime_attrs.quiet = 1;
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/qmfuzzfcXXXXXX";
        if (const char *dir = mkdtemp(pattern)) {
            // Static because the exit handler uses it long after this function has returned. It is
            // constructed before std::atexit is called, so the handler runs before the string is
            // destroyed.
            static const std::string folder = dir;
            const std::string conf = folder + "/fonts.conf";
            if (FILE *f = std::fopen(conf.c_str(), "w")) {
                std::fprintf(f, "<?xml version=\"1.0\"?><fontconfig><cachedir>%s</cachedir></fontconfig>",
                             dir);
                std::fclose(f);
                // Set only once the file has been written; if it cannot be opened, the variable
                // stays as it was.
                setenv("FONTCONFIG_FILE", conf.c_str(), 1);
            }
            std::atexit([] { std::filesystem::remove_all(folder); });
        }
    }
    auto *display = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
    // The picture lives on this function's stack while globals point to it, so those pointers must
    // be cleared before the return.
    qmBGPic pic = {};
    list_init(&pic.layers);
    pic.shown_width = pic.logical_width = pic.loaded_width = 100;
    pic.shown_height = pic.logical_height = pic.loaded_height = 100;
    pic.transparent_pen = -1;
    pic.depth = 24;
    display->out_kind = OUTPUT_DISPLAY;
    display->bgpic = &pic;
    display->layers_on = 1;
    display_list = current_display = display;
    current_output_bgpic = &pic;
    output_settings_reset();
    draw_options_module_init();
    // The lookups are emptied first, then given the one function that finds objects for the
    // renderer; this precedes the commands that create layers.
    render_lookups = {};
    render_lookups.find = render_find_object;
    layers_damage_init();
    layer_state_install();
    layer_style_install();
    qmVmState *L = vm_open();
    Input in;
    in.data = data, in.size = size;
    // The chain stops at the first part that fails to open, and then no layers are made and no
    // steps run. The clean-up below runs in either case. The default font comes after the text
    // library.
    if (L && asyncdraw_module_init() == 0 && open_brush_library(L) == 0 && open_draw_library(L) == 0 &&
        open_text_library(L) == 0 && text_init_default_font(1) == 0 && open_vectorgraphics_library(L) == 0 &&
        open_anim_library(L) == 0) {
        make_layers(L);
        // Stops after 24 steps or once the input is used up; without the position test a short
        // input would go on with repeated bytes. A step that starts near the end still finishes on
        // such bytes.
        for (int i = 0; i < 24 && in.pos < size; i++)
            vm_run_protected(L, step, &in);
    }
    // The layers go first, while the brushes, anims and text objects they were made from still
    // exist.
    layers_free_all(L, &pic, 0, 0);
    layer_style_free_scratch();
    // The calls in this block take the VM state, so vm_close has to be the last of them.
    if (L) {
        free_all_clip_regions(L);
        asyncdraw_module_shutdown(L);
        anim_library_shutdown(L);
        vectorgraphics_shutdown(L);
        text_shutdown(L);
        free_all_brushes(L);
        draw_shutdown(L);
        vm_close(L);
    }
    layers_shutdown();
    // The installed hooks are emptied so that the next input in the same process starts without
    // those of this one.
    layer_services = {};
    clip_region_hooks = {};
    render_lookups = {};
    // Cleared before the display is freed and the picture goes out of scope, so that no global is
    // left pointing at either.
    display_list = current_display = nullptr;
    current_output_bgpic = nullptr;
    // The damage rectangles are an allocation of their own, reachable only through the display
    // here, so they are freed before it.
    qmos_free(display->damage.rects);
    qmos_free(display);
    draw_options_module_shutdown();
    command_reset();
    return 0;
}
