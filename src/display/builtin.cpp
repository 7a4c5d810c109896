// The built-in display drawing: blit, fill, pixel and line into the display's screen bitmap, each
// followed by the back end's refresh of the changed rectangle; the platform hooks, empty here; and
// the frame-rate limiter as a display sees it.
#include "display/builtin.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "display/display_backend.h"
#include "display/display_blit.h"
#include "display/geometry.h"
#include "display/video_seams.h"
#include "gfx/blit.h"
#include "gfx/clip.h"

namespace {

std::atomic<int> vwait_disabled{0};

void refresh(displayarrayinfo *d, int x, int y, int width, int height) {
    if (display_backend.refresh_rect) display_backend.refresh_rect(d, x, y, width, height);
}

bool inside(const qmBitmap *bm, int x, int y) {
    return x >= 0 && y >= 0 && x < bm->width && y < bm->height;
}

} // namespace

int display_builtin_blit(qmBitmap *src, int sx, int sy, displayarrayinfo *d, int x, int y, int width, int height,
                         int full_width, int full_height, qmBitmap *src_pens, const uint32_t *palette, int flags) {
    if (!d || d->open != 1) return 0;
    qmBitmap *image = src ? src : src_pens;
    qmBitmap *screen = d->screen_bitmap;
    if (image && screen) {
        qmBitmap *cover = nullptr;
        if (!(flags & BLIT_NO_VIDEO_MASK) && video_seams.cover_mask) cover = video_seams.cover_mask(image, d);
        int csx = sx, csy = sy, cx = x, cy = y, cw = width, ch = height;
        if (clip_blit64(csx, csy, cx, cy, cw, ch, image->width, image->height, screen->width, screen->height)) {
            if (!src && src_pens)
                blit_chunky_to_bitmap(src_pens, csx, csy, screen, cx, cy, cw, ch, palette, -1, cover);
            else if (cover)
                blit_bitmap_masked(src, csx, csy, screen, cx, cy, cw, ch, cover);
            else
                blit_bitmap(src, csx, csy, screen, cx, cy, cw, ch);
        }
        if (cover) free_mask(cover);
    }
    // the back end places the screen bitmap in the window's frame itself (geometry.h): the rectangle
    // stays in the screen bitmap's coordinates; a blit of a whole buffer and a video frame of an
    // auto-scaled display refresh all of it
    const bool whole = (full_width > 0 && full_height > 0) ||
                       ((flags & BLIT_AUTO_SCALED_SIZE) && display_geometry(d).mode == SCALEMODE_AUTO);
    int rx = x, ry = y, rw = width, rh = height;
    if (whole && screen) rx = 0, ry = 0, rw = screen->width, rh = screen->height;
    refresh(d, rx, ry, rw, rh);
    return 0;
}

void display_builtin_rectfill(displayarrayinfo *d, int x, int y, int width, int height, uint32_t colour) {
    qmBitmap *screen = d->screen_bitmap;
    if (screen) {
        int sx = 0, sy = 0, cx = x, cy = y, cw = width, ch = height;
        if (clip_blit64(sx, sy, cx, cy, cw, ch, -1, -1, screen->width, screen->height))
            fill_bitmap_rect(screen, cx, cy, cw, ch, colour);
    }
    refresh(d, x, y, width, height);
}

void display_builtin_writepixel(displayarrayinfo *d, int x, int y, uint32_t colour) {
    if (d->screen_bitmap && inside(d->screen_bitmap, x, y)) write_pixel(d->screen_bitmap, x, y, colour, 0);
    refresh(d, x, y, 1, 1);
}

void display_builtin_line(displayarrayinfo *d, int x1, int y1, int x2, int y2, uint32_t colour) {
    qmBitmap *screen = d->screen_bitmap;
    if (screen) {
        if (inside(screen, x1, y1) && inside(screen, x2, y2)) {
            draw_line_bitmap(screen, x1, y1, x2, y2, colour);
        } else {
            // partly outside: clip the segment to the bitmap (a long line costs no more than its
            // visible part), then walk it pixel by pixel
            double t0 = 0, t1 = 1;
            const double fx = x1, fy = y1, ddx = double(x2) - x1, ddy = double(y2) - y1;
            auto edge = [&](double p, double q) {
                if (p == 0) return q >= 0;
                const double r = q / p;
                if (p < 0) {
                    if (r > t1) return false;
                    if (r > t0) t0 = r;
                } else {
                    if (r < t0) return false;
                    if (r < t1) t1 = r;
                }
                return true;
            };
            if (edge(-ddx, fx) && edge(ddx, screen->width - 1 - fx) && edge(-ddy, fy) &&
                edge(ddy, screen->height - 1 - fy)) {
                int64_t x = std::llround(fx + t0 * ddx), y = std::llround(fy + t0 * ddy);
                const int64_t ex = std::llround(fx + t1 * ddx), ey = std::llround(fy + t1 * ddy);
                const int64_t adx = std::llabs(ex - x), ady = -std::llabs(ey - y);
                const int stepx = x < ex ? 1 : -1, stepy = y < ey ? 1 : -1;
                int64_t err = adx + ady;
                for (;;) {
                    if (x >= 0 && y >= 0 && x < screen->width && y < screen->height)
                        write_pixel(screen, int(x), int(y), colour, 0);
                    if (x == ex && y == ey) break;
                    const int64_t e2 = 2 * err;
                    if (e2 >= ady) err += ady, x += stepx;
                    if (e2 <= adx) err += adx, y += stepy;
                }
            }
        }
    }
    int64_t bx = std::min(x1, x2), by = std::min(y1, y2);
    int64_t bw = std::llabs(int64_t(x2) - x1) + 1, bh = std::llabs(int64_t(y2) - y1) + 1;
    if (screen && !(inside(screen, x1, y1) && inside(screen, x2, y2))) {
        // a box that may not fit in int: only its part on the screen bitmap
        const int64_t ex = std::min<int64_t>(bx + bw, screen->width), ey = std::min<int64_t>(by + bh, screen->height);
        bx = std::max<int64_t>(bx, 0), by = std::max<int64_t>(by, 0);
        bw = ex - bx, bh = ey - by;
        if (bw <= 0 || bh <= 0) return;
    }
    refresh(d, int(bx), int(by), int(std::min<int64_t>(bw, INT32_MAX)), int(std::min<int64_t>(bh, INT32_MAX)));
}

void gfxhook_screen_blit(displayarrayinfo *) {}
void gfxhook_screen_rectfill(displayarrayinfo *) {}
void gfxhook_screen_line(displayarrayinfo *) {}
int gfxhook_cls(displayarrayinfo *, uint32_t) {
    return 0;
}

void limit_fps(qmVmState *, displayarrayinfo *d) {
    if (d) limit_fps_timing(&d->last_frame_time);
}

void vwait_if_enabled(qmVmState *L, int value) {
    if (vwait_disabled.load() || !current_display) return;
    display_vwait(L, current_display, value);
}

void set_vwait_disabled(int disabled) {
    vwait_disabled.store(disabled != 0);
}
