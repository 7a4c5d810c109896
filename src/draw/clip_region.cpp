// Clip regions: the program-wide list with its lookups and deferred frees, the cropping of a region's
// mask to the output's top-left corner, and the shape helpers that build masks (polygon fill, polygon
// clipping against one boundary, elliptical arc points).
#include "draw/clip_region.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/angle_tables.h"
#include "gfx/bitmap_locks.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "os/qmos.h"

// Regions live in one singly linked list in creation order. Adding crops the mask before the
// record is linked, so no half-built region can be found. Releasing a region that a layer still
// uses only marks it, and the later sweep unlinks and frees it once the layer hook stops reporting
// use. Temporary regions share the freeing of contents but bypass the list. The shape helpers at
// the end touch neither the list nor the hooks and work only on what the caller passes.
qmClipRegion *clip_region_list = nullptr;
qmClipRegionHooks clip_region_hooks = {};

namespace {

bool same_id(const qmidinfo &a, const qmidinfo &b) {
    return a.id == b.id && a.handle == b.handle;
}

// The walk holds the address of the link rather than the record, so the head needs no special
// case. A region that is not in the list leaves the list unchanged.
void unlink(qmClipRegion *region) {
    for (qmClipRegion **p = &clip_region_list; *p; p = &(*p)->next)
        if (*p == region) {
            *p = region->next;
            region->next = nullptr;
            return;
        }
}

// While no hook is installed every region counts as unused, so a release frees it at once.
bool used_by_layer(const qmClipRegion *region) {
    return clip_region_hooks.layer_uses && clip_region_hooks.layer_uses(&region->header.id);
}

int saturate(int64_t v) {
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int(v);
}

// Converting a NaN or an out-of-range double to int is undefined in C++, so both are dealt with
// before the cast.
int trunc_to_int(double v) {
    if (std::isnan(v)) return 0;
    return v <= double(INT32_MIN) ? INT32_MIN : v >= double(INT32_MAX) ? INT32_MAX : int(v);
}

} // namespace

int clip_region_register() {
    return register_object_list(&clip_region_list);
}

// With duplicate ids the oldest match wins. The search goes on past a pending region, so a newer
// one with the same id is still found.
int find_clip_region(const qmidinfo *id, qmClipRegion **out, int flags) {
    *out = nullptr;
    qmClipRegion *r = clip_region_list;
    for (; r; r = r->next)
        if (same_id(r->header.id, *id) && (!r->pending_free || (flags & FCR_PENDING))) break;
    if (!r) {
        if (id->handle) return ERR_FINDARRAY;
        set_error_number(id->id);
        return ERR_FINDCLIPREGION;
    }
    // The lock is checked before the hold, so a refused region is neither held nor handed out.
    if ((flags & FCR_MODIFY) && r->locked > 0) return ERR_LOCKEDOBJ;
    vm_hold_object(r);
    *out = r;
    return 0;
}

int clip_region_add(const qmidinfo *id, int automatic, int x, int y, int width, int height, qmBitmap *mask,
                    qmClipRegion **out) {
    *out = nullptr;
    auto *r = static_cast<qmClipRegion *>(qmos_alloc(int(sizeof(qmClipRegion)), 1));
    if (!r) {
        if (mask) free_mask(mask);
        return ERR_MEM;
    }
    // An unmoved mask is kept as it is, and a moved one is replaced and freed in the call. On
    // failure the call leaves mask pointing at the original, so freeing it here happens exactly
    // once.
    if (const int err = crop_clip_region_mask(&x, &y, &width, &height, &mask, 0, 1)) {
        if (mask) free_mask(mask);
        qmos_free(r);
        return err;
    }
    r->header.type = OBJ_CLIPREGION;
    r->header.id = *id;
    // The record's own address serves as the handle, since no two live records can share it.
    if (automatic && !id->handle) r->header.id.handle = r;
    r->x = x, r->y = y, r->width = width, r->height = height;
    r->shape = mask;
    qmClipRegion **p = &clip_region_list;
    while (*p)
        p = &(*p)->next;
    *p = r;
    *out = r;
    return 0;
}

void free_clip_region_contents(qmVmState *L, qmClipRegion *region) {
    if (region->shape) free_mask(region->shape);
    region->shape = nullptr;
    free_object_data(L, region->header.data);
    region->header.data = nullptr;
}

// A marked record stays linked, because the sweep finds it only through the list.
void clip_region_release(qmVmState *L, qmClipRegion *region) {
    if (used_by_layer(region)) {
        region->pending_free = 1;
        return;
    }
    unlink(region);
    free_clip_region_contents(L, region);
    qmos_free(region);
}

void sweep_freed_clip_regions(qmVmState *L) {
    for (qmClipRegion **p = &clip_region_list; *p;) {
        qmClipRegion *r = *p;
        if (r->pending_free && !used_by_layer(r)) {
            *p = r->next;
            free_clip_region_contents(L, r);
            qmos_free(r);
        } else {
            // The link advances only past a kept region; after a removal it already points at the
            // next one.
            p = &r->next;
        }
    }
}

void free_all_clip_regions(qmVmState *L) {
    while (qmClipRegion *r = clip_region_list) {
        // The head moves on before the record is freed, because next is read from that record. Use
        // by layers is not asked about here.
        clip_region_list = r->next;
        free_clip_region_contents(L, r);
        qmos_free(r);
    }
}

void free_temporary_clip_region(qmVmState *L, qmClipRegion *region) {
    if (!region) return;
    free_clip_region_contents(L, region);
    qmos_free(region);
}

// With x = -10 and width = 100 the result is x = 0 and width = 90, and the mask is read from
// column 10 on. The work is done in locals, so a failed allocation leaves the caller's values
// alone. Without a mask the width or height can come out zero or negative and the call still
// returns 0.
int crop_clip_region_mask(int *x, int *y, int *width, int *height, qmBitmap **mask, int copy, int free_old) {
    int nx = *x, ny = *y, nw = *width, nh = *height, ox = 0, oy = 0;
    if (nx < 0) {
        nw = saturate(int64_t(nw) + nx);
        ox = saturate(-int64_t(nx));
        nx = 0;
    }
    if (ny < 0) {
        nh = saturate(int64_t(nh) + ny);
        oy = saturate(-int64_t(ny));
        ny = 0;
    }
    qmBitmap *old = *mask;
    qmBitmap *fresh = nullptr;
    if (old && (ox || oy || copy)) {
        // the new mask is cleared, then receives the old one's bits from the offset on; the old mask
        // is never read beyond its own size
        fresh = nw > 0 && nh > 0 ? alloc_mask(nullptr, nw, nh, 1, nullptr, 0) : nullptr;
        if (!fresh) return ERR_ALLOCMASK;
        const int w = int(std::clamp<int64_t>(int64_t(old->width) - ox, 0, nw));
        const int h = int(std::clamp<int64_t>(int64_t(old->height) - oy, 0, nh));
        blit_mask(old, ox, oy, fresh, 0, 0, w, h, MASKVANILLACOPY, nullptr, 0);
    }
    *x = nx, *y = ny, *width = nw, *height = nh;
    if (fresh) {
        if (free_old) free_mask(old);
        *mask = fresh;
    }
    return 0;
}

void fill_polygon_mask(qmBitmap *mask, const qmPoint *points, int count, int *work) {
    if (!mask || !points || count < 2) return;
    if (mask->kind < BMKIND_ALPHA || mask->kind > BMKIND_CHUNKY) return;
    int *scratch = work;
    if (!scratch) {
        scratch = static_cast<int *>(qmos_alloc(int(std::min<int64_t>(int64_t(count) * 4, INT32_MAX)), 0));
        if (!scratch || int64_t(count) * 4 > INT32_MAX) {
            // A count whose byte size exceeds an int is refused here, because the allocation above
            // was capped and would be too short.
            qmos_free(scratch);
            return;
        }
    }
    {
        gfxb::PlaneLock lock(mask, 1);
        // a plane's rows hold at least width / 8 bytes; a row too short for the width is not trusted
        if (lock.ok() && int64_t(lock.bpr) * 8 >= mask->width)
            polygon_mask_scanfill(lock.base, lock.bpr, mask->width, mask->height, scratch, points, count);
    }
    if (scratch != work) qmos_free(scratch);
}

// An edge adds its start point when that is inside, and the crossing when its ends lie on
// different sides, which gives the bound of two points per edge.
int clip_polygon_edge(int count, qmPoint *points, qmPoint *out, int limit, int side) {
    if (count <= 0 || side < 0 || side > 3) return 0;
    points[count] = points[0];
    auto inside = [&](const qmPoint &p) {
        switch (side) {
        case 0: return p.x >= limit;
        case 1: return p.y >= limit;
        case 2: return p.x <= limit;
        default: return p.y <= limit;
        }
    };
    int n = 0;
    for (int i = 0; i < count; i++) {
        const qmPoint &a = points[i], &b = points[i + 1];
        const bool ia = inside(a), ib = inside(b);
        if (ia) out[n++] = a;
        if (ia == ib) continue;
        // Only a crossing edge gets here, so for the x sides the divisor is not zero. A vertical
        // edge cut by a y side has an infinite slope, and the division below then yields 0 and
        // keeps a.x. From (0,0) to (20,10) with x >= 10 the slope is 0.5 and the point is (10,5).
        const double slope = (double(b.y) - a.y) / (double(b.x) - a.x);
        if (side == 0 || side == 2)
            out[n++] = {limit, saturate(int64_t(a.y) + trunc_to_int(slope * (double(limit) - a.x)))};
        else
            out[n++] = {saturate(int64_t(a.x) + trunc_to_int((double(limit) - a.y) / slope)), limit};
    }
    return n;
}

int ellipse_arc_points(qmPoint *out, int capacity, int rx, int ry, int first_angle, int end_angle) {
    if (rx < 0 || ry < 0 || !out || capacity <= 0) return 0;
    const bool full = first_angle == 0 && end_angle == 360;
    int first = ((first_angle % 360) + 360) % 360;
    int last = full ? 360 : ((end_angle % 360) + 360) % 360;
    // From 270 to 90 degrees last becomes 450, so the loop writes 181 points, and the centre and
    // first point make 183.
    if (last < first) last += 360; // the arc runs on clockwise through 0 degrees
    auto point = [&](int angle) {
        const int a = angle % 360;
        // 64 bits: (2 r + 1) x 1024 does not fit an int for large radii
        return qmPoint{saturate(rx + (2 * int64_t(rx) + 1) * cos1024[a] / 2048),
                       saturate(ry + (2 * int64_t(ry) + 1) * sin1024[a] / 2048)};
    };
    int n = 0;
    for (int a = first; a <= last && n < capacity; a++)
        out[n++] = point(a);
    if (!full) {
        if (n < capacity) out[n++] = {rx, ry};
        if (n < capacity) out[n++] = point(first);
    }
    return n;
}
