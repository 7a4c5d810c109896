// What the plug-in manager's source files share: the list's tail, the library set-up, and the pieces
// of a bound plug-in that unloading frees.
#pragma once
#include "plugins/plugins.h"

// Appends a zero-filled node with that name and path (both cut to their fields); null when out of memory.
qmPluginNode *plugin_list_append(const char *name, const char *path);
// The node whose name equals the text, letter case aside; null when none.
qmPluginNode *plugin_node_named(const char *name);
// The file part of a path without a leading "_": the name a node keeps.
void plugin_node_name(const char *path, char *buffer, int size);

// Sets up the plug-in's command libraries: constants and/or commands (with InitLibrary). Commands are
// set up once per plug-in; a later call only adds what is still missing.
int setup_plugin_libraries(qmVmState *L, qmPluginInfo *info, bool constants, bool commands);
// The four saver tables and the file-type list of a bound plug-in.
void free_plugin_contributions(qmPluginInfo *info);
// Every call hook and serializer adapter (their code lives in plug-ins that are about to go).
void free_call_hooks();
void free_serializer_adapters();

// Case-insensitive test of a name's ".qmp" ending (the name must be longer than the ending).
bool has_plugin_extension(const char *name);
