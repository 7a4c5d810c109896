// Fuzzes the anim decoder dispatch on bytes in a virtual file: the first byte chooses palette and
// transparency requests, the next four the order in which frames are asked for (frames beyond the
// count included, which must never reach a reader), the rest is the file. Every delivered frame must
// hold width x height pixels. The same bytes then go through LoadAnim with load options from the
// first byte and, when its bit 4 is set, a cut of frames whose rectangle and counts come from the
// next four: it fails with a code or makes an anim whose frames have the anim's size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "anims/anim.h"
#include "engine/api.h"
#include "fuzz_bounds.h"
#include "fuzz_image_util.h"
#include "fuzz_util.h"
#include "libs/anim/anim_commands.h"
#include "libs/brush/brush_commands.h"
#include "media/image/image_codec.h"
#include "objects/brush.h"
#include "runtime/command.h"

#include "media/anim/anim_decoder.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/streams.h"

namespace {

struct AnimFuzzInput {
    const uint8_t *data;
    size_t size;
};

void check_load_anim(qmVmState *L, void *d) {
    const AnimFuzzInput &in = *static_cast<AnimFuzzInput *>(d);
    if (open_brush_library(L) || open_anim_library(L)) std::abort();
    const fuzz::VirtualPictureFile file(in.data + 5, in.size - 5, "f.anim");

    vm_set_top(L, 0);
    vm_push_string(L, "loadanim");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_number(L, 1);
    vm_push_string(L, ":::chunkS1:0*f.anim");
    vm_new_table(L);
    const int o = in.data[0];
    if (o & 1) fuzz::put_option(L, "loadpalette", 1);
    if (o & 2) fuzz::put_option(L, "loadtransparency", 1);
    if (o & 4) fuzz::put_option(L, "loadalpha", 1);
    if (o & 8) fuzz::put_option(L, "fromdisk", 1);
    if (o & 16) {
        fuzz::put_option(L, "x", in.data[1] & 15);
        fuzz::put_option(L, "y", in.data[1] >> 4);
        fuzz::put_option(L, "width", in.data[2] & 15);
        fuzz::put_option(L, "height", in.data[2] >> 4);
        fuzz::put_option(L, "frames", in.data[3] % 9);
        fuzz::put_option(L, "fpr", in.data[4] % 5);
    }
    if (o & 32) fuzz::put_option(L, "skiploopframes", 1);
    if (o & 64) fuzz::put_option(L, "deinterlace", 1);
    if (o & 128) fuzz::put_option(L, (o & 1) ? "transparentpen" : "transparency", in.data[4]);
    const int rc = vm_protected_call(L, 3, 0, 0);
    vm_set_top(L, 0);
    const qmidinfo id = {1, nullptr};
    qmAnim *a = nullptr;
    const int found = find_anim(L, &id, &a, 0);
    if ((rc == 0) != (found == 0)) std::abort();
    if (a) {
        if (a->width <= 0 || a->height <= 0 || a->frame_count <= 0) std::abort();
        for (int n = 0; n < a->frame_count && n < 4; n++) {
            qmFrameImages im;
            if (anim_frame_images(L, a, n, 0, 0, 0, &im)) continue;
            qmBitmap *b = im.bitmap ? im.bitmap : im.chunky;
            if (b && (b->width != a->width || b->height != a->height)) std::abort();
            frame_images_free(&im);
        }
    }
    anim_library_shutdown(L);
    free_all_brushes(L);
    command_reset();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (install_image_codecs(), true);
    (void)ready;
    if (size < 5 || size > 1 << 20) return 0;
    const fuzz::InputDeadline deadline(fuzz::INPUT_SECONDS);
    runtime_attrs.quiet = 1;
    const int palette = data[0] & 1, transparency = (data[0] >> 1) & 1;
    qmMemoryName name;
    if (!make_memory_name(&name, data + 5, uint32_t(size - 5))) return 0;
    animhandleinfo *h = nullptr;
    int width = 0, height = 0, frames = 0;
    bool huge_anim = false;
    if (anim_decoder_open(name.text, "inbuilt", nullptr, 0, palette, transparency, &h, &width, &height,
                          &frames, nullptr, nullptr, nullptr) == 0) {
        // a picture larger than a few megapixels costs time, not coverage; an IFF ANIM or AVI whose
        // reader took such a size holds the data for it (a GIF's screen is the probe's to tell)
        huge_anim = int64_t(width) * height > (1 << 22) && h->kind != ANIMDEC_GIF;
        if (int64_t(width) * height <= (1 << 22)) {
            for (int k = 1; k < 5; k++) {
                const int n = frames ? int(data[k] % uint32_t(frames + 2)) - 1 : data[k] - 1;
                uint32_t *pal = nullptr;
                int depth = 0, pen = 0;
                void *pixels = anim_decoder_load_frame(h, n, 0, &pal, &depth, &pen, nullptr);
                if (pixels && (n < 0 || n >= frames)) std::abort();
                if (pixels) {
                    const int64_t last = int64_t(width) * height - 1;
                    volatile uint8_t tail = palette ? static_cast<uint8_t *>(pixels)[last]
                                                    : uint8_t(static_cast<uint32_t *>(pixels)[last]);
                    (void)tail;
                }
                anim_decoder_free_frame(h, pixels);
                qmos_free(pal);
                (void)anim_decoder_frame_delay(h, n);
            }
        }
        anim_decoder_release(h);
    }
    release_memory_name(&name);
    if (huge_anim || fuzz::picture_too_large(data + 5, size - 5)) return 0;
    AnimFuzzInput in{data, size};
    return fuzz::run_check(0, check_load_anim, &in);
}
