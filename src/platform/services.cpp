// System services on Linux: the folders a script asks for by kind, as the XDG base-directory and
// user-directory rules give them; desktop notifications through libnotify (opened on first use) while a
// session bus is there; the installed memory; message ports, which do not exist here.
#include "platform/qmos_platform.h"

#include <libnotify/notify.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "native/lazy_lib.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_programs.h"
#include "runtime/services.h"

namespace {

// libnotify and the GLib functions it needs, found through libnotify's handle (which brings GLib).
// clang-format off
#define QM_NOTIFY_FUNCTIONS(X)                                                                             \
    X(notify_init) X(notify_notification_new) X(notify_notification_set_hint) X(notify_notification_show)  \
    X(g_variant_new_boolean) X(g_error_free) X(g_object_unref)
// clang-format on

struct NotifyApi {
    QM_NOTIFY_FUNCTIONS(QM_LAZY_SLOT)
};

// The table once libnotify opened and initialised, else nullptr: notifications then show nothing.
const NotifyApi *notify_api() {
    static NotifyApi api;
    static const NotifyApi *ready = []() -> const NotifyApi * {
        void *handle = lazy_open("libnotify.so.4");
        bool ok = handle != nullptr;
#define QM_NOTIFY_FILL(name) QM_LAZY_FILL(api, handle, ok, name)
        QM_NOTIFY_FUNCTIONS(QM_NOTIFY_FILL)
#undef QM_NOTIFY_FILL
        if (!ok) return nullptr;
        const char *app = applet_text ? applet_text(APPLET_TEXT_TITLE) : nullptr;
        return api.notify_init(app && *app ? app : "Quillmere") ? &api : nullptr;
    }();
    return ready;
}

namespace nt {
const NotifyApi *table() {
    return notify_api();
}
#define QM_NOTIFY_FORWARD(name) QM_LAZY_FORWARD(table, name)
QM_NOTIFY_FUNCTIONS(QM_NOTIFY_FORWARD)
#undef QM_NOTIFY_FORWARD
} // namespace nt

// The user's home: $HOME when absolute, else the password database's.
std::string home_dir() {
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    char buf[4096];
    passwd pw, *found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir) return pw.pw_dir;
    return "";
}

std::string user_name() {
    char buf[4096];
    passwd pw, *found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_name) return pw.pw_name;
    const char *user = std::getenv("USER");
    return user ? user : "";
}

// An XDG variable when it holds an absolute path, else the home-relative default.
std::string xdg_home(const char *variable, const char *fallback) {
    const char *v = std::getenv(variable);
    if (v && v[0] == '/') return v;
    const std::string home = home_dir();
    return home.empty() ? "" : home + "/" + fallback;
}

// The first absolute entry of $XDG_DATA_DIRS, else the rule's first default.
std::string system_data_dir() {
    if (const char *dirs = std::getenv("XDG_DATA_DIRS")) {
        for (const char *p = dirs; *p;) {
            const char *end = std::strchr(p, ':');
            const std::string entry(p, end ? size_t(end - p) : std::strlen(p));
            if (!entry.empty() && entry[0] == '/') return entry;
            if (!end) break;
            p = end + 1;
        }
    }
    return "/usr/local/share";
}

// The documents folder of the user-directory file ($XDG_CONFIG_HOME/user-dirs.dirs): its line
// XDG_DOCUMENTS_DIR="$HOME/..." or an absolute path; ~/Documents when the file says nothing.
std::string documents_dir() {
    const std::string home = home_dir();
    const std::string config = xdg_home("XDG_CONFIG_HOME", ".config");
    if (FILE *f = config.empty() ? nullptr : std::fopen((config + "/user-dirs.dirs").c_str(), "r")) {
        char line[4096];
        std::string found;
        while (std::fgets(line, sizeof line, f)) {
            static const char key[] = "XDG_DOCUMENTS_DIR=\"";
            if (std::strncmp(line, key, sizeof key - 1) != 0) continue;
            std::string value(line + sizeof key - 1);
            const size_t quote = value.find('"');
            if (quote == std::string::npos) continue;
            value.resize(quote);
            if (value.rfind("$HOME", 0) == 0)
                found = home + value.substr(5);
            else if (!value.empty() && value[0] == '/')
                found = value;
        }
        std::fclose(f);
        if (!found.empty()) return found;
    }
    return home.empty() ? "" : home + "/Documents";
}

std::string temp_dir() {
    const char *t = std::getenv("TMPDIR");
    std::string dir = t && t[0] == '/' ? t : "/tmp";
    if (dir.back() != '/') dir += '/'; // the folder as a prefix, as the temporary-folder service gives it
    return dir;
}

bool session_bus() {
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

} // namespace

int qmos_special_dir(int kind, char *buffer, int size) {
    std::string path;
    switch (kind) {
    case 2: path = "/usr/bin"; break;
    case 3: path = xdg_home("XDG_DATA_HOME", ".local/share"); break;
    case 4:
    case 14: path = system_data_dir(); break;
    case 5: path = documents_dir(); break;
    case 6: path = home_dir(); break;
    case 7: path = user_name(); break;
    case 13: path = temp_dir(); break;
    default: copy_string_bounded(buffer, size, ""); return 0;
    }
    const bool shown = kind == 7 ? qmos_program_name(path.c_str(), buffer, size, 0) != 0
                                 : qmos_script_name(path.c_str(), buffer, size) != 0;
    if (!shown) copy_string_bounded(buffer, size, "");
    return 1;
}

int qmos_prefs_dir(char *buffer, int size) {
    copy_string_bounded(buffer, size, "");
    // the levels are made under the system's own name of the folder, whatever the script's encoding is
    std::string path = xdg_home("XDG_DATA_HOME", ".local/share");
    // joined to an empty folder, the levels would be made in the current one
    if (path.empty()) return ERR_CREATEDIR;
    int rc = 0;
    for (const char *part : {"VarnholtStudios", "Quillmere", "Preferences"}) {
        if (path.back() != '/') path += '/';
        path += part;
        rc = mkdir(path.c_str(), 0755) == 0 || access(path.c_str(), F_OK) == 0 ? 0 : ERR_CREATEDIR;
    }
    // spelled with "?" for what the script's encoding lacks, it would name another folder
    if (!qmos_script_name(path.c_str(), buffer, size)) return ERR_TEXTCONVERT;
    return rc;
}

int qmos_show_notification(const char *title, const char *text, const char *, int, int no_sound) {
    if (!session_bus() || !notify_api()) return 0;
    char *t = qmos_utf8_copy(title ? title : "", 0);
    char *b = qmos_utf8_copy(text ? text : "", 0);
    if (t && b) {
        NotifyNotification *n = nt::notify_notification_new(t, b, nullptr);
        if (n) {
            if (no_sound)
                nt::notify_notification_set_hint(n, "suppress-sound", nt::g_variant_new_boolean(TRUE));
            GError *error = nullptr;
            nt::notify_notification_show(n, &error); // a desktop without the service shows nothing
            if (error) nt::g_error_free(error);
            nt::g_object_unref(n);
        }
    }
    qmos_free(t);
    qmos_free(b);
    return 0;
}

uint64_t qmos_physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

int qmos_create_port(const char *) {
    return ERR_CREATEPORT;
}

int qmos_send_message(const char *port, const char *) {
    set_error_string(port ? port : "");
    return ERR_FINDPORT;
}

int qmos_open_url(const char *url) {
    // a text starting with "-" would be read by the opener as one of its options
    if (url && *url && *url != '-') qmos_open_file_default(url);
    return 0;
}
