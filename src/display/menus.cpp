// Menus: the tree built from the script's nested table, the MENU objects, item states with their radio
// groups, and the states a display keeps while its window is closed. Item states live in the back end
// (the display adapter when it offers menus, else the built-in menu bar through menu_backend).
#include "display/menus.h"

#include <cstring>
#include <strings.h>

#include "display/display_backend.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/adapter_call.h"
#include "runtime/command.h"

// Turns nested script tables into trees of menu nodes and routes reads and changes of item states
// to the display adapter or to the slots of menu_backend. Creation runs through menu_build_tree
// and build_item, which call each other once per submenu level, and only a complete tree becomes a
// menu object in menu_list. The item commands pass item_checks first, which resolves the two ids
// to a display, a node and the head of its radio group. Nodes hold the script's flags but not the
// current state, so a closing window's states are read by menu_save_states and written back by
// menu_restore_states. The saved records point into the tree, so the tree must outlive them.
menuarrayinfo *menu_list = nullptr;
qmMenuBackend menu_backend{};

namespace {

constexpr int MENU_MAX_DEPTH = 2; // titles, items, one level of submenus
// The two bits a saved record keeps, 2 | 4 = 6; toggle and radio are fixed properties of the node
// and are not saved.
constexpr unsigned STATE_BITS = MENUITEM_SELECTED | MENUITEM_DISABLED;

using SetAttrsFn = int (*)(void *, qmos_menutreeinfo *, unsigned, unsigned, int);
using GetAttrsFn = int (*)(void *, qmos_menutreeinfo *, unsigned *, int);

// A node and its name in one block, the text right behind the node.
qmos_menutreeinfo *new_node(const char *name) {
    // The length includes the terminating zero; without a name nothing is added and the name field
    // is left alone. Callers read fields such as child and next without setting them, so the block
    // has to arrive zeroed.
    const size_t len = name ? std::strlen(name) + 1 : 0;
    auto *n = static_cast<qmos_menutreeinfo *>(qmos_alloc(int(sizeof(qmos_menutreeinfo) + len), 1));
    if (!n) return nullptr;
    if (name) {
        n->name = reinterpret_cast<char *>(n + 1);
        std::memcpy(n->name, name, len);
    }
    return n;
}

// Reads one item table (on the stack top) into a node appended behind *tail.
int build_item(qmVmState *L, int item, int depth, qmos_menutreeinfo ***tail) {
    // Index 0 of the item table is its name, index 1 its optional submenu. Each value pushed here
    // is popped again before the function returns, so the item table is back on top for the
    // caller.
    vm_direct_get_index(L, item, 0);
    const int name_type = vm_type(L, -1);
    const char *name = nullptr;
    // A missing name is accepted below the menu bar and gives a separator, as an empty string
    // does; a title at depth 0 must have a nonempty string.
    if (depth == 0 || name_type != QM_TNIL) {
        if (name_type != QM_TSTRING) {
            vm_set_top(L, -2);
            return ERR_STRINGEXPECTED;
        }
        name = vm_to_string(L, -1);
        if (!*name) {
            if (depth == 0) {
                vm_set_top(L, -2);
                return ERR_WRONGUSAGE;
            }
            name = nullptr; // a separator
        }
    }
    qmos_menutreeinfo *node = new_node(name);
    // The pop waits until new_node has copied the text, because name points into the string that
    // this stack slot keeps alive.
    vm_set_top(L, -2);
    if (!node) return ERR_MEM;
    **tail = node;
    *tail = &node->next;

    // The node is already linked into the tree at this point, so any failure from here on, raised
    // or returned, leaves it to the cleanup in menu_build_tree.
    vm_direct_get_index(L, item, 1);
    const int sub_type = vm_type(L, -1);
    int rc = 0;
    if (sub_type == QM_TTABLE) {
        // Titles are depth 0, so a table found in an item at depth 2 would open a fourth level and
        // is refused. A failing inner build resets node->child to null, which keeps the outer
        // cleanup from freeing that branch twice.
        rc = depth >= MENU_MAX_DEPTH ? ERR_MENUCOMPLEXITY
                                     : menu_build_tree(L, vm_get_top(L), depth + 1, &node->child);
    } else if (sub_type != QM_TNIL) {
        rc = ERR_TABLEORNIL;
    }
    vm_set_top(L, -2);
    // A node with a submenu ends here, so its flags, id and hotkey are not read and it cannot be
    // found by id. An empty submenu table leaves child null, and the node goes on as a leaf.
    if (rc || node->child) return rc;

    opt_get_uint(L, item, "flags", &node->flags, nullptr);
    if ((node->flags & MENUITEM_TOGGLE) && (node->flags & MENUITEM_RADIO)) return ERR_RADIOTOGGLEMENU;
    char *text = nullptr;
    int length = 0;
    opt_get_string_copy(L, item, "id", 0, nullptr, &text, &length, nullptr);
    node->id = text;
    // Cleared so that an item without a hotkey cannot end up holding the pointer to the id's copy,
    // which would give one string two owners.
    text = nullptr;
    opt_get_string_copy(L, item, "hotkey", 0, nullptr, &text, &length, nullptr);
    node->hotkey = text;
    return 0;
}

// Compares by address over the open and closed displays alike, since a closed display still refers
// to its menu.
bool attached(const menuarrayinfo *m) {
    for (displayarrayinfo *d = display_list; d; d = d->next)
        if (d->menu == m) return true;
    return false;
}

bool adapter_menus() {
    return display_adapter() && (gfxa::flags() & DISPADAPTER_MENUS);
}

// The two sources report success in opposite ways: the adapter call returns nonzero when it
// worked, the back end slot returns 0. *state is 0 on every failure of the back end slot.
int read_state(displayarrayinfo *d, qmos_menutreeinfo *item, unsigned *state) {
    *state = 0;
    if (qmPluginInfo *ad = display_adapter()) {
        if (!gfxa::call<GetAttrsFn>(ad->GetMenuAttributes, d->platform_data, item, state, 0))
            return ERR_GETMENUATTRS;
        return 0;
    }
    int s = 0;
    if (menu_backend.item_state) {
        if (const int rc = menu_backend.item_state(d, item, &s)) return rc;
    }
    *state = unsigned(s);
    return 0;
}

// The checks every item-state command makes, in their order; *item and *group on success.
int item_checks(qmVmState *L, displayarrayinfo **out, qmos_menutreeinfo **item, qmos_menutreeinfo **group) {
    check_args(L, 2, 2, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const char *item_id = arg_check_string(L, 2, nullptr);
    // An id with neither number nor handle names no display and is answered before the search.
    // Which error it gets depends on whether an adapter is installed.
    if (id.id == 0 && !id.handle) return display_adapter() ? ERR_DISPLAYADAPTERSUPPORT : ERR_NOCONTEXTMENU;
    // The state functions call an installed adapter without looking at its flags, so for the
    // commands this is the place where an adapter lacking menus is turned away.
    if (display_adapter() && !adapter_menus()) return ERR_DISPLAYADAPTERSUPPORT;
    displayarrayinfo *d = nullptr;
    if (const int rc = find_display(id, &d)) return rc;
    if (!d->menu) return ERR_NOMENU;
    if (!d->open) return ERR_CLOSEDDISPLAY;
    if (d->fullscreen) return ERR_FULLSCREEN;
    *item = menu_find_item(d->menu->tree, item_id, group);
    if (!*item) {
        // Stores the id the script asked for, so the error message can name it.
        set_error_string(item_id);
        return ERR_FINDMENUITEM;
    }
    *out = d;
    return 0;
}

bool selectable(const qmos_menutreeinfo *item) {
    return item->flags & (MENUITEM_TOGGLE | MENUITEM_RADIO);
}

// Select, deselect, disable and enable: the checks, then the bits.
int change_state(qmVmState *L, unsigned set, unsigned clear) {
    displayarrayinfo *d = nullptr;
    qmos_menutreeinfo *item = nullptr, *group = nullptr;
    if (const int rc = item_checks(L, &d, &item, &group)) return rc;
    // Only the selected bit needs a toggle or radio item; disabling and enabling work on any item
    // found. Selecting an item whose flags are 0 is a usage error.
    if (((set | clear) & MENUITEM_SELECTED) && !selectable(item)) return ERR_WRONGUSAGE;
    // A radio item loses its selection only when another one of its group is selected, so a direct
    // deselect is refused.
    if ((clear & MENUITEM_SELECTED) && (item->flags & MENUITEM_RADIO)) return ERR_WRONGUSAGE;
    return menu_set_item_state(d, item, group, set, clear);
}

int query_state(qmVmState *L, unsigned bit) {
    displayarrayinfo *d = nullptr;
    qmos_menutreeinfo *item = nullptr, *group = nullptr;
    if (const int rc = item_checks(L, &d, &item, &group)) return rc;
    if (bit == MENUITEM_SELECTED && !selectable(item)) return ERR_WRONGUSAGE;
    unsigned state = 0;
    if (const int rc = read_state(d, item, &state)) return rc;
    vm_push_number(L, (state & bit) ? 1 : 0);
    // The 1 is the number of values pushed for the script, not an error code.
    return 1;
}

void unlink_menu(menuarrayinfo *m) {
    // Walks the links rather than the nodes, so removing the first menu changes menu_list itself
    // without a special case.
    for (menuarrayinfo **p = &menu_list; *p; p = &(*p)->next) {
        if (*p == m) {
            *p = m->next;
            return;
        }
    }
}

void free_menu(qmVmState *L, menuarrayinfo *m) {
    menu_tree_free(m->tree, 0);
    // The object's data can only be released through the script state, so this step is skipped
    // when there is none. The caller must have unlinked the menu already.
    if (L) free_object_data(L, m->header.data);
    qmos_free(m);
}

} // namespace

int menu_build_tree(qmVmState *L, int table, int depth, qmos_menutreeinfo **out) {
    // A relative index would shift with the first push, so it is made absolute: -1 with five
    // values on the stack becomes 5.
    if (table < 0) table = vm_get_top(L) + table + 1;
    *out = nullptr;
    // the items read so far go with a failure, also with an error an item's field raises (a flags
    // field that is no number unwinds past this frame)
    struct Partial {
        // Holds the caller's pointer while the tree is unfinished. Its destructor frees the nodes
        // on a returned error and on unwinding alike, and clearing tree disarms it.
        qmos_menutreeinfo **tree;
        ~Partial() {
            if (!tree) return;
            menu_tree_free(*tree, 0);
            *tree = nullptr;
        }
    } partial{out};
    qmos_menutreeinfo **tail = out;
    int rc = 0;
    // Entries are read from index 0 up to the first nil, so a gap ends the list. An empty table
    // succeeds with *out null, and rejecting that is up to the caller.
    for (int i = 0;; i++) {
        vm_direct_get_index(L, table, i);
        const int type = vm_type(L, -1);
        if (type == QM_TNIL) {
            vm_set_top(L, -2);
            break;
        }
        rc = type == QM_TTABLE ? build_item(L, vm_get_top(L), depth, &tail) : ERR_TABLEORNIL;
        vm_set_top(L, -2);
        if (rc) break;
    }
    if (!rc) partial.tree = nullptr; // the caller owns the tree
    return rc;
}

int menu_find(const qmidinfo &id, menuarrayinfo **out) {
    for (menuarrayinfo *m = menu_list; m; m = m->next) {
        // Both parts must match: numbered menus have a null handle, automatic ones have number 0
        // and their own address as handle.
        if (m->header.id.handle == id.handle && m->header.id.id == id.id) {
            *out = m;
            return 0;
        }
    }
    *out = nullptr;
    if (id.handle) return ERR_FINDARRAY;
    set_error_number(id.id);
    return ERR_FINDMENU;
}

int menu_free_object(qmVmState *L, const qmidinfo &id, int report_missing) {
    menuarrayinfo *m = nullptr;
    if (const int rc = menu_find(id, &m)) return report_missing ? rc : 0;
    // Tested before unlinking, so a refused call leaves the menu in the list and usable.
    if (attached(m)) return ERR_MENUATTACHED;
    unlink_menu(m);
    free_menu(L, m);
    return 0;
}

// A group is an unbroken run of radio leaves among siblings; a node without the radio flag, or one
// with a submenu, ends it. For radio A, radio B, separator without flags, radio C, finding B
// reports A, and finding C reports C itself. With duplicate ids the first in tree order wins.
// *group_start is written only when the item is found, and is null for a non-radio item.
qmos_menutreeinfo *menu_find_item(qmos_menutreeinfo *tree, const char *id, qmos_menutreeinfo **group_start) {
    qmos_menutreeinfo *group = nullptr;
    for (qmos_menutreeinfo *n = tree; n; n = n->next) {
        if (n->flags & MENUITEM_RADIO && !n->child) {
            if (!group) group = n;
        } else {
            group = nullptr;
        }
        if (n->id && strcasecmp(n->id, id) == 0) {
            if (group_start) *group_start = group;
            return n;
        }
        if (n->child) {
            if (qmos_menutreeinfo *found = menu_find_item(n->child, id, group_start)) return found;
        }
    }
    return nullptr;
}

int menu_set_item_state(displayarrayinfo *d, qmos_menutreeinfo *item, qmos_menutreeinfo *group, unsigned set,
                        unsigned clear) {
    if (qmPluginInfo *ad = display_adapter()) {
        // the adapter keeps its radio groups itself
        if (!gfxa::call<SetAttrsFn>(ad->SetMenuAttributes, d->platform_data, item, set, clear, 0))
            return ERR_SETMENUATTRS;
        return 0;
    }
    if (!menu_backend.set_item_state) return 0;
    // The other members are cleared before the item is set, so two are not selected at once. In a
    // group A, B, C, selecting B clears A, clears C, then sets B. A failing call stops the
    // sequence, and members already cleared stay cleared.
    if (group && (set & MENUITEM_SELECTED)) {
        for (qmos_menutreeinfo *n = group; n && (n->flags & MENUITEM_RADIO) && !n->child; n = n->next) {
            if (n == item) continue;
            if (const int rc = menu_backend.set_item_state(d, n, 0, MENUITEM_SELECTED)) return rc;
        }
    }
    return menu_backend.set_item_state(d, item, set, clear);
}

int menu_count_nodes(const qmos_menutreeinfo *tree) {
    int n = 0;
    for (; tree; tree = tree->next)
        n += 1 + menu_count_nodes(tree->child);
    return n;
}

namespace {

// Follows the group rule of menu_find_item, so a record carries the same group head that a command
// would get for that item. Nodes with a submenu are descended into but get no record.
int save_leaves(displayarrayinfo *d, qmos_menutreeinfo *first, menurestoreinfo *r, int capacity) {
    qmos_menutreeinfo *group = nullptr;
    for (qmos_menutreeinfo *n = first; n; n = n->next) {
        const bool radio = (n->flags & MENUITEM_RADIO) && !n->child;
        group = radio ? (group ? group : n) : nullptr;
        if (n->child) {
            if (const int rc = save_leaves(d, n->child, r, capacity)) return rc;
            continue;
        }
        // The capacity test keeps the writes inside the block; it should not be reached, as the
        // capacity counts all nodes, including those that store nothing.
        if (!n->name || r->count >= capacity) continue; // separators hold no state
        unsigned state = 0;
        if (const int rc = read_state(d, n, &state)) return rc;
        r->records[r->count++] = {n, radio ? group : nullptr, state & STATE_BITS};
    }
    return 0;
}

} // namespace

int menu_save_states(displayarrayinfo *d) {
    // Old records go first, so after a failure or without a menu menu_restore is null rather than
    // stale.
    menu_drop_states(d);
    if (!d->menu) return 0;
    const int capacity = menu_count_nodes(d->menu->tree);
    const size_t bytes = sizeof(menurestoreinfo) + sizeof(menustaterecord) * size_t(capacity);
    auto *r = static_cast<menurestoreinfo *>(qmos_alloc(int(bytes), 1));
    if (!r) return ERR_MEM;
    // The records lie in the same allocation, so freeing r releases them too.
    r->records = reinterpret_cast<menustaterecord *>(r + 1);
    if (const int rc = save_leaves(d, d->menu->tree, r, capacity)) {
        qmos_free(r);
        return rc;
    }
    d->menu_restore = r;
    return 0;
}

int menu_restore_states(displayarrayinfo *d) {
    menurestoreinfo *r = d->menu_restore;
    if (!r) return 0;
    int first_error = 0;
    for (int i = 0; i < r->count; i++) {
        const menustaterecord &s = r->records[i];
        // Set and clear together cover both bits, so the item takes exactly the saved state
        // whatever the new window started with. State 2 sets 2 and clears 4; state 0 sets nothing
        // and clears 6. Passing the group makes a selected radio item clear its neighbours again.
        const int rc = menu_set_item_state(d, s.item, s.group, s.state, ~s.state & STATE_BITS);
        // An error does not stop the loop: the remaining items are still restored and the first
        // code is returned.
        if (rc && !first_error) first_error = rc;
    }
    menu_drop_states(d);
    return first_error;
}

void menu_drop_states(displayarrayinfo *d) {
    qmos_free(d->menu_restore);
    d->menu_restore = nullptr;
}

qmos_menutreeinfo *menu_tree_of_display(displayarrayinfo *d) {
    return d && d->menu ? d->menu->tree : nullptr;
}

void menus_free_all(qmVmState *L) {
    while (menu_list) {
        menuarrayinfo *m = menu_list;
        // The head moves on before the menu is freed, so menu_list never points at released
        // memory. There is no check for attached displays here.
        menu_list = m->next;
        free_menu(L, m);
    }
}

void menus_install() {
    display_services.free_menus = menus_free_all;
}

// --- commands ---

int cmd_createmenu(qmVmState *L) {
    check_args(L, 2, 2, 6, 0);
    // With nil as id the menu is known by its own address, which is returned to the script; with a
    // number nothing is returned.
    const bool automatic = vm_type(L, 1) == QM_TNIL;
    const int number = automatic ? 0 : arg_check_new_id(L, 1, nullptr);
    if (vm_type(L, 2) != QM_TTABLE) {
        set_error_number(2);
        return ERR_TABEXPECTED;
    }
    if (!automatic) {
        // A menu with the same number is freed before the new table is read, so a table that then
        // fails leaves no menu under that number. If a display still uses the old menu, the
        // command stops here and changes nothing.
        if (const int rc = menu_free_object(L, qmidinfo{number, nullptr}, 0)) return rc;
    }
    qmos_menutreeinfo *tree = nullptr;
    if (const int rc = menu_build_tree(L, 2, 0, &tree)) return rc;
    if (!tree) return ERR_EMPTYMENUTREE;
    auto *m = static_cast<menuarrayinfo *>(qmos_alloc(int(sizeof(menuarrayinfo)), 1));
    if (!m) {
        menu_tree_free(tree, 0);
        return ERR_MEM;
    }
    m->tree = tree;
    m->header.type = OBJ_MENU;
    m->header.id = automatic ? qmidinfo{0, m} : qmidinfo{number, nullptr};
    // Appending at the end keeps the list in creation order.
    menuarrayinfo **tail = &menu_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = m;
    if (!automatic) return 0;
    return push_object_id(L, &m->header.id);
}

int cmd_freemenu(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return menu_free_object(L, arg_check_id(L, 1), 1);
}

int cmd_selectmenuitem(qmVmState *L) {
    return change_state(L, MENUITEM_SELECTED, 0);
}
int cmd_deselectmenuitem(qmVmState *L) {
    return change_state(L, 0, MENUITEM_SELECTED);
}
int cmd_disablemenuitem(qmVmState *L) {
    return change_state(L, MENUITEM_DISABLED, 0);
}
int cmd_enablemenuitem(qmVmState *L) {
    return change_state(L, 0, MENUITEM_DISABLED);
}
int cmd_ismenuitemselected(qmVmState *L) {
    return query_state(L, MENUITEM_SELECTED);
}
int cmd_ismenuitemdisabled(qmVmState *L) {
    return query_state(L, MENUITEM_DISABLED);
}
