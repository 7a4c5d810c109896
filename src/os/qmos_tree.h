// Trees of folders acted on through descriptors: a name is bound once, when a command is called, to the
// folder that holds the object (held by a descriptor) and the object's name there; a walk holds the
// folders it needs and reaches each entry relative to its folder. What the tree holds when an entry is
// reached is the user's own (a link there is followed where the command follows links, resolved relative
// to its folder, then held); only what changed since it was examined is refused. No path is joined to act
// on later: paths are built only for what callbacks and messages show, and nothing needs /proc.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

struct qmos_filehandle;

// A descriptor, closed when its holder goes.
struct qmos_fd {
    int fd = -1;
    qmos_fd() = default;
    explicit qmos_fd(int f) : fd(f) {}
    qmos_fd(qmos_fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    qmos_fd &operator=(qmos_fd &&o) noexcept;
    qmos_fd(const qmos_fd &) = delete;
    qmos_fd &operator=(const qmos_fd &) = delete;
    ~qmos_fd() { reset(); }
    void reset(int f = -1);
    explicit operator bool() const { return fd >= 0; }
};

// Whether two statuses describe one object (device and inode).
inline bool qmos_same_object(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name bound when a command is called: the folder that holds the object, held by a descriptor from
// then on, the object's name in it (one component, never "." or ".."), and the object as it was then.
struct qmos_bound {
    qmos_fd folder;
    std::string name;
    struct stat st {}; // the entry itself (a link is the link); with follow, what it led to
    bool exists = false;
    // The folder's full path (system bytes) as the system resolved it at the bind: where a later check
    // looks for the held folder again. Empty when it could not be told (past the system's limit).
    std::string folder_path;
    // The object's path as shown (system bytes): the folder's full path and the name, or, where that
    // cannot be told, the name as given. Never empty; only for what callbacks and messages show.
    std::string shown;
};

// Binds a system name. The folder part is resolved as the system resolves it now; the last component
// is taken as it is ("", "." and ".." stand for the folder they name, found again in its parent). With
// follow, st describes what a link there leads to. 0, or an errno (a missing object is no failure:
// exists is then false, when its folder could be held).
int qmos_bind_name(const char *system_name, int follow, qmos_bound *out);

// A folder held from its opening; its listing, begun by qmos_next_entry, takes over the descriptor (fd
// stays valid, one descriptor for both).
struct qmos_folder {
    int fd = -1;
    DIR *scan = nullptr;
    struct stat st {};
    qmos_folder() = default;
    qmos_folder(qmos_folder &&o) noexcept;
    qmos_folder &operator=(qmos_folder &&o) noexcept;
    qmos_folder(const qmos_folder &) = delete;
    qmos_folder &operator=(const qmos_folder &) = delete;
    ~qmos_folder() { close(); }
    void close();
    bool open() const { return fd >= 0; }
};

// Opens the folder name of the folder at (AT_FDCWD: of the current directory) for reading; a link there
// is refused unless follow is set. With expect, a folder other than that object is refused (ESTALE): a
// folder swapped since it was listed. 0, or an errno.
int qmos_open_folder(int at, const char *name, int follow, const struct stat *expect, qmos_folder *out);

// How a folder that a copy writes into was reached.
enum class qmos_reach { made, taken, followed };
// The folder name in the folder at that a copy or move writes into. It is made (mode less the umask)
// and opened as made, never through a link put in its place since. Where something is there already, an
// exclusive reach (a move's) answers EEXIST; otherwise a folder there is taken, and a link there that
// leads to a folder is followed as its name would be, resolved relative to at, and held: refused
// (ESTALE) when the link no longer leads to the folder examined. Anything else there is ENOTDIR. *how
// tells which. 0, or an errno.
int qmos_make_folder(int at, const char *name, mode_t mode, int exclusive, qmos_folder *out, qmos_reach *how);
// Opens the folder above a held one when it is the object expected (a folder the walk left and comes
// back to): 0, ESTALE when ".." leads elsewhere (the held folder moved, or was reached through a link),
// or an errno.
int qmos_open_parent(int child, const struct stat &expect, qmos_folder *out);
// The next entry other than "." and "..": 1 with its name as the system has it, 0 at the end, -1 when the
// listing fails (errno).
int qmos_next_entry(qmos_folder *folder, std::string *name);
// Whether the held folder is the folder top or lies below it, found by climbing its parents: 1 or 0, or
// -1 (errno) when a climb fails.
int qmos_folder_within(int fd, const struct stat &top);
// Whether the full path still leads to the held folder, on the mount it was reached through (a mount
// detached meanwhile leaves the held folder where no path leads): 0, ESTALE, or the errno of the look.
int qmos_still_at(int held, const std::string &path);

// The status of an entry of a held folder; a link is the link unless follow is set. 0, or an errno.
int qmos_stat_entry(int folder, const std::string &name, int follow, struct stat *st);
// Opens an entry for reading as a lock opens it: only a regular file or a folder is kept (what else
// might act on an open is opened without waiting and refused, EINVAL). No link is followed unless
// follow is set; with expect, another object is refused (ESTALE). A descriptor with *st filled, or -1
// (errno).
int qmos_open_entry(int folder, const std::string &name, int follow, const struct stat *expect,
                    struct stat *st);
// Removes an entry (an empty folder, or anything else by its name) when it is still the object
// expected: 0, ESTALE when another object has taken its name, or the system's errno.
int qmos_remove_entry(int folder, const std::string &name, const struct stat &expect);
// Gives an entry new permission bits when it is still the object expected and is no link: 0 or errno.
int qmos_chmod_entry(int folder, const std::string &name, mode_t mode, const struct stat &expect);
// Renames an entry when it is still the object expected, never over an object at the new name
// (EEXIST): 0 or errno (EXDEV across file systems).
int qmos_rename_entry(int from, const std::string &from_name, const struct stat &expect, int to,
                      const std::string &to_name);
// A new hidden file ".<name>.XXXXXX" of the folder, made exclusively and open for writing with the
// permissions given: a descriptor with its name in *made, or -1 (errno).
int qmos_make_hidden(int folder, const std::string &name, mode_t mode, std::string *made);
// Gives the hidden entry its name, never over an object there (EEXIST): 0 or errno.
int qmos_place_entry(int folder, const std::string &hidden, const std::string &name);
// A link's text (0 or errno), and a new link of that text (0 or errno).
int qmos_read_link(int folder, const std::string &name, std::string *text);
int qmos_make_link(const std::string &text, int folder, const std::string &name);
// Times (seconds since 1970: access, modification) and permission bits through a descriptor: 0, or the
// errno of the call that failed.
int qmos_give_times_and_mode(int fd, const int times[2], mode_t mode);

// A handle over a descriptor opened for reading (taken over: closed with the handle, or at once on
// failure), positioned at its start; shown is the full path the handle shows (system bytes). Null on
// failure.
qmos_filehandle *qmos_read_handle_of(int fd, const char *shown);
// The same for a new file opened for writing.
qmos_filehandle *qmos_write_handle_of(int fd, const char *shown);
// The shown path of an entry: folder + "/" + name (for callbacks and messages only).
std::string qmos_shown_entry(const std::string &folder, const std::string &name);
