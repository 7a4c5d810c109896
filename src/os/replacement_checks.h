// What a whole-file replacement asks of the old file and gives the new one: whether a new file under the
// old one's name could be everything the old one was, and the old file's owner, group, extended
// attributes, inode flags and permissions for the new file. Internal to the OS layer.
#pragma once
#include <string>
#include <sys/stat.h>

namespace qmos_replace {

// Whether the old file (st, the entry base of the held folder) is replaced (1), written in place (0) or
// refused (-1 with errno: the player may not write it, or the system could not tell).
int replace_or_keep(int folder, const std::string &base, const struct stat &st);

// Gives the new file (fd) the old file's owner, group, extended attributes, inode flags and permissions;
// false when one of them cannot be given.
bool give_old_properties(int fd, int folder, const std::string &base, const struct stat &old);

// A folder that qmos_hold_named_folder holds, named as "/proc/self/fd/<n>" (trailing "/" allowed): a
// new descriptor of it (-1 with errno when it cannot be made) and *shown its path as it was held; -2
// when the name is not one of those folders.
int reach_named_folder(const std::string &folder, std::string *shown);

// Whether the program writes the file of that status through a descriptor of its own (standard output
// and error among them) or a handle that qmos_held_for_writing_hook knows.
bool written_by_program(const struct stat &st);

} // namespace qmos_replace
