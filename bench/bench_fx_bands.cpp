// Whole runs of the band-wiping effects (stripes, blinds, curtains, bars, quarters, lines, reveals) at
// 1920 x 1080 and NORMALSPEED: onto a display's picture buffer through the central draw routine, and
// into a layer's work images (real-time layer mode, not shown); beside a copy of every pixel once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "display/display.h"
#include "draw/draw_options.h"
#include "fx/effect.h"
#include "fx/transition.h"
#include "gfx/blit.h"
#include "layers/layers.h"
#include "os/qmos.h"

namespace {

constexpr int W = 1920, H = 1080;

struct BandScene {
    qmBitmap *image = alloc_bitmap(W, H, 0, nullptr);
    qmLayerState state = {};
    qmLayer layer = {};
    qmBGPic pic = {};
    displayarrayinfo *display = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
    BandScene() {
        fill_bitmap_rect(image, 0, 0, W, H, 0x336699);
        state.width = W, state.height = H;
        state.transformed.bitmap = alloc_bitmap(W, H, 0, nullptr);
        state.transformed.mask = alloc_mask(state.transformed.bitmap, W, H, 1, nullptr, 0);
        layer.shown_state = &state;
        list_init(&pic.layers);
        pic.shown_width = pic.logical_width = W, pic.shown_height = pic.logical_height = H;
        pic.transparent_pen = -1, pic.depth = 24;
        display->out_kind = OUTPUT_DISPLAY, display->width = W, display->height = H, display->bgpic = &pic;
        display->back_bitmap = alloc_bitmap(W, H, 0, nullptr);
        current_display = display;
        draw_options_module_init();
    }
    ~BandScene() {
        current_display = nullptr;
        draw_options_module_shutdown();
        free_bitmap(display->back_bitmap);
        qmos_free(display);
        free_bitmap(image);
        free_mask(state.transformed.mask);
        free_bitmap(state.transformed.bitmap);
    }
    // One whole run of the effect; its frame count.
    int run(int id, bool realtime) {
        qmEffect e = {};
        e.type = id, e.speed = -1, e.parameter = 8;
        e.bitmap = image, e.pen = -1;
        e.width = W, e.height = H, e.dispwidth = W, e.dispheight = H;
        e.drawflags = 4;
        e.layer = &layer, e.realtime = realtime, e.norefresh = realtime;
        const qmEffectRow *row = fx_effect_row(id);
        if (!row || !row->step || row->step(&e, nullptr)) return 0;
        e.phase = 1;
        for (int finished = 0; !finished;)
            if (row->step(&e, &finished)) break;
        qmos_free(e.priv);
        return e.stepno;
    }
};

// Argument 0: the effect id; argument 1: 0 onto the display buffer, 1 into the layer's work images.
void BM_Bands(benchmark::State &st) {
    BandScene s;
    int frames = 0;
    for (auto _ : st)
        frames = s.run(int(st.range(0)), st.range(1) != 0);
    st.counters["frames"] = frames;
    st.SetBytesProcessed(int64_t(st.iterations()) * W * H * 4);
}

// HSTRIPES (stripe size 8), HSTRIPES8, VSTRIPES16, HBLINDS32, VBLINDS128, the four curtains, BARS,
// QUARTERS, REVEALLEFT, REVEALBOTTOM, VLINES2, HLINES2, HLINES, VLINES.
void band_ids(benchmark::internal::Benchmark *b) {
    for (int realtime : {0, 1})
        for (int id : {0, 3, 11, 16, 23, 24, 25, 26, 27, 28, 29, 30, 33, 34, 35, 36, 37})
            b->Args({id, realtime});
}
BENCHMARK(BM_Bands)->Apply(band_ids)->Unit(benchmark::kMillisecond);

void BM_BandsCopyFloor(benchmark::State &st) {
    std::vector<uint32_t> a(size_t(W) * H, 0x336699), b(size_t(W) * H);
    for (auto _ : st) {
        for (int y = 0; y < H; ++y)
            std::memcpy(&b[size_t(y) * W], &a[size_t(y) * W], W * 4);
        benchmark::DoNotOptimize(b.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * W * H * 4);
}
BENCHMARK(BM_BandsCopyFloor)->Unit(benchmark::kMillisecond);

} // namespace
