// The anim codecs against the libraries they are measured by, on the same frames: Motion JPEG frames
// read from an AVI against libjpeg-turbo decoding the same JPEG data, frames written to an AVI against
// libjpeg-turbo compressing them, and 100 GIF frames of 640 x 480 written against giflib's EGifSpew.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <unistd.h>

#include "gfx/bitmap.h"
#include "media/anim/anim_codecs.h"
#include "media/image/gif_write.h"
#include "os/qmos.h"
#include "runtime/streams.h"

namespace {

// Sets each codec path beside a library doing the same work on the same synthetic frames, so that
// the two rates can be compared. The inputs are built on first use and kept in function statics,
// outside the timed loops: mjpeg_file() writes an AVI and takes its JPEG data out again for the
// two decoders, argb_frames() feeds the two JPEG writers and gif_frames() the two GIF writers. The
// files go to the directory from bench_dir(). Rates are items per second, one item being one
// frame.
constexpr int W = 640, H = 480, AVI_FRAMES = 20, GIF_FRAMES = 100;

// The first call makes the directory and later calls return the same one; if it can't be made, the
// files go straight into /tmp. mkdtemp fills in the X's in place, so the template has to be a
// writable array.
const std::string &bench_dir() {
    static std::string d = [] {
        char t[] = "/tmp/qm-bench-anim-XXXXXX";
        return std::string(mkdtemp(t) ? t : "/tmp");
    }();
    return d;
}

// A photo-like frame: gradients with texture, moving with n.
std::vector<uint32_t> argb_frame(int n) {
    std::vector<uint32_t> px(size_t(W) * H);
    // The seed depends on n alone, so a frame has the same texture in every run while different
    // frames get different noise.
    uint32_t seed = 12345u + uint32_t(n);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t noise = (seed >> 16) & 15;
            // noise is 0 to 15. Red and green can pass 255 and are cut to a byte below: at y = 479
            // green reaches 254 + 15 = 269 and is stored as 13. Blue stays at 127 + 15 = 142 or
            // less.
            const uint32_t r = uint32_t((x + n * 4) * 255 / W) ^ noise, g = uint32_t(y * 255 / H) + noise,
                           b = uint32_t(((x ^ y) + n) & 0x7F) + noise;
            px[size_t(y) * W + x] = (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF);
        }
    return px;
}

// Diagonal steps of 8 x 8 blocks that advance by one pen per frame, with scattered pixels flipped
// by 0x55 to break up the runs. For n = 0 the pixel at x = 29, y = 1 has block pen 3 and 29 % 29
// == 0, so it becomes 3 ^ 0x55 = 86.
std::vector<uint8_t> pen_frame(int n) {
    std::vector<uint8_t> p(size_t(W) * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            p[size_t(y) * W + x] =
                uint8_t((x / 8 + y / 8 + n) & 0xFF) ^ uint8_t((x * y + n) % 29 == 0 ? 0x55 : 0);
    return p;
}

// --- Motion JPEG reading ---

struct MjpegFile {
    std::string path;
    std::vector<std::vector<uint8_t>> jpegs; // the frames' data as stored
    // Writes the AVI first and then reads it back whole, so that libjpeg gets the very data the
    // AVI reader decodes.
    MjpegFile() {
        path = bench_dir() + "/read.avi";
        qmAviWriter *w = nullptr;
        if (avi_open(path.c_str(), 25, W, H, 90, "read.avi", &w)) std::abort();
        for (int n = 0; n < AVI_FRAMES; n++)
            if (avi_write_frame(w, argb_frame(n).data(), W)) std::abort();
        avi_close(w);
        // the JPEG data of every "01dc" chunk, its "AVI1" read as "JFIF" as the reader does
        FILE *f = std::fopen(path.c_str(), "rb");
        std::vector<uint8_t> all;
        uint8_t buf[65536];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
            all.insert(all.end(), buf, buf + got);
        std::fclose(f);
        // A chunk is a four-byte id, a little-endian size and the data, so the data starts at i +
        // 8. Looking for FF D8, the JPEG start marker, there tells a frame from an index entry,
        // which begins with the same id but has an offset in that place.
        for (size_t i = 0; i + 10 < all.size(); i++)
            if (!std::memcmp(&all[i], "01dc", 4) && all[i + 8] == 0xFF && all[i + 9] == 0xD8) {
                const uint32_t size = uint32_t(all[i + 4]) | uint32_t(all[i + 5]) << 8 |
                                      uint32_t(all[i + 6]) << 16 | uint32_t(all[i + 7]) << 24;
                // The patch below writes bytes 6 to 9, so a chunk needs at least 10; one that runs
                // past the end of the file ends the scan.
                if (size < 10 || i + 8 + size > all.size()) break;
                std::vector<uint8_t> j(all.data() + i + 8, all.data() + i + 8 + size);
                // Offset 6 is past the start marker (2 bytes), the APP0 marker (2) and its length
                // (2), where the identifier stands.
                std::copy_n("JFIF", 4, j.begin() + 6);
                jpegs.push_back(j);
                // With the loop's i++ this lands 7 bytes short of the data's end: a chunk at 1000
                // of size 5000 ends at 6008 and the scan resumes at 6001, so the next id can't be
                // missed.
                i += size;
            }
    }
};

MjpegFile &mjpeg_file() {
    static MjpegFile f;
    return f;
}

// Opening the stream and the reader is left out of the time; what is measured is loading the
// frames in order. The buffer of a loaded frame belongs to the caller, so freeing it is part of
// the measured work, as it is in the libjpeg loop.
void BM_AviReadMjpegFrames(benchmark::State &state) {
    MjpegFile &f = mjpeg_file();
    qmStream *s = open_stream(f.path.c_str(), STREAM_READ, nullptr);
    int w = 0, h = 0, frames = 0;
    qmAviReader *r = avi_reader_open(s, &w, &h, &frames);
    if (!r) std::abort();
    for (auto _ : state)
        for (int n = 0; n < frames; n++) {
            uint32_t *px = avi_reader_load_frame(r, n);
            benchmark::DoNotOptimize(px);
            qmos_free(px);
        }
    avi_reader_close(r);
    state.SetItemsProcessed(state.iterations() * AVI_FRAMES);
}
BENCHMARK(BM_AviReadMjpegFrames)->Unit(benchmark::kMillisecond);

// Sets up a fresh decompressor for each frame and decodes from memory, without file reads.
void BM_LibjpegDecodeSameFrames(benchmark::State &state) {
    MjpegFile &f = mjpeg_file();
    for (auto _ : state)
        for (const auto &j : f.jpegs) {
            jpeg_decompress_struct c;
            jpeg_error_mgr e;
            c.err = jpeg_std_error(&e);
            jpeg_create_decompress(&c);
            jpeg_mem_src(&c, j.data(), j.size());
            jpeg_read_header(&c, TRUE);
            // Has to come after jpeg_read_header, which sets the default output format. BGRX gives
            // four bytes a pixel, which a little-endian machine reads as xRGB words.
            c.out_color_space = JCS_EXT_BGRX;
            jpeg_start_decompress(&c);
            auto *out = static_cast<uint32_t *>(std::malloc(size_t(W) * H * 4));
            while (c.output_scanline < c.output_height) {
                // jpeg_read_scanlines advances output_scanline, so the row address is worked out
                // anew on each pass.
                JSAMPROW row = reinterpret_cast<JSAMPROW>(out + size_t(c.output_scanline) * W);
                jpeg_read_scanlines(&c, &row, 1);
            }
            jpeg_finish_decompress(&c);
            jpeg_destroy_decompress(&c);
            benchmark::DoNotOptimize(out);
            std::free(out);
        }
    state.SetItemsProcessed(state.iterations() * AVI_FRAMES);
}
BENCHMARK(BM_LibjpegDecodeSameFrames)->Unit(benchmark::kMillisecond);

// --- Motion JPEG writing ---

std::vector<std::vector<uint32_t>> &argb_frames() {
    // Kept in memory (20 x 640 x 480 x 4 bytes, about 24.6 MB) so that making the pictures isn't
    // timed as compression.
    static std::vector<std::vector<uint32_t>> v = [] {
        std::vector<std::vector<uint32_t>> f;
        for (int n = 0; n < AVI_FRAMES; n++)
            f.push_back(argb_frame(n));
        return f;
    }();
    return v;
}

void BM_AviWriteFrames(benchmark::State &state) {
    const auto &frames = argb_frames();
    const std::string path = bench_dir() + "/write.avi";
    for (auto _ : state) {
        // a new file each time: truncating the last one would add the file system's freeing of its
        // blocks, which is no work of the writer's
        state.PauseTiming();
        // On the first pass there is no file yet; the failed unlink is harmless and its result is
        // ignored.
        unlink(path.c_str());
        state.ResumeTiming();
        qmAviWriter *w = nullptr;
        if (avi_open(path.c_str(), 25, W, H, 90, "write.avi", &w)) std::abort();
        for (const auto &f : frames)
            avi_write_frame(w, f.data(), W);
        // Closing is inside the timed part, so whatever the writer does to finish the file counts.
        avi_close(w);
    }
    state.SetItemsProcessed(state.iterations() * AVI_FRAMES);
}
BENCHMARK(BM_AviWriteFrames)->Unit(benchmark::kMillisecond);

void BM_LibjpegCompressSameFrames(benchmark::State &state) {
    const auto &frames = argb_frames();
    for (auto _ : state)
        for (const auto &f : frames) {
            jpeg_compress_struct c;
            jpeg_error_mgr e;
            c.err = jpeg_std_error(&e);
            jpeg_create_compress(&c);
            // Starting from a null pointer and size 0 makes jpeg_mem_dest allocate the buffer and
            // grow it as needed. Destroying the compressor doesn't release it, so the caller frees
            // it below.
            unsigned char *mem = nullptr;
            unsigned long size = 0;
            jpeg_mem_dest(&c, &mem, &size);
            // The size and input format must be set before jpeg_set_defaults, which chooses its
            // settings from in_color_space; the quality comes after it, or the defaults would
            // replace it.
            c.image_width = W, c.image_height = H, c.input_components = 4, c.in_color_space = JCS_EXT_BGRX;
            jpeg_set_defaults(&c);
            jpeg_set_quality(&c, 90, TRUE);
            jpeg_start_compress(&c, TRUE);
            while (c.next_scanline < c.image_height) {
                // JSAMPROW isn't const, but the compressor only reads the row, so the shared
                // frames stay unchanged.
                JSAMPROW row = reinterpret_cast<JSAMPROW>(
                    const_cast<uint32_t *>(f.data() + size_t(c.next_scanline) * W));
                jpeg_write_scanlines(&c, &row, 1);
            }
            jpeg_finish_compress(&c);
            jpeg_destroy_compress(&c);
            benchmark::DoNotOptimize(mem);
            std::free(mem);
        }
    state.SetItemsProcessed(state.iterations() * AVI_FRAMES);
}
BENCHMARK(BM_LibjpegCompressSameFrames)->Unit(benchmark::kMillisecond);

// --- GIF writing ---

std::vector<std::vector<uint8_t>> &gif_frames() {
    static std::vector<std::vector<uint8_t>> v = [] {
        std::vector<std::vector<uint8_t>> f;
        for (int n = 0; n < GIF_FRAMES; n++)
            f.push_back(pen_frame(n));
        return f;
    }();
    return v;
}

// 0xRRGGBB words, all distinct because red is the index itself: entry 100 is red 100, green 155
// and blue 700 & 0xFF = 188.
std::vector<uint32_t> gif_palette() {
    std::vector<uint32_t> p(256);
    for (int i = 0; i < 256; i++)
        p[size_t(i)] = uint32_t(i) << 16 | uint32_t(255 - i) << 8 | uint32_t(i * 7 & 0xFF);
    return p;
}

// The pens are copied into bitmaps before the loop, so the time covers opening the file, adding
// the frames and closing it.
void BM_GifWrite100Frames(benchmark::State &state) {
    const auto &frames = gif_frames();
    const auto palette = gif_palette();
    std::vector<qmBitmap *> bitmaps;
    for (const auto &f : frames) {
        qmBitmap *bm = alloc_chunky(W, H, 0);
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(bm, &base, &bpr, 1);
        // Copied row by row because the bitmap's bytes per row may be larger than W.
        for (int y = 0; y < H; y++)
            std::memcpy(base + size_t(y) * bpr, &f[size_t(y) * W], W);
        unlock_plane(t);
        bitmaps.push_back(bm);
    }
    const std::string path = bench_dir() + "/ours.gif";
    for (auto _ : state) {
        qmGifWriter *g = nullptr;
        if (gif_writer_open(path.c_str(), W, H, &g)) std::abort();
        for (qmBitmap *bm : bitmaps)
            gif_writer_add_frame(g, bm, 40, palette.data(), 8, -1, 0, 1);
        gif_writer_close(g);
    }
    for (qmBitmap *bm : bitmaps)
        free_chunky(bm);
    state.SetItemsProcessed(state.iterations() * GIF_FRAMES);
}
BENCHMARK(BM_GifWrite100Frames)->Unit(benchmark::kMillisecond);

void BM_GiflibSpew100Frames(benchmark::State &state) {
    const auto &frames = gif_frames();
    const auto palette = gif_palette();
    const std::string path = bench_dir() + "/giflib.gif";
    for (auto _ : state) {
        // Building giflib's image list, with its copies of the pens and palettes, is not encoding
        // and stays out of the time.
        state.PauseTiming();
        int err = 0;
        GifFileType *gif = EGifOpenFileName(path.c_str(), false, &err);
        gif->SWidth = W, gif->SHeight = H, gif->SColorResolution = 8, gif->SBackGroundColor = 0;
        gif->SColorMap = nullptr;
        for (const auto &f : frames) {
            // Adding an image can move giflib's array of images, so si is good only until the next
            // call.
            SavedImage *si = GifMakeSavedImage(gif, nullptr);
            si->ImageDesc.Left = si->ImageDesc.Top = 0;
            si->ImageDesc.Width = W, si->ImageDesc.Height = H, si->ImageDesc.Interlace = false;
            ColorMapObject *map = GifMakeMapObject(256, nullptr);
            for (int i = 0; i < 256; i++)
                map->Colors[i] = {uint8_t(palette[size_t(i)] >> 16), uint8_t(palette[size_t(i)] >> 8),
                                  uint8_t(palette[size_t(i)])};
            si->ImageDesc.ColorMap = map;
            si->RasterBits = static_cast<GifByteType *>(std::malloc(f.size()));
            std::memcpy(si->RasterBits, f.data(), f.size());
            // Disposal 2 (restore to background), no wait for user input, a delay of 4 hundredths
            // of a second and no transparent pen.
            GraphicsControlBlock gcb = {2, false, 4, NO_TRANSPARENT_COLOR};
            EGifGCBToSavedExtension(&gcb, gif, gif->ImageCount - 1);
        }
        state.ResumeTiming();
        // EGifSpew writes the whole list and closes the file too, so gif must not be used after it
        // succeeds.
        if (EGifSpew(gif) == GIF_ERROR) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * GIF_FRAMES);
}
BENCHMARK(BM_GiflibSpew100Frames)->Unit(benchmark::kMillisecond);

} // namespace
