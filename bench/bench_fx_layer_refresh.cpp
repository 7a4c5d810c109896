// Showing a real-time effect's pieces of a 1920 x 1080 layer: bands of 16 rows of an opaque layer, once
// over the whole area per iteration, re-composed from the picture's layers or copied straight from the
// work images (the refresh's fast path); beside a plain copy of the same pixels. The display is not
// opened: the figures are the work before presenting.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "display/display.h"
#include "fx/effect.h"
#include "fx/transition.h"
#include "fx_bench_unopened.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/layers.h"
#include "os/qmos.h"
#include "runtime/services.h"

namespace {

constexpr int W = 1920, H = 1080, BAND = 16;

struct RefreshScene {
    qmLayerState state = {};
    qmLayer layer = {};
    qmBGPic pic = {};
    qmEffect effect = {};
    displayarrayinfo *display = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
    RefreshScene() {
        state.width = W, state.height = H;
        state.transformed.bitmap = alloc_bitmap(W, H, 0, nullptr);
        fill_bitmap_rect(state.transformed.bitmap, 0, 0, W, H, 0x336699);
        state.transformed.mask = alloc_mask(state.transformed.bitmap, W, H, 1, nullptr, 0);
        fill_mask_rect(state.transformed.mask, 0, 0, W, H, MASKVISIBLE);
        layer.content_type = OBJ_BRUSH;
        layer.transparent_pen = -1;
        layer.shown_state = layer.source_state = layer.logical_state = &state;
        fxbench::unopened_display(display, &pic, W, H);
        list_add_tail(&pic.layers, reinterpret_cast<qmos_Node *>(&layer));
        effect.layer = &layer, effect.realtime = 1, effect.layerprepared = 1;
        effect.width = W, effect.height = H, effect.dispwidth = W, effect.dispheight = H;
    }
};

RefreshScene &scene() {
    static RefreshScene s;
    return s;
}

// Argument 0: composed; 1: the straight copy.
void BM_LayerRefreshBands(benchmark::State &st) {
    RefreshScene &s = scene();
    fx_refresh_fast_path = st.range(0) != 0;
    for (auto _ : st) {
        for (int y = 0; y < H; y += BAND)
            fx_layer_refresh(&s.effect, 0, y, W, std::min(BAND, H - y), 0);
        benchmark::ClobberMemory();
    }
    fx_refresh_fast_path = true;
    st.SetItemsProcessed(st.iterations() * int64_t(W) * H);
}
BENCHMARK(BM_LayerRefreshBands)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The peer: every pixel of the area copied once, band by band.
void BM_PlainCopyBands(benchmark::State &st) {
    RefreshScene &s = scene();
    for (auto _ : st) {
        for (int y = 0; y < H; y += BAND)
            blit_bitmap(s.state.transformed.bitmap, 0, y, s.display->work_bitmap, 0, y, W,
                        std::min(BAND, H - y));
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * int64_t(W) * H);
}
BENCHMARK(BM_PlainCopyBands)->Unit(benchmark::kMillisecond);

} // namespace
