// The state a whole-file replacement keeps from its open (replacement.cpp) to its close
// (replacement_place.cpp). Internal to the OS layer.
#pragma once
#include <cerrno>
#include <memory>
#include <string>
#include <sys/stat.h>

struct qmos_replacement {
    int folder = -1;       // the target's folder, held from the open to the close
    std::string target;    // the target's name in the folder (system bytes)
    std::string temp;      // the new file's hidden name in the folder; empty when it was made elsewhere
    int removal = 0;       // the new file's removal, should the player end before the close
    bool existed = false;  // an old file is at stake
    bool in_place = false; // the old file is written in place at the close, whatever the folder allows
    int reached = -1;      // a target reached through a link of /proc: a descriptor that only holds it
    struct stat old {};    // the old file at the open
};

namespace qmos_replace {

struct Dropper {
    void operator()(qmos_replacement *r) const;
};
using Held = std::unique_ptr<qmos_replacement, Dropper>;

// Takes the hidden file away, and its removal at the end with it; where it cannot be taken away, its
// removal at the end stays.
void remove_new_file(qmos_replacement *r);

// No room for one more file where it was to be made (no block or no inode left, a quota).
inline bool no_room(int error) {
    return error == ENOSPC || error == EDQUOT;
}

} // namespace qmos_replace
