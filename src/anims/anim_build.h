// Frames made from anim files: one frame decoded into images (or kept as decoded pixels while the
// applet's declared objects are made) and frames brought from the anim's frame size to its current size.
#pragma once
#include "anims/anim.h"

struct qmImageSet;

struct qmDecodeFrameRequest {
    animhandleinfo *decoder;
    int width, height;
    int load_alpha, load_palette, load_transparency;
    const char *file; // the message argument of the errors
    int keep_loader_data;
};
// Decodes frame n into the frame record, whose transparent pen the caller preset. 0, 1270, 1643, 1574,
// 1646, 1648, 1152, 1564 or an image error; on failure the frame keeps no new parts.
int decode_anim_frame(const qmDecodeFrameRequest *request, int n, qmFrame *frame);
// A vector frame rendered afresh from its image source under the scale from base_width x base_height
// to width x height: an RGB bitmap, with an alpha channel when alpha is set, with a mask of the
// transparent colour key unless key is -1. 0, 1469, 1522 or the image errors; nothing is left on
// failure.
int render_vector_frame(qmVmState *L, qmImageSource *source, int base_width, int base_height, int width,
                        int height, int alpha, int key, qmImageSet *out);
// Replaces images of the anim's frame size by images of its current size (the inputs are freed).
int scale_anim_frame(qmVmState *L, const qmAnim *anim, qmFrameImages *images);
