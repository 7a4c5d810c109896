// What the copy, move and delete operations share: directory stack nodes walked with the system's own
// directory streams (so that links are seen as links), joined paths that are never cut, and callbacks.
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

struct DirNode {
    std::string path;     // the source directory
    std::string dest;     // copies: the destination directory of its contents
    DIR *dir = nullptr;   // open while it is scanned
    bool started = false; // opened (and, for copies, its destination made)
    dev_t dev = 0;
    ino_t ino = 0;
    qmFileInfo attrs{}; // copies: the source directory's own attributes
};

// Closes every node's directory stream.
void close_nodes(std::vector<DirNode> &stack);

// dir + "/" + name, or false when it would pass PATH_LIMIT.
bool join_path(const std::string &dir, const std::string &name, std::string *out);
// The name as the system spells it (ISO 8859-1 names converted in that mode).
std::string system_path(const std::string &name);
// The next entry of an open directory stream other than "." and "..": its name, or false at the end.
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
