// The preferences file of an applet: its place under the user's data directory, reading it into a
// script table, and replacing it whole. Paths are kept in the system's encoding (UTF-8) from the start,
// so that reading, writing and deleting always name the same file whatever the script's text mode.
#include "libs/system/prefs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/encodings/images.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "runtime/services.h"
#include "runtime/streams.h"

namespace {

const char PREFS_MAGIC[] = "PRFS";
const char *const PREFS_FOLDERS[] = {"VarnholtStudios", "Quillmere", "Preferences"};

// Appends "/" and the part.
void join(std::string &path, const char *part) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += part;
}

// Creates every missing directory of the absolute path, private; those already there are left alone.
void make_dirs(char *path) {
    for (char *p = path + 1;; p++) {
        if (*p != '/' && *p) continue;
        const char c = *p;
        *p = 0;
        mkdir(path, 0700); // an existing level fails with EEXIST, which is what we want
        *p = c;
        if (!c) break;
    }
}

// The user's data directory as the XDG rules give it; empty when no home is known.
std::string data_home() {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char *home = std::getenv("HOME");
    char pwbuf[4096];
    if (!home || home[0] != '/') {
        passwd pw, *found = nullptr;
        if (getpwuid_r(getuid(), &pw, pwbuf, sizeof pwbuf, &found) != 0 || !found || !pw.pw_dir ||
            pw.pw_dir[0] != '/')
            return {};
        home = pw.pw_dir;
    }
    std::string path = home;
    join(path, ".local/share");
    return path;
}

// The preferences directory's path, whole whatever its length; empty when no home is known.
std::string directory_path() {
    std::string path = data_home();
    if (!path.empty())
        for (const char *folder : PREFS_FOLDERS)
            join(path, folder);
    return path;
}

// The applet's identifier in the system's encoding; null (nothing to free) when it has none or one that
// would be anything but a plain file name in the directory. Free with qmos_free.
char *identifier_copy() {
    const char *id = applet_text ? applet_text(APPLET_TEXT_IDENTIFIER) : nullptr;
    if (!id || !*id || !qmos_safe_name_component(id)) return nullptr;
    return qmos_utf8_copy(id, 0);
}

// --- stream callbacks ---

size_t read_from_stream(void *user, void *buffer, size_t size) {
    const int64_t got = read_stream(static_cast<qmStream *>(user), buffer, int64_t(size));
    return got > 0 ? size_t(got) : 0;
}

size_t write_to_stream(void *user, const void *bytes, size_t size) {
    const int64_t put = write_stream(static_cast<qmStream *>(user), bytes, int64_t(size));
    return put > 0 ? size_t(put) : 0;
}

// Writes the table into the new file; 0 or the writer's error.
int write_table(qmVmState *L, int idx, const char *adapter, qmStream *s) {
    if (text_compare_nocase(adapter, "inbuilt") == 0) {
        if (write_stream(s, PREFS_MAGIC, 4) != 4) return ERR_WRITE;
        const qmImageStream stream{nullptr, write_to_stream, s};
        return serialize_value(L, idx, nullptr, nullptr, &stream);
    }
    return serialize_with_plugin(L, idx, adapter, write_to_stream, s, nullptr);
}

} // namespace

int prefs_directory(char *buffer, int size) {
    if (size <= 0) return 0;
    buffer[0] = 0;
    try {
        // whole or none: cut, the path would name another folder
        if (!copy_string_bounded(buffer, size, directory_path().c_str()) || !buffer[0]) {
            buffer[0] = 0;
            return 0;
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    make_dirs(buffer);
    return 1;
}

int prefs_file_path(char *buffer, int size, int fail_code) {
    char *id = identifier_copy();
    if (!id) return ERR_WRONGUSAGE;
    try {
        std::string path = directory_path();
        const bool home = !path.empty();
        join(path, id);
        qmos_free(id);
        id = nullptr;
        if (home && path.size() < size_t(size) && prefs_directory(buffer, size)) {
            std::memcpy(buffer, path.c_str(), path.size() + 1);
            return 0;
        }
        set_error_string(home ? path.c_str() : "");
        return fail_code;
    } catch (const std::bad_alloc &) {
        qmos_free(id);
        return ERR_MEM;
    }
}

int load_prefs(qmVmState *L, int fill, const char *adapter, int *missing) {
    if (missing) *missing = 0;
    char path[PREFS_PATH_SIZE];
    if (int rc = prefs_file_path(path, sizeof path, ERR_READFILE)) return rc;
    qmStream *s = open_stream(path, STREAM_READ | STREAM_UTF8_NAME, nullptr);
    if (!s) {
        struct stat st;
        if (missing) *missing = stat(path, &st) != 0 && errno == ENOENT;
        set_error_string(path);
        return ERR_READFILE;
    }
    // closed on every way out, a raise from the engine (out of memory) included
    struct Closer {
        qmStream *s;
        ~Closer() { close_stream(s); }
    } closer{s};
    const int top = vm_get_top(L);
    char magic[4];
    const bool binary = read_stream(s, magic, 4) == 4 && std::memcmp(magic, PREFS_MAGIC, 4) == 0 &&
                        is_inbuilt_adapter(adapter);
    if (fill) vm_push_copy(L, 1);
    int rc;
    if (binary) {
        const qmImageStream stream{read_from_stream, nullptr, s};
        rc = deserialize_value(L, nullptr, nullptr, &stream, nullptr, fill);
    } else if (seek_stream(s, 0, STREAM_SEEK_BEGINNING) < 0) {
        rc = ERR_READ;
    } else {
        rc = deserialize_with_plugin(L, adapter && *adapter ? adapter : "default", read_from_stream, s,
                                     nullptr, fill);
    }
    if (rc || fill) vm_set_top(L, top);
    return rc;
}

int save_prefs(qmVmState *L, int idx, const char *adapter) {
    char path[PREFS_PATH_SIZE];
    if (int rc = prefs_file_path(path, sizeof path, ERR_WRITEFILE)) return rc;
    // the old file stays whole until the new one is; the user's preferences are theirs alone
    qmStream *s =
        open_stream(path, STREAM_WRITE | STREAM_REPLACE | STREAM_PRIVATE | STREAM_UTF8_NAME, nullptr);
    if (!s) {
        set_error_string(path);
        return ERR_WRITEFILE;
    }
    return finish_written_stream(s, write_table(L, idx, adapter && *adapter ? adapter : "default", s));
}

int delete_prefs() {
    char path[PREFS_PATH_SIZE];
    if (int rc = prefs_file_path(path, sizeof path, ERR_DELETEFILE)) return rc;
    if (unlink(path) == 0 || errno == ENOENT) return 0;
    return ERR_DELETEFILE;
}
