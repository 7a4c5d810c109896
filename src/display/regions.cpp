// Drag and size regions: reading the lists from the display options. A list is read whole into a
// scratch copy first, so a bad element leaves the display's list as it was. Also the rectangle
// helpers and damage lists that displays, layers, sprites and effects share.
#include "display/regions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "os/qmos.h"

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "runtime/command.h"

// Turns the region tables of a display's options into box records and holds the rectangle
// arithmetic and damage lists that drawing relies on. The parser walks a script table from index 0
// to the first Nil and hands back list, count and given mark together, or an error code with none
// of them touched. Damage is collected by damage_list_append as inclusive corners, and
// merge_damage_rects later folds neighbours together, leaving the absorbed entries in place under
// a mark. The remaining helpers share no state and work on plain coordinates.
int region_list_parse(qmVmState *L, int options, const char *key, qmreginfo *list, int *count, int *given) {
    // A negative index counts from the top, so it is made absolute before the push below moves the
    // top: with 5 values on the stack, -1 becomes 5.
    if (options < 0) options = vm_get_top(L) + options + 1;
    push_raw_field(L, options, key);
    const int field = vm_get_top(L);
    int rc = 0;
    qmreginfo scratch[DISPLAY_REGION_MAX];
    int n = 0;
    // A Nil field leaves *count and *given alone, while an empty table runs through and sets both
    // to 0.
    if (vm_type(L, field) == QM_TNIL) {
        vm_set_top(L, field - 1);
        return 0;
    }
    if (vm_type(L, field) != QM_TTABLE) {
        set_error_number(options);
        vm_set_top(L, field - 1);
        return ERR_TABEXPECTED;
    }
    for (int i = 0;; i++) {
        vm_direct_get_index(L, field, i);
        const int element = vm_get_top(L);
        const int type = vm_type(L, element);
        if (type == QM_TNIL) {
            vm_set_top(L, element - 1);
            break;
        }
        if (type != QM_TTABLE) {
            set_error_number(options);
            rc = ERR_TABEXPECTED;
        } else if (n == DISPLAY_REGION_MAX) {
            rc = ERR_WRONGUSAGE; // the record holds no more
        } else {
            qmreginfo r{REGION_BOX, 0, 0, 0, 0};
            int have = 0, found = 0;
            // type is not counted in have, so an element may omit it and keep the preset
            // REGION_BOX.
            opt_get_int(L, element, "type", &r.type, nullptr);
            have += opt_get_int(L, element, "x", &r.x, &found);
            have += opt_get_int(L, element, "y", &r.y, &found);
            have += opt_get_int(L, element, "width", &r.width, &found);
            have += opt_get_int(L, element, "height", &r.height, &found);
            // The type is judged first: an element of another type gives ERR_WRONGUSAGE even when
            // its coordinates are missing too.
            if (r.type != REGION_BOX)
                rc = ERR_WRONGUSAGE;
            else if (have != 4)
                rc = ERR_MISSINGPARAMTR;
            else if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0)
                rc = ERR_WRONGUSAGE;
            else
                scratch[n++] = r;
        }
        // Popped before the error test, so the stack is level on both ways out of the loop.
        vm_set_top(L, element - 1);
        if (rc) break;
    }
    vm_set_top(L, field - 1);
    if (rc) return rc;
    std::memcpy(list, scratch, sizeof(qmreginfo) * size_t(n));
    *count = n;
    *given = n > 0;
    return 0;
}

// --- rectangles and damage lists ---

namespace {

// The corners of {x, y, w, h}; false for an empty rectangle or one whose corners leave the int range.
bool corners(int x, int y, int w, int h, qmrect2 *out) {
    if (w <= 0 || h <= 0) return false;
    // The far corner is the last pixel inside: {10, 20, 5, 1} becomes 10, 20, 14, 20.
    const int64_t x2 = int64_t(x) + w - 1, y2 = int64_t(y) + h - 1;
    if (!fits_int32(x2) || !fits_int32(y2)) return false;
    *out = {x, y, int(x2), int(y2)};
    return true;
}

} // namespace

int damage_list_append(rectctrlinfo *list, int x, int y, int width, int height, int grow) {
    qmrect2 r;
    if (!list || !corners(x, y, width, height, &r)) return 0;
    if (list->count >= list->capacity) {
        if (!grow) return 0;
        const int64_t capacity = int64_t(list->capacity) + DAMAGE_GROWTH;
        const int64_t bytes = capacity * int64_t(sizeof(qmrect2));
        // The allocator is handed an int byte count, so a list that would need more stops growing
        // and the rectangle is dropped.
        if (bytes > INT32_MAX) return 0;
        auto *rects = static_cast<qmrect2 *>(qmos_alloc(int(bytes), 0));
        if (!rects) return 0; // the list keeps what it had; this rectangle is lost
        if (list->count > 0) std::memcpy(rects, list->rects, size_t(list->count) * sizeof(qmrect2));
        qmos_free(list->rects);
        list->rects = rects;
        list->capacity = int(capacity);
    }
    list->rects[list->count++] = r;
    return 1;
}

// Works in place and leaves count as it is, so readers must pass over entries whose x1 is
// RECT_MERGED. One pass does not promise that no overlaps remain, since a box can grow over an
// entry that had its turn earlier.
void merge_damage_rects(rectctrlinfo *list) {
    if (!list) return;
    const int n = list->count;
    qmrect2 *r = list->rects;
    for (int i = 0; i < n; ++i) {
        qmrect2 &a = r[i];
        if (a.x1 == RECT_MERGED) continue;
        // Starts at 0 rather than i + 1 so that later entries can still absorb earlier ones that
        // grew. With x ranges 0-9, 20-29 and 10-19 in the same rows, the first takes the third
        // (0-19), then the second takes the first (0-29).
        for (int j = 0; j < n; ++j) {
            if (j == i) continue;
            qmrect2 &b = r[j];
            if (b.x1 == RECT_MERGED) continue;
            // touching with no pixel between counts, corners included; 64-bit differences
            if (int64_t(b.x1) - a.x2 <= 1 && int64_t(a.x1) - b.x2 <= 1 && int64_t(b.y1) - a.y2 <= 1 &&
                int64_t(a.y1) - b.y2 <= 1) {
                // The result is the bounding box, which may cover pixels neither had: 0,0-9,9 and
                // 10,10-19,19 give 0,0-19,19.
                a = {std::min(a.x1, b.x1), std::min(a.y1, b.y1), std::max(a.x2, b.x2), std::max(a.y2, b.y2)};
                b.x1 = RECT_MERGED;
            }
        }
    }
}

// --- rectangles ---

void rect_intersection(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2, int *x, int *y, int *w,
                       int *h) {
    // {0, 0, 10, 10} and {6, 4, 10, 10} give {6, 4, 4, 6}. The origin is written even when the
    // result is empty, so test the size.
    const int64_t l = std::max(x1, x2), t = std::max(y1, y2);
    const int64_t r = std::min(int64_t(x1) + w1, int64_t(x2) + w2),
                  b = std::min(int64_t(y1) + h1, int64_t(y2) + h2);
    *x = int(l), *y = int(t);
    // apart, or too large to name: an empty result
    *w = r - l > 0 && fits_int32(r - l) ? int(r - l) : 0;
    *h = b - t > 0 && fits_int32(b - t) ? int(b - t) : 0;
}

// Far edges are exclusive here: x 0 with width 10 and x 10 do not overlap.
bool rects_overlap(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2) {
    return x1 < int64_t(x2) + w2 && x2 < int64_t(x1) + w1 && y1 < int64_t(y2) + h2 && y2 < int64_t(y1) + h1;
}

// Corners are inclusive, so sharing one pixel column is an overlap, but merely touching is not,
// unlike in merge_damage_rects.
bool corner_rects_overlap(const qmrect2 &a, const qmrect2 &b) {
    return b.x2 >= a.x1 && a.x2 >= b.x1 && b.y2 >= a.y1 && a.y2 >= b.y1;
}

void rect_clip(int bx, int by, int bw, int bh, int *x, int *y, int *w, int *h) {
    int64_t rx = *x, ry = *y, rw = *w, rh = *h;
    // The near edges move first because the room left in the box is measured from the moved
    // origin. In a box 0 to 100, x -5 with width 20 becomes x 0 with width 15.
    if (rx < bx) rw -= bx - rx, rx = bx;
    if (ry < by) rh -= by - ry, ry = by;
    rw = std::min(rw, int64_t(bx) + bw - rx);
    rh = std::min(rh, int64_t(by) + bh - ry);
    *x = int(rx), *y = int(ry);
    *w = rw > 0 ? int(rw) : 0;
    *h = rh > 0 ? int(rh) : 0;
}

void rect_union(int *x, int *y, int *w, int *h, int x2, int y2, int w2, int h2) {
    if (w2 <= 0 || h2 <= 0) return;
    // An empty first rectangle takes over the second, so a union can be gathered starting from
    // zeros.
    if (*w <= 0 || *h <= 0) {
        *x = x2, *y = y2, *w = w2, *h = h2;
        return;
    }
    const int64_t l = std::min(*x, x2), t = std::min(*y, y2);
    const int64_t r = std::max(int64_t(*x) + *w, int64_t(x2) + w2),
                  b = std::max(int64_t(*y) + *h, int64_t(y2) + h2);
    if (!fits_int32(r - l) || !fits_int32(b - t)) return; // a union past the int range keeps the first
    *x = int(l), *y = int(t), *w = int(r - l), *h = int(b - t);
}

// Scales the first and last pixel and takes the distance, not the width itself: x 1, width 3 at
// factor 2 gives pixels 2 to 6, so width 5.
void scale_rect(int x, int y, int w, int h, double sx, double sy, int *ox, int *oy, int *ow, int *oh) {
    auto round_even = [](double v) {
        const double r = std::nearbyint(v); // the default rounding mode: ties to even
        // The range test comes before the conversion, which would be undefined for values outside
        // int; NaN fails both comparisons and ends as INT32_MAX.
        return r >= INT32_MIN && r <= INT32_MAX ? int(r) : (r < 0 ? INT32_MIN : INT32_MAX);
    };
    *ox = round_even(x * sx);
    *oy = round_even(y * sy);
    *ow = int(
        std::clamp<int64_t>(int64_t(round_even((double(x) + w - 1) * sx)) - *ox + 1, INT32_MIN, INT32_MAX));
    *oh = int(
        std::clamp<int64_t>(int64_t(round_even((double(y) + h - 1) * sy)) - *oy + 1, INT32_MIN, INT32_MAX));
}
