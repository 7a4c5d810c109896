// Start-up from main to the run of the applet's main function, and the one shutdown that undoes it in
// order. Every failure travels as an error code to shutdown, which reports it once; the exit status is
// the number End gave, 0 after a normal end, and 1 when an error was reported.
#include "startup/startup.h"

#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "charset/encoding.h"
#include "display/display_backend.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/debug.h"
#include "engine/errarg.h"
#include "engine/vm.h"
#include "events/event_posting.h"
#include "libs/system/errorfuncs.h"
#include "libs/system/plugins_commands.h"
#include "media/audio/audio.h"
#include "native/lazy_lib.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"
#include "platform/qmos_platform.h"
#include "plugins/plugins.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/events.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "startup/catalogs.h"
#include "startup/container.h"
#include "startup/options.h"
#include "startup/packed.h"
#include "startup/plugins_startup.h"

qmStartupState startup_state = {};
qmStartupHooks startup_hooks = {};

namespace {

constexpr int PROGRESS_PLUGINS = 20;
constexpr int EXPIRY_SECONDS = 10;
constexpr int ATTENTION_TICK_MS = 10;

} // namespace

void reset_display_overrides() {
    dispmodeinfo &d = startup_state.display_overrides;
    display_mode_init(&d);
    d.mode = 0;
    d.width = d.height = d.depth = d.desktop = -1;
    d.backfill.type = -1;
}

// The OS layer keeps the list: it removes the files on every end of the player, shutdown's included.
int register_temp_file(const char *path) {
    return qmos_remove_at_exit(path) ? 1 : 0;
}

const char *get_start_dir() {
    return startup_state.start_dir.c_str();
}

int progress_step() {
    if (startup_state.linked) return 0;
    startup_state.progress_value += startup_state.progress_step;
    if (startup_hooks.progress && startup_hooks.progress(startup_state.progress_value)) return ERR_USERABORT;
    return 0;
}

// --- the per-line hook ---

// The hook runs only when something asks the script for attention: the timer thread's tick every 10 ms
// (the pump drains the platform at most that often anyway) and every wake-up of the main thread. A
// script that nobody needs runs undisturbed. While plug-ins have pump hooks, which expect a call on
// every line, the hook turns itself into a hook of every new line until the last one is gone.

namespace {

qmos_timeval last_expiry{};

void raise_attention() {
    if (!line_hook_is_off()) vm_request_attention();
}

void line_hook(qmVmState *L, qmDebugInfo *, int *error) {
    const bool off = line_hook_is_off();
    const int mode = !off && have_hooks(HOOK_KIND_PUMP) ? VM_MASK_LINE : VM_MASK_ATTENTION;
    if (L->hook_mask != mode) vm_set_hook(L, line_hook, mode, 0);
    if (off) return;
    if (mode == VM_MASK_LINE)
        if (const int rc = run_hooks(L, HOOK_KIND_PUMP, nullptr, 0)) {
            *error = rc;
            return;
        }
    qmos_timeval now;
    qmos_time_now(&now);
    if (now.seconds - last_expiry.seconds >= unsigned(EXPIRY_SECONDS)) {
        last_expiry = now;
        expire_platform_events(L);
    }
    if (startup_hooks.pump)
        if (const int rc = startup_hooks.pump(L)) *error = rc;
}

} // namespace

// The applet's header texts for the libraries (preferences, plug-ins).
static const char *applet_header_text(int which) {
    const qmAppletInfo *a = program_main_state ? get_applet_record(program_main_state) : nullptr;
    if (!a) return "";
    switch (which) {
    case APPLET_TEXT_TITLE: return a->title;
    case APPLET_TEXT_VERSION: return a->version;
    case APPLET_TEXT_COPYRIGHT: return a->copyright;
    case APPLET_TEXT_AUTHOR: return a->author;
    case APPLET_TEXT_DESCRIPTION: return a->description;
    case APPLET_TEXT_IDENTIFIER: return a->identifier;
    default: return "";
    }
}

void set_line_hook(qmVmState *L) {
    vm_set_hook(L, line_hook, VM_MASK_ATTENTION, 0);
}

void start_line_hook_tick() {
    qmos_time_now(&last_expiry);
    qmos_set_attention_hook(raise_attention, ATTENTION_TICK_MS);
}

void stop_line_hook_tick() {
    qmos_set_attention_hook(nullptr, 0);
}

// --- the legacy 8-bit text mode ---

static void to_latin1_in_place(char *text, int size) {
    if (!text || !*text) return;
    char *converted = convert_encoding(text, ENCODING_UTF8, ENCODING_ISO8859_1, nullptr);
    if (!converted) return;
    copy_string_bounded(text, size, converted);
    convert_encoding_free(converted);
}

// An application icon's virtual name, made before the switch with its container's path as the system
// names it: made again with the path by which the 8-bit mode reaches that file. One that cannot be is
// dropped rather than kept leading to another file.
static void reach_again(char *&name) {
    unsigned offset = 0, size = 0;
    std::string embedded, path;
    char again[VIRTUAL_NAME_SIZE];
    const bool made =
        split_chunk_name(name, &offset, &size, &embedded, &path, nullptr) && offset <= unsigned(INT_MAX) &&
        make_container_chunk_name(embedded.c_str(), again, sizeof again, int(offset), size, 0, path.c_str());
    const size_t n = made ? std::strlen(again) + 1 : 0;
    char *copy = made ? static_cast<char *>(qmos_alloc(int(n), 0)) : nullptr;
    if (copy) std::memcpy(copy, again, n);
    qmos_free(name);
    name = copy;
}

// The paths of the start-up record, the temporary directory and the files that hold linked fonts stay
// as the system names them: the program reaches them through qmos_program_reach, and a script gets them
// only where its encoding spells them, so a folder ISO 8859-1 lacks a letter of stays readable.
static void enter_legacy_mode(qmVmState *L) {
    if (!text_utf8_mode) return;
    text_utf8_mode = 0;
    reg_set_number(L, "beginline", 1);
    if (const char *script = reg_get_string(L, "script")) {
        if (char *converted = convert_encoding(script, ENCODING_UTF8, ENCODING_ISO8859_1, nullptr)) {
            reg_set_string(L, "script", converted);
            convert_encoding_free(converted);
        }
    }
    if (qmAppletInfo *a = get_applet_record(L)) {
        to_latin1_in_place(a->backfill.brush_file, BRUSH_FILE_SIZE);
        for (qmLinkedFile *f = a->fonts; f; f = f->next)
            to_latin1_in_place(f->name, int(sizeof f->name));
    }
    if (char *tags = option_switches.require_tags) to_latin1_in_place(tags, int(std::strlen(tags)) + 1);
    for (qmAppIcon &icon : app_icon_table)
        if (icon.path) reach_again(icon.path);
    run_hooks(L, HOOK_KIND_LEGACY_TEXT, nullptr, 0);
}

// --- the steps of start-up ---

namespace {

// A walk holds a folder a level, and a deep tree needs more descriptors than the usual soft limit of
// 1,024 allows: the soft limit goes up to the hard one, which only the administrator sets.
void raise_descriptor_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Step 4 around the option parser: the platform, the options, the runtime, the registry and the
// libraries.
int start_program(qmVmState *L, qmStartupInfo *startup, qmAppletInfo *applet, int argc, char **argv) {
    raise_descriptor_limit();
    qmos_take_end_signals();
    qmos_watch_standard_streams();
    crc32_make_table();
    if (int rc = qmos_init_event_queue()) return rc;
    if (int rc = qmos_timers_init()) return rc;
    start_event_glue();
    container_services.enter_legacy_mode = enter_legacy_mode;
    if (int rc = parse_options(L, startup, applet, argc, argv)) return rc;
    if (int rc = init_runtime()) return rc;
    reg_set_pointer(L, "applet", applet);
    reg_set_pointer(L, "clargs", startup);
    vm_push_string(L, "inclevels");
    vm_new_table(L);
    table_put_int(L, "count", 0);
    vm_direct_set(L, VM_REGISTRY_INDEX);
    vm_push_string(L, "_g");
    vm_push_copy(L, VM_GLOBALS_INDEX);
    vm_direct_set(L, VM_GLOBALS_INDEX);
    if (int rc = open_libraries(L)) return rc;
    remove_platform_constants(L);
    set_runtime_attrs(L, 2, startup->no_sound, 33, startup->force_sound, 3, startup->audio_value, 0);
    return 0;
}

// Step 5: the plug-ins and modules appended to a linked program are written out before anything else is
// read: the plug-in chunk, then the module chunk, each optional and each leaving the offset behind it.
int write_appended_files(qmStartupInfo *startup) {
    if (!startup_state.appended_offset) return 0;
    qmStream *program = open_stream(startup->program_path, STREAM_READ, nullptr);
    if (!program) {
        set_error_string(startup->program_path);
        return ERR_READFILE;
    }
    struct Chunk {
        const char *magic;
        int (*extract)(qmStream *);
    };
    int rc = 0;
    for (const Chunk &c : {Chunk{PLUGIN_CHUNK_MAGIC, extract_appended_plugins},
                           Chunk{MODULE_CHUNK_MAGIC, extract_appended_modules}}) {
        char magic[4] = {};
        if (!rc && seek_stream(program, startup_state.appended_offset, STREAM_SEEK_BEGINNING) >= 0 &&
            read_stream(program, magic, 4) == 4 && std::memcmp(magic, c.magic, 4) == 0)
            rc = c.extract(program);
    }
    close_stream(program);
    if (!rc && startup_state.plugin_dir[0]) lazy_set_linked_module_dir(startup_state.plugin_dir);
    return rc;
}

// Step 6: a named file must start with the magic of a plain or packed applet. The applet is read by
// several opens, so a FIFO or a device cannot be one: refused as a pipe read through /dev/stdin is.
int check_applet_magic(qmStartupInfo *startup, char magic[4]) {
    if (names_special_file(startup->applet_path)) return ERR_READ;
    qmStream *s = open_stream(startup->applet_path, STREAM_READ, nullptr);
    if (!s) {
        set_error_string(startup->applet_path);
        return ERR_FILEEXIST;
    }
    const int64_t n = read_stream(s, magic, 4);
    close_stream(s);
    if (n != 4) return ERR_READ;
    if (std::memcmp(magic, APPLET_MAGIC_PLAIN, 4) != 0 && std::memcmp(magic, APPLET_MAGIC_PACKED, 4) != 0) {
        set_error_string(startup->applet_path);
        return ERR_NOAPPLET;
    }
    return 0;
}

// Step 7: the header texts for the splash, before the plug-ins load.
int preread_header(qmStartupInfo *startup, qmAppletInfo *applet, const char magic[4]) {
    auto *buffer = static_cast<unsigned char *>(qmos_alloc(APPLET_HEADER_PREREAD, 1));
    if (!buffer) return ERR_MEM;
    int64_t got = 0;
    int rc = 0;
    if (std::memcmp(magic, APPLET_MAGIC_PACKED, 4) == 0) {
        rc = unpack_file(APPLET_MAGIC_PACKED, startup->applet_path, nullptr, nullptr, 0, &got, nullptr,
                         buffer, APPLET_HEADER_PREREAD);
    } else if (qmStream *s = open_stream(startup->applet_path, STREAM_READ, nullptr)) {
        got = read_stream(s, buffer, APPLET_HEADER_PREREAD);
        close_stream(s);
    } else {
        set_error_string(startup->applet_path);
        rc = ERR_FILEEXIST;
    }
    if (!rc && got > 0) read_applet_header(buffer, int(got), applet);
    qmos_free(buffer);
    if (rc) return rc;
    if (startup_hooks.splash)
        if (int r = startup_hooks.splash(startup, applet)) return r;
    // the plug-in phase is worth PROGRESS_PLUGINS, shared among the files the scan will bind
    const int plugins = count_startup_plugins(startup);
    startup_state.progress_step = plugins > 0 ? double(PROGRESS_PLUGINS) / plugins : 0;
    return 0;
}

struct CodeReader {
    const unsigned char *data;
    int size;
    bool done;
};

const char *read_code(qmVmState *, void *data, size_t *size) {
    auto *r = static_cast<CodeReader *>(data);
    if (r->done || r->size <= 0) {
        *size = 0;
        return nullptr;
    }
    r->done = true;
    *size = size_t(r->size);
    return reinterpret_cast<const char *>(r->data);
}

} // namespace

int apply_display_overrides(qmAppletInfo *applet) {
    const dispmodeinfo &o = startup_state.display_overrides;
    const bool present = o.mode != 0 || o.width != -1 || o.height != -1 || o.depth != -1 || o.desktop != -1 ||
                         o.backfill.type != -1 || o.backfill.hide_title_bar != 0;
    if (!present) return 0;
    qmDeclaredObject *display = find_declared_object(applet, DECLARED_DISPLAY, 1);
    if (!display) {
        if (int rc = create_default_display(applet, nullptr)) return rc;
        display = find_declared_object(applet, DECLARED_DISPLAY, 1);
    }
    if (!display || !display->payload) return 0;
    dispmodeinfo &m = static_cast<qmDisplayConfig *>(display->payload)->mode;
    if (o.mode) m.mode = o.mode;
    if (o.width != -1) m.width = o.width;
    if (o.height != -1) m.height = o.height;
    if (o.depth != -1) m.depth = o.depth;
    if (o.desktop != -1) m.desktop = o.desktop;
    if (o.backfill.type != -1)
        m.backfill = o.backfill;
    else if (o.backfill.hide_title_bar)
        m.backfill.hide_title_bar = o.backfill.hide_title_bar;
    return 0;
}

namespace {

// Steps 5 to 20: everything between the options and the run. The main function is left on the stack.
int prepare_applet(qmVmState *L, qmStartupInfo *startup, qmAppletInfo *applet) {
    if (int rc = write_appended_files(startup)) return rc;
    if (!startup_state.linked) {
        char magic[4];
        if (int rc = check_applet_magic(startup, magic)) return rc;
        if (!startup->quiet)
            if (int rc = preread_header(startup, applet, magic)) return rc;
    }
    audio_set_channel_option(startup->channels);
    if (int rc = load_startup_plugins(L, startup)) return rc;
    if (int rc = load_applet(startup, L, applet)) return rc;
    set_applet_version(applet->major, applet->minor);
    if (option_switches.set_constants)
        if (int rc = apply_user_constants(L, option_switches.set_constants)) return rc;
    if (option_switches.iso8859_request) enter_legacy_mode(L);

    set_runtime_attrs(L, RT_ERROR_POSITIONS, 1, 0);
    CodeReader reader{applet->code, applet->code_size, false};
    if (int rc = vm_load_chunk(L, read_code, &reader, startup->applet_path)) {
        // code that does not load has no source line to show: the report gives the message alone
        if (get_current_line(L) < 0) set_runtime_attrs(L, RT_ERROR_POSITIONS, 0, 0);
        return rc;
    }
    if ((startup_state.applet_flags & APPLETFLAG_RESTORE_DIR) && !option_switches.nochdir &&
        startup_state.saved_dir)
        if (int rc = qmos_return_to_dir(startup_state.saved_dir)) return rc;
    if (startup_state.applet_flags & APPLETFLAG_NODEBUG) vm_nodebug = true;
    set_runtime_attrs(L, RT_ERROR_POSITIONS, 0, 0);

    if (int rc = apply_display_overrides(applet)) return rc;
    if (int rc = progress_step()) return rc;
    if (startup_hooks.load_icon_set)
        if (int rc = startup_hooks.load_icon_set(L, startup, applet)) return rc;
    set_line_hook(L);
    if (int rc = create_declared_objects(startup, L, applet)) return rc;
    if (startup_hooks.open_displays)
        if (int rc = startup_hooks.open_displays(L)) return rc;
    return 0;
}

// Step 21: the main function runs with the timer thread; a display adapter may take the run over.
int run_main_function(qmVmState *L) {
    set_runtime_attrs(L, RT_ERROR_POSITIONS, 1, 0);
    clear_error_context();
    start_line_hook_tick();
    int rc;
    if (startup_hooks.run_main) {
        rc = startup_hooks.run_main(L);
    } else if (!(rc = qmos_start_timer_thread())) {
        rc = vm_protected_call(L, 0, 0, 0);
        qmos_stop_timer_thread();
    }
    stop_line_hook_tick();
    return rc;
}

// The start-up record of this run, for the system library's GetCommandLine.
qmStartupInfo *running_startup = nullptr;

int user_argument_reader(int index, const char **name, const char **value) {
    const qmUserArgument *a = running_startup ? running_startup->user_args : nullptr;
    for (; a && index > 0; index--)
        a = a->next;
    if (!a) return 0;
    *name = a->name;
    *value = a->value;
    return 1;
}

int started_from_shell_flag() {
    return option_switches.started_from_shell;
}

int program_is_linked() {
    return startup_state.linked;
}

} // namespace

int player_start(int argc, char **argv, qmPlayerRun *run) {
    *run = qmPlayerRun{};
    auto *startup = static_cast<qmStartupInfo *>(qmos_alloc(sizeof(qmStartupInfo), 1));
    auto *applet = static_cast<qmAppletInfo *>(qmos_alloc(sizeof(qmAppletInfo), 1));
    qmVmState *L = startup && applet ? vm_open() : nullptr;
    if (!L) {
        qmos_free(startup);
        qmos_free(applet);
        std::fputs("Not enough memory.\n", stdout);
        return ERR_MEM;
    }
    applet->major = PLAYER_VERSION;
    applet->minor = PLAYER_REVISION;
    *run = qmPlayerRun{L, startup, applet};
    program_main_state = L;
    running_startup = startup;
    user_argument_at = user_argument_reader;
    started_from_shell = started_from_shell_flag;
    program_facts = {program_is_linked, get_start_dir};
    select_applet_hook = select_applet_in_requester;
    install_line_hook = set_line_hook;
    install_event_startup_hooks(&startup_hooks.pump, &startup_state.shutting_down);
    applet_text = applet_header_text;
    errors_init();
    streams_init();
    install_plugin_startup_hooks();

    int rc = start_program(L, startup, applet, argc, argv);
    if (!rc) rc = prepare_applet(L, startup, applet);
    return rc;
}

int player_finish(qmPlayerRun *run, int code) {
    if (!run->L) return 1;
    int rc = code ? code : run_main_function(run->L);
    // a wait that a quit cut short fails its command: the run ends as the quit, and no wait of
    // shutdown's (the close of a pipe whose reader stalls) holds it
    if (rc == ERR_USERABORT || (rc && qmos_wait_cut_by_quit())) {
        qmos_note_quit();
        shutdown(run->L, 0, run->startup, run->applet);
        *run = qmPlayerRun{};
        return program_exit_code();
    }
    shutdown(run->L, rc, run->startup, run->applet);
    *run = qmPlayerRun{};
    // End's number stands also when it did not unwind (with ExitOnError off); 0 unless End set it
    return rc ? 1 : program_exit_code();
}

int player_main(int argc, char **argv) {
    qmPlayerRun run;
    const int rc = player_start(argc, argv, &run);
    return player_finish(&run, rc);
}

// --- shutdown ---

static void remove_plugin_dir() {
    if (!startup_state.plugin_dir[0]) return;
    qmos_remove_registered(startup_state.plugin_dir_removal);
    startup_state.plugin_dir_removal = 0;
    startup_state.plugin_dir[0] = 0;
}

static void free_applet_record(qmAppletInfo *applet) {
    set_include_records(nullptr);
    set_linked_files(nullptr, nullptr, 0, "");
    qmos_free(applet->code);
    while (qmDeclaredObject *o = applet->declared) {
        applet->declared = o->next;
        release_declared_object(o);
    }
    while (qmLinkedFile *f = applet->fonts) {
        applet->fonts = f->next;
        qmos_free(f);
    }
    while (qmIncludeRecord *r = applet->includes) {
        applet->includes = r->next;
        qmos_free(r);
    }
    qmos_free(applet);
}

void shutdown(qmVmState *L, int code, qmStartupInfo *startup, qmAppletInfo *applet) {
    // read by plug-in threads that post (event_shutting_down)
    std::atomic_ref<int>(startup_state.shutting_down).store(1);
    free_app_icons();
    set_runtime_attrs(L, RT_DECLARING, 0, RT_QUIET, startup->quiet, 0);
    if (startup_hooks.shutdown) startup_hooks.shutdown();
    free_library_objects(L);
    close_script_catalog();
    free_user_arguments(startup);
    const unsigned report =
        (option_switches.print_error || option_switches.debug_device_given ? unsigned(REPORT_PRINT) : 0u) |
        (option_switches.format_error ? unsigned(REPORT_FORMAT) : 0u);
    free_option_switches();
    qmos_free(startup_state.saved_dir);
    startup_state.saved_dir = nullptr;
    report_error(L, code, report, startup->error_text, STARTUP_ERROR_SIZE);
    free_runtime(L);
    free_applet_record(applet);
    free_plugin_libraries(L);
    vm_close(L);
    program_main_state = nullptr;
    audio_close(); // the device (an adapter's too) closes before plug-ins unload
    // what points into the adapters' records goes before the records do
    audio_adapter_reset();
    display_adapters_reset();
    timer_adapter_reset();
    unload_all_plugins();
    remove_plugin_dir();
    running_startup = nullptr;
    user_argument_at = nullptr;
    program_facts = {};
    select_applet_hook = nullptr;
    install_line_hook = nullptr;
    applet_text = nullptr;
    qmos_free(startup);
    player_catalog_close();
    qmos_remove_all_registered();
    qmos_free_event_queue();
    audio_module_shutdown();
    qmos_platform_shutdown(); // last: the clipboard's thread and connections end before SDL's video
    clear_applet_version();
    std::fflush(stdout);
}
