// The icon library: icon objects, their entries and properties, the tray icon, the application icon
// set built at start-up and the icon services of the graphics host table.
#pragma once
#include "engine/state.h"
#include "objects/icon/icon.h"
#include "objects/icon/icon_plugin.h"

struct qmBrush;
struct qmStartupInfo;
struct qmAppletInfo;

// Registers the commands, the constants and the icon list, and fills the host table's icon slots.
// 0 or 1000.
int open_icon_library(qmVmState *L);
// Frees every icon, the application icon set and the applet's icon entries.
void icon_shutdown(qmVmState *L);

// One entry from the entry table at the stack index, inserted in order: 0 with its 1-based place, or
// an error code (nothing inserted).
int icon_entry_from_table(qmVmState *L, int table, qmIconEntry **list, int declaring, int *position);
// A picture of the brush: palette indices with a copy of the palette, ARGB words, or a vector source.
int icon_image_from_brush(qmIconPicture *out, qmBrush *brush, int declaring);

// SetTrayIcon (id, tool tip, type).
int cmd_set_tray_icon(qmVmState *L);
// Fills the graphics host table's icon slots.
void icon_install_host_services();

// Start-up: the applet's declared application icon, an icon container that file names (the virtual
// name of embedded data, or the file itself), fills the slots of the application icon table; then the
// application icon set is made from the slots ("Loading icon" lines unless quiet). 0 or an error code.
int applet_icon_load(qmVmState *L, const char *file);
int app_icons_load(qmVmState *L, int quiet);

// --- services of the graphics host table (the caller owns the results) ---

qmIconImage *app_icon_images_copy();
void icon_image_list_free(qmIconImage *list);
// Tag 1 nonzero includes palette images.
qmIconImage *icon_get_images(const qmidinfo *id, const qmTagItem *tags);
// Flags: 1 selected image, 2 nearest entry at its own size, 4 exact size only, 8 smooth scaling.
qmIconImage *icon_get_scaled_image(const qmidinfo *id, const double *scale, int flags);
void icon_image_free(qmIconImage *image);

// The images of an icon's entries (palette images too when asked); null on failure.
qmIconImage *icon_images_export(qmIcon *icon, int include_palette);
// The application icon set (tests).
const qmIconImage *app_icon_set_head();
