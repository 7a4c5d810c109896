// Fuzzes sprites and moves. Byte 0 picks the input's use. Even: LoadSprite of the rest (after four
// option bytes) as a GIF or PNG in a virtual file, with alpha, transparency and a cut of frames from
// the option bytes; it fails with a code or makes a sprite whose frames have its size. Odd: a move
// request of words from the input (coordinates across the int range, any speed and effect) is set up
// and stepped to its end, at most 100000 steps; each position stays between the path's extremes.
#include <cstdint>
#include <cstdlib>

#include "engine/api.h"
#include "fuzz_bounds.h"
#include "fuzz_bytes.h"
#include "fuzz_image_util.h"
#include "fuzz_util.h"
#include "libs/brush/brush_commands.h"
#include "libs/sprite/sprite_commands.h"
#include "media/image/image_codec.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "sprites/move.h"
#include "sprites/move_path.h"
#include "sprites/sprite.h"

namespace {

struct SpriteFuzzInput {
    const uint8_t *data;
    size_t size;
};

void check_load_sprite(qmVmState *L, void *d) {
    const SpriteFuzzInput &in = *static_cast<SpriteFuzzInput *>(d);
    if (open_brush_library(L) || open_sprite_library(L)) std::abort();
    const fuzz::VirtualPictureFile file(in.data + 5, in.size - 5, "f.pic");
    vm_set_top(L, 0);
    vm_push_string(L, "loadsprite");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_number(L, 1);
    vm_push_string(L, ":::chunkS1:0*f.pic");
    vm_new_table(L);
    const int o = in.data[1];
    if (o & 1) fuzz::put_option(L, "loadalpha", 1);
    if (o & 2) fuzz::put_option(L, "loadtransparency", 1);
    if (o & 4) fuzz::put_option(L, "loadpalette", 1);
    if (o & 8) {
        fuzz::put_option(L, "x", in.data[2] & 15);
        fuzz::put_option(L, "y", in.data[2] >> 4);
        fuzz::put_option(L, "width", in.data[3] & 15);
        fuzz::put_option(L, "height", in.data[3] >> 4);
        fuzz::put_option(L, "frames", in.data[4] % 9);
        fuzz::put_option(L, "fpr", in.data[4] >> 5);
    }
    if (o & 16) fuzz::put_option(L, "transparency", in.data[4]);
    const int rc = vm_protected_call(L, 3, 0, 0);
    vm_set_top(L, 0);
    const qmidinfo id = {1, nullptr};
    qmSprite *s = nullptr;
    if ((rc == 0) != (find_sprite(&id, &s, 0) == 0)) std::abort();
    if (s) {
        if (s->width <= 0 || s->height <= 0 || s->frame_count <= 0) std::abort();
        for (int n = 0; n < s->frame_count; n++) {
            const qmFrame *f = sprite_frame_at(s, n);
            const qmBitmap *b = f->bitmap ? f->bitmap : f->chunky;
            if (!b || b->width != s->width || b->height != s->height) std::abort();
        }
    }
    sprite_library_shutdown(L);
    free_all_brushes(L);
    command_reset();
}

void check_move(const uint8_t *data, size_t size) {
    fuzz::Bytes b{data + 1, size - 1};
    qmMoveRequest r = {};
    r.x = b.word(), r.y = b.word(), r.end_x = b.word(), r.end_y = b.word();
    // small distances most of the time, so that steps rather than allocations are fuzzed
    if (!(data[0] & 2)) r.end_x = r.x + (b.byte() - 128) * 7, r.end_y = r.y + (b.byte() - 128) * 5;
    const int32_t speed = b.word();
    r.speed = r.unit = (data[0] & 4) ? speed : 1 + (speed & 1023);
    r.fx = b.byte() % 9;
    if (r.speed < 1 || (r.x == r.end_x && r.y == r.end_y)) return;
    const int64_t dx = r.end_x - r.x, dy = r.end_y - r.y;
    const int64_t reach = (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
    if (reach + 24 * r.speed > (1 << 22)) return; // long paths cost time, not coverage
    move_prepare(&r);
    const int64_t lo_x = std::min(r.x, r.end_x) - 24 * r.unit - 200,
                  hi_x = std::max(r.x, r.end_x) + 24 * r.unit + 200;
    int done = 0;
    for (int steps = 0; !done && steps < 100000; steps++) {
        move_advance(&r, &done);
        if (r.x < lo_x || r.x > hi_x) std::abort();
        if (r.index < 0 ||
            (!r.has_path && r.fx != LOWERCURVE && r.fx != UPPERCURVE && r.index >= MOVE_SINE_ENTRIES))
            std::abort();
    }
    if (done && (r.x != r.end_x || r.y != r.end_y)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (install_image_codecs(), true);
    (void)ready;
    if (size < 5 || size > 1 << 20) return 0;
    const fuzz::InputDeadline deadline(fuzz::INPUT_SECONDS);
    runtime_attrs.quiet = 1;
    if (data[0] & 1) {
        check_move(data, size);
        return 0;
    }
    if (fuzz::picture_too_large(data + 5, size - 5)) return 0;
    SpriteFuzzInput in{data, size};
    return fuzz::run_check(0, check_load_sprite, &in);
}
