// The central draw routine: clips a request, keeps sprites on top, honours a shaped clip region,
// chooses the target (given bitmaps, the output device, the display's buffers or the screen), draws
// through the blit primitives, keeps the output's mask, alpha channel and palette pixels in step and
// brings the changed rectangle to the screen.
#include "draw/draw_image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "display/display.h"
#include "display/display_blit.h"
#include "display/picture.h"
#include "display/refresh.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "os/qmos.h"

// Each draw becomes one request that run() takes through its numbered steps: fill in defaults,
// find a display, clip, then leave by the hardware double buffer, by the sprite route or by the
// ordinary targets. Clipping comes early because the later steps index pixels without checking
// bounds. The sprite route calls back into draw_image for its inner draws, with the sprite step
// switched off so that the nesting ends. Between calls the code keeps the draw settings here and a
// scratch buffer that grows on demand until draw_image_shutdown frees it.
qmDrawGlobals draw_globals = {PALETTEMODE_REMAP, 0, 0, 0, nullptr};

namespace {

// One request; nested calls copy and change it.
struct Req {
    qmVmState *L;
    qmBitmap *src;
    int sx, sy;
    qmBitmap *dst, *dst_chunky;
    const uint32_t *dst_palette;
    int dst_depth;
    int x, y, width, height;
    int src_width, src_height, dst_width, dst_height;
    int flags;
    void *mask;
    qmBitmap *alpha, *chunky;
    const uint32_t *src_palette;
    int pen, palette_mode, draw_pen, dither_mode;
    const qmClipRegion *clip;
};

void run(Req r);

// Nested requests go through the public entry, so they are clipped and given defaults anew against
// their own target sizes.
void call(const Req &r) {
    draw_image(r.L, r.src, r.sx, r.sy, r.dst, r.dst_chunky, r.dst_palette, r.dst_depth, r.x, r.y, r.width,
               r.height, r.src_width, r.src_height, r.dst_width, r.dst_height, r.flags, r.mask, r.alpha,
               r.chunky, r.src_palette, r.pen, r.palette_mode, r.draw_pen, r.dither_mode, r.clip);
}

bool fits(int64_t v) {
    return v >= INT_MIN && v <= INT_MAX;
}

// Step 3. False: nothing to draw.
bool clip_request(Req &r, bool adapter_transforms) {
    // A negative source offset is refused, whereas a negative target position is cut off below and
    // moves the source offset along.
    if (r.sx < 0 || r.sy < 0) return false;
    if (adapter_transforms) return r.width > 0 && r.height > 0;
    // The sums are done in 64 bits so that extreme coordinates cannot wrap before they are
    // checked. With x = -5, sx = 0 and width = 20 on an unclipped target, the result is x = 0, sx
    // = 5 and width = 15.
    int64_t x = r.x, y = r.y, sx = r.sx, sy = r.sy, w = r.width, h = r.height;
    int64_t left = 0, top = 0, right = r.dst_width, bottom = r.dst_height;
    if (r.clip && !(r.flags & DRAW_NOCLIPREGION)) {
        // the region never reaches beyond the target: kernels check no bounds
        left = std::max<int64_t>(r.clip->x, 0), top = std::max<int64_t>(r.clip->y, 0);
        right = std::min<int64_t>(int64_t(r.clip->x) + r.clip->width, r.dst_width);
        bottom = std::min<int64_t>(int64_t(r.clip->y) + r.clip->height, r.dst_height);
    }
    if (x < left) sx += left - x, w -= left - x, x = left;
    if (y < top) sy += top - y, h -= top - y, y = top;
    // The width is the smallest of what was asked, what the source still holds from sx on, and the
    // room up to the right edge. A start beyond either end makes one of these negative, which the
    // next test rejects.
    w = std::min({w, int64_t(r.src_width) - sx, right - x});
    h = std::min({h, int64_t(r.src_height) - sy, bottom - y});
    if (w <= 0 || h <= 0) return false;
    // a rectangle whose ends do not fit the coordinate range draws nothing
    if (!fits(x + w) || !fits(y + h) || !fits(sx + w) || !fits(sy + h)) return false;
    r.x = int(x), r.y = int(y), r.sx = int(sx), r.sy = int(sy), r.width = int(w), r.height = int(h);
    return true;
}

// The leftmost pixel of a byte is its highest bit: column 10 is in byte 1, shifted down by 5.
bool mask_bit(const uint8_t *row, int c) {
    return (row[c >> 3] >> (7 - (c & 7))) & 1;
}

// The buffer only grows, and scratch_size is its size in bytes. Bitmaps laid over it do not own
// it, so it must outlive them.
uint8_t *scratch = nullptr;
int64_t scratch_size = 0;

// Step 6: the source's transparency limited to the shape of the clip region. The temporaries are
// freed with the object.
struct ShapedSource {
    qmBitmap *alpha = nullptr, *chunky = nullptr, *mask = nullptr;
    ~ShapedSource() { free_image_parts(nullptr, &mask, &alpha, &chunky, nullptr); }

    // False: nothing can be drawn (memory, locks, sizes).
    bool build(Req &r) {
        const qmClipRegion *c = r.clip;
        // The temporary uses the source's own coordinates, so sx and sy stay valid for it and for
        // the source alike. It ends at the last row needed: sy = 40 and height = 10 give 50 rows,
        // of which only rows 40 to 49 are filled.
        const int w = r.src_width, h = r.sy + r.height;
        if (!image_size_ok(w, h)) return false;
        qmBitmap *own_mask = static_cast<qmBitmap *>(r.mask);
        // The kind of transparency the request already has decides the temporary: an alpha channel
        // comes first, then a chunky image with a transparent pen. Anything else gets a mask,
        // starting from the request's own mask if there is one and from full coverage if not.
        const int kind = r.alpha ? 0 : r.chunky && r.pen != -1 ? 1 : 2; // alpha, chunky, mask
        const qmPluginInfo *adapter = gfx_display_adapter();
        const bool in_memory = !adapter || !(adapter->dispadapterflags & DISPADAPTER_ALLBITMAPS);
        if (kind == 1) {
            chunky = alloc_chunky(w, h, 1);
        } else if (!in_memory) {
            // the adapter supplies every bitmap: a real one for this call
            if (kind == 0)
                alpha = alloc_alpha(w, h, 1, nullptr, 0);
            else
                mask = alloc_mask(r.src, w, h, 1, nullptr, 0);
        } else {
            // the engine's scratch buffer, grown when a larger one is needed; only the rows of the
            // rectangle are read, so only they are cleared
            const int64_t row_pixels =
                kind == 2 && r.src ? std::max<int64_t>(w, int64_t(bitmap_attr(r.src, 9))) : w;
            // Alpha takes a byte per pixel and a mask a bit per pixel rounded up, so 100 pixels
            // need 100 or 13 bytes.
            const int64_t bpr = kind == 0 ? row_pixels : (row_pixels + 7) / 8;
            const int64_t bytes = bpr * h;
            if (bpr > INT_MAX || bytes > INT_MAX) return false;
            if (bytes > scratch_size) {
                // The old buffer is given up only once the new one exists, so a failed allocation
                // leaves scratch and scratch_size still matching.
                auto *grown = static_cast<uint8_t *>(qmos_alloc(int(bytes), 0));
                if (!grown) return false;
                qmos_free(scratch);
                scratch = grown, scratch_size = bytes;
            }
            std::memset(scratch + r.sy * bpr, 0, size_t(r.height * bpr));
            if (kind == 0)
                alpha = alloc_alpha(w, h, 0, scratch, int(bpr));
            else
                mask = alloc_mask(r.src, w, h, 0, scratch, int(bpr));
        }
        qmBitmap *tmp = kind == 0 ? alpha : kind == 1 ? chunky : mask;
        if (!tmp) return false;
        qmBitmap *own = kind == 0 ? r.alpha : kind == 1 ? r.chunky : own_mask;
        uint8_t *tb = nullptr, *ob = nullptr, *shb = nullptr;
        int tbpr = 0, obpr = 0, shbpr = 0;
        void *tt = lock_plane(tmp, &tb, &tbpr, 1);
        void *ot = own ? lock_plane(own, &ob, &obpr, 0) : nullptr;
        void *st = lock_plane(c->shape, &shb, &shbpr, 0);
        const bool ok = tt && st && (!own || ot);
        if (ok) {
            for (int row = 0; row < r.height; row++) {
                const int sy = r.sy + row;
                // Output coordinates are turned into shape coordinates by taking off the region's
                // corner: output column 30 in a region at 20 tests shape column 10. Positions
                // beyond the shape bitmap count as outside.
                const int64_t ty = int64_t(r.y) + row - c->y;
                uint8_t *trow = tb + int64_t(sy) * tbpr;
                const uint8_t *orow = own ? ob + int64_t(sy) * obpr : nullptr;
                const uint8_t *srow = ty >= 0 && ty < c->shape->height ? shb + ty * shbpr : nullptr;
                for (int col = 0; col < r.width; col++) {
                    const int sx = r.sx + col;
                    const int64_t tx = int64_t(r.x) + col - c->x;
                    const bool inside = srow && tx >= 0 && tx < c->shape->width && mask_bit(srow, int(tx));
                    // Alpha and chunky pixels are written either way, outside ones as 0 or as the
                    // transparent pen. The mask case only sets bits, so it depends on the rows
                    // having been cleared beforehand.
                    if (kind == 0)
                        trow[sx] = inside ? orow[sx] : 0;
                    else if (kind == 1)
                        trow[sx] = inside ? orow[sx] : uint8_t(r.pen);
                    else if (inside && (!orow || mask_bit(orow, sx)))
                        trow[sx >> 3] |= uint8_t(0x80 >> (sx & 7));
                }
            }
        }
        // The locks are released before the result is tested, so a partial failure does not leave
        // a plane locked. The temporaries themselves go in the destructor.
        if (tt) unlock_plane(tt);
        if (ot) unlock_plane(ot);
        if (st) unlock_plane(st);
        if (!ok) return false;
        // From here on the request points at a bitmap this object owns, so the object has to live
        // until the request has been drawn.
        if (kind == 0)
            r.alpha = alpha;
        else if (kind == 1)
            r.chunky = chunky;
        else
            r.mask = mask;
        return true;
    }
};

// The current display for one call when drawing into given bitmaps while none is open.
struct DisplayGuard {
    bool installed = false;
    // Null is the right value to restore, because the guard is set only when no display was
    // current.
    ~DisplayGuard() {
        if (installed) current_display = nullptr;
    }
};

// Step 9, for a chunky source with a pen: the mask mode applied where the pixel is not the pen.
void pens_to_mask(qmBitmap *chunky, int sx, int sy, qmBitmap *mask, int x, int y, int w, int h, int pen,
                  int mode) {
    uint8_t *cb = nullptr, *mb = nullptr;
    int cbpr = 0, mbpr = 0;
    void *ct = lock_plane(chunky, &cb, &cbpr, 0);
    // The mask is locked only after the chunky plane, so failing on the first lock leaves nothing
    // to undo but that one.
    void *mt = ct ? lock_plane(mask, &mb, &mbpr, 1) : nullptr;
    if (ct && mt) {
        for (int row = 0; row < h; row++) {
            const uint8_t *crow = cb + int64_t(sy + row) * cbpr + sx;
            uint8_t *mrow = mb + int64_t(y + row) * mbpr;
            for (int col = 0; col < w; col++) {
                const int c = x + col;
                const uint8_t bit = uint8_t(0x80 >> (c & 7));
                const bool set = crow[col] != uint8_t(pen);
                uint8_t &b = mrow[c >> 3];
                // Only the copy mode writes both outcomes. The and mode clears bits under
                // transparent pixels, and the others change bits only under opaque ones. An
                // unknown mode acts like MASKVISIBLE.
                switch (mode) {
                case MASKVISIBLE:
                    if (set) b |= bit;
                    break;
                case MASKINVISIBLE:
                    if (set) b &= uint8_t(~bit);
                    break;
                case MASKVANILLACOPY: b = set ? (b | bit) : (b & uint8_t(~bit)); break;
                case MASKXOR:
                    if (set) b ^= bit;
                    break;
                case MASKAND:
                    if (!set) b &= uint8_t(~bit);
                    break;
                default:
                    if (set) b |= bit;
                    break;
                }
            }
        }
    }
    if (mt) unlock_plane(mt);
    if (ct) unlock_plane(ct);
}

void remap(const Req &r, qmBitmap *target, const uint32_t *palette, int depth) {
    qmRemapRequest q = {};
    // A true colour source takes precedence over a chunky one. It has no palette and no
    // transparent pen, hence the null and the -1 that go with it.
    q.src = r.src ? r.src : r.chunky;
    q.src_palette = r.src ? nullptr : r.src_palette;
    q.mask = static_cast<qmBitmap *>(r.mask);
    q.alpha = r.alpha;
    q.sx = r.sx, q.sy = r.sy, q.dst = target, q.dx = r.x, q.dy = r.y, q.width = r.width, q.height = r.height;
    q.transparent_pen = r.src ? -1 : r.pen;
    q.dst_palette = palette, q.dst_depth = depth, q.dither_mode = r.dither_mode;
    remap_to_chunky(&q);
}

// A colour drawn into palette pixels (the source is coverage alone, or nothing): in PALETTEMODE_REMAP the
// nearest pens, mixed with the pens there where the coverage is partial. The drawing code hands pens of
// its own in PALETTEMODE_PEN.
void colour_to_pens(const Req &r, qmBitmap *target, const uint32_t *palette, int depth) {
    if (r.palette_mode != PALETTEMODE_REMAP) return;
    draw_colour_to_pens(r.alpha, static_cast<qmBitmap *>(r.mask), r.sx, r.sy, target, r.x, r.y, r.width,
                        r.height, uint32_t(r.pen), palette, depth);
}

// Step 9: the output's own mask, alpha channel and palette pixels follow what was drawn.
void update_output_planes(const Req &r, displayarrayinfo *d, bool rgb_given) {
    qmBitmap *mask = static_cast<qmBitmap *>(r.mask);
    const bool plain = !mask && !r.alpha && !r.chunky;
    if (d->out_mask) {
        // When the caller gave an RGB target the mask is overwritten with the new coverage;
        // otherwise the current mask mode combines the two. Coverage is taken from the mask first,
        // then from a chunky image with a transparent pen, then from alpha. With none of these the
        // whole rectangle counts as drawn.
        const int mode = rgb_given ? MASKVANILLACOPY : draw_globals.mask_mode;
        if (mask)
            blit_mask(mask, r.sx, r.sy, d->out_mask, r.x, r.y, r.width, r.height, mode, nullptr, 0);
        else if (r.chunky && r.pen != -1 && !r.alpha)
            pens_to_mask(r.chunky, r.sx, r.sy, d->out_mask, r.x, r.y, r.width, r.height, r.pen, mode);
        else if (r.alpha)
            plane_to_mask(r.alpha, r.sx, r.sy, d->out_mask, r.x, r.y, r.width, r.height, mode, 1, 255);
        else
            fill_mask_rect(d->out_mask, r.x, r.y, r.width, r.height, mode);
    }
    if (d->out_alpha) {
        // A negative intensity means none is set and gives full 255, as an RGB target does; larger
        // values are capped, so 300 becomes 255 while 128 stays.
        const int value = rgb_given || gfx_alpha_intensity < 0 ? 255 : std::min(gfx_alpha_intensity, 255);
        if (mask)
            stamp_mask_on_plane(mask, r.sx, r.sy, d->out_alpha, r.x, r.y, r.width, r.height, value, nullptr,
                                0);
        else if (r.chunky && !r.alpha)
            draw_chunky_to_chunky(r.chunky, r.sx, r.sy, d->out_alpha, r.x, r.y, r.width, r.height,
                                  r.src_palette, nullptr, 8, r.pen, rgb_given ? 3 : 1, r.palette_mode,
                                  r.dither_mode, nullptr, nullptr);
        else if (r.alpha) {
            if (!rgb_given && gfx_alpha_intensity >= 0)
                blit_plane(r.alpha, r.sx, r.sy, d->out_alpha, r.x, r.y, r.width, r.height, 6, value);
            else {
                static const int modes[3] = {0, 1, 9};
                // A combo mode outside 0 to 2 falls back to the first entry, which keeps the table
                // index in range.
                const int m = draw_globals.combo_alpha_mode;
                blit_plane(r.alpha, r.sx, r.sy, d->out_alpha, r.x, r.y, r.width, r.height,
                           modes[m >= 0 && m <= 2 ? m : 0], 0);
            }
        } else if (plain)
            fill_plane_rect(d->out_alpha, r.x, r.y, r.width, r.height, value);
    }
    // palette pixels take the pens whether or not an alpha channel is drawn as well
    if (d->out_pens) {
        if (!r.src && !r.chunky)
            colour_to_pens(r, d->out_pens, d->out_palette, d->out_depth);
        else if (r.chunky && !r.src)
            draw_chunky_to_chunky(r.chunky, r.sx, r.sy, d->out_pens, r.x, r.y, r.width, r.height,
                                  r.src_palette, d->out_palette, d->out_depth, r.pen, 0, r.palette_mode,
                                  r.dither_mode, mask, nullptr);
        else
            remap(r, d->out_pens, d->out_palette, d->out_depth);
    }
}

// One colour through a 1-bit mask (text of a single colour): the runs of set bits of each row.
void fill_through_mask(qmBitmap *mask, int sx, int sy, qmBitmap *dst, int x, int y, int w, int h,
                       uint32_t colour) {
    uint8_t *bits = nullptr;
    int bpr = 0;
    void *token = lock_plane(mask, &bits, &bpr, 0);
    if (!token) return;
    qmBitmapLock l{};
    // The target is locked once for all runs where possible. If that fails, each run goes through
    // fill_bitmap_rect instead, which gets the bitmap rather than its pixels.
    const bool direct = lock_bitmap(dst, 0, &l);
    for (int j = 0; j < h; j++) {
        const uint8_t *row = bits + int64_t(sy + j) * bpr;
        auto set = [&](int i) { return row[(sx + i) >> 3] >> (7 - ((sx + i) & 7)) & 1; };
        // Adjacent set bits are joined so that each run costs one fill: the bits 01110110 give a
        // run of 3 at column 1 and a run of 2 at column 5.
        for (int i = 0; i < w;) {
            if (!set(i)) {
                i++;
                continue;
            }
            int end = i + 1;
            while (end < w && set(end))
                end++;
            if (direct)
                fill_pixels_rect(l.base, x + i, y + j, end - i, 1, colour, 255, l.pixels_per_row, l.pixfmt);
            else
                fill_bitmap_rect(dst, x + i, y + j, end - i, 1, colour);
            i = end;
        }
    }
    if (direct) unlock_bitmap(&l);
    unlock_plane(token);
}

// Step 8. screen: the display is the output and no target was chosen.
void draw_to_targets(const Req &r, displayarrayinfo *d, qmBitmap *rgb, qmBitmap *pens,
                     const uint32_t *palette, int depth, bool screen) {
    qmBitmap *mask = static_cast<qmBitmap *>(r.mask);
    const qmBGPic *pic = d ? d->bgpic : nullptr;
    // The branches go by what supplies the coverage. A request with both a mask and a source image
    // must be caught first, since the later branches do not apply the mask to such an image.
    if (mask && r.src) {
        if (rgb)
            blit_bitmap_masked(r.src, r.sx, r.sy, rgb, r.x, r.y, r.width, r.height, mask);
        else if (pens)
            remap(r, pens, palette, depth);
    } else if (r.chunky && !r.alpha && !r.src) {
        if (rgb) {
            int pen = r.pen;
            // The transparent pen is dropped so that every pixel reaches the RGB buffer. The
            // request keeps its pen, and step 9 uses it to record in the output's mask which
            // pixels are visible.
            if (d && d->out_mask && draw_globals.combo_alpha_mode == 0 && !(r.flags & DRAW_TARGETONLY))
                pen = -1;
            blit_chunky_to_bitmap(r.chunky, r.sx, r.sy, rgb, r.x, r.y, r.width, r.height, r.src_palette, pen,
                                  mask);
        } else if (pens) {
            draw_chunky_to_chunky(r.chunky, r.sx, r.sy, pens, r.x, r.y, r.width, r.height, r.src_palette,
                                  palette, depth, r.pen, 0, r.palette_mode, r.dither_mode, mask, nullptr);
        } else if (screen) {
            // In pen mode the pixels are already pens of the display's picture, so its palette
            // gives their colours; otherwise the source's own palette does.
            const uint32_t *pal = r.palette_mode == PALETTEMODE_PEN && pic ? pic->palette : r.src_palette;
            refresh_rect(nullptr, r.sx, r.sy, d, r.x, r.y, r.width, r.height, r.chunky, pal, 0);
        }
    } else if (r.src && !r.alpha && !mask) {
        if (pens)
            remap(r, pens, palette, depth);
        else if (rgb)
            blit_bitmap(r.src, r.sx, r.sy, rgb, r.x, r.y, r.width, r.height);
        else if (screen)
            refresh_rect(r.src, r.sx, r.sy, d, r.x, r.y, r.width, r.height, nullptr, nullptr, 0);
    } else if (r.alpha || !r.src) {
        // An image that gets this far has an alpha channel, as the other cases were taken above.
        // Without an image, pen is not an index but the colour to draw.
        const uint32_t colour = uint32_t(r.pen);
        if (pens) {
            // a caller that passes both targets gets the palette pixels served here
            if (!r.src && r.chunky)
                remap_chunky_to_chunky(r.chunky, r.src_palette, pens, r.sx, r.sy, r.x, r.y, r.width, r.height,
                                       palette, depth, r.pen);
            else if (r.src)
                remap(r, pens, palette, depth);
            else
                colour_to_pens(r, pens, palette, depth);
        } else if (rgb) {
            qmBitmap *out_alpha = d ? d->out_alpha : nullptr;
            if (out_alpha && !(r.flags & DRAW_TARGETONLY)) {
                const int m = draw_globals.combo_alpha_mode;
                // In mode 0 the colours are stored unblended, since step 9 writes the coverage to
                // the output's alpha channel. Blending here as well would apply it twice.
                if (m == 0 || !r.alpha) {
                    if (r.src)
                        blit_bitmap(r.src, r.sx, r.sy, rgb, r.x, r.y, r.width, r.height);
                    else
                        fill_bitmap_rect(rgb, r.x, r.y, r.width, r.height, colour);
                } else {
                    // Only mode 2 hands the output's existing alpha channel to the kernel; mode 1
                    // works from the source's alpha alone.
                    blit_alpha_kernel(r.src, r.sx, r.sy, rgb, r.x, r.y, r.width, r.height, r.alpha,
                                      m == 2 ? out_alpha : nullptr, m, colour);
                }
            } else if (!r.src) {
                if (r.alpha)
                    blit_pixels_to_bitmap(r.alpha, r.sx, r.sy, rgb, r.x, r.y, r.width, r.height, colour, 1,
                                          nullptr, 255, nullptr, 0, nullptr, nullptr, 0);
                else if (mask)
                    fill_through_mask(mask, r.sx, r.sy, rgb, r.x, r.y, r.width, r.height, colour);
                else
                    fill_bitmap_rect(rgb, r.x, r.y, r.width, r.height, colour);
            } else {
                blit_bitmap_alpha(r.src, r.sx, r.sy, rgb, r.x, r.y, r.width, r.height, r.alpha);
            }
        }
    }
}

// The request is taken by value, because the steps below rewrite its rectangle, mask and flags and
// the sprite route builds further requests from it.
void run(Req r) {
    // 1. defaults
    if (r.palette_mode == -1) r.palette_mode = draw_globals.palette_mode;
    // For these three settings -1 asks for the current global one, unlike pen, where -1 means that
    // no pen is transparent.
    if (r.draw_pen == -1) r.draw_pen = draw_globals.draw_pen;
    if (r.dither_mode == -1) r.dither_mode = gfx_dither_mode;

    // 2. display
    DisplayGuard guard;
    displayarrayinfo *d = current_display;
    if (!d) {
        // With no display open only a draw confined to given bitmaps can go on, and it borrows the
        // default display. That display's sprites have nothing to do with such a target, so their
        // step is turned off.
        if (!(r.dst || r.dst_chunky) || !(r.flags & DRAW_TARGETONLY) || !draw_globals.default_display) return;
        d = current_display = draw_globals.default_display;
        guard.installed = true;
        r.flags |= DRAW_NOSPRITES;
    }

    // the display's own buffers bound what is drawn into them, whatever size the caller took the display
    // for: a scaled display's window is larger than the picture its buffers hold
    if (!r.dst && !r.dst_chunky && d->out_kind == OUTPUT_DISPLAY)
        if (const qmBitmap *b = d->back_bitmap ? d->back_bitmap : d->back_pens) {
            // A caller that takes an 800 wide window for the size while the buffer is 640 wide is
            // clipped to 640.
            r.dst_width = std::min(r.dst_width, b->width);
            r.dst_height = std::min(r.dst_height, b->height);
        }

    // 3. clipping; only a request that the back end's double buffer transforms goes unclipped, since
    // every other road ends in kernels that check no bounds
    const bool transform = r.flags & DRAW_VIDEOTRANSFORM;
    // Both the request's flag and the display's own double buffer are needed; otherwise the
    // request takes the ordinary route.
    const bool hardware = (r.flags & DRAW_HWDOUBLEBUFFER) && d->hw_double_buffer;
    if (!clip_request(r, transform && hardware)) return;
    const bool given = r.dst || r.dst_chunky;
    qmBGPic *pic = d->bgpic;

    // 4. the double buffer of the back end takes the whole image set
    if (hardware) {
        // The mask argument has two meanings: with DRAW_VIDEOTRANSFORM it points at a transform,
        // not a bitmap. It must therefore be passed on in only one of the two roles.
        display_blit(r.src, r.sx, r.sy, d, r.x, r.y, r.width, r.height, 0, 0, 0,
                     transform ? nullptr : static_cast<qmBitmap *>(r.mask), r.alpha, r.chunky, r.src_palette,
                     r.pen, transform ? static_cast<const qmVideoTransform *>(r.mask) : nullptr);
        return;
    }
    if (transform) r.mask = nullptr; // nothing below transforms

    // 5. sprites stay on top: draw under them and compose them again
    if (!(r.flags & DRAW_NOSPRITES) && pic && display_services.bgpic_overlaps_sprite &&
        display_services.bgpic_overlaps_sprite(pic, r.x, r.y, r.width, r.height)) {
        auto compose = display_services.composite_region;
        // The inner draw goes to the display's own buffers, whatever target the caller chose. Its
        // flags are replaced outright, so the sprite step cannot run again, and its bounds become
        // the picture's shown size.
        Req n = r;
        n.flags = DRAW_NOSPRITES;
        n.dst_palette = pic->palette, n.dst_depth = pic->depth;
        n.dst_width = pic->shown_width, n.dst_height = pic->shown_height;
        const bool back = r.flags & DRAW_BACKBUFFER;
        // Without the back buffer flag the drawing happens inside the work buffer, so it sits
        // between two compose calls over the same rectangle. With the flag the back buffer is
        // changed first and one compose call then follows.
        if (!back) {
            if (compose) compose(r.L, d, r.x, r.y, r.width, r.height, 1);
            n.dst = d->work_bitmap, n.dst_chunky = d->work_pens;
        } else {
            n.dst = d->back_bitmap, n.dst_chunky = d->back_pens;
        }
        if (n.dst || n.dst_chunky) call(n);
        if (compose) compose(r.L, d, r.x, r.y, r.width, r.height, back ? 0 : 2);
        if (!(r.flags & DRAW_NOREFRESH)) {
            // This second request carries the finished rectangle from the work buffer to the
            // caller's target, or to the screen if none was given. Source and target positions are
            // equal.
            Req c = {};
            c.L = r.L;
            c.src = d->work_bitmap, c.sx = r.x, c.sy = r.y;
            c.dst = r.dst, c.dst_chunky = r.dst_chunky, c.dst_palette = r.dst_palette,
            c.dst_depth = r.dst_depth;
            c.x = r.x, c.y = r.y, c.width = r.width, c.height = r.height;
            c.src_width = pic->shown_width, c.src_height = pic->shown_height;
            c.dst_width = r.dst_width, c.dst_height = r.dst_height;
            // The clip region was already applied to the inner draw. Applying it again would hold
            // back parts of the composed rectangle.
            c.flags = DRAW_NOSPRITES | DRAW_NOCLIPREGION;
            c.chunky = d->work_pens, c.src_palette = pic->palette;
            // The work pens already belong to the picture's palette, so they are passed as pens,
            // and none is transparent because the composed pixels must replace what is there.
            c.pen = -1, c.palette_mode = PALETTEMODE_PEN, c.draw_pen = r.draw_pen,
            c.dither_mode = r.dither_mode;
            call(c);
        }
        return;
    }

    // 6. a shaped clip region: everything outside the shape becomes invisible
    ShapedSource shaped;
    // The holder is declared at this level so that its temporaries last through steps 8 and 9. If
    // the shape cannot be built nothing is drawn, rather than drawing without it.
    if (r.clip && r.clip->shape && !(r.flags & DRAW_NOCLIPREGION) && !shaped.build(r)) return;

    // 7. the targets
    qmBitmap *rgb = r.dst, *pens = r.dst_chunky;
    const uint32_t *palette = r.dst_palette;
    int depth = r.dst_depth;
    bool screen = false, refresh_back = false, composed = false, refresh_work_pens = false;
    if (!given) {
        if (d->out_kind != OUTPUT_DISPLAY) {
            // only the output planes
        } else if ((r.flags & DRAW_BACKALWAYS) || ((r.flags & DRAW_BACKBUFFER) && !d->layers_on)) {
            rgb = d->back_bitmap, pens = d->back_pens;
            palette = pic ? pic->palette : nullptr, depth = pic ? pic->depth : 0;
            refresh_back = !(r.flags & DRAW_NOREFRESH);
        } else if ((r.flags & DRAW_COMPOSE) && d->layers_on == 1) {
            if (display_services.composite_region)
                display_services.composite_region(r.L, d, r.x, r.y, r.width, r.height, 0);
            // The composite call stands in for the drawing, so steps 8 and 9 are skipped and step
            // 10 only has to show the work buffer.
            composed = true;
        } else {
            const uint32_t *pic_palette = pic ? pic->palette : nullptr;
            const bool direct =
                r.chunky && !r.src &&
                palette_is_direct(draw_globals.palette_mode, pic_palette, r.src_palette, r.pen);
            // Pens that cannot be shown as they are get drawn into the work pens first, and step
            // 10 refreshes from there. A source that is not chunky counts as not direct, so it
            // takes this road whenever work pens exist.
            if (d->work_pens && !direct) {
                pens = d->work_pens, palette = pic_palette, depth = pic ? pic->depth : 0;
                refresh_work_pens = true;
            } else {
                screen = true;
            }
        }
    }

    if (!composed) {
        // 8. draw
        draw_to_targets(r, d, rgb, pens, palette, depth, screen);
        // On an auto-scaled display step 10 refreshes from the work buffers, so what was drawn
        // into the back buffers is copied there first. Without the copy the screen would show the
        // old pixels.
        if (rgb == d->back_bitmap && pens == d->back_pens && (rgb || pens) && d->auto_scale &&
            !(r.flags & DRAW_TARGETONLY)) {
            if (rgb && d->work_bitmap)
                blit_bitmap(rgb, r.x, r.y, d->work_bitmap, r.x, r.y, r.width, r.height);
            if (pens && d->work_pens)
                blit_plane(pens, r.x, r.y, d->work_pens, r.x, r.y, r.width, r.height, 0, 0);
        }
        // 9. the output's planes
        if (!(r.flags & DRAW_TARGETONLY) && (d->out_mask || d->out_alpha || d->out_pens))
            update_output_planes(r, d, r.dst != nullptr);
    }

    // 10. the screen
    const uint32_t *pic_palette = pic ? pic->palette : nullptr;
    // The refresh reads from wherever the finished pixels are: the work buffers after composing or
    // auto-scaling, else the back buffers. A draw straight to the screen needs nothing here, as
    // step 8 already refreshed it.
    if (refresh_back || (composed && !(r.flags & DRAW_NOREFRESH))) {
        const bool work = composed || d->auto_scale;
        qmBitmap *b = work ? d->work_bitmap : d->back_bitmap;
        qmBitmap *p = work ? d->work_pens : d->back_pens;
        refresh_rect(b, r.x, r.y, d, r.x, r.y, r.width, r.height, p, pic_palette, 1);
    } else if (refresh_work_pens && !(r.flags & DRAW_NOREFRESH)) {
        refresh_rect(nullptr, r.x, r.y, d, r.x, r.y, r.width, r.height, d->work_pens, pic_palette, 1);
    }
    // 11. locks are released by each primitive, the temporaries with their holders
}

} // namespace

void draw_image(qmVmState *L, qmBitmap *src, int sx, int sy, qmBitmap *dst, qmBitmap *dst_chunky,
                const uint32_t *dst_palette, int dst_depth, int x, int y, int width, int height,
                int src_width, int src_height, int dst_width, int dst_height, int flags, void *mask,
                qmBitmap *alpha, qmBitmap *chunky, const uint32_t *src_palette, int pen, int palette_mode,
                int draw_pen, int dither_mode, const qmClipRegion *clip) {
    // The fields are filled by position, so this list, the member order of Req and the parameters
    // must change together. Neighbours of the same type would otherwise swap without a compile
    // error.
    run(Req{L,     src,    sx,          sy,        dst,          dst_chunky, dst_palette, dst_depth, x,
            y,     width,  height,      src_width, src_height,   dst_width,  dst_height,  flags,     mask,
            alpha, chunky, src_palette, pen,       palette_mode, draw_pen,   dither_mode, clip});
}

// This short cut skips run() and its clipping. It returns false before touching a pixel when the
// rectangle would need cutting, so the caller can still take the general route.
bool draw_image_alpha_direct(qmBitmap *src, qmBitmap *alpha, int sx, int sy, qmBitmap *under, qmBitmap *dst,
                             int x, int y, int width, int height, int src_width, int src_height,
                             int dst_width, int dst_height) {
    // without a display to draw for, draw_image draws nothing
    if (!src || !alpha || !dst || (!current_display && !draw_globals.default_display)) return false;
    // only a rectangle that clipping leaves as it is
    if (width <= 0 || height <= 0 || sx < 0 || sy < 0 || x < 0 || y < 0 || int64_t(sx) + width > src_width ||
        int64_t(sy) + height > src_height || int64_t(x) + width > dst_width ||
        int64_t(y) + height > dst_height)
        return false;
    blit_bitmap_alpha_over(src, sx, sy, under, dst, x, y, width, height, alpha);
    return true;
}

// Resetting the size along with the pointer matters: a later shaped draw then sees a buffer of 0
// bytes and allocates afresh instead of using the freed one.
void draw_image_shutdown() {
    qmos_free(scratch);
    scratch = nullptr;
    scratch_size = 0;
}

// Decides whether source pens can be shown without conversion. In remap mode both palettes must be
// present and agree in all 256 entries; in pen mode it is enough that no pen is transparent. Any
// other mode always counts as direct.
bool palette_is_direct(int palette_mode, const uint32_t *a, const uint32_t *b, int transparent_pen) {
    if (palette_mode == PALETTEMODE_REMAP) return a && b && std::memcmp(a, b, 256 * sizeof(uint32_t)) == 0;
    if (palette_mode == PALETTEMODE_PEN) return transparent_pen == -1;
    return true;
}

void make_transform(double m[4], int target_width, int target_height, int src_width, int src_height,
                    double scale_x, double scale_y, double angle) {
    // A target size of 0 means the source size. A target that differs from the source overrides
    // both given scales, even when only one side differs: 320 from a 640 wide source gives 0.5. An
    // empty source keeps the given scales, which avoids dividing by zero.
    if (target_width == 0) target_width = src_width;
    if (target_height == 0) target_height = src_height;
    if ((target_width != src_width || target_height != src_height) && src_width != 0 && src_height != 0) {
        scale_x = double(target_width) / src_width;
        scale_y = double(target_height) / src_height;
    }
    m[0] = scale_x, m[1] = 0, m[2] = 0, m[3] = scale_y;
    if (angle != 0) {
        // the angle brought into 0..360 first, so that equivalent angles (-270 and 90) give one matrix
        // to the last bit, and so the same placement wherever its residues decide a pixel
        double turn = std::fmod(angle, 360);
        // fmod keeps the sign of its argument, so -270 is still negative here and becomes 90.
        if (turn < 0) turn += 360;
        // The angle is reversed and turned into radians. For scale 1 and 90 degrees the matrix is
        // about 0, -1, 1, 0, which takes a point one pixel right of the anchor to one pixel above
        // it.
        const double a = (360 - turn) * 0.017453292519943295;
        m[0] = scale_x * std::cos(a);
        m[1] = scale_x * std::sin(a);
        m[2] = -scale_y * std::sin(a);
        m[3] = scale_y * std::cos(a);
    }
}

void transformed_bounds(int x, int y, int width, int height, double anchor_x, double anchor_y,
                        const double m[4], int *out_x, int *out_y, int *out_width, int *out_height) {
    // The anchor is a fraction of the size, and the corners are taken relative to it because the
    // matrix turns about that point. Corners are pixel positions, hence width - 1 here and the + 1
    // at the end. For 100 pixels with anchor 0.5 they run from -50 to 49; the identity matrix maps
    // them to 0 to 99, so the width is 100 again.
    const double ax = width * anchor_x, ay = height * anchor_y;
    const double cx[4] = {-ax, width - 1 - ax, -ax, width - 1 - ax};
    const double cy[4] = {-ay, -ay, height - 1 - ay, height - 1 - ay};
    double min_x = 100000, max_x = -100000, min_y = 100000, max_y = -100000;
    for (int i = 0; i < 4; i++) {
        const double px = m[0] * cx[i] + m[2] * cy[i] + ax, py = m[1] * cx[i] + m[3] * cy[i] + ay;
        min_x = std::min(min_x, px), max_x = std::max(max_x, px);
        min_y = std::min(min_y, py), max_y = std::max(max_y, py);
    }
    // a huge scale (or a NaN) lands far outside every bitmap: the results stay within 2^28 of 0, so that
    // sums of them cannot overflow
    auto to_int = [](double v) {
        return v == v ? int(std::clamp(std::trunc(v), -268435456.0, 268435456.0)) : 0;
    };
    // Each result is optional, so a caller can pass null for what it does not need. Fractions are
    // cut towards zero, so -4.5 becomes -4.
    if (out_x) *out_x = to_int(x + min_x);
    if (out_y) *out_y = to_int(y + min_y);
    if (out_width) *out_width = to_int(max_x - min_x + 1);
    if (out_height) *out_height = to_int(max_y - min_y + 1);
}
