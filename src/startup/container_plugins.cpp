// The chunks of files appended to a linked program: its plug-ins ("QMP!") and the modules of our own
// that it carries ("QMM!"), written out, plain or unpacked, into one private temporary directory that
// the plug-in scan loads first and where the program opens its modules. A name from the chunk becomes a
// file name only when it is one plain path component; other entries are passed over. What the packed
// entries unpack to is bounded all together, so that a small program cannot fill the folder.
#include <cstring>
#include <string>
#include <string_view>

#include "engine/errarg.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "startup/container.h"
#include "startup/packed.h"

int64_t appended_unpack_limit = PACKED_APPLET_MAX;

namespace {

constexpr int PLUGIN_NAME_MAX = 255;
constexpr int COPY_BLOCK = 16384;
constexpr int PLUGIN_MODE = FILEATTR_READ_USR | FILEATTR_WRITE_USR | FILEATTR_EXECUTE_USR |
                            FILEATTR_READ_GRP | FILEATTR_EXECUTE_GRP | FILEATTR_READ_OTH |
                            FILEATTR_EXECUTE_OTH; // 0755

int64_t position(qmStream *s) {
    return seek_stream(s, 0, STREAM_SEEK_CURRENT);
}

// The entry's name up to its zero byte. *usable is false for a name too long for the format.
bool read_name(qmStream *s, std::string *name, bool *usable) {
    name->clear();
    *usable = true;
    for (;;) {
        const int c = read_stream_byte(s);
        if (c < 0) return false;
        if (c == 0) return true;
        if (name->size() < PLUGIN_NAME_MAX)
            name->push_back(char(c));
        else
            *usable = false; // kept reading to find the entry's end
    }
}

bool read_be32(qmStream *s, uint32_t *value) {
    unsigned char b[4];
    if (read_stream(s, b, 4) != 4) return false;
    *value = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return true;
}

bool file_exists(const char *path) {
    qmStream *existing = open_stream(path, STREAM_READ, nullptr);
    if (!existing) return false;
    close_stream(existing);
    return true;
}

int copy_plain(qmStream *s, const char *path, uint32_t size, unsigned char *buffer) {
    qmStream *out = open_stream(path, STREAM_WRITE, nullptr);
    if (!out) {
        set_error_string(path);
        return ERR_WRITEFILE;
    }
    int rc = 0;
    for (uint32_t left = size; left > 0 && !rc;) {
        const int64_t n = left < uint32_t(COPY_BLOCK) ? left : COPY_BLOCK;
        if (read_stream(s, buffer, n) != n)
            rc = ERR_READ;
        else if (write_stream(out, buffer, n) != n)
            rc = ERR_WRITE;
        left -= uint32_t(n);
    }
    if (!close_stream(out) && !rc) rc = ERR_WRITE;
    return rc;
}

// A plug-in entry becomes "<name>.qmp"; a module keeps its name, which must end in ".so", so that no
// module is ever taken for a plug-in by the scan.
bool file_name(bool modules, const std::string &name, std::string *file) {
    if (!modules) {
        *file = name + ".qmp";
        return true;
    }
    constexpr std::string_view so = ".so";
    if (name.size() <= so.size() || name.compare(name.size() - so.size(), so.size(), so) != 0) return false;
    *file = name;
    return true;
}

// The private directory, removed on every end of the player from now on.
int make_plugin_dir() {
    if (!qmos_temp_dir_name(startup_state.plugin_dir, sizeof startup_state.plugin_dir)) {
        set_error_string(qmos_get_temp_dir());
        return ERR_CREATEDIR;
    }
    startup_state.plugin_dir_unpacked = 0;
    startup_state.plugin_dir_removal = qmos_remove_at_exit(startup_state.plugin_dir);
    if (!startup_state.plugin_dir_removal) {
        qmos_delete_file(startup_state.plugin_dir);
        startup_state.plugin_dir[0] = 0;
        return ERR_MEM;
    }
    return 0;
}

int extract_appended_files(qmStream *program, bool modules) {
    auto *buffer = static_cast<unsigned char *>(qmos_alloc(COPY_BLOCK, 0));
    if (!buffer) return ERR_MEM;
    int rc = 0;
    uint32_t flags = 0;
    if (!read_be32(program, &flags)) rc = ERR_UNEXPECTEDEOF;
    while (!rc) {
        std::string name;
        bool usable;
        uint32_t size;
        if (!read_name(program, &name, &usable)) {
            rc = ERR_UNEXPECTEDEOF;
            break;
        }
        if (name.empty()) {
            startup_state.appended_offset = uint32_t(position(program));
            break;
        }
        if (!read_be32(program, &size)) {
            rc = ERR_UNEXPECTEDEOF;
            break;
        }
        const int64_t start = position(program);
        if (!startup_state.plugin_dir[0] && (rc = make_plugin_dir())) break;
        std::string file;
        const bool named =
            usable && qmos_safe_name_component(name.c_str()) && file_name(modules, name, &file);
        const std::string path = std::string(startup_state.plugin_dir) + "/" + file;
        // a file that exists already (an earlier entry of the same name) is left unchanged, packed or not
        if (!named || path.size() >= STARTUP_PATH_SIZE || file_exists(path.c_str())) {
            if (seek_stream(program, start + size, STREAM_SEEK_BEGINNING) < 0) rc = ERR_READ;
            continue;
        }
        if (flags & 0x1) {
            int64_t unpacked = 0;
            rc = unpack_file_limited(
                PACKED_MAGIC_PLUGIN, nullptr, path.c_str(), program, 0, &unpacked, nullptr, nullptr, 0,
                appended_unpack_limit - startup_state.plugin_dir_unpacked, ERR_PLAYERCOMP);
            startup_state.plugin_dir_unpacked += unpacked;
            if (!rc && seek_stream(program, start + size, STREAM_SEEK_BEGINNING) < 0) rc = ERR_READ;
        } else {
            rc = copy_plain(program, path.c_str(), size, buffer);
        }
        if (!rc) qmos_set_protection(path.c_str(), PLUGIN_MODE);
    }
    qmos_free(buffer);
    return rc;
}

} // namespace

int extract_appended_plugins(qmStream *program) {
    return extract_appended_files(program, false);
}

int extract_appended_modules(qmStream *program) {
    return extract_appended_files(program, true);
}
