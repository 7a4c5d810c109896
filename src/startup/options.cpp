// Reading the options: the option table, the argument string built from the command line and parsed
// in place, the configuration file beside the applet, user arguments, and parse_options, which runs
// these steps of start-up in their order and names the applet.
#include "startup/options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "charset/encoding.h"
#include "engine/errarg.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "runtime/attributes.h"
#include "runtime/errors.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "startup/catalogs.h"
#include "startup/container.h"
#include "startup/startup.h"

const qmOption option_table[] = {
    {"WINDOW", OPT_WINDOW, 0},
    {"BORDERLESS", OPT_BORDERLESS, 0},
    {"SIZEABLE", OPT_SIZEABLE, 0},
    {"FIXED", OPT_FIXED, 0},
    {"NOHIDE", OPT_NOHIDE, 0},
    {"DISABLEBLANKER", OPT_DISABLEBLANKER, 0},
    {"ALLDISPLAYS", OPT_ALLDISPLAYS, 0},
    {"OVERRIDEPLACEMENT", OPT_OVERRIDEPLACEMENT, 0},
    {"MAXIMIZED", OPT_MAXIMIZED, 0},
    {"WINWIDTH", OPT_WINWIDTH, 1},
    {"WINHEIGHT", OPT_WINHEIGHT, 1},
    {"NATIVEUNITS", OPT_NATIVEUNITS, 0},
    {"NOLIVERESIZE", OPT_NOLIVERESIZE, 0},
    {"ALWAYSONTOP", OPT_ALWAYSONTOP, 0},
    {"FULLSCREEN", OPT_FULLSCREEN, 0},
    {"FULLSCREENSCALE", OPT_FULLSCREENSCALE, 0},
    {"AUTOFULLSCREEN", OPT_AUTOFULLSCREEN, 0},
    {"LAYERFULLSCREEN", OPT_LAYERFULLSCREEN, 0},
    {"FAKEFULLSCREEN", OPT_FAKEFULLSCREEN, 0},
    {"MODEREQUESTER", OPT_MODEREQUESTER, 0},
    {"ASKDISPLAYMODE", OPT_ASKDISPLAYMODE, 0},
    {"SCRWIDTH", OPT_SCRWIDTH, 1},
    {"SCRHEIGHT", OPT_SCRHEIGHT, 1},
    {"SCRDEPTH", OPT_SCRDEPTH, 1},
    {"MONITOR", OPT_MONITOR, 1},
    {"HIDEPOINTER", OPT_HIDEPOINTER, 0},
    {"NOMODESWITCH", OPT_NOMODESWITCH, 0},
    {"SCALESWITCH", OPT_SCALESWITCH, 0},
    {"NOSCALESWITCH", OPT_NOSCALESWITCH, 0},
    {"BACKFILL", OPT_BACKFILL, 1},
    {"STARTCOLOR", OPT_STARTCOLOR, 1},
    {"ENDCOLOR", OPT_ENDCOLOR, 1},
    {"BRUSHFILE", OPT_BRUSHFILE, 1},
    {"BRUSH", OPT_BRUSH, 1},
    {"SCALEPICTURE", OPT_SCALEPICTURE, 0},
    {"PICXPOS", OPT_PICXPOS, 1},
    {"PICYPOS", OPT_PICYPOS, 1},
    {"PICTRANS", OPT_PICTRANS, 1},
    {"HIDETITLEBAR", OPT_HIDETITLEBAR, 0},
    {"AUTOSCALE", OPT_AUTOSCALE, 0},
    {"LAYERSCALE", OPT_LAYERSCALE, 0},
    {"SYSTEMSCALE", OPT_SYSTEMSCALE, 0},
    {"SCALEFACTOR", OPT_SCALEFACTOR, 1},
    {"SCALEWIDTH", OPT_SCALEWIDTH, 1},
    {"SCALEHEIGHT", OPT_SCALEHEIGHT, 1},
    {"SMOOTHSCALE", OPT_SMOOTHSCALE, 0},
    {"NOSMOOTHSCALE", OPT_NOSMOOTHSCALE, 0},
    {"KEEPPROPORTIONS", OPT_KEEPPROPORTIONS, 0},
    {"NOKEEPPROPORTIONS", OPT_NOKEEPPROPORTIONS, 0},
    {"FITSCALE", OPT_FITSCALE, 0},
    {"NOSCALEENGINE", OPT_NOSCALEENGINE, 0},
    {"NOSOUND", OPT_NOSOUND, 0},
    {"FORCESOUND", OPT_FORCESOUND, 0},
    {"NUMCHANNELS", OPT_NUMCHANNELS, 1},
    {"REQUIREPLUGINS", OPT_REQUIREPLUGINS, 1},
    {"REQUIRETAGS", OPT_REQUIRETAGS, 1},
    {"SKIPPLUGINS", OPT_SKIPPLUGINS, 1},
    {"GLOBALPLUGINS", OPT_GLOBALPLUGINS, 0},
    {"DEBUGDEVICE", OPT_DEBUGDEVICE, 1},
    {"DEBUGOUTPUT", OPT_DEBUGOUTPUT, 0},
    {"FORCEFLUSH", OPT_FORCEFLUSH, 0},
    {"NODEBUG", OPT_NODEBUG, 0},
    {"PRINTERROR", OPT_PRINTERROR, 0},
    {"FORMATERROR", OPT_FORMATERROR, 0},
    {"HELP", OPT_HELP, 0},
    {"QUIET", OPT_QUIET, 0},
    {"ENCODING", OPT_ENCODING, 1},
    {"TEMPDIR", OPT_TEMPDIR, 1},
    {"NOCHDIR", OPT_NOCHDIR, 0},
    {"SETCONSTANTS", OPT_SETCONSTANTS, 1},
    {"SOFTWARERENDERER", OPT_SOFTWARERENDERER, 0},
    {"VSYNC", OPT_VSYNC, 0},
    {"USEQUARTZ", OPT_USEQUARTZ, 0},
    {"SOFTTIMER", OPT_SOFTTIMER, 0},
    {nullptr, 0, 0},
};
static_assert(sizeof option_table / sizeof option_table[0] == OPT_SLOTS, "74 options and the end entry");

const qmOption *find_option(const char *name) {
    if (!name) return nullptr;
    for (const qmOption *o = option_table; o->name; o++)
        if (text_compare_nocase(o->name, name) == 0) return o;
    return nullptr;
}

int (*select_applet_hook)(const char *title, char *path, int size) = nullptr;

namespace {

constexpr int CONFIG_KEY_MAX = 127;

bool is_letter(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_name_char(int c) {
    return is_letter(c) || is_digit(c) || c == '_';
}
bool is_blank(int c) {
    return c == ' ' || c == '\t';
}

char *heap_copy(const char *text) {
    const size_t n = std::strlen(text);
    if (n >= size_t(INT_MAX)) return nullptr;
    auto *copy = static_cast<char *>(qmos_alloc(int(n + 1), 0));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

// Appends a user argument; null when out of memory (nothing is appended then).
qmUserArgument *add_user_argument(qmStartupInfo *startup, const char *name, const char *value) {
    auto *node = static_cast<qmUserArgument *>(qmos_alloc(int(sizeof(qmUserArgument)), 1));
    if (!node) return nullptr;
    node->name = heap_copy(name);
    node->value = value ? heap_copy(value) : nullptr;
    if (!node->name || (value && !node->value)) {
        qmos_free(node->name);
        qmos_free(node->value);
        qmos_free(node);
        return nullptr;
    }
    qmUserArgument **tail = &startup->user_args;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    return node;
}

bool set_user_value(qmUserArgument *node, const char *value) {
    node->value = heap_copy(value);
    return node->value != nullptr;
}

// Sets an option from its table entry: a switch to on, an option with argument to the text.
void set_option(qmOptionValues *values, const qmOption *o, int on, const char *text) {
    values->given[o->index] = 1;
    values->on[o->index] = on;
    values->text[o->index] = text;
}

} // namespace

int take_plugin_info_requests(qmStartupInfo *startup) {
    const struct {
        const char *name;
        char **kept;
    } requests[] = {{PLUGIN_INFO_OPTION, &option_switches.plugin_info},
                    {PLUGIN_INFO_HELP_OPTION, &option_switches.plugin_info_help}};
    for (const auto &request : requests) {
        for (qmUserArgument **link = &startup->user_args; *link; link = &(*link)->next) {
            qmUserArgument *a = *link;
            if (text_compare_nocase(a->name, request.name) != 0) continue;
            // the first of each counts; one without a file asks for nothing
            if (a->value && a->value[0]) {
                qmos_free(*request.kept);
                *request.kept = heap_copy(a->value);
                if (!*request.kept) return ERR_MEM;
            }
            *link = a->next;
            qmos_free(a->name);
            qmos_free(a->value);
            qmos_free(a);
            break;
        }
    }
    return 0;
}

void free_user_arguments(qmStartupInfo *startup) {
    if (!startup) return;
    for (qmUserArgument *a = startup->user_args; a;) {
        qmUserArgument *next = a->next;
        qmos_free(a->name);
        qmos_free(a->value);
        qmos_free(a);
        a = next;
    }
    startup->user_args = nullptr;
}

// --- the command line ---

int build_argument_string(int argc, char **argv, char *buffer, int size) {
    if (!buffer || size <= 0) return ERR_ARGS;
    buffer[0] = 0;
    bool fits = true;
    for (int i = 1; i < argc && argv && argv[i]; i++) {
        if (i > 1) fits &= append_string_bounded(buffer, size, " ") != 0;
        const char *arg = argv[i];
        if (arg[0] == '-') {
            fits &= append_string_bounded(buffer, size, arg) != 0;
        } else {
            fits &= append_string_bounded(buffer, size, "\"") != 0;
            fits &= append_string_bounded(buffer, size, arg) != 0;
            fits &= append_string_bounded(buffer, size, "\"") != 0;
        }
    }
    // A cut command line would run with some of its options silently lost.
    return fits ? 0 : ERR_ARGS;
}

int argument_string_size(int argc, char **argv) {
    // a blank before each argument and quotes around it, then the NUL
    size_t size = 1;
    for (int i = 1; i < argc && argv && argv[i]; i++) {
        size += std::strlen(argv[i]) + 3;
        if (size >= size_t(INT_MAX)) return INT_MAX;
    }
    return int(size);
}

int parse_argument_string(char *text, qmOptionValues *values, qmStartupInfo *startup) {
    const qmOption *pending = nullptr;      // an option waiting for its argument
    qmUserArgument *pending_user = nullptr; // a user argument that may still get a value
    char *p = text;
    for (;;) {
        while (*p == ' ')
            p++;
        if (!*p) break;
        if (*p == '-') {
            if (pending) return ERR_ARGS;
            char *name = ++p;
            while (is_name_char(static_cast<unsigned char>(*p)))
                p++;
            // the character that ends the name is overwritten, so -WINWIDTH=640 reads as two words
            if (*p) *p++ = 0;
            pending_user = nullptr;
            if (const qmOption *o = find_option(name)) {
                if (o->takes_argument)
                    pending = o;
                else
                    set_option(values, o, 1, nullptr);
            } else {
                pending_user = add_user_argument(startup, name, nullptr);
                if (!pending_user) return ERR_MEM;
            }
            continue;
        }
        char *word;
        if (*p == '"') {
            word = ++p;
            char *end = std::strchr(p, '"');
            if (!end) return ERR_ARGS;
            *end = 0;
            p = end + 1;
        } else {
            word = p;
            while (*p && *p != ' ')
                p++;
            if (*p) *p++ = 0;
        }
        if (pending) {
            set_option(values, pending, 1, word);
            pending = nullptr;
        } else if (pending_user) {
            if (!set_user_value(pending_user, word)) return ERR_MEM;
            pending_user = nullptr;
        } else if (!values->text[OPT_APPLET]) {
            values->given[OPT_APPLET] = 1;
            values->text[OPT_APPLET] = word;
        } else {
            return ERR_ARGS; // a second free word
        }
    }
    return pending ? ERR_ARGS : 0;
}

// --- the configuration file ---

int config_text_from_bytes(const char *data, int length, char **out) {
    *out = nullptr;
    if (!data || length < 0) length = 0;
    if (length >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        data += 3;
        length -= 3;
    }
    char *text;
    if (utf8_validate_count(data, size_t(length), nullptr)) {
        text = static_cast<char *>(std::malloc(size_t(length) + 1));
        if (text) {
            std::memcpy(text, data, size_t(length));
            text[length] = 0;
        }
    } else {
        text = latin1_to_utf8(data, size_t(length));
    }
    if (!text) return ERR_TEXTCONVERT;
    *out = text;
    return 0;
}

int parse_config_text(char *text, qmOptionValues *values, qmStartupInfo *startup) {
    char *p = text;
    for (;;) {
        while (is_blank(*p) || *p == '\r' || *p == '\n')
            p++;
        if (!*p) return 0;
        if (*p == '#' || *p == '[') {
            while (*p && *p != '\n')
                p++;
            continue;
        }
        if (!is_letter(static_cast<unsigned char>(*p))) return ERR_INISYNTAX;
        char *key = p;
        while (is_name_char(static_cast<unsigned char>(*p)))
            p++;
        if (p - key > CONFIG_KEY_MAX) return ERR_INISYNTAX;
        char *key_end = p;
        while (is_blank(*p))
            p++;
        if (*p != '=') return ERR_INISYNTAX;
        p++;
        *key_end = 0; // only now: the key may end at the "=" itself
        while (is_blank(*p))
            p++;
        char *value = p;
        if (*p == '"') {
            value = ++p;
            while (*p && *p != '"' && *p != '\n' && *p != '\r')
                p++;
            if (*p != '"') return ERR_INISYNTAX;
            *p++ = 0;
            while (is_blank(*p))
                p++;
            if (*p && *p != '\n' && *p != '\r') return ERR_INISYNTAX;
        } else {
            // the rest of the line; a CR of a CR LF line end is no part of the value
            while (*p && *p != '\n' && *p != '\r')
                p++;
            char *end = p;
            while (end > value && is_blank(end[-1]))
                end--;
            if (*p) p++;
            *end = 0;
        }
        if (const qmOption *o = find_option(key)) {
            if (o->takes_argument) {
                set_option(values, o, 1, value);
            } else {
                int on = text_compare_nocase(value, "true") == 0 || text_compare_nocase(value, "yes") == 0 ||
                         text_compare_nocase(value, "on") == 0;
                if (!on) on = std::strtol(value, nullptr, 10) != 0;
                set_option(values, o, on, nullptr);
            }
        } else if (!add_user_argument(startup, key, value)) {
            return ERR_MEM;
        }
    }
}

void config_file_path(const qmStartupInfo *startup, int linked, char *buffer, int size) {
    if (!buffer || size <= 0) return;
    buffer[0] = 0;
    std::string path;
    if (linked) {
        // beside the program: its resource directory and its name with ".ini"
        char dir[STARTUP_TEXT_SIZE];
        if (qmos_resources_dir(dir, sizeof dir, 0)) {
            path = dir;
        } else {
            path = startup->program_path;
            path.resize(size_t(path_part(startup->program_path) - startup->program_path));
        }
        if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
        path += file_part(startup->program_path);
    } else {
        path = startup->applet_path;
        const size_t name = path.find_last_of("/\\");
        const size_t dot = path.rfind('.');
        if (dot != std::string::npos && (name == std::string::npos || dot > name)) path.resize(dot);
    }
    path += ".ini";
    // whole or none: a cut name would read another file as the configuration; one too long for the
    // buffer names no file the system could open, so there is none to read
    if (!copy_string_bounded(buffer, size, path.c_str())) buffer[0] = 0;
}

namespace {

// Reads the configuration file into *text (malloc'd, kept by the caller). A missing file is no error,
// nor one that is no plain file (a FIFO, a device), which is passed over unopened: start-up never waits.
int read_config_file(const char *path, char **text) {
    *text = nullptr;
    if (names_special_file(path)) return 0;
    qmStream *s = open_stream(path, STREAM_READ, nullptr);
    if (!s) return 0;
    void *block = nullptr;
    int length = 0;
    int rc = load_file(path, nullptr, s, &block, &length, 0, 1);
    close_stream(s);
    if (rc == ERR_READFILE) return 0;
    if (rc) return rc;
    rc = config_text_from_bytes(static_cast<const char *>(block), length, text);
    qmos_free(block);
    return rc;
}

void program_path(char *buffer, int size, const char *argv0) {
    char exe[PATH_MAX];
    // a link that fills the buffer may have been cut by it
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0 && n < ssize_t(sizeof exe) - 1) {
        exe[n] = 0;
        if (qmos_program_name(exe, buffer, size, 0)) return;
    }
    qmos_full_path(argv0 ? argv0 : "", buffer, size);
}

// Start-up step 9: the applet named on the command line, the program itself, or the requester's choice.
int name_applet(const qmOptionValues *values, qmStartupInfo *startup) {
    if (startup_state.linked) {
        // a linked program always runs its own file
        copy_string_bounded(startup->applet_path, STARTUP_TEXT_SIZE, startup->program_path);
        return 0;
    }
    if (const char *name = values->text[OPT_APPLET]) {
        // held whole: cut, the name would run whatever file its first part names. A name past the
        // system's limit names no file the system can read.
        if (!copy_string_bounded(startup->applet_path, STARTUP_TEXT_SIZE, name)) {
            startup->applet_path[0] = 0;
            set_error_string(name);
            return ERR_READFILE;
        }
        copy_string_bounded(startup->applet_arg, STARTUP_TEXT_SIZE, name);
        qmos_full_path(name, startup->abs_applet_arg, STARTUP_TEXT_SIZE);
        return 0;
    }
    // an option the table does not know is kept for the script and takes the next word as its value;
    // when that word was meant as the applet, say so before anything else
    for (const qmUserArgument *a = startup->user_args; a; a = a->next)
        if (a->value)
            std::fprintf(stderr,
                         "QuillmerePlayer: -%s is no option of the player; it was kept for the applet "
                         "with the value %s\n",
                         a->name, a->value);
    const char *title = message_text(MSG_SELECTAPPLET);
    const int rc = select_applet_hook
                       ? select_applet_hook(title ? title : "", startup->applet_path, STARTUP_TEXT_SIZE)
                       : SELECT_APPLET_NO_REQUESTER;
    if (rc != SELECT_APPLET_NO_REQUESTER) return rc;
    std::fputs("QuillmerePlayer: no applet named, and no display to choose one in\n", stderr);
    return ERR_ARGS;
}

struct OwnedText {
    char *p = nullptr;
    ~OwnedText() { std::free(p); }
};

// Start-up steps 7 to 10: the command line, the applet's name and the configuration file, whose text
// the caller keeps as long as the values that point into it.
int read_options(qmOptionValues *values, qmStartupInfo *startup, char *args, int args_size, OwnedText *config,
                 int argc, char **argv) {
    if (int rc = build_argument_string(argc, argv, args, args_size)) return rc;
    if (int rc = parse_argument_string(args, values, startup)) return rc;
    // before the configuration file adds its keys: only the user's own command line asks for files
    if (int rc = take_plugin_info_requests(startup)) return rc;
    if (int rc = name_applet(values, startup)) return rc;
    char ini[STARTUP_TEXT_SIZE];
    config_file_path(startup, startup_state.linked, ini, sizeof ini);
    if (int rc = read_config_file(ini, &config->p)) return rc;
    if (config->p)
        if (int rc = parse_config_text(config->p, values, startup)) return rc;
    return 0;
}

} // namespace

int parse_options(qmVmState *L, qmStartupInfo *startup, qmAppletInfo *applet, int argc, char **argv) {
    program_path(startup->program_path, STARTUP_TEXT_SIZE, argc > 0 && argv ? argv[0] : nullptr);
    char *start = getcwd(nullptr, 0);
    startup_state.start_dir = start ? start : "";
    std::free(start);
    startup_state.applet_flags = 0;
    reset_display_overrides();
    catalogs_install();
    player_catalog_open(L);
    preset_display_options(applet);
    startup->audio_value = 30;
    if (int rc = read_link_marker()) return rc;

    // the argument string and the configuration text live on until the options are applied: the
    // values point into them. The string holds the whole command line, whose words may be paths as
    // long as the system takes.
    const int args_size = argument_string_size(argc, argv);
    auto *args = static_cast<char *>(qmos_alloc(args_size, 1));
    if (!args) return ERR_MEM;
    struct FreeArgs {
        char *p;
        ~FreeArgs() { qmos_free(p); }
    } free_args{args};
    OwnedText config;
    qmOptionValues values{};
    if (int rc = read_options(&values, startup, args, args_size, &config, argc, argv)) {
        // what was read of the command line still says how the error is to be reported
        apply_report_switches(&values);
        return rc;
    }
    if (int rc = apply_option_values(&values, startup, applet)) return rc;

    startup->quiet = decide_quiet(&values, startup->applet_path, startup_state.linked);
    set_runtime_attrs(L, RT_QUIET, startup->quiet, 0);
    if (!startup->quiet)
        console_printf("QuillmerePlayer %d.%d [Linux] [64-bit]\n \n", PLAYER_VERSION, PLAYER_REVISION);
    return 0;
}
