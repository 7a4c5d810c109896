// Start-up's share of plug-ins: the manager's hooks into the engine and the stream layer, the count
// that sizes the progress steps, the scan and registration of the plug-in directories, the
// requirements of REQUIREPLUGINS, REQUIRETAGS and declared plug-ins, and the information dump.
#pragma once

struct qmVmState;
struct qmStartupInfo;

// Installs the plug-in manager's engine hooks, the adapter calls of the stream layer and the
// requirement path of declared objects. Once per run, before the scan.
void install_plugin_startup_hooks();
// The number of plug-in files the scan would bind (SKIPPLUGINS honoured).
int count_startup_plugins(const qmStartupInfo *startup);
// The scan of the temporary plug-in directory and the program's directories, the registration of
// every node in list order, then the information dump when the command line asks for it. 0, 1003 (quit
// request) or the first registration error.
int load_startup_plugins(qmVmState *L, qmStartupInfo *startup);

// Opens (1) or closes (0) the time in which plug-ins may install display, requester and audio adapters.
void open_adapter_window(int open);
// Runs the main chunk through the callback inside the display adapter's AdapterMainLoop when the
// installed adapter has one, else calls the callback itself; what the main chunk ended with.
int adapter_main_loop(qmVmState *L, int (*callback)(qmVmState *L));
// The event code's part of start-up: the per-line pump and the shutdown flag it reads (atomically:
// threads that post read it, and shutdown sets it so), and SDL's event queue as its wait and pump
// (without it the event code waits on the timer service alone).
void install_event_startup_hooks(int (**pump)(qmVmState *L), int *shutting_down);
void start_event_glue();
