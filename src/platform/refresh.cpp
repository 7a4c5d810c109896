// Display refresh on SDL2: rectangles of a display's screen bitmap go into its window's streaming
// texture, and changed frames are presented (scaled, letterboxed, under the menu strip) once per pump
// pass; where the renderer keeps its frame, only the changed rectangles are copied again, and at 1:1
// on the software renderer straight from the screen bitmap. Also the shape of a shaped window.
#include <algorithm>
#include <cstring>

#include "display/display.h"
#include "display/display_blit.h"
#include "display/geometry.h"
#include "gfx/bitmap.h"
#include "gfx/pixfmt.h"
#include "platform/qmos_window.h"
#include "platform/window_scaler.h"

namespace {

constexpr int ERR_MEM = 1000;
constexpr int ERR_BITMAP = 1522;
constexpr int ERR_ALLOCALPHA = 1564;

// A texture of the screen bitmap's size; the old one goes. False when it cannot be made.
bool fit_texture(qmPlatformWindow *w, int width, int height) {
    if (w->texture && w->texture_width == width && w->texture_height == height) return true;
    if (w->texture) SDL_DestroyTexture(w->texture);
    w->texture_width = w->texture_height = 0;
    // Display words keep their colour in the low 24 bits: the window's own 32-bit format without alpha
    // takes them as they are, and a software renderer then copies rows instead of converting pixels.
    const Uint32 format = SDL_GetWindowPixelFormat(w->window) == SDL_PIXELFORMAT_RGB888
                              ? Uint32(SDL_PIXELFORMAT_RGB888)
                              : Uint32(SDL_PIXELFORMAT_ARGB8888);
    w->texture = SDL_CreateTexture(w->renderer, format, SDL_TEXTUREACCESS_STREAMING, width, height);
    if (!w->texture) return false;
    // the alpha bytes of display pixels are 0: they must not blend
    SDL_SetTextureBlendMode(w->texture, SDL_BLENDMODE_NONE);
    w->texture_width = width;
    w->texture_height = height;
    w->shown_texture = nullptr;
    w->stale_count = 0;
    return true;
}

int64_t area(const SDL_Rect &r) {
    return int64_t(r.w) * r.h;
}
SDL_Rect bounding(const SDL_Rect &a, const SDL_Rect &b) {
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    return {x0, y0, std::max(a.x + a.w, b.x + b.w) - x0, std::max(a.y + a.h, b.y + b.h) - y0};
}

// Adds r to a list of at most QMWIN_DIRTY_MAX rectangles. A rectangle inside a listed one adds
// nothing; a full list unites the new one with the entry that grows least.
void add_rect(SDL_Rect *list, int *count, const SDL_Rect &r) {
    for (int i = 0; i < *count; i++) {
        const SDL_Rect &e = list[i];
        if (r.x >= e.x && r.y >= e.y && r.x + r.w <= e.x + e.w && r.y + r.h <= e.y + e.h) return;
    }
    if (*count < QMWIN_DIRTY_MAX) {
        list[(*count)++] = r;
        return;
    }
    int best = 0;
    int64_t growth = INT64_MAX;
    for (int i = 0; i < *count; i++) {
        const int64_t g = area(bounding(list[i], r)) - area(list[i]);
        if (g < growth) growth = g, best = i;
    }
    list[best] = bounding(list[best], r);
}

// Notes a screen bitmap rectangle the texture has not taken. A full list becomes one rectangle that
// holds them all, so that the many small rectangles of a frame cost no search each.
void add_stale(qmPlatformWindow *w, const SDL_Rect &r) {
    if (w->stale_count == QMWIN_DIRTY_MAX) {
        SDL_Rect all = r;
        for (int i = 0; i < w->stale_count; i++)
            all = bounding(all, w->stale[i]);
        w->stale[0] = all;
        w->stale_count = 1;
        return;
    }
    add_rect(w->stale, &w->stale_count, r);
}

// Notes a screen rectangle for the next present.
void note_dirty(qmPlatformWindow *w, const SDL_Rect &r) {
    if (w->frame_changed == QMFRAME_WHOLE) return; // the whole window goes anyway
    if (w->frame_changed == 0) w->dirty_count = 0;
    w->frame_changed = QMFRAME_RECTS;
    add_rect(w->dirty, &w->dirty_count, r);
}

// The output pixels that a texture rectangle can reach in the texture's destination dst: one texture
// pixel more on every side (linear filtering reads neighbours), then rounded outward, cut to dst.
SDL_Rect map_outward(const SDL_Rect &r, const SDL_Rect &dst, int tw, int th) {
    if (dst.w == tw && dst.h == th) return {dst.x + r.x, dst.y + r.y, r.w, r.h};
    const int64_t x0 = std::max(r.x - 1, 0), y0 = std::max(r.y - 1, 0);
    const int64_t x1 = std::min(r.x + r.w + 1, tw), y1 = std::min(r.y + r.h + 1, th);
    const int64_t ox0 = x0 * dst.w / tw, oy0 = y0 * dst.h / th;
    const int64_t ox1 = (x1 * dst.w + tw - 1) / tw, oy1 = (y1 * dst.h + th - 1) / th;
    return {dst.x + int(ox0), dst.y + int(oy0), int(ox1 - ox0), int(oy1 - oy0)};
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

// Brings the texture up to the screen bitmap in the rectangles it has not taken yet. False when an
// update failed (those rectangles stay listed).
bool sync_texture(qmPlatformWindow *w, qmBitmap *screen) {
    if (!w->texture || !screen || screen->width != w->texture_width || screen->height != w->texture_height) {
        w->stale_count = 0; // the next refresh fits a new texture and puts the whole bitmap up
        return true;
    }
    int kept = 0;
    for (int i = 0; i < w->stale_count; i++) {
        const SDL_Rect &r = w->stale[i];
        if (!update_texture(w, screen, r.x, r.y, r.w, r.h)) w->stale[kept++] = r;
    }
    w->stale_count = kept;
    return kept == 0;
}

// Whether what the renderer presented stays in its frame for the next present: true of the software
// renderer, which draws into the window's surface; others may hand back any buffer.
bool keeps_frame(SDL_Renderer *r) {
    SDL_RendererInfo info{};
    return SDL_GetRendererInfo(r, &info) == 0 && info.name && std::strcmp(info.name, "software") == 0;
}

// Whether a present of the noted rectangles alone gives every output pixel a whole present would: a
// 1:1 view, or whole multiples with nearest scaling. SDL's scaled copy of a part samples differently
// from the whole copy at fractional scales and under linear filtering.
bool rects_exact(const qmPlatformWindow *w, const SDL_Rect &dst, int smooth) {
    const int tw = w->texture_width, th = w->texture_height;
    if (tw <= 0 || th <= 0) return false;
    if (dst.w == tw && dst.h == th) return true;
    return !smooth && dst.w % tw == 0 && dst.h % th == 0;
}

// Rectangles that cover half the texture or more go faster as one whole copy.
bool rects_small(const qmPlatformWindow *w) {
    int64_t sum = 0;
    for (int i = 0; i < w->dirty_count; i++)
        sum += area(w->dirty[i]);
    return sum * 2 < int64_t(w->texture_width) * w->texture_height;
}

// Copies the noted rectangles of the texture over what the window shows, with the same texture,
// placement and filtering as the last whole present: a 1:1 view copies the rectangles themselves, a
// scaled one draws the whole texture clipped to each rectangle's reach. False when a copy failed.
bool copy_rects(qmPlatformWindow *w, const SDL_Rect &dst) {
    const bool one_to_one = dst.w == w->texture_width && dst.h == w->texture_height;
    const SDL_Rect whole{0, 0, w->texture_width, w->texture_height};
    bool ok = true;
    for (int i = 0; i < w->dirty_count && ok; i++) {
        SDL_Rect c = w->dirty[i];
        if (one_to_one) {
            // SDL's surface copy takes its uncached-store loop when rows start on 16 bytes: right for
            // whole frames, slower for rectangles. One column more on the left (already shown, so
            // copying it again changes nothing) or, at column 0, an odd width avoids it.
            if (c.x % 2 == 0) {
                if (c.x > 0)
                    c.x--, c.w++;
                else if (c.w % 2 == 0 && c.w < w->texture_width)
                    c.w++;
            }
            const SDL_Rect out = map_outward(c, dst, w->texture_width, w->texture_height);
            ok = SDL_RenderCopy(w->renderer, w->texture, &c, &out) == 0;
            continue;
        }
        SDL_Rect out = map_outward(c, dst, w->texture_width, w->texture_height);
        if (!SDL_IntersectRect(&out, &dst, &out)) continue;
        ok = SDL_RenderSetClipRect(w->renderer, &out) == 0 &&
             SDL_RenderCopy(w->renderer, w->texture, &whole, &dst) == 0;
    }
    if (!one_to_one) SDL_RenderSetClipRect(w->renderer, nullptr);
    return ok;
}

// The window's surface where a present may copy screen bitmap rows straight into it: the software
// renderer draws into that surface, and a 1:1 copy of the texture (no blending, the window's own
// format) is a plain copy of rows, which the C library does faster than SDL's surface blit for
// rectangles. Null where the texture must go between.
SDL_Surface *direct_surface(qmPlatformWindow *w, const qmBitmap *screen, const SDL_Rect &dst) {
    if (!screen || !w->texture || screen->width != w->texture_width || screen->height != w->texture_height)
        return nullptr;
    if (dst.w != w->texture_width || dst.h != w->texture_height || dst.x < 0 || dst.y < 0) return nullptr;
    if (!keeps_frame(w->renderer) || SDL_GetRenderTarget(w->renderer)) return nullptr;
    Uint32 format = 0;
    if (SDL_QueryTexture(w->texture, &format, nullptr, nullptr, nullptr) != 0) return nullptr;
    SDL_Surface *s = SDL_GetWindowSurface(w->window);
    if (!s || !s->format || s->format->format != format || s->format->BytesPerPixel != 4) return nullptr;
    if (dst.x + dst.w > s->w || dst.y + dst.h > s->h) return nullptr;
    return s;
}

// Copies the screen bitmap's rectangle r to the surface at dst's offset.
bool copy_direct(qmBitmap *screen, SDL_Surface *s, const SDL_Rect &dst, const SDL_Rect &r) {
    qmBitmapLock lock{};
    if (!lock_bitmap(screen, LOCK_READONLY, &lock)) return false;
    bool ok = false;
    if (lock.bytes_per_pixel == 4 && r.x >= 0 && r.y >= 0 && lock.width >= r.x + r.w &&
        lock.height >= r.y + r.h && (!SDL_MUSTLOCK(s) || SDL_LockSurface(s) == 0)) {
        const size_t in_pitch = size_t(lock.pixels_per_row) * 4, out_pitch = size_t(s->pitch);
        const auto *in = static_cast<const uint8_t *>(lock.base) + size_t(r.y) * in_pitch + size_t(r.x) * 4;
        auto *out =
            static_cast<uint8_t *>(s->pixels) + size_t(dst.y + r.y) * out_pitch + size_t(dst.x + r.x) * 4;
        const size_t row = size_t(r.w) * 4;
        if (in_pitch == row && out_pitch == row)
            std::memcpy(out, in, row * size_t(r.h));
        else
            for (int y = 0; y < r.h; y++, in += in_pitch, out += out_pitch)
                std::memcpy(out, in, row);
        if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
        ok = true;
    }
    unlock_bitmap(&lock);
    return ok;
}

// Where the texture goes in the window's output.
struct Frame {
    SDL_Rect dst;
    int out_w, out_h, smooth;
};

// The frame as the display's scale, letterbox and menu strip place it now; false without an output.
bool place_frame(const qmPlatformWindow *w, Frame *f) {
    const displayarrayinfo *d = w->display;
    int win_w = 0, win_h = 0;
    SDL_GetWindowSize(w->window, &win_w, &win_h);
    f->out_w = f->out_h = 0;
    SDL_GetRendererOutputSize(w->renderer, &f->out_w, &f->out_h);
    if (f->out_w <= 0 || f->out_h <= 0 || win_w <= 0 || win_h <= 0) return false;
    // output pixels per window point, and per display pixel
    const double per_point = double(f->out_h) / double(win_h);
    const double per_pixel = per_point / (w->pixel_scale > 0 ? w->pixel_scale : 1.0);
    const int strip = int(w->menu_strip * per_point);
    // the scaled area with its margins (geometry.h); unscaled, the texture 1:1
    const qmDisplayGeometry g = display_geometry(d);
    SDL_Rect dst = g.mode != SCALEMODE_NONE ? SDL_Rect{g.area_x, g.area_y, g.area_width, g.area_height}
                                            : SDL_Rect{0, 0, w->texture_width, w->texture_height};
    if (per_pixel != 1.0) {
        dst.x = int(dst.x * per_pixel);
        dst.y = int(dst.y * per_pixel);
        dst.w = int(dst.w * per_pixel);
        dst.h = int(dst.h * per_pixel);
    }
    dst.y += strip;
    f->dst = dst;
    f->smooth = d->smooth_scale ? 1 : 0;
    return true;
}

// Whether the window still shows the last whole present's frame, placed as f places it, so that
// changed rectangles may be copied alone.
bool same_frame(const qmPlatformWindow *w, const Frame &f) {
    return w->texture && w->texture == w->shown_texture && keeps_frame(w->renderer) &&
           f.out_w == w->shown_out_width && f.out_h == w->shown_out_height && f.smooth == w->shown_smooth &&
           SDL_RectEquals(&f.dst, &w->shown_dst) && rects_exact(w, f.dst, f.smooth);
}

// The texture fitted to tw x th (a new one takes the whole screen bitmap), and the rectangle clipped
// to the screen bitmap in r; false when nothing is left or the texture cannot be made.
bool fit_and_clip(qmPlatformWindow *w, const qmBitmap *screen, int tw, int th, int x, int y, int width,
                  int height, SDL_Rect *r) {
    if (!(w->texture && w->texture_width == tw && w->texture_height == th)) {
        if (!fit_texture(w, tw, th)) return false;
        x = y = 0;
        width = screen->width;
        height = screen->height;
    }
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(x) + width, screen->width);
    const int64_t y1 = std::min<int64_t>(int64_t(y) + height, screen->height);
    if (x0 >= x1 || y0 >= y1) return false;
    *r = SDL_Rect{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
    return true;
}

// An auto-scaled display: the texture has the scaled size and takes the resampled pixels that the
// rectangle reaches, so presents copy it 1:1 and the window shows the kernel's samples, not SDL's.
void refresh_scaled(qmPlatformWindow *w, const displayarrayinfo *d, const qmDisplayGeometry &g,
                    qmBitmap *screen, int x, int y, int width, int height) {
    const int tw = g.area_width, th = g.area_height;
    SDL_Rect src{};
    if (!image_size_ok(tw, th) || !fit_and_clip(w, screen, tw, th, x, y, width, height, &src)) return;
    SDL_Rect r{};
    const void *pixels = nullptr;
    if (!scaler_resample(w, screen, tw, th, d->smooth_scale, src, &r, &pixels)) return;
    if (SDL_UpdateTexture(w->texture, &r, pixels, r.w * 4) == 0) note_dirty(w, r);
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
    if (const qmDisplayGeometry g = display_geometry(d);
        g.mode == SCALEMODE_AUTO && (g.area_width != screen->width || g.area_height != screen->height)) {
        refresh_scaled(w, d, g, screen, x, y, width, height);
        return;
    }
    SDL_Rect r{};
    if (!fit_and_clip(w, screen, screen->width, screen->height, x, y, width, height, &r)) return;
    // the texture takes the rectangle when a present needs it
    add_stale(w, r);
    // Where the window keeps showing its frame 1:1, the rectangle goes into the window's surface now,
    // while its rows are still in the cache from the drawing; the present then only shows it.
    Frame f;
    if (w->frame_changed != QMFRAME_WHOLE && place_frame(w, &f) && same_frame(w, f)) {
        SDL_Surface *s = direct_surface(w, screen, f.dst);
        if (s && SDL_RenderFlush(w->renderer) == 0 && copy_direct(screen, s, f.dst, r)) {
            if (w->frame_changed == 0) w->dirty_count = 0;
            w->frame_changed = QMFRAME_RECTS;
            return;
        }
    }
    note_dirty(w, r);
}

void platform_window_present(qmPlatformWindow *w) {
    display_finish_held();
    if (!w || !w->renderer) return;
    const bool rects_only = w->frame_changed == QMFRAME_RECTS;
    w->frame_changed = 0;
    const displayarrayinfo *d = w->display;
    Frame f;
    if (!place_frame(w, &f)) return;
    const SDL_Rect dst = f.dst;
    const int out_w = f.out_w, out_h = f.out_h, smooth = f.smooth;
    qmBitmap *screen = d->screen_bitmap;
    if (rects_only && same_frame(w, f)) {
        // 1:1 on the software renderer: the refreshed rectangles not copied yet go from the screen
        // bitmap straight into the window, whatever their size; what was drawn before them is done first
        if (SDL_Surface *s = direct_surface(w, screen, dst); s && SDL_RenderFlush(w->renderer) == 0) {
            bool ok = true;
            for (int i = 0; i < w->dirty_count && ok; i++)
                ok = copy_direct(screen, s, dst, w->dirty[i]);
            if (ok) {
                w->dirty_count = 0;
                if (platform_menu_bar_draw && w->menu_strip > 0) platform_menu_bar_draw(w, w->renderer);
                SDL_RenderPresent(w->renderer);
                return;
            }
        }
        if (rects_small(w) && sync_texture(w, screen) && copy_rects(w, dst)) {
            w->dirty_count = 0;
            if (platform_menu_bar_draw && w->menu_strip > 0) platform_menu_bar_draw(w, w->renderer);
            SDL_RenderPresent(w->renderer);
            return;
        }
    }
    sync_texture(w, screen);
    // clear only what the frame leaves uncovered: the letterbox, a strip nobody draws, a short texture
    const bool covers = dst.x <= 0 && dst.y <= 0 && dst.x + dst.w >= out_w && dst.y + dst.h >= out_h;
    if (!covers) {
        SDL_SetRenderDrawColor(w->renderer, 0, 0, 0, 255);
        SDL_RenderClear(w->renderer);
    }
    w->shown_texture = nullptr;
    if (w->texture) {
        SDL_SetTextureScaleMode(w->texture, smooth ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
        const SDL_Rect whole{0, 0, w->texture_width, w->texture_height};
        if (SDL_RenderCopy(w->renderer, w->texture, &whole, &dst) == 0) {
            w->shown_texture = w->texture;
            w->shown_dst = dst;
            w->shown_out_width = out_w, w->shown_out_height = out_h, w->shown_smooth = smooth;
        }
    }
    w->dirty_count = 0;
    if (platform_menu_bar_draw && w->menu_strip > 0) platform_menu_bar_draw(w, w->renderer);
    SDL_RenderPresent(w->renderer);
}

void platform_present_all() {
    display_finish_held();
    for (qmPlatformWindow *w = platform_window_list(); w; w = w->next)
        // a minimised window keeps its change for the present after its restoring
        if (w->window && w->frame_changed && !(SDL_GetWindowFlags(w->window) & SDL_WINDOW_MINIMIZED))
            platform_window_present(w);
}
