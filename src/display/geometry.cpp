// The geometry record of a display and its two mappings, made from the display's size, scaling words,
// scaled area and picture; and the aspect and letterbox arithmetic that sets the scaled area. Products
// are taken in 64 bits or doubles: a scaled area of a large window must not wrap an int.
#include "display/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "display/picture.h"
#include "engine/errcodes.h"

namespace {

bool in_int_range(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

int clamp_int(double v) {
    if (!(v > double(INT32_MIN))) return INT32_MIN; // NaN too
    return v >= double(INT32_MAX) ? INT32_MAX : int(v);
}

bool bgpic_transparent(const displayarrayinfo *d) {
    return d->bgpic && display_services.bgpic_transparent && display_services.bgpic_transparent(d->bgpic);
}

} // namespace

qmDisplayGeometry display_geometry(const displayarrayinfo *d) {
    qmDisplayGeometry g = {};
    g.layer_x = g.layer_y = 1.0;
    if (!d) return g;
    g.frame_width = d->width, g.frame_height = d->height;
    // without a picture, what the window shows is the screen bitmap
    const qmBitmap *screen = d->screen_bitmap;
    g.logical_width = g.shown_width = screen ? screen->width : d->width;
    g.logical_height = g.shown_height = screen ? screen->height : d->height;
    if (const qmBGPic *p = d->bgpic; p && p->logical_width > 0 && p->logical_height > 0) {
        g.logical_width = p->logical_width, g.logical_height = p->logical_height;
        const bool shown = p->shown_width > 0 && p->shown_height > 0;
        g.shown_width = shown ? p->shown_width : p->logical_width;
        g.shown_height = shown ? p->shown_height : p->logical_height;
    }
    const bool area = d->scaled_width > 0 && d->scaled_height > 0;
    g.mode = !area            ? SCALEMODE_NONE
             : d->layer_scale ? SCALEMODE_LAYER
             : d->auto_scale  ? SCALEMODE_AUTO
                              : SCALEMODE_NONE;
    if (g.mode == SCALEMODE_NONE) {
        g.area_width = g.shown_width, g.area_height = g.shown_height;
        return g;
    }
    g.area_x = d->letterbox_left, g.area_y = d->letterbox_top;
    g.area_width = d->scaled_width, g.area_height = d->scaled_height;
    if (g.mode == SCALEMODE_LAYER) {
        // the factors the layers were last transformed with: an emulated picture of an effect is
        // transformed with its own while the display's stay
        if (d->scale_x > 0) g.layer_x = d->scale_x;
        else if (g.logical_width > 0) g.layer_x = double(d->scaled_width) / g.logical_width;
        if (d->scale_y > 0) g.layer_y = d->scale_y;
        else if (g.logical_height > 0) g.layer_y = double(d->scaled_height) / g.logical_height;
    }
    return g;
}

void display_layer_factors(const displayarrayinfo *d, double *sx, double *sy) {
    const qmDisplayGeometry g = display_geometry(d);
    *sx = g.layer_x, *sy = g.layer_y;
}

void display_shown_matrix(const displayarrayinfo *d, const double in[4], double out[4]) {
    double sx = 1, sy = 1;
    display_layer_factors(d, &sx, &sy);
    const double m[4] = {in[0] * sx, in[1] * sy, in[2] * sx, in[3] * sy};
    for (int i = 0; i < 4; i++)
        out[i] = m[i];
}

int geometry_to_shown(double value, double factor) {
    return clamp_int(std::trunc(value * factor));
}

namespace {

// v times num / den, truncated toward zero; v itself without a size to scale between.
int rescale(int64_t v, int num, int den) {
    if (den <= 0 || num <= 0 || num == den) return clamp_int(double(v));
    return clamp_int(double(v * num / den));
}

} // namespace

int geometry_area_to_shown(int k, int shown, int area) {
    return std::clamp(rescale(k, shown, area), 0, std::max(shown - 1, 0));
}

void geometry_frame_to_shown(const qmDisplayGeometry &g, int fx, int fy, int *x, int *y) {
    *x = rescale(int64_t(fx) - g.area_x, g.shown_width, g.area_width);
    *y = rescale(int64_t(fy) - g.area_y, g.shown_height, g.area_height);
}

void geometry_frame_to_logical(const qmDisplayGeometry &g, int fx, int fy, int *x, int *y) {
    int sx = 0, sy = 0;
    geometry_frame_to_shown(g, fx, fy, &sx, &sy);
    *x = clamp_int(std::trunc(sx / g.layer_x));
    *y = clamp_int(std::trunc(sy / g.layer_y));
}

namespace {

// The first shown pixel whose logical pixel (truncated division by the factor) is v, when one is:
// scaled up, a logical pixel covers several shown ones, and the truncated product lies on the one before
// wherever it is not whole. Otherwise (scaled down) the one the truncated product names.
int first_shown_of(int v, double factor) {
    const int t = geometry_to_shown(v, factor);
    if (v < 0 || factor <= 1) return t;
    const auto logical = [factor](int64_t s) { return std::trunc(double(s) / factor); };
    int64_t s = t;
    while (s < INT32_MAX && logical(s) < v)
        s++;
    return logical(s) == v ? int(s) : t;
}

// The same from the shown images to the frame: the first frame pixel inside shown pixel v of an area
// num wide for den shown ones.
int first_frame_of(int v, int num, int den) {
    const int t = rescale(v, num, den);
    if (v < 0 || den <= 0 || num <= den) return t;
    const int64_t u = (int64_t(v) * num + den - 1) / den; // the smallest u with u * den / num >= v
    return rescale(u, den, num) == v ? clamp_int(double(u)) : t;
}

} // namespace

void geometry_logical_to_frame(const qmDisplayGeometry &g, int x, int y, int *fx, int *fy) {
    // the first window pixel inside the logical pixel: the point the frame maps back to x, y
    const int sx = first_shown_of(x, g.layer_x), sy = first_shown_of(y, g.layer_y);
    *fx = clamp_int(double(first_frame_of(sx, g.area_width, g.shown_width)) + g.area_x);
    *fy = clamp_int(double(first_frame_of(sy, g.area_height, g.shown_height)) + g.area_y);
}

int display_fit_aspect(int aw, int ah, int cw, int ch, int *ow, int *oh) {
    if (cw <= 0 || ch <= 0) return ERR_BADDIMENSIONS;
    int64_t w = aw;
    int64_t h = int64_t(aw) * ch / cw;
    if (h > ah) {
        h = ah;
        w = int64_t(ah) * cw / ch;
    }
    if (!in_int_range(w) || !in_int_range(h)) return ERR_WRONGUSAGE;
    *ow = int(w);
    *oh = int(h);
    return 0;
}

void display_set_letterbox(displayarrayinfo *d, int aw, int ah, int cw, int ch) {
    d->letterbox_left = (aw - cw) / 2;
    d->letterbox_top = (ah - ch) / 2;
    d->letterbox_right = aw - cw - d->letterbox_left;
    d->letterbox_bottom = ah - ch - d->letterbox_top;
}

int display_fit_scaled_area(displayarrayinfo *d, int aw, int ah, int bw, int bh) {
    if ((d->flags & DISPFLAG_KEEPPROPORTIONS) && !bgpic_transparent(d)) {
        int sw = 0, sh = 0;
        if (int rc = display_fit_aspect(aw, ah, bw, bh, &sw, &sh)) return rc;
        // a sliver of a window still shows a pixel of the picture: the area is never empty
        sw = std::max(sw, std::min(aw, 1)), sh = std::max(sh, std::min(ah, 1));
        display_set_scaled_size(d, sw, sh);
        display_set_letterbox(d, aw, ah, sw, sh);
    } else {
        display_set_scaled_area(d, {aw, ah, 0, 0, 0, 0});
    }
    return 0;
}

void display_clear_scaled_area(displayarrayinfo *d) {
    display_set_scaled_area(d, {});
}

void display_set_scale_factors(displayarrayinfo *d, int lw, int lh) {
    const bool area = d->scaled_width > 0 && d->scaled_height > 0;
    d->scale_x = area && lw > 0 ? double(d->scaled_width) / lw : 1.0;
    d->scale_y = area && lh > 0 ? double(d->scaled_height) / lh : 1.0;
}

void display_scaled_frame(const displayarrayinfo *d, int *width, int *height) {
    const bool area = d->scaled_width > 0 && d->scaled_height > 0;
    *width = area ? d->scaled_width + d->letterbox_left + d->letterbox_right : 0;
    *height = area ? d->scaled_height + d->letterbox_top + d->letterbox_bottom : 0;
}

void display_set_scaled_size(displayarrayinfo *d, int width, int height) {
    d->scaled_width = width;
    d->scaled_height = height;
}

qmScaledArea display_scaled_area(const displayarrayinfo *d) {
    return {d->scaled_width,  d->scaled_height,   d->letterbox_left,
            d->letterbox_top, d->letterbox_right, d->letterbox_bottom};
}

void display_set_scaled_area(displayarrayinfo *d, const qmScaledArea &a) {
    d->scaled_width = a.width, d->scaled_height = a.height;
    d->letterbox_left = a.left, d->letterbox_top = a.top;
    d->letterbox_right = a.right, d->letterbox_bottom = a.bottom;
}

void display_reset_scale_factors(displayarrayinfo *d) {
    d->scale_x = d->scale_y = 1.0;
}
