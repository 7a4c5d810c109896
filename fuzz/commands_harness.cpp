// The harness of the command targets (commands_harness.h): every command of every library, the
// libraries opened as start-up opens them, a 64 x 48 display, the working directory a private folder that
// every input finds in the same state (commands_files.h), a peer on the loopback interface for the
// network commands, then a short sequence of calls whose values may be script functions that call
// commands in turn, tables whose metatables run such functions, and names and objects that the calls
// share (commands_input.h gives the input format). Checks: every call ends with a result or an error
// code, never a crash, sanitizer report or hang; nothing outside the named folder changes; no credential
// reaches the peer's other origin; everything is freed between inputs. Frames are not paced (the frame
// limiter is off, as after DisableVWait): a long transition is no hang, but an effect that draws more
// frames than its set-up counted for its area is one, and stops the target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands_harness.h"

#include "charset/encoding.h"
#include "commands_files.h"
#include "commands_hostile.h"
#include "commands_input.h"
#include "commands_peer.h"
#include "commands_platform.h"
#include "commands_poster.h"
#include "display/builtin.h"
#include "display/display.h"
#include "display/display_backend.h"
#include "engine/api.h"
#include "engine/vm.h"
#include "fx/effect.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"
#include "plugins/adapters.h"
#include "plugins/plugins.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/events.h"
#include "runtime/services.h"
#include "startup/plugins_startup.h"
#include "startup/startup.h"
#include "test_util/out_of_reach_commands.h"

// For every command target: fontconfig keeps a block from its first configuration load that long runs
// report as leaked; that block is the library's, and every other leak, ours above all, is still reported.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

// What stays out of reach: out_of_reach_commands, one reason each (LoadPlugin among them: the plug-ins
// of QM_FUZZ_PLUGINS are loaded for every input instead). Everything else runs: requesters through the
// adapter or the player's own dialogs, waits and playback with their budgets, the clipboard through
// SDL's, the network with the loopback peer as its only other end (commands_platform.h).

// The callable globals, sorted; skipped ones keep their place so that seeds keep their commands.
cmdfuzz::Commands commands;
std::vector<std::string> plugins; // QM_FUZZ_PLUGINS: absolute paths of plug-ins every input loads
std::string poster_path;          // fuzz_commands_poster: the poster plug-in, also among plugins
std::string hostile_path;         // fuzz_commands_poster: the hostile file adapter, also among plugins
bool trace = false;        // QM_FUZZ_TRACE: each call, its code and the script functions' runs on stderr
bool step_pending = false; // settings & 2: pending operations take a step after every top-level call

void list_commands(qmVmState *L) {
    vm_push_nil(L);
    while (vm_next(L, VM_GLOBALS_INDEX)) {
        if (vm_type(L, -2) == QM_TSTRING && vm_type(L, -1) == QM_TFUNCTION)
            commands.names.emplace_back(vm_to_string(L, -2));
        vm_set_top(L, -2);
    }
    std::sort(commands.names.begin(), commands.names.end());
    for (const std::string &name : commands.names) {
        commands.skipped.push_back(out_of_reach_command(name));
        // the frame limiter, which the target turns off before each call, stays off inside them
        commands.skipped_inside.push_back(name == "enablevwait");
    }
    // calls that act on what earlier calls left, drawn more often than one command of 900 would be
    for (const char *name :
         {"changedirectory", "continueasyncoperation", "cancelasyncoperation", "checkevents"}) {
        const auto at = std::find(commands.names.begin(), commands.names.end(), name);
        if (at != commands.names.end()) commands.shared.push_back(int(at - commands.names.begin()));
    }
    auto index_of = [](const char *name) {
        const auto at = std::find(commands.names.begin(), commands.names.end(), name);
        return at == commands.names.end() ? -1 : int(at - commands.names.begin());
    };
    commands.change_directory = index_of("changedirectory");
    commands.continue_async = index_of("continueasyncoperation");
    commands.cancel_async = index_of("cancelasyncoperation");
    // after the commands, so that every command keeps its index in all targets
    auto append = [](const auto &calls) {
        for (const char *name : calls) {
            commands.shared.push_back(int(commands.names.size()));
            commands.names.emplace_back(name);
            commands.skipped.push_back(false);
            commands.skipped_inside.push_back(false);
        }
    };
    if (!poster_path.empty()) append(cmdfuzz::poster_calls);
    if (!hostile_path.empty()) append(cmdfuzz::hostile_calls);
    // the swap of a folder is a shared call only: a command index reaches what it reached before
    commands.drawn = commands.names.size();
    commands.swap_folder = int(commands.names.size());
    commands.shared.push_back(commands.swap_folder);
    commands.names.emplace_back(cmdfuzz::swap_call);
    commands.skipped.push_back(false);
    commands.skipped_inside.push_back(false);
}

// Every effect runs its own step family, with its frames counted: a run that goes past the number of
// frames its set-up gave (the family's step rule for the area and speed) would never end.
struct Counted {
    const qmEffect *effect = nullptr;
    int frames = 0;
};
Counted counted;

int counted_step(qmEffect *e, int *finished) {
    const int err = fx_effect_row(e->type)->step(e, finished);
    if (!finished) {
        counted = {e, 0};
    } else if (e->phase == 1) {
        if (counted.effect != e) counted = {e, 0};
        if (++counted.frames > e->steps) {
            std::fprintf(stderr, "effect %d on %d x %d at speed %d: frame %d of %d\n", e->type, e->width,
                         e->height, e->givenspeed, counted.frames, e->steps);
            std::abort();
        }
    }
    return err;
}

qmEffectRow counted_family(int id) {
    const qmEffectRow *row = fx_effect_row(id);
    if (!row || !row->step) return {};
    return {counted_step, row->release, row->seeks_directly, row->usable_for_objects};
}

// One step of every operation that was pending before a top-level call and still is, as
// ContinueAsyncOperation of its handle (through the folders' hook like any call: a handle alone keeps
// the folder a ChangeDirectory chose), so that an operation started asynchronously runs on between the
// input's later calls, from the one after the call that started it. An operation a step freed is no
// longer listed: the command refuses its handle.
void step_pending_operations(qmVmState *L, cmdfuzz::Drawer &drawer, const std::vector<void *> &before) {
    const std::vector<void *> now = cmdfuzz::pending_operations(true);
    for (void *op : before) {
        if (std::find(now.begin(), now.end(), op) == now.end()) continue;
        set_vwait_disabled(1);
        script_end_flag = false;
        cmdfuzz::platform_begin_call(false);
        vm_push_string(L, "continueasyncoperation");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_pointer(L, op);
        const int rc = vm_protected_call(L, 1, 0, 0);
        if (trace) std::fprintf(stderr, "(step of a pending operation): %d\n", rc);
        cmdfuzz::network_end_call();
        drawer.report_runs();
        vm_set_top(L, 0);
    }
}

void call_one(qmVmState *L, void *data) {
    cmdfuzz::Drawer &drawer = *static_cast<cmdfuzz::Drawer *>(data);
    const std::vector<void *> before =
        step_pending ? cmdfuzz::pending_operations(true) : std::vector<void *>();
    const cmdfuzz::Call call = drawer.push_call();
    if (call.nargs < 0) return;
    set_vwait_disabled(1);   // an EnableVWait of an earlier call would pace every frame again
    script_end_flag = false; // each call is a statement of its own: a quit earlier ended only that call
    cmdfuzz::platform_begin_call(call.dialogs);
    cmdfuzz::platform_post(L, call.events);
    const int rc = vm_protected_call(L, call.nargs, -1, 0);
    if (trace)
        std::fprintf(stderr, "%s/%d: %d\n", commands.names[size_t(call.which)].c_str(), call.nargs, rc);
    cmdfuzz::network_end_call();
    if (rc == 0) drawer.keep_results();
    drawer.report_runs();
    vm_set_top(L, 0);
    if (step_pending) step_pending_operations(L, drawer, before);
}

// A 64 x 48 display 1, opened: small, since refreshes and effects work on its whole screen bitmap.
void open_small_display(qmVmState *L, void *) {
    vm_set_top(L, 0);
    vm_push_string(L, "createdisplay");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_number(L, 1);
    vm_new_table(L);
    vm_push_string(L, "width");
    vm_push_number(L, 64);
    vm_set_field(L, -3);
    vm_push_string(L, "height");
    vm_push_number(L, 48);
    vm_set_field(L, -3);
    if (vm_protected_call(L, 2, 0, 0) == 0) {
        vm_push_string(L, "opendisplay");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_number(L, 1);
        vm_protected_call(L, 1, 0, 0);
    }
    vm_set_top(L, 0);
}

// What the audio, video and timer threads posted for objects of this input and nobody took: shutdown
// frees the queue with the process, here it is emptied after every input.
void drop_notifications() {
    int type = 0, value = 0, count = 0;
    qmidinfo object{};
    while (qmos_next_event(&type, &object, &value, &count))
        if (type >= 12 && type <= 15) qmos_free(object.handle); // the payload blocks the node owned
}

// The seed folders and files named on the command line are read by those names after the first input
// has moved into the scratch directory: relative names are made absolute before that.
void absolute_arguments(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-' || argv[i][0] == '/') continue;
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(argv[i], ec);
        if (ec || !std::filesystem::exists(full, ec)) continue;
        argv[i] = strdup(full.c_str()); // lives as long as the run
    }
}

void start_once(bool window) {
    static bool started = false;
    if (started) return;
    started = true;
    // the plug-ins stay loaded for the process: the close after every input would otherwise unmap code
    // and coverage counters that libFuzzer (and a thread the input left running) still use
    for (const std::string &path : plugins)
        if (!dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            std::fprintf(stderr, "fuzz_commands: %s\n", dlerror());
            std::abort();
        }
    if (!poster_path.empty()) cmdfuzz::poster_start_once(poster_path.c_str());
    if (!hostile_path.empty()) cmdfuzz::hostile_start_once(hostile_path.c_str());
    cmdfuzz::peer_start(); // forks: before the target starts a thread
    std::atexit([] { qmos_stop_timer_thread(); });
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    runtime_attrs.quiet = 1;
    // what start-up installs before the libraries open: the built-in image readers and savers, the
    // plug-in manager's hooks (no plug-in is scanned)
    crc32_make_table();
    install_plugin_startup_hooks();
    cmdfuzz::files_start(); // its hook follows the plug-in manager's
    if (qmos_init_event_queue() || qmos_timers_init() || init_runtime()) std::abort();
    // the main function of an applet runs with the timer thread: intervals, time-outs and timed waits
    if (qmos_start_timer_thread()) std::abort();
    cmdfuzz::platform_start(window);
    qmVmState *L = vm_open();
    if (!L || open_libraries(L)) std::abort();
    list_commands(L);
    fx_family_override = counted_family;
    trace = std::getenv("QM_FUZZ_TRACE") != nullptr;
    if (std::getenv("QM_FUZZ_LIST")) {
        for (size_t i = 0; i < commands.names.size(); i++)
            std::fprintf(stderr, "%zu %s%s\n", i, commands.names[i].c_str(),
                         commands.skipped[i] ? " (skipped)" : "");
        for (size_t i = 0; i < commands.shared.size(); i++)
            std::fprintf(stderr, "shared %zu %s\n", i, commands.names[size_t(commands.shared[i])].c_str());
        cmdfuzz::print_lists();
    }
    free_library_objects(L);
    free_runtime(L);
    vm_close(L);
}

// The plug-ins of QM_FUZZ_PLUGINS, loaded as an applet's LoadPlugin loads them: each input is a run of
// its own, so they are loaded for every input and unloaded after it, as shutdown unloads them.
void load_plugins(qmVmState *L, void *) {
    for (const std::string &path : plugins) {
        vm_set_top(L, 0);
        vm_push_string(L, "loadplugin");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_string(L, path.c_str());
        if (const int rc = vm_protected_call(L, 1, 0, 0)) {
            std::fprintf(stderr, "fuzz_commands: plug-in %s does not load (%d)\n", path.c_str(), rc);
            cmdfuzz::files_remove();
            std::abort();
        }
    }
    vm_set_top(L, 0);
}

} // namespace

namespace cmdfuzz {

void harness_initialize(int *argc, char ***argv, const char *poster, const char *hostile) {
    absolute_arguments(*argc, *argv);
    if (poster) {
        poster_path = std::filesystem::absolute(poster).string();
        plugins.push_back(poster_path);
    }
    if (hostile) {
        hostile_path = std::filesystem::absolute(hostile).string();
        plugins.push_back(hostile_path);
    }
    if (const char *list = std::getenv("QM_FUZZ_PLUGINS")) {
        for (std::string_view rest = list; !rest.empty();) {
            const size_t colon = rest.find(':');
            const std::string path(rest.substr(0, colon));
            if (!path.empty()) plugins.push_back(std::filesystem::absolute(path).string());
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
}

int harness_run(const uint8_t *data, size_t size, Target target) {
    start_once(target == Target::window);
    files_begin_input();
    Input in(data, size);
    const uint8_t settings = in.byte();
    step_pending = settings & 2;
    // every input is a run of its own: the runtime as start-up opens it and shutdown frees it, so that
    // nothing an input queued or registered reaches the next one
    if (init_runtime()) std::abort();
    // the previous input's free_runtime restored the stream layer's adapter calls to none, as a run's
    // shutdown does: the plug-ins' file adapters are reached as start-up reaches them
    install_adapter_calls();
    runtime_attrs.quiet = 1;
    script_end_flag = false;
    qmVmState *L = vm_open();
    if (!L) std::abort();
    if (open_libraries(L) == 0) {
        // the libraries seed the random draws from the clock; an input replays the same way only when
        // each run starts from one seed (random effects, puzzle orders, Rnd)
        std::srand(1);
        srand48(1);
        if (settings & 1) {
            // as an applet of an older version or with the ISO 8859-1 encoding byte switches it
            text_utf8_mode = 0;
            run_hooks(L, HOOK_KIND_LEGACY_TEXT, nullptr, 0);
        }
        vm_run_protected(
            L, [](qmVmState *S, void *) { network_guard(S); }, nullptr);
        files_engine(L);
        if (!plugins.empty()) {
            files_unchecked = true;
            vm_run_protected(L, load_plugins, nullptr);
            files_unchecked = false;
        }
        vm_run_protected(L, open_small_display, nullptr);
        if (target == Target::poster)
            vm_run_protected(
                L, [](qmVmState *S, void *) { poster_begin_input(S); }, nullptr);
        if (!hostile_path.empty())
            vm_run_protected(
                L, [](qmVmState *S, void *) { hostile_begin_input(S); }, nullptr);
        Drawer drawer(L, in, commands, named_folder().c_str(), trace);
        vm_run_protected(
            L, [](qmVmState *, void *d) { static_cast<Drawer *>(d)->begin(); }, &drawer);
        platform_begin_input(&drawer);
        for (int i = 0; i < kMaxCalls && in.more(); i++)
            vm_run_protected(L, call_one, &drawer);
    }
    vm_set_top(L, 0); // a call that raised while its values were drawn left them
    free_library_objects(L);
    free_runtime(L);
    if (!plugins.empty()) free_plugin_libraries(L);
    vm_close(L);
    if (!plugins.empty()) unload_all_plugins();
    if (target == Target::poster) poster_end_input(trace);
    if (!hostile_path.empty()) hostile_end_input();
    text_utf8_mode = 1;
    drop_notifications();
    network_end_input();
    files_end_input();
    return 0;
}

} // namespace cmdfuzz
