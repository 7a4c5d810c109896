// The BMP, GIF and ILBM readers and the ByteRun1 packer on pictures made here, in memory. BMP is timed
// against stb_image and GIF against giflib's DGifSlurp on the same bytes when they are installed;
// ByteRun1 and ILBM report bytes per second (of packed rows, and of decoded pixels).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "gfx/bitmap.h"
#include "media/image/byterun1.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "runtime/streams.h"

#ifdef QM_HAVE_STB
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#include <stb/stb_image.h>
#pragma GCC diagnostic pop
#endif
#ifdef QM_HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
// One picture is 4,194,304 pixels, or 16,777,216 bytes as 32-bit pixels. The rates below are
// reckoned from these decoded sizes, not from the file sizes.
constexpr int W = 2048, H = 2048;

// A photo-like picture: smooth gradients with some noise, so that codecs see realistic runs.
std::vector<uint32_t> picture(int w, int h) {
    std::vector<uint32_t> px(size_t(w) * h);
    uint32_t seed = 1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // A linear congruential generator that wraps at 32 bits. The noise comes from bits 16
            // to 18, as the lowest bits of such a generator repeat after very few steps.
            seed = seed * 1103515245 + 12345;
            const uint32_t n = (seed >> 16) & 7;
            // With x = 80, y = 16 and noise 3, red is 10 + 3 = 13, green 2 and blue 6 + 3 = 9, so
            // the pixel is 0x000D0209. The masks wrap the sums near the right edge, and the top
            // byte stays 0.
            px[size_t(y) * w + x] =
                ((x / 8 + n) & 255) << 16 | ((y / 8) & 255) << 8 | (((x + y) / 16 + n) & 255);
        }
    return px;
}

// Pens in tiles of 16 x 16, cut to 8 bits. At x = 33, y = 17 the tile term is (2 ^ 1) * 7 = 21 and
// the last term 50 & 3 = 2, which makes pen 23. That last term steps with each x, so neighbours in
// a row differ within a tile.
Bytes pens_of(int w, int h) {
    Bytes pens(size_t(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            pens[size_t(y) * w + x] = uint8_t(((x / 16) ^ (y / 16)) * 7 + ((x + y) & 3));
    return pens;
}

// Returns an empty vector when the file cannot be opened.
Bytes read_whole(const std::string &path) {
    Bytes out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        out.resize(size_t(std::ftell(f)));
        std::fseek(f, 0, SEEK_SET);
        // A short read also ends up empty, so a truncated picture is never passed on as a whole
        // one.
        if (std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
        std::fclose(f);
    }
    return out;
}

// A file written by one of our writers, read back into memory.
template <typename Write> Bytes written(const char *ext, Write write) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/qm-bench-XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string path = std::string(dir) + "/picture." + ext;
    write(path.c_str());
    Bytes b = read_whole(path);
    // The file has to go first, as rmdir removes only an empty directory. Its bytes are in memory
    // by now.
    unlink(path.c_str());
    rmdir(dir);
    return b;
}

// The caller owns the bitmap and gives it back with free_chunky.
qmBitmap *chunky_of(const Bytes &pens, int w, int h) {
    qmBitmap *bm = alloc_chunky(w, h, 0);
    uint8_t *base;
    int bpr;
    // The lock supplies the base address and the bytes per row. That row length may differ from w,
    // so the rows are copied one at a time: source row y starts at y * w, target row y at y * bpr.
    void *lock = lock_plane(bm, &base, &bpr, 1);
    for (int y = 0; y < h; y++)
        std::memcpy(base + size_t(y) * bpr, pens.data() + size_t(y) * w, size_t(w));
    unlock_plane(lock);
    return bm;
}

const Bytes &bmp24() {
    // Built on the first call and kept. The benchmarks fetch it before their loops, so making the
    // picture and writing the file are not timed.
    static Bytes b = written("bmp", [](const char *path) {
        const auto px = picture(W, H);
        bmp_save(path, px.data(), W, H, nullptr, nullptr, 24);
    });
    return b;
}

const Bytes &bmp8() {
    static Bytes b = written("bmp", [](const char *path) {
        qmBitmap *bm = chunky_of(pens_of(W, H), W, H);
        std::vector<uint32_t> palette(256);
        // Spreads the pens over different colours: pen 16 becomes 0x102030. Larger products carry
        // into the next channel, so pen 100 becomes 0x64C92C.
        for (int i = 0; i < 256; i++)
            palette[size_t(i)] = uint32_t(i) * 0x010203u;
        bmp_save(path, nullptr, W, H, bm, palette.data(), 8);
        free_chunky(bm);
    });
    return b;
}

// Runs one of our readers on a memory stream over the bytes.
template <typename Read> void on_stream(const Bytes &bytes, Read read) {
    // The reader sees the bytes through a stream opened by name. The name is released only after
    // the stream is closed. Opening and closing fall inside the timed loop of the callers, and the
    // size has to fit in 32 bits.
    qmMemoryName name;
    make_memory_name(&name, bytes.data(), uint32_t(bytes.size()));
    qmStream *s = open_stream(name.text, STREAM_READ, nullptr);
    read(s);
    close_stream(s);
    release_memory_name(&name);
}

void BM_BmpRead24_Ours(benchmark::State &state) {
    const Bytes &file = bmp24();
    for (auto _ : state)
        on_stream(file, [](qmStream *s) {
            int w, h, d;
            void *px = nullptr;
            // A non-zero result means failure. Aborting keeps a broken decode from being reported
            // as a fast one.
            if (bmp_decode(s, 0, &w, &h, &d, &px, nullptr)) std::abort();
            benchmark::DoNotOptimize(px);
            // The decoded pixels belong to the caller, so each pass frees its own block.
            std::free(px);
        });
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}
BENCHMARK(BM_BmpRead24_Ours)->Unit(benchmark::kMillisecond);

void BM_BmpRead8_Ours(benchmark::State &state) {
    const Bytes &file = bmp8();
    for (auto _ : state)
        on_stream(file, [](qmStream *s) {
            int w, h, d;
            void *px = nullptr;
            if (bmp_decode(s, 0, &w, &h, &d, &px, nullptr)) std::abort();
            benchmark::DoNotOptimize(px);
            std::free(px);
        });
    // Counted as four bytes per pixel although the file holds one-byte pens, so the rate can be
    // set beside that of the 24-bit file.
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}
BENCHMARK(BM_BmpRead8_Ours)->Unit(benchmark::kMillisecond);

#ifdef QM_HAVE_STB
void stb_read(benchmark::State &state, const Bytes &file) {
    for (auto _ : state) {
        int w, h, n;
        // The final 4 makes stb_image return four channels whatever the file holds; n only
        // receives the file's own count. That matches the W * H * 4 bytes used for the rate.
        stbi_uc *px = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 4);
        if (!px) std::abort();
        benchmark::DoNotOptimize(px);
        stbi_image_free(px);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}
void BM_BmpRead24_Stb(benchmark::State &state) {
    stb_read(state, bmp24());
}
void BM_BmpRead8_Stb(benchmark::State &state) {
    stb_read(state, bmp8());
}
BENCHMARK(BM_BmpRead24_Stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BmpRead8_Stb)->Unit(benchmark::kMillisecond);
#endif

// --- GIF ---

#ifdef QM_HAVE_GIFLIB
int gif_write(GifFileType *g, const GifByteType *data, int n) {
    // UserData is the pointer given to EGifOpen, here the output vector. Returning n tells giflib
    // that everything was written.
    auto *out = static_cast<Bytes *>(g->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

// A read position over bytes it does not own, so the vector has to outlive the decoder.
struct GifInput {
    const Bytes *bytes;
    size_t at;
};

int gif_read(GifFileType *g, GifByteType *data, int n) {
    auto *in = static_cast<GifInput *>(g->UserData);
    // Limits the copy to what is left, so at never passes the end. With 100 bytes, at = 90 and n =
    // 20, it copies 10 and returns 10; the next call returns 0.
    const size_t k = in->bytes->size() - in->at < size_t(n) ? in->bytes->size() - in->at : size_t(n);
    std::memcpy(data, in->bytes->data() + in->at, k);
    in->at += k;
    return int(k);
}

// A 2048 x 2048 GIF of 256 colours compressed by giflib's own encoder.
const Bytes &gif_file() {
    static Bytes b = [] {
        Bytes out;
        int err = 0;
        GifFileType *g = EGifOpen(&out, gif_write, &err);
        ColorMapObject *map = GifMakeMapObject(256, nullptr);
        // Green is cut to a byte: entry 100 is red 100, green 300 - 256 = 44 and blue 155.
        for (int i = 0; i < 256; i++)
            map->Colors[i] = {GifByteType(i), GifByteType(i * 3), GifByteType(255 - i)};
        // giflib expects this order: screen, image, then the lines from top to bottom. The image
        // passes no colour map of its own and so uses the one given to the screen.
        EGifPutScreenDesc(g, W, H, 8, 0, map);
        EGifPutImageDesc(g, 0, 0, W, H, false, nullptr);
        Bytes pens = pens_of(W, H);
        for (int y = 0; y < H; y++)
            EGifPutLine(g, pens.data() + size_t(y) * W, W);
        // Closing still writes the trailer through gif_write, so it has to happen before out is
        // returned.
        EGifCloseFile(g, &err);
        // giflib made its own copy for the screen, so this map is freed separately.
        GifFreeMapObject(map);
        return out;
    }();
    return b;
}

void gif_ours(benchmark::State &state, int flags) {
    const Bytes &file = gif_file();
    for (auto _ : state)
        on_stream(file, [flags](qmStream *s) {
            int w, h, bits, frames;
            // Both variants share the 0x4000 flag and differ only in what the caller passes in.
            // Opening the reader, loading frame 0 and closing are all timed.
            qmGifReader *r = gif_reader_open(s, flags | 0x4000, &w, &h, &bits, &frames);
            if (!r) std::abort();
            void *px = gif_reader_load_frame(r, 0, nullptr, nullptr, nullptr);
            if (!px) std::abort();
            benchmark::DoNotOptimize(px);
            std::free(px);
            gif_reader_close(r);
        });
    // One byte per pixel for the pens and the ARGB variant alike, so both rates compare directly
    // with giflib's.
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H);
}
void BM_GifRead_Ours_Pens(benchmark::State &state) {
    gif_ours(state, 0x4);
}
void BM_GifRead_Ours_Argb(benchmark::State &state) {
    gif_ours(state, 0);
}
BENCHMARK(BM_GifRead_Ours_Pens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifRead_Ours_Argb)->Unit(benchmark::kMillisecond);

void BM_GifRead_GiflibSlurp(benchmark::State &state) {
    const Bytes &file = gif_file();
    for (auto _ : state) {
        // Made anew in each pass so that reading starts at byte 0 again.
        GifInput in{&file, 0};
        int err = 0;
        GifFileType *g = DGifOpen(&in, gif_read, &err);
        // Slurp decodes the whole file into one-byte colour indices, which makes the pens variant
        // its closest counterpart.
        if (!g || DGifSlurp(g) != GIF_OK) std::abort();
        benchmark::DoNotOptimize(g->SavedImages[0].RasterBits);
        DGifCloseFile(g, &err);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H);
}
BENCHMARK(BM_GifRead_GiflibSlurp)->Unit(benchmark::kMillisecond);
#endif

// --- ByteRun1 and ILBM ---

void BM_ByteRun1Pack(benchmark::State &state) {
    const Bytes pens = pens_of(W, H); // rows of a pen picture: runs and literals mixed
    // Room for the worst case of a single packed row. Each row overwrites the one before, as only
    // the packing speed matters.
    Bytes out(byterun1_max_packed(W));
    for (auto _ : state)
        for (int y = 0; y < H; y++)
            benchmark::DoNotOptimize(byterun1_pack(pens.data() + size_t(y) * W, W, out.data()));
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H);
}
BENCHMARK(BM_ByteRun1Pack)->Unit(benchmark::kMillisecond);

const Bytes &ilbm8() {
    static Bytes b = written("iff", [](const char *path) {
        qmBitmap *bm = chunky_of(pens_of(W, H), W, H);
        std::vector<uint32_t> palette(256, 0x808080);
        // Indexed input: the pixel pointer is null and the bitmap and palette carry the picture.
        // ilbm24 does the reverse.
        ilbm_save(path, nullptr, W, H, bm, palette.data(), 8, -1);
        free_chunky(bm);
    });
    return b;
}

const Bytes &ilbm24() {
    static Bytes b = written("iff", [](const char *path) {
        const auto px = picture(W, H);
        ilbm_save(path, px.data(), W, H, nullptr, nullptr, 0, -1);
    });
    return b;
}

// Shared by the three ILBM read benchmarks. The flags go straight to the decoder and also decide
// how the output is counted.
void ilbm_read(benchmark::State &state, const Bytes &file, int flags) {
    for (auto _ : state)
        on_stream(file, [flags](qmStream *s) {
            int pen, w, h, d;
            void *px = nullptr;
            if (ilbm_decode(s, flags, 0, nullptr, -1, &pen, &w, &h, &d, &px, nullptr, nullptr, nullptr))
                std::abort();
            benchmark::DoNotOptimize(px);
            std::free(px);
        });
    // Flag 4 yields pens of one byte, 4,194,304 bytes per pass; otherwise a pixel counts as four
    // bytes, 16,777,216 per pass.
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * ((flags & 4) ? 1 : 4));
}
void BM_IlbmRead8_Pens(benchmark::State &state) {
    ilbm_read(state, ilbm8(), 4);
}
void BM_IlbmRead8_Argb(benchmark::State &state) {
    ilbm_read(state, ilbm8(), 0);
}
void BM_IlbmRead24(benchmark::State &state) {
    ilbm_read(state, ilbm24(), 0);
}
BENCHMARK(BM_IlbmRead8_Pens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IlbmRead8_Argb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IlbmRead24)->Unit(benchmark::kMillisecond);

void BM_IlbmWrite24(benchmark::State &state) {
    // The picture is made once, ahead of the loop, so only the saving is timed.
    const auto px = picture(W, H);
    char dir[] = "/tmp/qm-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    const std::string path = std::string(dir) + "/w.iff";
    // Each pass saves to the same path, so the time includes creating and writing the file as well
    // as encoding it.
    for (auto _ : state)
        if (ilbm_save(path.c_str(), px.data(), W, H, nullptr, nullptr, 0, -1)) std::abort();
    unlink(path.c_str());
    rmdir(dir);
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 4);
}
BENCHMARK(BM_IlbmWrite24)->Unit(benchmark::kMillisecond);

} // namespace
