// Shared by the fuzzers of the picture loaders: whether the header of a picture promises more pixels
// than a fuzz run can fill in time. Pictures up to the player's maximum size are valid, but one of
// 2^28 pixels takes seconds to clear under the sanitizers, so such inputs are skipped, not reported.
#pragma once
#include <cstddef>
#include <cstdint>

#include "media/image/image_codec.h"
#include "runtime/streams.h"

namespace fuzz {

inline bool picture_too_large(const uint8_t *data, size_t size) {
    qmMemoryName name;
    if (!make_memory_name(&name, data, uint32_t(size))) return true;
    bool large = false;
    if (qmStream *s = open_stream(name.text, STREAM_READ, nullptr)) {
        int format = -1, w = 0, h = 0, depth = 0, alpha = 0, transparent = 0, orientation = 0;
        if (image_probe_header(s, &format, &w, &h, &depth, &alpha, &transparent, &orientation) == 0)
            large = int64_t(w < 0 ? -w : w) * (h < 0 ? -h : h) > (int64_t(1) << 22);
        close_stream(s);
    }
    release_memory_name(&name);
    return large;
}

} // namespace fuzz
