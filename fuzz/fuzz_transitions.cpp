// Fuzz target for transition requests: a 64 x 48 display record (layers on or off, scaled or needing an
// explicit refresh, as the first byte says) with a brush of 1 to 300 pixels a side and a few layers,
// then random transitionfx commands with random ids, speeds, positions, sizes and option tables (async
// runs stepped, finished or cancelled at random), run by the real effect families of every id or (as
// the first byte says) by a test family that reveals columns or seeks directly. Checks: nothing reads or
// writes past a buffer (the sanitizers), every command ends with success or an error code, every run
// ends, and the brush's lock counter is back at 0.
// Input: a byte of display flags, two bytes of brush size, then per command an op byte and its bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "display/display.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/vm.h"
#include "fuzz_bytes.h"
#include "fx/effect.h"
#include "fx/transition.h"
#include "fx/transitionfx.h"
#include "gfx/blit.h"
#include "layers/async_draw.h"
#include "layers/layer_state.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "libs/brush/brush_commands.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/command.h"

namespace {

struct Input : fuzz::Bytes {
    Input() : fuzz::Bytes{nullptr, 0} {}
    double number() {
        const uint8_t kind = byte();
        if (kind < 180) return int8_t(byte());
        if (kind < 230) return int16_t(word());
        if (kind < 245) return double(word());
        const double odd[5] = {NAN, INFINITY, -INFINITY, 1e300, -1e18};
        return odd[kind % 5];
    }
};

int reveal(qmEffect *e, int *finished) {
    if (!finished) {
        e->speed = fx_step_size(e->speed, e->width, 4, 2, 8);
        e->steps = fx_step_count(e->width, e->speed, 1);
        return 0;
    }
    if (e->phase == 2) {
        const int64_t w = std::min<int64_t>(e->width, int64_t(e->stepno) * e->speed);
        if (w > 0) fx_draw_new(e, 0, 0, int(w), e->height);
        return 0;
    }
    fx_draw_new(e, int(std::min<int64_t>(int64_t(e->stepno) * e->speed, INT32_MAX)), 0, e->speed, e->height);
    *finished = e->stepno + 1 >= e->steps;
    fx_step_flush(e);
    return 0;
}

qmEffectRow family(int id) {
    return {reveal, nullptr, fx_seeks_directly(id), fx_usable_for_objects(id)};
}

const char *const commands[] = {"displaybrushfx", "showlayerfx", "hidelayerfx",       "removelayerfx",
                                "undofx",         "getrandomfx", "displaybgpicpartfx"};
const char *const keys[] = {"type",  "speed",        "parameter", "undolevel",
                            "dx",    "dy",           "layers",    "forcerealtimelayers",
                            "async", "noborderfade", "borderfx",  "bgpicemu"};

void push_options(qmVmState *L, Input &in) {
    vm_new_table(L);
    const int n = in.byte() % 6;
    for (int i = 0; i < n; i++) {
        vm_push_string(L, keys[in.byte() % (sizeof keys / sizeof *keys)]);
        if (in.byte() == 255)
            vm_push_string(L, "x");
        else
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
    const int args = in.byte() % 8;
    for (int i = 0; i < args; i++) {
        if (in.byte() < 220)
            vm_push_number(L, in.number());
        else
            push_options(L, in);
    }
    vm_protected_call(L, args, 0, 0);
}

qmLayer *add_layer(int x, int y, int w, int h) {
    auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    s->given_x = x, s->given_y = y, s->basis_width = w, s->basis_height = h;
    qmImageSet set = {alloc_bitmap(w, h, 0, nullptr), nullptr, nullptr, nullptr};
    if (set.bitmap) fill_bitmap_rect(set.bitmap, 0, 0, w, h, 0x336699);
    qmLayer *out = nullptr;
    create_layer(nullptr, OBJ_BRUSH, nullptr, x, y, w, h, nullptr, nullptr, &set, nullptr, s, 0, 0, 24, -1,
                 &out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    static bool once = false;
    if (!once) {
        once = true;
        runtime_attrs.quiet = 1;
        layer_state_install();
    }
    qmBGPic pic = {};
    list_init(&pic.layers);
    pic.shown_width = pic.logical_width = pic.loaded_width = 64;
    pic.shown_height = pic.logical_height = pic.loaded_height = 48;
    pic.transparent_pen = -1;
    pic.depth = 24;
    auto *display = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
    display->out_kind = OUTPUT_DISPLAY;
    display->width = 64, display->height = 48;
    display->bgpic = &pic;
    display->layers_on = data[0] & 1;
    display->auto_scale = (data[0] >> 1) & 1;
    display->backend_word_a = (data[0] >> 2) & 1;
    display->back_bitmap = alloc_bitmap(64, 48, 0, nullptr);
    display->work_bitmap = alloc_bitmap(64, 48, 0, nullptr);
    display_list = current_display = display;
    output_settings_reset();
    draw_options_module_init();
    render_lookups.find = render_find_object;
    // bit 3: the real step families of every id, else the test family
    fx_family_override = (data[0] & 8) ? nullptr : family;
    asyncdraw_module_init();
    qmVmState *L = vm_open();
    Input in;
    in.data = data, in.size = size;
    if (L && open_brush_library(L) == 0 && open_transitionfx_library(L) == 0) {
        vm_set_top(L, 0);
        vm_push_string(L, "createbrush");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_number(L, 1);
        vm_push_number(L, 1 + data[1] % 300);
        vm_push_number(L, 1 + data[2] % 300);
        vm_protected_call(L, 3, 0, 0);
        if (display->layers_on)
            for (int i = 0; i < 3; ++i)
                add_layer(i * 13 - 5, i * 7, 20 + i * 9, 12 + i * 5);
        for (int i = 0; i < 12 && in.pos < size; i++) {
            vm_run_protected(L, run, &in);
            // async runs: a few frames, then finished or cancelled
            while (qmAsyncDraw *n = asyncdraw_first()) {
                const int frames = in.byte() % 5;
                for (int f = 0; f < frames && !n->finished; ++f)
                    asyncdraw_step(L, n, 0);
                if (in.byte() & 1) {
                    int frame = in.byte() % 9;
                    if (n->query) n->query(ADQ_JUMP, &frame, n->user_data);
                    asyncdraw_finish(L, n);
                } else {
                    asyncdraw_cancel(L, n);
                }
            }
        }
        const qmidinfo id = {1, nullptr};
        qmBrush *b = nullptr;
        if (find_brush(L, &id, &b, FB_HARDWARE) == 0 && b->locked != 0) std::abort();
    }
    if (L) asyncdraw_free_all(L);
    layers_free_all(L, &pic, 0, 0);
    output_display_released(display);
    if (L) {
        free_all_brushes(L);
        vm_close(L);
    }
    asyncdraw_module_shutdown(nullptr);
    free_bitmap(display->back_bitmap);
    free_bitmap(display->work_bitmap);
    qmos_free(display->damage.rects);
    display_list = current_display = nullptr;
    qmos_free(display);
    fx_family_override = nullptr;
    render_lookups = {};
    draw_options_module_shutdown();
    command_reset();
    return 0;
}
