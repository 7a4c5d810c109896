// Image sets to ARGB and back: reading bitmaps, palette pixels, masks and alpha channels into
// 0xAARRGGBB buffers, and building bitmap, mask and alpha channel from such a buffer.
#include "media/image/image_export.h"

#include <cstring>

#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/bitmap_locks.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "os/qmos.h"
#include "plugins/host_hooks.h"

namespace {

using BitmapLock = gfxb::RgbLock;
using gfxb::PlaneLock;

// The byte count is worked out in 64 bits and narrowed to int only after image_size_ok has
// accepted the size: 100 x 50 pixels ask for 20,000 bytes. A refused size gives null just like a
// failed allocation, so callers test for one thing.
uint32_t *alloc_argb(int width, int height) {
    if (!image_size_ok(width, height)) return nullptr;
    return static_cast<uint32_t *>(qmos_alloc(int(int64_t(width) * height * 4), 0));
}

// The sums are made in 64 bits: with x near the largest int, x + width in 32 bits could wrap to a
// negative number and pass the test. A null bitmap counts as outside, which saves callers a
// separate check.
bool inside(const qmBitmap *bm, int x, int y, int width, int height) {
    return bm && x >= 0 && y >= 0 && int64_t(x) + width <= bm->width && int64_t(y) + height <= bm->height;
}

// The leftmost pixel of a byte is its highest bit: x = 10 reads byte 1 with 0x80 >> 2 = 0x20.
bool mask_bit(const uint8_t *row, int x) {
    return row[x >> 3] & (0x80 >> (x & 7));
}

} // namespace

uint32_t *bitmap_to_argb(qmBitmap *bitmap, int x, int y, int width, int height, int lock_flags) {
    if (!inside(bitmap, x, y, width, height)) return nullptr;
    uint32_t *out = alloc_argb(width, height);
    if (!out) return nullptr;
    BitmapLock lock(bitmap, lock_flags | LOCK_READONLY);
    if (!lock.ok) {
        qmos_free(out);
        return nullptr;
    }
    const int f = lock.l.pixfmt;
    // The range test relies on the format ids from PIXFMT_ARGB32 to PIXFMT_ABGR32 being
    // consecutive and all readable by argb_export_pixels; an id placed between them takes this
    // path too.
    if (f == PIXFMT_RGB16 || (f >= PIXFMT_ARGB32 && f <= PIXFMT_ABGR32)) {
        const qmRect4 r = {x, y, width, height};
        argb_export_pixels(lock.l.base, out, &r, lock.l.pixels_per_row, lock.l.bytes_per_pixel, f);
        // the export keeps a 32-bit format's alpha byte; a bitmap's own alpha byte means nothing here
        for (int64_t i = 0, n = int64_t(width) * height; i < n; i++)
            out[i] &= 0x00FFFFFF;
    } else {
        // The remaining formats cost one read_pixel call per pixel. The rectangle's offset goes
        // into the source position only, since the output starts at its own pixel 0.
        for (int r = 0; r < height; r++)
            for (int c = 0; c < width; c++)
                out[int64_t(r) * width + c] = read_pixel(&lock.l, x + c, y + r);
    }
    return out;
}

// When chunky is given, the pens are looked up in a table and bitmap, mask and alpha are ignored.
// Otherwise bitmap_to_argb supplies colours with alpha 0, and the mask and then the alpha channel
// fill in the top byte.
uint32_t *image_to_argb(qmBitmap *bitmap, int x, int y, int width, int height, qmBitmap *mask,
                        qmBitmap *alpha, qmBitmap *chunky, const uint32_t *palette, int pen,
                        int transparent_colour, int lock_flags) {
    const bool keyed = transparent_colour != -1;
    // The key is stored as a whole word, so its top byte becomes the pixel's alpha: 0xFF00FF is
    // written as 0x00FF00FF.
    const uint32_t key = uint32_t(transparent_colour);
    if (chunky) {
        if (!inside(chunky, x, y, width, height)) return nullptr;
        uint32_t table[256];
        // Transparency is settled once per pen instead of once per pixel. With pen 3 and key
        // 0xFF00FF, entry 3 becomes 0x00FF00FF and the others get alpha 255; without a key, entry
        // 3 keeps its colour with alpha 0. A pen of -1 matches no entry, so the picture is opaque.
        for (int i = 0; i < 256; i++) {
            const uint32_t c = palette ? palette[i] & 0x00FFFFFF : 0;
            table[i] = i == pen ? (keyed ? key : c) : c | 0xFF000000u;
        }
        PlaneLock pens(chunky, 0);
        if (!pens.ok()) return nullptr;
        uint32_t *out = alloc_argb(width, height);
        if (!out) return nullptr;
        for (int r = 0; r < height; r++) {
            const uint8_t *s = pens.base + int64_t(y + r) * pens.bpr + x;
            uint32_t *d = out + int64_t(r) * width;
            for (int c = 0; c < width; c++)
                d[c] = table[s[c]];
        }
        return out;
    }
    uint32_t *out = bitmap_to_argb(bitmap, x, y, width, height, lock_flags);
    if (!out) return nullptr;
    // With nothing to make a pixel invisible, all become opaque and the key is not used.
    if (!mask && !alpha) {
        for (int64_t i = 0, n = int64_t(width) * height; i < n; i++)
            out[i] |= 0xFF000000u;
        return out;
    }
    if (mask) {
        PlaneLock m(mask, 0);
        // The mask has to cover the same rectangle as the bitmap. From here on the buffer belongs
        // to this function, so each failure must free it.
        if (!m.ok() || !inside(mask, x, y, width, height)) {
            qmos_free(out);
            return nullptr;
        }
        for (int r = 0; r < height; r++) {
            const uint8_t *row = m.base + int64_t(y + r) * m.bpr;
            uint32_t *d = out + int64_t(r) * width;
            for (int c = 0; c < width; c++)
                d[c] = mask_bit(row, x + c) ? d[c] | 0xFF000000u : keyed ? key : d[c] & 0x00FFFFFF;
        }
    }
    // This runs after the mask, so with both planes the alpha channel's byte replaces the 255 or 0
    // that the mask bit gave.
    if (alpha) {
        PlaneLock a(alpha, 0);
        if (!a.ok() || !inside(alpha, x, y, width, height)) {
            qmos_free(out);
            return nullptr;
        }
        for (int r = 0; r < height; r++) {
            const uint8_t *s = a.base + int64_t(y + r) * a.bpr + x;
            uint32_t *d = out + int64_t(r) * width;
            for (int c = 0; c < width; c++)
                d[c] = s[c] == 0 && keyed ? key : (d[c] & 0x00FFFFFF) | uint32_t(s[c]) << 24;
        }
    }
    return out;
}

void install_image_export_hook() {
    host_image_to_argb_hook = image_to_argb;
}

uint32_t *bitmap_to_argb_alpha(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, int width, int height) {
    uint32_t *out = bitmap_to_argb(bitmap, 0, 0, width, height, 0);
    if (!out) return nullptr;
    const int64_t n = int64_t(width) * height;
    if (alpha || mask) {
        // One lock serves either plane, and the alpha channel wins when both are given. The loop
        // must make the same choice, because alpha rows hold a byte per pixel and mask rows a bit.
        PlaneLock p(alpha ? alpha : mask, 0);
        if (!p.ok() || !inside(alpha ? alpha : mask, 0, 0, width, height)) {
            qmos_free(out);
            return nullptr;
        }
        for (int r = 0; r < height; r++) {
            const uint8_t *row = p.base + int64_t(r) * p.bpr;
            uint32_t *d = out + int64_t(r) * width;
            for (int c = 0; c < width; c++) {
                const uint32_t a = alpha ? row[c] : mask_bit(row, c) ? 255 : 0;
                d[c] = (d[c] & 0x00FFFFFF) | a << 24;
            }
        }
    } else {
        for (int64_t i = 0; i < n; i++)
            out[i] |= 0xFF000000u;
    }
    return out;
}

int argb_to_bitmap_parts(const uint32_t *argb, int transparent_colour, int width, int height, int src_ppr,
                         void *display, int flags, qmBitmap **out_bitmap, qmBitmap **out_mask,
                         qmBitmap **out_alpha) {
    *out_bitmap = nullptr;
    // The outputs are cleared first and filled only after the last step has succeeded, so a
    // failure leaves the caller with null pointers.
    if (out_mask) *out_mask = nullptr;
    if (out_alpha) *out_alpha = nullptr;
    // video bitmaps of a display adapter are not made here: every picture becomes a memory bitmap
    qmBitmap *bm = image_size_ok(width, height) ? alloc_bitmap(width, height, 0, nullptr) : nullptr;
    if (!bm) return ERR_BITMAP;
    argb_to_bitmap_rect(argb, 0, 0, src_ppr * 4, bm, 0, 0, width, height);
    qmBitmap *mask = nullptr, *alpha = nullptr;
    int r = 0;
    if (transparent_colour != -1 && out_mask) {
        mask = alloc_mask(bm, width, height, 1, nullptr, 0);
        if (!mask) {
            r = ERR_ALLOCMASK;
        } else {
            // The lock goes out of scope with this block, before the clean-up below can free the
            // mask.
            PlaneLock m(mask, 1);
            if (!m.ok())
                r = ERR_LOCKBMAP;
            else
                colour_key_mask32(argb, m.base, width, height, m.bpr,
                                  uint32_t(transparent_colour) & 0x00FFFFFF, src_ppr, 0x00FFFFFF);
        }
    }
    // An earlier mask error skips this step. Flag 8 asks for the channel outright, flag 2 only
    // together with a display: flags 2 with a null display makes none.
    if (r == 0 && out_alpha &&
        ((flags & ARGB_PARTS_ALPHA) || ((flags & ARGB_PARTS_ALPHA_WITH_DISPLAY) && display))) {
        alpha = alloc_alpha(width, height, 0, nullptr, 0);
        if (!alpha) {
            r = ERR_ALLOCALPHA;
        } else {
            PlaneLock a(alpha, 1);
            if (!a.ok()) {
                r = ERR_LOCKBMAP;
            } else {
                for (int y = 0; y < height; y++) {
                    const uint32_t *s = argb + int64_t(y) * src_ppr;
                    uint8_t *d = a.base + int64_t(y) * a.bpr;
                    for (int x = 0; x < width; x++)
                        d[x] = uint8_t(s[x] >> 24);
                }
            }
        }
    }
    // Both error paths above meet here, while the three parts still belong to this function.
    if (r) {
        if (alpha) free_alpha(alpha);
        if (mask) free_mask(mask);
        free_bitmap(bm);
        return r;
    }
    *out_bitmap = bm;
    // The mask can be null on success too, when no transparent colour was given.
    if (out_mask) *out_mask = mask;
    if (out_alpha) *out_alpha = alpha;
    return 0;
}
