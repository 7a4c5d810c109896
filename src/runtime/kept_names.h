// Names that a command keeps past its call and opens again later (a file an object reopens, a folder a
// requester starts in, the container of a region): fixed when the command is called, so that a change of
// the current folder before the later open does not make them name another object.
#pragma once
#include <string>

struct qmVmState;

enum : int {
    KEPT_EXISTING = 0, // only an object that is there now is fixed; any other name is kept as given
    KEPT_TO_MAKE = 1,  // a name not there yet is fixed by its folder: a file the later step makes
};

// The full path of what the name leads to (a link followed), or with KEPT_TO_MAKE, for a name not there
// yet, the full path it would have. Where that path cannot be spelled in the program's encoding (or a
// folder's name holds a "\"), a relative name is kept by its folder, held open for the rest of the run:
// "/proc/self/fd/<n>/<last part>", which names it in any encoding whatever folder becomes current. The
// name comes back as given when it needs no fixing: an empty name, a virtual or memory name, a standard
// stream, "PROGDIR:", the name of a file linked into the applet, a name that a plug-in rather than the
// disk serves (nothing on disk by that name), and an absolute name whose full path cannot be spelled.
// L may be null: it is only handed to the linked-file lookup, which does not use it.
std::string fixed_file_name(qmVmState *L, const char *name, int mode);

// A file a command opens after its call (a download's body, a dump's frames, a saver plug-in's file),
// bound at the call to the folder its name names then: the folder is held by a descriptor, and the name
// handed to the later open is an entry of it ("/proc/self/fd/<n>/<last component>"), which the
// replacement under the stream layer reaches through the descriptor itself, whether /proc is there or
// not, so that the files land in that very folder whatever its path leads to by then. A name that names
// no file in a folder on disk (see fixed_file_name), or whose folder cannot be held (not there at the
// call), keeps fixed_file_name's answer.
class HeldFileName {
  public:
    HeldFileName() = default;
    HeldFileName(const HeldFileName &) = delete;
    HeldFileName &operator=(const HeldFileName &) = delete;
    ~HeldFileName();
    // Binds the name (the program's encoding). With prefix it is the start of the names the command
    // makes up (the prefix, a number, an extension): the folder of its text up to its last "/" is held and
    // the rest kept as written, empty or "." alike; a prefix whose folder cannot be held is kept as given.
    void hold(qmVmState *L, const char *name, bool prefix = false);
    // The name the stream layer opens, in the program's encoding.
    const std::string &name() const { return name_; }
    // The name for a plug-in, which opens it itself: through /proc where /proc leads to the held folder,
    // else fixed_file_name's answer (the path the folder had at the call).
    const std::string &plugin_name() const { return plugin_name_; }
    bool held() const { return folder_ >= 0; }

  private:
    void release();
    int folder_ = -1;
    std::string name_, plugin_name_;
};
