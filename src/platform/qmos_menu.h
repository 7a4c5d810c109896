// The menu bar of a display's window, drawn by the player itself from the display's menu tree: a strip
// at the top of the window with the titles, pop-up lists below them, check marks of toggle and radio
// items, and event 26 when an item is chosen. Main thread only.
#pragma once
#include <cstdint>

#include "display/display.h" // qmos_menutreeinfo: next, name, id, hotkey, flags, child, user data, group head
#include "display/menus.h"   // MENUITEM_ flags

struct qmPlatformWindow;

// The tree of the display's menu object, or null when it has none; the menu code installs it.
extern qmos_menutreeinfo *(*qmos_menu_tree_of)(displayarrayinfo *display);

// The built-in SetMenuBar: builds the bar anew from the display's menu tree (none for a full-screen
// display or one without a menu) and keeps the strip for it in the window. Radio items get the first
// item of their group as the node's last field, and only the first selected item of a group keeps
// MENUITEM_SELECTED. Returns 0.
int qmos_set_menu_bar(displayarrayinfo *display);
// The same from a given tree (null: no menu bar).
int qmos_build_menu_bar(displayarrayinfo *display, qmos_menutreeinfo *tree);
// Frees the window's menu bar (the window closes).
void qmos_free_menu_bar(qmPlatformWindow *window);

// The built-in SetMenuAttributes: 2 in set / clear checks / unchecks the item, 4 disables / enables
// it. 1347 when the display is closed; nothing when the node has no item in the bar.
int qmos_set_menu_item_state(displayarrayinfo *display, qmos_menutreeinfo *node, unsigned set,
                             unsigned clear);
// The built-in GetMenuAttributes: 2 when a toggle or radio item is checked, plus 4 when it is disabled,
// 0 when the node has no item. 1347 when the display is closed.
int qmos_menu_item_state(displayarrayinfo *display, qmos_menutreeinfo *node, int *state);

// Posts event 26 (0, 0, state) with a copy of the node's id text (the empty text when it has none).
void post_menu_select(displayarrayinfo *display, qmos_menutreeinfo *node, int state);

// Where a title of the bar (node at top level) or an item of an open pop-up list lies, in window
// points: false when it is not shown.
bool qmos_menu_item_rect(qmPlatformWindow *window, qmos_menutreeinfo *node, int *x, int *y, int *width,
                         int *height);

// Fills the display code's menu_backend and the menu bar's tree lookup with the built-in menu bar
// (menu_glue.cpp). Called once at start-up beside the back end's installation.
void platform_install_menus();
