// Fuzzes the FFmpeg glue of the native sound loader on a memory stream, and the MPEG bitrate probe:
// whatever opens gets the halves a music channel would play it through, and is read through in blocks,
// sought and read again; reads never pass what was asked.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_bounds.h"
#include "fuzz_stream_halves.h"
#include "media/audio/ffdecoder.h"
#include "media/audio/sndstream.h"
#include "native/ffapi.h"
#include "runtime/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    // FFmpeg's readers may make buffers of sizes a file declares before they know whether the file
    // holds that much (a WAVE whose INFO list overruns the file is refused before FFmpeg sees it). The
    // inputs here are small, so its allocations are capped to keep the fuzzer on our side of the glue.
    static const bool capped = ff_load() && (ff::av_max_alloc(64 << 20), true);
    (void)capped;
    const int tag = id3v2_tag_size(data, int(size));
    int vbr = 0;
    mpeg_frame_bitrate(data, int(size), tag, &vbr);
    qmMemoryName name;
    if (!make_memory_name(&name, data, uint32_t(size))) return 0;
    qmStream *file = open_stream(name.text, STREAM_READ, nullptr);
    soundstreaminfo *s = file ? new_sound_stream(1) : nullptr;
    if (s && osaudio_open_file(file, s) == 0) {
        fuzz::check_stream_halves(s);
        if (s->channels < 1 || s->channels > 2 || s->frequency <= 0 || s->length < 0) std::abort();
        std::vector<int16_t> buffer(2 * 4096);
        static const int blocks[] = {1, 333, 4096};
        for (int round = 0; round < 2; round++) {
            for (int calls = 0; calls < 200; calls++) {
                const int want = blocks[calls % 3];
                int end = 0;
                const int got = osaudio_read(s, buffer.data(), want, &end);
                if (got < 0 || got > want) std::abort();
                if (got == 0) break;
            }
            osaudio_seek(s, s->length / 3);
        }
        osaudio_close(s);
    } else if (!s && file) {
        close_stream(file);
    }
    qmos_free(s);
    release_memory_name(&name);
    return 0;
}
