// Whole runs of ZOOMCENTER, CRUSHLEFT and VFLIPCOIN at 1920 x 1080 on an offscreen SDL display, each
// frame drawn by the effect's step and presented, against pixman scaling the same rectangles (SRC with
// a scale transform) into a buffer that bare SDL presents. Times are per run; frames per run are
// reported as a counter, so per-frame figures are the time divided by it.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "display/display.h"
#include "draw/draw_options.h"
#include "fx/effect.h"
#include "fx/transition.h"
#include "fx_bench_scene.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "objects/bgpic.h"
#include "os/qmos.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"

#ifdef QM_HAVE_PIXMAN
#include <pixman.h>
#endif

namespace {

// Times whole runs of three scaling effects, and with pixman present the same rectangles scaled by
// it. BM_EffectRun drives an effect's step function, first for set-up and then until it reports
// the end, presenting each frame. frames_of lists the boxes of every frame, and
// BM_PixmanAndBareSDL draws them in order, uploads the smallest rectangle holding them all and
// presents it. Both sides share one Scene, built on first use, whose ok must be tested first.
constexpr int W = 1920, H = 1080;

// ok is set last, once both windows are open; if it is false the images may be null and the
// vectors empty.
struct Scene {
    displayarrayinfo *display = nullptr;
    qmBGPic pic = {};
    qmBitmap *fresh = nullptr, *old = nullptr;
    std::vector<uint32_t> fresh_px, old_px, out_px;
    fxbench::BarePresenter bare;
    bool ok = false;
    Scene() {
        if (!fxbench::open_display(W, H, &display, &pic)) return;
        fresh_px.resize(size_t(W) * H), old_px.resize(size_t(W) * H), out_px.resize(size_t(W) * H);
        fresh = alloc_bitmap(W, H, 0, nullptr), old = alloc_bitmap(W, H, 0, nullptr);
        for (int y = 0; y < H; ++y) {
            fill_bitmap_rect(fresh, 0, y, W, 1, uint32_t(y * 0x010203) & 0xFFFFFF);
            fill_bitmap_rect(old, 0, y, W, 1, uint32_t(0x808080 ^ (y * 0x030201)) & 0xFFFFFF);
            for (int x = 0; x < W; ++x) {
                // Each row has one colour, the same one as in the matching bitmap, so both sides
                // scale equal pictures. The top byte is 0xFF only here; the check at the end of
                // BM_EffectRun shifts it out and compares the 24 colour bits.
                fresh_px[size_t(y) * W + x] = 0xFF000000u | (uint32_t(y * 0x010203) & 0xFFFFFF);
                old_px[size_t(y) * W + x] = 0xFF000000u | (uint32_t(0x808080 ^ (y * 0x030201)) & 0xFFFFFF);
            }
        }
        if (!bare.open(W, H)) return;
        ok = true;
    }
};

Scene &scene() {
    static Scene s;
    return s;
}

// One whole run of the effect through its step function, each frame presented.
void BM_EffectRun(benchmark::State &state, int type) {
    Scene &s = scene();
    if (!s.ok) return state.SkipWithError(SDL_GetError());
    int frames = 0;
    for (auto _ : state) {
        qmEffect e = {};
        e.type = type, e.speed = -1, e.parameter = 0, e.kind = FXK_BGPIC;
        e.width = e.dispwidth = W, e.height = e.dispheight = H;
        e.bitmap = s.fresh, e.oldbitmap = s.old, e.pen = -1, e.depth = e.olddepth = 24;
        e.drawflags = 4;
        e.step = fx_effect_row(type)->step;
        // With phase still 0 this call is the set-up; it is neither presented nor counted.
        if (e.step(&e, nullptr)) return state.SkipWithError("set-up failed");
        e.phase = 1;
        int finished = 0;
        // Restarted for every run, so the counter reported at the end is the length of the last
        // run, not a sum.
        frames = 0;
        while (!finished) {
            if (e.step(&e, &finished)) return state.SkipWithError("step failed");
            platform_present_all();
            ++frames;
        }
        // The effect's working data belongs to this one run; the next iteration starts from a
        // zeroed effect and sets up again.
        qmos_free(e.priv);
    }
    // the run ended on the new image: it was really drawn
    if (read_bitmap_pixel(s.display->back_bitmap, W / 2, H / 3, 0) << 8 !=
        s.fresh_px[size_t(H / 3) * W + W / 2] << 8)
        state.SkipWithError("the new image did not arrive");
    state.counters["frames"] = frames;
}
BENCHMARK_CAPTURE(BM_EffectRun, zoomcenter, 61)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EffectRun, crushleft, 120)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EffectRun, vflipcoin, 124)->Unit(benchmark::kMillisecond);

#ifdef QM_HAVE_PIXMAN
// The first two scale a whole picture into the box; FILL paints it black and reads no picture.
enum BoxKind { NEW_IMAGE, OLD_IMAGE, FILL };
// A whole picture scaled to the destination rectangle, or a fill of it.
struct Box {
    BoxKind kind;
    int64_t dx, dy, dw, dh;
};

// The rectangles each frame of the three effects scales (the same formulas as the effects).
std::vector<std::vector<Box>> frames_of(int type) {
    // One inner vector per frame, its boxes in drawing order, since later boxes may cover parts of
    // earlier ones.
    std::vector<std::vector<Box>> out;
    if (type == 61) {
        // The width grows by 64 a frame, 30 frames in all, and the height follows in proportion,
        // never below 1. The first box is 64 x 36 at (928, 522).
        const int64_t s = W / 30;
        for (int64_t p = s;; p += s) {
            const int64_t g = std::min<int64_t>(p, W),
                          h = std::max<int64_t>(int64_t(std::floor(double(H) / W * g)), 1);
            out.push_back({{NEW_IMAGE, (W - g) / 2, (H - h) / 2, g, h}});
            if (p >= W) break;
        }
    } else if (type == 120) {
        // 60 frames of 32 columns: the new image is squeezed into the q columns on the left and
        // the old one into the rest. In the first frame that is 32 and 1888 columns; in the last
        // the old box would be empty and is left out.
        const int64_t s = W / 60;
        for (int64_t p = s;; p += s) {
            const int64_t q = std::min<int64_t>(p, W);
            std::vector<Box> f = {{NEW_IMAGE, 0, 0, q, H}};
            if (q < W) f.push_back({OLD_IMAGE, q, 0, W - q, H});
            out.push_back(f);
            if (p >= W) break;
        }
    } else {
        // 120 frames of 18 rows. The old picture shrinks to a height of 1 at q = H, then the new
        // one grows back to full height at q = 2H. py and ph hold the previous box, starting as
        // the whole picture.
        const int64_t s = H / 60;
        int64_t py = 0, ph = H;
        for (int64_t p = s;; p += s) {
            const int64_t q = std::min<int64_t>(p, 2 * H), e = std::max<int64_t>(std::llabs(H - q), 1),
                          y = (H - e) / 2;
            std::vector<Box> f;
            if (q <= H) {
                // Blackens what the shrinking picture uncovers above and below. Each fill reaches
                // one row into the new box, which is drawn afterwards and covers it: at q = 18 the
                // fills are rows 0 to 9 and 1070 to 1079, the picture rows 9 to 1070.
                f.push_back({FILL, 0, py, W, y - py + 1});
                f.push_back({FILL, 0, e + y - 1, W, py + ph - e - y + 1});
                py = y, ph = e;
            }
            // No fill is needed while the new image grows, as each box covers the one before.
            f.push_back({q <= H ? OLD_IMAGE : NEW_IMAGE, 0, y, W, e});
            out.push_back(f);
            if (q >= 2 * H) break;
        }
    }
    return out;
}

void BM_PixmanAndBareSDL(benchmark::State &state, int type) {
    Scene &s = scene();
    if (!s.ok) return state.SkipWithError(SDL_GetError());
    const std::vector<std::vector<Box>> frames = frames_of(type);
    // These wrap the Scene's vectors without copying, with the stride in bytes.
    pixman_image_t *fresh = pixman_image_create_bits(PIXMAN_x8r8g8b8, W, H, s.fresh_px.data(), W * 4);
    pixman_image_t *old = pixman_image_create_bits(PIXMAN_x8r8g8b8, W, H, s.old_px.data(), W * 4);
    pixman_image_t *out = pixman_image_create_bits(PIXMAN_x8r8g8b8, W, H, s.out_px.data(), W * 4);
    const pixman_color_t black = {0, 0, 0, 0xFFFF};
    for (auto _ : state) {
        for (const std::vector<Box> &f : frames) {
            // The bounds start inverted, so a frame in which nothing is drawn stays empty and
            // skips the upload below.
            int64_t ux0 = W, uy0 = H, ux1 = 0, uy1 = 0;
            for (const Box &b : f) {
                if (b.dw <= 0 || b.dh <= 0) continue;
                if (b.kind == FILL) {
                    // A pixman box is given by two corners, the second one exclusive, not by a
                    // size.
                    const pixman_box32_t box = {int(b.dx), int(b.dy), int(b.dx + b.dw), int(b.dy + b.dh)};
                    pixman_image_fill_boxes(PIXMAN_OP_SRC, out, &black, 1, &box);
                } else {
                    pixman_image_t *src = b.kind == OLD_IMAGE ? old : fresh;
                    pixman_transform_t t;
                    // pixman's transform maps target to source, so the factor is source size over
                    // target size: 1920 / 64 = 30 for the first zoomcenter box. The largest factor
                    // here, 1080 / 1, fits the 16.16 fixed-point format.
                    pixman_transform_init_scale(&t, pixman_double_to_fixed(double(W) / double(b.dw)),
                                                pixman_double_to_fixed(double(H) / double(b.dh)));
                    pixman_image_set_transform(src, &t);
                    pixman_image_set_filter(src, PIXMAN_FILTER_NEAREST, nullptr, 0);
                    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, out, 0, 0, 0, 0, int(b.dx),
                                             int(b.dy), int(b.dw), int(b.dh));
                    // The source images outlive the box, so the scale is cleared and does not
                    // carry over to a later use.
                    pixman_image_set_transform(src, nullptr);
                }
                ux0 = std::min(ux0, b.dx), uy0 = std::min(uy0, b.dy);
                ux1 = std::max(ux1, b.dx + b.dw), uy1 = std::max(uy1, b.dy + b.dh);
            }
            if (ux1 > ux0 && uy1 > uy0) {
                const SDL_Rect r = {int(ux0), int(uy0), int(ux1 - ux0), int(uy1 - uy0)};
                // Passes the address of the rectangle's first pixel, with the pitch of a full row
                // of out_px.
                s.bare.update(&r, s.out_px.data() + size_t(r.y) * W + size_t(r.x), W * 4);
            }
            SDL_RenderPresent(s.bare.renderer);
        }
        benchmark::DoNotOptimize(s.out_px.data());
    }
    state.counters["frames"] = double(frames.size());
    // Drops only the pixman wrappers; the pixels stay with the Scene for the next benchmark.
    pixman_image_unref(fresh), pixman_image_unref(old), pixman_image_unref(out);
}
BENCHMARK_CAPTURE(BM_PixmanAndBareSDL, zoomcenter, 61)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PixmanAndBareSDL, crushleft, 120)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PixmanAndBareSDL, vflipcoin, 124)->Unit(benchmark::kMillisecond);
#endif

} // namespace
