// JPEG reading and writing on libjpeg: the decoder turns RGB, grey, CMYK and YCCK images into
// 0x00RRGGBB words and rotates them upright by their Exif orientation; the encoder compresses 32-bit
// pixels into a block of memory that grows as the data needs.
// libjpeg reports errors by jumping back to our recovery point, so the functions that set one keep
// only plain data in frames the jump crosses; what they allocate sits in a state record that the
// calling function frees.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "engine/errcodes.h"
#include "media/image/image_codec.h"
#include "runtime/streams.h"

namespace {

constexpr size_t JPEG_BUFFER = 4096;
// libjpeg-turbo's fast Huffman path wants a few kilobytes of data in hand per MCU: a source buffer of
// 4,096 bytes would keep it on the slow path for most of the scan
constexpr size_t JPEG_SOURCE_BUFFER = 65536;

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}
void jpeg_emit_nothing(j_common_ptr, int) {}
void jpeg_output_nothing(j_common_ptr) {}
void jpeg_format_nothing(j_common_ptr, char *buffer) {
    buffer[0] = 0;
}
void jpeg_reset_error(j_common_ptr cinfo) {
    cinfo->err->num_warnings = 0;
    cinfo->err->msg_code = 0;
}

void jpeg_quiet_errors(JpegError *err) {
    jpeg_std_error(&err->pub);
    err->pub.error_exit = jpeg_fail;
    err->pub.emit_message = jpeg_emit_nothing;
    err->pub.output_message = jpeg_output_nothing;
    err->pub.format_message = jpeg_format_nothing;
    err->pub.reset_error_mgr = jpeg_reset_error;
}

// --- the stream source ---

struct StreamSource {
    jpeg_source_mgr pub;
    qmStream *stream;
    JOCTET *buffer;
    bool start;
};

void source_init(j_decompress_ptr cinfo) {
    reinterpret_cast<StreamSource *>(cinfo->src)->start = true;
}

boolean source_fill(j_decompress_ptr cinfo) {
    auto *src = reinterpret_cast<StreamSource *>(cinfo->src);
    int64_t n = read_stream(src->stream, src->buffer, int64_t(JPEG_SOURCE_BUFFER));
    if (n <= 0) {
        if (src->start) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        // a cut stream ends as if its end marker had come: the rest of the scan decodes as blank
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        n = 2;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = size_t(n);
    src->start = false;
    return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr *src = cinfo->src;
    size_t n = size_t(count);
    while (n > src->bytes_in_buffer) {
        n -= src->bytes_in_buffer;
        source_fill(cinfo);
    }
    src->next_input_byte += n;
    src->bytes_in_buffer -= n;
}

void source_term(j_decompress_ptr) {}

void use_stream_source(j_decompress_ptr cinfo, qmStream *stream) {
    auto *src = static_cast<StreamSource *>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(StreamSource)));
    src->buffer = static_cast<JOCTET *>((*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo),
                                                                   JPOOL_PERMANENT, JPEG_SOURCE_BUFFER));
    src->stream = stream;
    src->start = true;
    src->pub.init_source = source_init;
    src->pub.fill_input_buffer = source_fill;
    src->pub.skip_input_data = source_skip;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = source_term;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
    cinfo->src = &src->pub;
}

#if defined(JCS_EXTENSIONS) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool DIRECT_BGRX = true;
constexpr J_COLOR_SPACE DIRECT_SPACE = JCS_EXT_BGRX;
#else
constexpr bool DIRECT_BGRX = false;
constexpr J_COLOR_SPACE DIRECT_SPACE = JCS_RGB;
#endif

// libjpeg-turbo fills the X byte of its 32-bit layouts with 0xFF; our words carry 0 there.
void clear_filler(uint32_t *p, int64_t n) {
    int64_t i = 0;
#ifdef __SSE2__
    const __m128i keep = _mm_set1_epi32(0x00FFFFFF);
    for (; i + 4 <= n; i += 4) {
        auto *v = reinterpret_cast<__m128i *>(p + i);
        _mm_storeu_si128(v, _mm_and_si128(_mm_loadu_si128(v), keep));
    }
#endif
    for (; i < n; i++)
        p[i] &= 0x00FFFFFF;
}

struct JpegRead {
    jpeg_decompress_struct cinfo;
    JpegError err;
    bool created;
    uint32_t *out;
    int width, height;
};

bool has_adobe_marker(j_decompress_ptr cinfo) {
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 14 && m->data_length > 11 && std::memcmp(m->data, "Adobe", 5) == 0)
            return true;
    return false;
}

// Where pixel (x, y) of a W x H picture lands for an orientation, as an index into the output.
struct Placement {
    int64_t start; // index of pixel (0, 0)
    int64_t dx;    // step for x + 1
    int64_t dy;    // step for y + 1
};

Placement placement(int orientation, int64_t w, int64_t h) {
    // output rows are h long for the turned orientations 5 to 8, else w long
    switch (orientation) {
    case 2: return {w - 1, -1, w};
    case 3: return {w * h - 1, -1, -w};
    case 4: return {(h - 1) * w, 1, -w};
    case 5: return {0, h, 1};
    case 6: return {h - 1, h, -1};
    case 7: return {(w - 1) * h + h - 1, -h, -1};
    case 8: return {(w - 1) * h, -h, 1};
    default: return {0, 1, w};
    }
}

int jpeg_decode_run(JpegRead *st, qmStream *stream, int probe, int orientation) {
    j_decompress_ptr cinfo = &st->cinfo;
    if (setjmp(st->err.jump)) return ERR_LOADPICTURE2;
    jpeg_create_decompress(cinfo);
    st->created = true;
    use_stream_source(cinfo, stream);
    jpeg_save_markers(cinfo, JPEG_APP0 + 14, 256);
    jpeg_read_header(cinfo, TRUE);
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    const int64_t w = cinfo->image_width, h = cinfo->image_height;
    if (!image_size_ok(w, h)) return ERR_LOADPICTURE2;
    // only RGB output is turned; damaged orientations are taken as stored
    const int turn = cmyk || orientation < 1 || orientation > 8 ? 1 : orientation;
    // upright RGB pictures are decoded straight into the output words (bytes B, G, R, X of a
    // little-endian word), whose X byte is cleared row by row
    const bool direct = DIRECT_BGRX && !cmyk && turn == 1;
    cinfo->out_color_space = cmyk ? JCS_CMYK : direct ? DIRECT_SPACE : JCS_RGB;
    st->width = int(turn >= 5 ? h : w);
    st->height = int(turn >= 5 ? w : h);
    if (probe) return 0;
    // Huffman coding spends at least a bit on every 8 x 8 block, arithmetic coding a byte on 65,536
    // pixels even for a flat picture: a stream of known size that is shorter than that cannot hold the
    // picture its header announces (a cut one included), and nothing is allocated for it
    const int64_t total = get_stream_size(stream);
    const int64_t per_byte = cinfo->arith_code ? 65536 : 1024;
    if (total >= 0 && w * h > (total + 1) * per_byte) return ERR_LOADPICTURE2;
    jpeg_start_decompress(cinfo);
    const bool inverted = cmyk && has_adobe_marker(cinfo);
    const int comps = cinfo->output_components;
    if (comps != (cmyk || direct ? 4 : 3) || int64_t(cinfo->output_width) != w ||
        int64_t(cinfo->output_height) != h)
        return ERR_LOADPICTURE2;
    JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                 JDIMENSION(w) * JDIMENSION(comps), 1);
    st->out = static_cast<uint32_t *>(image_alloc_pixels(image_buffer_bytes(w, h, 4)));
    if (!st->out) return ERR_MEM;
    const Placement pl = placement(turn, w, h);
    uint32_t *out = st->out;
    while (cinfo->output_scanline < cinfo->output_height) {
        const int64_t y = cinfo->output_scanline;
        if (direct) {
            // two rows at a time: libjpeg's row group for 2 x 2 subsampling, which the filler pass
            // then finds in the first-level cache
            JSAMPROW targets[2];
            const int64_t rows = h - y < 2 ? h - y : 2;
            for (int64_t i = 0; i < rows; i++)
                targets[i] = reinterpret_cast<JSAMPROW>(out + (y + i) * w);
            const JDIMENSION got = jpeg_read_scanlines(cinfo, targets, JDIMENSION(rows));
            if (got == 0) return ERR_LOADPICTURE2;
            clear_filler(out + y * w, int64_t(got) * w); // while the rows are still in the cache
            continue;
        }
        if (jpeg_read_scanlines(cinfo, row, 1) != 1) return ERR_LOADPICTURE2;
        const JSAMPLE *s = row[0];
        if (cmyk) {
            uint32_t *o = out + y * w;
            const unsigned flip = inverted ? 255 : 0;
            for (int64_t x = 0; x < w; x++, s += 4) {
                const unsigned c = s[0] ^ flip, m = s[1] ^ flip, yl = s[2] ^ flip, k = 255 - (s[3] ^ flip);
                o[x] = (255 - c) * k / 255 << 16 | (255 - m) * k / 255 << 8 | (255 - yl) * k / 255;
            }
        } else if (turn == 1) {
            uint32_t *o = out + y * w;
            for (int64_t x = 0; x < w; x++, s += 3)
                o[x] = uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
        } else {
            int64_t at = pl.start + y * pl.dy;
            for (int64_t x = 0; x < w; x++, s += 3, at += pl.dx)
                out[at] = uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
        }
    }
    jpeg_finish_decompress(cinfo);
    return 0;
}

} // namespace

int jpeg_decode(qmStream *stream, int probe, int orientation, int *width, int *height, uint32_t **pixels) {
    auto *st = static_cast<JpegRead *>(std::calloc(1, sizeof(JpegRead)));
    if (!st) return ERR_MEM;
    jpeg_quiet_errors(&st->err);
    st->cinfo.err = &st->err.pub;
    const int r = jpeg_decode_run(st, stream, probe, orientation);
    if (st->created) jpeg_destroy_decompress(&st->cinfo);
    if (r == 0) {
        *width = st->width;
        *height = st->height;
        if (!probe && pixels)
            *pixels = st->out;
        else
            std::free(st->out);
    } else {
        std::free(st->out);
    }
    std::free(st);
    return r;
}

// --- the encoder ---

namespace {

struct GrowingBlock {
    uint8_t *data;
    size_t capacity;
    size_t size;
};

struct MemoryDestination {
    jpeg_destination_mgr pub;
    GrowingBlock *block;
};

// The compressor writes straight into the block, which doubles when it fills.
void destination_init(j_compress_ptr cinfo) {
    auto *dst = reinterpret_cast<MemoryDestination *>(cinfo->dest);
    dst->pub.next_output_byte = dst->block->data;
    dst->pub.free_in_buffer = dst->block->capacity;
}

boolean destination_empty(j_compress_ptr cinfo) {
    auto *dst = reinterpret_cast<MemoryDestination *>(cinfo->dest);
    GrowingBlock *b = dst->block;
    // libjpeg calls this only when the whole block is full
    const size_t cap = b->capacity ? b->capacity * 2 : JPEG_BUFFER;
    auto *grown = cap > b->capacity ? static_cast<uint8_t *>(std::realloc(b->data, cap)) : nullptr;
    if (!grown) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dst->pub.next_output_byte = grown + b->capacity;
    dst->pub.free_in_buffer = cap - b->capacity;
    b->data = grown;
    b->capacity = cap;
    return TRUE;
}

void destination_term(j_compress_ptr cinfo) {
    auto *dst = reinterpret_cast<MemoryDestination *>(cinfo->dest);
    dst->block->size = dst->block->capacity - dst->pub.free_in_buffer;
}

struct JpegWrite {
    jpeg_compress_struct cinfo;
    JpegError err;
    MemoryDestination dest;
    GrowingBlock block;
    bool created;
    uint8_t *row;
};

int jpeg_encode_run(JpegWrite *st, const qmJpegEncodeJob *job) {
    j_compress_ptr cinfo = &st->cinfo;
    if (setjmp(st->err.jump)) return ERR_MEM;
    jpeg_create_compress(cinfo);
    st->created = true;
    st->dest.pub.init_destination = destination_init;
    st->dest.pub.empty_output_buffer = destination_empty;
    st->dest.pub.term_destination = destination_term;
    st->dest.block = &st->block;
    cinfo->dest = &st->dest.pub;
    cinfo->image_width = JDIMENSION(job->width);
    cinfo->image_height = JDIMENSION(job->height);
    // machine-order words are the bytes B, G, R, X here: libjpeg-turbo takes such rows as they are
    const bool direct = DIRECT_BGRX && !job->byte_order;
    cinfo->input_components = direct ? 4 : 3;
    cinfo->in_color_space = direct ? DIRECT_SPACE : JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, job->quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    if (direct) {
        const auto *row = static_cast<const uint8_t *>(job->pixels);
        for (int y = 0; y < job->height; y++, row += job->bytes_per_row) {
            JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};
            jpeg_write_scanlines(cinfo, rows, 1);
        }
        jpeg_finish_compress(cinfo);
        return 0;
    }
    st->row = static_cast<uint8_t *>(std::malloc(size_t(job->width) * 3));
    if (!st->row) return ERR_MEM;
    const auto *src = static_cast<const uint8_t *>(job->pixels);
    JSAMPROW rows[1] = {st->row};
    for (int y = 0; y < job->height; y++, src += job->bytes_per_row) {
        uint8_t *o = st->row;
        if (job->byte_order) {
            for (int x = 0; x < job->width; x++, o += 3)
                std::memcpy(o, src + 4 * x + 1, 3);
        } else {
            const auto *p = reinterpret_cast<const uint32_t *>(src);
            for (int x = 0; x < job->width; x++, o += 3) {
                o[0] = uint8_t(p[x] >> 16);
                o[1] = uint8_t(p[x] >> 8);
                o[2] = uint8_t(p[x]);
            }
        }
        jpeg_write_scanlines(cinfo, rows, 1);
    }
    jpeg_finish_compress(cinfo);
    return 0;
}

} // namespace

void jpeg_encode_memory(qmJpegEncodeJob *job) {
    qmJpegMemory *memory = job->reuse;
    job->reuse = nullptr;
    job->memory = nullptr;
    job->data = nullptr;
    job->size = 0;
    if (!image_size_ok(job->width, job->height) || !job->pixels) {
        jpeg_memory_free(memory);
        job->result = ERR_MEM;
        return;
    }
    if (!memory) memory = static_cast<qmJpegMemory *>(std::calloc(1, sizeof(qmJpegMemory)));
    auto *st = static_cast<JpegWrite *>(std::calloc(1, sizeof(JpegWrite)));
    if (memory && st) {
        // an earlier frame's block serves again; else room for an image that hardly compresses
        const size_t first = image_buffer_bytes(job->width, job->height, 3);
        st->block.data = memory->data ? memory->data : static_cast<uint8_t *>(std::malloc(first));
        st->block.capacity = memory->data ? memory->capacity : st->block.data ? first : 0;
        memory->data = nullptr;
    }
    if (!memory || !st || !st->block.data) {
        if (st) std::free(st->block.data);
        std::free(st);
        jpeg_memory_free(memory);
        job->result = ERR_MEM;
        return;
    }
    jpeg_quiet_errors(&st->err);
    st->cinfo.err = &st->err.pub;
    const int r = jpeg_encode_run(st, job);
    if (st->created) jpeg_destroy_compress(&st->cinfo);
    std::free(st->row);
    // a compressed size beyond an int cannot be handed out
    if (r == 0 && st->block.size <= size_t(INT32_MAX)) {
        memory->data = st->block.data;
        memory->size = int(st->block.size);
        memory->capacity = st->block.capacity;
        job->memory = memory;
        job->data = memory->data;
        job->size = memory->size;
        job->result = 0;
    } else {
        std::free(st->block.data);
        std::free(memory);
        job->result = ERR_MEM;
    }
    std::free(st);
}

void jpeg_memory_free(qmJpegMemory *memory) {
    if (!memory) return;
    std::free(memory->data);
    std::free(memory);
}
