// What the copy, move and delete operations share: the folders of a walk, held by descriptors from their
// opening (os/qmos_tree.h), entries reached relative to them, names in the system's own bytes bound when
// a command is called, the paths that callbacks and messages show, and callbacks.
#pragma once
#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "engine/state.h"
#include "os/qmos_files.h"
#include "os/qmos_tree.h"

namespace fileops {

// The longest path the operations take from a script, the system's own limit; a longer one is refused,
// never cut.
constexpr size_t PATH_LIMIT = QMOS_PATH_SIZE - 1;
constexpr size_t NAME_LIMIT = 255;

// One folder of a walk. Its source folder is held from its opening; for copies, the folder its contents
// go into is held while the walk writes into it and opened again, checked, when the walk comes back to
// it. Entries are reached relative to them. Paths are the system's own bytes and serve only what is
// shown.
struct DirNode {
    qmos_folder folder; // the source folder (open once started)
    qmos_folder dest;   // copies: the folder its contents go into, while the walk is there
    std::string name;   // its name in the folder above
    std::string shown;  // its full path, as shown
    std::string dest_shown;
    struct stat listed {};      // the folder as its entry was listed: the one to open
    struct stat dest_st {};     // copies: the folder its contents go into, once reached
    bool dest_followed = false; // reached through the user's link at its name
    bool started = false;       // opened (and, for copies, its destination reached)
    bool kept = false;          // something inside was left on purpose, so the folder itself stays
    qmFileInfo attrs{};         // copies: the source folder's own attributes
};

// Whether the object is a folder already on the stack (a link back up the tree).
bool on_stack(const std::vector<DirNode> &stack, const struct stat &st);

// The part after the last "/".
std::string name_part(const std::string &path);
// A script's name in the system's bytes ("\" as "/", ISO 8859-1 converted in that mode); false when it
// does not fit.
bool system_name(const std::string &name, std::string *out);
// A system path as callbacks and messages show it, in the program's encoding.
std::string shown(const std::string &path);
// The name a script is handed for a system path: the path as the script spells it, or, where the
// program's encoding cannot spell a folder of it, its last part in that folder held open for the rest of
// the run ("/proc/self/fd/<n>/name"), or for a folder whose own name it cannot spell, that folder held
// ("/proc/self/fd/<n>"). 0, or 1303 where no name leads back to the object (a file whose own name the
// encoding cannot spell, no /proc to reach a held folder): a name with "?" would lead elsewhere.
int script_path(const std::string &system_path, bool folder, std::string *out);
// code with the script's name of the path as the message's text; 1303 where it has none.
int fail_naming(int code, const std::string &system_path, bool folder = false);
// code, or 1603 where the errno tells that the player ran out of descriptors.
int walk_code(int code, int why);
// Whether a name read from a folder (system bytes) matches the pattern list, in the program's encoding.
bool pattern_matches(const std::string &pattern, const std::string &name);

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
