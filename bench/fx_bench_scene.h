// What the transition benchmarks share: the player's display opened on SDL's offscreen driver with a
// picture of its size, and a bare SDL window, renderer and streaming texture through which the peers'
// frames are presented.
#pragma once
#include <SDL.h>

#include <cstdlib>

#include "display/display.h"
#include "draw/draw_options.h"
#include "gfx/bitmap.h"
#include "layers/composite.h"
#include "objects/bgpic.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"

namespace fxbench {

inline void use_offscreen_driver() {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
}

// The player's w x h display showing `picture`, with a back buffer; false when it cannot open.
inline bool open_display(int w, int h, displayarrayinfo **display, qmBGPic *picture) {
    use_offscreen_driver();
    layers_install_display_content(); // the display module installs the composition
    if (qmos_platform_init() || qmos_start_application(nullptr) || display_module_init()) return false;
    displayarrayinfo *d = nullptr;
    if (display_new(qmidinfo{0, nullptr}, &d)) return false;
    d->x = d->y = 0;
    d->width = w, d->height = h;
    if (qmos_new_display_data(nullptr, d) || qmos_open_window(d, 1, nullptr, nullptr)) return false;
    d->open = 1;
    list_init(&picture->layers);
    picture->shown_width = picture->logical_width = w, picture->shown_height = picture->logical_height = h;
    picture->transparent_pen = -1, picture->depth = 24;
    d->bgpic = picture;
    d->out_kind = OUTPUT_DISPLAY;
    if (!d->back_bitmap) d->back_bitmap = alloc_bitmap(w, h, 0, nullptr);
    current_display = d;
    draw_options_module_init();
    *display = d;
    return true;
}

// A bare SDL window of w x h with a streaming ARGB texture, drawn without blending.
struct BarePresenter {
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    SDL_Texture *texture = nullptr;
    bool open(int w, int h) {
        use_offscreen_driver();
        if (SDL_InitSubSystem(SDL_INIT_VIDEO)) return false;
        window = SDL_CreateWindow("bare", 0, 0, w, h, 0);
        renderer = window ? SDL_CreateRenderer(window, -1, 0) : nullptr;
        texture = renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                               SDL_TEXTUREACCESS_STREAMING, w, h)
                           : nullptr;
        if (!texture) return false;
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
        return true;
    }
    // The rectangle (all when null) of the pixels, then the present.
    void update(const SDL_Rect *r, const void *pixels, int pitch) {
        SDL_UpdateTexture(texture, r, pixels, pitch);
        SDL_RenderCopy(renderer, texture, r, r);
    }
    void present(const void *pixels, int pitch) {
        update(nullptr, pixels, pitch);
        SDL_RenderPresent(renderer);
    }
};

} // namespace fxbench
