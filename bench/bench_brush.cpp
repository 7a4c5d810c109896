// Brush commands against the kernels they stand on: ScaleBrush of a 1920 x 1080 brush to 1280 x 720
// (nearest and smooth) against scale_image_set alone, and LoadBrush of a 2048 x 2048 PNG against
// png_decode alone. The commands should add no copies beyond what they need.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "libs/brush/brush_commands.h"
#include "libs/brush/brush_internal.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/streams.h"

// Times the scale and load commands, with the bare kernels run beside them on the same input. For
// scaling, make_brush turns repeatable noise into a source brush under id 1; the timed loops work
// on a copy of it or write into new bitmaps, so the source serves every iteration until
// free_all_brushes drops it. For loading, png_file writes one PNG on first use, and both the
// command and the decoder read that same file.
struct qmStream;
void install_image_codecs();
void png_decode(qmStream *stream, int flags, int *width, int *height, int *depth, void **pixels,
                uint32_t **palette, int *pen, int *alpha, int *error);

namespace {

std::vector<uint32_t> noise(int w, int h) {
    // The fixed seed gives the same pixels in every run, so figures from different runs compare.
    // The OR with 0xFF000000 sets the top byte of each pixel to 255, which leaves the lower 24
    // bits random.
    std::mt19937 rng(7);
    std::vector<uint32_t> v(size_t(w) * h);
    for (uint32_t &p : v)
        p = rng() | 0xFF000000u;
    return v;
}

qmBrush *make_brush(int id, int w, int h) {
    const std::vector<uint32_t> px = noise(w, h);
    qmBrushParts p = {};
    p.width = w, p.height = h, p.depth = 24;
    p.transparent_colour = BRUSH_NOCOLOR;
    argb_to_bitmap_parts(px.data(), -1, w, h, w, nullptr, 0, &p.bitmap, nullptr, nullptr);
    qmidinfo i = {id, nullptr};
    qmBrush *b = nullptr;
    new_brush_node(&i, &p, &b);
    return b;
}

void BM_ScaleBrush(benchmark::State &state) {
    const int smooth = int(state.range(0));
    qmBrush *src = make_brush(1, 1920, 1080);
    for (auto _ : state) {
        // brush_scale changes the brush it is given, so each iteration needs a new 1920 x 1080
        // copy under id 2. Copying it and freeing it are kept off the clock, which leaves the
        // command itself as the timed part.
        state.PauseTiming();
        qmidinfo id = {2, nullptr};
        qmBrush *b = nullptr;
        copy_brush(src, nullptr, &id, 0, 0, nullptr, &b);
        state.ResumeTiming();
        brush_scale(nullptr, b, 1280, 720, smooth);
        state.PauseTiming();
        free_brush(nullptr, &id, 0);
        state.ResumeTiming();
    }
    free_all_brushes(nullptr);
}
BENCHMARK(BM_ScaleBrush)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ScaleKernelAlone(benchmark::State &state) {
    const int smooth = int(state.range(0));
    qmBrush *src = make_brush(1, 1920, 1080);
    for (auto _ : state) {
        qmBitmap *bm = nullptr, *mask = nullptr, *alpha = nullptr, *pens = nullptr;
        scale_image_set(src->bitmap, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, 1920, 1080, 1280, 720,
                        smooth, nullptr, &bm, &mask, &alpha, &pens);
        // This free is inside the timed part, so the figure covers the kernel and the release of
        // its own 1280 x 720 result.
        free_image_parts(&bm, &mask, &alpha, &pens, nullptr);
    }
    free_all_brushes(nullptr);
}
BENCHMARK(BM_ScaleKernelAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The kernel plus the free of a source-sized old bitmap: what ScaleBrush must do at least, since the
// old images go once the new ones exist. Releasing 8 MB of pages costs about as much as a nearest
// scale of them, so this, not the kernel alone, is the floor of the command.
void BM_ScaleKernelAndOldFree(benchmark::State &state) {
    const int smooth = int(state.range(0));
    qmBrush *src = make_brush(1, 1920, 1080);
    for (auto _ : state) {
        state.PauseTiming();
        qmBitmap *old = alloc_bitmap(1920, 1080, 0, nullptr);
        // Filling writes to the whole bitmap, so its pages are really in memory when the timed
        // free_bitmap gives them back. At 4 bytes a pixel that is 1920 * 1080 * 4 = 8,294,400
        // bytes.
        fill_bitmap_rect(old, 0, 0, 1920, 1080, 5);
        state.ResumeTiming();
        qmBitmap *bm = nullptr, *mask = nullptr, *alpha = nullptr, *pens = nullptr;
        scale_image_set(src->bitmap, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, 1920, 1080, 1280, 720,
                        smooth, nullptr, &bm, &mask, &alpha, &pens);
        free_bitmap(old);
        // The scaled result is released off the clock here, because the free to be measured is
        // that of the old bitmap.
        state.PauseTiming();
        free_image_parts(&bm, &mask, &alpha, &pens, nullptr);
        state.ResumeTiming();
    }
    free_all_brushes(nullptr);
}
BENCHMARK(BM_ScaleKernelAndOldFree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

const std::string &png_file() {
    // The static makes the file once per process, whichever load benchmark runs first, and the
    // process id in the name keeps parallel runs apart.
    static const std::string name = [] {
        const std::string n = "/tmp/bench_brush_" + std::to_string(getpid()) + ".png";
        const std::vector<uint32_t> px = noise(2048, 2048);
        save_png(n.c_str(), px.data(), 2048, 2048, nullptr, nullptr, 0, -1, 0);
        // The handler builds the name again instead of using the static string: it is registered
        // before that string is fully initialised, so at exit the string is destroyed before the
        // handler runs.
        std::atexit([] { std::remove(("/tmp/bench_brush_" + std::to_string(getpid()) + ".png").c_str()); });
        return n;
    }();
    return name;
}

void BM_LoadBrush(benchmark::State &state) {
    install_image_codecs();
    runtime_attrs.quiet = 1;
    const std::string &file = png_file();
    qmBrushLoadOptions o;
    for (auto _ : state) {
        qmidinfo id = {1, nullptr};
        if (brush_load(nullptr, &id, file.c_str(), &o) != 0) state.SkipWithError("load failed");
        // Freeing by id puts the loop back where it started, so the next load finds id 1 unused.
        // The free is part of the timed figure.
        free_brush(nullptr, &id, 0);
    }
}
BENCHMARK(BM_LoadBrush)->Unit(benchmark::kMillisecond);

void BM_PngDecodeAlone(benchmark::State &state) {
    const std::string &file = png_file();
    for (auto _ : state) {
        // Opening and closing the stream are timed too, since the command also starts from a file
        // name.
        qmStream *s = open_stream(file.c_str(), STREAM_READ, nullptr);
        int w = 0, h = 0, depth = 0, pen = -1, alpha = 0, error = 0;
        void *pixels = nullptr;
        png_decode(s, 0, &w, &h, &depth, &pixels, nullptr, &pen, &alpha, &error);
        close_stream(s);
        std::free(pixels);
    }
}
BENCHMARK(BM_PngDecodeAlone)->Unit(benchmark::kMillisecond);

} // namespace
