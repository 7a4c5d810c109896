// The spine of the player: the applet record, the program-wide start-up state that the option parser
// and the container loader write, the start-up sequence from main to the run of the applet, and the one
// shutdown routine that undoes it, reports the error that ended the run and yields the exit status.
#pragma once
#include <cstdint>
#include <string>

#include "engine/state.h"
#include "os/qmos_files.h"
#include "runtime/errors.h"
#include "runtime/streams.h"
#include "startup/declared.h"

struct qmStartupInfo; // options.h

constexpr int APPLET_TEXT_SIZE = 256;
constexpr int STARTUP_PATH_SIZE = QMOS_PATH_SIZE; // any path of the system, whole
constexpr int PLAYER_VERSION = 9;
constexpr int PLAYER_REVISION = 1;

// The applet record, registry light userdata "applet".
struct qmAppletInfo {
    unsigned char *code; // the compiled main chunk (qmos_alloc)
    int code_size;
    char title[APPLET_TEXT_SIZE];
    char version[APPLET_TEXT_SIZE];
    char copyright[APPLET_TEXT_SIZE];
    char author[APPLET_TEXT_SIZE];
    char description[APPLET_TEXT_SIZE];
    char identifier[APPLET_TEXT_SIZE]; // names the preferences file
    qmDeclaredObject *declared;
    qmIncludeRecord *includes;
    qmLinkedFile *fonts;
    int major, minor; // 9.1 until the container says otherwise
    // display options from the command line and the configuration file
    int win_width, win_height;                     // negative: a percentage
    int scale_width, scale_height;                 // negative: a percentage
    double scale_factor;                           // 1.0
    int monitor;                                   // 0-based
    int display_mode;                              // 0 not given
    int screen_width, screen_height, screen_depth; // -1 not given
    qmos_backfillstyle backfill;
    unsigned display_flags;
    unsigned display_flags2;
    int loaded;
};

// Program-wide state of start-up; the option parser and the container loader write it.
struct qmStartupState {
    int linked;                         // the program file carries its own applet
    uint32_t appended_offset;           // where the appended data starts in the program file; 0 none
    char plugin_dir[STARTUP_PATH_SIZE]; // temporary plug-in directory; empty until one is made
    int plugin_dir_removal;             // its registration for removal at exit (qmos_remove_at_exit)
    int64_t plugin_dir_unpacked;        // what packed entries unpacked into it (appended_unpack_limit)
    // current directory when the program began, whole, as the system names it (the script's encoding
    // may change after it was taken); "" unknown
    std::string start_dir;
    char *saved_dir; // before the change into the applet's directory (qmos_alloc), as the system names it
    double progress_step, progress_value;
    int shutting_down;
    unsigned applet_flags;          // chunk 36: 0x08 back to the start directory, 0x10 NODEBUG, 0x100 quiet
    dispmodeinfo display_overrides; // mode 0, ints and backfill type -1 until the container fills them
};
extern qmStartupState startup_state;

enum : unsigned { APPLETFLAG_RESTORE_DIR = 0x08, APPLETFLAG_NODEBUG = 0x10, APPLETFLAG_QUIET = 0x100 };

// Mode 0, width, height, depth and desktop -1, backfill type -1.
void reset_display_overrides();
// Start-up step: the overrides that are present go into the declared display 1, which is created with
// its defaults when the applet declares none. 0 or 1000.
int apply_display_overrides(qmAppletInfo *applet);

// --- start-up and shutdown ---

// Runs start-up, the applet and shutdown; returns the exit status.
int player_main(int argc, char **argv);
// The two halves of player_main. player_start runs start-up from main up to the run of the main
// function (the function is left on the stack) and returns 0 or the error that ends the run;
// player_finish runs the main function when that code is 0, then shuts down and gives the exit status.
// A run whose state could not be made has no L; player_finish then only gives 1.
struct qmPlayerRun {
    qmVmState *L;
    qmStartupInfo *startup;
    qmAppletInfo *applet;
};
int player_start(int argc, char **argv, qmPlayerRun *run);
int player_finish(qmPlayerRun *run, int code);
// Frees everything, reports the code (above 0 and not 1003) and ends the platform services. Called
// exactly once on every path after the engine state exists.
void shutdown(qmVmState *L, int code, qmStartupInfo *startup, qmAppletInfo *applet);

// Files deleted at exit, in the order registered. 1, or 0 when out of memory.
int register_temp_file(const char *path);
// The current directory when the program began, as the system names it; "" when it could not be named.
const char *get_start_dir();
// Installs the per-line hook on a script state (the main state at start-up, new coroutines later).
void set_line_hook(qmVmState *L);
// The hook runs when the script is asked for attention; while the timer thread runs, its tick asks every
// 10 ms (unless the script has switched the hook off). The main function runs between the two.
void start_line_hook_tick();
void stop_line_hook_tick();
// Adds a progress step unless linked; 1003 when the progress hook asks to stop, else 0.
int progress_step();

// The platform's hooks and the steps of subsystems that install themselves when they are built. An
// empty slot leaves its step out.
struct qmStartupHooks {
    int (*splash)(qmStartupInfo *startup, qmAppletInfo *applet); // error code
    int (*progress)(double percent);                             // nonzero: stop start-up
    void (*shutdown)();
    // The application icon set (graphics) and the displays that are not hidden (display code).
    int (*load_icon_set)(qmVmState *L, qmStartupInfo *startup, qmAppletInfo *applet);
    int (*open_displays)(qmVmState *L);
    // Runs the main function on the stack top in place of the protected call: a display adapter's
    // main loop. Returns what the run ended with.
    int (*run_main)(qmVmState *L);
    // Pumps platform events from the per-line hook; nonzero ends the script with that code.
    int (*pump)(qmVmState *L);
};
extern qmStartupHooks startup_hooks;

// The library openers in the fixed order; only libraries that are built are listed.
struct qmLibraryOpener {
    const char *name;
    int (*open)(qmVmState *L);
};
const qmLibraryOpener *library_openers(int *count);
// Calls every opener with the globals table pushed and the stack cleared after; the first nonzero
// result is returned.
int open_libraries(qmVmState *L);
// Frees every library's objects, in shutdown order.
void free_library_objects(qmVmState *L);
