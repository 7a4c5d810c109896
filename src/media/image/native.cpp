// The loader chain's "native" step: pictures that no built-in reader knows go to the platform's
// decoder, which hands out 0xAARRGGBB words with the alpha merged into the top byte.
#include "media/image/image_codec.h"
#include "native/qmos_image.h"

namespace {

int native_decode(qmStream *stream, const char *adapter, int flags, uint32_t *, int, void **image,
                  uint32_t **out_palette, int *pen, int *width, int *height, int *depth, int *alpha) {
    uint32_t *pixels = nullptr;
    const int r = qmos_decode_image(stream, nullptr, adapter, flags & (IMGREAD_PALETTE | IMGREAD_PROBE), 0, 0,
                                    &pixels, width, height, depth, alpha, out_palette, pen, nullptr);
    *image = pixels;
    return r;
}

void *native_pixels(void *image) { return qmos_decoded_pixels(static_cast<uint32_t *>(image)); }

void native_free(void *image) { qmos_free_decoded_image(static_cast<uint32_t *>(image)); }

} // namespace

qmNativeImageDecoder image_native_decoder = {native_decode, native_pixels, native_free};
