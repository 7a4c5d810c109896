// The transition engine's drawing of a frame, at 1920 x 1080: a whole reveal in 16-column pieces into a
// layer's work images (real-time layer mode, not shown) and onto a display's picture buffer (drawn
// through the central draw routine), each paired in the same run with a plain copy of the same bytes in
// the same 16-column pieces (the floor; "x_peer" is the reveal over the copy).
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
#include "peer_pair.h"

namespace {

constexpr int W = 1920, H = 1080, STRIP = 16;

struct Scene {
    qmBitmap *image = alloc_bitmap(W, H, 0, nullptr);
    qmLayerState state = {};
    qmLayer layer = {};
    qmEffect effect = {};
    Scene() {
        fill_bitmap_rect(image, 0, 0, W, H, 0x336699);
        state.width = W, state.height = H;
        state.transformed.bitmap = alloc_bitmap(W, H, 0, nullptr);
        state.transformed.mask = alloc_mask(state.transformed.bitmap, W, H, 1, nullptr, 0);
        layer.shown_state = &state;
        effect.layer = &layer;
        effect.bitmap = image;
        effect.width = W, effect.height = H;
        effect.dispwidth = W, effect.dispheight = H;
        effect.pen = -1;
    }
    ~Scene() {
        free_bitmap(image);
        free_mask(state.transformed.mask);
        free_bitmap(state.transformed.bitmap);
    }
};

// The peer: the same bytes copied in the same 16-column pieces.
struct StripCopy {
    std::vector<uint32_t> a = std::vector<uint32_t>(size_t(W) * H, 0x336699),
                          b = std::vector<uint32_t>(size_t(W) * H);
    void operator()() {
        for (int x = 0; x < W; x += STRIP)
            for (int y = 0; y < H; ++y)
                std::memcpy(&b[size_t(y) * W + x], &a[size_t(y) * W + x], STRIP * 4);
        benchmark::DoNotOptimize(b.data());
    }
};

// The whole reveal in strips, timed in turn with the copy of the same strips.
void reveal_beside_copy(benchmark::State &st, Scene &s) {
    StripCopy copy;
    bench_pair::run(
        st,
        [&] {
            for (int x = 0; x < W; x += STRIP)
                fx_draw_new(&s.effect, x, 0, STRIP, H);
        },
        copy);
    st.SetBytesProcessed(int64_t(st.iterations()) * W * H * 4);
}

void BM_RevealIntoLayerWorkImages(benchmark::State &st) {
    Scene s;
    s.effect.realtime = 1;
    s.effect.norefresh = 1;
    reveal_beside_copy(st, s);
}
BENCHMARK(BM_RevealIntoLayerWorkImages)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RevealOntoDisplayBuffer(benchmark::State &st) {
    Scene s;
    qmBGPic pic = {};
    list_init(&pic.layers);
    pic.shown_width = pic.logical_width = W, pic.shown_height = pic.logical_height = H;
    pic.transparent_pen = -1, pic.depth = 24;
    auto *d = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
    d->out_kind = OUTPUT_DISPLAY, d->width = W, d->height = H, d->bgpic = &pic;
    d->back_bitmap = alloc_bitmap(W, H, 0, nullptr);
    current_display = d;
    draw_options_module_init();
    s.effect.drawflags = 4;
    reveal_beside_copy(st, s);
    current_display = nullptr;
    free_bitmap(d->back_bitmap);
    qmos_free(d);
    draw_options_module_shutdown();
}
BENCHMARK(BM_RevealOntoDisplayBuffer)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainCopyFloor(benchmark::State &st) {
    StripCopy copy;
    for (auto _ : st)
        copy();
    st.SetBytesProcessed(int64_t(st.iterations()) * W * H * 4);
}
BENCHMARK(BM_PlainCopyFloor)->Unit(benchmark::kMillisecond);

} // namespace
