// Fuzz target for the layers library: random layer commands, move lists and Collision forms with
// random numbers, names and option tables on a 64 x 48 display with layers on, two brushes (one
// masked, one with an alpha channel) and a few layers made first. Checks: nothing reads or writes past
// a buffer (the sanitizers) and every command ends with success or an error code.
// Input: per command an op byte, an argument count and the bytes that choose each argument (cycled
// when short).
#include <cmath>
#include <cstdint>

#include "display/display.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/vm.h"
#include "fuzz_bytes.h"
#include "gfx/bitmap.h"
#include "layers/composite.h"
#include "layers/layers.h"
#include "libs/anim/anim_commands.h"
#include "libs/brush/brush_commands.h"
#include "libs/layers/layers_commands.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

// Feeds a script engine with commands picked and parametrised by the fuzz input, so that each
// input becomes a short random program run against a small display built by hand. The entry point
// builds the display, its background picture and the engine, opens the brush, anim and layers
// libraries, makes fixed starting content, then hands one shared byte reader to a command runner
// up to 24 times. The runner looks a name from this table up in the globals, pushes generated
// arguments and calls it; a repeated name is picked more often. State carries over from command to
// command within an input and is torn down at its end.
const char *const commands[] = {
    "addmove",     "addmove",        "addmove",          "domove",      "domove",        "clearmove",
    "collision",   "collision",      "collision",        "removelayer", "swaplayers",    "insertlayer",
    "showlayer",   "hidelayer",      "setlayername",     "createlayer", "getlayeratpos", "layertofront",
    "layertoback", "setlayershadow", "setlayerborder",   "freelayers",  "removelayers",  "translatelayer",
    "copylayer",   "undo",           "displaybrush",     "layerexists", "setlayerzpos",  "nextframe",
    "dumplayers",  "selectlayer",    "modifylayerframes"};
constexpr int COMMAND_COUNT = int(sizeof commands / sizeof *commands);

// The first byte picks the kind by range, so the widths are weights out of 256: 150 small numbers,
// 40 known values, 25 words, 10 odd numbers, 15 names, 8 tables, 8 nils.
void push_value(qmVmState *L, fuzz::Bytes &in) {
    const uint8_t kind = in.byte();
    if (kind < 150) {
        // Integer division gives -64 to 63 and truncates toward zero, so bytes 0, 1 and 255 all
        // give 0.
        vm_push_number(L, int8_t(in.byte()) / 2);
    } else if (kind < 190) {
        // the kinds and types the commands know, and positions
        static const int known[] = {3,  4,  8,  10, 14, 22, 23, 24,     25,
                                    26, 29, 34, 46, 47, 48, 58, 100000, 99999};
        vm_push_number(L, known[in.byte() % (sizeof known / sizeof *known)]);
    } else if (kind < 215) {
        vm_push_number(L, double(in.word()));
    } else if (kind < 225) {
        // NaN, the infinities and 1e300 fit no integer type, and -2147483648 has no positive
        // counterpart in a 32-bit int.
        const double odd[5] = {NAN, INFINITY, -INFINITY, 1e300, -2147483648.0};
        vm_push_number(L, odd[in.byte() % 5]);
    } else if (kind < 240) {
        static const char *const names[] = {"a", "b", "A", "grp", ""};
        vm_push_string(L, names[in.byte() % 5]);
    } else if (kind < 248) {
        vm_new_table(L);
        static const char *const keys[] = {"frames", "mask",   "alphachannel", "clear",
                                           "color",  "hidden", "name"};
        // Up to three entries; the same key can be drawn twice, and the table can stay empty.
        const int n = in.byte() % 4;
        for (int i = 0; i < n; i++) {
            // Index 6, "name", is the one key given a string; the others get -4 to 4, as the
            // remainder keeps the sign. The 7 and the 6 must follow changes to the key list.
            const int key = in.byte() % 7;
            if (key == 6)
                table_put_string(L, keys[key], in.byte() & 1 ? "a" : "c");
            else
                table_put_int(L, keys[key], int8_t(in.byte()) % 5);
        }
    } else {
        vm_push_nil(L);
    }
}

struct Run {
    fuzz::Bytes in;
};

void run(qmVmState *L, void *u) {
    fuzz::Bytes &in = static_cast<Run *>(u)->in;
    const int op = in.byte() % COMMAND_COUNT;
    vm_set_top(L, 0);
    vm_push_string(L, commands[op]);
    vm_get_field(L, VM_GLOBALS_INDEX);
    const int args = in.byte() % 9;
    for (int i = 0; i < args; i++)
        push_value(L, in);
    // The status is dropped because a command that fails with an error is an accepted result.
    vm_protected_call(L, args, 0, 0);
    // a selected layer ends its selection before the next command
    if (current_display && current_display->out_kind != OUTPUT_DISPLAY)
        end_output_selection(L, current_display, 0);
}

void call(qmVmState *L, const char *name, std::initializer_list<double> args) {
    vm_set_top(L, 0);
    vm_push_string(L, name);
    vm_get_field(L, VM_GLOBALS_INDEX);
    for (double a : args)
        vm_push_number(L, a);
    vm_protected_call(L, int(args.size()), 0, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The reader needs something to cycle through; the upper limit keeps single runs short.
    if (size < 2 || size > 4096) return 0;
    runtime_attrs.quiet = 1;
    auto *display = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
    auto *pic = static_cast<qmBGPic *>(qmos_alloc(sizeof(qmBGPic), 1));
    list_init(&pic->layers);
    pic->shown_width = pic->logical_width = pic->loaded_width = 64;
    pic->shown_height = pic->logical_height = pic->loaded_height = 48;
    pic->transparent_pen = -1;
    pic->depth = 24;
    display->out_kind = OUTPUT_DISPLAY;
    display->bgpic = pic;
    display->width = 64, display->height = 48;
    display->back_bitmap = alloc_bitmap(64, 48, 0, nullptr);
    display->work_bitmap = alloc_bitmap(64, 48, 0, nullptr);
    display_list = current_display = display;
    output_settings_reset();
    current_output_bgpic = pic;
    draw_options_module_init();
    composite_install();
    qmVmState *L = vm_open();
    Run r{fuzz::Bytes{data, size}};
    // If the engine or a library fails to open, the commands are skipped but the teardown below
    // still runs.
    if (L && open_brush_library(L) == 0 && open_anim_library(L) == 0 && open_layers_library(L) == 0) {
        display->layers_on = 1;
        call(L, "createbrush", {1, 16, 12, 0xFF0000});
        call(L, "createbrush", {2, 9, 7, 0x00FF00});
        call(L, "createlayer", {5, 5, 10, 10});
        call(L, "displaybrush", {1, 20, 10});
        // With 9 x 7 pixels at 24,14 this brush lies wholly within the 16 x 12 one at 20,10, so
        // the two layers overlap from the start.
        call(L, "displaybrush", {2, 24, 14});
        // A command may begin only while unread input is left, and the cap of 24 bounds the loop
        // in any case.
        for (int i = 0; i < 24 && r.in.pos < size; i++)
            vm_run_protected(L, run, &r);
        // An error that leaves the runner early can skip its own ending of a selection, so one
        // still open is ended here while the engine exists.
        if (display->out_kind != OUTPUT_DISPLAY) end_output_selection(L, display, 1);
    }
    output_display_released(display);
    // Layers and brushes are released before the engine closes, since their release functions take
    // its state.
    layers_free_all(L, pic, 1, 1);
    if (L) {
        layers_library_shutdown(L);
        anim_library_shutdown(L);
        free_all_brushes(L);
        vm_close(L);
    }
    // The fuzzer calls this function repeatedly in one process, so the globals must not keep
    // pointing at the display and picture freed below.
    display_list = current_display = nullptr;
    current_output_bgpic = nullptr;
    free_bitmap(display->back_bitmap);
    free_bitmap(display->work_bitmap);
    qmos_free(display);
    qmos_free(pic);
    draw_options_module_shutdown();
    command_reset();
    return 0;
}
