// One frame of the whole-area transitions at 1920 x 1080 on a display (offscreen video driver, software
// renderer): CROSSFADE, WATER1, STRUDEL and DISSOLVE composing the frame, drawing it and presenting it,
// beside OpenCV doing the same pixel work (addWeighted; remap then addWeighted; a compare and a masked
// copyTo) into a buffer that bare SDL presents, in the same run.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "display/display.h"
#include "draw/draw_options.h"
#include "fx/effect.h"
#include "fx/transition.h"
#include "fx_bench_scene.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "os/qmos.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"

namespace {

constexpr int W = 1920, H = 1080;

// Each step of the constructor returns early on failure and leaves ok false, so ok is true only
// once the engine display, both pictures and the bare presenter exist. The benchmarks test it
// before touching anything else here.
struct BlendSetup {
    displayarrayinfo *display = nullptr;
    qmBGPic pic = {};
    qmBitmap *fresh = nullptr, *old = nullptr;
    fxbench::BarePresenter bare;
    cv::Mat fresh_mat, old_mat;
    bool ok = false;
    BlendSetup() {
        if (!fxbench::open_display(W, H, &display, &pic)) return;
        fresh = alloc_bitmap(W, H, 0, nullptr), old = alloc_bitmap(W, H, 0, nullptr);
        if (!fresh || !old) return;
        fresh_mat.create(H, W, CV_8UC4), old_mat.create(H, W, CV_8UC4);
        // Bands of 8 rows, each in one flat colour: y = 8 gives a = 0x081018 and b = 0x586068. The
        // bitmaps and the matrices get the same colours, so both sides mix equal pictures.
        for (int y = 0; y < H; y += 8) {
            const uint32_t a = uint32_t(y * 0x10203) & 0xFFFFFF,
                           b = uint32_t(y * 0x30201 + 0x405060) & 0xFFFFFF;
            fill_bitmap_rect(fresh, 0, y, W, 8, a), fill_bitmap_rect(old, 0, y, W, 8, b);
            // Channels go in from the low byte up: 0x081018 becomes 0x18, 0x10, 0x08, 0. The top
            // one needs no mask because a is already cut to 24 bits.
            fresh_mat.rowRange(y, std::min(H, y + 8)).setTo(cv::Scalar(a & 255, a >> 8 & 255, a >> 16, 0));
            old_mat.rowRange(y, std::min(H, y + 8)).setTo(cv::Scalar(b & 255, b >> 8 & 255, b >> 16, 0));
        }
        if (!bare.open(W, H)) return;
        ok = true;
    }
};

// Built at the first call and shared by all benchmarks here; a failed set-up is not tried again.
BlendSetup &blend_setup() {
    static BlendSetup s;
    return s;
}

// An effect on the whole display from the old picture to the new one, set up again when it ends.
struct Run {
    qmEffect e = {};
    const qmEffectRow *row;
    explicit Run(int id) : row(fx_effect_row(id)) {
        BlendSetup &s = blend_setup();
        e.type = id, e.speed = e.givenspeed = -1, e.parameter = 0, e.pen = -1, e.depth = 24;
        e.width = e.dispwidth = W, e.height = e.dispheight = H;
        e.bitmap = s.fresh, e.oldbitmap = s.old, e.drawflags = 4;
        setup();
    }
    // Puts speed back from givenspeed and clears the counters, so a repeated run starts like the
    // first. The step call in phase 0 prepares the run; phase 1 makes the later calls draw frames.
    void setup() {
        e.speed = e.givenspeed, e.stepno = 0, e.phase = 0;
        row->step(&e, nullptr);
        e.phase = 1;
    }
    // The row's release runs while priv is still allocated. Clearing priv afterwards lets the
    // destructor call this again without a second free.
    void release() {
        if (e.priv) row->release(&e, 1), qmos_free(e.priv), e.priv = nullptr;
    }
    ~Run() { release(); }
    void frame(benchmark::State &st) {
        int finished = 0;
        row->step(&e, &finished);
        qmos_refresh_rect(blend_setup().display, 0, 0, W, H);
        platform_present_all();
        // The last frame is already presented here. Preparing the next run is kept off the clock,
        // so the figure holds frames only.
        if (finished) {
            st.PauseTiming();
            release();
            setup();
            st.ResumeTiming();
        }
    }
};

void BM_Effect(benchmark::State &st, int id) {
    // Must come before Run, whose constructor takes the pictures from the set-up.
    if (!blend_setup().ok) return st.SkipWithError(SDL_GetError());
    Run run(id);
    if (!run.row || !run.row->step) return st.SkipWithError("no step");
    for (auto _ : st)
        run.frame(st);
}
BENCHMARK_CAPTURE(BM_Effect, crossfade, 115)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, water1, 134)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, strudel, 138)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, dissolve, 139)->Unit(benchmark::kMillisecond);

// Passes the matrix's own row length in bytes, 7680 for 1920 pixels of 4 bytes.
void present(const cv::Mat &m) {
    BlendSetup &s = blend_setup();
    s.bare.present(m.data, int(m.step));
}

void BM_OpenCVAddWeighted(benchmark::State &st) {
    BlendSetup &s = blend_setup();
    if (!s.ok) return st.SkipWithError(SDL_GetError());
    cv::Mat out;
    int i = 0;
    for (auto _ : st) {
        // The weight climbs from 0 to 25/26 and starts over; the 14th frame mixes half and half.
        const double w = (i++ % 26) / 26.0;
        cv::addWeighted(s.fresh_mat, w, s.old_mat, 1 - w, 0, out);
        present(out);
    }
}
BENCHMARK(BM_OpenCVAddWeighted)->Unit(benchmark::kMillisecond);

// A ripple's maps, made once as the effect makes its tables once; remap and mix every frame.
void BM_OpenCVRemapAddWeighted(benchmark::State &st) {
    BlendSetup &s = blend_setup();
    if (!s.ok) return st.SkipWithError(SDL_GetError());
    cv::Mat mx(H, W, CV_32FC1), my(H, W, CV_32FC1), moved, out;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // The shift is at most 2% of the distance from the centre. At x = 1440, y = 540, r is
            // 480, o about 0.013, and the pixel is read some 6 columns further right.
            const double r = std::hypot(x - W / 2, y - H / 2), o = 0.02 * std::sin(r / 32);
            mx.at<float>(y, x) = float(x + (x - W / 2) * o), my.at<float>(y, x) = float(y + (y - H / 2) * o);
        }
    int i = 0;
    for (auto _ : st) {
        const double w = (i++ % 50) / 50.0;
        // Near the edges the maps can point outside the picture; BORDER_REPLICATE then repeats the
        // edge pixel.
        cv::remap(s.fresh_mat, moved, mx, my, cv::INTER_NEAREST, cv::BORDER_REPLICATE);
        cv::addWeighted(moved, w, s.old_mat, 1 - w, 0, out);
        present(out);
    }
}
BENCHMARK(BM_OpenCVRemapAddWeighted)->Unit(benchmark::kMillisecond);

void BM_OpenCVMaskedCopy(benchmark::State &st) {
    BlendSetup &s = blend_setup();
    if (!s.ok) return st.SkipWithError(SDL_GetError());
    // The clone keeps the masked copies out of old_mat, which the other benchmarks read.
    cv::Mat noise(H, W, CV_8UC1), mask, out = s.old_mat.clone();
    cv::randu(noise, 0, 255);
    int i = 0;
    for (auto _ : st) {
        // The threshold rises from 4 to 256 in steps of 4. The noise stays below 255, so the first
        // mask passes about 1.6% of the pixels and the 64th passes them all.
        cv::compare(noise, (i++ % 64) * 4 + 4, mask, cv::CMP_LT);
        s.fresh_mat.copyTo(out, mask);
        present(out);
    }
}
BENCHMARK(BM_OpenCVMaskedCopy)->Unit(benchmark::kMillisecond);

} // namespace
