// The system library's plug-in, catalog and object-data commands: the services other parts of the
// player use from them (the plug-in table of GetVersion, the script catalog for the host tables and
// shutdown) and the commands that the library's one command table lists.
#pragma once
#include "engine/state.h"
#include "runtime/objects.h"

struct qmCatalog;

// --- plug-ins ---

// Pushes a new table with one record per loaded plug-in, in the order of the plug-in list, from index
// 0 (GetPlugins; GetVersion's "plugins").
void plugin_info_table(qmVmState *L);
// Clears or sets the disabled flag of the loaded plug-in of that module name (a ".qmp" ending, in any
// letter case, is dropped first). 0, or 1531 with the name stored as the message argument.
int set_plugin_enabled(const char *name, int enabled);

// --- the script catalog ---

// The catalog OpenCatalog opened; null when none is open. The host tables read texts from it when a
// plug-in hands them no catalog.
qmCatalog *script_catalog();
// Closes the script catalog if one is open (CloseCatalog, and the library's shutdown).
void close_script_catalog();

// --- object data ---

// The object data list of the layer that the argument at index names (its position from 1 or its
// name) on the current display's background picture: 0 with *list set, 1078 when the current display
// has no layers enabled, 1081 when no layer is at that position, or the layer argument's own error
// (1183, 1369). The library's opener installs layer_data_of_current_display; empty: no display has
// layers (1078).
extern int (*layer_object_data_list)(qmVmState *L, int index, objectdatainfo ***list);
int layer_data_of_current_display(qmVmState *L, int index, objectdatainfo ***list);

// --- the commands (the table is in plugins_commands.cpp) ---

int cmd_open_catalog(qmVmState *L);
int cmd_close_catalog(qmVmState *L);
int cmd_get_catalog_string(qmVmState *L);

int cmd_get_object_data(qmVmState *L);
int cmd_set_object_data(qmVmState *L);
int cmd_clear_object_data(qmVmState *L);
int cmd_copy_object_data(qmVmState *L);
int cmd_have_object_data(qmVmState *L);
int cmd_get_objects(qmVmState *L);
int cmd_have_object(qmVmState *L);
int cmd_get_object_type(qmVmState *L);
