// Blit and fill primitives between bitmap handles: the display adapter draws when its flags or
// operations word say it does, otherwise the pixels are locked and a kernel runs. Failed locks and
// pixel sizes other than 2 and 4 bytes draw nothing.
#include "gfx/blit.h"

#include <algorithm>
#include <cstring>

#include "gfx/adapter_call.h"
#include "gfx/blit_internal.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"

// Moves pixels, pens, masks and coverage between bitmap handles. A typical call rejects empty
// sizes, lets the adapter draw if it should, and otherwise locks the handles through scoped
// holders, fills a job record with bases, offsets and row lengths, and picks the kernel by the
// target's bytes per pixel. Drawing functions do not clip: rectangles must already lie inside
// their bitmaps, which clip_blit_rect and the two clipped wrappers arrange. Pens that need new
// colours go to the remap service. The adapter paths depend on the output state kept here, which
// tells whether a video bitmap is the one being shown.
qmGfxOutput gfx_output = {};
// Value written into alpha planes by the draw functions when no full intensity is forced; negative
// means 255.
int gfx_alpha_intensity = -1;
int gfx_dither_mode = 0;
// While this is null, remap_to_chunky draws nothing and answers 0.
gfx_remap_fn gfx_remap_service = nullptr;

using gfxb::PlaneLock;
using gfxb::RgbLock;

namespace gfxb {

// True only for the current output's own video bitmap, without double buffering, on an output of
// kind 28 or 30. Adapter calls then carry the output-plane flag.
bool output_plane(const qmBitmap *dst) {
    return dst && dst->video && dst == gfx_output.bitmap && !gfx_output.double_buffered &&
           (gfx_output.kind == 28 || gfx_output.kind == 30);
}
// The same test as output_plane, but with the combo setting in place of the kind; blit_bitmap then
// asks for an opaque copy.
bool output_combo(const qmBitmap *dst) {
    return dst && dst->video && dst == gfx_output.bitmap && !gfx_output.double_buffered && gfx_output.combo;
}

} // namespace gfxb

namespace {

uint32_t target_flag(const qmBitmap *dst) {
    return gfxa::video_target(dst) ? QM_BLT_DSTVIDEO : QM_BLT_DSTMEMORY;
}

// Passes the inner bitmaps, not the handles. src may be null, but dst is dereferenced and must not
// be.
void adapter_blt(qmBitmap *src, qmBitmap *dst, qmAdapterBlit *blk, uint32_t flags) {
    const qmPluginInfo *ad = gfx_display_adapter();
    gfxa::call<qmBltBitMapFunc>(ad ? ad->BltBitMap : nullptr, src ? src->inner : nullptr, dst->inner,
                                static_cast<const qmAdapterBlit *>(blk), flags, static_cast<void *>(nullptr));
}

// Starts from an all-zero record, so mask, alpha and palette stay null unless the caller sets them
// afterwards.
qmAdapterBlit block(int sx, int sy, int dx, int dy, int w, int h) {
    qmAdapterBlit b = {};
    b.srcx = sx, b.srcy = sy, b.dstx = dx, b.dsty = dy, b.width = w, b.height = h;
    return b;
}

} // namespace

// A video target always goes to the adapter, whatever its operations word says; a memory target
// does so only when bit 1 is set there. In memory both bitmaps must have the same pixel size, as
// nothing is converted.
void blit_bitmap(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h) {
    if (!src || !dst || w <= 0 || h <= 0) return;
    if (gfxa::video_target(dst) || (gfx_adapter_operations() & 0x01)) {
        qmAdapterBlit b = block(sx, sy, dx, dy, w, h);
        uint32_t flags = target_flag(dst);
        if (src->video) flags |= QM_BLT_SRCVIDEO;
        // A video source that has no transparency is copied as a solid block, and so is anything
        // drawn to a combo output.
        if ((src->video && !src->transparent) || gfxb::output_combo(dst)) flags |= QM_BLT_OPAQUE;
        if (gfxb::output_plane(dst)) flags |= QM_BLT_OUTPUTPLANE;
        adapter_blt(src, dst, &b, flags);
        return;
    }
    RgbLock s(src, LOCK_READONLY), d(dst, 0);
    if (!s.ok || !d.ok) return;
    qmRgbBlit b = {s.l.base, d.l.base, sx, sy, dx, dy, w, h, s.l.pixels_per_row, d.l.pixels_per_row};
    if (d.l.bytes_per_pixel == 4 && s.l.bytes_per_pixel == 4)
        copy_pixels32(&b);
    else if (d.l.bytes_per_pixel == 2 && s.l.bytes_per_pixel == 2)
        copy_pixels16(&b);
}

// The mask is addressed with the source's coordinates, sx and sy, not the target's.
void blit_bitmap_masked(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                        qmBitmap *mask) {
    if (!src || !dst || w <= 0 || h <= 0) return;
    if (gfxa::video_target(dst) || (gfx_adapter_operations() & 0x02)) {
        qmAdapterBlit b = block(sx, sy, dx, dy, w, h);
        b.mask = mask ? mask->inner : nullptr;
        adapter_blt(src, dst, &b, target_flag(dst) | (gfxb::output_plane(dst) ? QM_BLT_OUTPUTPLANE : 0));
        return;
    }
    // Without a mask this is a plain copy, which checks the adapter again for its own operation
    // bit.
    if (!mask) return blit_bitmap(src, sx, sy, dst, dx, dy, w, h);
    RgbLock s(src, LOCK_READONLY), d(dst, 0);
    PlaneLock m(mask, 0);
    if (!s.ok || !d.ok || !m.ok()) return;
    qmMaskBlit b = {s.l.base, d.l.base,           m.base, sx, sy, dx, dy, w, h, s.l.pixels_per_row,
                    m.bpr,    d.l.pixels_per_row, 0};
    if (d.l.bytes_per_pixel == 4 && s.l.bytes_per_pixel == 4)
        mask_copy_pixels32(&b);
    else if (d.l.bytes_per_pixel == 2 && s.l.bytes_per_pixel == 2)
        mask_copy_pixels16(&b);
}

// In memory this is mode 0 of the alpha kernels, with no target alpha and no colour; a null alpha
// then draws nothing.
void blit_bitmap_alpha(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                       qmBitmap *alpha) {
    if (!src || !dst || w <= 0 || h <= 0) return;
    if (gfxa::video_target(dst) || (gfx_adapter_operations() & 0x04)) {
        qmAdapterBlit b = block(sx, sy, dx, dy, w, h);
        b.alpha = alpha ? alpha->inner : nullptr;
        adapter_blt(src, dst, &b, target_flag(dst) | (gfxb::output_plane(dst) ? QM_BLT_OUTPUTPLANE : 0));
        return;
    }
    blit_alpha_kernel(src, sx, sy, dst, dx, dy, w, h, alpha, nullptr, 0, 0);
}

// Gives the result of copying under to the target and then blending src over it, but in one pass
// where it can. under is read at the target's position dx, dy, not at the source's.
void blit_bitmap_alpha_over(qmBitmap *src, int sx, int sy, qmBitmap *under, qmBitmap *dst, int dx, int dy,
                            int w, int h, qmBitmap *alpha) {
    // A target that is its own background needs no copy, so it is treated as having none.
    if (under == dst) under = nullptr;
    // where the adapter draws the copy or the blend itself, the two steps as they are
    const uint32_t adapter_ops = under ? 0x05 : 0x04;
    if (src && dst && alpha && w > 0 && h > 0 && !gfxa::video_target(dst) &&
        !(gfx_adapter_operations() & adapter_ops)) {
        // These locks end with the block. If one fails or a bitmap is not 4 bytes per pixel,
        // nothing has been drawn yet and the two-step way below starts afresh.
        RgbLock s(src, LOCK_READONLY), u(under, LOCK_READONLY);
        PlaneLock a(alpha, 0);
        RgbLock d(dst, 0);
        if (s.ok && (!under || u.ok) && a.ok() && d.ok && s.l.bytes_per_pixel == 4 &&
            d.l.bytes_per_pixel == 4 && (!under || u.l.bytes_per_pixel == 4)) {
            const qmAlphaBlit b = {s.l.base,   sx,
                                   sy,         sx,
                                   sy,         s.l.pixels_per_row,
                                   d.l.base,   dx,
                                   dy,         d.l.pixels_per_row,
                                   w,          h,
                                   a.base,     nullptr,
                                   a.bpr,      0,
                                   d.l.pixfmt, 0};
            // Without a separate background the target's own pixels are blended upon, which is
            // what the alpha blit does.
            alpha_blend_under_pixels32(&b, under ? u.l.base : d.l.base,
                                       under ? u.l.pixels_per_row : d.l.pixels_per_row);
            return;
        }
    }
    if (under) blit_bitmap(under, dx, dy, dst, dx, dy, w, h);
    blit_bitmap_alpha(src, sx, sy, dst, dx, dy, w, h, alpha);
}

// Works on pixels that are already locked or belong to the caller. sx, sy is passed twice because
// the source and its alpha are read from the same position; the colour is converted to the
// target's pixel format first.
void alpha_blit_pixels(const void *src, int sx, int sy, void *dst, int dx, int dy, int w, int h, int src_ppr,
                       int dst_ppr, const uint8_t *alpha, int alpha_bpr, uint8_t *dst_alpha,
                       int dst_alpha_bpr, int format, int bytes_per_pixel, int mode, uint32_t colour) {
    // mode indexes the kernel tables directly, so anything outside 0 to 2 must be stopped here.
    if (!dst || !alpha || w <= 0 || h <= 0 || mode < 0 || mode > 2) return;
    // Mode 2 is refused without a target alpha plane.
    if (mode == 2 && !dst_alpha) return;
    qmAlphaBlit b = {
        src,     sx, sy, sx,    sy,        src_ppr,   dst,           dx,     dy,
        dst_ppr, w,  h,  alpha, dst_alpha, alpha_bpr, dst_alpha_bpr, format, rgb_to_pixel(colour, format, 0)};
    if (bytes_per_pixel == 4)
        alpha_kernels32[mode](&b);
    else if (bytes_per_pixel == 2)
        alpha_kernels16[mode](&b);
}

// src and dst_alpha are optional, but one that is given must lock or nothing is drawn. Without src
// the kernel gets a null source and a row length of 0, since an unused lock stays zeroed.
void blit_alpha_kernel(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                       qmBitmap *alpha, qmBitmap *dst_alpha, int mode, uint32_t colour) {
    if (!dst || !alpha || w <= 0 || h <= 0) return;
    RgbLock s(src, LOCK_READONLY);
    PlaneLock a(alpha, 0), da(dst_alpha, 1);
    RgbLock d(dst, 0);
    if ((src && !s.ok) || !a.ok() || (dst_alpha && !da.ok()) || !d.ok) return;
    if (src && s.l.bytes_per_pixel != d.l.bytes_per_pixel) return;
    alpha_blit_pixels(src ? s.l.base : nullptr, sx, sy, d.l.base, dx, dy, w, h, s.l.pixels_per_row,
                      d.l.pixels_per_row, a.base, a.bpr, da.base, da.bpr, d.l.pixfmt, d.l.bytes_per_pixel,
                      mode, colour);
}

void blit_chunky_to_bitmap(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                           const uint32_t *palette, int transparent_pen, qmBitmap *mask) {
    if (!src || !dst || w <= 0 || h <= 0) return;
    if (dst->kind == BMKIND_CHUNKY) return blit_plane(src, sx, sy, dst, dx, dy, w, h, 10, 0);
    if (gfxa::video_target(dst) || (gfx_adapter_operations() & 0x40)) {
        // An adapter without this capability draws nothing here; there is no fallback to locking
        // the pixels.
        if (!(gfxa::flags() & DISPADAPTER_CHUNKYBLIT)) return;
        qmAdapterBlit b = block(sx, sy, dx, dy, w, h);
        b.mask = mask ? mask->inner : nullptr;
        b.palette = palette;
        b.transparentpen = transparent_pen;
        adapter_blt(src, dst, &b, QM_BLT_PALETTE | target_flag(dst));
        return;
    }
    if (!palette) return;
    RgbLock d(dst, 0);
    PlaneLock s(src, 0), m(mask, 0);
    if (!d.ok || !s.ok() || (mask && !m.ok())) return;
    qmPaletteBlit b = {};
    // Both pixel pointers already stand on the first pixel, so the kernel gets no x or y for them.
    b.src = s.base + int64_t(sy) * s.bpr + sx;
    // Row lengths of RGB bitmaps count pixels, so the scaling to bytes comes last: dy 2, 640 per
    // row, dx 5 and 4 bytes per pixel give (1280 + 5) * 4 = 5140.
    b.dst = static_cast<uint8_t *>(d.l.base) + (int64_t(dy) * d.l.pixels_per_row + dx) * d.l.bytes_per_pixel;
    b.width = w, b.height = h, b.dst_ppr = d.l.pixels_per_row, b.src_bpr = s.bpr;
    b.transparent_pen = transparent_pen, b.format = d.l.pixfmt, b.palette = palette;
    // The mask pointer moves by whole rows only. Its column goes in mask_x, as a column is a bit
    // within a byte: sx 10 is the third bit of byte 1.
    if (mask) b.src_mask = m.base + int64_t(sy) * m.bpr, b.mask_x = sx, b.mask_bpr = m.bpr;
    if (d.l.bytes_per_pixel == 4)
        expand_palette_pixels32(&b);
    else if (d.l.bytes_per_pixel == 2)
        expand_palette_pixels16(&b);
}

// Takes plane handles only, because lock_plane answers null for an RGB handle. Mode and value are
// handed to the byte kernel; mode 0 is the plain copy used in this code.
void blit_plane(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h, int mode,
                int value) {
    if (!src || !dst || w <= 0 || h <= 0) return;
    PlaneLock s(src, 0), d(dst, 1);
    if (!s.ok() || !d.ok()) return;
    blit_bytes(s.base, sx, sy, d.base, dx, dy, w, h, mode, value, s.bpr, d.bpr);
}

// Does no checks: callers supply valid, locked memory and a non-empty size.
void blit_bytes(const uint8_t *src, int sx, int sy, uint8_t *dst, int dx, int dy, int w, int h, int mode,
                int value, int src_bpr, int dst_bpr) {
    qmPlaneBlit b = {src, sx, sy, dst, dx, dy, w, h, src_bpr, dst_bpr, mode, value, nullptr, 0};
    byte_blit_kernel(&b);
}

// src decides for both sides: when it is set the RGB pair is copied, otherwise the plane pair, so
// the caller must fill matching slots.
void blit_rect_copy(qmBitmap *src, qmBitmap *src_plane, int sx, int sy, qmBitmap *dst, qmBitmap *dst_plane,
                    int dx, int dy, int w, int h) {
    if (src)
        blit_bitmap(src, sx, sy, dst, dx, dy, w, h);
    else
        blit_plane(src_plane, sx, sy, dst_plane, dx, dy, w, h, 0, 0);
}

void mask_to_plane(qmBitmap *mask, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h, int value) {
    if (!mask || !dst || w <= 0 || h <= 0) return;
    PlaneLock m(mask, 0), d(dst, 1);
    if (!m.ok() || !d.ok()) return;
    for (int y = 0; y < h; y++) {
        const uint8_t *mr = m.base + int64_t(sy + y) * m.bpr;
        uint8_t *dr = d.base + int64_t(dy + y) * d.bpr + dx;
        for (int x = 0; x < w; x++) {
            const int c = sx + x;
            // Mask bits run from the top of each byte: column 10 lies in byte 1 and is shifted
            // down by 5. A clear bit writes 0, so the whole target rectangle is overwritten.
            dr[x] = ((mr[c >> 3] >> (7 - (c & 7))) & 1) ? uint8_t(value) : 0;
        }
    }
}

void plane_to_mask(qmBitmap *src, int sx, int sy, qmBitmap *mask, int dx, int dy, int w, int h, int mode,
                   int invert, int key) {
    if (!src || !mask || w <= 0 || h <= 0) return;
    PlaneLock s(src, 0), m(mask, 1);
    if (!s.ok() || !m.ok()) return;
    qmPlaneToMask b = {sx, sy, dx, dy, w, h, invert, key};
    plane_to_mask_kernel(s.base, m.base, s.bpr, m.bpr, mode, &b);
}

// raw mask bytes take precedence over the handle, which is then not locked at all; they must use
// the same bit order and stay valid during the call.
void stamp_mask_on_plane(qmBitmap *mask, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                         int value, const uint8_t *raw, int raw_bpr) {
    if (!dst || w <= 0 || h <= 0 || (!mask && !raw)) return;
    PlaneLock m(raw ? nullptr : mask, 0), d(dst, 1);
    if ((!raw && !m.ok()) || !d.ok()) return;
    qmPlaneStamp b = {raw ? raw : m.base, sx, sy, raw ? raw_bpr : m.bpr, d.base, dx, dy, d.bpr, w, h,
                      uint8_t(value)};
    mask_stamp_plane(&b);
}

// Combines one bit at a time, since source and target columns may sit at different bit positions
// within their bytes. raw replaces the mask handle when given.
void blit_mask(qmBitmap *mask, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h, int mode,
               const uint8_t *raw, int raw_bpr) {
    if (!dst || w <= 0 || h <= 0 || (!mask && !raw) || mode < MASKVISIBLE || mode > MASKOR) return;
    PlaneLock m(raw ? nullptr : mask, 0), d(dst, 1);
    if ((!raw && !m.ok()) || !d.ok()) return;
    const uint8_t *sbase = raw ? raw : m.base;
    const int sbpr = raw ? raw_bpr : m.bpr;
    for (int y = 0; y < h; y++) {
        const uint8_t *sr = sbase + int64_t(sy + y) * sbpr;
        uint8_t *dr = d.base + int64_t(dy + y) * d.bpr;
        for (int x = 0; x < w; x++) {
            const int sc = sx + x, dc = dx + x;
            const bool s = (sr[sc >> 3] >> (7 - (sc & 7))) & 1;
            const uint8_t bit = uint8_t(0x80 >> (dc & 7));
            uint8_t &t = dr[dc >> 3];
            switch (mode) {
            // Set source bits set the target and clear ones leave it alone, which is exactly what
            // OR does.
            case MASKVISIBLE:
            case MASKOR:
                if (s) t |= bit;
                break;
            case MASKINVISIBLE:
                if (s) t &= uint8_t(~bit);
                break;
            // The one mode that writes every target bit, whichever value the source bit has.
            case MASKVANILLACOPY: t = s ? (t | bit) : (t & uint8_t(~bit)); break;
            case MASKXOR:
                if (s) t ^= bit;
                break;
            case MASKAND:
                // A set source bit leaves the target as it was, so only clear ones need work.
                if (!s) t &= uint8_t(~bit);
                break;
            }
        }
    }
}

// Whole rows are scaled, whatever the width. rows is not checked against either plane, so it must
// fit both.
void scale_alpha_plane(qmBitmap *src, qmBitmap *dst, int rows, int factor) {
    if (!src || !dst || rows <= 0) return;
    PlaneLock s(src, 0), d(dst, 1);
    if (!s.ok() || !d.ok()) return;
    // the same offsets in both planes: the rows of the source's length
    if (d.bpr < s.bpr) return;
    scale_plane_bytes(s.base, d.base, factor, rows, s.bpr);
}

// The answer is the service's own; an empty or missing request gives 0, the same as having no
// service.
int remap_to_chunky(const qmRemapRequest *request) {
    if (gfx_remap_service && request && request->dst && request->width > 0 && request->height > 0)
        return gfx_remap_service(request);
    return 0;
}

void remap_chunky_to_chunky(qmBitmap *src, const uint32_t *src_palette, qmBitmap *dst, int sx, int sy, int dx,
                            int dy, int w, int h, const uint32_t *dst_palette, int dst_depth,
                            int transparent_pen) {
    qmRemapRequest r = {};
    r.src = src, r.src_palette = src_palette, r.sx = sx, r.sy = sy, r.dst = dst, r.dx = dx, r.dy = dy;
    r.width = w, r.height = h, r.transparent_pen = transparent_pen, r.dst_palette = dst_palette;
    // Option stays 0 from the zeroed record, and the service's answer is dropped, so callers
    // cannot see a failed remap.
    r.dst_depth = dst_depth, r.dither_mode = -1;
    remap_to_chunky(&r);
}

namespace {
// Forced or negative gives 255; a setting of 128 stays 128, and 300 is cut to 255.
int alpha_intensity(bool force) {
    return force || gfx_alpha_intensity < 0 ? 255 : std::min(gfx_alpha_intensity, 255);
}
} // namespace

// Bit 1 of flags writes the alpha intensity instead of pens, bit 2 forces that intensity to 255,
// and bit 4 sets the remapper's option. The mask is honoured afterwards: the drawing covers the
// whole rectangle, then the saved pixels are put back where the mask is clear.
void draw_chunky_to_chunky(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                           const uint32_t *src_palette, const uint32_t *dst_palette, int dst_depth,
                           int transparent_pen, int flags, int palette_mode, int dither_mode, qmBitmap *mask,
                           int *out_pen) {
    // Set before the early returns, so the caller gets a pen even when nothing is drawn.
    if (out_pen) *out_pen = transparent_pen;
    if (!src || !dst || w <= 0 || h <= 0) return;
    qmBitmap *saved = nullptr;
    if (mask) {
        saved = alloc_chunky(w, h, 0);
        if (!saved) return; // without the saved pixels the mask could not be honoured
        // Must come before any drawing, as this copy is the only source for the pixels put back
        // later. It starts at 0, 0 whatever dx and dy are.
        blit_plane(dst, dx, dy, saved, 0, 0, w, h, 0, 0);
    }
    if (flags & 1) {
        const int ai = alpha_intensity(flags & 2);
        if (transparent_pen < 0)
            fill_plane_rect(dst, dx, dy, w, h, ai);
        else
            blit_plane(src, sx, sy, dst, dx, dy, w, h, 11, (transparent_pen & 255) | ai << 8);
    } else {
        bool copy = palette_mode == PALETTEMODE_PEN;
        if (palette_mode == PALETTEMODE_REMAP)
            copy = src_palette && dst_palette && std::memcmp(src_palette, dst_palette, 1024) == 0;
        if (copy) {
            // A pen of 0 is a valid transparent pen; only negative means none, and then every pen
            // is copied.
            if (transparent_pen >= 0)
                blit_plane(src, sx, sy, dst, dx, dy, w, h, 10, transparent_pen & 255);
            else
                blit_plane(src, sx, sy, dst, dx, dy, w, h, 0, 0);
        } else if (palette_mode == PALETTEMODE_REMAP) {
            // A palette mode that is neither pen nor remap reaches no branch and leaves the target
            // unchanged.
            qmRemapRequest r = {};
            r.src = src, r.src_palette = src_palette, r.sx = sx, r.sy = sy, r.dst = dst, r.dx = dx, r.dy = dy;
            r.width = w, r.height = h, r.transparent_pen = transparent_pen, r.dst_palette = dst_palette;
            r.dst_depth = dst_depth, r.dither_mode = dither_mode, r.option = (flags & 4) ? 1 : 0;
            remap_to_chunky(&r);
        }
    }
    if (saved) {
        // The mask is read at the source's position, the saved copy from its own origin and the
        // target at dx, dy.
        PlaneLock m(mask, 0), t(saved, 0), d(dst, 1);
        if (m.ok() && t.ok() && d.ok()) {
            for (int y = 0; y < h; y++) {
                const uint8_t *mr = m.base + int64_t(sy + y) * m.bpr;
                const uint8_t *tr = t.base + int64_t(y) * t.bpr;
                uint8_t *dr = d.base + int64_t(dy + y) * d.bpr + dx;
                for (int x = 0; x < w; x++) {
                    const int c = sx + x;
                    if (!((mr[c >> 3] >> (7 - (c & 7))) & 1)) dr[x] = tr[x];
                }
            }
        }
    }
    if (saved) free_chunky(saved);
}

// A pen target gets the bitmap's colours through the remapper. Any other plane has no colours to
// hold, so the rectangle is filled with the alpha intensity and src is not read.
void draw_bitmap_to_plane(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                          const uint32_t *dst_palette, int dst_depth, int chunky, int force,
                          int dither_mode) {
    if (!dst || w <= 0 || h <= 0) return;
    if (chunky) {
        qmRemapRequest r = {};
        r.src = src, r.sx = sx, r.sy = sy, r.dst = dst, r.dx = dx, r.dy = dy, r.width = w, r.height = h;
        r.transparent_pen = -1, r.dst_palette = dst_palette, r.dst_depth = dst_depth,
        r.dither_mode = dither_mode;
        remap_to_chunky(&r);
    } else {
        fill_plane_rect(dst, dx, dy, w, h, alpha_intensity(force));
    }
}

// Draws one colour, or src when given, through a coverage plane. Coverage and src share the offset
// sx, sy.
void blit_pixels_to_bitmap(qmBitmap *coverage, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                           uint32_t colour, int mix_mode, qmBitmap *dst_alpha, int level,
                           const uint16_t *coverage16, int coverage16_wpr, qmBitmap *src, const uint8_t *raw,
                           int raw_bpr) {
    if (!dst || w <= 0 || h <= 0) return;
    if (dst->kind == BMKIND_CHUNKY) {
        // Pen targets accept only raw coverage; the low byte of colour is then the pen, and level
        // and mix mode are not used.
        if (!raw) return;
        PlaneLock d(dst, 1);
        if (d.ok()) blit_bytes(raw, sx, sy, d.base, dx, dy, w, h, 6, int(colour & 255), raw_bpr, d.bpr);
        return;
    }
    RgbLock d(dst, 0), s(src, LOCK_READONLY);
    PlaneLock c(raw ? nullptr : coverage, 0), a(dst_alpha, 1);
    if (!d.ok || (src && !s.ok) || (!raw && coverage && !c.ok()) || (dst_alpha && !a.ok())) return;
    const uint8_t *cov = raw ? raw : c.base;
    const int cov_bpr = raw ? raw_bpr : c.bpr;
    // Mode 3 takes its coverage from the 16-bit array, all other modes from the 8-bit plane; the
    // one that is needed must be there.
    if (mix_mode == 3 ? !coverage16 : !cov) return;
    // These two modes require the target's alpha plane, so they are refused without it.
    if ((mix_mode == 2 || mix_mode == 3) && !a.base) return;
    qmMixBlit b = {};
    b.src_x = sx, b.src_y = sy, b.dst = d.l.base, b.dst_x = dx, b.dst_y = dy, b.dst_ppr = d.l.pixels_per_row;
    b.width = w, b.height = h, b.coverage = cov, b.dst_alpha = a.base, b.coverage_bpr = cov_bpr;
    b.dst_alpha_bpr = a.bpr, b.format = d.l.pixfmt, b.colour = rgb_to_pixel(colour, d.l.pixfmt, 0);
    b.mode = mix_mode, b.level = level, b.coverage16 = coverage16, b.coverage16_wpr = coverage16_wpr;
    b.src = src ? s.l.base : nullptr, b.src_ppr = s.l.pixels_per_row;
    // Sizes must match because source pixels are not converted. All locks are released by their
    // holders on this return too.
    if (src && s.l.bytes_per_pixel != d.l.bytes_per_pixel) return;
    if (d.l.bytes_per_pixel == 4)
        mix_pixels32(&b);
    else if (d.l.bytes_per_pixel == 2)
        mix_pixels16(&b);
}

void fill_bitmap_rect(qmBitmap *dst, int x, int y, int w, int h, uint32_t colour) {
    if (!dst || w <= 0 || h <= 0) return;
    const bool video = gfxa::video_target(dst);
    if (video || (gfx_adapter_operations() & 0x08)) {
        uint32_t flags = video ? QM_DRAW_VIDEOBITMAP : QM_DRAW_ADAPTERBITMAP;
        if (gfxb::output_plane(dst)) flags |= QM_DRAW_OUTPUTPLANE;
        // The adapter gets a converted colour except on the output plane, where the caller's value
        // goes through unchanged.
        if (!(flags & QM_DRAW_OUTPUTPLANE)) colour = adapter_color(colour, 0);
        const qmPluginInfo *ad = gfx_display_adapter();
        gfxa::call<qmRectFillFunc>(ad->RectFill, dst->inner, x, y, w, h, colour, flags,
                                   static_cast<void *>(nullptr));
        return;
    }
    RgbLock d(dst, 0);
    // Level 255 makes the shared tint routine a plain fill.
    if (d.ok) fill_pixels_rect(d.l.base, x, y, w, h, colour, 255, d.l.pixels_per_row, d.l.pixfmt);
}

void fill_plane_rect(qmBitmap *dst, int x, int y, int w, int h, int value) {
    if (!dst || w <= 0 || h <= 0) return;
    PlaneLock d(dst, 1);
    if (d.ok()) fill_plane_kernel(d.base, x, y, w, h, d.bpr, uint8_t(value));
}

namespace {

// One row's bits [x, x + w) under the mode: the partial bytes at both ends through edge masks, the whole
// bytes between them at once (memset, or 64-bit words for XOR), as a bit-by-bit walk would leave them.
inline void mask_row_bits(uint8_t *row, int x, int w, int mode) {
    // Bits 3 to 12 (x 3, w 10) touch bytes 0 and 1: lead is 0x1F and tail 0xF8. w must be at least
    // 1, or last would fall before the row's bits.
    const int first = x >> 3, last = (x + w - 1) >> 3;
    uint8_t lead = uint8_t(0xFFu >> (x & 7));
    const uint8_t tail = uint8_t(0xFF00u >> (((x + w - 1) & 7) + 1));
    auto edge = [mode](uint8_t &b, uint8_t bits) {
        if (mode == MASKINVISIBLE)
            b &= uint8_t(~bits);
        else if (mode == MASKXOR)
            b ^= bits;
        else
            b |= bits;
    };
    // Within one byte both limits must apply together: bits 2 to 4 give 0x3F and 0xF8, so 0x38.
    // Two separate edges would touch bits outside the range, and XOR would flip the shared ones
    // twice.
    if (first == last) {
        edge(row[first], uint8_t(lead & tail));
        return;
    }
    edge(row[first], lead);
    edge(row[last], tail);
    uint8_t *p = row + first + 1;
    // Zero when the two edge bytes are neighbours; the loops and the memset are then skipped.
    size_t n = size_t(last - first - 1);
    if (mode != MASKXOR) {
        if (n) std::memset(p, mode == MASKINVISIBLE ? 0x00 : 0xFF, n);
        return;
    }
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        // memcpy is used because p need not be aligned for a 64-bit access.
        std::memcpy(&v, p, 8);
        v = ~v;
        std::memcpy(p, &v, 8);
    }
    for (; n; p++, n--)
        *p = uint8_t(~*p);
}

} // namespace

void fill_mask_rect(qmBitmap *mask, int x, int y, int w, int h, int mode) {
    // AND is refused, as the row routine has no case for it and would set the bits instead.
    if (!mask || w <= 0 || h <= 0 || mode < 0 || mode == MASKAND || mode > MASKOR) return;
    PlaneLock m(mask, 1);
    if (!m.ok()) return;
    for (int r = 0; r < h; r++)
        mask_row_bits(m.base + int64_t(y + r) * m.bpr, x, w, mode);
}

// The gradient record is passed by pointer to make_gradient along with the locked target; there is
// no adapter path here.
void fill_bitmap_gradient(qmBitmap *dst, int x, int y, int w, int h, const qmgradientinfo *gradient) {
    if (!dst || !gradient || w <= 0 || h <= 0) return;
    RgbLock d(dst, 0);
    if (!d.ok) return;
    qmGradientJob j = {d.l.base, d.l.bytes_per_pixel, d.l.pixfmt, x, y, w, h, d.l.pixels_per_row, gradient};
    make_gradient(&j);
}

// Shrinks a blit in place to what both sides can hold. An unclipped sx of -5 with dx -2, w 20, a
// 12-wide source and a 100-wide target ends as sx 0, dx 3, w 12. An empty result has w or h 0, so
// callers must test both.
void clip_blit_rect(const qmClipRect *region, int *sx, int *sy, int *dx, int *dy, int *w, int *h,
                    int src_width, int src_height, int dst_width, int dst_height, int use_region) {
    // 64-bit throughout: positions near the int limits must not wrap
    int64_t X = *sx, Y = *sy, DX = *dx, DY = *dy, W = *w, H = *h;
    int64_t left = 0, top = 0, right = dst_width, bottom = dst_height;
    // The region replaces the target's bounds rather than being cut to them, so it must itself lie
    // inside the target.
    if (region && use_region) {
        left = region->x, top = region->y;
        right = int64_t(region->x) + region->width, bottom = int64_t(region->y) + region->height;
    }
    if (X < 0) DX -= X, W += X, X = 0; // a source left of its bitmap: the target moves the same way
    if (Y < 0) DY -= Y, H += Y, Y = 0;
    // Cutting the left edge moves the source along: sx 4, dx -6, w 20 becomes sx 10, dx 0, w 14.
    if (DX < left) X += left - DX, W -= left - DX, DX = left;
    if (DY < top) Y += top - DY, H -= top - DY, DY = top;
    // Comes last because the room left on each side depends on the final X and DX. It may go
    // negative, which is turned into 0 on output.
    W = std::min({W, int64_t(src_width) - X, right - DX});
    H = std::min({H, int64_t(src_height) - Y, bottom - DY});
    auto narrow = [](int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    *sx = narrow(X), *sy = narrow(Y), *dx = narrow(DX), *dy = narrow(DY);
    *w = W <= 0 ? 0 : narrow(W), *h = H <= 0 ? 0 : narrow(H);
}

// The sizes come from the caller and are not read from the handles, so they must not exceed the
// real planes.
void blit_plane_clipped(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                        int src_width, int src_height, int dst_width, int dst_height, int mode, int value) {
    clip_blit_rect(nullptr, &sx, &sy, &dx, &dy, &w, &h, src_width, src_height, dst_width, dst_height, 0);
    if (w > 0 && h > 0) blit_plane(src, sx, sy, dst, dx, dy, w, h, mode, value);
}

// One clipped offset serves the coverage, the 16-bit coverage, raw and src alike, so src_width and
// src_height must fit whichever of them are given.
void blit_pixels_clipped(qmBitmap *coverage, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                         int src_width, int src_height, int dst_width, int dst_height, uint32_t colour,
                         int mix_mode, qmBitmap *dst_alpha, int level, const uint16_t *coverage16,
                         int coverage16_wpr, qmBitmap *src, const uint8_t *raw, int raw_bpr) {
    clip_blit_rect(nullptr, &sx, &sy, &dx, &dy, &w, &h, src_width, src_height, dst_width, dst_height, 0);
    if (w > 0 && h > 0)
        blit_pixels_to_bitmap(coverage, sx, sy, dst, dx, dy, w, h, colour, mix_mode, dst_alpha, level,
                              coverage16, coverage16_wpr, src, raw, raw_bpr);
}
