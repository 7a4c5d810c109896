// Display placements in the preferences: read before the declared displays are made, written back
// each time a display that remembers its placement closes, so that the next run opens it there.
#include "startup/placements.h"

#include <cstring>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "libs/system/prefs.h"
#include "runtime/streams.h"

namespace {

constexpr char PLACEMENT_KEY[] = "__placement";

// Whether the preferences file holds the binary form (it starts with "PRFS").
bool binary_prefs() {
    char path[PREFS_PATH_SIZE];
    if (prefs_file_path(path, sizeof path, ERR_READFILE)) return false;
    qmStream *s = open_stream(path, STREAM_READ | STREAM_UTF8_NAME, nullptr);
    if (!s) return false;
    char magic[4];
    const bool binary = read_stream(s, magic, 4) == 4 && std::memcmp(magic, "PRFS", 4) == 0;
    close_stream(s);
    return binary;
}

} // namespace

int load_display_placements(qmVmState *L) {
    const int top = vm_get_top(L);
    if (load_prefs(L, 0, nullptr) != 0) return 0;
    vm_push_string(L, PLACEMENT_KEY);
    vm_direct_get(L, -2);
    const bool found = vm_type(L, -1) == QM_TTABLE;
    if (found) {
        vm_push_string(L, PLACEMENT_KEY);
        vm_push_copy(L, -2);
        vm_direct_set(L, VM_REGISTRY_INDEX);
    }
    vm_set_top(L, top);
    return found ? 1 : 0;
}

void save_display_placements(qmVmState *L) {
    const int top = vm_get_top(L);
    char path[PREFS_PATH_SIZE];
    if (prefs_file_path(path, sizeof path, ERR_WRITEFILE)) return; // no identifier: no preferences
    const char *form = binary_prefs() ? "inbuilt" : nullptr;
    int missing = 0;
    int rc = load_prefs(L, 0, form, &missing);
    if (rc == ERR_READFILE && missing) {
        vm_new_table(L);
        rc = 0;
    }
    if (rc) return; // the script's entries are not ours to lose
    vm_push_string(L, PLACEMENT_KEY);
    vm_push_string(L, PLACEMENT_KEY);
    vm_direct_get(L, VM_REGISTRY_INDEX);
    vm_direct_set(L, -3);
    save_prefs(L, vm_get_top(L), form);
    vm_set_top(L, top);
}
