// The composition of moved sprites on a 1280 x 720 picture: N sprites of 64 x 64 with an alpha channel,
// spread over the picture (sprite_compose/spread) or in a cluster where each overlaps up to 15 others
// (sprite_compose/cluster), each moved 2 pixels a frame; a frame composes, for each sprite, the union of
// its old and new rectangles into the work buffer, as the held rectangles of a run of DisplaySprite
// calls are composed. The second argument turns composition's fast paths off (0) or on (1), so one run
// gives both on the same buffers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "display/display.h"
#include "gfx/blit.h"
#include "layers/composite.h"
#include "objects/bgpic.h"
#include "os/qmos.h"
#include "runtime/services.h"

namespace {

constexpr int DW = 1280, DH = 720, S = 64;

struct SpriteImage {
    qmBitmap *bitmap = nullptr, *alpha = nullptr;
};
SpriteImage sprite_image_of_bench;

int bench_sprite_image(qmShownEntry *, qmCompositeSprite *out) {
    out->set.bitmap = sprite_image_of_bench.bitmap, out->set.alpha = sprite_image_of_bench.alpha;
    out->width = S, out->height = S;
    return 1;
}

void fill_rgb(qmBitmap *bm, uint32_t (*f)(int, int)) {
    qmBitmapLock l = {};
    if (!lock_bitmap(bm, 0, &l)) return;
    for (int y = 0; y < bm->height; y++)
        for (int x = 0; x < bm->width; x++)
            static_cast<uint32_t *>(l.base)[int64_t(y) * l.pixels_per_row + x] = f(x, y);
    unlock_bitmap(&l);
}

struct SpriteScene {
    displayarrayinfo *d = nullptr;
    qmBGPic pic = {};
    std::vector<qmShownEntry> entries;
    bool ok = false;

    explicit SpriteScene(int n) : entries(size_t(n)) {
        static const bool module = (layers_install_display_content(), display_module_init() == 0);
        if (!module || display_new(qmidinfo{0, nullptr}, &d) || !d) return;
        d->width = DW, d->height = DH;
        pic.shown_width = pic.logical_width = DW, pic.shown_height = pic.logical_height = DH;
        pic.transparent_pen = -1;
        list_init(&pic.layers);
        d->bgpic = &pic;
        d->back_bitmap = alloc_bitmap(DW, DH, 0, nullptr);
        d->work_bitmap = alloc_bitmap(DW, DH, 0, nullptr);
        fill_rgb(d->back_bitmap,
                 [](int x, int y) { return uint32_t(x / 5) << 16 | uint32_t(y / 3) << 8 | 0x40; });
        current_display = d;
        if (!sprite_image_of_bench.bitmap) {
            // the ball of the whole-program bench: colours across it, a soft alpha ramp
            sprite_image_of_bench.bitmap = alloc_bitmap(S, S, 0, nullptr);
            sprite_image_of_bench.alpha = alloc_alpha(S, S, 0, nullptr, 0);
            fill_rgb(sprite_image_of_bench.bitmap,
                     [](int x, int y) { return uint32_t(x * 4) << 16 | uint32_t(y * 4) << 8 | 160; });
            uint8_t *a;
            int bpr;
            if (void *t = lock_plane(sprite_image_of_bench.alpha, &a, &bpr, 1)) {
                for (int y = 0; y < S; y++)
                    for (int x = 0; x < S; x++)
                        a[y * bpr + x] = uint8_t((x + y) * 2 % 256);
                unlock_plane(t);
            }
        }
        composite_services.sprite_image = bench_sprite_image;
        for (size_t i = 0; i < entries.size(); i++) {
            entries[i].width = entries[i].height = S;
            // composition only asks whether an entry is a sprite, to pass over the ones outside a region
            // before their image is looked up
            entries[i].sprite = reinterpret_cast<qmSprite *>(&entries[i]);
            if (i + 1 < entries.size()) entries[i].next = &entries[i + 1];
        }
        pic.shown_list = entries.empty() ? nullptr : &entries[0];
        ok = true;
    }
    ~SpriteScene() {
        composite_services.sprite_image = nullptr;
        composite_fast_paths = true;
        if (!d) return;
        pic.shown_list = nullptr;
        d->bgpic = nullptr;
        current_display = nullptr;
        display_release(d, nullptr, 0);
        qmos_free(d);
    }
    // Places the sprites for the frame (the layouts of the whole-program bench) and composes each one's
    // old and new rectangle together.
    void frame(int f, bool cluster) {
        for (size_t i = 0; i < entries.size(); i++) {
            qmShownEntry &e = entries[i];
            const int old_x = e.x, old_y = e.y;
            const int k = int(i);
            if (cluster)
                e.x = k * 9 + (f % 400) * 2, e.y = k * 5;
            else
                e.x = (k * 151 + f * 2) % (DW - S), e.y = k * 89 % (DH - S);
            const int x0 = std::min(old_x, e.x), y0 = std::min(old_y, e.y);
            const int x1 = std::max(old_x, e.x) + S, y1 = std::max(old_y, e.y) + S;
            composite_region(nullptr, d, &pic, nullptr, x0, y0, x1 - x0, y1 - y0, 0);
        }
    }
};

void BM_SpriteCompose(benchmark::State &state, bool cluster) {
    SpriteScene scene(int(state.range(0)));
    if (!scene.ok) {
        state.SkipWithError("no scene");
        return;
    }
    composite_fast_paths = state.range(1) != 0;
    int f = 0;
    scene.frame(f++, cluster);
    for (auto _ : state)
        scene.frame(f++, cluster);
}
BENCHMARK_CAPTURE(BM_SpriteCompose, spread, false)
    ->Name("sprite_compose/spread")
    ->ArgsProduct({{32, 128}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SpriteCompose, cluster, true)
    ->Name("sprite_compose/cluster")
    ->ArgsProduct({{32}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
