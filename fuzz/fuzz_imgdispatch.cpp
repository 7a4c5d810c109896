// Fuzzes the image loader's dispatch as the loader chain calls it: a probe, then a full decode with
// flags from the first byte. A decoded image's pixels cover the reported size; failures leave the
// request's palette and pen as they were.
#include <cstdint>
#include <cstdlib>

#include "fuzz_image_util.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20 || size < 1 || fuzz::picture_too_large(data + 1, size - 1)) return 0;
    static bool installed = false;
    if (!installed) {
        install_image_codecs();
        installed = true;
    }
    const int flags = (data[0] & 0x0F) | (data[0] & 0x10 ? IMGREAD_PALETTE_COPY : 0) |
                      (data[0] & 0x20 ? IMGREAD_PALETTE_ONLY : 0);
    qmMemoryName name;
    if (!make_memory_name(&name, data + 1, uint32_t(size - 1))) return 0;
    qmStream *s = open_stream(name.text, STREAM_READ, nullptr);
    for (int probe = 1; s && probe >= 0; probe--) {
        seek_stream(s, 0, STREAM_SEEK_BEGINNING);
        qmImageLoadRequest req = {};
        req.flags = probe ? IMGREAD_PROBE : flags & ~IMGREAD_PROBE;
        req.transparent_pen = -1;
        qmDecodedImage *image = nullptr;
        int w = 0, h = 0;
        const int r = image_decode_stream(s, IMAGE_LOADER_INBUILT, &req, probe ? nullptr : &image, &w, &h);
        if (r != 0 && (image || req.palette || req.transparent_pen != -1)) std::abort();
        if (r == 0 && image) {
            const auto *p = static_cast<const uint8_t *>(decoded_image_pixels(image));
            if (p) {
                if (!image_size_ok(w, h)) std::abort();
                const size_t bytes = size_t(w) * size_t(h) * ((req.flags & IMGREAD_PALETTE) ? 1 : 4);
                volatile uint8_t last = p[bytes - 1];
                (void)last;
            }
        }
        decoded_image_free(image);
        qmos_free(req.palette);
    }
    close_stream(s);
    release_memory_name(&name);
    return 0;
}
