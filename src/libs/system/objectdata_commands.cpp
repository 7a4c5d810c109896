// Object data: script values that scripts attach under names to any object of the object registry or
// to a layer, and the kind-independent object queries (GetObjects, HaveObject, GetObjectType).
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "layers/layers.h"
#include "libs/system/plugins_commands.h"
#include "runtime/command.h"
#include "runtime/objects.h"

int (*layer_object_data_list)(qmVmState *L, int index, objectdatainfo ***list) = nullptr;

int layer_data_of_current_display(qmVmState *L, int index, objectdatainfo ***list) {
    // the display's own picture, not a selected one: layers of the display are meant
    displayarrayinfo *d = current_display;
    if (!d || !d->layers_on || !d->bgpic) return ERR_NOLAYERS;
    int position = 0;
    if (const int rc = get_layer_arg(L, index, d->bgpic, &position)) return rc;
    qmLayer *layer = layer_by_pos(d->bgpic, position);
    if (!layer) return ERR_LAYERRANGE;
    *list = &layer->data;
    return 0;
}

namespace {

// The data list of the object named by the type at index and the reference after it.
int object_data_list(qmVmState *L, int index, objectdatainfo ***list) {
    const int type = arg_check_integer(L, index);
    if (type == OBJ_LAYER)
        return layer_object_data_list ? layer_object_data_list(L, index + 1, list) : ERR_NOLAYERS;
    const qmidinfo id = arg_check_id(L, index + 1);
    void *node = find_object(type, &id);
    if (!node) return ERR_FINDARRAY;
    *list = &static_cast<objectheaderinfo *>(node)->data;
    return 0;
}

// A flag argument: a boolean, or a number that is true unless 0; absent or Nil gives the default.
bool opt_flag(qmVmState *L, int i, bool def) {
    if (vm_type(L, i) <= QM_TNIL) return def;
    if (vm_type(L, i) == QM_TBOOLEAN) return vm_to_boolean(L, i);
    return arg_check_number(L, i) != 0;
}

int missing_key(const char *key) {
    set_error_string(key);
    return ERR_FINDOBJECTDATA;
}

} // namespace

int cmd_get_object_data(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    const char *key = arg_check_string(L, 3, nullptr);
    if (!*key) return ERR_WRONGUSAGE;
    objectdatainfo **list;
    if (const int rc = object_data_list(L, 1, &list)) return rc;
    const objectdatainfo *e = find_object_data(*list, key);
    if (!e) return missing_key(key);
    vm_direct_get_index(L, VM_REGISTRY_INDEX, e->value_ref);
    return 1;
}

int cmd_set_object_data(qmVmState *L) {
    check_args(L, 4, 4, 0, 0);
    const char *key = arg_check_string(L, 3, nullptr);
    if (!*key) return ERR_WRONGUSAGE;
    objectdatainfo **list;
    if (const int rc = object_data_list(L, 1, &list)) return rc;
    return set_object_data(L, key, 4, list);
}

int cmd_clear_object_data(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    objectdatainfo **list;
    if (const int rc = object_data_list(L, 1, &list)) return rc;
    if (vm_type(L, 3) <= QM_TNIL) {
        objectdatainfo *all = *list;
        *list = nullptr;
        free_object_data(L, all);
        return 0;
    }
    const char *key = arg_check_string(L, 3, nullptr);
    if (!*key) return ERR_WRONGUSAGE;
    return remove_object_data(L, list, key) ? 0 : missing_key(key);
}

int cmd_copy_object_data(qmVmState *L) {
    check_args(L, 4, 5, 0, 0);
    objectdatainfo **source, **target;
    if (const int rc = object_data_list(L, 1, &source)) return rc;
    if (const int rc = object_data_list(L, 3, &target)) return rc;
    const bool overwrite = opt_flag(L, 5, true);
    for (const objectdatainfo *e = *source; e; e = e->next) {
        if (!overwrite && find_object_data(*target, e->key)) continue;
        // the value is on the stack before the target's old reference goes: copying an object's data
        // onto itself must not release the value it is about to store
        vm_direct_get_index(L, VM_REGISTRY_INDEX, e->value_ref);
        const int rc = set_object_data(L, e->key, -1, target);
        vm_set_top(L, -2);
        if (rc) return rc; // the entries copied so far stay
    }
    return 0;
}

int cmd_have_object_data(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    objectdatainfo **list;
    if (const int rc = object_data_list(L, 1, &list)) return rc;
    const char *key = arg_check_string(L, 3, nullptr);
    if (!*key) return ERR_WRONGUSAGE;
    vm_push_number(L, find_object_data(*list, key) ? 1 : 0);
    return 1;
}

int cmd_get_objects(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int type = arg_check_integer(L, 1);
    vm_new_table(L);
    vm_push_number(L, list_objects_of_type(L, type));
    return 2;
}

int cmd_have_object(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const int type = arg_check_integer(L, 1);
    const qmidinfo id = arg_check_id(L, 2);
    vm_push_number(L, find_object(type, &id) ? 1 : 0);
    return 1;
}

int cmd_get_object_type(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    vm_push_number(L, object_type_of_handle(arg_check_userdata(L, 1)));
    return 1;
}
