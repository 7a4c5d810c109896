// PNG reading and writing on libpng: the reader brings every colour type to the readers' shared pixel
// layout (pens with a palette, or 0xAARRGGBB words); the writer stores pens or 32-bit pixels.
// libpng reports errors by jumping back to our recovery point, so the functions that set one keep
// only plain data in frames the jump crosses; everything they allocate sits in a state record that
// the calling function frees.
#include <png.h>

#include <cstdlib>
#include <cstring>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "runtime/streams.h"

namespace {

// Decoding and encoding both run in two layers. png_decode and png_encode_file create the libpng
// structures and a zeroed state record, then call png_decode_run or png_encode_run, which set the
// recovery point and do the work. The outer function cleans up afterwards, whether the run
// returned or was jumped out of. An error handler must not return to libpng, so this one jumps to
// the setjmp of the active run. When reading, palette_mode_setup or the libpng transforms settle
// the row format, and convert_row then turns rows into output pixels.
[[noreturn]] void png_fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

// Returning lets libpng carry on after a warning. Passing a null handler instead would select
// libpng's own, which prints to the console.
void png_ignore_warning(png_structp, png_const_charp) {}

void png_read_stream(png_structp png, png_bytep data, size_t length) {
    auto *s = static_cast<qmStream *>(png_get_io_ptr(png));
    // libpng expects the full length or no return at all, so a short read, such as a truncated
    // file, goes through png_error to png_fail and ends the decode.
    if (read_stream(s, data, int64_t(length)) != int64_t(length)) png_error(png, "Read error!");
}

void png_write_stream(png_structp png, png_bytep data, size_t length) {
    write_stream(static_cast<qmStream *>(png_get_io_ptr(png)), data, int64_t(length));
}

void png_flush_stream(png_structp png) {
    flush_stream(static_cast<qmStream *>(png_get_io_ptr(png)));
}

struct PngRead {
    qmStream *stream;
    int flags;
    png_structp png;
    // end receives the chunks behind the pixel data, apart from info, which describes the header.
    png_infop info, end;
    // out becomes the caller's pixel buffer on success. row holds one libpng row, and whole holds
    // all rows of an interlaced image. They live here so that png_decode can free them after a
    // jump.
    uint8_t *out, *row, *whole;
    uint32_t palette[256];
    // pen is -1 without a transparent pen, -2 when transparency was merged into the alpha channel,
    // and otherwise the pen's index.
    int width, height, depth, pen, alpha;
    bool palette_valid; // the palette table was filled (palette mode)
};

// The palette table and transparent pen of palette mode: 0, or 1643 for images without pens.
int palette_mode_setup(PngRead *st, int bits, int type) {
    png_structp png = st->png;
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        int count = 0;
        if (!png_get_PLTE(png, st->info, &plte, &count)) return ERR_NOPALETTE;
        // Entries beyond the file's count stay 0, which is black, because the record starts
        // zeroed.
        for (int i = 0; i < count && i < 256; i++)
            st->palette[i] = uint32_t(plte[i].red) << 16 | uint32_t(plte[i].green) << 8 | plte[i].blue;
    } else if (type == PNG_COLOR_TYPE_GRAY) {
        // Grey samples serve directly as pens, so 16-bit grey would need 65,536 entries and cannot
        // use the 256-entry table.
        if (bits > 8) return ERR_NOPALETTE;
        const unsigned top = (1u << bits) - 1;
        for (unsigned k = 0; k <= top; k++) {
            // Spreads the grey levels evenly from black to white: with 2 bits top is 3, and pens 0
            // to 3 become 0, 85, 170 and 255.
            const uint32_t v = k * 255 / top;
            st->palette[k] = v | v << 8 | v << 16;
        }
    } else {
        return ERR_NOPALETTE;
    }
    st->palette_valid = true;
    if (st->flags & IMGREAD_TRANSPARENCY) {
        png_bytep trans = nullptr;
        int count = 0;
        png_color_16p colour = nullptr;
        if (png_get_valid(png, st->info, PNG_INFO_tRNS) &&
            png_get_tRNS(png, st->info, &trans, &count, &colour) && count > 0) {
            if (type == PNG_COLOR_TYPE_PALETTE && trans) {
                // Only one pen can be reported, so the first fully transparent entry wins: alphas
                // 255, 128, 0, 0 give pen 2. Partly transparent entries are passed over.
                for (int i = 0; i < count; i++)
                    if (trans[i] == 0) {
                        st->pen = i;
                        break;
                    }
            } else if (colour && colour->gray <= (1u << bits) - 1) {
                // a grey image names its transparent sample value, which is its pen
                st->pen = colour->gray;
            }
        }
    }
    return 0;
}

// Writes the bytes in the order blue, green, red, alpha, which a little-endian machine reads as
// 0xAARRGGBB. An RGB pixel 0x10, 0x20, 0x30 is stored as 0x30, 0x20, 0x10, 0 and reads as
// 0x00102030. Pen rows are copied as they are and need one byte per pixel, which png_set_packing
// provides for small depths.
void convert_row(const uint8_t *in, uint8_t *out, int width, int type) {
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_PALETTE) {
        std::memcpy(out, in, size_t(width));
    } else if (type == PNG_COLOR_TYPE_RGB) {
        for (int x = 0; x < width; x++, in += 3, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = 0;
        }
    } else {
        for (int x = 0; x < width; x++, in += 4, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = in[3];
        }
    }
}

// Deflate packs at most 1,032 bytes into one, so a stream of known size that is too short for the rows
// its header announces is refused before the output is allocated.
bool data_can_be_there(qmStream *s, int64_t width, int64_t height, int bits, int type) {
    // The position is the one after png_read_info, which stops at the start of the pixel data, so
    // only the bytes still to come are counted. If size or position is unknown, the check lets the
    // image pass.
    const int64_t total = get_stream_size(s);
    const int64_t here = seek_stream(s, 0, STREAM_SEEK_CURRENT);
    if (total < 0 || here < 0) return true;
    const int channels = type == PNG_COLOR_TYPE_RGB          ? 3
                         : type == PNG_COLOR_TYPE_RGBA       ? 4
                         : type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                             : 1;
    // Rows are rounded up to whole bytes and get one filter byte: 100 by 50 pixels of 8-bit RGB
    // need (300 + 1) * 50 = 15,050 bytes, so at least 14 bytes must be left, as (14 + 1) * 1032 =
    // 15,480. The 64-bit operands keep the product from overflowing an int.
    const int64_t raw = ((width * bits * channels + 7) / 8 + 1) * height;
    const int64_t left = total > here ? total - here : 0;
    return raw <= (left + 1) * 1032;
}

// The part of the decode that libpng may jump out of: 0 or an error code.
int png_decode_run(PngRead *st) {
    png_structp png = st->png;
    // Errors raised by libpng below arrive here a second time with a nonzero value. The function
    // must not return while libpng can still jump, so all calls that may fail stay inside it.
    if (setjmp(png_jmpbuf(png))) return ERR_LOADPICTURE2;
    png_set_read_fn(png, st->stream, png_read_stream);
    png_set_user_limits(png, QM_MAX_IMAGE_SIDE, QM_MAX_IMAGE_SIDE);
    png_read_info(png, st->info);
    png_uint_32 w = 0, h = 0;
    int bits = 0, type = 0, interlace = 0;
    png_get_IHDR(png, st->info, &w, &h, &bits, &type, &interlace, nullptr, nullptr);
    if (!image_size_ok(w, h)) return ERR_LOADPICTURE2;
    st->width = int(w);
    st->height = int(h);
    // The depth describes the file, not the output. Grey and palette images keep their sample
    // size, so 16-bit grey reports 16, while grey with alpha reports 24.
    st->depth = type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_PALETTE ? bits
                : type == PNG_COLOR_TYPE_RGBA                                 ? 32
                                                                              : 24;
    // A probe ends before any pixel memory is allocated, so png_decode hands out a null pixel
    // pointer with the size.
    if (st->flags & IMGREAD_PROBE) {
        st->alpha = type == PNG_COLOR_TYPE_RGBA;
        return 0;
    }
    int bpp = 4;
    if (st->flags & IMGREAD_PALETTE) {
        if (int r = palette_mode_setup(st, bits, type)) return r;
        if (st->flags & IMGREAD_PALETTE_ONLY) return 0;
        // Unpacks 1-, 2- and 4-bit samples to one byte each without scaling them, so they remain
        // valid pens.
        if (bits < 8) png_set_packing(png);
        bpp = 1;
    } else {
        // These transforms bring every remaining colour type to 8-bit RGB or RGBA, the two layouts
        // convert_row widens to four bytes. They have to be requested before png_read_update_info.
        if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
        if ((st->flags & IMGREAD_TRANSPARENCY) && png_get_valid(png, st->info, PNG_INFO_tRNS)) {
            png_set_tRNS_to_alpha(png);
            st->pen = -2;
        }
        if (type == PNG_COLOR_TYPE_GRAY && bits < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (bits == 16) png_set_strip_16(png);
        if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    }
    if (!data_can_be_there(st->stream, st->width, st->height, bits, type)) return ERR_LOADPICTURE2;
    // Yields 1 for plain images and 7 for interlaced ones, and must precede png_read_update_info,
    // which fixes the row layout that the following queries report.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, st->info);
    const int out_type = png_get_color_type(png, st->info);
    const size_t rowbytes = png_get_rowbytes(png, st->info);
    const size_t out_bytes = image_buffer_bytes(st->width, st->height, bpp);
    const size_t need = out_type == PNG_COLOR_TYPE_RGB ? 3 : out_type == PNG_COLOR_TYPE_RGBA ? 4 : 1;
    // convert_row trusts its type argument, so a row too short for width pixels of that type must
    // be refused here. The next test makes sure that palette mode gets one-byte pixels and the
    // other mode three or four.
    if (rowbytes < need * size_t(st->width)) return ERR_LOADPICTURE2;
    if (bpp == 1 ? need != 1 : need == 1) return ERR_LOADPICTURE2;
    st->out = static_cast<uint8_t *>(image_alloc_pixels(out_bytes));
    st->row = static_cast<uint8_t *>(std::malloc(rowbytes));
    if (!st->out || !st->row) return ERR_MEM;
    const size_t out_row = size_t(st->width) * size_t(bpp);
    if (passes > 1) {
        // Each pass supplies only some of the pixels and libpng merges them into what the row
        // already holds. The rows must therefore survive in libpng's layout until the last pass,
        // and are converted afterwards.
        st->whole = static_cast<uint8_t *>(std::malloc(rowbytes * size_t(st->height)));
        if (!st->whole) return ERR_MEM;
        for (int p = 0; p < passes; p++)
            for (int y = 0; y < st->height; y++)
                png_read_row(png, st->whole + rowbytes * size_t(y), nullptr);
        for (int y = 0; y < st->height; y++)
            convert_row(st->whole + rowbytes * size_t(y), st->out + out_row * size_t(y), st->width, out_type);
    } else {
        for (int y = 0; y < st->height; y++) {
            png_read_row(png, st->row, nullptr);
            convert_row(st->row, st->out + out_row * size_t(y), st->width, out_type);
        }
    }
    // Reads on to the end of the file, so damage behind the pixels that libpng treats as an error
    // still fails the decode.
    png_read_end(png, st->end);
    // Tells whether the file's colour type has an alpha channel. Alpha made from a tRNS chunk is
    // not counted and shows only as pen -2.
    st->alpha = type == PNG_COLOR_TYPE_GRAY_ALPHA || type == PNG_COLOR_TYPE_RGBA;
    return 0;
}

} // namespace

// On success the caller owns *pixels. On failure only *error is written. palette, pen and alpha
// may be null; the other pointers must be valid.
void png_decode(qmStream *stream, int flags, int *width, int *height, int *depth, void **pixels,
                uint32_t **palette, int *pen, int *alpha, int *error) {
    PngRead st = {};
    st.stream = stream;
    st.flags = flags;
    st.pen = -1;
    st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
    if (st.png) st.info = png_create_info_struct(st.png);
    if (st.info) st.end = png_create_info_struct(st.png);
    // end exists only if both earlier creations succeeded, so testing it covers all three.
    int r = st.end ? png_decode_run(&st) : ERR_MEM;
    png_destroy_read_struct(&st.png, st.info ? &st.info : nullptr, st.end ? &st.end : nullptr);
    std::free(st.row);
    std::free(st.whole);
    if (r) {
        std::free(st.out);
        *error = r;
        return;
    }
    *width = st.width;
    *height = st.height;
    *depth = st.depth;
    *pixels = st.out;
    if (palette) {
        *palette = nullptr;
        // The copy always has 256 entries, whatever the depth, and belongs to the caller. If its
        // allocation fails, *palette stays null and the decode still counts as successful.
        if ((flags & IMGREAD_PALETTE_COPY) && st.depth <= 8 && !(flags & IMGREAD_PROBE)) {
            *palette = static_cast<uint32_t *>(qmos_alloc(int(sizeof st.palette), 0));
            if (*palette) std::memcpy(*palette, st.palette, sizeof st.palette);
        }
    }
    if (pen) *pen = st.pen;
    if (alpha) *alpha = (flags & IMGREAD_PALETTE) ? 0 : st.alpha;
    *error = 0;
}

namespace {

struct PngWrite {
    const qmPngWriteJob *job;
    png_structp png;
    png_infop info;
    qmStream *stream;
    // One packed output row, kept here so that png_encode_file can free it after a jump.
    uint8_t *row;
    png_color plte[256];
    uint8_t trns[256];
};

int png_encode_run(PngWrite *st) {
    png_structp png = st->png;
    const qmPngWriteJob *job = st->job;
    if (setjmp(png_jmpbuf(png))) return ERR_MEM;
    // Comes before the file is opened, so a job without any picture data does not replace an
    // existing file.
    if (!job->pens && !job->pixels) return ERR_MEM;
    st->stream = open_stream(job->file, STREAM_WRITE | STREAM_REPLACE | STREAM_ADAPTERS, nullptr);
    if (!st->stream) {
        set_error_string(job->file);
        return ERR_WRITEFILE;
    }
    png_set_write_fn(png, st->stream, png_write_stream, png_flush_stream);
    int bits = 8, type;
    if (job->pens) {
        // PNG palettes allow 1, 2, 4 or 8 bits, so depth 3 is raised to 4 and depths 5 to 7 to 8.
        // Any other depth is refused through the recovery point.
        bits = job->depth == 3 ? 4 : job->depth >= 5 && job->depth <= 7 ? 8 : job->depth;
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8) png_error(png, "bad depth");
        // A supplied palette must hold this many entries after the rounding: a job of depth 5 has
        // 256 read, not 32. Without a palette all entries are black.
        const int entries = 1 << bits;
        for (int i = 0; i < entries; i++) {
            const uint32_t c = job->palette ? job->palette[i] : 0;
            st->plte[i] = {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
        }
        png_set_PLTE(png, st->info, st->plte, entries);
        const int p = job->transparent_pen;
        if (p >= 0 && p < entries) {
            std::memset(st->trns, 255, sizeof st->trns);
            st->trns[p] = 0;
            // Entries behind the end of the table count as opaque, so it can stop at the pen: pen
            // 3 writes 255, 255, 255, 0.
            png_set_tRNS(png, st->info, st->trns, p + 1, nullptr);
        }
        type = PNG_COLOR_TYPE_PALETTE;
    } else {
        type = job->alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB;
    }
    png_set_IHDR(png, st->info, png_uint_32(job->width), png_uint_32(job->height), bits, type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, st->info);
    // Four bytes per pixel are enough for every layout written below, from packed pens to RGBA.
    const size_t row_bytes = image_buffer_bytes(job->width, 1, 4);
    st->row = static_cast<uint8_t *>(row_bytes ? std::calloc(row_bytes, 1) : nullptr);
    if (!st->row) return ERR_MEM;
    for (int y = 0; y < job->height; y++) {
        if (job->pens) {
            pack_index_row(job->pens + size_t(job->pen_bytes_per_row) * size_t(y), st->row, job->width, bits);
        } else {
            // The row distance is given in bytes and may exceed the width, hence the step through
            // a byte pointer.
            const auto *src =
                reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(job->pixels) +
                                                   size_t(job->pixel_bytes_per_row) * size_t(y));
            uint8_t *o = st->row;
            for (int x = 0; x < job->width; x++) {
                const uint32_t c = src[x];
                *o++ = uint8_t(c >> 16);
                *o++ = uint8_t(c >> 8);
                *o++ = uint8_t(c);
                if (job->alpha) *o++ = uint8_t(c >> 24);
            }
        }
        png_write_row(png, st->row);
    }
    png_write_end(png, nullptr);
    return 0;
}

} // namespace

void png_encode_file(qmPngWriteJob *job) {
    PngWrite st = {};
    st.job = job;
    st.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
    if (st.png) st.info = png_create_info_struct(st.png);
    int r = st.info ? png_encode_run(&st) : ERR_MEM;
    // Runs after failures too, once the file was opened. It receives the result so far, and what
    // it returns becomes the job's result.
    if (st.stream) r = finish_saved_stream(st.stream, r);
    png_destroy_write_struct(&st.png, st.info ? &st.info : nullptr);
    std::free(st.row);
    job->result = r;
}
