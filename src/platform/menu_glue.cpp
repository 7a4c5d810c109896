// Connects the display code's menus to the menu bar drawn in the window: the bar reads the tree of the
// display's menu object, and item states go to the bar's entries.
#include "display/menus.h"
#include "platform/qmos_menu.h"

void platform_install_menus() {
    qmos_menu_tree_of = menu_tree_of_display;
    menu_backend.set_menu_bar = qmos_set_menu_bar;
    menu_backend.set_item_state = qmos_set_menu_item_state;
    menu_backend.item_state = qmos_menu_item_state;
}
