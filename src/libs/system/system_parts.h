// The command tables of the system library's parts, each ended by an entry with a null name. The
// opener joins them into the library's one table.
#pragma once
#include "engine/aux.h"

extern const qmCommandEntry system_core_commands[];   // types, constants, errors, console, collector
extern const qmCommandEntry system_time_commands[];   // timers, waits and dates
extern const qmCommandEntry system_table_commands[];  // lists, tables, iteration, metatables, coroutines
extern const qmCommandEntry system_prefs_commands[];  // preferences
extern const qmCommandEntry system_plugin_commands[]; // plug-ins, catalogs and object data
extern const qmCommandEntry system_requester_commands[]; // requesters
extern const qmCommandEntry system_clipboard_commands[]; // clipboard
extern const qmCommandEntry system_info_commands[];      // program, applet and system information
