// PNG encoding of 32-bit pixels into memory with libpng. The caller's pixels are only read: libpng's
// own transforms put the bytes in order (and drop the filler byte of pictures without alpha).
#include "native/qmos_image.h"

#include <png.h>

#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "engine/errcodes.h"
#include "os/qmos.h"

namespace {

struct Output {
    uint8_t *bytes;
    size_t size, capacity;
    bool failed;
};

void write_cb(png_structp png, png_bytep data, png_size_t n) {
    auto *out = static_cast<Output *>(png_get_io_ptr(png));
    if (out->failed) return;
    if (n > size_t(INT_MAX) - out->size) {
        out->failed = true;
        return;
    }
    if (out->size + n > out->capacity) {
        size_t cap = out->capacity ? out->capacity : 4096;
        while (cap < out->size + n)
            cap *= 2;
        auto *grown = static_cast<uint8_t *>(std::realloc(out->bytes, cap));
        if (!grown) {
            out->failed = true;
            return;
        }
        out->bytes = grown;
        out->capacity = cap;
    }
    std::memcpy(out->bytes + out->size, data, n);
    out->size += n;
}

void flush_cb(png_structp) {}

// Kept apart from C++ objects: libpng reports errors by longjmp.
bool write_png(Output *out, const uint8_t *pixels, int width, int height, int bytes_per_row, int alpha,
               int swapped) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, write_cb, flush_cb);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Memory holds B, G, R, A for native words, A, R, G, B for swapped ones.
    if (!swapped) png_set_bgr(png);
    if (alpha) {
        if (swapped) png_set_swap_alpha(png);
    } else {
        png_set_filler(png, 0, swapped ? PNG_FILLER_BEFORE : PNG_FILLER_AFTER);
    }
    for (int y = 0; y < height; y++)
        png_write_row(png, const_cast<png_bytep>(pixels + size_t(y) * size_t(bytes_per_row)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return !out->failed;
}

} // namespace

int qmos_encode_image(const char *path, const void *pixels, int width, int height, int bytes_per_row,
                      int type, int alpha, int, int swapped, void **data, int *size) {
    const int failure = type == QMOS_IMAGE_PNG ? ERR_SAVEPNG : ERR_WRITEJPEG;
    if (type != QMOS_IMAGE_PNG || path || !pixels || !data || width <= 0 || height <= 0 ||
        int64_t(bytes_per_row) < int64_t(width) * 4)
        return failure;
    Output out{nullptr, 0, 0, false};
    if (!write_png(&out, static_cast<const uint8_t *>(pixels), width, height, bytes_per_row, alpha,
                   swapped)) {
        std::free(out.bytes);
        return out.failed ? ERR_MEM : failure;
    }
    *data = out.bytes; // from realloc: qmos_free releases it
    if (size) *size = int(out.size);
    return 0;
}
