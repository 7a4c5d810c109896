// Walks a video decoder over fuzzed bytes on a memory stream: open, packets, picture and sound
// decoding, a seek and more packets. Whatever opens must describe a picture within the limits, and
// every decoded picture and sound piece must lie within the buffers it was given.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/video/video_decoder.h"
#include "runtime/streams.h"

// Packets from next_packet go to the sound or picture decoder and back through free_packet, in two
// rounds of at most 64 tries, each followed by a seek.
inline void fuzz_video_walk(const qmVideoDecoderOps *ops, const uint8_t *data, size_t size) {
    if (!ops || size > (1 << 20)) return;
    qmMemoryName name;
    if (!make_memory_name(&name, data, uint32_t(size))) return;
    qmVideoFormat f = {};
    f.filesize = -2;
    if (void *h = ops->open(name.text, &f)) {
        // Each row is counted 64 pixels wider than the picture, and the total may not pass 2^28:
        // 16384 x 16384 aborts, since 16448 * 16384 is larger.
        if (f.width < 1 || f.height < 1 || f.width > 32767 || f.height > 32767 ||
            (int64_t(f.width) + 64) * f.height > (int64_t(1) << 28) || f.channels < 0 || f.channels > 2)
            std::abort();
        std::vector<uint32_t> argb(size_t(f.width + 64) * size_t(f.height));
        std::vector<int16_t> sound(0x40000 / 2);
        for (int round = 0; round < 2; round++) {
            for (int n = 0; n < 64; n++) {
                qmVideoPacket p = {};
                const int rc = ops->next_packet(h, &p);
                // Only -1 ends the round; another negative result uses up one try, and no packet
                // is decoded or freed.
                if (rc == -1) break;
                if (rc < 0) continue;
                // Only the first plane gets a buffer, so a decoder without argbframes must set all
                // three pointers and pitches itself before it returns 0.
                void *planes[4] = {argb.data(), nullptr, nullptr, nullptr};
                int pitches[4] = {};
                if (p.audio) {
                    // One packet may yield several pieces of sound, each written over the last;
                    // eight calls bound a decoder that never reports done.
                    for (int k = 0; k < 8; k++) {
                        qmAudioDecodeOut o = {sound.data(), 0x40000, 0, 0};
                        ops->decode_audio(h, p.data, &o);
                        if (o.length > 0x40000) std::abort();
                        if (o.done || o.length <= 0) break;
                    }
                }
                if (!p.audio) {
                    qmVideoFrameOut out = {planes, pitches, 0, 0, -1, -1};
                    if (ops->decode_video(h, p.data, &out) == 0) {
                        if (f.argbframes) {
                            // Pitch is in bytes, argb in 4-byte pixels: at 100 x 10 the buffer
                            // holds 6560 bytes, so the pitch may reach 656.
                            if (int64_t(pitches[0]) * f.height > int64_t(argb.size()) * 4) std::abort();
                        } else {
                            // every row of the three planes is readable
                            uint32_t sum = 0;
                            for (int pl = 0; pl < 3; pl++) {
                                // The second and third planes have half the size, rounded up: 5 x
                                // 3 gives 3 x 2.
                                const int rows = pl ? (f.height + 1) / 2 : f.height,
                                          cols = pl ? (f.width + 1) / 2 : f.width;
                                const auto *base = static_cast<const uint8_t *>(planes[pl]);
                                for (int r = 0; r < rows; r++)
                                    for (int c = 0; c < cols; c++)
                                        sum += base[int64_t(r) * pitches[pl] + c];
                            }
                            (void)sum;
                        }
                    }
                }
                ops->free_packet(p.data);
            }
            // The target comes from the middle input byte, 0 to 10200 in steps of 40.
            ops->seek(h, size ? data[size / 2] * 40 : 0, 0);
        }
        ops->close(h);
    }
    release_memory_name(&name);
}
