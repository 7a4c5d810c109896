// The image codecs against the libraries' own read loops on the same data: PNG decode of a 2048 x 2048
// RGBA file against libpng reading rows, JPEG decode of a 4000 x 3000 photo against libjpeg-turbo's
// jpeg_read_scanlines loop. Inputs are made in memory at start and read through memory streams.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "media/image/image_codec.h"
#include "runtime/streams.h"

namespace {

// Write callback for libpng: the io pointer given to png_set_write_fn is the target string, and
// each call appends the next piece, so the string ends up holding the whole file in order.
void to_string(png_structp png, png_bytep data, size_t n) {
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), n);
}

// Smooth shapes with a little noise, as photos and screenshots have.
uint8_t sample(int x, int y, int c, uint32_t *seed) {
    *seed = *seed * 1664525u + 1013904223u;
    // The two waves keep v between 18 and 238, and the top three bits of the seed add 0 to 7, so
    // the sum stays at or below 245 and the cast to a byte cannot wrap.
    const double v = 128 + 60 * std::sin(x * 0.013 + c) + 50 * std::cos(y * 0.009 - c * 0.7);
    return uint8_t(int(v) + int(*seed >> 29));
}

// The static's lambda encodes the picture on the first call, and later calls return the same
// string. Callers fetch it ahead of their timed loop, so the encoding is never measured.
const std::string &png_file() {
    static const std::string file = [] {
        const int w = 2048, h = 2048;
        std::string out;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(png, &out, to_string, nullptr);
        png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<uint8_t> row(size_t(w) * 4);
        uint32_t seed = 1;
        for (int y = 0; y < h; y++) {
            // Alpha falls by one every 8 columns, from 255 at the left edge to 0 at the right: x =
            // 1000 gives 255 - 125 = 130. The colour channels draw their noise from one seed
            // carried through the picture.
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 4; c++)
                    row[size_t(x) * 4 + size_t(c)] =
                        c == 3 ? uint8_t(255 - (x >> 3)) : sample(x, y, c, &seed);
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        return out;
    }();
    return file;
}

// Made once like png_file. The seed starts at a fixed value, so every run decodes the same photo.
const std::string &jpeg_file() {
    static const std::string file = [] {
        const int w = 4000, h = 3000;
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        // The error manager must be in place before jpeg_create_compress, which can already report
        // errors through it.
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char *mem = nullptr;
        unsigned long size = 0;
        // libjpeg allocates and grows this buffer itself; mem and size hold their final values
        // only after jpeg_finish_compress.
        jpeg_mem_dest(&c, &mem, &size);
        c.image_width = w;
        c.image_height = h;
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        // The defaults depend on in_color_space, so that is set first. The quality follows, as the
        // defaults would overwrite it.
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 90, TRUE);
        jpeg_start_compress(&c, TRUE);
        std::vector<uint8_t> row(size_t(w) * 3);
        uint32_t seed = 7;
        // jpeg_write_scanlines advances next_scanline, which serves both as the loop counter and
        // as the y of the row being made.
        while (c.next_scanline < c.image_height) {
            for (int x = 0; x < w; x++)
                for (int k = 0; k < 3; k++)
                    row[size_t(x) * 3 + size_t(k)] = sample(x, int(c.next_scanline), k, &seed);
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&c, &r, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        // The buffer belongs to the caller and outlives jpeg_destroy_compress, so it is copied out
        // and then released with free.
        std::string out(reinterpret_cast<char *>(mem), size);
        free(mem);
        return out;
    }();
    return file;
}

// Opens a read stream over a string's bytes for the length of a scope. The size is passed as 32
// bits, which bounds the data it can present.
struct MemoryStream {
    qmMemoryName name;
    qmStream *s = nullptr;
    explicit MemoryStream(const std::string &data) {
        make_memory_name(&name, data.data(), uint32_t(data.size()));
        s = open_stream(name.text, STREAM_READ, nullptr);
    }
    ~MemoryStream() {
        // The stream was opened through the name, so it is closed before the name is released.
        close_stream(s);
        release_memory_name(&name);
    }
};

void BM_PngDecode(benchmark::State &state) {
    const std::string &file = png_file();
    for (auto _ : state) {
        // A fresh stream per iteration makes each decode start at the first byte; opening and
        // closing it are part of the measured time.
        MemoryStream m(file);
        int w, h, d, pen, alpha, error;
        void *pixels = nullptr;
        png_decode(m.s, 0, &w, &h, &d, &pixels, nullptr, &pen, &alpha, &error);
        // SkipWithError does not leave the loop body, so the lines below still run; pixels starts
        // as null to keep the free valid when nothing was stored.
        if (error) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels);
        std::free(pixels);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2048 * 2048 * 4);
}
BENCHMARK(BM_PngDecode)->Unit(benchmark::kMillisecond);

struct Cursor {
    const std::string *data;
    size_t at;
};
// libpng expects exactly n bytes or an error. png_error does not return, so a short read never
// reaches the copy.
void read_cursor(png_structp png, png_bytep out, size_t n) {
    auto *c = static_cast<Cursor *>(png_get_io_ptr(png));
    if (c->at + n > c->data->size()) png_error(png, "short");
    std::memcpy(out, c->data->data() + c->at, n);
    c->at += n;
}

// libpng's own loop: rows into one RGBA buffer, no conversion. With range 1 the buffer comes from the
// readers' allocator, so that only the decoding itself is compared.
void BM_PngLibpngRows(benchmark::State &state) {
    const std::string &file = png_file();
    for (auto _ : state) {
        Cursor c{&file, 0};
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_read_fn(png, &c, read_cursor);
        png_read_info(png, info);
        const int h = int(png_get_image_height(png, info));
        // For this file a row is 2048 * 4 = 8192 bytes, and the whole buffer 16 MiB.
        const size_t rb = png_get_rowbytes(png, info);
        auto *out = static_cast<uint8_t *>(std::malloc(rb * size_t(h)));
        for (int y = 0; y < h; y++)
            png_read_row(png, out + rb * size_t(y), nullptr);
        png_read_end(png, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2048 * 2048 * 4);
}
BENCHMARK(BM_PngLibpngRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_JpegDecode(benchmark::State &state) {
    const std::string &file = jpeg_file();
    for (auto _ : state) {
        MemoryStream m(file);
        int w, h;
        uint32_t *pixels = nullptr;
        if (jpeg_decode(m.s, 0, 1, &w, &h, &pixels)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels);
        std::free(pixels);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 4000 * 3000);
}
BENCHMARK(BM_JpegDecode)->Unit(benchmark::kMillisecond);

// libjpeg-turbo's own loop: RGB scanlines one at a time into one buffer; with range 1 the buffer comes
// from the readers' allocator.
void BM_JpegLibjpegScanlines(benchmark::State &state) {
    const std::string &file = jpeg_file();
    for (auto _ : state) {
        jpeg_decompress_struct d;
        jpeg_error_mgr err;
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, reinterpret_cast<const unsigned char *>(file.data()), file.size());
        jpeg_read_header(&d, TRUE);
        // jpeg_read_header picks a default output space, so the choice is made after it and before
        // jpeg_start_decompress, which fixes the conversion.
        d.out_color_space = JCS_RGB;
        jpeg_start_decompress(&d);
        // The output size is valid once decompression has started: 4000 * 3 = 12000 bytes a row,
        // 36,000,000 in all.
        const size_t stride = size_t(d.output_width) * 3;
        const size_t bytes = stride * d.output_height;
        // Both kinds of buffer end in the same std::free below, so image_alloc_pixels has to
        // return memory that free accepts.
        auto *out = static_cast<uint8_t *>(state.range(0) ? image_alloc_pixels(bytes) : std::malloc(bytes));
        while (d.output_scanline < d.output_height) {
            JSAMPROW r = out + stride * d.output_scanline;
            jpeg_read_scanlines(&d, &r, 1);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 4000 * 3000);
}
BENCHMARK(BM_JpegLibjpegScanlines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
