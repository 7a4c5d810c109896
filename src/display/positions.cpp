// Special positions and aspect sizes. The container of a position defaults to the current output
// bgpic, or to its active clip region.
#include "display/positions.h"

#include <cmath>
#include <cstdint>

#include "engine/errcodes.h"

bool (*position_container)(int *x, int *y, int *width, int *height) = nullptr;

namespace {

// The special position that value falls in (with its offset d), or 0.
int special_of(int value, const int *positions, int n, int *d) {
    for (int i = 0; i < n; i++)
        if (value >= positions[i] - POS_OFFSET_RANGE && value <= positions[i] + POS_OFFSET_RANGE) {
            *d = value - positions[i];
            return positions[i];
        }
    return 0;
}

constexpr int x_positions[] = {POS_CENTER, POS_LEFT, POS_RIGHT, POS_LEFTOUT, POS_RIGHTOUT};
constexpr int y_positions[] = {POS_CENTER, POS_TOP, POS_BOTTOM, POS_TOPOUT, POS_BOTTOMOUT};

// The arithmetic in 64 bits, saturated into int: far-off sizes cannot wrap around.
int saturate(int64_t v) {
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int(v);
}

int resolve(int value, int size, int container, double anchor, bool vertical) {
    int d = 0;
    const int s = vertical ? special_of(value, y_positions, 5, &d) : special_of(value, x_positions, 5, &d);
    if (!s) return value;
    int64_t offset = 0;
    if (container == 0) {
        int x = 0, y = 0, width = 0, height = 0;
        if (position_container && position_container(&x, &y, &width, &height)) {
            container = vertical ? height : width;
            offset = vertical ? y : x;
        }
    }
    // a NaN or infinite anchor contributes nothing rather than an undefined conversion
    const double product = double(size) * anchor;
    const int64_t a = (std::isfinite(product) && std::fabs(product) < 4e18 ? int64_t(product) : 0) + offset;
    const int64_t c = container, w = size;
    switch (s) {
    case POS_CENTER: return saturate(d + (c - w) / 2 + a);
    case POS_LEFT:
    case POS_TOP: return saturate(d + a);
    case POS_RIGHT:
    case POS_BOTTOM: return saturate(d + c - w + a);
    case POS_LEFTOUT:
    case POS_TOPOUT: return saturate(d - w + a);
    default: return saturate(d + c + a); // RIGHTOUT, BOTTOMOUT
    }
}

// The integer part plus 1 when the fraction is at least 0.5 (for negative values as well).
int round_size(double v) {
    const double i = std::trunc(v);
    const double r = v - i >= 0.5 ? i + 1 : i;
    return r >= double(INT32_MAX) ? INT32_MAX : r <= double(INT32_MIN) ? INT32_MIN : int(r);
}

} // namespace

bool is_special_x(int value) {
    int d;
    return special_of(value, x_positions, 5, &d) != 0;
}

bool is_special_y(int value) {
    int d;
    return special_of(value, y_positions, 5, &d) != 0;
}

int resolve_x(int value, int width, int container_width, double anchor) {
    return resolve(value, width, container_width, anchor, false);
}

int resolve_y(int value, int height, int container_height, double anchor) {
    return resolve(value, height, container_height, anchor, true);
}

int keep_aspect(int source_width, int source_height, int *width, int *height) {
    if (*width <= 0 || *height <= 0) return ERR_BADDIMENSIONS;
    if (*width == POS_KEEPASPRAT && *height == POS_KEEPASPRAT) return ERR_WRONGUSAGE;
    const bool derive = *width == POS_KEEPASPRAT || *height == POS_KEEPASPRAT;
    // a source without a size has no aspect to derive from
    if (derive && (source_width <= 0 || source_height <= 0)) return ERR_BADDIMENSIONS;
    const double aspect = double(source_width) / double(source_height);
    if (*width == POS_KEEPASPRAT)
        *width = round_size(aspect * *height);
    else if (*height == POS_KEEPASPRAT)
        *height = round_size(*width / aspect);
    return 0;
}
