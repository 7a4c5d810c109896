// One frame of SUN at 1920 x 1080 (the ellipse into the effect mask, composed over the old picture in
// the work image and drawn into the display's picture), then presented through bare SDL; against a
// masked cv::Mat::copyTo of the same size and the same present, in the same run. Offscreen video driver
// and software renderer, set here for this program only.
#include <benchmark/benchmark.h>

#include <SDL.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>

#include "display/display.h"
#include "draw/draw_options.h"
#include "fx/effect.h"
#include "fx/transition.h"
#include "fx_bench_scene.h"
#include "gfx/blit.h"
#include "os/qmos.h"

namespace {

constexpr int W = 1920, H = 1080;

// The bare SDL window that every frame is presented through.
struct MaskedPresenter : fxbench::BarePresenter {
    bool ok = open(W, H);
};

MaskedPresenter &presenter() {
    static MaskedPresenter p;
    return p;
}

// A display record drawing into its picture buffer, with the old picture and the new image.
struct SunScene {
    qmBGPic pic = {};
    displayarrayinfo *d = nullptr;
    qmBitmap *image = alloc_bitmap(W, H, 0, nullptr);
    qmBitmap *old = alloc_bitmap(W, H, 0, nullptr);
    qmEffect fx = {};
    SunScene() {
        list_init(&pic.layers);
        pic.shown_width = pic.logical_width = W, pic.shown_height = pic.logical_height = H;
        pic.transparent_pen = -1, pic.depth = 24;
        d = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
        d->out_kind = OUTPUT_DISPLAY, d->width = W, d->height = H, d->bgpic = &pic;
        d->back_bitmap = alloc_bitmap(W, H, 0, nullptr);
        current_display = d;
        draw_options_module_init();
        for (int y = 0; y < H; y += 8) {
            fill_bitmap_rect(image, 0, y, W, 8, uint32_t(y * 0x10203) & 0xFFFFFF);
            fill_bitmap_rect(old, 0, y, W, 8, uint32_t(0xFFFFFF - y * 0x30201) & 0xFFFFFF);
        }
        fx.type = 114, fx.width = W, fx.height = H, fx.speed = -3;
        fx.dispwidth = W, fx.dispheight = H, fx.drawflags = 4;
        fx.bitmap = image, fx.oldbitmap = old, fx.pen = -1, fx.depth = 24;
        const qmEffectRow *row = fx_effect_row(114);
        fx.step = row->step, fx.release = row->release;
        setup();
    }
    void release() {
        if (fx.priv) fx.release(&fx, 1);
        qmos_free(fx.priv);
        fx.priv = nullptr;
    }
    void setup() {
        release();
        fx.speed = -3;
        fx.phase = 0;
        fx.step(&fx, nullptr);
        fx.phase = 1;
        fx.stepno = 0;
    }
    ~SunScene() {
        release();
        current_display = nullptr;
        free_bitmap(d->back_bitmap);
        qmos_free(d);
        draw_options_module_shutdown();
        free_bitmap(image);
        free_bitmap(old);
    }
};

void BM_SunFramePresented(benchmark::State &st) {
    MaskedPresenter &p = presenter();
    if (!p.ok) return st.SkipWithError(SDL_GetError());
    SunScene s;
    qmBitmapLock lock{};
    if (!lock_bitmap(s.d->back_bitmap, LOCK_READONLY, &lock)) return st.SkipWithError("lock");
    const void *base = lock.base;
    const int pitch = lock.pixels_per_row * 4;
    unlock_bitmap(&lock);
    int frames = 0;
    for (auto _ : st) {
        int finished = 0;
        s.fx.step(&s.fx, &finished);
        p.present(base, pitch);
        ++frames;
        if (finished) {
            st.PauseTiming();
            s.setup();
            st.ResumeTiming();
        }
    }
    st.counters["steps"] = s.fx.steps;
}
BENCHMARK(BM_SunFramePresented)->Unit(benchmark::kMillisecond);

void BM_OpenCvMaskedCopyPresented(benchmark::State &st) {
    MaskedPresenter &p = presenter();
    if (!p.ok) return st.SkipWithError(SDL_GetError());
    cv::Mat src(H, W, CV_8UC4, cv::Scalar(10, 20, 30, 0)), dst(H, W, CV_8UC4, cv::Scalar(200, 100, 50, 0));
    cv::Mat mask(H, W, CV_8UC1, cv::Scalar(0));
    cv::ellipse(mask, cv::Point(W / 2, H / 2), cv::Size(W / 3, H / 3), 0, 0, 360, cv::Scalar(255),
                cv::FILLED);
    for (auto _ : st) {
        src.copyTo(dst, mask);
        p.present(dst.data, int(dst.step));
        benchmark::DoNotOptimize(dst.data);
    }
}
BENCHMARK(BM_OpenCvMaskedCopyPresented)->Unit(benchmark::kMillisecond);

void BM_BarePresent(benchmark::State &st) {
    MaskedPresenter &p = presenter();
    if (!p.ok) return st.SkipWithError(SDL_GetError());
    cv::Mat dst(H, W, CV_8UC4, cv::Scalar(200, 100, 50, 0));
    for (auto _ : st)
        p.present(dst.data, int(dst.step));
}
BENCHMARK(BM_BarePresent)->Unit(benchmark::kMillisecond);

} // namespace
