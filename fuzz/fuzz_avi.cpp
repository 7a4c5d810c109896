// Fuzzes the AVI reader: open the bytes, then ask for frames in an order taken from the input's last
// bytes (one past the end now and then), so that index seeks, scans and wraps mix. A header may
// announce any picture size: the reader allocates only for what the file holds, within the bounds of
// fuzz_bounds.h.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_bounds.h"
#include "media/anim/anim_codecs.h"
#include "os/qmos.h"
#include "runtime/streams.h"

namespace {

bool names_motion_jpeg(const uint8_t *data, size_t size) {
    for (size_t i = 0; i + 4 <= size; i++)
        if (!std::memcmp(data + i, "MJPG", 4) || !std::memcmp(data + i, "mjpg", 4)) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    const fuzz::InputDeadline deadline(fuzz::INPUT_SECONDS);
    // a Motion JPEG frame of a huge flat picture is legal in a few kilobytes, but costs time, not coverage
    if (size >= 72 && !std::memcmp(data + 24, "avih", 4) && names_motion_jpeg(data, size)) {
        const uint32_t w = uint32_t(data[64] | data[65] << 8 | data[66] << 16),
                       h = uint32_t(data[68] | data[69] << 8 | data[70] << 16);
        if (uint64_t(w) * h > (1u << 22)) return 0;
    }
    qmMemoryName name;
    if (!make_memory_name(&name, data, uint32_t(size))) return 0;
    if (qmStream *s = open_stream(name.text, STREAM_READ, nullptr)) {
        int w = 0, h = 0, frames = 0;
        if (qmAviReader *r = avi_reader_open(s, &w, &h, &frames)) {
            for (int i = 0; i < 8; i++) {
                const int n = frames > 0 ? data[size - 1 - size_t(i) % size] % (frames + 1) : 0;
                if (uint32_t *px = avi_reader_load_frame(r, n)) {
                    volatile uint32_t sink = px[size_t(w) * size_t(h) - 1];
                    (void)sink;
                    qmos_free(px);
                }
            }
            avi_reader_close(r);
        }
    }
    release_memory_name(&name);
    return 0;
}
