// Planes built from the opaque parts of image sets: the blurred alpha channels of shadows and borders,
// the hard shadow of palette pictures, the selection of pens that differ from a key, and the box of
// opaque pixels.
#include <algorithm>
#include <cmath>

#include "gfx/blit.h"
#include "gfx/kernels_internal.h"
#include "imageops/imageops.h"
#include "imageops/imageops_internal.h"

using namespace imageops;

// Turns an image's opaque parts into byte planes. The blurred kind starts as a canvas wider than
// the image by the blur radius on each side; the shape is stamped into it from pens, alpha, mask
// or a plain rectangle, then blurred in place, and for borders hardened again. The pen kinds write
// just two values, one for opaque pixels and one for the rest, and the box search reads a plane
// without changing it. The builders share no state, return a new plane that the caller must free,
// and return null on a bad size or failed allocation.
qmBitmap *make_shadow_alpha(qmBitmap *alpha, qmBitmap *mask, qmBitmap *pens, int transparent_pen, int x,
                            int y, int width, int height, double radius, double sigma, int value, int solid,
                            int second_blur) {
    // Written as a negated test so that a NaN radius becomes 0 as well.
    if (!(radius > 0)) radius = 0;
    // Must come before the cast: an infinite or huge double has no defined int value.
    if (!(radius < QM_MAX_IMAGE_SIDE)) return nullptr;
    const int r = int(radius);
    // Width 100 with radius 4.7 gives r 4 and W 108; 64 bits keep the sums from overflowing before
    // the size check.
    const int64_t W = int64_t(width) + 2 * r, H = int64_t(height) + 2 * r;
    if (width <= 0 || height <= 0 || !image_size_ok(W, H)) return nullptr;
    qmBitmap *canvas = alloc_alpha(int(W), int(H), 1, nullptr, 0);
    if (!canvas) return nullptr;
    value &= 255;
    // Order of preference: pens unless there is a mask, then alpha, then mask, and with no source
    // the bare rectangle.
    if (pens && !mask)
        blit_plane(pens, x, y, canvas, r, r, width, height, 11, (transparent_pen & 255) | 255 << 8);
    else if (alpha)
        blit_plane(alpha, x, y, canvas, r, r, width, height, 6, value);
    else if (mask)
        mask_to_plane(mask, x, y, canvas, r, r, width, height, value);
    else
        fill_plane_rect(canvas, r, r, width, height, value);
    if (convolve_bitmap('b', nullptr, canvas, int(W), int(H), radius, radius == 0 ? 1.0 : sigma, nullptr)) {
        free_alpha(canvas);
        return nullptr;
    }
    if (solid) {
        {
            // The hold sits in its own block so that it ends before convolve_bitmap works on the
            // canvas again.
            PlaneHold p;
            if (!p.take(canvas, 1)) {
                free_alpha(canvas);
                return nullptr;
            }
            for (int64_t row = 0; row < H; row++) {
                uint8_t *b = p.base + row * p.bpr;
                // Whatever the blur reached, even a byte of 1, becomes fully opaque, which is how
                // the shape grows outward.
                for (int64_t c = 0; c < W; c++)
                    if (b[c]) b[c] = 255;
            }
        }
        if (alpha && second_blur) {
            // Radius 6 gives a second blur of radius 3 and sigma 1, which softens the hardened
            // edge.
            const double half = radius / 2;
            convolve_bitmap('b', nullptr, canvas, int(W), int(H), half, half == 0 ? 1.0 : radius / 6,
                            nullptr);
        }
    }
    return canvas;
}

qmBitmap *make_chunky_shadow(qmBitmap *pens, int x, int y, int transparent_pen, int width, int height,
                             int pen) {
    // The loop below reads without clipping, so the rectangle has to lie wholly inside the pens.
    if (!pens || !image_size_ok(width, height) || x < 0 || y < 0 || int64_t(x) + width > pens->width ||
        int64_t(y) + height > pens->height)
        return nullptr;
    qmBitmap *out = alloc_chunky(width, height, 0);
    if (!out) return nullptr;
    PlaneHold s, d;
    if (!s.take(pens, 0) || !d.take(out, 1)) {
        free_chunky(out);
        return nullptr;
    }
    // Pixels outside the shadow get pen 0, or 1 when the shadow itself is pen 0, so the two stay
    // distinct.
    const uint8_t fill = uint8_t(pen), other = pen == 0 ? 1 : 0;
    for (int row = 0; row < height; row++) {
        const uint8_t *a = s.base + int64_t(y + row) * s.bpr + x;
        uint8_t *b = d.base + int64_t(row) * d.bpr;
        for (int c = 0; c < width; c++)
            b[c] = transparent_pen < 0 || a[c] != transparent_pen ? fill : other;
    }
    return out;
}

qmBitmap *pen_selection_plane(qmBitmap *plane, int key, int width, int height, int value) {
    if (!image_size_ok(width, height)) return nullptr;
    qmBitmap *out = alloc_chunky(width, height, 0);
    if (!out) return nullptr;
    value &= 255;
    if (key == -1) {
        fill_plane_rect(out, 0, 0, width, height, value);
        return out;
    }
    // Unselected pixels need a byte other than the value: 0 normally, 1 when the value is 0.
    fill_plane_rect(out, 0, 0, width, height, value == 0 ? 1 : 0);
    if (plane)
        blit_plane(plane, 0, 0, out, 0, 0, std::min(width, plane->width), std::min(height, plane->height), 11,
                   (key & 255) | value << 8);
    return out;
}

int opaque_bounds(qmBitmap *mask, qmBitmap *alpha, int width, int height, int key, int *ox, int *oy, int *ow,
                  int *oh) {
    if (!mask && !alpha) {
        *ox = 0, *oy = 0, *ow = width, *oh = height;
        return 1;
    }
    qmBitmap *plane = mask ? mask : alpha;
    PlaneHold p;
    if (!p.take(plane, 0)) return 0;
    width = std::min(width, plane->width), height = std::min(height, plane->height);
    // For an alpha plane, key -1 means that any non-zero byte counts as opaque.
    const int k = key == -1 ? 0 : key;
    int x0 = 100000, y0 = 100000, x1 = -1, y1 = -1;
    for (int y = 0; y < height; y++) {
        const uint8_t *row = p.base + int64_t(y) * p.bpr;
        for (int x = 0; x < width; x++) {
            const bool on = mask ? gfxk::mask_bit(row, x) : row[x] != k;
            if (!on) continue;
            x0 = std::min(x0, x), x1 = std::max(x1, x);
            y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    }
    // x1 still at -1 means no opaque pixel was met, and the outputs stay untouched. Columns 3 to 7
    // give a width of 5.
    if (x1 < 0) return 0;
    *ox = x0, *oy = y0, *ow = x1 - x0 + 1, *oh = y1 - y0 + 1;
    return 1;
}
