// Clip regions that follow a layer: a private copy of the region under the layer's matrix (or the
// display's layer scale), placed about the layer's anchor.
#include <climits>
#include <cmath>

#include "display/geometry.h"
#include "engine/aux.h"
#include "layers/layer_state.h"
#include "layers/render_object.h"
#include "os/qmos.h"

// Makes a transformed copy of a clip region, which the caller owns; the source region is left
// alone. One matrix shapes the copy, a second one from the bounds argument places it, and the
// display's layer scale can replace both. A region with a mask goes through the image transformer,
// a turned or skewed rectangle becomes a polygon mask, and an upright one stays a plain rectangle
// with scaled numbers. The result is cropped last, and each failure on the way frees what was
// built and returns null.
qmClipRegion *transform_clip_region(const qmClipRegion *region, double anchorx, double anchory,
                                    const qmDrawOptions *options, const double bounds[4], int display_position,
                                    int display_scale) {
    if (!region || !options) return nullptr;
    auto *r = static_cast<qmClipRegion *>(qmos_alloc(sizeof(qmClipRegion), 1));
    if (!r) return nullptr;
    r->header.type = OBJ_CLIPREGION;
    r->temporary = 1;
    double sx = 1, sy = 1;
    display_layer_factors(current_display, &sx, &sy);
    double m[4] = {options->matrix[0], options->matrix[1], options->matrix[2], options->matrix[3]};
    // Without separate bounds the shaping matrix also places the region.
    double bm[4] = {bounds ? bounds[0] : m[0], bounds ? bounds[1] : m[1], bounds ? bounds[2] : m[2],
                    bounds ? bounds[3] : m[3]};
    if (display_scale) {
        m[0] = bm[0] = sx, m[1] = bm[1] = 0, m[2] = bm[2] = 0, m[3] = bm[3] = sy;
    }
    if (!matrix_usable(m) || !matrix_usable(bm)) {
        qmos_free(r);
        return nullptr;
    }
    const int w = region->width, h = region->height;
    if (region->shape) {
        // A changed copy, so the caller's options keep their own matrix.
        qmDrawOptions o = *options;
        for (int i = 0; i < 4; i++) o.matrix[i] = m[i];
        const double anchor[2] = {anchorx, anchory};
        qmBitmap *b = nullptr, *k = nullptr, *a = nullptr, *c = nullptr;
        if (prepare_transformed_image(nullptr, RENDER_SOURCE_BITMAP, nullptr, nullptr, region->shape, nullptr, nullptr,
                                      0, 0, region->x, region->y, w, h, anchor, &o, 0, -1, nullptr, &b, &k, &a, &c,
                                      &r->x, &r->y, &r->width, &r->height) ||
            !k) {
            free_image_parts(&b, &k, &a, &c, nullptr);
            qmos_free(r);
            return nullptr;
        }
        // Drops the by-products but not k, the mask, which the new region takes over.
        free_image_parts(&b, nullptr, &a, &c, nullptr);
        r->shape = k;
    } else if (m[1] != 0 || m[2] != 0) {
        // the four corners turned about the anchor
        const double ax = w * anchorx, ay = h * anchory;
        // Corners are pixel positions, so the far ones are w - 1 and h - 1; the + 1 below turns
        // the span back into a size. A 10 x 4 region under the matrix 0, 1, -1, 0 about anchor 0
        // spans x -3 to 0 and y 0 to 9, giving 4 x 10.
        const double cx[4] = {0, double(w - 1), double(w - 1), 0}, cy[4] = {0, 0, double(h - 1), double(h - 1)};
        double px[4], py[4], minx = 0, miny = 0, maxx = 0, maxy = 0;
        for (int i = 0; i < 4; i++) {
            const double u = cx[i] - ax, v = cy[i] - ay;
            px[i] = m[0] * u + m[2] * v;
            py[i] = m[1] * u + m[3] * v;
            // The first corner sets both limits, so the zeros they start with never count.
            minx = i ? std::fmin(minx, px[i]) : px[i], maxx = i ? std::fmax(maxx, px[i]) : px[i];
            miny = i ? std::fmin(miny, py[i]) : py[i], maxy = i ? std::fmax(maxy, py[i]) : py[i];
        }
        // the matrix is finite, not bounded: a turned region past an int's range is no mask
        const double dw = std::floor(maxx) - std::floor(minx) + 1, dh = std::floor(maxy) - std::floor(miny) + 1;
        // Tested as doubles before the casts, and negated so that NaN fails too.
        if (!(dw <= INT_MAX && dh <= INT_MAX)) {
            qmos_free(r);
            return nullptr;
        }
        const int nw = int(dw), nh = int(dh);
        transformed_bounds(region->x, region->y, w, h, anchorx, anchory, bm, &r->x, &r->y, nullptr, nullptr);
        r->width = nw, r->height = nh;
        r->shape = alloc_mask(nullptr, nw, nh, 1, nullptr, 0);
        if (!r->shape) {
            qmos_free(r);
            return nullptr;
        }
        // Shifted so that the smallest corner falls on 0: in the example above, x -3 becomes 0 and
        // x 0 becomes 3.
        qmPoint pts[4];
        for (int i = 0; i < 4; i++)
            pts[i] = {int(std::floor(px[i]) - std::floor(minx)), int(std::floor(py[i]) - std::floor(miny))};
        fill_polygon_mask(r->shape, pts, 4, nullptr);
    } else {
        // Only scaling is left here, so no mask is needed: x 10 and width 20 at factor 2 become 20
        // and 40.
        r->x = number_clamp(region->x * m[0], INT_MIN, INT_MAX);
        r->y = number_clamp(region->y * m[3], INT_MIN, INT_MAX);
        r->width = number_clamp(w * m[0], INT_MIN, INT_MAX);
        r->height = number_clamp(h * m[3], INT_MIN, INT_MAX);
    }
    // Only the position is redone here, as the transformed bounds times the layer scale. With
    // display_scale the factors are already in the matrix and would count twice.
    if (display_position && !display_scale) {
        int bx = 0, by = 0;
        transformed_bounds(region->x, region->y, w, h, anchorx, anchory, bm, &bx, &by, nullptr, nullptr);
        r->x = number_clamp(bx * sx, INT_MIN, INT_MAX);
        r->y = number_clamp(by * sy, INT_MIN, INT_MAX);
    }
    // Any non-zero answer gives the region up; a plain rectangle may have no shape to free.
    if (crop_clip_region_mask(&r->x, &r->y, &r->width, &r->height, &r->shape, 0, 1)) {
        if (r->shape) free_mask(r->shape);
        qmos_free(r);
        return nullptr;
    }
    return r;
}
