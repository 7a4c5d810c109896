// The DIRECTORY objects (type 45) of the dos library: scanned directories, linked directory trees of the
// applet, and the services other parts use: attribute tables, dates, directory paths, the linked-name
// resolver and the creation of a directory with its parents.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "engine/state.h"
#include "os/qmos_files.h"
#include "runtime/applet.h"
#include "runtime/dirhandles.h"
#include "runtime/objects.h"

struct qmDirectory {
    objectheaderinfo header; // type OBJ_DIRECTORY
    qmDirectory *next;
    int at_end;
    int include_directories;
    int current_dates;
    qmDirHandle *handle;
    const char *scan; // the path the scan began with; set while a scan is open
    void *monitor;
    qmDirTreeNode *tree;
    qmDirTreeNode *cursor;
    int cursor_started;
    int tree_borrowed;
    int monitor_userdata;
};

extern qmDirectory *directory_list;
int register_directory_list();

// 0, or 1041 (a handle) / 1318 (an id, as the message's number) with *out null.
int find_directory(const qmidinfo *reference, qmDirectory **out);
void free_directory_object(qmVmState *L, qmDirectory *dir);
void close_directory_object(qmVmState *L, qmDirectory *dir); // unlinks, frees the object and the node
void free_all_directories(qmVmState *L);

// The current directory's full path (empty when it cannot be locked or does not fit).
void get_current_dir(char *buffer, int size, int flag);
// The current directory's full path, whole: 0 (empty when it cannot be locked, as when it was
// removed), 1286 naming it when it lies past the system's limit, where no full path can name it, or
// 1303 when a script could not write it back (qmos_script_name: a character the ISO 8859-1 mode cannot
// hold, a "\"), as it would name another directory.
int current_dir_path(std::string *out);
// A directory named at start-up or by the system: 0, or 1286 naming it when it lies past the system's
// limit (the system could not lock it by that name).
int check_dir_name(const std::string &dir);
// A directory as the system names it, as a script names it: 0 ("" stays ""), 1286 as check_dir_name,
// or 1303 as current_dir_path.
int script_dir_name(const std::string &system_path, std::string *out);
// The error for a handle whose full path get_directory_path did not give: 1303 when a script could not
// write that path back, else the code the caller gives (its path is past the limit, or unknown).
int path_refusal(const qmDirHandle *handle, int otherwise);
// The first node, depth first, whose name ends in ".catalog" (case-insensitively); null when none.
const char *find_linked_catalog(const qmDirTreeNode *tree);
// Resolves a path inside a linked tree to ":::n,path" (a directory) or the ":::chunk" name of a file:
// 0, 1000, or 1045 with the path as error string.
int linked_dir_resolve(qmVmState *L, void *tree, const char *path, int number, char *buffer, int size);
// MakeDirectory: 0, 1055 (empty), 1000 or 1084 with the path as error string.
int make_directory_path(const char *path);

// Sets "type", "size" (files), "flags", "time" and "lastaccesstime" on the table on the stack top; with
// current_dates set, the current date and the flags 15.
void push_file_attributes(qmVmState *L, const qmFileInfo &info, int current_dates);
// A date text "dd-Mon-yyyy hh:mm:ss" into broken-down local time: 1 valid, 0 invalid.
int parse_date(const char *text, size_t length, struct tm *out);

// Services of start-up that the library reads (start-up installs them; tests may leave them null).
struct qmDosStartupHooks {
    const char *(*start_dir)();    // whole, whatever its length, as the system names it; "" when unknown
    const char *(*program_path)(); // the player's executable
    const char *(*applet_path)();  // the applet file of linked trees
    uint32_t (*applet_base)();     // the applet's start in that file
};
extern qmDosStartupHooks dos_startup_hooks;
