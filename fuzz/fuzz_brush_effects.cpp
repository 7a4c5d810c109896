// Fuzz target for the brush effect, pixel, pen, palette and derived-brush commands: five brushes (RGB,
// with a mask, with an alpha channel, with palette pixels, and one marked as a vector brush) of 1 to
// 300 pixels a side, then random commands with numbers (NaN and infinities included), colour and pen
// tables (short, long or holding texts) and option tables. Checks: nothing reads or writes past a
// buffer (the sanitizers), and every brush still has images of exactly its size afterwards.
// Input: four bytes for the sizes, then per command an op byte and the bytes of its arguments.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "display/display.h"
#include "engine/api.h"
#include "engine/vm.h"
#include "fuzz_bytes.h"
#include "gfx/image_set.h"
#include "libs/brush/brush_commands.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "objects/palette.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/command.h"

namespace {

struct Input : fuzz::Bytes {
    Input() : fuzz::Bytes{nullptr, 0} {}
    double number(bool small) {
        const uint8_t kind = byte();
        // geometry arguments stay small, so that a legal result is not a huge allocation
        if (small) return kind < 240 ? int8_t(byte()) / 16.0 : NAN;
        if (kind < 200) return int8_t(byte()) + (kind & 1 ? 0.5 : 0);
        if (kind < 230) return int16_t(word());
        if (kind < 245) return double(uint32_t(word()));
        const double odd[5] = {NAN, INFINITY, -INFINITY, 1e300, -1e18};
        return odd[kind % 5];
    }
};

struct Command {
    const char *name;
    bool small; // geometry: scales, radii and distortion numbers
};

const Command commands[] = {
    {"tintbrush", false},
    {"replacecolors", false},
    {"invertbrush", false},
    {"flipbrush", false},
    {"mixbrush", false},
    {"brushtogray", false},
    {"rotatebrush", true},
    {"transformbrush", true},
    {"rasterizebrush", false},
    {"blurbrush", true},
    {"embossbrush", true},
    {"edgebrush", true},
    {"sharpenbrush", true},
    {"solarizebrush", false},
    {"gammabrush", true},
    {"contrastbrush", true},
    {"modulatebrush", true},
    {"sepiatonebrush", false},
    {"charcoalbrush", true},
    {"swirlbrush", false},
    {"pixelatebrush", false},
    {"brushtomonochrome", false},
    {"changebrushtransparency", false},
    {"createshadowbrush", true},
    {"createborderbrush", true},
    {"waterripplebrush", true},
    {"oilpaintbrush", true},
    {"brushtorgbarray", false},
    {"rgbarraytobrush", false},
    {"perspectivedistortbrush", true},
    {"arcdistortbrush", true},
    {"polardistortbrush", true},
    {"barreldistortbrush", true},
    {"readbrushpixel", false},
    {"writebrushpixel", false},
    {"quantizebrush", false},
    {"reducealphachannel", false},
    {"isbrushempty", false},
    {"removebrushpalette", false},
    {"setbrushpen", false},
    {"getbrushpen", false},
    {"setbrushdepth", false},
    {"setbrushtransparentpen", false},
    {"brushtopenarray", false},
    {"penarraytobrush", false},
};

const char *const keys[] = {"colors",           "dither", "palette", "transparentpen",
                            "transparentcolor", "depth",  "type",    "id"};

void push_table(qmVmState *L, Input &in) {
    vm_new_table(L);
    const int n = in.byte() % 24;
    for (int k = 0; k < n; k++) {
        const uint8_t kind = in.byte();
        if (kind == 255)
            vm_push_string(L, "x");
        else
            vm_push_number(L, in.number(false));
        vm_direct_set_index(L, -2, k);
    }
    const int named = in.byte() % 3;
    for (int k = 0; k < named; k++) {
        vm_push_string(L, keys[in.byte() % (sizeof keys / sizeof *keys)]);
        vm_push_number(L, in.number(false));
        vm_set_field(L, -3);
    }
}

void run(qmVmState *L, void *data) {
    Input &in = *static_cast<Input *>(data);
    const Command &c = commands[in.byte() % (sizeof commands / sizeof *commands)];
    vm_set_top(L, 0);
    vm_push_string(L, c.name);
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_number(L, 1 + in.byte() % 6); // brush 6 does not exist
    const int args = in.byte() % 12;
    for (int i = 0; i < args; i++) {
        const uint8_t kind = in.byte();
        if (kind < 210)
            vm_push_number(L, i < 3 && !c.small ? int8_t(in.byte()) % 8 + 1 : in.number(c.small));
        else if (kind < 240)
            push_table(L, in);
        else if (kind < 250)
            vm_push_string(L, "50%");
        else
            vm_push_nil(L);
    }
    vm_protected_call(L, args + 1, 0, 0);
}

void make_brushes(const uint8_t *data) {
    for (int id = 1; id <= 5; id++) {
        qmBrushCreate r = {};
        r.width = 1 + data[id % 4] * 299 / 255;
        r.height = 1 + data[(id + 1) % 4] * 299 / 255;
        r.colour = 0x336699u * uint32_t(id);
        r.transparent_colour = BRUSH_NOCOLOR;
        r.mask = id == 2, r.alpha = id == 3;
        uint32_t palette[256];
        for (int i = 0; i < 256; i++)
            palette[i] = uint32_t(i) * 0x010203u;
        if (id == 4) r.depth = 4, r.palette = palette, r.colour = 3;
        qmidinfo bid = {id, nullptr};
        qmBrush *b = nullptr;
        if (create_brush(&bid, &r, &b) == 0 && id == 5) b->kind = BRUSHKIND_VECTOR;
    }
}

void check_brushes() {
    for (qmBrush *b = brush_list; b; b = b->next) {
        if (!image_size_ok(b->width, b->height)) std::abort();
        for (qmBitmap *bm : {b->bitmap, b->mask, b->alpha, b->chunky})
            if (bm && (bm->width < b->width || bm->height < b->height)) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    static bool once = false;
    if (!once) {
        once = true;
        runtime_attrs.quiet = 1;
    }
    auto *display = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
    display->out_kind = OUTPUT_DISPLAY;
    display_list = current_display = display;
    output_settings_reset();
    qmVmState *L = vm_open();
    Input in;
    in.data = data + 4, in.size = size - 4;
    if (L && open_brush_library(L) == 0) {
        brush_hooks.palette_lookup = palette_lookup_copy;
        make_brushes(data);
        for (int i = 0; i < 12 && in.pos < in.size; i++)
            vm_run_protected(L, run, &in);
        check_brushes();
    }
    output_display_released(display);
    if (L) {
        free_all_brushes(L);
        vm_close(L);
    }
    brush_hooks = {};
    display_list = current_display = nullptr;
    qmos_free(display);
    command_reset();
    return 0;
}
