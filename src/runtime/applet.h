// What start-up hands the rest of the program about how it was started and what the applet carries:
// the start-up record (registry light userdata "clargs", read with get_clargs), the linked directory
// trees of the applet file, and the application icon table. Start-up fills them; the libraries only
// read them.
#pragma once
#include "engine/state.h"
#include "os/qmos_files.h"

// The paths of the start-up record hold any path of the system whole.
constexpr int STARTUP_TEXT_SIZE = QMOS_PATH_SIZE;
constexpr int STARTUP_ERROR_SIZE = 2048;

// One option or configuration key that the table does not hold, in the order met (command line first,
// then the configuration file). GetCommandLine reads them.
struct qmUserArgument {
    qmUserArgument *next;
    char *name;  // without the dash (qmos_alloc)
    char *value; // null when none followed (qmos_alloc)
};

// The start-up record, registry light userdata "clargs".
struct qmStartupInfo {
    int is_applet;                          // the file loaded proved to be an applet
    char applet_path[STARTUP_TEXT_SIZE];    // the file to run
    char program_path[STARTUP_TEXT_SIZE];   // the player's own executable
    char applet_arg[STARTUP_TEXT_SIZE];     // as written on the command line; empty otherwise
    char abs_applet_arg[STARTUP_TEXT_SIZE]; // the same made absolute
    int quiet;                              // no banner, no loading lines
    int no_sound;                           // NOSOUND
    int audio_value;                        // 30, handed to runtime attribute 3
    char error_text[STARTUP_ERROR_SIZE];    // the error that ended the run
    qmUserArgument *user_args;
    int keep_declared_displays; // applet chunk 29: the display options leave them alone
    int all_displays;           // ALLDISPLAYS
    int channels;               // NUMCHANNELS
    int force_sound;            // FORCESOUND
};

// Facts about the running program that only start-up knows and the libraries ask for (GetProgramInfo,
// the start directory of the special folders). Start-up fills the slots; until it has (tests), the
// program is not linked and its start directory is unknown.
struct qmProgramFacts {
    int (*is_linked)();                        // the program file carries its own applet
    // the current directory when the program began, as the system names it; "" when unknown
    const char *(*start_dir)();
};
extern qmProgramFacts program_facts;

// A linked directory tree; ownership of a tree passes to the directory object that opens it.
struct qmDirTreeNode {
    qmDirTreeNode *next;
    qmDirTreeNode *child;
    char *name;
    int is_dir;
    unsigned offset; // of the data in the applet file, from the container origin
    unsigned size;
};
// Frees a tree whose nodes and names come from qmos_alloc: children before siblings, siblings by a loop
// so that long lists cost no stack.
void free_dir_tree(qmDirTreeNode *node);
// The linked tree that the creation of declared objects hands OpenDirectory or OpenCatalog: set just
// before the one call and cleared after it. It lives on the C side, where no script can reach it (an
// option table would let a script pass any address). The command takes it out as it begins; a
// directory owns the tree only once it has opened, else the declaration still does.
extern qmDirTreeNode *declared_tree;
// Takes the tree out of the slot: null when none was handed over.
qmDirTreeNode *take_declared_tree();

// --- the application icon table ---

constexpr int APP_ICON_SIZES = 10; // 16, 24, 32, 48, 64, 96, 128, 256, 512, 1024, square
constexpr int APP_ICON_COUNT = 2 * APP_ICON_SIZES;
struct qmAppIcon {
    char *path;       // virtual name of the image data in the applet file (qmos_alloc), or null
    const char *name; // "ic16x16" ... "ic1024x1024", selected images with "s" appended
    int width, height;
    int standard;
};
// Entries 0 to 9 the normal images by rising size, 10 to 19 the selected ones.
extern qmAppIcon app_icon_table[APP_ICON_COUNT];
// The entry for an icon of that size; -1 when the size is none of the ten.
int app_icon_index(int width, int height, int selected);
// Frees the paths (shutdown step 1).
void free_app_icons();
