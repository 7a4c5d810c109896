// Refreshing and presenting one 64 x 64 rectangle of a 1280 x 720 display, against bare SDL doing the
// same work (update that rectangle of a streaming texture, copy the whole texture or that rectangle,
// present) in the same run. Offscreen
// video driver and software renderer, set here for this program only.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdlib>

#include "display/display.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "layers/composite.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"

namespace {

constexpr int W = 1280, H = 720, R = 64;

struct Setup {
    displayarrayinfo *display = nullptr;
    SDL_Window *bare_window = nullptr;
    SDL_Renderer *bare_renderer = nullptr;
    SDL_Texture *bare_texture = nullptr;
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
        for (int y = 0; y < H; y += 16)
            fill_bitmap_rect(display->screen_bitmap, 0, y, W, 16, uint32_t(y * 0x10203) & 0xFFFFFF);
        // bare SDL: the same kind of window, renderer and texture
        bare_window = SDL_CreateWindow("bare", 0, 0, W, H, SDL_WINDOW_ALLOW_HIGHDPI);
        bare_renderer = bare_window ? SDL_CreateRenderer(bare_window, -1, 0) : nullptr;
        bare_texture = bare_renderer ? SDL_CreateTexture(bare_renderer, SDL_PIXELFORMAT_ARGB8888,
                                                         SDL_TEXTUREACCESS_STREAMING, W, H)
                                     : nullptr;
        if (!bare_texture) return;
        SDL_SetTextureBlendMode(bare_texture, SDL_BLENDMODE_NONE);
        ok = true;
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// The rectangle walks over the display so no two refreshes in a row touch the same place.
SDL_Rect next_rect(int i) {
    return {(i * 97) % (W - R), (i * 61) % (H - R), R, R};
}

void BM_RefreshAndPresent(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError(SDL_GetError());
    int i = 0;
    for (auto _ : state) {
        const SDL_Rect r = next_rect(i++);
        qmos_refresh_rect(s.display, r.x, r.y, r.w, r.h);
        platform_present_all();
    }
}
BENCHMARK(BM_RefreshAndPresent);

// Bare SDL, presenting the whole texture (rect false) or only the updated rectangle (rect true).
void BM_BareSDL(benchmark::State &state, bool rect) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError(SDL_GetError());
    qmBitmapLock lock{};
    if (!lock_bitmap(s.display->screen_bitmap, LOCK_READONLY, &lock)) return state.SkipWithError("lock");
    const auto *base = static_cast<const uint8_t *>(lock.base);
    const int pitch = lock.pixels_per_row * 4;
    int i = 0;
    for (auto _ : state) {
        const SDL_Rect r = next_rect(i++);
        SDL_UpdateTexture(s.bare_texture, &r, base + size_t(r.y) * size_t(pitch) + size_t(r.x) * 4, pitch);
        SDL_RenderCopy(s.bare_renderer, s.bare_texture, rect ? &r : nullptr, rect ? &r : nullptr);
        SDL_RenderPresent(s.bare_renderer);
    }
    unlock_bitmap(&lock);
}
BENCHMARK_CAPTURE(BM_BareSDL, whole, false);
BENCHMARK_CAPTURE(BM_BareSDL, rect, true);

} // namespace
