// Fuzz target for LoadBGPic: picture bytes (PNG, ILBM or anything) in a virtual file, loaded with the
// options that the first two bytes pick (alpha, transparency, palette, fill styles, scale sizes). Every
// load either fails with a code or makes a picture whose images have the size it reports.
// Input: option byte, scale byte, then the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "fuzz_image_util.h"
#include "fuzz_util.h"
#include "gfx/blit.h"
#include "libs/bgpic/bgpic_commands.h"
#include "libs/brush/brush_commands.h"
#include "media/image/image_codec.h"
#include "objects/bgpic.h"
#include "objects/brush.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/streams.h"

namespace {

struct Input {
    uint8_t options, scale;
    const uint8_t *data;
    size_t size;
};

void check(qmVmState *L, void *d) {
    const Input &in = *static_cast<Input *>(d);
    if (open_brush_library(L) || open_bgpic_library(L)) std::abort();
    // a 2 x 2 texture brush for fill style 3
    qmBrushCreate req = {};
    req.width = req.height = 2, req.colour = 0x336699, req.transparent_colour = BRUSH_NOCOLOR;
    qmidinfo bid = {1, nullptr};
    if (create_brush(&bid, &req, nullptr)) std::abort();

    const fuzz::VirtualPictureFile file(in.data, in.size, "f.pic");

    vm_set_top(L, 0);
    vm_push_string(L, "loadbgpic");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_number(L, 1);
    vm_push_string(L, ":::chunkS1:0*f.pic");
    vm_new_table(L);
    const int o = in.options;
    if (o & 1) fuzz::put_option(L, "loadalpha", 1);
    if (o & 2) fuzz::put_option(L, "loadtransparency", 1);
    if (o & 4) fuzz::put_option(L, "loadpalette", 1);
    const int fill = o >> 3 & 3;
    if (fill) fuzz::put_option(L, "fillstyle", fill);
    if (fill == 1) fuzz::put_option(L, "fillpen", o >> 5), fuzz::put_option(L, "fillcolor", 0xFF8800);
    if (fill == 2) fuzz::put_option(L, "gradientstyle", 2 + (o >> 5) % 3);
    if (fill == 3) fuzz::put_option(L, "texturebrush", 1), fuzz::put_option(L, "texturex", -3);
    if (o & 0x80) fuzz::put_option(L, "transparency", 0);
    if (in.scale) {
        fuzz::put_option(L, "scalewidth", 1 + (in.scale & 15) * 5);
        fuzz::put_option(L, "scaleheight", 1 + (in.scale >> 4) * 5);
        fuzz::put_option(L, "smoothscale", in.scale & 1);
    }
    const int rc = vm_protected_call(L, 3, 0, 0);
    vm_set_top(L, 0);
    const qmidinfo id = {1, nullptr};
    qmBGPic *pic = nullptr;
    const int found = find_bgpic(L, &id, &pic, 0);
    if ((rc == 0) != (found == 0)) std::abort();
    if (pic) {
        if (pic->loaded_width <= 0 || pic->loaded_height <= 0) std::abort();
        if (!pic->loaded.bitmap && !pic->loaded.chunky) std::abort();
        qmBitmap *b = pic->loaded.bitmap ? pic->loaded.bitmap : pic->loaded.chunky;
        if (b->width != pic->loaded_width || b->height != pic->loaded_height) std::abort();
        if (fill && pic->loaded.bitmap && (pic->loaded.mask || pic->loaded.alpha)) std::abort();
    }
    bgpics_free_all(L);
    free_all_brushes(L);
    command_reset();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (install_image_codecs(), runtime_attrs.quiet = 1, true);
    (void)ready;
    if (size < 2 || fuzz::picture_too_large(data + 2, size - 2)) return 0;
    Input in{data[0], data[1], data + 2, size - 2};
    return fuzz::run_check(0, check, &in);
}
