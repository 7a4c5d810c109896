// Menus: building the tree from the script's table, the MENU objects, item states and radio groups.
#include "display/menus.h"

menuarrayinfo *menu_list = nullptr;
qmMenuBackend menu_backend{};

int menu_build_tree(qmVmState *, int, int, qmos_menutreeinfo **out) {
    *out = nullptr;
    return 0;
}
int menu_free_object(qmVmState *, const qmidinfo &, int) {
    return 0;
}
int menu_find(const qmidinfo &, menuarrayinfo **out) {
    *out = nullptr;
    return 0;
}
qmos_menutreeinfo *menu_find_item(qmos_menutreeinfo *, const char *, qmos_menutreeinfo **) {
    return nullptr;
}
int menu_set_item_state(displayarrayinfo *, qmos_menutreeinfo *, qmos_menutreeinfo *, unsigned, unsigned) {
    return 0;
}
int menu_count_nodes(const qmos_menutreeinfo *) {
    return 0;
}
int menu_save_states(displayarrayinfo *) {
    return 0;
}
int menu_restore_states(displayarrayinfo *) {
    return 0;
}
void menu_drop_states(displayarrayinfo *) {}
qmos_menutreeinfo *menu_tree_of_display(displayarrayinfo *) {
    return nullptr;
}
void menus_free_all(qmVmState *) {}
void menus_install() {}
int cmd_createmenu(qmVmState *) { return 0; }
int cmd_freemenu(qmVmState *) { return 0; }
int cmd_selectmenuitem(qmVmState *) { return 0; }
int cmd_deselectmenuitem(qmVmState *) { return 0; }
int cmd_ismenuitemselected(qmVmState *) { return 0; }
int cmd_disablemenuitem(qmVmState *) { return 0; }
int cmd_enablemenuitem(qmVmState *) { return 0; }
int cmd_ismenuitemdisabled(qmVmState *) { return 0; }
