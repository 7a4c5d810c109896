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

// One folder of a walk. Its source folder is held from its opening and, for copies, its copy from its
// making; entries are reached relative to them. Paths are the system's own bytes and serve only what is
// shown.
struct DirNode {
    qmos_folder folder;    // the source folder (open once started)
    qmos_folder dest;      // copies: the folder its contents go into
    std::string name;      // its name in the folder above
    std::string shown;     // its full path, as shown
    std::string dest_shown;
    struct stat listed {}; // the folder as its entry was listed: the one to open
    bool started = false;  // opened (and, for copies, its destination made)
    bool kept = false;     // something inside was left on purpose, so the folder itself stays
    qmFileInfo attrs{};    // copies: the source folder's own attributes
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
