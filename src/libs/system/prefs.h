// An applet's preferences file: where it lives (the user's data directory, then VarnholtStudios,
// Quillmere, Preferences and the applet's identifier) and the routines that read a script table from it
// and write one into it, in JSON, as the binary "PRFS" item stream, or through a serializer plug-in.
// The display library keeps window placements in the same file through these routines.
#pragma once
#include "engine/state.h"
#include "os/qmos_files.h"

// Room for the path of a preferences file: any path of the system, whole.
constexpr int PREFS_PATH_SIZE = QMOS_PATH_SIZE;

// The preferences directory: $XDG_DATA_HOME when set and absolute, else the home directory's
// .local/share, then the three folders; every missing level is created, private (0700). 1 with the path
// in the buffer (in the system's encoding), 0 when no home is known or the path does not fit.
int prefs_directory(char *buffer, int size);

// The file of the running applet: 0 with its path, 1055 when the applet has no identifier or one that is
// not a single plain file name, or fail_code (with the path as the "%s" argument) when the path cannot
// be made or does not fit whole.
int prefs_file_path(char *buffer, int size, int fail_code);

// Reads the file into the table at stack index 1 (fill set: the file's entries replace those of the same
// key, the others stay) or into a new table left on the stack. The binary form is taken when the file
// starts with "PRFS" and the adapter is none, empty or "inbuilt"; otherwise the whole file goes to the
// serializer of that name ("default", the JSON one, when none or empty). 0, 1055, 1045 (the file does
// not open; *missing, when given, tells whether it does not exist at all), 1531, or the reader's error;
// on failure the stack is as it was (a filled table may hold part of the entries).
int load_prefs(qmVmState *L, int fill, const char *adapter, int *missing = nullptr);

// Writes the table at idx as the whole new content: "PRFS" and the binary items for "inbuilt", else
// through the serializer of that name ("default" when none or empty). The data goes to a private new file
// in the same directory that replaces the old one only once it is complete and closed, so a failed save
// leaves the old file as it was. 0, 1055, 1052 (the file cannot be created or put in place), 1005, 1531,
// 1639, or another writer's error.
int save_prefs(qmVmState *L, int idx, const char *adapter);

// Removes the file: 0 also when there is none; 1055 without identifier; 1143 when it stays.
int delete_prefs();
