// Display refresh on SDL2: rectangles of a display's screen bitmap go into its window's streaming
// texture, and changed frames are presented (scaled, letterboxed, under the menu strip) once per pump
// pass. Also the shape of a shaped window.
#include <algorithm>
#include <cstring>

#include "display/display.h"
#include "gfx/bitmap.h"
#include "platform/qmos_window.h"

namespace {

constexpr int ERR_MEM = 1000;
constexpr int ERR_BITMAP = 1522;
constexpr int ERR_ALLOCALPHA = 1564;

// A texture of the screen bitmap's size; the old one goes. False when it cannot be made.
bool fit_texture(qmPlatformWindow *w, int width, int height) {
    if (w->texture && w->texture_width == width && w->texture_height == height) return true;
    if (w->texture) SDL_DestroyTexture(w->texture);
    w->texture_width = w->texture_height = 0;
    w->texture =
        SDL_CreateTexture(w->renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
    if (!w->texture) return false;
    // the alpha bytes of display pixels are 0: they must not blend
    SDL_SetTextureBlendMode(w->texture, SDL_BLENDMODE_NONE);
    w->texture_width = width;
    w->texture_height = height;
    return true;
}

bool update_texture(qmPlatformWindow *w, qmBitmap *screen, int x, int y, int width, int height) {
    qmBitmapLock lock{};
    if (!lock_bitmap(screen, LOCK_READONLY, &lock)) return false;
    bool ok = false;
    if (lock.bytes_per_pixel == 4 && lock.width >= x + width && lock.height >= y + height) {
        const int pitch = lock.pixels_per_row * 4;
        const auto *base =
            static_cast<const uint8_t *>(lock.base) + size_t(y) * size_t(pitch) + size_t(x) * 4;
        const SDL_Rect r{x, y, width, height};
        ok = SDL_UpdateTexture(w->texture, &r, base, pitch) == 0;
    }
    unlock_bitmap(&lock);
    return ok;
}

} // namespace

int qmos_alloc_window_buffers(displayarrayinfo *d, qmBitmap *mask, qmBitmap *alpha) {
    qmPlatformWindow *w = platform_window_of(d);
    if (!w) return ERR_MEM;
    qmos_free_window_buffers(d);
    if (!mask && !alpha) return 0;
    if (d->width <= 0 || d->height <= 0) return ERR_ALLOCALPHA;
    qmBitmap *plane = alloc_alpha(d->width, d->height, 1, nullptr, 0);
    if (!plane) return ERR_ALLOCALPHA;
    qmBitmap *src = mask ? mask : alpha;
    uint8_t *dst_base = nullptr, *src_base = nullptr;
    int dst_bpr = 0, src_bpr = 0;
    void *dst_token = lock_plane(plane, &dst_base, &dst_bpr, 1);
    void *src_token = dst_token ? lock_plane(src, &src_base, &src_bpr, 0) : nullptr;
    if (!src_token) {
        if (dst_token) unlock_plane(dst_token);
        free_alpha(plane);
        return ERR_BITMAP;
    }
    const int cw = std::min(d->width, src->width), ch = std::min(d->height, src->height);
    for (int y = 0; y < ch; y++) {
        uint8_t *out = dst_base + size_t(y) * size_t(dst_bpr);
        const uint8_t *in = src_base + size_t(y) * size_t(src_bpr);
        if (mask) {
            // bits from the most significant bit of each byte: set bits are opaque
            for (int x = 0; x < cw; x++)
                out[x] = (in[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        } else {
            std::memcpy(out, in, size_t(cw));
        }
    }
    unlock_plane(src_token);
    unlock_plane(dst_token);
    w->alpha_plane = plane;
    return 0;
}

void qmos_free_window_buffers(displayarrayinfo *d) {
    qmPlatformWindow *w = platform_window_of(d);
    if (!w || !w->alpha_plane) return;
    free_alpha(w->alpha_plane);
    w->alpha_plane = nullptr;
}

void qmos_refresh_rect(displayarrayinfo *d, int x, int y, int width, int height) {
    qmPlatformWindow *w = platform_window_of(d);
    qmBitmap *screen = d ? d->screen_bitmap : nullptr;
    if (!w || !w->renderer || !screen || screen->width <= 0 || screen->height <= 0) return;
    if (!(w->texture && w->texture_width == screen->width && w->texture_height == screen->height)) {
        // a new size: the whole bitmap goes up
        if (!fit_texture(w, screen->width, screen->height)) return;
        x = y = 0;
        width = screen->width;
        height = screen->height;
    }
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(x) + width, screen->width);
    const int64_t y1 = std::min<int64_t>(int64_t(y) + height, screen->height);
    if (x0 >= x1 || y0 >= y1) return;
    if (update_texture(w, screen, int(x0), int(y0), int(x1 - x0), int(y1 - y0))) w->frame_changed = 1;
}

void platform_window_present(qmPlatformWindow *w) {
    if (!w || !w->renderer) return;
    w->frame_changed = 0;
    const displayarrayinfo *d = w->display;
    int win_w = 0, win_h = 0;
    SDL_GetWindowSize(w->window, &win_w, &win_h);
    int out_w = 0, out_h = 0;
    SDL_GetRendererOutputSize(w->renderer, &out_w, &out_h);
    if (out_w <= 0 || out_h <= 0 || win_w <= 0 || win_h <= 0) return;
    // output pixels per window point, and per display pixel
    const double per_point = double(out_h) / double(win_h);
    const double per_pixel = per_point / (w->pixel_scale > 0 ? w->pixel_scale : 1.0);
    const int strip = int(w->menu_strip * per_point);
    const bool scaled = (d->auto_scale || d->layer_scale) && d->scaled_width > 0 && d->scaled_height > 0;
    SDL_Rect dst = scaled ? SDL_Rect{d->letterbox_left, d->letterbox_top, d->scaled_width, d->scaled_height}
                          : SDL_Rect{0, 0, w->texture_width, w->texture_height};
    if (per_pixel != 1.0) {
        dst.x = int(dst.x * per_pixel);
        dst.y = int(dst.y * per_pixel);
        dst.w = int(dst.w * per_pixel);
        dst.h = int(dst.h * per_pixel);
    }
    dst.y += strip;
    // clear only what the frame leaves uncovered: the letterbox, a strip nobody draws, a short texture
    const bool covers = dst.x <= 0 && dst.y <= 0 && dst.x + dst.w >= out_w && dst.y + dst.h >= out_h;
    if (!covers) {
        SDL_SetRenderDrawColor(w->renderer, 0, 0, 0, 255);
        SDL_RenderClear(w->renderer);
    }
    if (w->texture) {
        SDL_SetTextureScaleMode(w->texture, d->smooth_scale ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
        SDL_RenderCopy(w->renderer, w->texture, nullptr, &dst);
    }
    if (platform_menu_bar_draw && w->menu_strip > 0) platform_menu_bar_draw(w, w->renderer);
    SDL_RenderPresent(w->renderer);
}

void platform_present_all() {
    for (qmPlatformWindow *w = platform_window_list(); w; w = w->next)
        // a minimised window keeps its change for the present after its restoring
        if (w->window && w->frame_changed && !(SDL_GetWindowFlags(w->window) & SDL_WINDOW_MINIMIZED))
            platform_window_present(w);
}
