// Start-up's side of the applet container: opening the applet (unpacking a packed one into a temporary
// file that is deleted at exit), handing the loaded lists to the stream layer and the error reports,
// the header pre-read for the splash, and the whole-file text reader shared with the options.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "runtime/errors.h"
#include "runtime/message_table.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "startup/container.h"
#include "startup/container_read.h"
#include "startup/options.h"
#include "startup/packed.h"

namespace {

bool ends_with_qma(const char *path) {
    const size_t n = std::strlen(path);
    return n >= 5 && text_compare_nocase(path + n - 4, ".qma") == 0;
}

// Unless NOCHDIR: into the applet's directory (a linked program's resources), keeping the one before.
int enter_applet_dir(const qmStartupInfo *startup) {
    if (option_switches.nochdir) return 0;
    char dir[STARTUP_PATH_SIZE];
    if (startup_state.linked) {
        if (!qmos_resources_dir(dir, sizeof dir, 0)) return 0;
    } else {
        copy_string_bounded(dir, sizeof dir, startup->applet_path);
        *path_part(dir) = 0;
    }
    if (!dir[0]) return 0;
    char *previous = nullptr;
    if (int rc = qmos_change_dir(dir, &previous)) return rc;
    qmos_free(startup_state.saved_dir);
    startup_state.saved_dir = previous;
    return 0;
}

bool read_magic(qmStream *s, int64_t offset, int64_t size, unsigned char magic[4]) {
    // fewer than 5 bytes behind the offset cannot be an applet
    if (size >= 0 && size - offset < 5) return false;
    return seek_stream(s, offset, STREAM_SEEK_BEGINNING) >= 0 && read_stream(s, magic, 4) == 4;
}

// Unpacks the packed applet at offset into a fresh temporary file registered for deletion at exit.
int unpack_applet(qmStream *s, int64_t offset, char *temp, int size, int64_t *consumed) {
    if (!qmos_temp_file_name(temp, size)) {
        set_error_string(qmos_get_temp_dir());
        return ERR_WRITEFILE;
    }
    if (!register_temp_file(temp)) {
        qmos_delete_file(temp);
        return ERR_MEM;
    }
    if (seek_stream(s, offset, STREAM_SEEK_BEGINNING) < 0) return ERR_READ;
    return unpack_file_limited(APPLET_MAGIC_PACKED, nullptr, temp, s, 0, nullptr, consumed, nullptr, 0,
                               PACKED_APPLET_MAX, ERR_PLAYERCOMP);
}

void set_script_none(qmVmState *L) {
    vm_push_string_nogc(L, "script");
    vm_push_string_nogc(L, ":none:");
    vm_direct_set(L, VM_REGISTRY_INDEX);
}

int count_declared(const qmAppletInfo *applet) {
    int n = 0;
    for (const qmDeclaredObject *o = applet->declared; o; o = o->next)
        n++;
    return n;
}

// Steps 4 to 8 on an open applet file.
int read_applet_file(qmStartupInfo *startup, qmVmState *L, qmAppletInfo *applet, const char *original) {
    qmStream *s = open_stream(startup->applet_path, STREAM_READ, nullptr);
    if (!s) {
        set_error_string(startup->applet_path);
        return ERR_READFILE;
    }
    int64_t offset = startup_state.appended_offset;
    int64_t size = get_stream_size(s);
    unsigned char magic[4];
    bool have_magic = read_magic(s, offset, size, magic);
    const char *icon_path = nullptr;
    int64_t icon_position = 0;
    if (have_magic && std::memcmp(magic, APPLET_MAGIC_PACKED, 4) == 0) {
        char temp[STARTUP_PATH_SIZE];
        int64_t consumed = 0;
        const int rc = unpack_applet(s, offset, temp, sizeof temp, &consumed);
        close_stream(s);
        if (rc) return rc;
        icon_path = original;
        icon_position = offset + consumed;
        // declared objects' offsets refer to the unpacked copy from now on
        copy_string_bounded(startup->applet_path, STARTUP_TEXT_SIZE, temp);
        s = open_stream(temp, STREAM_READ, nullptr);
        if (!s) {
            set_error_string(temp);
            return ERR_READFILE;
        }
        offset = 0;
        startup_state.appended_offset = 0;
        size = get_stream_size(s);
        have_magic = read_magic(s, 0, size, magic);
    }
    startup->is_applet = have_magic && std::memcmp(magic, APPLET_MAGIC_PLAIN, 4) == 0;
    if (!startup->is_applet) {
        close_stream(s);
        set_error_string(file_part(original));
        return ERR_NOAPPLET;
    }
    applet->loaded = 1;
    int rc = ERR_READ;
    if (seek_stream(s, offset, STREAM_SEEK_BEGINNING) >= 0) {
        const qmContainerSource source{s, offset, size, startup->applet_path, icon_path, icon_position};
        rc = read_applet_container(L, &source, applet, &startup->keep_declared_displays);
    }
    close_stream(s);
    // the lists as far as they were read: the error report maps lines through them
    set_linked_files(nullptr, applet->fonts, uint32_t(offset), startup->applet_path);
    set_include_records(applet->includes);
    return rc;
}

} // namespace

int load_applet(qmStartupInfo *startup, qmVmState *L, qmAppletInfo *applet) {
    // The applet is read under its full path, since the loader changes into its folder before it
    // reads it. One that cannot be made absolute lies past the system's limit: kept relative, it
    // would be looked for under the folder just entered.
    char full[STARTUP_TEXT_SIZE];
    if (!qmos_full_path(startup->applet_path, full, sizeof full)) {
        set_error_string(startup->applet_path);
        return ERR_READFILE;
    }
    copy_string_bounded(startup->applet_path, STARTUP_TEXT_SIZE, full);
    qmStream *probe = open_stream(startup->applet_path, STREAM_READ, nullptr);
    if (!probe) {
        set_error_string(startup->applet_path);
        return ERR_FILEEXIST;
    }
    close_stream(probe);
    if (int rc = enter_applet_dir(startup)) return rc;

    char original[STARTUP_TEXT_SIZE];
    copy_string_bounded(original, sizeof original, startup->applet_path);
    print_progress(message_text(ends_with_qma(original) ? MSG_LOADINGAPPLET : MSG_OPENINGSCRIPT), original,
                   1);
    const int rc = read_applet_file(startup, L, applet, original);
    set_script_none(L);
    if (rc) {
        print_failed();
        return rc;
    }
    print_done();

    if (!startup_state.linked && !startup->quiet) {
        startup_state.progress_step = 80.0 / (count_declared(applet) + 2);
        startup_state.progress_value = startup_state.progress_step + 20;
        if (startup_hooks.progress && startup_hooks.progress(startup_state.progress_value))
            return ERR_USERABORT;
    }
    return 0;
}

// --- the header pre-read ---

void read_applet_header(const unsigned char *buffer, int size, qmAppletInfo *applet) {
    if (!buffer || size < 4) return;
    bool utf8_seen = false;
    int pos = 4;
    while (pos < size) {
        const int tag = buffer[pos++];
        switch (tag) {
        case CHUNK_VERSION: pos += 2; break;
        case CHUNK_TITLE:
        case CHUNK_VERSION_TEXT:
        case CHUNK_COPYRIGHT:
        case CHUNK_AUTHOR:
        case CHUNK_DESCRIPTION:
        case CHUNK_IDENTIFIER: {
            // a text that the buffer cuts off is not taken
            const void *nul = std::memchr(buffer + pos, 0, size_t(size - pos));
            if (!nul) return;
            const int len = int(static_cast<const unsigned char *>(nul) - (buffer + pos));
            std::string text(reinterpret_cast<const char *>(buffer + pos), size_t(len));
            pos += len + 1;
            if (tag == CHUNK_VERSION_TEXT && len && uint8_t(text[0]) == 255) text[0] = '$';
            if (!utf8_seen) {
                std::string converted(text.size() * 2 + 1, '\0');
                converted.resize(latin1_to_utf8_into(text.c_str(), converted.data(), text.size()));
                text.swap(converted);
            }
            char *field = tag == CHUNK_TITLE          ? applet->title
                          : tag == CHUNK_VERSION_TEXT ? applet->version
                          : tag == CHUNK_COPYRIGHT    ? applet->copyright
                          : tag == CHUNK_AUTHOR       ? applet->author
                          : tag == CHUNK_DESCRIPTION  ? applet->description
                                                      : applet->identifier;
            container::copy_cut(field, APPLET_TEXT_SIZE, text);
            break;
        }
        case CHUNK_ENCODING:
            if (pos >= size) return;
            if (buffer[pos++] != 0) utf8_seen = true;
            break;
        case CHUNK_KEEP_DISPLAYS: break;
        case CHUNK_FLAGS: pos += 4; break;
        default: return;
        }
    }
}

// --- whole text files ---

bool names_special_file(const char *path) {
    char native[QMOS_PATH_SIZE];
    struct stat st;
    return qmos_native_path(path, native, sizeof native, 1) && stat(native, &st) == 0 &&
           !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int read_text_file(const char *path, char **text, int *length) {
    *text = nullptr;
    if (length) *length = 0;
    void *block = nullptr;
    int n = 0;
    if (int rc = load_file(path, nullptr, nullptr, &block, &n, 0, 1)) return rc;
    char *data = static_cast<char *>(block);
    data[n] = 0;
    if (n >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        n -= 3;
        std::memmove(data, data + 3, size_t(n) + 1);
    }
    if (!utf8_validate_count(data, size_t(n), nullptr)) {
        auto *converted = static_cast<char *>(qmos_alloc(2 * n + 1, 0));
        if (!converted) {
            qmos_free(data);
            return ERR_TEXTCONVERT;
        }
        n = int(latin1_to_utf8_into(data, converted, size_t(n)));
        converted[n] = 0;
        qmos_free(data);
        data = converted;
    }
    *text = data;
    if (length) *length = n;
    return 0;
}
