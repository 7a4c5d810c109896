// Menus: the MENU objects that CreateMenu builds from a script's nested table, the menu tree the back
// end draws, the item-state commands with their radio groups, and the item states a display keeps
// while its window is closed.
#pragma once
#include "display/display.h"

// Flags of a menu tree node.
enum : unsigned {
    MENUITEM_TOGGLE = 1,
    MENUITEM_SELECTED = 2,
    MENUITEM_DISABLED = 4,
    MENUITEM_RADIO = 8,
};

struct menuarrayinfo {
    objectheaderinfo header; // type OBJ_MENU (57)
    menuarrayinfo *next;
    qmos_menutreeinfo *tree;
};

// Every menu object, in creation order (the display library registers it as the MENU list).
extern menuarrayinfo *menu_list;

// One saved leaf: its node, the first item of its radio group (null outside a group) and its
// MENUITEM_SELECTED / MENUITEM_DISABLED bits.
struct menustaterecord {
    qmos_menutreeinfo *item;
    qmos_menutreeinfo *group;
    unsigned state;
};
// The saved states of a display (its menu_restore field): one block, the records right behind it.
struct menurestoreinfo {
    int count;
    menustaterecord *records;
};

// How item states reach the built-in back end; the platform fills the slots (an empty slot does
// nothing and reads 0). The display adapter, when one with menus is installed, is asked instead.
struct qmMenuBackend {
    int (*set_menu_bar)(displayarrayinfo *display);
    int (*set_item_state)(displayarrayinfo *display, qmos_menutreeinfo *node, unsigned set, unsigned clear);
    int (*item_state)(displayarrayinfo *display, qmos_menutreeinfo *node, int *state);
};
extern qmMenuBackend menu_backend;

// Builds a tree from the table at the stack index (depth 0 for the menu bar). 0 or an error code; on
// error nothing is left allocated. Argument readers may raise.
int menu_build_tree(qmVmState *L, int table, int depth, qmos_menutreeinfo **out);
// 0; 1542 while a display uses it; 1041 / 1537 when missing and report is set (else 0).
int menu_free_object(qmVmState *L, const qmidinfo &id, int report_missing);
// 0, 1041 (handle) or 1537 (number, stored for the message).
int menu_find(const qmidinfo &id, menuarrayinfo **out);
// Depth-first, ids without regard to case; *group_start gets the first item of the radio group.
qmos_menutreeinfo *menu_find_item(qmos_menutreeinfo *tree, const char *id, qmos_menutreeinfo **group_start);
// Sets and clears bits of an item through the adapter or the built-in back end; selecting a radio
// item first deselects the other items of its group. 0, 1662 or the back end's code.
int menu_set_item_state(displayarrayinfo *display, qmos_menutreeinfo *item, qmos_menutreeinfo *group,
                        unsigned set, unsigned clear);
// Every node counts 1 plus its submenu.
int menu_count_nodes(const qmos_menutreeinfo *tree);
// Saves the states of every leaf of the display's menu into its menu_restore array (replacing an older
// one): 0, 1000 or the back end's code. Called when the window closes with the save-menu flag.
int menu_save_states(displayarrayinfo *display);
// Applies the saved states to the reopened window and drops them: 0 or the first error.
int menu_restore_states(displayarrayinfo *display);
void menu_drop_states(displayarrayinfo *display);

// The tree of the display's menu object, or null.
qmos_menutreeinfo *menu_tree_of_display(displayarrayinfo *display);
// Frees every menu object (shutdown); displays must have let go of them.
void menus_free_all(qmVmState *L);
// Fills display_services.free_menus; the display library's opener calls it.
void menus_install();

// The commands of the display library, with the engine's command signature.
int cmd_createmenu(qmVmState *L);
int cmd_freemenu(qmVmState *L);
int cmd_selectmenuitem(qmVmState *L);
int cmd_deselectmenuitem(qmVmState *L);
int cmd_ismenuitemselected(qmVmState *L);
int cmd_disablemenuitem(qmVmState *L);
int cmd_enablemenuitem(qmVmState *L);
int cmd_ismenuitemdisabled(qmVmState *L);
