// Drag and size regions: reading the lists from the display options and hit-testing a point. A list is
// read whole into a scratch copy first, so a bad element leaves the display's list as it was.
#include "display/regions.h"

#include <cstring>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "runtime/command.h"

int region_list_parse(qmVmState *L, int options, const char *key, qmreginfo *list, int *count, int *given) {
    if (options < 0) options = vm_get_top(L) + options + 1;
    vm_push_string(L, key);
    vm_get_field(L, options);
    const int field = vm_get_top(L);
    int rc = 0;
    qmreginfo scratch[DISPLAY_REGION_MAX];
    int n = 0;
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
            opt_get_int(L, element, "type", &r.type, nullptr);
            have += opt_get_int(L, element, "x", &r.x, &found);
            have += opt_get_int(L, element, "y", &r.y, &found);
            have += opt_get_int(L, element, "width", &r.width, &found);
            have += opt_get_int(L, element, "height", &r.height, &found);
            if (r.type != REGION_BOX) rc = ERR_WRONGUSAGE;
            else if (have != 4) rc = ERR_MISSINGPARAMTR;
            else if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0) rc = ERR_WRONGUSAGE;
            else scratch[n++] = r;
        }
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

namespace {

bool inside(const qmreginfo &r, int x, int y) {
    // 64-bit ends: a box near the int range must not wrap
    return x >= r.x && y >= r.y && int64_t(x) < int64_t(r.x) + r.width && int64_t(y) < int64_t(r.y) + r.height;
}

} // namespace

int region_hit_test(const displayarrayinfo *d, int x, int y) {
    if (!d) return REGION_HIT_NONE;
    for (int i = 0; i < d->size_count && i < DISPLAY_REGION_MAX; i++)
        if (inside(d->size_regions[i], x, y)) return REGION_HIT_SIZE;
    for (int i = 0; i < d->drag_count && i < DISPLAY_REGION_MAX; i++)
        if (inside(d->drag_regions[i], x, y)) return REGION_HIT_DRAG;
    return REGION_HIT_NONE;
}
