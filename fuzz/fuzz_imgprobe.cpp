// Fuzzes the image header probe on a memory stream: it reads at most what the stream holds, and what it
// reports for a recognised header stays within the format numbers and orientations it knows.
#include <cstdint>
#include <cstdlib>

#include "media/image/image_codec.h"
#include "runtime/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    qmMemoryName name;
    if (!make_memory_name(&name, data, uint32_t(size))) return 0;
    if (qmStream *s = open_stream(name.text, STREAM_READ, nullptr)) {
        int format = -1, w = 0, h = 0, depth = 0, alpha = 0, transparent = 0, orientation = 0;
        const int r = image_probe_header(s, &format, &w, &h, &depth, &alpha, &transparent, &orientation);
        if (r != 0 && r != 1358) std::abort();
        if (format < 0 || format > IMGFMT_UNKNOWN || orientation < 0 || orientation > 8) std::abort();
        if (r == 0 && format == IMGFMT_UNKNOWN) std::abort();
        close_stream(s);
    }
    release_memory_name(&name);
    return 0;
}
