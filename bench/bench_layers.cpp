// Layer composition speed on a 1280 x 720 picture with N layers of 64 x 64 images with alpha:
// - composite/N: one full-frame composite redraw, beside pixman compositing the same background and
//   layers OVER on the same sizes (pixman/N);
// - layers_fps/damage/N and layers_fps/whole/N: the whole pipeline on SDL's offscreen driver, every
//   layer moved a few pixels per frame with layer_set_position, then one damage_flush (or one redraw of
//   the whole picture) and a present; the fps counter is frames per second. layers_fps/present_only
//   is the part of every frame that the window's present costs whatever was drawn. layers_fps/paired/N
//   runs both on one scene in alternating blocks and reports their quotient (the figure to quote).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#ifdef QM_HAVE_PIXMAN
#include <pixman.h>
#endif

#include "display/display.h"
#include "gfx/blit.h"
#include "layers/composite.h"
#include "layers/damage.h"
#include "layers/layers.h"
#include "os/qmos.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"
#include "platform/sdl_backend.h"
#include "runtime/services.h"

namespace {

constexpr int DW = 1280, DH = 720, S = 64;

// One sprite-like image: a disc with a soft edge, colours varying across it.
struct Image {
    std::vector<uint32_t> px;
    std::vector<uint8_t> alpha;
    Image() : px(S * S), alpha(S * S) {
        for (int y = 0; y < S; y++)
            for (int x = 0; x < S; x++) {
                const int dx = x - S / 2, dy = y - S / 2, r2 = dx * dx + dy * dy;
                alpha[y * S + x] = r2 < 26 * 26 ? 255 : r2 < 31 * 31 ? uint8_t(255 - (r2 - 676) / 1) : 0;
                px[y * S + x] = uint32_t(x * 4) << 16 | uint32_t(y * 4) << 8 | uint32_t((x + y) * 2);
            }
    }
};
const Image &image() {
    static Image i;
    return i;
}

void put(qmBitmap *bm, const std::vector<uint32_t> &src, int w) {
    qmBitmapLock l = {};
    if (!lock_bitmap(bm, 0, &l)) return;
    for (int y = 0; y < bm->height; y++)
        for (int x = 0; x < bm->width; x++)
            static_cast<uint32_t *>(l.base)[y * l.pixels_per_row + x] = src[size_t(y) * w + x];
    unlock_bitmap(&l);
}

bool start(bool window) {
    static bool module = false, platform = false, platform_ok = false;
    layers_install_display_content(); // the display module installs the composition
    if (!module) module = display_module_init() == 0;
    if (window && !platform) {
        platform = true;
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        platform_ok = qmos_platform_init() == 0 && qmos_start_application(nullptr) == 0;
        if (platform_ok) platform_install_sdl_backend();
    }
    return module && (!window || platform_ok);
}

// Adds the area of the entries a merge leaves in a copy of the list, and their number.
void damage_stats(const rectctrlinfo &list, double *area, double *entries) {
    std::vector<qmrect2> copy(list.rects, list.rects + list.count);
    rectctrlinfo merged = {copy.data(), list.count, list.count};
    merge_damage_rects(&merged);
    for (const qmrect2 &r : copy)
        if (r.x1 != RECT_MERGED) *area += double(r.x2 - r.x1 + 1) * (r.y2 - r.y1 + 1), *entries += 1;
}

struct Scene {
    displayarrayinfo *d = nullptr;
    qmBGPic pic = {};
    std::vector<qmLayer *> layers;
    std::vector<int> vx, vy;
    std::vector<uint32_t> bg;
    bool window;

    Scene(int n, bool win) : window(win) {
        if (!start(win) || display_new(qmidinfo{0, nullptr}, &d) || !d) return;
        d->width = DW, d->height = DH;
        pic.shown_width = pic.logical_width = DW, pic.shown_height = pic.logical_height = DH;
        pic.transparent_pen = -1;
        list_init(&pic.layers);
        d->bgpic = &pic;
        d->layers_on = 1;
        d->back_bitmap = alloc_bitmap(DW, DH, 0, nullptr);
        d->work_bitmap = alloc_bitmap(DW, DH, 0, nullptr);
        bg.resize(size_t(DW) * DH);
        for (int y = 0; y < DH; y++)
            for (int x = 0; x < DW; x++)
                bg[size_t(y) * DW + x] = uint32_t(x / 5) << 16 | uint32_t(y / 3) << 8 | 0x40;
        put(d->back_bitmap, bg, DW);
        current_display = d;
        std::mt19937 rng(5);
        for (int i = 0; i < n; i++) {
            auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
            s->images.bitmap = alloc_bitmap(S, S, 0, nullptr);
            s->images.alpha = alloc_alpha(S, S, 0, nullptr, 0);
            put(s->images.bitmap, image().px, S);
            uint8_t *a;
            int bpr;
            if (void *t = lock_plane(s->images.alpha, &a, &bpr, 1)) {
                for (int y = 0; y < S; y++)
                    for (int x = 0; x < S; x++)
                        a[y * bpr + x] = image().alpha[y * S + x];
                unlock_plane(t);
            }
            s->x = s->given_x = s->anchored_x = int(rng() % (DW - S));
            s->y = s->given_y = s->anchored_y = int(rng() % (DH - S));
            s->width = s->basis_width = S, s->height = s->basis_height = S;
            auto *l = new qmLayer{};
            l->content_type = OBJ_BRUSH, l->palette_mode = PALETTEMODE_REMAP, l->draw_pen = -1;
            l->transparent_pen = -1;
            l->options.matrix[0] = l->options.matrix[3] = 1;
            l->source_state = l->logical_state = l->shown_state = s;
            list_add_tail(&pic.layers, reinterpret_cast<qmos_Node *>(l));
            layers.push_back(l);
            vx.push_back(int(rng() % 7) - 3), vy.push_back(int(rng() % 7) - 3);
        }
        if (win) {
            d->screen_bitmap = alloc_bitmap(DW, DH, 0, nullptr);
            if (qmos_new_display_data(nullptr, d) || qmos_open_window(d, 1, nullptr, nullptr)) {
                ok_ = false;
                return;
            }
            d->open = 1;
        }
        ok_ = true;
    }
    ~Scene() {
        for (qmLayer *l : layers) {
            qmLayerState *s = l->shown_state;
            free_image_parts(&s->images.bitmap, &s->images.mask, &s->images.alpha, &s->images.chunky,
                             nullptr);
            qmos_free(s);
            delete l;
        }
        if (!d) return;
        d->bgpic = nullptr;
        if (window) qmos_free_display_data(d);
        current_display = nullptr;
        display_release(d, nullptr, 0);
        qmos_free(d);
    }
    bool ok() const { return ok_; }
    // Every layer a few pixels on, bouncing at the edges.
    void move(rectctrlinfo *list, int flags) {
        for (size_t i = 0; i < layers.size(); i++) {
            qmLayerState *s = layers[i]->source_state;
            if (s->given_x + vx[i] < 0 || s->given_x + vx[i] > DW - S) vx[i] = -vx[i];
            if (s->given_y + vy[i] < 0 || s->given_y + vy[i] > DH - S) vy[i] = -vy[i];
            layer_set_position(nullptr, layers[i], nullptr, s->given_x + vx[i], s->given_y + vy[i], flags,
                               list);
        }
    }
    // One frame of the pipeline: every layer moved, then the damage path (the list gathers the
    // rectangles; measure, when set, adds their merged area and entries) or a whole redraw, then a
    // present.
    void frame(bool damage, rectctrlinfo *list, double *area = nullptr, double *entries = nullptr) {
        if (damage) {
            move(list, 0);
            if (area) damage_stats(*list, area, entries);
            damage_flush(nullptr, list);
            list->count = 0;
        } else {
            move(nullptr, LAYERPOS_NODAMAGE);
            refresh_region(nullptr, 0, 0, DW, DH, 0);
        }
        platform_present_all();
    }
    bool ok_ = false;
};

void BM_Composite(benchmark::State &state) {
    Scene scene(int(state.range(0)), false);
    if (!scene.ok()) {
        state.SkipWithError("no scene");
        return;
    }
    for (auto _ : state)
        composite_region(nullptr, scene.d, &scene.pic, nullptr, 0, 0, DW, DH, 0);
    state.SetItemsProcessed(state.iterations() * int64_t(DW) * DH);
}
BENCHMARK(BM_Composite)->Name("composite")->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);

#ifdef QM_HAVE_PIXMAN
void BM_Pixman(benchmark::State &state) {
    const int n = int(state.range(0));
    std::vector<uint32_t> bg(size_t(DW) * DH), dst(size_t(DW) * DH), layer(S * S);
    for (int y = 0; y < DH; y++)
        for (int x = 0; x < DW; x++)
            bg[size_t(y) * DW + x] = uint32_t(x / 5) << 16 | uint32_t(y / 3) << 8 | 0x40;
    // premultiplied, as pixman's OVER wants it
    for (int i = 0; i < S * S; i++) {
        const uint32_t a = image().alpha[i], c = image().px[i];
        auto pm = [&](int shift) { return ((c >> shift & 255) * a + 127) / 255 << shift; };
        layer[i] = a << 24 | pm(16) | pm(8) | pm(0);
    }
    pixman_image_t *b = pixman_image_create_bits(PIXMAN_x8r8g8b8, DW, DH, bg.data(), DW * 4);
    pixman_image_t *t = pixman_image_create_bits(PIXMAN_x8r8g8b8, DW, DH, dst.data(), DW * 4);
    pixman_image_t *l = pixman_image_create_bits(PIXMAN_a8r8g8b8, S, S, layer.data(), S * 4);
    std::mt19937 rng(5);
    std::vector<int> xs, ys;
    for (int i = 0; i < n; i++) {
        xs.push_back(int(rng() % (DW - S))), ys.push_back(int(rng() % (DH - S)));
        rng(), rng();
    }
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, b, nullptr, t, 0, 0, 0, 0, 0, 0, DW, DH);
        for (int i = 0; i < n; i++)
            pixman_image_composite32(PIXMAN_OP_OVER, l, nullptr, t, 0, 0, 0, 0, xs[i], ys[i], S, S);
    }
    benchmark::DoNotOptimize(dst.data());
    state.SetItemsProcessed(state.iterations() * int64_t(DW) * DH);
    pixman_image_unref(b), pixman_image_unref(t), pixman_image_unref(l);
}
BENCHMARK(BM_Pixman)->Name("pixman")->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);
#endif

// The whole pipeline per frame: moves, then the damage path or a whole redraw, then a present.
void BM_LayersFps(benchmark::State &state, bool damage) {
    Scene scene(int(state.range(0)), true);
    if (!scene.ok()) {
        state.SkipWithError("no offscreen window");
        return;
    }
    rectctrlinfo list = {};
    // QM_BENCH_AREA=1: also the damaged area and the entries left by the merge, per frame
    const bool measure = getenv("QM_BENCH_AREA") != nullptr;
    double area = 0, entries = 0;
    for (auto _ : state)
        scene.frame(damage, &list, measure ? &area : nullptr, &entries);
    qmos_free(list.rects);
    if (measure) {
        state.counters["area"] = area / double(state.iterations());
        state.counters["entries"] = entries / double(state.iterations());
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// Both paths on one scene in alternating blocks of frames, so that the machine's drift (frequency,
// neighbours on the shared cache) reaches both alike: the counters are each path's time per frame
// and their quotient, the damage path's speed-up.
void BM_LayersPaired(benchmark::State &state) {
    Scene scene(int(state.range(0)), true);
    if (!scene.ok()) {
        state.SkipWithError("no offscreen window");
        return;
    }
    constexpr int BLOCK = 100;
    rectctrlinfo list = {};
    double damage_s = 0, whole_s = 0;
    int64_t frames = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < BLOCK; i++)
            scene.frame(true, &list);
        const auto t1 = clock::now();
        for (int i = 0; i < BLOCK; i++)
            scene.frame(false, &list);
        const auto t2 = clock::now();
        damage_s += std::chrono::duration<double>(t1 - t0).count();
        whole_s += std::chrono::duration<double>(t2 - t1).count();
        frames += BLOCK;
    }
    qmos_free(list.rects);
    if (frames == 0) return;
    state.counters["damage_ms"] = damage_s * 1e3 / double(frames);
    state.counters["whole_ms"] = whole_s * 1e3 / double(frames);
    state.counters["speedup"] = damage_s > 0 ? whole_s / damage_s : 0;
}
BENCHMARK(BM_LayersPaired)
    ->Name("layers_fps/paired")
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond);

// The fixed cost of a frame in the pipeline: one pixel refreshed and the window presented.
void BM_PresentOnly(benchmark::State &state) {
    Scene scene(0, true);
    if (!scene.ok()) {
        state.SkipWithError("no offscreen window");
        return;
    }
    for (auto _ : state) {
        refresh_region(nullptr, 0, 0, 1, 1, 0);
        platform_present_all();
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PresentOnly)->Name("layers_fps/present_only")->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_LayersFps, damage, true)
    ->Name("layers_fps/damage")
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LayersFps, whole, false)
    ->Name("layers_fps/whole")
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond);

} // namespace
