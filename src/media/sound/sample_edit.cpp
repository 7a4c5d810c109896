// Frame copies between sample formats, the MixSample mixer and the copy options' reader. Every read goes
// through one accessor that is only handed frame numbers inside the source, so a bad option can give
// silence but never a read past the block.
#include "media/sound/sample_edit.h"

#include <cmath>
#include <cstring>
#include <new>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "runtime/command.h"

namespace {

// A source value widened to 16 bits (8-bit data x 256, unsigned data first minus 128).
inline int value16(const qmPcmSample *p, int64_t frame, int channel) {
    // There is no range check here: callers must pass a frame from 0 to frames - 1 and a channel
    // the source has.
    const auto *b = static_cast<const uint8_t *>(p->data) + frame * p->bytes_per_frame;
    if (p->bits == 16) {
        const uint8_t *v = b + channel * 2;
        const int word = (p->flags & SNDFLAG_BIG_ENDIAN) ? (v[0] << 8) | v[1] : (v[1] << 8) | v[0];
        // The cast restores the sign: the bytes 38 FF in little-endian order give 0xFF38, which
        // becomes -200.
        return int16_t(word);
    }
    const int v = b[channel];
    // The byte 200 gives (200 - 128) * 256 = 18432 as unsigned data, but -56 * 256 = -14336 as
    // signed data.
    return ((p->flags & SNDFLAG_SIGNED) ? int(int8_t(v)) : v - 128) * 256;
}

// Keeps the low 16 bits without clamping, so the caller must bring v into the range -32768 to
// 32767 first.
inline void store16(uint8_t *o, int v, bool big_endian) {
    const auto w = uint16_t(int16_t(v));
    if (big_endian) {
        o[0] = uint8_t(w >> 8);
        o[1] = uint8_t(w);
    } else {
        o[0] = uint8_t(w);
        o[1] = uint8_t(w >> 8);
    }
}

// The reverse of value16 for 8-bit output: 18432 / 256 is 72, stored as 72 signed or 200 unsigned.
// Data that was 8-bit to begin with comes back exactly, because its widened values are multiples
// of 256.
inline void store_value(uint8_t *o, int v, const qmFrameFormat &fmt) {
    if (fmt.bits == 16) store16(o, v, fmt.big_endian);
    else if (fmt.is_signed) *o = uint8_t(int8_t(v / 256));
    else *o = uint8_t(v / 256 + 128);
}

// A 24-bit value times a factor, kept where the clamp to 24 bits still holds (no number: silence).
inline int64_t scaled(int64_t v, double factor) {
    // Converting a double outside the 64-bit range to an integer is undefined, so huge and
    // infinite products are cut to 1e12 first. That is still far beyond 24 bits, and leaves room
    // to add up many sources.
    const double x = double(v) * factor;
    if (!(x == x)) return 0;
    return x > 1e12 ? int64_t(1e12) : x < -1e12 ? -int64_t(1e12) : int64_t(x);
}

} // namespace

qmFrameFormat frame_format_of(const qmPcmSample *p) {
    return {p->bits, (p->flags & SNDFLAG_SIGNED) ? 1 : 0, p->channels, (p->flags & SNDFLAG_BIG_ENDIAN) ? 1 : 0};
}

int64_t sample_block_bytes(int64_t frames, int bytes_per_frame) {
    // Divides the limit instead of multiplying the frames, so the test itself cannot overflow. At
    // 4 bytes per frame the most accepted is 536870911 frames.
    if (frames < 0 || bytes_per_frame <= 0 || frames > int64_t(0x7FFFFFFF) / bytes_per_frame) return -1;
    return frames * bytes_per_frame;
}

int sample_copy_frames(const qmPcmSample *src, const qmFrameFormat &fmt, int64_t frames, const qmCopyOptions &opt,
                       void *out) {
    const int64_t length = src->frames > 0 ? src->frames : 0;
    if (opt.offset < 0 || opt.start < 0 || opt.end < 0) return ERR_SMPRANGE;
    if (opt.end != 0 && opt.start >= opt.end) return ERR_SMPRANGE;
    // Start may equal the length when end is 0; the span is then 0 and the output is silence, not
    // an error.
    if (opt.end > length || opt.start > length) return ERR_SMPRANGE;
    const int64_t end = opt.end ? opt.end : length;
    const int64_t span = end - opt.start; // 0 for an empty source: all silence
    const int out_bpf = fmt.channels * fmt.bits / 8;
    int64_t pos = opt.offset;
    bool silent = span <= 0;
    // Offset counts from start, not from the source's first frame. With start 20, end 50 and
    // offset 35 the span is 30: looping begins at position 5, which is frame 25, and without
    // looping all output is silent.
    if (!silent && pos >= span) {
        if (opt.loop) pos %= span;
        else silent = true;
    }
    auto *o = static_cast<uint8_t *>(out);
    const int step = fmt.bits / 8;
    for (int64_t k = 0; k < frames; k++, o += out_bpf) {
        int l = 0, r = 0; // silence: store_value gives 128 for unsigned 8-bit output
        if (!silent) {
            const int64_t f = opt.start + pos;
            l = value16(src, f, 0);
            // A mono source supplies both output channels with the same value.
            r = src->channels == 2 ? value16(src, f, 1) : l;
            // Once silent is set it stays set, so value16 is not called again and the remaining
            // frames are written as zero level.
            if (++pos >= span) {
                if (opt.loop) pos = 0;
                else silent = true;
            }
        }
        store_value(o, l, fmt);
        if (fmt.channels == 2) store_value(o + step, r, fmt);
    }
    return 0;
}

// Steps through each source at its own rate, taking the nearest earlier frame without
// interpolation. Values are summed at 24 bits, clamped once after all sources are added, and then
// reduced to the output width.
int mix_samples(const std::vector<qmMixSource> &sources, int64_t frames, int frequency, int format,
                std::vector<uint8_t> *out) {
    const bool wide = format == FMT_S16 || format == FMT_S16S;
    const bool stereo = format == FMT_S8S || format == FMT_S16S;
    const int64_t bytes = sample_block_bytes(frames, (wide ? 2 : 1) * (stereo ? 2 : 1));
    out->clear();
    if (bytes < 0) return ERR_MEM;
    try {
        out->resize(size_t(bytes));
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    // The playing position of one source, kept apart from the const source list; cursors[i]
    // belongs to sources[i]. Empty sources start out stopped, which also keeps a length of 0 away
    // from the fmod below.
    struct Cursor {
        double offset;
        double step;
        int64_t given; // output frames contributed so far
        bool stopped;
    };
    std::vector<Cursor> cursors;
    for (const qmMixSource &s : sources)
        cursors.push_back({s.offset, s.pitch / frequency, 0, s.sample->frames <= 0});
    uint8_t *o = out->data();
    for (int64_t k = 0; k < frames; k++) {
        int64_t left = 0, right = 0;
        for (size_t i = 0; i < sources.size(); i++) {
            const qmMixSource &s = sources[i];
            Cursor &c = cursors[i];
            // A source waiting for its threshold does not advance, so it begins at its own offset.
            // With threshold 100 and length 50 it is heard in output frames 100 to 149.
            if (c.stopped || k < s.threshold || (s.length >= 0 && c.given >= s.length)) continue;
            const int64_t n = s.sample->frames;
            if (!(c.offset < double(n))) { // also a position that is no number
                // An infinite or undefined position cannot be wrapped, since fmod would give no
                // number, so such a source stops even when it loops.
                if (!s.loop || !std::isfinite(c.offset)) {
                    c.stopped = true;
                    continue;
                }
                // Keeps the fraction and copes with steps longer than the source: position 25.5 in
                // a source of 10 frames becomes 5.5.
                c.offset = std::fmod(c.offset, double(n));
            }
            int64_t at = int64_t(c.offset);
            if (at >= n) at = n - 1; // rounding at the edge
            int64_t l = int64_t(value16(s.sample, at, 0)) * 256; // 24 bits
            int64_t r = s.sample->channels == 2 ? int64_t(value16(s.sample, at, 1)) * 256 : l;
            if (s.scale != 1.0) {
                l = scaled(l, s.scale);
                r = scaled(r, s.scale);
            }
            left += l;
            right += r;
            c.given++;
            // The step is pitch / frequency source frames per output frame: 22050 into 44100 gives
            // 0.5, so each source frame is used twice.
            c.offset += c.step;
        }
        // Clamping the sum rather than each source lets loud sources of opposite sign cancel out
        // before anything is cut off.
        left = left < -8388608 ? -8388608 : left > 8388607 ? 8388607 : left;
        right = right < -8388608 ? -8388608 : right > 8388607 ? 8388607 : right;
        // Drops from 24 bits to the output width: the largest value, 8388607, becomes 32767 after
        // 8 bits or 127 after 16.
        const int shift = wide ? 8 : 16;
        if (stereo) {
            if (wide) {
                store16(o, int(left >> shift), false);
                store16(o + 2, int(right >> shift), false);
            } else {
                o[0] = uint8_t(int8_t(left >> shift));
                o[1] = uint8_t(int8_t(right >> shift));
            }
        } else {
            // Mono output is the mean of both clamped channels, so it stays within 24 bits and
            // needs no second clamp.
            const int64_t v = (left + right) / 2;
            if (wide) store16(o, int(v >> shift), false);
            else o[0] = uint8_t(int8_t(v >> shift));
        }
        o += (wide ? 2 : 1) * (stereo ? 2 : 1);
    }
    return 0;
}

void read_copy_options(qmVmState *L, int index, qmCopyOptions *opt) {
    if (vm_type(L, index) <= QM_TNIL) return;
    arg_check_table(L, index);
    int v = 0;
    if (opt_get_int(L, index, "loop", &v, nullptr)) opt->loop = v;
    if (opt_get_int(L, index, "offset", &v, nullptr)) opt->offset = v;
    if (opt_get_int(L, index, "start", &v, nullptr)) opt->start = v;
    if (opt_get_int(L, index, "end", &v, nullptr)) opt->end = v;
}
