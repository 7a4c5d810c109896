// The layers library's speed on SDL's offscreen driver:
// - movelist/domove and movelist/whole: 32 brush layers of 64 x 64 with alpha on 1280 x 720, every
//   layer moved a few pixels per frame, once by one DoMove of a move list with an operation per layer
//   (its merged damage redrawn), once by the same moves without damage and a redraw of the whole
//   display; each followed by a present. The fps counters are frames per second.
// - collision/masks: Collision of two 1024 x 1024 masked brushes that overlap wholly with no pixel
//   where both masks are set (every pixel of the overlap is scanned), beside pixman compositing the
//   two a1 masks IN into a third (pixman_in).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#ifdef QM_HAVE_PIXMAN
#include <pixman.h>
#endif

#include "display/display.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/composite.h"
#include "layers/damage.h"
#include "layers/layers.h"
#include "libs/layers/layers_core.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"
#include "platform/sdl_backend.h"
#include "runtime/services.h"

namespace {

constexpr int DW = 1280, DH = 720, S = 64, LAYERS = 32, M = 1024;

bool start_window() {
    static bool done = false, ok = false;
    if (!done) {
        done = true;
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        layers_install_display_content(); // the display module installs the composition
        ok = display_module_init() == 0 && qmos_platform_init() == 0 && qmos_start_application(nullptr) == 0;
        if (ok) platform_install_sdl_backend();
        composite_install();
    }
    return ok;
}

// 32 layers with a soft-edged disc of alpha over a patterned background, on an open offscreen window.
struct MoveScene {
    displayarrayinfo *d = nullptr;
    qmBGPic pic = {};
    std::vector<qmLayer *> layers;
    std::vector<int> vx, vy;
    qmidinfo list_id = {58, nullptr};
    bool ok = false;

    MoveScene() {
        if (!start_window() || display_new(qmidinfo{0, nullptr}, &d) || !d) return;
        d->width = DW, d->height = DH;
        pic.shown_width = pic.logical_width = DW, pic.shown_height = pic.logical_height = DH;
        pic.transparent_pen = -1;
        list_init(&pic.layers);
        d->bgpic = &pic;
        d->layers_on = 1;
        d->out_kind = OUTPUT_DISPLAY;
        d->back_bitmap = alloc_bitmap(DW, DH, 0, nullptr);
        d->work_bitmap = alloc_bitmap(DW, DH, 0, nullptr);
        for (int y = 0; y < DH; y += 8)
            fill_bitmap_rect(d->back_bitmap, 0, y, DW, 8, uint32_t(y / 3) << 8 | 0x40);
        current_display = d;
        if (layers_damage_init()) return;
        std::mt19937 rng(5);
        for (int i = 0; i < LAYERS; i++) {
            auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
            qmBitmap *bm = alloc_bitmap(S, S, 0, nullptr), *alpha = alloc_alpha(S, S, 1, nullptr, 0);
            fill_bitmap_rect(bm, 0, 0, S, S, 0x00C08040u + uint32_t(i) * 0x030507);
            uint8_t *a;
            int bpr;
            if (void *t = lock_plane(alpha, &a, &bpr, 1)) {
                for (int y = 0; y < S; y++)
                    for (int x = 0; x < S; x++) {
                        const int dx = x - S / 2, dy = y - S / 2, r2 = dx * dx + dy * dy;
                        a[y * bpr + x] = r2 < 26 * 26 ? 255 : r2 < 31 * 31 ? uint8_t(255 - (r2 - 676)) : 0;
                    }
                unlock_plane(t);
            }
            s->given_x = int(rng() % (DW - S)), s->given_y = int(rng() % (DH - S));
            s->basis_width = S, s->basis_height = S;
            qmImageSet set = {bm, nullptr, alpha, nullptr};
            qmLayer *l = nullptr;
            if (create_layer(nullptr, OBJ_BRUSH, nullptr, s->given_x, s->given_y, S, S, nullptr, nullptr,
                             &set, nullptr, s, 0, 0, 32, -1, &l))
                return;
            layers.push_back(l);
            vx.push_back(int(rng() % 7) - 3), vy.push_back(int(rng() % 7) - 3);
            const qmidinfo position = {i + 1, nullptr};
            if (move_list_add(&list_id, 0, OBJ_LAYER, &position, s->given_x, s->given_y, 0, nullptr)) return;
        }
        d->screen_bitmap = alloc_bitmap(DW, DH, 0, nullptr);
        if (qmos_new_display_data(nullptr, d) || qmos_open_window(d, 1, nullptr, nullptr)) return;
        d->open = 1;
        ok = true;
    }
    ~MoveScene() {
        layers_free_all(nullptr, &pic, 0, 0);
        move_lists_free_all();
        layers_shutdown();
        if (!d) return;
        d->bgpic = nullptr;
        qmos_free_display_data(d);
        current_display = nullptr;
        display_release(d, nullptr, 0);
        qmos_free(d);
    }
    // The next place of every layer, bouncing at the edges.
    void step() {
        qmMoveList *m = move_lists;
        for (int i = 0; i < LAYERS; i++) {
            if (m->x[i] + vx[i] < 0 || m->x[i] + vx[i] > DW - S) vx[i] = -vx[i];
            if (m->y[i] + vy[i] < 0 || m->y[i] + vy[i] > DH - S) vy[i] = -vy[i];
            m->x[i] += vx[i], m->y[i] += vy[i];
        }
    }
    void frame(bool domove) {
        step();
        if (domove) {
            move_list_run(nullptr, &list_id);
        } else {
            const qmMoveList *m = move_lists;
            for (int i = 0; i < LAYERS; i++)
                layer_set_position(nullptr, layers[size_t(i)], nullptr, m->x[i], m->y[i], LAYERPOS_NODAMAGE,
                                   nullptr);
            refresh_region(nullptr, 0, 0, DW, DH, 0);
        }
        platform_present_all();
    }
};

void BM_MoveList(benchmark::State &state, bool domove) {
    MoveScene scene;
    if (!scene.ok) {
        state.SkipWithError("no offscreen window");
        return;
    }
    for (auto _ : state)
        scene.frame(domove);
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_MoveList, domove, true)
    ->Name("movelist/domove")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MoveList, whole, false)
    ->Name("movelist/whole")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Column c of mask A is set on even columns, of mask B on odd ones: they never meet.
void stripe_mask(qmBitmap *mask, int parity) {
    fill_mask_rect(mask, 0, 0, M, M, MASKINVISIBLE);
    for (int x = parity; x < M; x += 2)
        fill_mask_rect(mask, x, 0, 1, M, MASKVISIBLE);
}

void BM_CollisionMasks(benchmark::State &state) {
    qmBrushCreate c = {};
    c.width = c.height = M;
    c.colour = 0xFF;
    c.transparent_colour = BRUSH_NOCOLOR;
    c.mask = 1;
    qmBrush *a = nullptr, *b = nullptr;
    qmidinfo ia = {1, nullptr}, ib = {2, nullptr};
    if (create_brush(&ia, &c, &a) || create_brush(&ib, &c, &b)) {
        state.SkipWithError("no brushes");
        return;
    }
    stripe_mask(a->mask, 0);
    stripe_mask(b->mask, 1);
    const qmCollideSide sa = {COLLIDE_BRUSH, ia, 0, 0, 0, 0}, sb = {COLLIDE_BRUSH, ib, 0, 0, 0, 0};
    int hit = 0;
    for (auto _ : state) {
        collide(nullptr, sa, sb, &hit);
        benchmark::DoNotOptimize(hit);
    }
    if (hit) state.SkipWithError("the masks collide");
    state.SetItemsProcessed(state.iterations() * int64_t(M) * M);
    free_all_brushes(nullptr);
}
BENCHMARK(BM_CollisionMasks)->Name("collision/masks")->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef QM_HAVE_PIXMAN
void BM_PixmanIn(benchmark::State &state) {
    const int stride = M / 8; // bytes per a1 row, a multiple of 4
    std::vector<uint32_t> ma(size_t(stride / 4) * M), mb(ma.size()), mc(ma.size());
    // pixman's a1 bit order on this machine: the least significant bit first
    for (size_t i = 0; i < ma.size(); i++)
        ma[i] = 0x55555555u, mb[i] = 0xAAAAAAAAu;
    pixman_image_t *a = pixman_image_create_bits(PIXMAN_a1, M, M, ma.data(), stride);
    pixman_image_t *b = pixman_image_create_bits(PIXMAN_a1, M, M, mb.data(), stride);
    pixman_image_t *t = pixman_image_create_bits(PIXMAN_a1, M, M, mc.data(), stride);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, a, nullptr, t, 0, 0, 0, 0, 0, 0, M, M);
        pixman_image_composite32(PIXMAN_OP_IN, b, nullptr, t, 0, 0, 0, 0, 0, 0, M, M);
        benchmark::DoNotOptimize(mc.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(M) * M);
    pixman_image_unref(a), pixman_image_unref(b), pixman_image_unref(t);
}
BENCHMARK(BM_PixmanIn)->Name("collision/pixman_in")->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

} // namespace
