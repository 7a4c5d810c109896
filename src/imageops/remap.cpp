// The entry points around the quantizer: remapping a rectangle of any pixel format into palette pens
// (transparent colour, level and draw colour decoded from the flags, the wanted transparent pen moved
// into place afterwards), reducing an image set or a raw buffer to a palette image, and expanding
// palette pixels back into an RGB image set.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/errcodes.h"
#include "gfx/blend.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "imageops/imageops.h"
#include "imageops/imageops_internal.h"
#include "os/qmos.h"

using namespace imageops;

// Funnels quantizing requests through remap_to_palette, which packs its arguments into one
// qmQuantJob, runs quantize_pixels on it and then fixes up pens and palette. The bitmap and
// raw-buffer paths first lock or split their source, choose a format and row length, and work on a
// local copy of the palette. Results travel back through the job, whose palette and count pointers
// refer to the caller's own storage. The gfx library reaches the two service functions through
// hooks that imageops_install must set first. The value here is the alpha threshold used when a
// caller passes one outside 0 to 255.
int gfx_transparent_threshold = 128;

namespace {

// Exchanges two pens in one pass over the rectangle. The else matters: without it a pixel just
// turned from a into b would be turned straight back. Only indices change, so the caller must move
// the palette entries to match.
void swap_pens(uint8_t *dst, int dx, int dy, int w, int h, int bpr, int a, int b) {
    for (int y = 0; y < h; y++) {
        uint8_t *t = dst + int64_t(dy + y) * bpr + dx;
        for (int x = 0; x < w; x++)
            if (t[x] == a)
                t[x] = uint8_t(b);
            else if (t[x] == b)
                t[x] = uint8_t(a);
    }
}

// The range test comes first so that pixfmt_bytes is asked only about formats from 0 to
// PIXFMT_LUT8.
bool format_fits(int format, int bpp) {
    return format >= 0 && format <= PIXFMT_LUT8 && pixfmt_bytes(format) == bpp;
}

} // namespace

// Returns 1 when the quantizer finished, 0 when it did not, and an error code for bad arguments or
// a failed lock. The pixel pointers must stay valid throughout, and palette needs room for 256
// entries, because REMAP_KEEP_PALETTE copies that many whatever the count.
int remap_to_palette(const void *src, const uint32_t *src_palette, int src_transparent_pen, int src_format,
                     int src_bytes_per_pixel, int sx, int sy, uint8_t *dst, int dx, int dy, int width,
                     int height, int src_ppr, int dst_bpr, uint32_t *palette, int wanted_pen, qmBitmap *mask,
                     qmBitmap *alpha, int *count, int colour_argument, int flags, int *transparent_pen_out,
                     int alpha_threshold) {
    if (!src || !dst || !palette || !count || *count < 1 || *count > 256 || wanted_pen < -1 ||
        wanted_pen > 255 || src_transparent_pen < -1 || src_transparent_pen > 255 ||
        !format_fits(src_format, src_bytes_per_pixel) ||
        (src_bytes_per_pixel == 1 && !src_palette && !(flags & REMAP_DRAW_COLOUR)))
        return ERR_WRONGUSAGE;
    // An empty rectangle counts as success and leaves pixels, palette and count untouched.
    if (width <= 0 || height <= 0) {
        if (transparent_pen_out) *transparent_pen_out = -1;
        return 1;
    }
    // the planes are read at the source's positions
    if (sx < 0 || sy < 0 || dx < 0 || dy < 0 ||
        (mask && (int64_t(sx) + width > mask->width || int64_t(sy) + height > mask->height)) ||
        (alpha && (int64_t(sx) + width > alpha->width || int64_t(sy) + height > alpha->height)))
        return ERR_WRONGUSAGE;
    // The quantizer receives count by address and may change it, while the pen moves below need
    // the size the palette had on entry.
    const int n = *count;
    uint32_t kept[256];
    // Taken before any entry is swapped, so restoring it also undoes the swaps.
    if (flags & REMAP_KEEP_PALETTE) std::memcpy(kept, palette, sizeof kept);

    uint32_t tcol = 0xFFFFFFFFu;
    int level = -1, draw = -1;
    // colour_argument has three meanings. With both flags 0x80FF0000 gives level 128 and draw
    // colour 0xFF0000; with REMAP_LEVEL alone the whole value is the level; with REMAP_DRAW_COLOUR
    // alone the level becomes 255.
    if (flags & REMAP_LEVEL)
        level = flags & REMAP_DRAW_COLOUR ? int(uint32_t(colour_argument) >> 24) : colour_argument;
    if (flags & REMAP_DRAW_COLOUR) {
        draw = colour_argument & 0xFFFFFF;
        if (!(flags & REMAP_LEVEL)) level = 255;
    }
    // With neither flag the argument is the transparent colour, and -1 becomes 0xFFFFFFFF, which
    // is read below as no choice and replaced by colour 0.
    if (!(flags & (REMAP_LEVEL | REMAP_DRAW_COLOUR))) tcol = uint32_t(colour_argument);
    // -1 means no level and must survive; other values are limited, so 300 becomes 255 and -5
    // becomes 0.
    if (level != -1) level = std::clamp(level, 0, 255);

    qmQuantJob j = {};
    // drawing onto the target keeps its pens where the source is transparent: no pen is set aside
    const bool transparency = (src_transparent_pen >= 0 || mask || alpha) && !(flags & REMAP_DRAW_ONTO);
    // Saved before the swap below, after which this slot holds what was the last entry.
    const uint32_t g_before = wanted_pen >= 0 ? palette[wanted_pen] : 0;
    if (transparency) {
        // Masking to 24 bits keeps a real colour distinct from 0xFFFFFFFF, which tells the job
        // that there is no transparency.
        j.transparent_colour = tcol == 0xFFFFFFFFu ? 0 : tcol & 0xFFFFFF;
        // In a given palette the wanted entry is parked in the last slot while the quantizer runs.
        // With 16 colours and wanted pen 3, entries 3 and 15 change places, and the step after
        // quantizing moves them back.
        if ((flags & REMAP_PALETTE_GIVEN) && wanted_pen >= 0 && wanted_pen != n - 1) {
            std::swap(palette[wanted_pen], palette[n - 1]);
            j.pen_swapped = 1;
        }
    } else {
        j.transparent_colour = 0xFFFFFFFFu;
    }

    PlaneHold m, a;
    if (mask && !m.take(mask, 0)) return ERR_LOCKBMAP;
    if (alpha && !a.take(alpha, 0)) return ERR_LOCKBMAP;
    j.src = static_cast<const uint8_t *>(src), j.src_palette = src_palette;
    j.src_transparent_pen = src_transparent_pen, j.src_format = src_format;
    j.src_bytes_per_pixel = src_bytes_per_pixel, j.src_x = sx, j.src_y = sy, j.dst_x = dx, j.dst_y = dy;
    j.width = width, j.height = height, j.src_ppr = src_ppr, j.dst_bpr = dst_bpr, j.dst = dst;
    j.palette = palette, j.count = count;
    j.reserve_pen = (flags & REMAP_RESERVE_PEN) != 0, j.dither = (flags & REMAP_DITHER) != 0;
    j.palette_given = (flags & REMAP_PALETTE_GIVEN) != 0, j.draw_onto = (flags & REMAP_DRAW_ONTO) != 0;
    j.mask = m.base, j.mask_bpr = m.bpr, j.alpha = a.base, j.alpha_bpr = a.bpr;
    j.level = level, j.draw_colour = draw;
    // A negative value such as -1 selects the global default, while 0 is a valid threshold of its
    // own.
    j.alpha_threshold =
        alpha_threshold >= 0 && alpha_threshold <= 255 ? alpha_threshold : gfx_transparent_threshold;
    quantize_pixels(&j);

    int tp = j.done ? j.transparent_pen : -1;
    // For a given palette of 16 and wanted pen 3, pixels 15 and 3 are exchanged, slot 15 gets back
    // the entry parked in slot 3, and slot 3 gets its saved colour. For a palette made by the
    // quantizer, the pen it reported is exchanged instead and the wanted slot takes the
    // transparent colour.
    if (j.done && wanted_pen >= 0 && wanted_pen != n - 1 && tp >= 0) {
        const int given = (flags & REMAP_PALETTE_GIVEN) != 0;
        const int pa = given ? n - 1 : tp;
        swap_pens(dst, dx, dy, width, height, dst_bpr, pa, wanted_pen);
        palette[pa] = palette[wanted_pen];
        palette[wanted_pen] = given ? g_before : j.transparent_colour;
        tp = wanted_pen;
    }
    // No pixels are renumbered after a failed run, so the parked entry simply returns to its slot.
    if (!j.done && j.pen_swapped) std::swap(palette[wanted_pen], palette[n - 1]);
    if (flags & REMAP_KEEP_PALETTE) std::memcpy(palette, kept, sizeof kept);
    if (transparent_pen_out) *transparent_pen_out = tp;
    return j.done;
}

// Uses the first source present, in the order raw, pens, bitmap, and returns 0 on success. With
// out_pens the caller owns the new pen bitmap and the palette copy, released with free_chunky and
// qmos_free; without it, a bitmap source is overwritten with its reduced colours.
int quantize_to_palette_bitmap(const qmQuantizeRequest *q) {
    if (!q || (q->raw && q->raw_depth != 8 && q->raw_depth != 32) || q->count < 1 || q->count > 256 ||
        q->wanted_pen < -1 || q->wanted_pen > 255 || q->src_transparent_pen < -1 ||
        q->src_transparent_pen > 255 || !image_size_ok(q->width, q->height) ||
        (!q->raw && !q->pens && !q->bitmap))
        return ERR_WRONGUSAGE;
    const int W = q->width, H = q->height;
    // Working on a copy leaves the request's palette unchanged. A supplied palette must have 256
    // readable entries even when count is smaller.
    uint32_t work[256] = {};
    if (q->palette) std::memcpy(work, q->palette, sizeof work);
    qmBitmap *pens = alloc_chunky(W, H, 0);
    if (!pens) return ERR_ALLOCCHUNKY;
    qmBitmap *made_alpha = nullptr;
    // Captures the pointers by reference, so setting one to null after freeing it or handing it
    // over keeps a later failure from releasing it twice.
    auto fail = [&](int rc) {
        if (pens) free_chunky(pens);
        if (made_alpha) free_alpha(made_alpha);
        return rc;
    };
    const void *src = nullptr;
    int format = PIXFMT_ARGB32, bpp = 4, ppr = W;
    qmBitmap *alpha = q->alpha;
    PlaneHold src_pens;
    Locked rgb;
    // The alpha bytes of 32-bit raw pixels are split into a temporary plane, which takes the place
    // of any alpha in the request. Its hold is confined to this branch because remap_to_palette
    // takes the plane again.
    if (q->raw && q->raw_depth == 32) {
        made_alpha = alloc_alpha(W, H, 0, nullptr, 0);
        if (!made_alpha) return fail(ERR_ALLOCALPHA);
        PlaneHold a;
        if (!a.take(made_alpha, 1)) return fail(ERR_LOCKBMAP);
        argb_alpha_to_plane(static_cast<const uint32_t *>(q->raw), W, H, W, a.base, a.bpr);
        src = q->raw, alpha = made_alpha;
    } else if (q->raw) {
        src = q->raw, format = PIXFMT_LUT8, bpp = 1;
    } else if (q->pens) {
        if (!src_pens.take(q->pens, 0)) return fail(ERR_LOCKBMAP);
        if (q->pens->width < W || q->pens->height < H) return fail(ERR_WRONGUSAGE);
        src = src_pens.base, format = PIXFMT_LUT8, bpp = 1, ppr = src_pens.bpr;
    } else {
        // A write lock is needed only when the result goes back into this same bitmap.
        if (!rgb.take(q->bitmap, nullptr, q->out_pens ? LOCK_READONLY : 0)) return fail(ERR_LOCKBMAP);
        if (rgb.l->width < W || rgb.l->height < H) return fail(ERR_WRONGUSAGE);
        src = rgb.l->base, format = rgb.l->pixfmt, bpp = rgb.l->bytes_per_pixel, ppr = rgb.l->pixels_per_row;
    }
    int flags = 0;
    if (q->dither) flags |= REMAP_DITHER;
    if (q->reserve_pen) flags |= REMAP_RESERVE_PEN;
    if (q->palette) flags |= REMAP_PALETTE_GIVEN;
    if (q->keep_palette) flags |= REMAP_KEEP_PALETTE;
    int count = q->count, tp = -1;
    int rc;
    {
        // The block ends the write hold before the pens are locked for reading, handed over or
        // freed.
        PlaneHold target;
        if (!target.take(pens, 1)) return fail(ERR_LOCKBMAP);
        rc =
            remap_to_palette(src, bpp == 1 ? q->src_palette : nullptr, bpp == 1 ? q->src_transparent_pen : -1,
                             format, bpp, 0, 0, target.base, 0, 0, W, H, ppr, target.bpr, work, q->wanted_pen,
                             q->mask, alpha, &count, q->transparent_colour, flags, &tp, q->alpha_threshold);
    }
    // the quantizer running out of memory leaves nothing worth returning
    if (rc == 0) return fail(ERR_MEM);
    if (rc != 1) return fail(rc);
    if (made_alpha) free_alpha(made_alpha), made_alpha = nullptr;
    // The palette copy is allocated before either output is set, so running out of memory leaves
    // both untouched. 1024 bytes are 256 entries of four.
    if (q->out_pens) {
        if (q->out_palette) {
            auto *copy = static_cast<uint32_t *>(qmos_alloc(1024, 0));
            if (!copy) return fail(ERR_MEM);
            std::memcpy(copy, work, 1024);
            *q->out_palette = copy;
        }
        *q->out_pens = pens;
        pens = nullptr;
    } else if (rgb.l) {
        // Converting the 256 entries once reduces the work per pixel to a lookup.
        uint32_t px[256];
        for (int i = 0; i < 256; i++)
            px[i] = rgb_to_pixel(work[i], format, 0);
        PlaneHold target;
        if (!target.take(pens, 0)) return fail(ERR_LOCKBMAP);
        for (int y = 0; y < H; y++) {
            const uint8_t *p = target.base + int64_t(y) * target.bpr;
            // ppr counts pixels, so the byte offset needs bpp as well: with 100 pixels per row and
            // 3 bytes each, row 2 starts at byte 600.
            uint8_t *d = static_cast<uint8_t *>(rgb.l->base) + int64_t(y) * ppr * bpp;
            for (int x = 0; x < W; x++, d += bpp) {
                const uint32_t v = px[p[x]];
                if (bpp == 2) {
                    const uint16_t w = uint16_t(v);
                    std::memcpy(d, &w, 2);
                } else if (bpp == 3) {
                    // Three-byte pixels are stored high byte first, so 0x112233 becomes 11 22 33.
                    d[0] = uint8_t(v >> 16), d[1] = uint8_t(v >> 8), d[2] = uint8_t(v);
                } else if (bpp == 4) {
                    std::memcpy(d, &v, 4);
                }
            }
        }
    }
    if (pens) free_chunky(pens);
    if (q->out_transparent_pen) *q->out_transparent_pen = tp;
    return 0;
}

// A transparent pen of -1 means opaque and yields only the bitmap. Otherwise mask_flag chooses
// between a mask and an alpha plane. Outputs are cleared first and set only on success, when the
// caller owns them.
int palette_to_image_set(qmBitmap *pens, int x, int y, int width, int height, int transparent_pen,
                         int mask_flag, const uint32_t *palette, qmBitmap **out_bitmap, qmBitmap **out_mask,
                         qmBitmap **out_alpha) {
    if (out_bitmap) *out_bitmap = nullptr;
    if (out_mask) *out_mask = nullptr;
    if (out_alpha) *out_alpha = nullptr;
    if (!pens || !palette || !out_bitmap || x < 0 || y < 0 || !image_size_ok(width, height) ||
        int64_t(x) + width > pens->width || int64_t(y) + height > pens->height)
        return ERR_WRONGUSAGE;
    qmBitmap *bm = alloc_bitmap(width, height, 0, nullptr), *m = nullptr, *a = nullptr;
    if (!bm) return ERR_BITMAP;
    auto fail = [&](int rc) {
        free_image_parts(&bm, &m, &a, nullptr, nullptr);
        return rc;
    };
    if (transparent_pen != -1) {
        if (mask_flag) {
            if (!(m = alloc_mask(bm, width, height, 1, nullptr, 0))) return fail(ERR_ALLOCMASK);
        } else if (!(a = alloc_alpha(width, height, 1, nullptr, 0))) {
            return fail(ERR_ALLOCALPHA);
        }
    }
    {
        PlaneHold src, mp, ap;
        Locked b;
        if (!src.take(pens, 0) || (m && !mp.take(m, 1)) || (a && !ap.take(a, 1)) || !b.take(bm, nullptr))
            return fail(ERR_LOCKBMAP);
        qmPaletteBlit pb = {};
        // The rectangle's corner is folded into the source pointer: x 5, y 2 and 64 bytes per row
        // start at byte 133.
        pb.src = src.base + int64_t(y) * src.bpr + x, pb.src_bpr = src.bpr;
        pb.dst = b.l->base, pb.dst_ppr = b.l->pixels_per_row, pb.width = width, pb.height = height;
        pb.transparent_pen = transparent_pen, pb.format = b.l->pixfmt, pb.palette = palette;
        pb.dst_mask = mp.base, pb.dst_alpha = ap.base, pb.mask_bpr = m ? mp.bpr : 0, pb.alpha_bpr = ap.bpr;
        if (b.l->bytes_per_pixel == 4)
            expand_palette_pixels32(&pb);
        else if (b.l->bytes_per_pixel == 2)
            expand_palette_pixels16(&pb);
    }
    *out_bitmap = bm;
    // The plane is made even if the caller gave nowhere to put it, and is then freed here.
    if (m) {
        if (out_mask)
            *out_mask = m;
        else
            free_mask(m);
    }
    if (a) {
        if (out_alpha)
            *out_alpha = a;
        else
            free_alpha(a);
    }
    return 0;
}

// Returns 0 both on success and for requests it does not handle; only lock and memory failures are
// reported.
int remap_service(const qmRemapRequest *r) {
    if (!r || !r->src || !r->dst || !r->dst_palette || r->width <= 0 || r->height <= 0) return 0;
    // a true-colour target has no pens to pick from
    if (r->dst_depth < 1 || r->dst_depth > 8) return 0;
    // Depth 4 gives 16 pens and depth 8 gives 256, so the copy always fits the work array.
    int count = 1 << r->dst_depth;
    uint32_t work[256] = {};
    std::memcpy(work, r->dst_palette, sizeof(uint32_t) * size_t(count));
    const int dither = r->dither_mode < 0 ? gfx_dither_mode : r->dither_mode;
    // The palette is fixed and the picture is drawn over existing pens, so no pen is set aside for
    // transparency.
    const int flags = REMAP_PALETTE_GIVEN | REMAP_DRAW_ONTO | (dither ? REMAP_DITHER : 0);
    PlaneHold dst, src_pens;
    Locked rgb;
    if (!dst.take(r->dst, 1)) return ERR_LOCKBMAP;
    const void *src;
    int format, bpp, ppr;
    if (is_chunky_bitmap(r->src)) {
        if (!r->src_palette) return 0;
        if (!src_pens.take(r->src, 0)) return ERR_LOCKBMAP;
        src = src_pens.base, format = PIXFMT_LUT8, bpp = 1, ppr = src_pens.bpr;
    } else {
        if (!rgb.take(r->src, nullptr, LOCK_READONLY)) return ERR_LOCKBMAP;
        src = rgb.l->base, format = rgb.l->pixfmt, bpp = rgb.l->bytes_per_pixel, ppr = rgb.l->pixels_per_row;
    }
    // An out-of-range pen is treated as none, since remap_to_palette would refuse 256 or more and
    // nothing would be drawn.
    const int tp = bpp == 1 && r->transparent_pen >= 0 && r->transparent_pen < 256 ? r->transparent_pen : -1;
    const int rc = remap_to_palette(src, bpp == 1 ? r->src_palette : nullptr, tp, format, bpp, r->sx, r->sy,
                                    dst.base, r->dx, r->dy, r->width, r->height, ppr, dst.bpr, work, -1,
                                    r->mask, r->alpha, &count, -1, flags, nullptr, -1);
    // Translates the 1-for-success convention: 1 becomes 0, 0 becomes ERR_MEM, and a usage error
    // is reported as 0.
    return rc == 1 ? 0 : rc == 0 ? ERR_MEM : rc == ERR_LOCKBMAP ? ERR_LOCKBMAP : 0;
}

// Works on raw pointers, so the caller must keep the pixels accessible. Unlike remap_service it
// passes the result on unchanged: 1 is success and 0 is a quantizer failure.
int blend_remap_service(const qmBlendRemap *r) {
    if (!r || !r->src || !r->dst || !r->dst_palette || r->pens < 1 || r->pens > 256) return ERR_WRONGUSAGE;
    // the target's palette is read for the pens already there; the remap keeps it as it was (0x20)
    uint32_t work[256] = {};
    std::memcpy(work, r->dst_palette, sizeof(uint32_t) * size_t(r->pens));
    int count = r->pens;
    const int tp = r->transparent_pen >= 0 && r->transparent_pen < 256 ? r->transparent_pen : -1;
    return remap_to_palette(r->src, r->src_palette, tp, r->src_format, r->src_bytes_per_pixel, r->sx, r->sy,
                            r->dst, r->dx, r->dy, r->width, r->height, r->src_ppr, r->dst_bpr, work, -1,
                            r->mask, r->alpha, &count, int(r->level_or_colour), r->flags, nullptr, -1);
}

void imageops_install() {
    gfx_remap_service = remap_service;
    gfx_blend_remap_service = blend_remap_service;
}

// Input rows are packed at width pixels. pens needs width times height bytes and palette needs 256
// entries, whatever the number of colours.
int quantize_pixels_host(const uint32_t *pixels, int width, int height, int colours, int dither,
                         uint8_t *pens, uint32_t *palette, int *transparent_pen) {
    if (transparent_pen) *transparent_pen = -1;
    if (!pixels || !pens || !palette) return ERR_WRONGUSAGE;
    qmBitmap *out = nullptr;
    uint32_t *pal = nullptr;
    int tp = -1;
    qmQuantizeRequest q = {};
    q.raw = pixels, q.raw_depth = 32, q.width = width, q.height = height, q.count = colours,
    q.dither = dither;
    // These need an explicit -1, because the zero left by initialisation would be a real pen,
    // colour or threshold.
    q.transparent_colour = -1, q.src_transparent_pen = -1, q.wanted_pen = -1, q.alpha_threshold = -1;
    q.out_pens = &out, q.out_palette = &pal, q.out_transparent_pen = &tp;
    if (int rc = quantize_to_palette_bitmap(&q)) return rc;
    int rc = ERR_LOCKBMAP;
    {
        PlaneHold p;
        if (p.take(out, 0)) {
            // Copied row by row because the bitmap's row length may differ from width, while the
            // output is packed.
            for (int y = 0; y < height; y++)
                std::memcpy(pens + int64_t(y) * width, p.base + int64_t(y) * p.bpr, size_t(width));
            std::memcpy(palette, pal, 1024);
            if (transparent_pen) *transparent_pen = tp;
            rc = 0;
        }
    }
    // Both results belong to this function once the call succeeds, so they are released even when
    // the lock failed.
    free_chunky(out);
    qmos_free(pal);
    return rc;
}
