// Whole display-mode runs of the wiping transitions at 1920 x 1080 on an offscreen SDL display (every
// frame drawn through the engine and presented), against a loop in the same run that copies the same
// frame rectangles with pixman (SRC) into a buffer and presents them through bare SDL (update, copy,
// present). Offscreen video driver and software renderer, set here for this program only.
#include <benchmark/benchmark.h>

#include <SDL.h>
#include <pixman.h>

#include <algorithm>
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

namespace {

// Times six transitions in two ways. BM_EngineRun steps an effect from set-up to finish and
// presents after each step; BM_PixmanAndBareSDL replays a list of Frames, worked out before timing
// by one of the functions ending in _frames, copying each frame's pieces and uploading its shown
// rectangles. Both take their images and windows from one Setup, built on first use, and stop with
// an error if its ok is false. The replay is incremental: pixels that a frame leaves alone keep
// what earlier frames drew, so the order of the list matters.
constexpr int W = 1920, H = 1080;

// ok turns true only at the end of the constructor, after both the display and the bare window
// have opened. An early return leaves it false and may leave images null, so a benchmark has to
// test ok before using anything else.
struct Setup {
    displayarrayinfo *display = nullptr;
    qmBGPic picture = {};
    qmBitmap *fresh = nullptr, *old = nullptr; // the new image and the old picture
    fxbench::BarePresenter bare;
    std::vector<uint32_t> fresh_px, old_px, frame;
    pixman_image_t *fresh_img = nullptr, *old_img = nullptr, *frame_img = nullptr;
    bool ok = false;
    Setup() {
        if (!fxbench::open_display(W, H, &display, &picture)) return;
        fresh = alloc_bitmap(W, H, 0, nullptr);
        old = alloc_bitmap(W, H, 0, nullptr);
        fresh_px.resize(size_t(W) * H), old_px.resize(size_t(W) * H), frame.resize(size_t(W) * H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // The pixman sources get their own patterns, the new image changing from pixel to
                // pixel, while the engine's bitmaps below are filled in bands of 8 rows. The
                // outputs of the two sides are therefore not comparable; BM_EngineRun checks its
                // screen against fresh.
                const uint32_t n = uint32_t(x * 7 + y * 0x10100) & 0xFFFFFF,
                               o = uint32_t(y * 0x30201) & 0xFFFFFF;
                fresh_px[size_t(y) * W + x] = n, old_px[size_t(y) * W + x] = o;
            }
        for (int y = 0; y < H; y += 8) {
            fill_bitmap_rect(fresh, 0, y, W, 8, uint32_t(y * 0x10100) & 0xFFFFFF);
            fill_bitmap_rect(old, 0, y, W, 8, uint32_t(y * 0x30201) & 0xFFFFFF);
        }
        // pixman works directly on the vectors' memory, so they must not be resized from here on.
        // The stride is in bytes: 1920 * 4 = 7680.
        fresh_img = pixman_image_create_bits(PIXMAN_x8r8g8b8, W, H, fresh_px.data(), W * 4);
        old_img = pixman_image_create_bits(PIXMAN_x8r8g8b8, W, H, old_px.data(), W * 4);
        frame_img = pixman_image_create_bits(PIXMAN_x8r8g8b8, W, H, frame.data(), W * 4);
        if (!bare.open(W, H)) return;
        ok = true;
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// One whole run of effect `id` over the display, each frame presented as the event pump would.
void BM_EngineRun(benchmark::State &state, int id) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError(SDL_GetError());
    const qmEffectRow *row = fx_effect_row(id);
    if (!row || !row->step) return state.SkipWithError("the effect has no step yet");
    int frames = 0;
    for (auto _ : state) {
        // A zeroed effect per iteration puts phase at 0, so every run starts with its own set-up.
        qmEffect e = {};
        // HSTRIPES takes its stripe size from the parameter (-1 would be a random one)
        e.kind = FXK_BGPIC, e.type = id, e.speed = -1, e.parameter = id == 0 ? 16 : -1;
        e.width = W, e.height = H, e.dispwidth = W, e.dispheight = H;
        e.bitmap = s.fresh, e.oldbitmap = s.old, e.pen = -1, e.depth = 24;
        e.drawflags = 4;
        e.step = row->step, e.release = row->release;
        // This call, made while phase is 0, is the set-up and is not counted as a frame; a nonzero
        // result ends the benchmark.
        if (e.step(&e, nullptr)) return state.SkipWithError("set-up");
        e.phase = 1;
        // The step function ends the run by setting finished; the step that sets it is still
        // presented and counted.
        for (int finished = 0; !finished;) {
            e.step(&e, &finished);
            platform_present_all();
            ++frames;
        }
        // release is handed the effect while priv is still allocated, so it has to come before the
        // qmos_free; the block itself is freed here.
        if (e.priv && e.release) e.release(&e, 1);
        qmos_free(e.priv);
    }
    // The total over all iterations divided by their number, so the counter is a mean per run.
    state.counters["frames/run"] = double(frames) / double(state.iterations());
    // the run must have reached the screen: the new image whole
    qmBitmapLock lock{};
    if (!lock_bitmap(s.display->screen_bitmap, LOCK_READONLY, &lock)) return state.SkipWithError("lock");
    const auto *screen = static_cast<const uint32_t *>(lock.base);
    bool same = true;
    // Samples 12 rows by 22 columns, 264 points. Steps of 97 and 89 do not line up with stripes of
    // 16 or blinds of 32 rows, so the samples fall at differing offsets within them. Only the low
    // 24 bits are compared.
    for (int y = 0; y < H; y += 97)
        for (int x = 0; x < W; x += 89)
            same = same && (screen[size_t(y) * size_t(lock.pixels_per_row) + size_t(x)] & 0xFFFFFF) ==
                               (read_bitmap_pixel(s.fresh, x, y, 0) & 0xFFFFFF);
    unlock_bitmap(&lock);
    if (!same) state.SkipWithError("the screen does not show the new image");
}

// ---- the same frames' rectangles, copied with pixman and presented by bare SDL ----

struct Piece {
    // Selects the source: the old picture when true, the new image otherwise.
    bool old;
    int sx, sy, dx, dy, w, h;
};
// The pieces are copied in order, then the shown rectangles are uploaded, then the frame is
// presented once. shown may cover more than the pieces do.
struct Frame {
    std::vector<Piece> pieces;
    std::vector<SDL_Rect> shown; // what the frame presents
};

int step_of(int speed_divisor, int size) {
    // The floor of 1 keeps the frame loops advancing when the size is smaller than the divisor.
    // For example 1920 / 70 gives 27 and 32 / 8 gives 4.
    return std::max(1, size / speed_divisor);
}

// A piece of the new image shown where it is drawn, cut to the picture.
void add_piece(Frame &f, int x, int y, int w, int h) {
    // Cuts at the bottom and right edges only; callers must pass x and y that are not negative.
    // The last stripe of HSTRIPES starts at row 1072 and is cut from 16 rows to 8.
    if (y + h > H) h = H - y;
    if (x + w > W) w = W - x;
    if (w <= 0 || h <= 0) return;
    f.pieces.push_back({false, x, y, x, y, w, h});
    f.shown.push_back({x, y, w, h});
}

// HSTRIPES with stripes of 16 rows: odd bands wiped from the left, even ones from the right.
std::vector<Frame> stripes_frames() {
    std::vector<Frame> out;
    // d is 27 here. The cap of W - 1 keeps the step narrower than the picture.
    const int S = 16, d = std::min(step_of(70, W), W - 1);
    for (int p = 0;; p += d) {
        const bool last = p >= W - d;
        // The last step is pulled back to end exactly at the edge: p would be 1917 and becomes
        // 1893, overlapping the columns drawn at 1890. That makes 72 frames.
        if (last) p = W - d;
        Frame f;
        for (int t = 0; t < H; t += 2 * S) {
            add_piece(f, p, t, d, S);
            add_piece(f, W - p - d, t + S, d, S);
        }
        out.push_back(f);
        if (last) break;
    }
    return out;
}

// HBLINDS32: every blind of 32 rows opens by d rows a frame.
std::vector<Frame> blinds_frames() {
    std::vector<Frame> out;
    // n is 33 whole blinds and d is 4, so a run has 8 frames. The loop below goes up to and
    // including n for the partial blind of 24 rows at the bottom; add_piece drops its strips once
    // they start below the picture.
    const int B = 32, n = H / B, d = std::min(step_of(8, B), B / 2);
    for (int p = d;; p += d) {
        const bool last = p >= B;
        if (last) p = B;
        Frame f;
        for (int i = 0; i <= n; ++i)
            add_piece(f, 0, i * B + p - d, W, d);
        out.push_back(f);
        if (last) break;
    }
    return out;
}

std::vector<Frame> rectcenter_frames() {
    std::vector<Frame> out;
    const int64_t M = W, m = H, d = std::min<int64_t>(step_of(70, W), M / 4);
    auto rect = [&](int64_t L) {
        // L is the rectangle's width and the height follows the picture's proportions. Odd margins
        // are evened by growing a side by one: L = 27 gives 28 x 16 at (946, 532).
        int64_t w = L, h = std::max<int64_t>(1, L * m / M + 1);
        if ((W - w) % 2) ++w;
        if ((H - h) % 2) ++h;
        return SDL_Rect{int((W - w) / 2), int((H - h) / 2), int(w), int(h)};
    };
    for (int64_t L = d;; L += d) {
        const SDL_Rect c = L >= M ? SDL_Rect{0, 0, W, H} : rect(L);
        // p is the rectangle of the frame before. On the first frame it is an empty one at the
        // centre of c, so the strips below become two halves of 28 x 8 and the side strips, of
        // height 0, are dropped.
        const SDL_Rect p = L - d > 0 ? rect(L - d) : SDL_Rect{c.x + c.w / 2, c.y + c.h / 2, 0, 0};
        Frame f;
        auto add = [&](int x, int y, int w, int h) {
            if (w <= 0 || h <= 0) return;
            f.pieces.push_back({false, x, y, x, y, w, h});
            f.shown.push_back({x, y, w, h});
        };
        // Only the ring between p and c is copied. The top and bottom strips take the full width,
        // so the corners are not copied twice.
        add(c.x, c.y, c.w, p.y - c.y);
        add(c.x, p.y + p.h, c.w, c.y + c.h - p.y - p.h);
        add(c.x, p.y, p.x - c.x, p.h);
        add(p.x + p.w, p.y, c.x + c.w - p.x - p.w, p.h);
        out.push_back(f);
        if (L >= M) break;
    }
    return out;
}

std::vector<Frame> flowtop_frames() {
    std::vector<Frame> out;
    // d is 21, giving 52 frames; the last has p = 1092, held to q = 1080.
    const int d = std::clamp(step_of(50, H), 1, 30);
    for (int p = d;; p += d) {
        const int q = std::min(p, H);
        // The new band ends at row q, and the loop below repeats its last row, q - 1, down to the
        // bottom edge. At q = 21 that is 1059 pieces of one row. All rows from q - d down change,
        // so all of them are shown.
        Frame f{{{false, 0, q - d, 0, q - d, W, d}}, {{0, q - d, W, H - q + d}}};
        for (int i = q; i < H; ++i)
            f.pieces.push_back({false, 0, q - 1, 0, i, W, 1});
        out.push_back(f);
        if (p >= H) break;
    }
    return out;
}

std::vector<Frame> pushleft_frames() {
    std::vector<Frame> out;
    const int d = step_of(40, W);
    for (int p = d;; p += d) {
        const int q = std::min(p, W);
        // The new image comes in at the left edge with its rightmost columns first, and the old
        // picture moves right by q. At q = 48, new columns 1872 to 1919 land at x = 0. Everything
        // moves, so the whole picture is shown.
        out.push_back({{{false, W - q, 0, 0, 0, q, H}, {true, 0, 0, q, 0, W - q, H}}, {{0, 0, W, H}}});
        if (p >= W) break;
    }
    return out;
}

std::vector<Frame> opengate_frames() {
    std::vector<Frame> out;
    const int H2 = H / 2, Hc = H2 + H % 2, d = step_of(80, H);
    // u is the top and l the bottom of the opening; with d = 13 they start at 527 and 553. Hc
    // rounds the half up for an odd height.
    for (int u = Hc - d, l = H + d - Hc;; u -= d, l += d) {
        const bool last = l >= H || u <= 0;
        // In the 42nd frame u would be -6, so both edges snap to the picture's and no old piece is
        // left.
        const int uu = last ? 0 : u, ll = last ? H : l;
        Frame f{{{false, 0, uu, 0, uu, W, d}, {false, 0, ll - d, 0, ll - d, W, d}}, {{0, 0, W, H}}};
        // The upper half of the old picture slides up and the lower half slides down: at uu = 527
        // the upper one is read from row 13. New rows between the two fresh bands remain from
        // earlier frames.
        if (uu > 0) f.pieces.push_back({true, 0, H2 - uu, 0, 0, W, uu});
        if (ll < H) f.pieces.push_back({true, 0, H2, 0, ll, W, H - ll});
        out.push_back(f);
        if (last) break;
    }
    return out;
}

void BM_PixmanAndBareSDL(benchmark::State &state, std::vector<Frame> (*frames_of)()) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError(SDL_GetError());
    // Built before the loop, so working out the rectangles is not timed.
    const std::vector<Frame> frames = frames_of();
    for (auto _ : state)
        for (const Frame &f : frames) {
            for (const Piece &p : f.pieces)
                pixman_image_composite32(PIXMAN_OP_SRC, p.old ? s.old_img : s.fresh_img, nullptr, s.frame_img,
                                         p.sx, p.sy, 0, 0, p.dx, p.dy, p.w, p.h);
            for (const SDL_Rect &r : f.shown) {
                // The pointer is moved to the rectangle's first pixel while the pitch stays that
                // of a full row.
                s.bare.update(&r, s.frame.data() + size_t(r.y) * W + size_t(r.x), W * 4);
            }
            SDL_RenderPresent(s.bare.renderer);
        }
    state.counters["frames/run"] = double(frames.size());
}

// The number is the effect's id for fx_effect_row; each engine run is followed by its peer under
// the same label.
BENCHMARK_CAPTURE(BM_EngineRun, HSTRIPES, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PixmanAndBareSDL, HSTRIPES, stripes_frames)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineRun, HBLINDS32, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PixmanAndBareSDL, HBLINDS32, blinds_frames)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineRun, RECTCENTER, 38)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PixmanAndBareSDL, RECTCENTER, rectcenter_frames)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineRun, HFLOWTOP, 70)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PixmanAndBareSDL, HFLOWTOP, flowtop_frames)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineRun, PUSHLEFT, 78)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PixmanAndBareSDL, PUSHLEFT, pushleft_frames)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineRun, HOPENGATE, 74)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PixmanAndBareSDL, HOPENGATE, opengate_frames)->Unit(benchmark::kMillisecond);

} // namespace
