// What the copy, move and delete operations share: directory stack nodes walked with the system's own
// directory streams (so that links are seen as links), full paths in the system's own bytes that are
// fixed when a command is called and never cut, and callbacks.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/state.h"
#include "os/qmos_files.h"

namespace fileops {

// The longest path the operations handle, the system's own limit; a longer one is refused, never cut.
constexpr size_t PATH_LIMIT = QMOS_PATH_SIZE - 1;
constexpr size_t NAME_LIMIT = 255;

// Paths below are the system's own bytes: a script's name is converted once, when its command is
// called (system_name), and a name read from a folder is one component joined to its folder as it is.
struct DirNode {
    std::string path;     // the source directory
    std::string dest;     // copies: the destination directory of its contents
    DIR *dir = nullptr;   // open while it is scanned
    bool started = false; // opened (and, for copies, its destination made)
    bool kept = false;    // something inside was left on purpose, so the directory itself stays
    dev_t dev = 0;        // the directory as the walk saw it (0 and 0 before it was examined)
    ino_t ino = 0;
    qmFileInfo attrs{}; // copies: the source directory's own attributes
};

// Closes every node's directory stream.
void close_nodes(std::vector<DirNode> &stack);
// Opens the node's directory, records what it is and fills *st; one that is no longer what the walk saw
// when it read the entry is refused, and so, with no_links, is a link. Null on failure.
DIR *open_node_dir(DirNode &node, bool no_links, struct stat *st);

// dir + "/" + name, or false when it would pass PATH_LIMIT.
bool join_path(const std::string &dir, const std::string &name, std::string *out);
// The part after the last "/", and the part before it ("/" for the root, "" for none).
std::string name_part(const std::string &path);
std::string folder_part(const std::string &path);
// A script's name in the system's bytes ("\" as "/", ISO 8859-1 converted in that mode); false when it
// does not fit.
bool system_name(const std::string &name, std::string *out);
// A system path as callbacks and messages show it, in the program's encoding.
std::string shown(const std::string &path);
// The full path of an existing object: its real path with follow, else the real path of its folder and
// its own name (a link stays the link). False when either does not resolve or the path does not fit.
bool full_system_path(const std::string &path, bool follow, std::string *out);
// Whether the name can be locked: it opens for reading and is a plain file or a directory (*st filled).
bool lockable(const std::string &path, struct stat *st);
// Whether a name read from a folder (system bytes) matches the pattern list, in the program's encoding.
bool pattern_matches(const std::string &pattern, const std::string &name);
// Gives the object the times and the protection of the information, as the OS layer would by name.
void give_attributes(const std::string &path, const qmFileInfo &info);

// The next entry of an open directory stream other than "." and "..": its name as the system has it, or
// false at the end.
bool next_name(DIR *dir, std::string *name);
// Whether (dev, ino) is a directory already on the stack.
bool on_stack(const std::vector<DirNode> &stack, dev_t dev, ino_t ino);

// Calls the callback with a table {action, userdata, fields...}: 0 with the number result in *result, a
// failed call's code, or 1003 when the script has been asked to end.
struct Field {
    const char *key;
    const char *text;  // a text field when set
    double number = 0; // otherwise a number
};
int call_back(qmVmState *L, int callback, int userdata, int action, std::initializer_list<Field> fields,
              double *result);

void release_ref(qmVmState *L, int *ref);

} // namespace fileops
