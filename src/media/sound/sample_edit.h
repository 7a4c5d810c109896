// Sample editing: frames copied and converted between sample formats (used by InsertSample and by the
// custom music fill), the mixer behind MixSample, and the reader of the copy options that both take
// from a script. Sizes are checked in 64 bits; nothing is read outside a source's frames.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/state.h"
#include "media/audio/audio.h"

// The options of a frame copy: all in frames; end 0 means the source's length.
struct qmCopyOptions {
    int loop = 1;
    int64_t offset = 0;
    int64_t start = 0;
    int64_t end = 0;
};

// The output of a frame copy: bits 8 or 16, signed or unsigned, 1 or 2 channels, and whether 16-bit
// values are stored big-endian (a destination loaded that way keeps its byte order).
struct qmFrameFormat {
    int bits;
    int is_signed;
    int channels;
    int big_endian;
};

qmFrameFormat frame_format_of(const qmPcmSample *p);

// Writes frames output frames into out (frames x bytes per frame of the output format). 0, or 1447 for
// negative options, a start not below a non-zero end, or an end (or start) beyond the source's frames.
// Reading starts at start + offset; at end - start it wraps to start when looping, else the rest is
// silence. An offset at or past end - start wraps (looping) or gives silence from the first frame.
int sample_copy_frames(const qmPcmSample *src, const qmFrameFormat &fmt, int64_t frames, const qmCopyOptions &opt,
                       void *out);

// One source of a mix. pitch in Hz (at least 1), offset the source frame to start at (not negative),
// threshold the output frame at which it starts, length the output frames it contributes (-1: no limit).
struct qmMixSource {
    const qmPcmSample *sample;
    double pitch;
    double offset = 0;
    int64_t threshold = 0;
    int64_t length = -1;
    int loop = 1;
    double scale = 1.0;
};

// Mixes the sources into frames frames of signed data of the format index (FMT_S8, FMT_S8S, FMT_S16 or
// FMT_S16S) at frequency Hz. 0, or 1000 when the block cannot be made (out is then left empty).
int mix_samples(const std::vector<qmMixSource> &sources, int64_t frames, int frequency, int format,
                std::vector<uint8_t> *out);

// The 64-bit byte size of frames of a format; -1 when it passes the largest sample (2^31 - 1 bytes).
int64_t sample_block_bytes(int64_t frames, int bytes_per_frame);

// The frame-copy options "loop", "offset", "start" and "end" of an option table at index (absent or
// nil: the defaults). Argument readers may raise.
void read_copy_options(qmVmState *L, int index, qmCopyOptions *opt);
