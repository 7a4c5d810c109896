// Fuzzes the native image decoder (FFmpeg demuxing and decoding, our pixel conversion): the first byte
// picks header-only, merged alpha or a separate alpha plane, and memory or stream input; whatever
// decodes must have a size within the limits and pixels that can all be read.
#include <cstdint>
#include <cstdlib>

#include "gfx/bitmap.h"
#include "native/qmos_image.h"
#include "runtime/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    const int mode = data[0];
    const qmos_data bytes{data + 1, int64_t(size - 1)};
    if (mode & 3) {
        // Pictures up to the player's maximum size are valid, but a few hundred bytes of WebP or JPEG
        // can declare tens of millions of pixels that take seconds to decode under the sanitizers:
        // such inputs are skipped, not reported.
        uint32_t *none = nullptr;
        int w = 0, h = 0;
        if (qmos_decode_image(nullptr, &bytes, nullptr, QMOS_DECODE_HEADER_ONLY, 0, 0, &none, &w, &h, nullptr,
                              nullptr, nullptr, nullptr, nullptr) == 0 &&
            int64_t(w) * h > (int64_t(1) << 22))
            return 0;
    }
    qmMemoryName name;
    qmStream *stream = nullptr;
    if (mode & 4) {
        if (!make_memory_name(&name, bytes.bytes, uint32_t(bytes.size))) return 0;
        stream = open_stream(name.text, STREAM_READ, nullptr);
        if (!stream) {
            release_memory_name(&name);
            return 0;
        }
    }
    uint32_t *pixels = nullptr;
    int width = 0, height = 0, depth = 0, has_alpha = 0;
    qmBitmap *alpha = nullptr;
    const int flags = (mode & 3) == 0 ? QMOS_DECODE_HEADER_ONLY : 0;
    const int rc = qmos_decode_image(stream, &bytes, nullptr, flags, 0, 0, &pixels, &width, &height, &depth,
                                     &has_alpha, nullptr, nullptr, (mode & 3) == 2 ? &alpha : nullptr);
    if (rc == 0) {
        if (width < 1 || height < 1 || width > 32767 || height > 32767 || int64_t(width) * height > (1 << 28))
            std::abort();
        if ((depth == 32) != (has_alpha == 1)) std::abort();
        uint32_t sum = 0;
        if (pixels)
            for (int64_t i = 0; i < int64_t(width) * height; i++)
                sum += pixels[i];
        (void)sum;
        qmos_free_decoded_image(pixels);
        if (alpha) free_alpha(alpha);
    } else if (pixels || alpha) {
        std::abort();
    }
    if (stream) {
        close_stream(stream);
        release_memory_name(&name);
    }
    return 0;
}
