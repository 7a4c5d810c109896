// Path, existence, attribute, volume, renaming, environment and pattern commands.
#include <cstring>
#include <ctime>
#include <string>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/dirs.h"
#include "libs/dos/dos_internal.h"
#include "libs/dos/patterns.h"
#include "os/qmos.h"
#include "os/qmos_dates.h"
#include "runtime/command.h"
#include "runtime/dirhandles.h"
#include "runtime/services.h"
#include "runtime/streams.h"

namespace {

int push_text(qmVmState *L, const std::string &s) {
    vm_push_bytes(L, s.data(), s.size());
    return 1;
}

// Just not_locked lets cmd_canonize_path go on to the folder above; too_long and unspellable end
// its search, since the object is there but its path cannot be given.
enum class FullPath { found, not_locked, too_long, unspellable };

// The full path of a name that can be locked. One that does not fit (only an adapter's or a virtual
// name's can lie past the system's limit) is not taken: cut, it would name a folder above the object;
// nor is one a script could not write back, which would name another object.
FullPath locked_full_path(const char *name, std::string *out) {
    qmDirHandle *h = open_directory(name, DIR_READ, nullptr);
    if (!h) return FullPath::not_locked;
    char buffer[DIRHANDLE_PATH_SIZE];
    const bool whole = get_directory_path(h, buffer, sizeof buffer) != 0;
    // Asked while the handle is still open, and looked at when the path did not come whole, to
    // tell the two reasons apart.
    const bool spellable = path_refusal(h, 0) == 0;
    close_directory(h);
    if (!whole) return spellable ? FullPath::too_long : FullPath::unspellable;
    *out = buffer;
    return FullPath::found;
}

// A path past the system's limit fails the command as a name that cannot be read: no file has it.
int too_long(const char *name) {
    // The name becomes the text of the error message.
    set_error_string(name);
    return ERR_READFILE;
}

// The limit counts the terminating zero: a path of QMOS_PATH_SIZE - 1 bytes still fits, one of
// QMOS_PATH_SIZE does not.
bool past_limit(const std::string &path) {
    return path.size() >= size_t(QMOS_PATH_SIZE);
}

// Puts one "/" between the parts unless dir already ends in a separator: "a" and "b" give "a/b",
// and so do "a/" and "b". An empty dir adds nothing, as a leading "/" would make a relative name
// absolute. The start of name is not looked at.
std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    if (dir.back() == '/' || dir.back() == '\\') return dir + name;
    return dir + "/" + name;
}

} // namespace

int cmd_path_part(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *path = arg_check_string(L, 1, nullptr);
    if (is_chunk_name(path)) return ERR_WRONGUSAGE;
    const char *p = path_part(path);
    // Where path_part stops at the separator, stepping over it keeps it in the result: "a/b" gives
    // "a/".
    if (*p == '/' || *p == '\\') p++;
    vm_push_bytes(L, path, size_t(p - path));
    return 1;
}

int cmd_file_part(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    vm_push_string(L, file_part(arg_check_string(L, 1, nullptr)));
    return 1;
}

int cmd_full_path(qmVmState *L) {
    const int n = vm_get_top(L);
    check_args(L, 2, 0, 0, 0);
    std::string path = arg_check_string(L, 1, nullptr);
    // Joins from left to right, so "a", "b", "c" become "a/b" and then "a/b/c". A later part that
    // starts with "/" does not start the path anew.
    for (int i = 2; i <= n; i++)
        path = join(path, arg_check_string(L, i, nullptr));
    // the whole path or none: a cut one would name another object
    if (past_limit(path)) return too_long(path.c_str());
    return push_text(L, path);
}

// Locks the path itself, or else the nearest folder above it that can be locked, and appends the
// parts that were taken off. This gives a full path for names that do not exist yet. A path with
// no such folder is completed as text.
int cmd_canonize_path(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *path = arg_check_string(L, 1, nullptr);
    if (!*path || is_chunk_name(path)) return ERR_WRONGUSAGE;
    std::string result;
    FullPath got = locked_full_path(path, &result);
    if (got == FullPath::not_locked) {
        std::string dir(path), rest;
        const size_t cut = dir.find_last_of("/\\");
        if (cut != std::string::npos) {
            rest = dir.substr(cut + 1);
            dir.resize(cut);
            // With "/x/a/b" where just "/x" exists, dir starts as "/x/a" and rest as "b". That
            // fails to lock, so dir becomes "/x" and rest "a/b"; now the lock succeeds and the
            // result is the full path of "/x" joined with "a/b". For "/new" the cut is at 0, dir
            // is empty and the loop does not run.
            while (!dir.empty()) {
                std::string full;
                got = locked_full_path(dir.c_str(), &full);
                if (got == FullPath::found) result = join(full, rest);
                // Also leaves on too_long and unspellable, which stay in got for the checks below;
                // going further up would hide them.
                if (got != FullPath::not_locked) break;
                const size_t at = dir.find_last_of("/\\");
                // The first part of a relative path did not lock either, so got stays not_locked
                // and the current directory is used.
                if (at == std::string::npos) break;
                rest = dir.substr(at + 1) + "/" + rest;
                dir.resize(at);
            }
        }
        // Reached with a path without separators, an absolute one with nothing lockable below the
        // root, or a relative one whose first part does not lock.
        if (got == FullPath::not_locked) {
            if (path[0] == '/') {
                result = path;
            } else {
                // the current directory, as get_current_dir locks it (empty when it cannot be)
                std::string current;
                if (const int code = current_dir_path(&current)) return code;
                result = join(current, path);
            }
        }
    }
    if (got == FullPath::unspellable) return ERR_TEXTCONVERT;
    // The joined result is measured as well, because a folder and a rest that each fit can be too
    // long together. The message shows the name as the script gave it.
    if (got == FullPath::too_long || past_limit(result)) return too_long(path);
    for (char &c : result)
        if (c == '\\') c = '/';
    return push_text(L, result);
}

// Works on the text alone: nothing is looked up on the disk, and "dir\sub" becomes "dir/sub"
// whether or not it exists.
int cmd_make_host_path(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *path = arg_check_string(L, 1, nullptr);
    if (is_chunk_name(path)) return ERR_WRONGUSAGE;
    std::string result = path;
    if (past_limit(result)) return too_long(path); // never a cut path
    for (char &c : result)
        if (c == '\\') c = '/';
    return push_text(L, result);
}

int cmd_is_absolute_path(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *path = arg_check_string(L, 1, nullptr);
    if (!*path || is_chunk_name(path)) return ERR_WRONGUSAGE;
    // A leading "\" or a drive prefix does not count as absolute.
    vm_push_boolean(L, path[0] == '/');
    return 1;
}

int cmd_get_current_directory(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    std::string current;
    if (const int code = current_dir_path(&current)) return code;
    return push_text(L, current);
}

int cmd_get_start_directory(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    // taken as the system names it, and spelled as the current directory is when asked for
    std::string start;
    // Without a start_dir hook an empty name goes to script_dir_name.
    if (const int code =
            script_dir_name(dos_startup_hooks.start_dir ? dos_startup_hooks.start_dir() : "", &start))
        return code;
    return push_text(L, start);
}

int cmd_get_program_directory(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    std::string program = dos_startup_hooks.program_path ? dos_startup_hooks.program_path() : "";
    const char *p = path_part(program.c_str());
    // Cuts the file name off in place. p points into the string itself, so the length has to be
    // worked out before the string changes.
    program.resize(size_t(p - program.c_str()));
    // kept as the system names it, and spelled as the current directory is when asked for
    std::string folder;
    if (const int code = script_dir_name(program, &folder)) return code;
    return push_text(L, folder);
}

int cmd_change_directory(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    // The result of qmos_change_dir is handed on as the command's own code.
    return qmos_change_dir(arg_check_string(L, 1, nullptr), nullptr);
}

int cmd_make_directory(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return make_directory_path(arg_check_string(L, 1, nullptr));
}

int cmd_exists(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int redirected = 0;
    const char *name = arg_check_file_name(L, 1, 0, &redirected);
    qmFileDetails d;
    // An empty name answers false without being examined.
    vm_push_boolean(L, *name && examine_file(name, &d, 1));
    return 1;
}

int cmd_have_volume(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    qmFileDetails d;
    vm_push_boolean(L, *name && examine_file(name, &d, 1));
    return 1;
}

int cmd_is_directory(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    qmFileDetails d;
    // Unlike cmd_exists and cmd_file_size, a name that cannot be examined is an error here, as
    // false would claim that an object other than a folder is there.
    if (!examine_file(name, &d, 1)) {
        set_error_string(name);
        return ERR_STAT;
    }
    vm_push_boolean(L, d.is_directory != 0);
    return 1;
}

int cmd_file_size(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    qmFileDetails d;
    // An empty name, a missing object and a folder all give -1, which keeps them apart from an
    // empty file's 0.
    const bool file = *name && examine_file(name, &d, 1) && !d.is_directory;
    vm_push_number(L, file ? double(d.size) : -1.0);
    return 1;
}

int cmd_get_file_attributes(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    int redirected = 0;
    const char *name = arg_check_file_name(L, 1, 0, &redirected);
    // Kept beside name, which arg_check_file_name may have redirected, because a virtual file
    // reports the script's own spelling.
    const char *given = arg_check_string(L, 1, nullptr);
    const char *adapter = arg_opt_string(L, 2, nullptr, nullptr);
    const char *loader = adapter && *adapter ? adapter : nullptr;
    qmFileInfo info{};
    std::string full;
    // The name is first opened as a directory handle; when that fails, it is opened as a stream,
    // which fills the same info. Failing both is ERR_READFILE.
    if (qmDirHandle *h = open_directory(name, DIR_READ | DIR_ADAPTERS, loader)) {
        examine_directory(h, &info);
        char buffer[DIRHANDLE_PATH_SIZE];
        const bool whole = get_directory_path(h, buffer, sizeof buffer) != 0;
        const int refusal = path_refusal(h, 0);
        close_directory(h);
        // a path the script could not write back is left out below; one past the limit fails
        if (!whole && refusal != ERR_TEXTCONVERT) return too_long(name);
        info.path_unspellable = refusal == ERR_TEXTCONVERT;
        full = buffer;
    } else {
        qmStream *s = open_stream(name, STREAM_READ | STREAM_ADAPTERS, loader);
        if (!s) {
            set_error_string(name);
            return ERR_READFILE;
        }
        const int ok = examine_stream(s, &info);
        // Copied before the stream is closed, so that the text does not depend on the stream's
        // memory.
        if (ok && info.full_path) full = info.full_path;
        close_stream(s);
        if (!ok) {
            set_error_string(name);
            return ERR_EXAMINE;
        }
    }
    const bool chunk = is_chunk_name(name);
    vm_new_table(L);
    push_file_attributes(L, info, 0);
    // a virtual file gives the name the script gave; another path a script could not write back would
    // name another object, so the table goes without it (the rest describes the object all the same)
    if (chunk)
        table_put_string(L, "path", given);
    else if (!info.path_unspellable)
        table_put_string(L, "path", full.c_str());
    table_put_int(L, "virtual", chunk ? 1 : 0);
    return 1;
}

int cmd_set_file_attributes(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    arg_check_table(L, 2);
    if (is_chunk_name(name)) return ERR_WRONGUSAGE;
    qmDirHandle *h = open_directory(name, DIR_READ, nullptr);
    if (!h) {
        set_error_string(name);
        return ERR_LOCK2;
    }
    // The present times are read first, so that setting one date writes the other back unchanged.
    qmFileInfo info{};
    examine_directory(h, &info);
    close_directory(h);
    int flags = 0;
    // The protection is touched when the table gives flags, not otherwise.
    if (opt_get_int(L, 2, "flags", &flags, nullptr) && !qmos_set_protection(name, flags))
        return ERR_SETFILEATTR;
    int times[2] = {info.times[0], info.times[1]}; // access, modification
    bool any = false;
    const struct {
        const char *key;
        // The slots follow the order of times: "time" goes to index 1 and "lastaccesstime" to
        // index 0. A table with "time" alone yields {old access, new modification}.
        int slot;
    } fields[] = {{"time", 1}, {"lastaccesstime", 0}};
    for (const auto &f : fields) {
        // Pushes one value, nil for an absent field; each way out of the loop body must take it
        // off again with vm_set_top(L, -2).
        push_raw_field(L, 2, f.key);
        const int type = vm_type(L, -1);
        if (type != QM_TNIL) {
            // The type is compared exactly, so a number is refused rather than converted to text.
            if (type != QM_TSTRING) {
                set_error_string(f.key);
                vm_set_top(L, -2);
                return ERR_STRTABLEARG;
            }
            // The text belongs to the value on the stack, which therefore stays there until the
            // date is parsed.
            const char *text = vm_to_string(L, -1);
            const size_t length = vm_string_length(L, -1);
            struct tm fields_tm;
            time_t t;
            if (!parse_date(text, length, &fields_tm) || !qmos_local_to_time(&fields_tm, &t)) {
                vm_set_top(L, -2);
                return ERR_INVALIDDATE;
            }
            times[f.slot] = int(t);
            any = true;
        }
        vm_set_top(L, -2);
    }
    // Both dates go in one call after the loop, so an invalid second date leaves the first unset
    // too.
    if (any && !qmos_set_file_date(name, times)) return ERR_SETFILEDATE;
    return 0;
}

int cmd_get_volume_name(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *volume = arg_check_string(L, 1, nullptr);
    if (!*volume) return ERR_WRONGUSAGE;
    // Starts empty, so a volume for which no name is filled in gives "".
    char buffer[256] = "";
    qmos_volume_name(volume, buffer, sizeof buffer);
    vm_push_string(L, buffer);
    return 1;
}

int cmd_get_volume_info(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const char *volume = arg_check_string(L, 1, nullptr);
    const int kind = arg_check_integer(L, 2);
    if (!*volume) return ERR_WRONGUSAGE;
    int64_t sizes[2] = {0, 0}; // free, used
    qmos_volume_info(volume, sizes);
    // Kind 0 asks for the used bytes; any other number gives the free ones.
    vm_push_number(L, double(kind == 0 ? sizes[1] : sizes[0]));
    return 1;
}

// Renames within the folder of the old name: just the last part of the new name counts. "a/old"
// with "b/new" becomes "a/new", so this command does not move files.
int cmd_rename(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const char *old_name = arg_check_string(L, 1, nullptr);
    const char *new_name = arg_check_string(L, 2, nullptr);
    if (!*old_name || !*new_name || is_chunk_name(old_name) || is_chunk_name(new_name)) return ERR_WRONGUSAGE;
    const char *new_file = file_part(new_name);
    std::string target;
    // The old name has no folder part, so the target is the bare new name, relative to the current
    // directory as the old one is.
    if (std::strcmp(file_part(old_name), old_name) == 0) {
        target = new_file;
    } else {
        std::string dir(old_name);
        dir.resize(size_t(path_part(old_name) - old_name));
        target = join(dir, new_file);
    }
    // both names are held whole; one past the system's limit names no file, and the rename fails
    return qmos_rename(old_name, target.c_str()) ? 0 : ERR_RENAME;
}

int cmd_get_env(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    char *value = qmos_getenv(arg_check_string(L, 1, nullptr));
    // Two results: the text, and whether the variable exists, since an unset variable and an empty
    // one both give "". The value is the command's to free, after it has been pushed.
    vm_push_string(L, value ? value : "");
    vm_push_boolean(L, value != nullptr);
    qmos_free(value);
    return 2;
}

int cmd_set_env(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    return qmos_setenv(name, arg_check_string(L, 2, nullptr));
}

int cmd_unset_env(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmos_unsetenv(arg_check_string(L, 1, nullptr));
    return 0;
}

int cmd_match_pattern(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    size_t text_length = 0, pattern_length = 0;
    const char *text = arg_check_string(L, 1, &text_length);
    const char *pattern = arg_check_string(L, 2, &pattern_length);
    // Both lengths go along, so the match does not rely on a terminating zero.
    vm_push_boolean(L, match_pattern_list(pattern, pattern_length, text, text_length));
    return 1;
}
