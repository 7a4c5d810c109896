// What the system library's requester, clipboard and system-information parts offer the rest of the
// player: the plug-in host's special folders and the reset of the remembered requester paths.
#pragma once

// A special folder of a GetSystemInfo kind (plug-in host table, system slot 53): 1 when a path was
// written; kind 0 the program file, 11 its folder, 12 the preferences folder, 15 the start directory.
int get_system_dir(int kind, char *buffer, int size);

// Forgets the last file and directory that requesters gave (library shutdown, tests).
void system_requesters_reset();
