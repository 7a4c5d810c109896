// An asynchronous ShowLayerFX on a 640 x 480 layer whose pixels change at every frame, as a playing
// video's layer does: N frames, each followed by the layer's change (new pixels of the same size, told
// to the effect), beside the same N frames without changes. The figure is the time per frame: a change
// that costs about one frame's work keeps it the same whatever N, one that replays the frames so far
// makes it grow with N. Stripes and the puzzle are brought to a frame by replaying, the dissolve seeks
// directly. The display is not opened: the figures are the work before presenting.
#include <benchmark/benchmark.h>

#include "display/display.h"
#include "engine/api.h"
#include "engine/vm.h"
#include "fx/transitionfx.h"
#include "fx_bench_unopened.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/async_draw.h"
#include "layers/damage.h"
#include "layers/layers.h"
#include "os/qmos.h"
#include "runtime/attributes.h"

namespace {

constexpr int W = 640, H = 480;

struct ReplaceScene {
    qmVmState *L = nullptr;
    displayarrayinfo *display = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
    qmBGPic pic = {};
    qmLayer *layer = nullptr;
    bool ok = false;
    ReplaceScene() {
        fxbench::unopened_display(display, &pic, W, H);
        display->layers_on = 1;
        if (layers_damage_init() || asyncdraw_module_init()) return;
        L = vm_open();
        runtime_attrs.quiet = 1;
        if (open_transitionfx_library(L)) return;
        vm_set_top(L, 0);
        auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
        s->basis_width = W, s->basis_height = H;
        const qmImageSet set = {alloc_bitmap(W, H, 0, nullptr), nullptr, nullptr, nullptr};
        fill_bitmap_rect(set.bitmap, 0, 0, W, H, 0xFF8800);
        if (create_layer(nullptr, OBJ_BRUSH, nullptr, 0, 0, W, H, nullptr, nullptr, &set, nullptr, s, 0, 0,
                         24, -1, &layer))
            return;
        ok = true;
    }
    // ShowLayerFX(1, {type, speed, parameter 8, async}) on the hidden layer: its async draw object
    qmAsyncDraw *show(int type, int speed) {
        layer->hidden = 1;
        vm_push_string(L, "showlayerfx");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_number(L, 1);
        vm_new_table(L);
        for (const auto &[key, value] :
             {std::pair{"type", type}, {"speed", speed}, {"parameter", 8}, {"async", 1}}) {
            vm_push_string(L, key);
            vm_push_number(L, value);
            vm_set_field(L, -3);
        }
        const int err = vm_protected_call(L, 2, 1, 0);
        vm_set_top(L, 0);
        return err ? nullptr : asyncdraw_first();
    }
};

ReplaceScene &scene() {
    static ReplaceScene s;
    return s;
}

// Arguments: the effect (0 stripes of 8 at 1 pixel a frame, 82 the puzzle of pieces of 10, 139 the
// dissolve at its slowest), N, and whether the layer changes at every frame (1) or never (0, the same
// frames alone).
void BM_AsyncLayerChangedEveryFrame(benchmark::State &st) {
    ReplaceScene &s = scene();
    if (!s.ok) {
        st.SkipWithError("scene");
        return;
    }
    const int type = int(st.range(0)), frames = int(st.range(1));
    const bool change = st.range(2) != 0;
    qmBitmap *own = s.layer->shown_state->images.bitmap;
    for (auto _ : st) {
        st.PauseTiming();
        qmAsyncDraw *node = s.show(type, type == 82 ? 10 : 1);
        st.ResumeTiming();
        if (!node) {
            st.SkipWithError("ShowLayerFX");
            break;
        }
        for (int k = 0; k < frames && !node->finished; ++k) {
            asyncdraw_step(s.L, node, 0);
            if (!change) continue;
            fill_bitmap_rect(own, 0, 0, W, H, k % 2 ? 0xFF8800 : 0x00AAFF);
            node->query(ADQ_LAYER_CHANGED, s.layer, node->user_data);
        }
        st.PauseTiming();
        asyncdraw_cancel(s.L, node);
        st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * frames);
}
BENCHMARK(BM_AsyncLayerChangedEveryFrame)
    ->ArgsProduct({{0, 82, 139}, {16, 64, 256}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

} // namespace
