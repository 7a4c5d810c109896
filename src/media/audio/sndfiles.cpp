// The built-in sound file readers (IFF 8SVX, IFF 16SV, RIFF WAVE; uncompressed PCM only) and the RIFF
// WAVE writer. Headers are walked chunk by chunk with unsigned 64-bit offsets that only move forward and
// stop at the file's end, so a hostile size can neither loop the walk nor send a read past the data.
#include <cstring>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "media/audio/sndstream.h"
#include "runtime/streams.h"

namespace {

// Lengths, positions and byte counts of a stream are kept as int, so larger values are refused
// before they are narrowed.
constexpr int64_t INT_LIMIT = 0x7FFFFFFF;

// The whole frames of a read; a failed read gives none (the stream keeps the failure for the caller).
int frames_read(int64_t bytes, int frame_bytes) {
    // An incomplete last frame is dropped: 10 bytes of 4-byte frames count as 2.
    return bytes > 0 ? int(bytes / frame_bytes) : 0;
}

// All or nothing: a short read counts as a failure, so no header field is taken from bytes that
// were never filled.
bool read_exact(qmStream *f, int64_t offset, void *buffer, int64_t n) {
    if (seek_stream(f, offset, STREAM_SEEK_BEGINNING) < 0) return false;
    return read_stream(f, buffer, n) == n;
}

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
int le16(const uint8_t *p) {
    return p[0] | p[1] << 8;
}

// The file's size, or a bound no walk reaches when the stream cannot tell.
int64_t file_size(qmStream *f) {
    const int64_t size = get_stream_size(f);
    // The quarter leaves room for a walk to add chunk sizes to its position without passing the
    // signed range.
    return size < 0 ? INT64_MAX / 4 : size;
}

// Fills the fields every PCM reader shares; false when the sizes leave the int range. An empty data
// chunk is a stream of no frames: it opens, and a sample refuses it for its byte length of 0.
bool finish_header(soundstreaminfo *s, int64_t frames) {
    // The frame count is checked first, so the product below cannot overflow 64 bits. A count can
    // pass here and still fail in bytes: 2^30 frames of 4 bytes are refused. The source, channels,
    // bits, flags and bytes_per_frame must be set before the call.
    if (frames < 0 || frames > INT_LIMIT) return false;
    const int64_t bytes = frames * s->bytes_per_frame;
    if (bytes > INT_LIMIT) return false;
    s->length = int(frames);
    s->length_packets = int(frames);
    s->byte_length = int(bytes);
    s->largest_packet = s->bytes_per_frame;
    s->frames_per_packet = 1;
    s->position = 0;
    s->seekable = !stream_is_noseek(s->source);
    s->format = sample_format_index(s->channels, s->bits, (s->flags & SNDFLAG_SIGNED) != 0);
    return true;
}

// Returns 1 when the file can be played and 0 when it is refused. The stream's fields are filled
// only after the walk has found a BODY.
int iff_open(soundstreaminfo *s, bool sixteen) {
    qmStream *f = s->source;
    const int64_t end = file_size(f);
    uint8_t vhdr[24];
    // The voice header is expected right after the 12-byte file header. Its size field is then at
    // 16 and its 20 bytes of data run from 20 to 39, which is why the walk starts at 40. In this
    // buffer each data offset is shifted by the 4 size bytes.
    if (!read_exact(f, 16, vhdr, 24)) return 0;
    if (be32(vhdr) != 20) return 0;
    const int frequency = vhdr[16] << 8 | vhdr[17];
    const int compression = vhdr[19];
    if (frequency == 0 || compression != 0) return 0;
    bool stereo = false;
    uint64_t pos = 40;
    int64_t data_size = -1;
    // A chunk needs its 8 bytes of tag and size before the end. Trailing bytes too few for that
    // end the walk.
    while (int64_t(pos) + 8 <= end) {
        uint8_t head[8];
        if (!read_exact(f, int64_t(pos), head, 8)) return 0;
        const uint32_t size = be32(head + 4);
        if (std::memcmp(head, "BODY", 4) == 0) {
            data_size = size;
            pos += 8;
            break;
        }
        if (std::memcmp(head, "CHAN", 4) == 0 && size >= 4) {
            uint8_t v[4];
            if (!read_exact(f, int64_t(pos) + 8, v, 4)) return 0;
            stereo = be32(v) == 6;
        }
        // Chunks are padded to an even length: one of 5 bytes moves the position by 8 + 5 + 1 =
        // 14. The sum is formed in 64 bits, so even the largest size moves it forward.
        pos += 8 + uint64_t(size) + (size & 1);
    }
    if (data_size < 0) return 0;
    // a BODY that claims more than the file holds is cut to the bytes there
    if (data_size > end - int64_t(pos)) data_size = end - int64_t(pos);
    s->frequency = frequency;
    s->compression = compression;
    s->channels = stereo ? 2 : 1;
    s->bits = sixteen ? 16 : 8;
    s->flags = SNDFLAG_SIGNED | (sixteen ? SNDFLAG_BIG_ENDIAN : 0);
    s->bytes_per_frame = s->channels * s->bits / 8;
    s->data_start = int64_t(pos);
    s->kind = sixteen ? SNDKIND_16SV : SNDKIND_8SVX;
    // bytes_per_frame is 1, 2 or 4 here. Bytes at the end that make no whole frame are left out of
    // the length.
    return finish_header(s, data_size / s->bytes_per_frame) ? 1 : 0;
}

} // namespace

int svx8_open(soundstreaminfo *s) {
    return iff_open(s, false);
}
int svx16_open(soundstreaminfo *s) {
    return iff_open(s, true);
}

// Chunks are walked from behind the 12-byte file header until the data chunk, so the format chunk
// has to come before it.
int wave_open(soundstreaminfo *s) {
    qmStream *f = s->source;
    const int64_t end = file_size(f);
    uint64_t pos = 12;
    int frequency = 0, channels = 0, bits = 0;
    int64_t data_size = -1;
    while (int64_t(pos) + 8 <= end) {
        uint8_t head[8];
        if (!read_exact(f, int64_t(pos), head, 8)) return 0;
        const uint32_t size = le32(head + 4);
        if (std::memcmp(head, "data", 4) == 0) {
            data_size = size;
            pos += 8;
            break;
        }
        if (std::memcmp(head, "fmt ", 4) == 0) {
            // Three sizes of format chunk are accepted, but only the 16 bytes they have in common
            // are read. The walk still skips the full size.
            if (size != 16 && size != 18 && size != 40) return 0;
            uint8_t fmt[16];
            if (!read_exact(f, int64_t(pos) + 8, fmt, 16)) return 0;
            if (le16(fmt) != 1) return 0;
            channels = le16(fmt + 2);
            frequency = int(le32(fmt + 4) & 0x7FFFFFFF);
            // A rate beyond the int range is turned into 0, which the check after the walk
            // refuses.
            if (le32(fmt + 4) > uint32_t(INT_LIMIT)) frequency = 0;
            bits = le16(fmt + 14);
            if (channels != 1 && channels != 2) return 0;
            if (bits != 8 && bits != 16) return 0;
        }
        pos += 8 + uint64_t(size) + (size & 1);
    }
    // A frequency of 0 also means that no format chunk came before the data. Past this line
    // channels and bits hold accepted values, so the frame size is not 0.
    if (data_size < 0 || frequency == 0) return 0;
    if (data_size > end - int64_t(pos)) data_size = end - int64_t(pos);
    s->frequency = frequency;
    s->channels = channels;
    s->bits = bits;
    // In WAVE files 8-bit samples are unsigned and 16-bit ones signed.
    s->flags = bits == 16 ? SNDFLAG_SIGNED : 0;
    s->bytes_per_frame = channels * bits / 8;
    s->data_start = int64_t(pos);
    s->kind = SNDKIND_WAVE;
    return finish_header(s, data_size / s->bytes_per_frame) ? 1 : 0;
}

// Mono is read straight into the buffer. In a stereo file all of the left side comes before all of
// the right, so each side is read on its own and woven into frames. The position moves only at the
// end, so a failed seek leaves it where it was.
int svx_read(soundstreaminfo *s, void *buffer, int frames, int *end) {
    if (end) *end = 0;
    if (frames <= 0) return 0;
    const int left = s->length - s->position;
    // end is set as soon as a request reaches the last frame, together with the frames themselves
    // and not one call later.
    if (frames >= left) {
        frames = left > 0 ? left : 0;
        if (end) *end = 1;
    }
    if (frames == 0) return 0;
    const int sample_bytes = s->bits / 8;
    auto *out = static_cast<uint8_t *>(buffer);
    int got;
    if (s->channels == 1) {
        if (seek_stream(s->source, s->data_start + int64_t(s->position) * sample_bytes,
                        STREAM_SEEK_BEGINNING) < 0)
            return 0;
        got = frames_read(read_stream(s->source, out, int64_t(frames) * sample_bytes), sample_bytes);
    } else {
        const int need = frames * sample_bytes;
        // The scratch buffer holds one side of a request, is kept between calls and only grows.
        // The new one is allocated before the old one is freed, so a failed allocation leaves the
        // old one usable.
        if (s->scratch_size < need) {
            auto *grown = static_cast<uint8_t *>(qmos_alloc(need, 0));
            if (!grown) return 0;
            qmos_free(s->scratch);
            s->scratch = grown;
            s->scratch_size = need;
        }
        got = frames;
        for (int side = 0; side < 2; side++) {
            // The second side begins one whole length after the first. For 8-bit data of 1000
            // frames at position 10, the reads start 10 and 1010 bytes into the data.
            const int64_t at = s->data_start + (int64_t(side) * s->length + s->position) * sample_bytes;
            if (seek_stream(s->source, at, STREAM_SEEK_BEGINNING) < 0) return 0;
            const int n = frames_read(read_stream(s->source, s->scratch, need), sample_bytes);
            // Only frames that both sides delivered count, so the shorter read decides.
            if (n < got) got = n;
            for (int i = 0; i < n; i++)
                std::memcpy(out + (2 * i + side) * sample_bytes, s->scratch + i * sample_bytes,
                            size_t(sample_bytes));
        }
    }
    s->position += got;
    return got;
}

// The samples are already interleaved in the file, so one read into the caller's buffer is enough.
// The source is positioned anew each time and does not depend on where it was left.
int wave_read(soundstreaminfo *s, void *buffer, int frames, int *end) {
    if (end) *end = 0;
    if (frames <= 0) return 0;
    const int left = s->length - s->position;
    if (frames >= left) {
        frames = left > 0 ? left : 0;
        if (end) *end = 1;
    }
    if (frames == 0) return 0;
    if (seek_stream(s->source, s->data_start + int64_t(s->position) * s->bytes_per_frame,
                    STREAM_SEEK_BEGINNING) < 0)
        return 0;
    const int got =
        frames_read(read_stream(s->source, buffer, int64_t(frames) * s->bytes_per_frame), s->bytes_per_frame);
    s->position += got;
    return got;
}

void svx_seek(soundstreaminfo *s, int frame) {
    // A frame outside the stream, its length included, is ignored and the position stays. The file
    // is not touched, because svx_read seeks by itself.
    if (frame >= 0 && frame < s->length) s->position = frame;
}
void wave_seek(soundstreaminfo *s, int frame) {
    if (frame >= 0 && frame < s->length) s->position = frame;
}

void svx_close(soundstreaminfo *s) {
    qmos_free(s->scratch);
    s->scratch = nullptr;
    // The size is cleared with the pointer. Otherwise a later stereo read would take the missing
    // buffer for one that is big enough.
    s->scratch_size = 0;
}

int wave_write_sample(const char *name, const void *data, int bytes, int format, int frequency,
                      int big_endian) {
    // Without usable data a file with a header and no samples is written.
    if (bytes < 0 || !data) bytes = 0;
    qmStream *f = open_stream(name, STREAM_WRITE | STREAM_REPLACE | STREAM_ADAPTERS, nullptr);
    if (!f) {
        set_error_string(name);
        return ERR_WRITEFILE;
    }
    const int channels = (format == FMT_U8S || format == FMT_S8S || format == FMT_S16S) ? 2 : 1;
    const int bits = (format == FMT_S16 || format == FMT_S16S) ? 16 : 8;
    const int align = channels * bits / 8;
    // The samples are filled up to a multiple of 4. For 10 bytes that is 12, and the RIFF size
    // becomes 48, while the data chunk still states 10.
    const int64_t padded = (int64_t(bytes) + 3) & ~int64_t(3);
    write_stream(f, "RIFF", 4);
    write_stream_le32(f, uint32_t(padded + 36));
    write_stream(f, "WAVEfmt ", 8);
    write_stream_le32(f, 16);
    write_stream_le16(f, 1);
    write_stream_le16(f, channels);
    write_stream_le32(f, uint32_t(frequency));
    write_stream_le32(f, uint32_t(int64_t(frequency) * align));
    write_stream_le16(f, align);
    write_stream_le16(f, bits);
    write_stream(f, "data", 4);
    write_stream_le32(f, uint32_t(bytes));
    // The header writes are not checked one by one. A position other than 44 shows that some of
    // them failed.
    if (seek_stream(f, 0, STREAM_SEEK_CURRENT) != 44) {
        return finish_saved_stream(f, ERR_WRITE);
    }
    // Signed 8-bit samples are shifted to the unsigned form WAVE uses: -128 becomes 0 and 0
    // becomes 128.
    const bool add128 = format == FMT_S8 || format == FMT_S8S;
    const bool swap = bits == 16 && big_endian;
    const auto *in = static_cast<const uint8_t *>(data);
    if (!add128 && !swap) {
        if (write_stream(f, in, bytes) != bytes) {
            return finish_saved_stream(f, ERR_WRITE);
        }
    } else {
        // Converting through a block leaves the caller's data unchanged. Its even size keeps both
        // bytes of a 16-bit sample in the same block, which the swap by i ^ 1 relies on.
        uint8_t block[4096];
        for (int done = 0; done < bytes;) {
            const int n = bytes - done < int(sizeof block) ? bytes - done : int(sizeof block);
            for (int i = 0; i < n; i++) {
                if (add128)
                    block[i] = uint8_t(in[done + i] + 128);
                else
                    block[i] = (i ^ 1) < n ? in[done + (i ^ 1)] : in[done + i]; // a stray last byte stays
            }
            if (write_stream(f, block, n) != n) {
                return finish_saved_stream(f, ERR_WRITE);
            }
            done += n;
        }
    }
    // Between 0 and 3 zero bytes follow, which makes the file as long as the RIFF size says.
    const int pad = int(padded - bytes);
    static const uint8_t zeros[4] = {};
    if (pad && write_stream(f, zeros, pad) != pad) {
        return finish_saved_stream(f, ERR_WRITE);
    }
    return finish_saved_stream(f, 0);
}
