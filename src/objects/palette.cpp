// Palette records: the list that owns them, lookup, creation and freeing, the lookup slots through
// which brushes, pictures and displays reach palette objects, and the cycle-table reader.
#include "objects/palette.h"

#include <cstring>
#include <vector>

#include "display/display.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "objects/brush.h"
#include "objects/palette_std.h"
#include "os/qmos.h"
#include "runtime/command.h"

// Links through qmPalette::next. The head itself may change when the first record is freed, so
// code that edits the list works through a pointer to the link.
qmPalette *palette_list = nullptr;

// Walks from the oldest record and stops at the first match. On a miss *out is null, and only the
// lookup by number sets an error number.
int find_palette(const qmidinfo *id, qmPalette **out) {
    for (qmPalette *p = palette_list; p; p = p->next) {
        // A record with a handle has id 0 and is matched by handle alone. Without the second test,
        // a lookup of id 0 would find such a record.
        const bool match = id->handle ? p->header.id.handle == id->handle
                                      : !p->header.id.handle && p->header.id.id == id->id;
        if (match) {
            vm_hold_object(p);
            *out = p;
            return 0;
        }
    }
    *out = nullptr;
    if (id->handle) return ERR_FINDARRAY;
    set_error_number(id->id);
    return ERR_FINDPALETTE;
}

int palette_create(const uint32_t colours[256], qmidinfo *id, int depth, int transparent_pen,
                   const qmCycleRange *ranges, int range_count, const void *loader, qmPalette **out) {
    // The ranges are copied before the record exists, so a failure here has nothing to undo.
    qmCycleRange *own = nullptr;
    if (ranges && range_count > 0) {
        own = static_cast<qmCycleRange *>(qmos_alloc(int(sizeof(qmCycleRange)) * range_count, 0));
        if (!own) return ERR_MEM;
        std::memcpy(own, ranges, sizeof(qmCycleRange) * size_t(range_count));
    }
    auto *p = static_cast<qmPalette *>(qmos_alloc(sizeof(qmPalette), 1));
    // the wrapping handle is aimed at the record's colours once the record exists
    qmBitmap *bm = p ? alloc_bitmap(256, 1, BMF_WRAP, p->colours) : nullptr;
    // No bitmap needs freeing here: either the record failed and none was requested, or the bitmap
    // itself is what failed.
    if (!p || !bm) {
        qmos_free(own);
        qmos_free(p);
        return ERR_MEM;
    }
    bitmap_set_inner(bm, p->colours);
    p->header.type = OBJ_PALETTE;
    p->header.id = *id;
    // The incoming handle is only a request flag. The record's own address replaces it, and the
    // caller gets that back in *id for later lookups.
    if (id->handle) {
        p->header.id = {0, p};
        *id = p->header.id;
    }
    p->colour_bitmap = bm;
    std::memcpy(p->colours, colours, sizeof p->colours);
    p->transparent_pen = transparent_pen;
    p->depth = depth;
    p->cycle_ranges = own;
    // Kept at 0 when there is no array, so pointer and count agree.
    p->cycle_count = own ? range_count : 0;
    p->loader = loader;
    qmPalette **tail = &palette_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = p;
    if (out) *out = p;
    return 0;
}

// Does not unlink the record; both callers take it off the list first. The bitmap goes before the
// record because it wraps the colours stored inside it.
static void palette_destroy(qmVmState *L, qmPalette *p) {
    if (p->header.data) free_object_data(L, p->header.data);
    free_bitmap(p->colour_bitmap);
    qmos_free(p->cycle_ranges);
    qmos_free(p);
}

int palette_free(qmVmState *L, const qmidinfo *id) {
    qmPalette *p = nullptr;
    if (int err = find_palette(id, &p)) return err;
    // A nonzero result ends the call with the record still listed and intact.
    if (int rc = vm_release_object(p)) return rc;
    // The walk has no end test: it relies on the lookup having just found p in this list.
    qmPalette **link = &palette_list;
    while (*link != p)
        link = &(*link)->next;
    *link = p->next;
    palette_destroy(L, p);
    return 0;
}

void palettes_free_all(qmVmState *L) {
    while (qmPalette *p = palette_list) {
        // The head moves on before the record is destroyed, as p->next can't be read afterwards.
        palette_list = p->next;
        palette_destroy(L, p);
    }
}

// A nonzero given returns the pointer even when it is null, so a caller can explicitly ask for no
// palette. The result is borrowed, not a copy.
const uint32_t *palette_or_current(int given, const uint32_t *palette) {
    if (given) return palette;
    const displayarrayinfo *d = current_display;
    return d && d->bgpic ? d->bgpic->palette : nullptr;
}

int cycle_table_read(int index, qmVmState *L, int pen_count, qmCycleRange **out, int *out_count) {
    *out = nullptr;
    *out_count = 0;
    // Ranges collect here first, so an error in a later element returns with *out still null and
    // nothing for the caller to free.
    std::vector<qmCycleRange> ranges;
    for (int i = 0;; i++) {
        vm_direct_get_index(L, index, i);
        const int type = vm_type(L, -1);
        if (type == QM_TNIL) {
            vm_set_top(L, -2);
            break;
        }
        if (type != QM_TTABLE) {
            vm_set_top(L, -2);
            return ERR_TABLEORNIL;
        }
        // An absolute index keeps naming this element's table even if values are pushed above it.
        const int t = vm_get_top(L);
        int active = 1, reverse = 0, rate = 0, low = 0, high = 0;
        opt_get_int(L, t, "active", &active, nullptr);
        opt_get_int(L, t, "reverse", &reverse, nullptr);
        opt_get_int(L, t, "rate", &rate, nullptr);
        opt_get_int(L, t, "low", &low, nullptr);
        opt_get_int(L, t, "high", &high, nullptr);
        vm_set_top(L, -2);
        // Checked before the narrowing to 8 bits below, where 256 would turn into 0. With
        // pen_count 16, pens 0 to 15 pass and 16 is refused.
        if (low < 0 || low >= pen_count || high < 0 || high >= pen_count) return ERR_PENRANGE;
        qmCycleRange r = {};
        r.rate = uint16_t(rate);
        // Bit 0 is active and bit 1 is reverse: an active, reversed range gives 3, and an element
        // with neither field gives 1 through the defaults.
        r.flags = uint16_t((active ? 1 : 0) | (reverse ? 2 : 0));
        r.low = uint8_t(low);
        r.high = uint8_t(high);
        ranges.push_back(r);
    }
    if (ranges.empty()) return 0;
    auto *a = static_cast<qmCycleRange *>(qmos_alloc(int(sizeof(qmCycleRange) * ranges.size()), 0));
    if (!a) return ERR_MEM;
    std::memcpy(a, ranges.data(), sizeof(qmCycleRange) * ranges.size());
    *out = a;
    *out_count = int(ranges.size());
    return 0;
}

int palette_lookup_copy(qmVmState *, const qmidinfo *id, uint32_t colours[256], int *depth, int *pen,
                        qmCycleRange **ranges, int *range_count) {
    const qmCycleRange *own = nullptr;
    int count = 0, tpen = -1;
    // own points at ranges that still belong to the palette found, hence the copy below.
    if (int err = palette_lookup(id, colours, 0, 0, depth, nullptr, &tpen, &own, &count)) return err;
    if (pen) *pen = tpen;
    if (ranges) *ranges = nullptr;
    if (range_count) *range_count = 0;
    // The count is reported only along with a copied array; a caller passing null for ranges gets
    // 0 even if the palette has some.
    if (ranges && own && count > 0) {
        *ranges = static_cast<qmCycleRange *>(qmos_alloc(int(sizeof(qmCycleRange)) * count, 0));
        if (!*ranges) return ERR_MEM;
        std::memcpy(*ranges, own, sizeof(qmCycleRange) * size_t(count));
        if (range_count) *range_count = count;
    }
    return 0;
}

// Hands out pointers into the record without copying, so the view must not outlive the palette.
static int object_view(const qmidinfo *id, qmPaletteObjectView *out) {
    qmPalette *p = nullptr;
    if (int err = find_palette(id, &p)) return err;
    out->colours = p->colours;
    out->depth = p->depth;
    out->transparent_pen = p->transparent_pen;
    out->cycle_ranges = p->cycle_ranges;
    out->cycle_count = p->cycle_count;
    return 0;
}

int palette_install_services() {
    palette_object_lookup = object_view;
    brush_hooks.palette_lookup = palette_lookup_copy;
    // The address of the head is registered, not its current value, so the registration stays good
    // as the first record changes.
    return register_object_list(&palette_list);
}
