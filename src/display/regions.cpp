// Drag and size regions: reading the lists from the display options. A list is read whole into a
// scratch copy first, so a bad element leaves the display's list as it was.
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
            if (r.type != REGION_BOX)
                rc = ERR_WRONGUSAGE;
            else if (have != 4)
                rc = ERR_MISSINGPARAMTR;
            else if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0)
                rc = ERR_WRONGUSAGE;
            else
                scratch[n++] = r;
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
