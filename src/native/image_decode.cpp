// The native image decoder: FFmpeg demuxes and decodes the first picture; RGB, grey and palette pixels
// are read component by component (16-bit samples keep their high byte, a set bit of MONOWHITE is
// black), everything else is converted by libswscale. Pictures with colour and a plain alpha channel
// keep it; grey and palette pictures with transparency are laid over black, as drawing them into an
// opaque RGB buffer would. The size is taken when the decoder asks for the picture's memory, before
// any pixel is decoded: a header-only request stops there, a picture beyond the limit is refused there,
// and so is one that declares more pixels than the stream's bytes can hold.
#include "native/qmos_image.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "native/ffapi.h"
#include "native/ffstream.h"
#include "os/qmos.h"
#include "runtime/streams.h"

namespace {

constexpr int kMaxSide = 32767;
constexpr int64_t kMaxPixels = int64_t(1) << 28;
// Packets read before the first picture must have come; a stream that gives none by then is no image.
constexpr int kMaxPackets = 256;

bool size_ok(int w, int h) {
    return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && int64_t(w) * h <= kMaxPixels;
}

// The most pixels that one byte of a file stands for in the most compressible pictures real encoders
// make (flat ones), with margin: a picture that declares more than its bytes can hold is refused before
// the decoder asks for its memory, where a few bytes could otherwise claim a gigabyte.
int64_t most_pixels_per_byte(AVCodecID codec) {
    switch (codec) {
    case AV_CODEC_ID_QOI: return 64;    // a run is one byte for at most 62 pixels
    case AV_CODEC_ID_GIF: return 4096;  // a 12-bit LZW code stands for at most 4,096 pixels
    case AV_CODEC_ID_BMP: return 32768; // RLE rows left blank by a 2-byte end of line, as the built-in reader
    case AV_CODEC_ID_PNG:
    case AV_CODEC_ID_APNG: return 16384; // deflate: 1,032 bytes a byte at most, of 8 one-bit pixels
    case AV_CODEC_ID_WEBP: return 65536; // lossless flat pictures: libwebp's spend a byte on 25,000 pixels
    case AV_CODEC_ID_TIFF:   // fax coding and JPEG-LS run mode spend about a bit on a row, of up to
    case AV_CODEC_ID_JPEGLS: // 32,767 pixels; JPEG 2000, JPEG XL and OpenEXR come near that
    case AV_CODEC_ID_JPEG2000:
    case AV_CODEC_ID_JPEGXL:
    case AV_CODEC_ID_EXR: return 262144;
    default: return 1024; // run-length and raw formats, and JPEG's Huffman coding (a bit a block)
    }
}

// Only image demuxers: a sound or video file is not a picture here, even when FFmpeg could show a frame.
bool image_demuxer(const AVInputFormat *f) {
    const std::string_view n = f->name;
    return n.ends_with("_pipe") || n == "gif" || n == "apng" || n == "ico" || n == "mjpeg";
}

// The first picture as the decoder declared it when it asked for its memory.
struct Declared {
    bool known = false;
    int width = 0, height = 0, format = AV_PIX_FMT_NONE;
};

struct Decode {
    bool header_only = false;
    Declared declared;
    qmMemoryName memory{};
    bool memory_made = false;
    qmStream *own = nullptr; // the stream opened over the data
    FfStreamIo io;
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    AVPacket *pkt = nullptr;
    AVFrame *frame = nullptr;
    SwsContext *sws = nullptr;
    uint32_t *pixels = nullptr;
    qmBitmap *alpha = nullptr;

    ~Decode() {
        ff::sws_freeContext(sws);
        ff::av_frame_free(&frame);
        ff::av_packet_free(&pkt);
        ff::avcodec_free_context(&dec);
        if (fmt) ff::avformat_close_input(&fmt);
        ffstream_close(&io);
        if (own) close_stream(own);
        if (memory_made) release_memory_name(&memory);
        qmos_free(pixels);
        if (alpha) free_alpha(alpha);
    }
};

// The decoder's request for a picture's memory comes after it has read the picture's size and before
// it decodes a pixel into it: a few hundred bytes can declare hundreds of megabytes.
int picture_buffer(AVCodecContext *c, AVFrame *frame, int flags) {
    auto *d = static_cast<Decode *>(c->opaque);
    // the picture's own size: the memory may be asked for its coded size, a little larger
    const int w = c->width > 0 ? c->width : frame->width, h = c->height > 0 ? c->height : frame->height;
    if (!d->declared.known) d->declared = {true, w, h, frame->format};
    if (!size_ok(w, h)) return AVERROR_INVALIDDATA;
    if (d->header_only) return AVERROR_EXIT; // the size is all that was asked for
    return ff::avcodec_default_get_buffer2(c, frame, flags);
}

// Opens the demuxer and the decoder of the first video stream and decodes the first picture, or for a
// header-only request reads its size: 0, 1358 or 1000.
int open_decoder(Decode &d, qmStream *stream, const qmos_data *data) {
    if (!stream) {
        if (!data || !data->bytes || data->size <= 0 || data->size > INT64_C(0xffffffff))
            return ERR_LOADPICTURE2;
        if (!make_memory_name(&d.memory, data->bytes, uint32_t(data->size))) return ERR_MEM;
        d.memory_made = true;
        d.own = stream = open_stream(d.memory.text, STREAM_READ, nullptr);
        if (!stream) return ERR_MEM;
    }
    // the picture is the whole stream, whatever a reader tried before
    if (seek_stream(stream, 0, STREAM_SEEK_BEGINNING) < 0) return ERR_LOADPICTURE2;
    if (!ffstream_open(&d.io, stream)) return ERR_MEM;
    if (const int rc = ffstream_open_input(&d.io, &d.fmt)) return rc == -1 ? ERR_MEM : ERR_LOADPICTURE2;
    if (!image_demuxer(d.fmt->iformat)) return ERR_LOADPICTURE2;
    const AVCodec *codec = nullptr;
    const int index = ff::av_find_best_stream(d.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec) return ERR_LOADPICTURE2;
    const AVCodecParameters *par = d.fmt->streams[index]->codecpar;
    if ((par->width || par->height) && !size_ok(par->width, par->height)) return ERR_LOADPICTURE2;
    d.dec = ff::avcodec_alloc_context3(codec);
    d.pkt = ff::av_packet_alloc();
    d.frame = ff::av_frame_alloc();
    if (!d.dec || !d.pkt || !d.frame) return ERR_MEM;
    if (ff::avcodec_parameters_to_context(d.dec, par) < 0) return ERR_LOADPICTURE2;
    // No allocation for a picture we would refuse anyway, or that the stream's bytes cannot hold (the
    // decoder checks this before it sizes any buffer by the picture); the size alone needs no memory.
    d.dec->max_pixels = kMaxPixels;
    const int64_t bytes = stream ? get_stream_size(stream) : data->size,
                  per_byte = most_pixels_per_byte(codec->id);
    if (!d.header_only && bytes >= 0 && bytes < kMaxPixels / per_byte)
        d.dec->max_pixels = (bytes + 1) * per_byte;
    d.dec->opaque = &d;
    d.dec->get_buffer2 = picture_buffer;
    // Damaged data fails instead of being concealed. The TIFF decoder would also refuse every tag it does
    // not know, so it only checks what it reads.
    d.dec->err_recognition =
        codec->id == AV_CODEC_ID_TIFF ? AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER : AV_EF_EXPLODE;
    d.dec->thread_count = 1;
    if (ff::avcodec_open2(d.dec, codec, nullptr) < 0) return ERR_LOADPICTURE2;
    for (int packets = 0; packets < kMaxPackets; packets++) {
        const int got = ff::av_read_frame(d.fmt, d.pkt);
        if (got >= 0 && d.pkt->stream_index != index) {
            ff::av_packet_unref(d.pkt);
            continue;
        }
        const int sent = ff::avcodec_send_packet(d.dec, got >= 0 ? d.pkt : nullptr);
        ff::av_packet_unref(d.pkt);
        if (d.header_only && d.declared.known) break; // whether the decoder failed for it or not
        if (sent < 0 && sent != AVERROR(EAGAIN) && got >= 0) return ERR_LOADPICTURE2;
        const int rc = ff::avcodec_receive_frame(d.dec, d.frame);
        if (d.header_only && d.declared.known) break;
        if (rc == 0) {
            if (d.frame->decode_error_flags || (d.frame->flags & AV_FRAME_FLAG_CORRUPT))
                return ERR_LOADPICTURE2;
            return size_ok(d.frame->width, d.frame->height) ? 0 : ERR_LOADPICTURE2;
        }
        if (rc != AVERROR(EAGAIN) || got < 0) return ERR_LOADPICTURE2;
    }
    if (d.header_only && d.declared.known)
        return size_ok(d.declared.width, d.declared.height) ? 0 : ERR_LOADPICTURE2;
    return ERR_LOADPICTURE2;
}

struct Layout {
    const AVPixFmtDescriptor *desc;
    bool direct; // components read one by one
    bool colour; // three colour components (RGB or YUV)
    bool alpha;  // an alpha component or a palette with alpha
};

// GIF pictures come out of the decoder as 32-bit words, but they are indexed: no alpha channel of theirs
// is handed on.
Layout layout_of(int format, bool indexed) {
    Layout l{};
    l.desc = ff::av_pix_fmt_desc_get(AVPixelFormat(format));
    if (!l.desc) return l;
    const uint64_t flags = l.desc->flags;
    const bool pal = format == AV_PIX_FMT_PAL8;
    l.colour = !indexed && !pal && !(flags & AV_PIX_FMT_FLAG_PAL) && l.desc->nb_components >= 3;
    l.alpha = (flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    const bool plain = !(flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER));
    l.direct = plain && (pal || ((flags & AV_PIX_FMT_FLAG_RGB) && l.desc->nb_components >= 3) ||
                         (!(flags & AV_PIX_FMT_FLAG_PAL) && l.desc->nb_components <= 2));
    return l;
}

uint32_t to8(uint32_t v, int depth) {
    if (depth >= 8) return (v >> (depth - 8)) & 255;
    return depth > 0 ? v * 255 / ((1u << depth) - 1) : 0;
}

// Fills d.pixels (0x00RRGGBB, alpha in the top byte) row by row: 0 or 1000.
int convert(Decode &d, const Layout &l, int w, int h) {
    const AVFrame *f = d.frame;
    if (f->format == AV_PIX_FMT_PAL8) {
        const auto *pal = reinterpret_cast<const uint32_t *>(f->data[1]); // native 0xAARRGGBB entries
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                d.pixels[size_t(y) * w + x] = pal[f->data[0][size_t(y) * f->linesize[0] + x]];
        return 0;
    }
    if (l.direct) {
        auto *line = static_cast<uint32_t *>(ff::av_malloc(size_t(w) * 4));
        if (!line) return ERR_MEM;
        const int n = l.desc->nb_components;
        // grey: Y (and A); colour: R, G, B (and A)
        const int shifts[2][4] = {{16, 24, 0, 0}, {16, 8, 0, 24}};
        for (int y = 0; y < h; y++) {
            uint32_t *out = d.pixels + size_t(y) * w;
            std::memset(out, 0, size_t(w) * 4);
            for (int c = 0; c < n; c++) {
                ff::av_read_image_line2(line, const_cast<const uint8_t **>(f->data), f->linesize, l.desc, 0,
                                        y, c, w, 0, 4);
                const int depth = l.desc->comp[c].depth;
                const int shift = shifts[n >= 3][c];
                // a set bit of MONOWHITE is black
                const uint32_t flip = c == 0 && f->format == AV_PIX_FMT_MONOWHITE ? 255 : 0;
                for (int x = 0; x < w; x++) {
                    const uint32_t v = to8(line[x], depth) ^ flip;
                    out[x] |= (n < 3 && c == 0) ? v * 0x010101u : v << shift;
                }
            }
            if (!l.alpha)
                for (int x = 0; x < w; x++)
                    out[x] |= 0xff000000u;
        }
        ff::av_free(line);
        return 0;
    }
    d.sws =
        ff::sws_getContext(w, h, AVPixelFormat(f->format), w, h, AV_PIX_FMT_BGRA,
                           SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (!d.sws) return ERR_LOADPICTURE2; // a pixel format the scaler does not take
    // B, G, R, A in memory is the native 0xAARRGGBB word: the scaler writes the pixels themselves
    uint8_t *dst[4] = {reinterpret_cast<uint8_t *>(d.pixels), nullptr, nullptr, nullptr};
    const int dst_stride[4] = {w * 4, 0, 0, 0};
    if (ff::sws_scale(d.sws, f->data, f->linesize, 0, h, dst, dst_stride) != h) return ERR_LOADPICTURE2;
    if (!l.alpha)
        for (size_t i = 0; i < size_t(w) * h; i++)
            d.pixels[i] |= 0xff000000u;
    return 0;
}

} // namespace

int qmos_decode_image(qmStream *stream, const qmos_data *data, const char *, int flags, int, int,
                      uint32_t **pixels, int *width, int *height, int *depth, int *has_alpha,
                      uint32_t **palette, int *transparent_pen, qmBitmap **alpha) {
    if (!ff_load()) return ERR_LOADPICTURE2; // without FFmpeg no picture is native
    Decode d;
    d.header_only = (flags & QMOS_DECODE_HEADER_ONLY) != 0;
    if (const int rc = open_decoder(d, stream, data)) return rc;
    // a header-only request has the size the decoder declared (or, from a decoder that never asked for
    // memory, its first picture)
    const bool declared = d.header_only && d.declared.known;
    const Layout l =
        layout_of(declared ? d.declared.format : d.frame->format, d.dec->codec_id == AV_CODEC_ID_GIF);
    if (!l.desc) return ERR_LOADPICTURE2;
    const int w = declared ? d.declared.width : d.frame->width,
              h = declared ? d.declared.height : d.frame->height;
    const bool keeps_alpha = l.colour && l.alpha; // only colour pictures hand on their alpha channel
    auto hand_out_header = [&] {
        if (width) *width = w;
        if (height) *height = h;
        if (depth) *depth = keeps_alpha ? 32 : 24;
        if (has_alpha) *has_alpha = keeps_alpha ? 1 : 0;
    };
    if (flags & QMOS_DECODE_HEADER_ONLY) {
        hand_out_header();
        return 0;
    }
    if (flags & QMOS_DECODE_PALETTE) return ERR_NOPALETTE;
    // at most 2^28 pixels, so the size fits an int
    d.pixels = static_cast<uint32_t *>(qmos_alloc(int(int64_t(w) * h * 4), 0));
    if (!d.pixels) return ERR_MEM;
    if (const int rc = convert(d, l, w, h)) return rc;
    const size_t n = size_t(w) * h;
    if (keeps_alpha && alpha) {
        d.alpha = alloc_alpha(w, h, 1, nullptr, 0);
        if (!d.alpha) return ERR_ALLOCALPHA;
        uint8_t *base = nullptr;
        int bpr = 0;
        void *token = lock_plane(d.alpha, &base, &bpr, 1);
        if (!token) return ERR_LOCKBMAP;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                base[size_t(y) * bpr + x] = uint8_t(d.pixels[size_t(y) * w + x] >> 24);
        unlock_plane(token);
        for (size_t i = 0; i < n; i++)
            d.pixels[i] &= 0xffffffu;
    } else if (!keeps_alpha) {
        for (size_t i = 0; i < n; i++) {
            const uint32_t p = d.pixels[i], a = p >> 24;
            if (a == 255) {
                d.pixels[i] = p & 0xffffffu;
                continue;
            }
            auto over_black = [a](uint32_t c) { return (c * a + 127) / 255; };
            d.pixels[i] =
                over_black((p >> 16) & 255) << 16 | over_black((p >> 8) & 255) << 8 | over_black(p & 255);
        }
    }
    hand_out_header();
    if (palette) *palette = nullptr;
    if (transparent_pen) *transparent_pen = -1;
    if (alpha) *alpha = d.alpha;
    d.alpha = nullptr;
    *pixels = d.pixels;
    d.pixels = nullptr;
    return 0;
}

int qmos_decode_image_memory(const void *bytes, int64_t size, uint32_t **pixels, int *width, int *height) {
    const qmos_data data{bytes, size};
    int w = 0, h = 0;
    const int rc = qmos_decode_image(nullptr, &data, nullptr, 0, 0, 0, pixels, &w, &h, nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
    if (rc == 0) {
        if (width) *width = w;
        if (height) *height = h;
    }
    return rc;
}

void qmos_free_decoded_image(uint32_t *pixels) {
    qmos_free(pixels);
}

uint32_t *qmos_decoded_pixels(uint32_t *pixels) {
    return pixels;
}
