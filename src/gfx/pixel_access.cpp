// Pixel access on bitmap handles (one pixel, one mask bit, a one-pixel line, a colour through a
// mask), the bitmap services of the plug-in graphics table, texture tiling, and the timing of the
// frame-rate limiter.
#include <algorithm>
#include <cstring>

#include "gfx/adapter_call.h"
#include "gfx/blit.h"
#include "gfx/blit_internal.h"
#include "gfx/kernels.h"
#include "gfx/pen.h"
#include "gfx/pixfmt.h"

using gfxb::PlaneLock;
using gfxb::RgbLock;

namespace {

// WritePixel and Line flags: 2 for a video bitmap (4 more for the mask or alpha output), else 1.
uint32_t draw_flags(const qmBitmap *bm, bool video) {
    if (!video) return QM_DRAW_ADAPTERBITMAP;
    return QM_DRAW_VIDEOBITMAP | (gfxb::output_plane(bm) ? QM_DRAW_OUTPUTPLANE : 0);
}

// Only colours for visible pixels get the adapter's alpha treatment. A value meant for the mask or
// alpha output passes unchanged, since a flipped top byte would make it a different value.
uint32_t adapter_colour_for(uint32_t colour, uint32_t flags) {
    return (flags & QM_DRAW_OUTPUTPLANE) ? colour : adapter_color(colour, 0);
}

} // namespace

// With force 0 the colour changes only under an adapter that has DISPADAPTER_REALALPHA; any other
// force value converts regardless of the adapter.
uint32_t adapter_color(uint32_t colour, int force) {
    if (!force && !(gfxa::flags() & DISPADAPTER_REALALPHA)) return colour;
    // Both branches invert the top byte, so an input top byte of 0 means opaque: 0x00123456
    // becomes 0xFF123456, and 0x80123456 becomes 0x7F123456.
    return colour < 0x1000000u ? colour | 0xFF000000u : colour ^ 0xFF000000u;
}

// With mask_flag set, colour_or_mode is a mask mode and one bit of the plane changes; otherwise it
// is a colour. Neither memory path checks x and y against the bitmap, so callers must pass a
// position inside it.
void write_pixel(qmBitmap *bm, int x, int y, uint32_t colour_or_mode, int mask_flag) {
    if (!bm) return;
    if (mask_flag) {
        if (bm->kind < BMKIND_ALPHA || bm->kind > BMKIND_CHUNKY) return;
        const int mode = int(colour_or_mode);
        // This relies on the numeric order of the mode constants. MASKAND lies inside the range
        // and is refused by name, because the final else below would otherwise set the bit for it.
        if (mode < MASKVISIBLE || mode > MASKOR || mode == MASKAND) return;
        PlaneLock m(bm, 1);
        if (!m.ok()) return;
        uint8_t &byte = m.base[int64_t(y) * m.bpr + x / 8];
        // The leftmost pixel is the highest bit: x = 10 falls in byte 1 with bit 0x20.
        const uint8_t bit = uint8_t(1 << (7 - x % 8));
        if (mode == MASKINVISIBLE)
            byte &= uint8_t(~bit);
        else if (mode == MASKXOR)
            byte ^= bit;
        else
            byte |= bit;
        return;
    }
    const bool video = gfxa::video_target(bm);
    // A video bitmap goes to the adapter whatever operations it reports; other bitmaps go there
    // only when operation bit 0x10 is set. Everything else is written through a lock.
    if (video || (gfx_adapter_operations() & 0x10)) {
        const uint32_t flags = draw_flags(bm, video);
        const qmPluginInfo *ad = gfx_display_adapter();
        gfxa::call<qmWritePixelFunc>(ad->WritePixel, bm->inner, x, y,
                                     adapter_colour_for(colour_or_mode, flags), flags);
        return;
    }
    RgbLock l(bm, 0);
    if (!l.ok) return;
    // The colour's alpha is dropped, so a 32-bit pixel is stored with an alpha byte of 0.
    const uint32_t v = rgb_to_pixel(colour_or_mode, l.l.pixfmt, 0);
    const int bpp = l.l.bytes_per_pixel;
    uint8_t *p = static_cast<uint8_t *>(l.l.base) + (int64_t(y) * l.l.pixels_per_row + x) * bpp;
    if (bpp == 2) {
        // Narrowing first makes the copy take the low 16 bits on either byte order.
        const uint16_t w = uint16_t(v);
        std::memcpy(p, &w, 2);
    } else if (bpp == 3) {
        // Highest byte first, the order in which load_pixel_value puts a 3-byte pixel together
        // again.
        p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v);
    } else if (bpp == 4) {
        std::memcpy(p, &v, 4);
    }
}

// Gives 0 or 1 for a mask bit and 0x00RRGGBB for a pixel. A null bitmap or a failed lock also
// gives 0, which a caller cannot tell from a clear bit or black.
uint32_t read_bitmap_pixel(qmBitmap *bm, int x, int y, int mask_flag) {
    if (!bm) return 0;
    if (mask_flag) {
        PlaneLock m(bm, 0);
        if (!m.ok()) return 0;
        return (m.base[int64_t(y) * m.bpr + x / 8] >> (7 - x % 8)) & 1;
    }
    RgbLock l(bm, LOCK_READONLY);
    return l.ok ? read_pixel(&l.l, x, y) : 0;
}

namespace {

// Clearing the whole pen first turns off texture, clipping, mask and alpha output, and leaves the
// extent at 0, which means unknown. A caller that knows the target's size must set dst_width and
// dst_height afterwards.
void line_pen(qmPen *pen, void *base, int ppr, int bpp, int format, uint32_t colour, int level) {
    *pen = {};
    pen->dst = base;
    pen->dst_ppr = ppr;
    pen->bytes_per_pixel = bpp;
    pen->format = format;
    pen->colour = rgb_to_pixel(colour, format, 0);
    pen->red = int(colour >> 16 & 255), pen->green = int(colour >> 8 & 255), pen->blue = int(colour & 255);
    pen->level = level;
    pen->opacity = 255;
    pen->thickness = 1;
}

} // namespace

void draw_line_bitmap(qmBitmap *bm, int x1, int y1, int x2, int y2, uint32_t colour) {
    if (!bm) return;
    const bool video = gfxa::video_target(bm);
    // Lines have their own operation bit, 0x20, so an adapter may take lines and leave single
    // pixels to write_pixel's lock path, or the reverse.
    if (video || (gfx_adapter_operations() & 0x20)) {
        const uint32_t flags = draw_flags(bm, video);
        const qmPluginInfo *ad = gfx_display_adapter();
        gfxa::call<qmLineFunc>(ad->Line, bm->inner, x1, y1, x2, y2, adapter_colour_for(colour, flags), flags);
        return;
    }
    RgbLock l(bm, 0);
    if (!l.ok) return;
    qmPen pen;
    line_pen(&pen, l.l.base, l.l.pixels_per_row, l.l.bytes_per_pixel, l.l.pixfmt, colour, 255);
    // The smaller of the two sizes bounds the line, and a lock that reports no size falls back to
    // the bitmap's: 100 against 96 gives 96, 100 against 0 gives 100. With this extent set, end
    // points may lie outside the bitmap.
    pen.dst_width = std::min(bm->width, l.l.width > 0 ? l.l.width : bm->width);
    pen.dst_height = std::min(bm->height, l.l.height > 0 ? l.l.height : bm->height);
    pen_line_thick(&pen, x1, y1, x2, y2);
}

// No height is passed in, so the pen's extent stays unknown and the caller must keep the line
// inside the buffer.
void draw_line_pixels(void *buffer, int x1, int y1, int x2, int y2, uint32_t colour, int level, int format,
                      int bytes_per_row) {
    const int bpp = pixfmt_bytes(format);
    // An unknown format has 0 bytes per pixel and must be refused before the division below;
    // 24-bit and pen formats are refused as well.
    if (!buffer || (bpp != 2 && bpp != 4) || bytes_per_row <= 0) return;
    qmPen pen;
    line_pen(&pen, buffer, bytes_per_row / bpp, bpp, format, colour, std::clamp(level, 0, 255));
    pen_line_thick(&pen, x1, y1, x2, y2);
}

void stamp_mask_on_bitmap(qmBitmap *mask, int mx, int my, qmBitmap *dst, int x, int y, int w, int h,
                          uint32_t colour, const uint8_t *raw, int raw_bpr) {
    // A raw mask takes precedence over the mask bitmap, which may then be null and is not locked.
    if (!dst || w <= 0 || h <= 0 || (!mask && !raw)) return;
    if (dst->kind == BMKIND_CHUNKY)
        return stamp_mask_on_plane(mask, mx, my, dst, x, y, w, h, int(colour & 255), raw, raw_bpr);
    RgbLock d(dst, 0);
    PlaneLock m(raw ? nullptr : mask, 0);
    if (!d.ok || (!raw && !m.ok())) return;
    qmMaskStamp b = {raw ? raw : m.base,
                     d.l.base,
                     mx,
                     my,
                     x,
                     y,
                     w,
                     h,
                     raw ? raw_bpr : m.bpr,
                     d.l.pixels_per_row,
                     rgb_to_pixel(colour, d.l.pixfmt, 0)};
    // Targets with other pixel sizes, such as 24-bit, are left unchanged.
    if (d.l.bytes_per_pixel == 4)
        mask_stamp_pixels32(&b);
    else if (d.l.bytes_per_pixel == 2)
        mask_stamp_pixels16(&b);
}

void bitmap_set_inner(qmBitmap *bm, void *inner) {
    if (bm) bm->inner = inner;
}

bool is_chunky_bitmap(const qmBitmap *bm) {
    return bm && bm->kind == BMKIND_CHUNKY;
}

// Code 0 asks for the width and 1 for the height. When the adapter supplies all bitmaps the code
// goes to it as it stands; otherwise a short read-only lock supplies the answer.
intptr_t bitmap_inner_size(void *inner, int code) {
    if (gfxa::all_bitmaps()) {
        using GetAttr = intptr_t (*)(void *, int, void *);
        return gfxa::call<GetAttr>(gfx_display_adapter()->GetBitMapAttr, inner, code,
                                   static_cast<void *>(nullptr));
    }
    qmBitmapLock l;
    // The lock comes last in the condition, so a refused request leaves nothing to unlock.
    if (!inner || (code != 0 && code != 1) || !lock_bitmap(inner, LOCK_INNER | LOCK_READONLY, &l)) return 0;
    const int v = code == 0 ? l.width : l.height;
    unlock_bitmap(&l);
    return v;
}

void video_bitmap_begin_draw(qmBitmap *bm) {
    if (!bm || !bm->video || bm->prepared) return;
    if (gfxa::flags() & DISPADAPTER_VIDEOBITMAPS) {
        using Method = int (*)(void *, int, intptr_t);
        gfxa::call<Method>(gfx_display_adapter()->DoVideoBitMapMethod, bm->inner, 1, intptr_t(1));
    }
    // Set even when the adapter lacks video bitmaps, so later calls return at once until something
    // clears it.
    bm->prepared = 1;
}

void blit_pixels_raw(const void *src, int sx, int sy, void *dst, int dx, int dy, int w, int h, int src_ppr,
                     int dst_ppr, int bytes_per_pixel) {
    if (!src || !dst) return;
    qmRgbBlit b = {src, dst, sx, sy, dx, dy, w, h, src_ppr, dst_ppr};
    if (bytes_per_pixel == 4)
        copy_pixels32(&b);
    else if (bytes_per_pixel == 2)
        copy_pixels16(&b);
}

void blit_pixels_masked_raw(const void *src, int sx, int sy, void *dst, int dx, int dy, int w, int h,
                            int src_ppr, int dst_ppr, int bytes_per_pixel, const uint8_t *mask,
                            int mask_bpr) {
    if (!src || !dst) return;
    if (!mask) return blit_pixels_raw(src, sx, sy, dst, dx, dy, w, h, src_ppr, dst_ppr, bytes_per_pixel);
    // The mask's row length comes before the target's here, unlike in the parameter list; the
    // initialiser goes by position, so swapping them would still compile.
    qmMaskBlit b = {src, dst, mask, sx, sy, dx, dy, w, h, src_ppr, mask_bpr, dst_ppr, 0};
    if (bytes_per_pixel == 4)
        mask_copy_pixels32(&b);
    else if (bytes_per_pixel == 2)
        mask_copy_pixels16(&b);
}

// Returns the colour's pixel value even when nothing is drawn, for example with a null buffer or
// an empty rectangle.
uint32_t fill_pixels_rect(void *buffer, int x, int y, int w, int h, uint32_t colour, int level, int ppr,
                          int format) {
    const uint32_t value = rgb_to_pixel(colour, format, 0);
    if (!buffer || w <= 0 || h <= 0) return value;
    const int bpp = pixfmt_bytes(format);
    if (level >= 255) {
        if (bpp == 4)
            fill_pixels32(static_cast<uint32_t *>(buffer), ppr, x, y, w, h, value);
        else if (bpp == 2)
            fill_pixels16(static_cast<uint16_t *>(buffer), ppr, x, y, w, h, value);
        return value;
    }
    // The tint kernels take a colour rather than the pixel value computed above; a negative level
    // counts as 0.
    qmTintJob j = {buffer, x, y, w, h, colour & 0xFFFFFF, std::max(level, 0), ppr, format};
    if (bpp == 4) {
        tint_pixels32(&j);
    } else if (bpp == 2) {
        // The 16-bit kernel gets the colour packed as 5-6-5 whatever the target format: 0xFF8040
        // becomes 0xFC08.
        j.colour = ((colour >> 3) & 0x1F) | ((colour >> 5) & 0x7E0) | ((colour >> 8) & 0xF800);
        tint_pixels16(&j);
    }
    return value;
}

void argb_to_bitmap_rect(const uint32_t *argb, int sx, int sy, int src_bpr, qmBitmap *dst, int x, int y,
                         int w, int h) {
    // A row shorter than one 4-byte pixel would give a source row length of 0 below.
    if (!argb || !dst || w <= 0 || h <= 0 || src_bpr < 4) return;
    RgbLock d(dst, 0);
    if (!d.ok) return;
    qmArgbStore b = {argb, d.l.base, sx, sy, x, y, w, h, src_bpr / 4, d.l.pixels_per_row, d.l.pixfmt};
    if (d.l.bytes_per_pixel == 4)
        argb_store_pixels32(&b);
    else if (d.l.bytes_per_pixel == 2)
        argb_store_pixels16(&b);
}

// The new plane passes to the caller; null means no source, a failed allocation or a failed lock.
qmBitmap *alpha_from_argb(const uint32_t *argb, int width, int height, int src_ppr) {
    if (!argb) return nullptr;
    qmBitmap *a = alloc_alpha(width, height, 0, nullptr, 0);
    if (!a) return nullptr;
    PlaneLock l(a, 1);
    if (!l.ok()) {
        free_alpha(a);
        return nullptr;
    }
    argb_alpha_to_plane(argb, width, height, src_ppr, l.base, l.bpr);
    return a;
}

void tile_texture(const qmTileJob *j) {
    if (j->tile_width <= 0 || j->tile_height <= 0 || j->width <= 0 || j->height <= 0) return;
    if (!j->texture && !j->texture_pens) return;
    // a target plane alone is a target too: palette pixels tiled with pens (and only with pens)
    if (j->raw ? !j->target : !j->target && !(j->target_plane && j->texture_pens)) return;
    // Brings any start, negative ones too, into 0..t-1: -3 with a tile of 10 gives 7. The 64-bit
    // sum cannot overflow.
    auto modulo = [](int s, int t) { return int(((int64_t(s) % t) + t) % t); };
    const int tw = j->tile_width, th = j->tile_height;
    const int start_x = modulo(j->start_x, tw), start_y = modulo(j->start_y, th);
    uint8_t *pens = nullptr;
    int pens_bpr = 0;
    void *token = nullptr;
    if (j->raw && j->texture_pens) {
        token = lock_plane(j->texture_pens, &pens, &pens_bpr, 0);
        if (!token || !j->palette) {
            unlock_plane(token);
            return;
        }
    }
    // Only the first row of tiles begins at start_y. With a tile height of 10, a start of 7 and a
    // height of 25, the strips are 3, 10, 10 and 2 rows high.
    for (int oy = 0, ty = start_y; oy < j->height; ty = 0) {
        const int ph = std::min(th - ty, j->height - oy);
        for (int ox = 0, tx = start_x; ox < j->width; tx = 0) {
            const int pw = std::min(tw - tx, j->width - ox);
            const int px = j->x + ox, py = j->y + oy;
            if (j->raw) {
                auto *out = static_cast<uint32_t *>(j->target);
                for (int r = 0; r < ph; r++) {
                    // Rows of a raw target are j->width pixels apart; the job's width serves as
                    // its row length.
                    uint32_t *d = out + int64_t(py + r) * j->width + px;
                    if (pens) {
                        const uint8_t *s = pens + int64_t(ty + r) * pens_bpr + tx;
                        for (int c = 0; c < pw; c++)
                            d[c] = j->palette[s[c]];
                    } else {
                        // For a raw target the texture is plain 32-bit pixels, while the
                        // blit_bitmap branch below takes the same field as a bitmap handle.
                        const uint32_t *s =
                            static_cast<const uint32_t *>(j->texture) + int64_t(ty + r) * j->texture_ppr + tx;
                        std::memcpy(d, s, size_t(pw) * 4);
                    }
                }
            } else if (j->target_plane) {
                blit_plane(j->texture_pens, tx, ty, j->target_plane, px, py, pw, ph, 0, 0);
            } else if (j->texture_pens) {
                blit_chunky_to_bitmap(j->texture_pens, tx, ty, static_cast<qmBitmap *>(j->target), px, py, pw,
                                      ph, j->palette, -1, nullptr);
            } else {
                blit_bitmap(static_cast<qmBitmap *>(const_cast<void *>(j->texture)), tx, ty,
                            static_cast<qmBitmap *>(j->target), px, py, pw, ph);
            }
            ox += pw;
        }
        oy += ph;
    }
    if (token) unlock_plane(token);
}

// --- the frame-rate limiter ---

namespace {

// Stays above 0 through the setter, which limit_fps_timing needs for its division.
int fps_limit = 60;

void monotonic_now(void *, qmos_timeval *tv) {
    qmos_time_now(tv);
}
void os_sleep(void *, int ms) {
    qmos_delay(ms);
}
qmLimiterClock limiter_clock = {monotonic_now, os_sleep, nullptr};

} // namespace

void gfx_set_fps_limit(int limit) {
    fps_limit = limit <= 0 ? 60 : limit;
}

int gfx_fps_limit() {
    return fps_limit;
}

void gfx_set_limiter_clock(const qmLimiterClock *clock) {
    // The record is copied, so the caller's need not outlive the call, though its user pointer
    // must stay usable. Null restores the built-in clock.
    limiter_clock = clock ? *clock : qmLimiterClock{monotonic_now, os_sleep, nullptr};
}

// Waits out the rest of the frame begun at *last, then stores the new start there. The caller must
// have put a time in *last before the first call.
void limit_fps_timing(qmos_timeval *last) {
    qmos_timeval now;
    limiter_clock.now(limiter_clock.user, &now);
    qmos_timeval diff = now;
    const int frame = 1000000 / fps_limit;
    // If the clock reads earlier than *last there is no wait, and timing restarts from now.
    if (qmos_time_compare(&now, last) >= 0) {
        qmos_time_sub(&diff, last);
        if (diff.seconds == 0 && int(diff.microseconds) < frame) {
            // The wait is rounded down to whole milliseconds: at 60 frames a second a frame is
            // 16666 microseconds, so after 5000 the sleep is 11 ms.
            limiter_clock.sleep_ms(limiter_clock.user, (frame - int(diff.microseconds)) / 1000);
            // Read again because a sleep may run long; the next frame is measured from the real
            // end of the wait.
            limiter_clock.now(limiter_clock.user, &now);
        }
    }
    *last = now;
}
