// The script's own catalog: OpenCatalog, CloseCatalog and GetCatalogString over the catalog reader
// that the OS layer forwards to. One catalog at a time; it is apart from the player's own.
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "libs/system/plugins_commands.h"
#include "os/qmos_locale.h"
#include "runtime/applet.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/services.h"

namespace {

qmCatalog *script_cat = nullptr;

} // namespace

qmCatalog *script_catalog() {
    return script_cat;
}

void close_script_catalog() {
    qmos_close_catalog(script_cat);
    script_cat = nullptr;
}

int cmd_open_catalog(qmVmState *L) {
    // A linked directory tree to look in comes only from the creation of declared objects, never from a
    // script's table; it stays the declaration's.
    qmDirTreeNode *tree = take_declared_tree();
    check_args(L, 1, 2, 0, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    // a table (the options of a declared catalog) asks for no version; a number is the version, and
    // catalogs of any version are taken
    if (vm_type(L, 2) != QM_TTABLE && vm_type(L, 2) > QM_TNIL) arg_check_number(L, 2);
    print_progress(message_text(MSG_OPENINGCATALOG), name, 1);
    close_script_catalog();
    script_cat = qmos_open_catalog(L, name, tree);
    // a missing catalog is no error: the script's defaults stand
    if (script_cat)
        print_done();
    else
        print_failed();
    return 0;
}

int cmd_close_catalog(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    close_script_catalog();
    return 0;
}

int cmd_get_catalog_string(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const int id = arg_check_integer(L, 1);
    const char *fallback = arg_check_string(L, 2, nullptr);
    vm_push_string(L, qmos_catalog_string(script_cat, id, fallback));
    return 1;
}
