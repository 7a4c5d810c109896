// Fuzz target for the draw library: random shape commands (Box, Circle, Ellipse, Arc, Polygon, Line,
// Plot, Cls, ReadPixel and the style setters) with random numbers, vertex tables and option tables
// into a small selected brush. Checks: nothing reads or writes past a buffer (the sanitizers) and
// every command ends with success or an error code.
// Input: a byte choosing the target kind, the route switch and combo mode; then per command an op
// byte and the bytes that choose its arguments (cycled when short).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "display/display.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/vm.h"
#include "fuzz_bytes.h"
#include "libs/brush/brush_commands.h"
#include "libs/draw/draw_commands.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "shapes/renderer.h"

namespace {

struct Input : fuzz::Bytes {
    Input() : fuzz::Bytes{nullptr, 0} {}
    double number() {
        const uint8_t kind = byte();
        if (kind < 200) return int8_t(byte()) + (kind & 1 ? 0.5 : 0);
        if (kind < 230) return int16_t(word());
        if (kind < 245) return double(word());
        const double odd[5] = {NAN, INFINITY, -INFINITY, 1e300, -1e18};
        return odd[kind % 5];
    }
};

const char *const commands[] = {"box",          "circle",       "ellipse",     "arc",       "polygon",
                                "line",         "plot",         "cls",         "readpixel", "setfillstyle",
                                "setformstyle", "setlinewidth", "getfillstyle"};
const char *const keys[] = {
    "rotate",     "scalex",     "scaley",     "anchorx",      "anchory",     "width",       "height",
    "roundlevel", "cornera",    "thickness",  "arrowhead",    "clockwise",   "shadow",      "border",
    "shadowdir",  "shadowsize", "bordersize", "transparency", "shadowcolor", "bordercolor", "insertpos"};

void push_options(qmVmState *L, Input &in) {
    vm_new_table(L);
    const int n = in.byte() % 6;
    for (int i = 0; i < n; i++) {
        vm_push_string(L, keys[in.byte() % (sizeof keys / sizeof *keys)]);
        vm_push_number(L, in.number());
        vm_set_field(L, -3);
    }
}

void run(qmVmState *L, void *data) {
    Input &in = *static_cast<Input *>(data);
    const int op = in.byte() % int(sizeof commands / sizeof *commands);
    vm_set_top(L, 0);
    vm_push_string(L, commands[op]);
    vm_get_field(L, VM_GLOBALS_INDEX);
    const int args = in.byte() % 10;
    for (int i = 0; i < args; i++) {
        const uint8_t kind = in.byte();
        if (kind < 200) {
            vm_push_number(L, in.number());
        } else if (kind < 230) {
            // a vertex table
            vm_new_table(L);
            const int n = in.byte() % 40;
            for (int k = 0; k < n; k++) {
                if (in.byte() == 255)
                    vm_push_string(L, "x");
                else
                    vm_push_number(L, in.number());
                vm_direct_set_index(L, -2, k);
            }
        } else {
            push_options(L, in);
        }
    }
    vm_protected_call(L, args, 0, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static bool once = false;
    if (!once) {
        once = true;
        runtime_attrs.quiet = 1;
    }
    auto *display = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
    display->out_kind = OUTPUT_DISPLAY;
    display_list = current_display = display;
    output_settings_reset();
    draw_options_module_init();
    qmVmState *L = vm_open();
    Input in;
    in.data = data, in.size = size;
    if (L && open_brush_library(L) == 0 && open_draw_library(L) == 0) {
        vm_set_top(L, 0);
        vm_push_string(L, "createbrush");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_number(L, 1);
        vm_push_number(L, 24);
        vm_push_number(L, 20);
        vm_protected_call(L, 3, 0, 0);
        const qmidinfo id = {1, nullptr};
        const int kinds[3] = {OUTPUT_BRUSH, OUTPUT_MASK, OUTPUT_ALPHA};
        // the first byte also chooses the general route alone and the brush's own planes (combo mode)
        shape_set_direct_routes(data[0] / 3 % 2 == 0);
        const int mode = data[0] / 6 % 2 ? SELMODE_COMBO : SELMODE_NORMAL;
        if (select_output_device(L, OBJ_BRUSH, &id, kinds[data[0] % 3], 0, mode, 0) == 0) {
            for (int i = 0; i < 16 && in.pos < size; i++)
                vm_run_protected(L, run, &in);
            end_output_selection(L, display, 1);
        }
    }
    output_display_released(display);
    if (L) {
        free_all_brushes(L);
        draw_shutdown(L);
        vm_close(L);
    }
    display_list = current_display = nullptr;
    qmos_free(display);
    draw_options_module_shutdown();
    command_reset();
    return 0;
}
