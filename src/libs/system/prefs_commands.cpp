// The system library's preferences commands: LoadPrefs, SavePrefs and DeletePrefs, thin wrappers over
// the routines of prefs.h.
#include "engine/api.h"
#include "engine/errcodes.h"
#include "libs/system/prefs.h"
#include "libs/system/system_parts.h"
#include "runtime/command.h"

namespace {

constexpr int ADAPTER_NAME_SIZE = 256; // at most 255 bytes and a NUL

// Checks the table argument and reads the "adapter" of the options; Nil counts as no options.
void prefs_args(qmVmState *L, char (&adapter)[ADAPTER_NAME_SIZE]) {
    check_args(L, 1, 2, 0, 0);
    arg_check_table(L, 1);
    adapter[0] = 0;
    if (vm_get_top(L) >= 2 && vm_type(L, 2) != QM_TNIL) {
        arg_check_table(L, 2);
        opt_get_string(L, 2, "adapter", adapter, ADAPTER_NAME_SIZE, nullptr);
    }
}

int cmd_load_prefs(qmVmState *L) {
    char adapter[ADAPTER_NAME_SIZE];
    prefs_args(L, adapter);
    int missing = 0;
    const int rc = load_prefs(L, 1, adapter, &missing);
    // No file yet: the defaults stand. A file that is there but does not open is an error.
    return rc == ERR_READFILE && missing ? 0 : rc;
}

int cmd_save_prefs(qmVmState *L) {
    char adapter[ADAPTER_NAME_SIZE];
    prefs_args(L, adapter);
    return save_prefs(L, 1, adapter);
}

int cmd_delete_prefs(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    return delete_prefs();
}

} // namespace

const qmCommandEntry system_prefs_commands[] = {
    {"LoadPrefs", cmd_load_prefs},
    {"SavePrefs", cmd_save_prefs},
    {"DeletePrefs", cmd_delete_prefs},
    {nullptr, nullptr},
};
