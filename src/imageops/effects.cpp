// Per-pixel effects on an image set in place: each locks what it needs (or uses the caller's lock),
// clamps its parameters and runs the 32-bit or 16-bit kernel by the bitmap's bytes per pixel; other
// pixel sizes are left as they are and still succeed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "engine/errcodes.h"
#include "gfx/fx_kernels.h"
#include "gfx/image_set.h"
#include "gfx/kernels.h"
#include "gfx/mix_kernels.h"
#include "imageops/imageops.h"
#include "imageops/imageops_internal.h"

using namespace imageops;

namespace {

int clamp_level(int v) {
    return std::clamp(v, 0, 255);
}

// The limits are counts of pixels, not levels, which is why they are 64 bits wide.
void run_levels(const qmBitmapLock *l, int w, int h, int64_t low, int64_t high) {
    qmLevelsJob j = {l->base, w, h, l->pixels_per_row, low, high, l->pixfmt, l->bytes_per_pixel};
    levels_stretch(&j);
}

void run_grey(const qmBitmapLock *l, int w, int h, int bw) {
    if (l->bytes_per_pixel == 4)
        grey_pixels32(static_cast<uint32_t *>(l->base), w, h, l->pixfmt, l->pixels_per_row, bw);
    else if (l->bytes_per_pixel == 2)
        grey_pixels16(static_cast<uint16_t *>(l->base), w, h, l->pixfmt, l->pixels_per_row, bw);
}

void run_invert(const qmBitmapLock *l, int w, int h) {
    if (l->bytes_per_pixel == 4)
        invert_pixels32(static_cast<uint32_t *>(l->base), w, h, l->pixels_per_row);
    else if (l->bytes_per_pixel == 2)
        invert_pixels16(static_cast<uint16_t *>(l->base), w, h, l->pixels_per_row);
}

using Kernel32 = void (*)(uint32_t *, int, int, int, int, int);
using Kernel16 = void (*)(uint16_t *, int, int, int, int, int);

// A kernel pair that takes one int (threshold or direction), by the pixel size; false for other sizes.
bool run_pair(const qmBitmapLock *l, int w, int h, Kernel32 k32, Kernel16 k16, int arg) {
    // The kernels take pixels per row before the format. The false answer lets sepia_bitmap skip
    // its later steps; other callers ignore it and still succeed.
    if (l->bytes_per_pixel == 4)
        k32(static_cast<uint32_t *>(l->base), w, h, l->pixels_per_row, l->pixfmt, arg);
    else if (l->bytes_per_pixel == 2)
        k16(static_cast<uint16_t *>(l->base), w, h, l->pixels_per_row, l->pixfmt, arg);
    else
        return false;
    return true;
}

void run_contrast(const qmBitmapLock *l, int w, int h, int direction) {
    run_pair(l, w, h, contrast_pixels32, contrast_pixels16, direction);
}

// The 2 % and 99 % pixel counts of sepia and charcoal.
void run_stretch(const qmBitmapLock *l, int w, int h) {
    // The product is made in double, since width times height can exceed an int. For 200 by 100
    // pixels the counts are 400 and 19800.
    const double n = double(h) * w;
    run_levels(l, w, h, int64_t(n * 0.02), int64_t(n * 0.99));
}

// A factor of modulate_bitmap as a percentage, held where an int keeps it.
int percentage(double f) {
    // The negated test also turns NaN into 0. The fraction of a percent is dropped, so 1.255
    // becomes 125.
    if (!(f > 0)) return 0;
    const double p = f * 100;
    return p >= 1e9 ? 1000000000 : int(p);
}

// Passes the caller's stop hook to a kernel and keeps the code it answered, which the kernel cannot
// return.
struct StopRelay {
    const qmKernelStop *outer;
    int code = 0;
    // The hook carries the address of this very object. A copy would still point at the original,
    // hence the deleted copying.
    qmKernelStop hook = {ask, this};
    explicit StopRelay(const qmKernelStop *s) : outer(s) {}
    StopRelay(const StopRelay &) = delete;
    StopRelay &operator=(const StopRelay &) = delete;
    // Without a caller's hook the kernel gets none either; ask reads outer without testing it.
    const qmKernelStop *get() const { return outer ? &hook : nullptr; }
    static int ask(void *data) {
        auto *r = static_cast<StopRelay *>(data);
        // After the first non-zero answer the caller is not asked again, so the code that comes
        // back is the one that stopped the work.
        if (!r->code) r->code = r->outer->stop(r->outer->data);
        return r->code;
    }
};

// Fills t, which needs 256 places, with 255 (i / 255)^(1/g) rounded to whole levels. For a gamma
// of 2, level 64 gives 127.75 and becomes 128. Gamma 0 has no reciprocal and makes the whole table
// 0.
void gamma_table(double g, uint8_t *t) {
    for (int i = 0; i < 256; i++) {
        if (g == 0) {
            t[i] = 0;
            continue;
        }
        const double v = std::min(255.0, 255 * std::pow(i / 255.0, 1 / g)) + 0.5;
        // The half added for rounding lifts the top level to 255.5, and the second limit brings it
        // back before the cast.
        t[i] = uint8_t(int(std::min(v, 255.0)));
    }
}

} // namespace

int gray_bitmap(qmBitmap *bitmap, int width, int height, int black_white, qmBitmapLock *lock) {
    Locked b;
    if (!b.take(bitmap, lock)) return ERR_LOCKBMAP;
    // The size is fitted to the lock before the kernel runs, since the kernel receives nothing but
    // a pointer and dimensions.
    b.fit(&width, &height);
    run_grey(b.l, width, height, black_white);
    return 0;
}

int invert_bitmap(qmBitmap *bitmap, int width, int height, qmBitmapLock *lock) {
    Locked b;
    if (!b.take(bitmap, lock)) return ERR_LOCKBMAP;
    b.fit(&width, &height);
    run_invert(b.l, width, height);
    return 0;
}

// Filters the colours, the alpha bitmap or both in one job; whichever is absent keeps its null
// pointer from the zeroed job. The kernel's stop code comes back as the result, 0 when nobody
// asked to stop.
int convolve_bitmap(int mode, qmBitmap *bitmap, qmBitmap *alpha, int width, int height, double radius,
                    double sigma, qmBitmapLock *lock, const qmKernelStop *stop) {
    // A negative or NaN radius becomes 0, and with radius 0 the caller's sigma is replaced by 1.
    if (!(radius > 0)) radius = 0;
    if (radius == 0) sigma = 1.0;
    StopRelay relay(stop);
    qmConvolveJob j = {};
    j.radius = radius, j.sigma = sigma, j.mode = mode;
    j.stop = relay.get();
    Locked b;
    if (bitmap || lock) {
        if (!b.take(bitmap, lock)) return ERR_LOCKBMAP;
        b.fit(&width, &height);
        j.pixels = b.l->base, j.pixels_per_row = b.l->pixels_per_row;
        j.format = b.l->pixfmt, j.bytes_per_pixel = b.l->bytes_per_pixel;
    }
    gfxb::PlaneLock a(alpha, 1);
    if (alpha) {
        if (!a.ok()) return ERR_LOCKBMAP;
        // Both share one width and height in the job, so the smaller bitmap decides.
        width = std::min(width, alpha->width), height = std::min(height, alpha->height);
        j.alpha = a.base, j.alpha_bpr = a.bpr;
    }
    j.width = width, j.height = height;
    convolve_image(&j);
    return relay.code;
}

int solarize_bitmap(qmBitmap *bitmap, int width, int height, int threshold) {
    Locked b;
    if (!b.take(bitmap, nullptr)) return ERR_LOCKBMAP;
    b.fit(&width, &height);
    // The threshold is clamped to 0..255 first. Other pixel sizes come back unchanged with
    // success.
    run_pair(b.l, width, height, solarize_pixels32, solarize_pixels16, clamp_level(threshold));
    return 0;
}

// Builds a lookup table for each channel that changes and hands them to the kernel. Bits 0, 1 and
// 2 of flags stand for red, green and blue; a channel without its bit has a null table.
int gamma_bitmap(qmBitmap *bitmap, int width, int height, double red, double green, double blue) {
    double g[3] = {red, green, blue};
    uint8_t tables[3][256];
    const uint8_t *use[3] = {};
    int flags = 0;
    for (int c = 0; c < 3; c++) {
        // Negative and NaN gammas become 0. A gamma of exactly 1 changes nothing and gets neither
        // bit nor table.
        if (!(g[c] >= 0)) g[c] = 0;
        if (g[c] == 1.0) continue;
        flags |= 1 << c;
        // a channel equal to an earlier one shares its table
        for (int e = 0; e < c && !use[c]; e++)
            if (use[e] && g[e] == g[c]) use[c] = use[e];
        // For 1.8, 1.8 and 1.0 one table is built, the second channel points to it, and flags is
        // 3.
        if (!use[c]) {
            gamma_table(g[c], tables[c]);
            use[c] = tables[c];
        }
    }
    // Nothing to change, so the bitmap is not even locked.
    if (!flags) return 0;
    Locked b;
    if (!b.take(bitmap, nullptr)) return ERR_LOCKBMAP;
    b.fit(&width, &height);
    const qmBitmapLock *l = b.l;
    qmGammaJob j = {l->base, width, height, l->pixels_per_row, l->pixfmt, flags, use[0], use[1], use[2]};
    if (l->bytes_per_pixel == 4)
        gamma_pixels32(&j);
    else if (l->bytes_per_pixel == 2)
        gamma_pixels16(&j);
    return 0;
}

// Applies the contrast step the given number of times, up or down. A stop between passes returns
// the hook's code and leaves the passes done so far in the picture.
int contrast_bitmap(qmBitmap *bitmap, int width, int height, int raise, int times, qmBitmapLock *lock,
                    const qmKernelStop *stop) {
    Locked b;
    if (!b.take(bitmap, lock)) return ERR_LOCKBMAP;
    b.fit(&width, &height);
    const qmBitmapLock *l = b.l;
    const int bpp = l->bytes_per_pixel;
    if ((bpp != 2 && bpp != 4) || width <= 0 || height <= 0 || times <= 0) return 0;
    // A single pass needs no comparison, so it goes without the row copy and its allocation.
    if (times == 1) {
        run_contrast(l, width, height, raise ? 1 : -1);
        return 0;
    }
    // every pixel reaches a colour the curve keeps after at most 145 passes (35 for 16-bit pixels), so
    // the loop ends once a pass changes nothing, whatever the count. The kernel works pixel by pixel:
    // a pass runs row by row, each row compared with its copy from before.
    const size_t row = size_t(width) * size_t(bpp);
    std::unique_ptr<uint8_t[]> before(new (std::nothrow) uint8_t[row]);
    if (!before) return ERR_MEM;
    auto *base = static_cast<uint8_t *>(l->base);
    const size_t stride = size_t(l->pixels_per_row) * size_t(bpp);
    const int direction = raise ? 1 : -1;
    for (int i = 0; i < times; i++) {
        // The hook is asked between passes, not before the first one, so one pass is done in any
        // case.
        if (i && stop)
            if (int code = stop->stop(stop->data)) return code;
        bool changed = false;
        for (int y = 0; y < height; y++) {
            uint8_t *p = base + stride * size_t(y);
            std::memcpy(before.get(), p, row);
            // The kernel gets a height of 1 to work on this row alone.
            if (bpp == 4)
                contrast_pixels32(reinterpret_cast<uint32_t *>(p), width, 1, l->pixels_per_row, l->pixfmt,
                                  direction);
            else
                contrast_pixels16(reinterpret_cast<uint16_t *>(p), width, 1, l->pixels_per_row, l->pixfmt,
                                  direction);
            // Once a difference is found the comparison is skipped for the rest of the pass, but
            // the kernel still has to run on the remaining rows.
            changed = changed || std::memcmp(before.get(), p, row) != 0;
        }
        if (!changed) break;
    }
    return 0;
}

int modulate_bitmap(qmBitmap *bitmap, int width, int height, double brightness, double saturation,
                    double hue) {
    // The neutral factors leave early, so the picture is neither locked nor sent through a colour
    // conversion that could round it.
    if (brightness == 1.0 && saturation == 1.0 && hue == 1.0) return 0;
    Locked b;
    if (!b.take(bitmap, nullptr)) return ERR_LOCKBMAP;
    b.fit(&width, &height);
    const qmBitmapLock *l = b.l;
    qmModulateJob j = {l->base,
                       width,
                       height,
                       l->pixels_per_row,
                       l->pixfmt,
                       percentage(brightness),
                       percentage(saturation),
                       percentage(hue)};
    if (l->bytes_per_pixel == 4)
        modulate_pixels32(&j);
    else if (l->bytes_per_pixel == 2)
        modulate_pixels16(&j);
    return 0;
}

int normalize_bitmap(qmBitmap *bitmap, int width, int height, int64_t low, int64_t high, qmBitmapLock *lock) {
    Locked b;
    if (!b.take(bitmap, lock)) return ERR_LOCKBMAP;
    b.fit(&width, &height);
    run_levels(b.l, width, height, low, high);
    return 0;
}

int sepia_bitmap(qmBitmap *bitmap, int width, int height, int threshold) {
    Locked b;
    if (!b.take(bitmap, nullptr)) return ERR_LOCKBMAP;
    b.fit(&width, &height);
    const qmBitmapLock *l = b.l;
    // Other pixel sizes end here. The order matters afterwards: the levels are stretched over the
    // toned colours, and the contrast step works on the stretched ones.
    if (!run_pair(l, width, height, sepia_pixels32, sepia_pixels16, clamp_level(threshold))) return 0;
    run_stretch(l, width, height);
    run_contrast(l, width, height, 1);
    return 0;
}

// Grey, a 'g' and a 'b' convolution, stretched levels, inversion and grey again, all in place
// under one lock. If a convolution fails or is stopped, the steps done so far stay in the picture.
int charcoal_bitmap(qmBitmap *bitmap, qmBitmap *alpha, int width, int height, double radius, double sigma,
                    const qmKernelStop *stop) {
    Locked b;
    if (!b.take(bitmap, nullptr)) return ERR_LOCKBMAP;
    b.fit(&width, &height);
    if (b.l->bytes_per_pixel != 2 && b.l->bytes_per_pixel != 4) return 0;
    if (!(radius > 0)) radius = 0;
    run_grey(b.l, width, height, 0);
    // The lock already held is passed on, so the bitmap is not locked a second time. Any narrowing
    // to the alpha bitmap inside the call concerns its own copies of width and height; the steps
    // below still cover the full size.
    int rc = convolve_bitmap('g', bitmap, alpha, width, height, radius, 0, b.l, stop);
    if (!rc) rc = convolve_bitmap('b', bitmap, alpha, width, height, radius, sigma, b.l, stop);
    if (rc) return rc;
    run_stretch(b.l, width, height);
    run_invert(b.l, width, height);
    run_grey(b.l, width, height, 0);
    return 0;
}

int swirl_bitmap(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width, int height, int degrees) {
    // The tables are allocated before the locks are taken, so running out of memory is reported
    // with the bitmaps untouched.
    std::unique_ptr<double[]> sine(new (std::nothrow) double[QM_TRIG_STEPS]);
    std::unique_ptr<double[]> cosine(new (std::nothrow) double[QM_TRIG_STEPS]);
    if (!sine || !cosine) return ERR_MEM;
    ImageLocks k;
    if (int rc = k.take(bitmap, mask, plane, &width, &height)) return rc;
    if (k.skip()) return 0;
    qmSwirlJob j = {};
    j.target = k.pixels(), j.target_ppr = k.ppr(), j.format = k.format();
    j.sine = sine.get(), j.cosine = cosine.get();
    j.width = width, j.height = height;
    j.target_alpha = k.plane.base, j.target_alpha_bpr = k.plane.bpr;
    j.target_mask = k.mask.base, j.target_mask_bpr = k.mask.bpr;
    // Has to follow the lock, as the job's size comes from what take left in width and height.
    swirl_prepare(&j);
    // Larger angles are limited, not reduced by whole turns: 720 becomes 359, not 0.
    const int a = std::clamp(degrees, -359, 359);
    // Anything but two bytes per pixel goes to the 32-bit kernel, including a job that has just a
    // mask or plane.
    const int ok = k.bpp() == 2 ? swirl_pixels16(&j, a) : swirl_pixels32(&j, a);
    return ok ? 0 : ERR_MEM;
}

int pixelate_bitmap(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width, int height, int cell) {
    // A cell of one pixel would change nothing.
    if (cell < 2 || (!bitmap && !plane)) return 0;
    const bool pens = plane && plane->kind == BMKIND_CHUNKY;
    // an alpha channel without a bitmap moves alone: the colour kernels read pixels where a mask is set
    if (!bitmap && !pens) mask = nullptr;
    // The kernels read from a copy of the image set while they write the original, so cells
    // already written cannot leak into later ones.
    qmBitmap *cb = nullptr, *cm = nullptr, *ca = nullptr, *cp = nullptr;
    if (int rc = copy_image_set(bitmap, mask, pens ? nullptr : plane, pens ? plane : nullptr, nullptr, 0, 0,
                                width, height, 0, 0, nullptr, nullptr, &cb, &cm, &ca, &cp, nullptr))
        return rc;
    // Frees the copies on each of the returns below, including failed locks.
    struct Copies {
        qmBitmap *b, *m, *a, *p;
        ~Copies() { free_image_parts(&b, &m, &a, &p, nullptr); }
    } copies{cb, cm, ca, cp};
    int rc;
    {
        // The locks live in this inner block so that they end before Copies frees the bitmaps they
        // refer to.
        ImageLocks k, c;
        if ((rc = k.take(bitmap, mask, plane, &width, &height)) != 0) return rc;
        if ((rc = c.take(cb, cm, pens ? cp : ca, &width, &height, LOCK_READONLY)) != 0) return rc;
        if (k.skip()) return 0;
        qmFxJob j = {};
        j.src = c.pixels(), j.dst = k.pixels(), j.src_ppr = c.ppr(), j.dst_ppr = k.ppr();
        j.src_bytes_per_pixel = k.bpp();
        j.src_mask = c.mask.base, j.dst_mask = k.mask.base;
        j.src_mask_bpr = c.mask.bpr, j.dst_mask_bpr = k.mask.bpr;
        j.width = width, j.height = height, j.format = k.format(), j.transparent_pen = -1;
        // A cell may not exceed the shorter side: 50 on a picture of 40 by 30 becomes 30.
        j.cell_size = std::min(cell, std::min(width, height));
        // Without a bitmap the pens are the picture itself, so the plane's rows take the place of
        // the pixel pointers.
        if (pens && !bitmap) {
            j.src = c.plane.base, j.dst = k.plane.base, j.src_ppr = c.plane.bpr, j.dst_ppr = k.plane.bpr;
            pixelate_pens(&j);
        } else {
            j.src_alpha = c.plane.base, j.dst_alpha = k.plane.base;
            j.src_alpha_bpr = c.plane.bpr, j.dst_alpha_bpr = k.plane.bpr;
            if (k.bpp() == 2)
                pixelate_pixels16(&j);
            else
                pixelate_pixels32(&j);
        }
    }
    return 0;
}

// Without dithering this is the grey kernel with its black and white flag set. With it, the
// picture is first reduced to two pens and then rewritten from them.
int monochrome_bitmap(qmBitmap *bitmap, int width, int height, int dither) {
    if (!dither) return gray_bitmap(bitmap, width, height, 1, nullptr);
    if (width <= 0 || height <= 0) return 0;
    // One byte per pixel at the requested size. The size can just shrink below, so the buffer
    // stays large enough.
    std::unique_ptr<uint8_t[]> pens(new (std::nothrow) uint8_t[size_t(width) * height]);
    if (!pens) return ERR_MEM;
    Locked b;
    if (!b.take(bitmap, nullptr)) return ERR_LOCKBMAP;
    const qmBitmapLock *l = b.l;
    if (l->bytes_per_pixel != 2 && l->bytes_per_pixel != 4) return 0;
    // Has to happen before the remap: its width is also the row length of the pens, and
    // mono_expand reads them with the same width.
    width = std::min(width, l->width), height = std::min(height, l->height);
    uint32_t palette[256] = {};
    int count = 2;
    const int done = remap_to_palette(l->base, nullptr, -1, l->pixfmt, l->bytes_per_pixel, 0, 0, pens.get(),
                                      0, 0, width, height, l->pixels_per_row, width, palette, -1, nullptr,
                                      nullptr, &count, -1, REMAP_DITHER, nullptr, -1);
    // Success is exactly 1; any other answer is reported as lack of memory.
    if (done != 1) return ERR_MEM;
    if (l->bytes_per_pixel == 4)
        mono_expand32(static_cast<uint32_t *>(l->base), pens.get(), width, height, l->pixels_per_row,
                      l->pixfmt);
    else
        mono_expand16(static_cast<uint16_t *>(l->base), pens.get(), width, height, l->pixels_per_row);
    return 0;
}

// Moves pixels along waves around a centre given as fractions of the width and height. A table of
// distances, one int per pixel, is prepared first and then read by the kernel.
int water_ripple_bitmap(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width, int height,
                        int wavelength, int amplitude, int phase, double x, double y) {
    if (width <= 0 || height <= 0) return 0;
    if (wavelength <= 0) wavelength = 1;
    // NaN is caught separately because clamp would let it through, and its conversion to int is
    // undefined.
    x = std::isnan(x) ? 0 : std::clamp(x, 0.0, 1.0);
    y = std::isnan(y) ? 0 : std::clamp(y, 0.0, 1.0);
    const int cx = int(width * x), cy = int(height * y);
    // The fade radius is the larger distance from the centre to the left or top edge. A centre of
    // 0.5, 0.5 in 200 by 100 pixels gives 100 and 50, so 100.
    const int fade = std::max(cx, cy);
    // no radius to fade over: nothing would move
    if (fade < 1) return 0;
    std::unique_ptr<int[]> dist(new (std::nothrow) int[size_t(width) * height]);
    std::unique_ptr<double[]> sine(new (std::nothrow) double[QM_TRIG_STEPS]);
    if (!dist || !sine) return ERR_MEM;
    ImageLocks k;
    // Kept because take may lower width and height, while the distance table was allocated for the
    // requested size.
    const int w0 = width, h0 = height;
    if (int rc = k.take(bitmap, mask, plane, &width, &height)) return rc;
    if (k.skip()) return 0;
    qmRippleJob j = {};
    j.target = k.pixels(), j.target_ppr = k.ppr(), j.format = k.format();
    j.distances = dist.get(), j.sine = sine.get();
    j.wavelength = wavelength, j.amplitude = amplitude, j.phase = phase;
    // the distance table keeps the requested size as rows; a smaller locked picture reads a part of it
    j.width = w0, j.height = h0, j.centre_x = cx, j.centre_y = cy, j.max_radius = fade;
    ripple_prepare(&j);
    // The kernel expects rows as long as the job's width. For 100 columns cut to 80, row 1 moves
    // from index 100 to 80. Working upwards from row 0 overwrites nothing that is still to be
    // read, because a row's target does not lie beyond its source.
    if (width != w0 || height != h0) {
        // compact the rows to the locked size
        for (int r = 0; r < height; r++)
            std::copy_n(dist.get() + size_t(r) * w0, width, dist.get() + size_t(r) * width);
        j.width = width, j.height = height;
    }
    j.target_alpha = k.plane.base, j.target_alpha_bpr = k.plane.bpr;
    j.target_mask = k.mask.base, j.target_mask_bpr = k.mask.bpr;
    const int ok = k.bpp() == 2 ? ripple_pixels16(&j, -1) : ripple_pixels32(&j, -1);
    return ok ? 0 : ERR_MEM;
}

int oil_paint_bitmap(qmBitmap *bitmap, int width, int height, double radius, const qmKernelStop *stop) {
    Locked b;
    if (!b.take(bitmap, nullptr)) return ERR_LOCKBMAP;
    b.fit(&width, &height);
    const qmBitmapLock *l = b.l;
    // The kernel's answer is not used here; a stop is known from the code the relay kept, which
    // becomes the result.
    StopRelay relay(stop);
    // A negative or NaN radius is passed on as 0.
    qmOilPaintJob j = {l->base,    width, height, l->pixels_per_row, l->pixfmt, 0, radius > 0 ? radius : 0,
                       relay.get()};
    if (l->bytes_per_pixel == 4)
        oil_paint_pixels32(&j);
    else if (l->bytes_per_pixel == 2)
        oil_paint_pixels16(&j);
    return relay.code;
}
