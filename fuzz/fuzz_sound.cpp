// Fuzzes the sound file sniff and the IFF 8SVX, IFF 16SV and RIFF WAVE readers on a memory stream:
// whatever opens gets the halves a music channel would play it through, and is read through in blocks
// of varying size, sought and read again. Reads must stay within what was asked and what the header
// promised.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_bounds.h"
#include "fuzz_stream_halves.h"
#include "media/audio/sndstream.h"
#include "runtime/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    qmMemoryName name;
    if (!make_memory_name(&name, data, uint32_t(size))) return 0;
    qmStream *file = open_stream(name.text, STREAM_READ, nullptr);
    soundstreaminfo *s = nullptr;
    if (file && sndstream_open_file(file, 1, &s) == 0) {
        fuzz::check_stream_halves(s);
        if (s->length < 0 || s->bytes_per_frame <= 0 || s->frequency <= 0) std::abort();
        static const int blocks[] = {1, 7, 64, 3, 4096};
        std::vector<uint8_t> buffer(4096 * 4 + 16);
        for (int round = 0; round < 2; round++) {
            int calls = 0, total = 0;
            for (;;) {
                const int want = blocks[calls++ % 5];
                int end = 0;
                const int got = sndstream_read(s, buffer.data(), want, &end);
                if (got < 0 || got > want) std::abort();
                total += got;
                if (got == 0 || calls > 10000) break;
            }
            if (total > s->length || s->position > s->length) std::abort();
            sndstream_seek(s, size > 0 ? int(data[0]) : 0);
        }
        sndstream_seek(s, s->length); // beyond the end: ignored
        sndstream_close(s);
    }
    release_memory_name(&name);
    return 0;
}
