// Flip of a 1280 x 720 double-buffered display after 50 rectangles of 32 x 32 were drawn, against a
// Flip with the damage list full (the whole buffer) and against bare SDL doing the whole-frame work
// (memcpy, SDL_UpdateTexture, present) in the same run; and RotateBrush of a 1024 x 1024 brush by 30
// degrees, smooth, against transform_image_set alone; and Flip of a scaled display, scaled by the back
// end or by the program. Offscreen video driver, software renderer.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/display.h"
#include "display/double_buffer.h"
#include "draw/draw_image.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "layers/composite.h"
#include "layers/damage.h"
#include "libs/brush/brush_commands.h"
#include "libs/brush/brush_internal.h"
#include "objects/bgpic.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"

namespace {

constexpr int W = 1280, H = 720;

struct Setup {
    displayarrayinfo *display = nullptr;
    qmBGPic picture = {}, buffer_picture = {};
    SDL_Window *bare_window = nullptr;
    SDL_Renderer *bare_renderer = nullptr;
    SDL_Texture *bare_texture = nullptr;
    std::vector<uint32_t> frame, staging;
    bool ok = false;
    Setup() {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        layers_install_display_content(); // the display module installs the composition
        if (qmos_platform_init() || qmos_start_application(nullptr) || display_module_init()) return;
        if (display_new(qmidinfo{0, nullptr}, &display)) return;
        display->x = display->y = 0;
        display->width = W;
        display->height = H;
        if (qmos_new_display_data(nullptr, display) || qmos_open_window(display, 1, nullptr, nullptr)) return;
        display->open = 1;
        picture.logical_width = buffer_picture.logical_width = W;
        picture.logical_height = buffer_picture.logical_height = H;
        display->bgpic = &picture;
        display->double_buffer_bgpic = &buffer_picture;
        current_display = display;
        if (double_buffer_alloc(display, W, H)) return;
        display->damage.rects = static_cast<qmrect2 *>(qmos_alloc(1024 * int(sizeof(qmrect2)), 1));
        display->damage.capacity = 1024;
        select_double_buffer(display, 0, 0);
        for (int y = 0; y < H; y += 16)
            fill_bitmap_rect(display->buffer_b, 0, y, W, 16, uint32_t(y * 0x10203) & 0xFFFFFF);
        bare_window = SDL_CreateWindow("bare", 0, 0, W, H, SDL_WINDOW_ALLOW_HIGHDPI);
        bare_renderer = bare_window ? SDL_CreateRenderer(bare_window, -1, 0) : nullptr;
        bare_texture = bare_renderer ? SDL_CreateTexture(bare_renderer, SDL_PIXELFORMAT_ARGB8888,
                                                         SDL_TEXTUREACCESS_STREAMING, W, H)
                                     : nullptr;
        if (!bare_texture) return;
        SDL_SetTextureBlendMode(bare_texture, SDL_BLENDMODE_NONE);
        frame.assign(size_t(W) * H, 0x123456);
        staging.assign(size_t(W) * H, 0);
        ok = true;
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

void BM_FlipFiftyRects(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError(SDL_GetError());
    int i = 0;
    for (auto _ : state) {
        // ten columns and five rows apart from each other (touching rectangles would merge), moving
        // by a few pixels from frame to frame
        const int shift = i++ % 64;
        for (int k = 0; k < 50; k++)
            display_mark_dirty((k % 10) * 128 + shift, (k / 10) * 144 + shift, 32, 32);
        double_buffer_flip(nullptr, s.display, 0);
        platform_present_all();
    }
}
BENCHMARK(BM_FlipFiftyRects);

void BM_FlipFullList(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError(SDL_GetError());
    for (auto _ : state) {
        s.display->damage.count = s.display->damage.capacity;
        double_buffer_flip(nullptr, s.display, 0);
        platform_present_all();
    }
}
BENCHMARK(BM_FlipFullList);

void BM_BareSDLFrame(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError(SDL_GetError());
    for (auto _ : state) {
        std::memcpy(s.staging.data(), s.frame.data(), s.frame.size() * 4);
        SDL_UpdateTexture(s.bare_texture, nullptr, s.staging.data(), W * 4);
        SDL_RenderCopy(s.bare_renderer, s.bare_texture, nullptr, nullptr);
        SDL_RenderPresent(s.bare_renderer);
    }
}
BENCHMARK(BM_BareSDLFrame);

// The 1280 x 720 drawing buffer shown in a 1920 x 1080 scaled area: the back end scales the whole frame
// it is handed (the default), or the program first scales it into a front buffer of the scaled size.
struct ScaledDisplay {
    displayarrayinfo *d;
    explicit ScaledDisplay(displayarrayinfo *display, int engine) : d(display) {
        display_scale_engine = engine;
        d->auto_scale = 1;
        d->scaled_width = 1920;
        d->scaled_height = 1080;
        realloc_display_buffer(d, W, H);
    }
    ~ScaledDisplay() {
        display_scale_engine = 2;
        d->auto_scale = d->scaled_width = d->scaled_height = 0;
        realloc_display_buffer(d, W, H);
    }
};

void flip_scaled(benchmark::State &state, int engine) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError(SDL_GetError());
    ScaledDisplay scaled(s.display, engine);
    for (auto _ : state) {
        display_mark_dirty(0, 0, 32, 32);
        double_buffer_flip(nullptr, s.display, 0);
        platform_present_all();
    }
}
void BM_FlipScaledByBackEnd(benchmark::State &state) {
    flip_scaled(state, 2);
}
BENCHMARK(BM_FlipScaledByBackEnd)->Unit(benchmark::kMillisecond);
void BM_FlipScaledByProgram(benchmark::State &state) {
    flip_scaled(state, 1);
}
BENCHMARK(BM_FlipScaledByProgram)->Unit(benchmark::kMillisecond);

constexpr int R = 1024;

qmBrush *rotation_brush() {
    static qmBrush *b = [] {
        qmBrushCreate c = {};
        c.width = c.height = R;
        c.colour = 0x406080;
        c.transparent_colour = BRUSH_NOCOLOR;
        qmidinfo id = {1, nullptr};
        qmBrush *out = nullptr;
        if (create_brush(&id, &c, &out)) return static_cast<qmBrush *>(nullptr);
        for (int y = 0; y < R; y += 8)
            fill_bitmap_rect(out->bitmap, 0, y, R, 8, uint32_t(y * 0x10101) & 0xFFFFFF);
        return out;
    }();
    return b;
}

void BM_RotateBrush(benchmark::State &state) {
    qmBrush *b = rotation_brush();
    if (!b) return state.SkipWithError("brush");
    double m[4];
    make_transform(m, 0, 0, 1, 1, 1, 1, 30);
    for (auto _ : state) {
        state.PauseTiming();
        // every run rotates the same square brush
        qmBitmap *bm = alloc_bitmap(R, R, BMF_CLEAR, nullptr);
        brush_replace_images(b, bm, nullptr, nullptr, nullptr, R, R);
        const qmidinfo id = b->header.id;
        state.ResumeTiming();
        transform_brush(nullptr, &id, m, 1);
    }
}
BENCHMARK(BM_RotateBrush)->Unit(benchmark::kMillisecond);

void BM_TransformImageSet(benchmark::State &state) {
    qmBitmap *bm = alloc_bitmap(R, R, BMF_CLEAR, nullptr);
    double m[4];
    make_transform(m, 0, 0, 1, 1, 1, 1, 30);
    for (auto _ : state) {
        qmBitmap *out = nullptr, *mask = nullptr, *alpha = nullptr, *pens = nullptr;
        int w = 0, h = 0;
        transform_image_set(bm, nullptr, nullptr, nullptr, 0, 0, R, R, m, 1, -1, nullptr, &out, &mask, &alpha,
                            &pens, &w, &h);
        state.PauseTiming();
        free_image_parts(&out, &mask, &alpha, &pens, nullptr);
        state.ResumeTiming();
    }
    free_bitmap(bm);
}
BENCHMARK(BM_TransformImageSet)->Unit(benchmark::kMillisecond);

} // namespace
