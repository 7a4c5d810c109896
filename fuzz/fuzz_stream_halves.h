// The halves through which a music channel would play a stream that opened: a header may claim any
// sample rate, but the halves must stay within what fuzz_bounds.h lets an input allocate.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "media/audio/audio_internal.h"

namespace fuzz {

inline void check_stream_halves(soundstreaminfo *s) {
    uint8_t *half[2] = {};
    int frames = 0;
    const int rc = stream_halves_alloc(s, half, &frames);
    qmos_free(half[0]);
    qmos_free(half[1]);
    if (rc == 0 && (frames <= 0 || frames > s->frequency)) std::abort();
}

} // namespace fuzz
