// The system library's commands that describe the player, the applet and the system, and the ones that
// hand something to the desktop (a URL, a notification, the beep); get_system_dir serves plug-ins too.
#include <unistd.h>

#include <cstring>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "libs/system/plugins_commands.h"
#include "libs/system/requesters.h"
#include "libs/system/system_parts.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "platform/dialog.h"
#include "platform/qmos_platform.h"
#include "runtime/applet.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

constexpr int DIR_SIZE = QMOS_PATH_SIZE; // any path of the system, whole

// GetSystemInfo's keys by the platform's special-folder kinds.
struct FolderKey {
    const char *key;
    int kind;
};
constexpr FolderKey folder_keys[] = {
    {"windows", 1},       {"programfiles", 2},     {"appdata", 3},          {"localappdata", 14},
    {"commonappdata", 4}, {"mydocuments", 5},      {"userhome", 6},         {"username", 7},
    {"preferences", 12},  {"sdcard", 8},           {"externalstorage", 9},  {"internalstorage", 10},
    {"appbundle", 11},    {"tempfiles", 13},
};

// The folder the program file is in, as the script writes it: resources live beside the executable here.
// 0; ERR_TEXTCONVERT when the script's encoding cannot spell it (with "?" in its place it would name
// another folder); ERR_MEM when it cannot be read whole. The buffer is emptied but for 0: never a cut path.
int program_dir(char *buffer, int size) {
    if (size > 0) buffer[0] = 0;
    char exe[DIR_SIZE];
    // a link that fills the buffer may have been cut by it
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || n >= ssize_t(sizeof exe) - 1) return ERR_MEM;
    exe[n] = 0;
    *path_part(exe) = 0;
    return qmos_script_name(exe, buffer, size) ? 0 : ERR_TEXTCONVERT;
}

// The start-up record keeps its paths as the system names them: a script gets each as it writes it, or
// 1303 where its encoding cannot spell it (with "?" in its place the path would name another file).
int script_path(const char *system_path, std::string *out) {
    std::string text(std::strlen(system_path) + 1, '\0');
    if (!qmos_script_name(system_path, text.data(), int(text.size()))) return ERR_TEXTCONVERT;
    text.resize(std::strlen(text.c_str()));
    *out = text;
    return 0;
}

int cmd_get_version(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    vm_new_table(L);
    table_put_string(L, "application", "QuillmerePlayer");
    table_put_string(L, "version", "9.1");
    table_put_string(L, "version_date", "23.04.22");
    table_put_string(L, "kernel", "9.1");
    table_put_string(L, "kernel_date", "23.04.22");
    table_put_int(L, "beta", 0);
    table_put_string(L, "platform", "Linux");
    table_put_int(L, "bigendian", 0);
    table_put_string(L, "cpu", "x86_64");
    vm_push_string(L, "plugins");
    plugin_info_table(L);
    vm_direct_set(L, -3);
    return 1;
}

int cmd_get_system_info(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    vm_new_table(L);
    char buffer[DIR_SIZE];
    for (const FolderKey &f : folder_keys) {
        buffer[0] = 0;
        int known = qmos_special_dir(f.kind, buffer, sizeof buffer) && buffer[0];
        // These two are always there, but like every other folder one the script's encoding cannot spell
        // is left out rather than given spelled with "?", which would name another folder; the rest of
        // the table stays.
        if (!known && f.kind == 12) known = qmos_prefs_dir(buffer, sizeof buffer) != ERR_TEXTCONVERT;
        if (!known && f.kind == 11) known = program_dir(buffer, sizeof buffer) != ERR_TEXTCONVERT;
        if (known) table_put_string(L, f.key, buffer);
    }
    return 1;
}

int cmd_get_program_info(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    const qmStartupInfo *s = get_clargs(L);
    std::string program, applet;
    if (const int code = script_path(s ? s->program_path : "", &program)) return code;
    if (program_facts.is_linked && program_facts.is_linked()) {
        vm_push_number(L, 2); // PRGTYPE_PROGRAM
        vm_push_string(L, program.c_str());
        return 2;
    }
    if (const int code = script_path(s ? s->applet_path : "", &applet)) return code;
    vm_push_number(L, s && !s->is_applet ? 0 : 1); // PRGTYPE_SCRIPT or PRGTYPE_APPLET
    vm_push_string(L, applet.c_str());
    vm_push_string(L, program.c_str());
    return 3;
}

int cmd_get_application_info(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    static const char *const keys[] = {"title", "version", "copyright", "author", "description", "identifier"};
    vm_new_table(L);
    for (int i = 0; i < 6; i++) {
        const char *t = applet_text ? applet_text(APPLET_TEXT_TITLE + i) : nullptr;
        table_put_string(L, keys[i], t ? t : "");
    }
    return 1;
}

int cmd_get_file_argument(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    const bool full = arg_opt_integer(L, 1, 0) != 0;
    const qmStartupInfo *s = get_clargs(L);
    std::string argument;
    if (const int code = script_path(!s ? "" : full ? s->abs_applet_arg : s->applet_arg, &argument))
        return code;
    vm_push_string(L, argument.c_str());
    return 1;
}

int cmd_get_memory_info(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int kind = arg_check_integer(L, 1);
    if (kind != 0 && kind != 1) return ERR_WRONGUSAGE; // CHIPMEMORY, FASTMEMORY
    vm_push_number(L, double(qmos_physical_memory()));
    return 1;
}

int cmd_get_system_language(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, qmos_system_language());
    return 1;
}

int cmd_get_system_country(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, qmos_system_country());
    return 1;
}

int cmd_get_country_info(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *alpha2 = nullptr, *alpha3 = nullptr;
    const bool known = qmos_country_info(arg_check_integer(L, 1), &alpha2, &alpha3) && alpha2 && alpha3;
    vm_new_table(L);
    table_put_string(L, "alpha2", known ? alpha2 : "??");
    table_put_string(L, "alpha3", known ? alpha3 : "???");
    return 1;
}

int cmd_get_language_info(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *code = nullptr, *name = nullptr;
    const bool known = qmos_language_info(arg_check_integer(L, 1), &code, &name) && code && name;
    vm_new_table(L);
    table_put_string(L, "code", known ? code : "??");
    table_put_string(L, "name", known ? name : "unknown");
    return 1;
}

int cmd_is_unicode(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, text_utf8_mode ? 1 : 0);
    return 1;
}

int cmd_open_url(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmos_open_url(arg_check_string(L, 1, nullptr));
    return 0;
}

int cmd_beep(qmVmState *L) {
    check_args(L, 0, 1, 8, 0);
    arg_opt_integer(L, 1, 0); // every kind sounds the same here
    requester_beep();
    return 0;
}

int cmd_show_notification(qmVmState *L) {
    check_args(L, 2, 3, 8, 0);
    const char *title = arg_check_string(L, 1, nullptr);
    const char *text = arg_check_string(L, 2, nullptr);
    int icon = 0, timeout = 0, nosound = 0, x = 200000, y = 200000;
    if (vm_type(L, 3) == QM_TTABLE) {
        opt_get_int(L, 3, "icon", &icon, nullptr);
        opt_get_int(L, 3, "timeout", &timeout, nullptr);
        opt_get_int(L, 3, "nosound", &nosound, nullptr);
        opt_get_int(L, 3, "x", &x, nullptr);
        opt_get_int(L, 3, "y", &y, nullptr);
    } else if (vm_get_top(L) >= 3 && vm_type(L, 3) != QM_TNIL) {
        arg_check_table(L, 3);
    }
    if (timeout == -2) timeout = 3500; // DURATION_LONG
    if (timeout == -1) timeout = 2000; // DURATION_SHORT
    if (!*title) {
        const char *t = applet_text ? applet_text(APPLET_TEXT_TITLE) : nullptr;
        title = t ? t : "";
    }
    qmos_show_notification(title, text, nullptr, timeout, nosound);
    return 0;
}

} // namespace

int get_system_dir(int kind, char *buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    if (qmos_special_dir(kind, buffer, size) && buffer[0]) return 1;
    switch (kind) {
    case 0: {
        const qmStartupInfo *s = program_main_state ? get_clargs(program_main_state) : nullptr;
        const char *program = s && s->program_path[0] ? s->program_path : nullptr;
        char exe[DIR_SIZE];
        if (!program) {
            const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
            if (n <= 0 || n >= ssize_t(sizeof exe) - 1) return 0;
            exe[n] = 0;
            program = exe;
        }
        // never a cut path, nor one spelled with "?" for what the script's encoding lacks
        return qmos_script_name(program, buffer, size) ? 1 : 0;
    }
    case 11: return program_dir(buffer, size) == 0 ? 1 : 0;
    case 12: qmos_prefs_dir(buffer, size); return buffer[0] ? 1 : 0;
    case 15:
        // whole or none, as every path here, and spelled as the script names it (the start directory is
        // kept as the system names it)
        if (!program_facts.start_dir || !qmos_script_name(program_facts.start_dir(), buffer, size))
            buffer[0] = 0;
        return buffer[0] ? 1 : 0;
    default: buffer[0] = 0; return 0;
    }
}

const qmCommandEntry system_info_commands[] = {
    {"GetVersion", cmd_get_version},
    {"GetSystemInfo", cmd_get_system_info},
    {"GetProgramInfo", cmd_get_program_info},
    {"GetApplicationInfo", cmd_get_application_info},
    {"GetFileArgument", cmd_get_file_argument},
    {"GetMemoryInfo", cmd_get_memory_info},
    {"GetSystemLanguage", cmd_get_system_language},
    {"GetSystemCountry", cmd_get_system_country},
    {"GetCountryInfo", cmd_get_country_info},
    {"GetLanguageInfo", cmd_get_language_info},
    {"IsUnicode", cmd_is_unicode},
    {"OpenURL", cmd_open_url},
    {"Beep", cmd_beep},
    {"ShowNotification", cmd_show_notification},
    {nullptr, nullptr},
};
