// The CDXL reader. Every chunk repeats the first one's header; the first header fixes the geometry,
// and a later chunk that disagrees ends the stream, so no packet is ever read past its buffer. A
// chunk's picture and its sound are two packets with one pts.
#include "media/video/cdxl.h"

#include <cstring>
#include <new>

#include "media/image/ilbm.h"
#include "media/video/video_decoder.h"
#include "runtime/streams.h"

namespace {

constexpr int HEADER = 32;
constexpr int DESCRIPTOR = 1080; // counted in every packet's size

// Multi-byte fields are big-endian in the file, and the sizes count bytes. depth is the number of
// bit planes.
struct CdxlHeader {
    int type, info, chunk_size, prev_size, width, height, depth, palette_size, sound_size;
};

// The fields from first to plane_size, ham and fps are settled by cdxl_open. Afterwards only the
// stream position, current_frame and sound_pending move, and they must agree: with sound_pending 0
// the stream stands on a chunk header, with 1 on the sound of chunk current_frame.
struct CdxlReader {
    qmStream *stream;
    CdxlHeader first;
    int width, height, row_bytes, depth;
    int frame_count, current_frame;
    // plane_size covers all planes of one picture; skip is what remains of a chunk once its
    // header, palette, planes and sound are read.
    int chunk_size, plane_size, sound_size, skip;
    int ham;
    double fps;
    int sound_pending;
};

// A packet: the header as read, its palette, and the data behind it.
struct CdxlPacket {
    CdxlHeader header;
    int audio;
    int data_size;
    double pts;
    // Colours as 0x00RRGGBB. Filled for picture packets only.
    uint32_t palette[256];
    // Start of a longer array: cdxl_next_packet allocates data_size bytes beyond the struct.
    uint8_t data[1];
};

CdxlHeader parse_header(const uint8_t *h) {
    auto be32 = [&](int o) {
        // The upper bytes are widened to unsigned, since shifting a byte of 128 or more by 24
        // would overflow an int. A size above 0x7FFFFFFF comes out negative, and cdxl_open refuses
        // it.
        return int(uint32_t(h[o]) << 24 | uint32_t(h[o + 1]) << 16 | h[o + 2] << 8 | h[o + 3]);
    };
    auto be16 = [&](int o) { return int(h[o] << 8 | h[o + 1]); };
    CdxlHeader c;
    c.type = h[0];
    c.info = h[1];
    c.chunk_size = be32(2);
    c.prev_size = be32(6);
    c.width = be16(14);
    c.height = be16(16);
    c.depth = h[19];
    c.palette_size = be16(20);
    c.sound_size = be16(22);
    return c;
}

bool read_header(qmStream *s, CdxlHeader *out) {
    uint8_t h[HEADER];
    if (read_stream(s, h, HEADER) != HEADER) return false;
    *out = parse_header(h);
    return true;
}

// type, info and prev_size may differ between chunks; the HAM choice comes from the first header
// alone.
bool same_layout(const CdxlHeader &a, const CdxlHeader &b) {
    return a.chunk_size == b.chunk_size && a.width == b.width && a.height == b.height && a.depth == b.depth &&
           a.palette_size == b.palette_size && a.sound_size == b.sound_size;
}

} // namespace

// A chunk of 20480 bytes falls in the middle band and gives 307200 / 20480 = 15 pictures per
// second. chunk_size must not be zero.
double cdxl_frames_per_second(int chunk_size) {
    const double rate = chunk_size >= 40001 ? 614400.0 : chunk_size < 13001 ? 153600.0 : 307200.0;
    return rate / chunk_size;
}

// Returns a reader that cdxl_close must release, or null with the stream closed again. On success
// the stream is back at byte 0, because cdxl_next_packet reads the first chunk again from its
// header.
void *cdxl_open(const char *name, qmVideoFormat *format) {
    auto *r = new (std::nothrow) CdxlReader{};
    if (!r) return nullptr;
    r->stream = open_stream(name, STREAM_READ | STREAM_ADAPTERS | STREAM_EMULATE_SEEK, format->adapter);
    if (!r->stream) {
        delete r;
        return nullptr;
    }
    const int64_t size = get_stream_size(r->stream);
    CdxlHeader h{};
    bool ok =
        size > 0 && read_header(r->stream, &h) && h.type == 1 && h.chunk_size < size && h.chunk_size > 0;
    if (ok) {
        // the second chunk's previous-size field must name the first chunk's size
        uint8_t prev[4];
        ok = seek_stream(r->stream, int64_t(h.chunk_size) + 2, STREAM_SEEK_BEGINNING) >= 0 &&
             read_stream(r->stream, prev, 4) == 4 &&
             int((uint32_t(prev[0]) << 24) | prev[1] << 16 | prev[2] << 8 | prev[3]) == h.chunk_size;
    }
    // a chunk that cannot hold what its header announces would make the skip negative (or divide by
    // a zero size): such files are refused here
    if (ok) ok = h.width > 0 && h.height > 0 && h.depth > 0 && h.depth <= 8 && h.palette_size <= 512;
    // sized only once the fields are known to be in range (a short file leaves them unread)
    const int64_t row_bytes = ((h.width + 15) >> 3) & 0x3FFE,
                  plane_size = ok ? row_bytes * h.height * h.depth : 0;
    // Summed in 64 bits because plane_size alone can exceed an int. Once it fits in chunk_size,
    // the int casts below lose nothing.
    if (ok) ok = int64_t(HEADER) + h.palette_size + plane_size + h.sound_size <= h.chunk_size;
    if (!ok || seek_stream(r->stream, 0, STREAM_SEEK_BEGINNING) < 0) {
        close_stream(r->stream);
        delete r;
        return nullptr;
    }
    r->first = h;
    r->width = h.width;
    r->height = h.height;
    // Rows are padded to whole 16-bit words: width 20 gives (35 >> 3) & 0x3FFE = 4 bytes.
    r->row_bytes = int(row_bytes);
    r->depth = h.depth;
    r->chunk_size = h.chunk_size;
    r->plane_size = int(plane_size);
    r->sound_size = h.sound_size;
    // Rounds down, so an incomplete last chunk is not counted. It is at least 1, as chunk_size is
    // below size.
    r->frame_count = int(size / h.chunk_size);
    r->ham = (h.info & 15) == 1;
    r->fps = cdxl_frames_per_second(h.chunk_size);
    r->skip = h.chunk_size - HEADER - r->plane_size - r->sound_size - h.palette_size;
    // One byte is one sample, so the rate is bytes per chunk times chunks per second: 735 bytes at
    // 15 chunks per second give 11025 Hz.
    int rate = int(r->sound_size * r->fps);
    if (r->sound_size && rate < 1) {
        // sound slower than 1 Hz cannot be played: it is passed over with the rest of the chunk
        r->skip += r->sound_size;
        r->sound_size = 0;
        rate = 0;
    }
    format->width = r->width;
    format->height = r->height;
    format->duration = int(r->frame_count / r->fps * 1000.0);
    format->samplerate = r->sound_size ? rate : 0;
    format->channels = r->sound_size ? 1 : 0;
    format->seekbybytes = 0;
    format->byterate = 0;
    format->argbframes = 1;
    format->flags = stream_is_noseek(r->stream) ? 0 : 1;
    format->frameduration = 0.0;
    if (!video_format_playable(format)) {
        // wider or higher than any bitmap
        close_stream(r->stream);
        delete r;
        return nullptr;
    }
    return r;
}

void cdxl_close(void *handle) {
    auto *r = static_cast<CdxlReader *>(handle);
    if (!r) return;
    close_stream(r->stream);
    delete r;
}

// Alternates between a chunk's picture and its sound, steered by sound_pending. Returns 0 with a
// packet the caller releases through cdxl_free_packet, -1 at the end or on a short or differing
// chunk, -2 when memory runs out.
int cdxl_next_packet(void *handle, qmVideoPacket *packet) {
    auto *r = static_cast<CdxlReader *>(handle);
    // A picture packet has room for the planes and, behind them, one byte per pixel where
    // cdxl_decode_picture puts the pens.
    const int64_t data_size =
        r->sound_pending ? r->sound_size : int64_t(r->width) * r->height + r->plane_size;
    void *block = ::operator new(sizeof(CdxlPacket) + size_t(data_size), std::nothrow);
    if (!block) return -2;
    auto *p = static_cast<CdxlPacket *>(block);
    p->data_size = int(data_size);
    const auto fail = [&] {
        ::operator delete(block);
        return -1;
    };
    if (r->sound_pending) {
        if (read_stream(r->stream, p->data, r->sound_size) != r->sound_size) return fail();
        r->sound_pending = 0;
        p->audio = 1;
        // Sound has no header of its own. The palette stays unset here, which is harmless because
        // cdxl_decode_picture turns sound packets away first.
        p->header = r->first;
    } else {
        if (r->current_frame >= r->frame_count || stream_at_end(r->stream)) return fail();
        if (!read_header(r->stream, &p->header) || !same_layout(p->header, r->first)) return fail();
        uint8_t pal[512];
        // Two bytes per entry. cdxl_open limits palette_size to 512 and same_layout holds later
        // chunks to it, so neither pal nor the 256 entries can overflow.
        const int entries = p->header.palette_size / 2;
        if (read_stream(r->stream, pal, p->header.palette_size) != p->header.palette_size) return fail();
        // Pens beyond the stored entries show black instead of uninitialised memory.
        std::memset(p->palette, 0, sizeof p->palette);
        for (int i = 0; i < entries; i++) {
            const int c = pal[2 * i] << 8 | pal[2 * i + 1];
            // Times 17 stretches 0..15 to 0..255: 0x0F80 becomes 0xFF8800.
            p->palette[i] = uint32_t(((c >> 8) & 15) * 17) << 16 | uint32_t(((c >> 4) & 15) * 17) << 8 |
                            uint32_t((c & 15) * 17);
        }
        if (read_stream(r->stream, p->data, r->plane_size) != r->plane_size) return fail();
        std::memset(p->data + r->plane_size, 0, size_t(r->width) * r->height);
        p->audio = 0;
        if (r->sound_size) r->sound_pending = 1;
    }
    p->pts = r->current_frame / r->fps;
    // Still set right after a picture with sound, so the skip and the frame step wait for the
    // sound packet, which thereby gets the same pts.
    if (!r->sound_pending) {
        // the chunk is done: the rest of it (and sound too slow to play) is passed over
        if (r->skip > 0) seek_stream(r->stream, r->skip, STREAM_SEEK_CURRENT);
        r->current_frame++;
    }
    packet->data = p;
    packet->audio = p->audio;
    packet->size = int(data_size) + DESCRIPTOR;
    packet->reserved = 0;
    packet->pts = p->pts;
    return 0;
}

void cdxl_free_packet(void *data) {
    ::operator delete(data);
}

// Returns 1 for a sound packet and 0 once the picture is written. planes[0] must hold width *
// height * 4 bytes.
int cdxl_decode_picture(void *handle, void *data, qmVideoFrameOut *out) {
    auto *r = static_cast<CdxlReader *>(handle);
    auto *p = static_cast<CdxlPacket *>(data);
    if (p->audio) return 1;
    uint8_t *pens = p->data + r->plane_size;
    auto *pixels = static_cast<uint32_t *>(out->planes[0]);
    planar_to_chunky(p->data, r->width, r->height, r->depth, r->row_bytes, pens, r->width);
    if (r->ham && r->depth > 6)
        ham8_decode(pens, pixels, p->palette, r->width, r->height);
    else if (r->ham)
        ham6_decode(pens, pixels, p->palette, r->width, r->height);
    else
        for (int64_t i = 0, n = int64_t(r->width) * r->height; i < n; i++)
            pixels[i] = p->palette[pens[i]];
    // On a little-endian machine 0x112233 is stored as the bytes 00 11 22 33, so alpha is 0.
    for (int64_t i = 0, n = int64_t(r->width) * r->height; i < n; i++)
        pixels[i] = __builtin_bswap32(pixels[i] & 0xFFFFFF); // bytes A, R, G, B in memory
    out->pitches[0] = r->width * 4;
    out->repeat = 0;
    out->bytepos = 0;
    out->pts_a = p->pts;
    out->pts_b = -1.0;
    return 0;
}

// Signed 8-bit samples become the high byte of 16-bit ones: 0x80 turns into -32768, 0x7F into
// 32512. A picture packet yields length 0.
void cdxl_decode_sound(void *, void *data, qmAudioDecodeOut *out) {
    auto *p = static_cast<CdxlPacket *>(data);
    const int n = p->audio ? p->data_size : 0;
    auto *dst = static_cast<int16_t *>(out->buffer);
    // capacity is in bytes, two per output sample.
    const int room = out->capacity / 2;
    const int count = n < room ? n : room;
    for (int i = 0; i < count; i++)
        dst[i] = int16_t(uint16_t(p->data[i]) << 8);
    out->length = count * 2;
    out->done = 1;
}

// Rounds down to a chunk start: 1500 ms at 15 pictures per second is 22.5, so frame 22. Times
// outside the film are clamped to its first or last frame. The by-bytes argument is ignored,
// matching seekbybytes 0.
int cdxl_seek(void *handle, int64_t ms, int) {
    auto *r = static_cast<CdxlReader *>(handle);
    int64_t frame = int64_t(double(ms) / 1000.0 * r->fps);
    if (frame >= r->frame_count) frame = r->frame_count - 1;
    if (frame < 0) frame = 0;
    seek_stream(r->stream, frame * r->chunk_size, STREAM_SEEK_BEGINNING);
    r->current_frame = int(frame);
    // A sound left pending from before the seek would make the next call read the chunk's header
    // as samples.
    r->sound_pending = 0;
    return 0;
}

// Nothing to drop: decoding keeps no state from one packet to the next.
void cdxl_flush(void *) {}

int cdxl_frame_count(void *handle) {
    return static_cast<CdxlReader *>(handle)->frame_count;
}

const char *cdxl_format_name(void *) {
    return "CDXL";
}

// The table is static, so the pointer stays valid. One empty cdxl_flush fills both flush entries.
const qmVideoDecoderOps *cdxl_decoder_ops() {
    static const qmVideoDecoderOps ops = {
        cdxl_open, cdxl_close, cdxl_next_packet, cdxl_free_packet, cdxl_decode_picture, cdxl_decode_sound,
        cdxl_seek, cdxl_flush, cdxl_flush,       cdxl_frame_count, cdxl_format_name};
    return &ops;
}
