// Fuzz target for every command of every library: the libraries opened as start-up opens them, a
// 64 x 48 display whose window lives in memory, the working directory a private scratch folder that every
// input finds in the same state (a few small files, a subfolder, a link to a folder on another file
// system), a peer on the loopback interface for the network commands, then a short sequence of calls whose
// values may be script functions that call commands in turn, tables whose metatables run such
// functions, and names and objects that the calls share (commands_input.h gives the input format).
// Checks: every call ends with a result or an error code, never a crash, sanitizer report or hang;
// everything is freed between inputs. Frames are not paced (the frame limiter is off, as after
// DisableVWait): a long transition is no hang, but an effect that draws more frames than its set-up
// counted for its area is one, and stops the target.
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

#include <sys/stat.h>
#include <unistd.h>

#include "commands_input.h"
#include "commands_peer.h"
#include "commands_platform.h"
#include "display/builtin.h"
#include "display/display.h"
#include "display/display_backend.h"
#include "engine/api.h"
#include "engine/vm.h"
#include "fx/effect.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/events.h"
#include "runtime/services.h"
#include "startup/plugins_startup.h"
#include "startup/startup.h"

namespace {

// What stays out of reach, one reason each. Everything else runs: requesters through the adapter or
// the player's own dialogs, waits and playback with their budgets, the clipboard through SDL's, the
// network with the loopback peer as its only other end (commands_platform.h).
const char *const skipped[] = {
    "end",              // ends the program
    "exitonerror",      // would let the first failing call end the program, and so every later one
    "execute",          // runs other programs
    "run",              // runs other programs
    "openurl",          // opens the desktop's viewer
    "openamigaguide",   // opens the desktop's viewer
    "runrexxscript",    // talks to other programs through their message ports
    "sendrexxcommand",  // talks to other programs through their message ports
    "createrexxport",   // a message port other programs may send to
    "createport",       // a message port other programs may send to
    "sendmessage",      // talks to other programs through their message ports
    "shownotification", // the desktop's notification service
    "resolvehostname",  // the machine's name service, which may ask another machine
    "tohostname",       // the machine's name service, which may ask another machine
    "toip",             // the machine's name service, which may ask another machine
    "openserialport",   // the machine's serial ports
    "loadplugin",       // loads shared objects from outside the scratch folder
    "saveprefs",        // writes the user's preferences folder
    "deleteprefs",      // deletes in the user's preferences folder
    "writeregistrykey", // writes the user's preferences folder
};

bool is_skipped(std::string_view name) {
    for (const char *s : skipped)
        if (name == s) return true;
    return false;
}

// The callable globals, sorted; skipped ones keep their place so that seeds keep their commands.
cmdfuzz::Commands commands;
bool trace = false; // QM_FUZZ_TRACE: each call, its code and the script functions' runs on stderr

void list_commands(qmVmState *L) {
    vm_push_nil(L);
    while (vm_next(L, VM_GLOBALS_INDEX)) {
        if (vm_type(L, -2) == QM_TSTRING && vm_type(L, -1) == QM_TFUNCTION)
            commands.names.emplace_back(vm_to_string(L, -2));
        vm_set_top(L, -2);
    }
    std::sort(commands.names.begin(), commands.names.end());
    for (const std::string &name : commands.names) {
        commands.skipped.push_back(is_skipped(name));
        // the frame limiter, which the target turns off before each call, stays off inside them
        commands.skipped_inside.push_back(name == "enablevwait");
    }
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

void call_one(qmVmState *L, void *data) {
    cmdfuzz::Drawer &drawer = *static_cast<cmdfuzz::Drawer *>(data);
    const cmdfuzz::Call call = drawer.push_call();
    if (call.nargs < 0) return;
    set_vwait_disabled(1);   // an EnableVWait of an earlier call would pace every frame again
    script_end_flag = false; // each call is a statement of its own: a quit earlier ended only that call
    cmdfuzz::platform_begin_call(call.dialogs);
    cmdfuzz::platform_post(L, call.events);
    const int rc = vm_protected_call(L, call.nargs, -1, 0);
    if (trace)
        std::fprintf(stderr, "%s/%d: %d\n", commands.names[size_t(call.which)].c_str(), call.nargs, rc);
    if (rc == 0) drawer.keep_results();
    drawer.report_runs();
    vm_set_top(L, 0);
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

char scratch_dir[] = "/tmp/qm_fuzz_commands_XXXXXX";
// The folder that "other" in the scratch folder links to, on another file system where there is one, so
// that a move between the two copies and deletes (and calls its callback); empty when it could not be
// made.
std::string other_dir;

// Everything a call left in the scratch folder goes, even below folders it made read-only.
void empty_folder(const std::filesystem::path &dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
            empty_folder(p);
        }
        fs::remove_all(p, ec);
    }
}

// n bytes of v, least significant first
std::string le(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += char(v >> (8 * i));
    return s;
}

// A 4 x 3 picture of 24-bit pixels, bottom row first.
std::string small_bmp() {
    std::string pixels;
    for (int i = 0; i < 12; i++)
        pixels += std::string{char(i * 20), char(255 - i * 20), char(i * 7)};
    return "BM" + le(54 + 36, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(4, 4) + le(3, 4) + le(1, 2) +
           le(24, 2) + le(0, 4) + le(36, 4) + le(2835, 4) + le(2835, 4) + le(0, 4) + le(0, 4) + pixels;
}

// 64 unsigned 8-bit samples at 8000 Hz, mono.
std::string small_wave() {
    std::string samples;
    for (int i = 0; i < 64; i++)
        samples += char(128 + (i % 16 < 8 ? 60 : -60));
    return "RIFF" + le(36 + 64, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
           le(8000, 4) + le(1, 2) + le(8, 2) + "data" + le(64, 4) + samples;
}

// The files of the shared names (commands_input.cpp) as every input finds them.
void fill_scratch() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(scratch_dir, fs::perms::owner_all, fs::perm_options::add, ec);
    empty_folder(scratch_dir);
    fs::create_directory("sub", ec);
    if (!other_dir.empty()) {
        fs::create_directory(other_dir, ec); // a call may have removed it through the link
        fs::permissions(other_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        empty_folder(other_dir);
        fs::create_directory_symlink(other_dir, "other", ec);
    }
    const struct {
        const char *name;
        std::string bytes;
    } files[] = {
        {"a.txt", "First line\nsecond line, a little longer\n\n\tlast line without an end"},
        {"sub/a.txt", "1 2 3\n"},
        {"p.bmp", small_bmp()},
        {"s.wav", small_wave()},
        {"other/a.txt", "on the other file system\n"},
    };
    for (const auto &f : files)
        std::ofstream(f.name, std::ios::binary) << f.bytes;
}

// A private folder on another file system than the scratch folder's: the first of the usual memory
// file systems that is one, else a second folder beside the scratch folder (moves then rename).
void make_other_folder() {
    struct stat scratch {};
    if (stat(scratch_dir, &scratch) != 0) return;
    std::vector<std::string> places = {"/dev/shm", "/run/shm", "/var/tmp"};
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR")) places.emplace_back(runtime);
    places.emplace_back("/tmp");
    for (const std::string &place : places) {
        std::string dir = place + "/qm_fuzz_other_XXXXXX";
        struct stat there {};
        if (!mkdtemp(dir.data())) continue;
        if (stat(dir.c_str(), &there) == 0 && (there.st_dev != scratch.st_dev || place == "/tmp")) {
            other_dir = dir;
            return;
        }
        rmdir(dir.c_str());
    }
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

void start_once() {
    static bool started = false;
    if (started) return;
    started = true;
    cmdfuzz::peer_start(); // forks: before the target starts a thread
    if (!mkdtemp(scratch_dir) || chdir(scratch_dir) != 0) std::abort();
    make_other_folder();
    std::atexit([] {
        qmos_stop_timer_thread();
        empty_folder(scratch_dir);
        rmdir(scratch_dir);
        if (!other_dir.empty()) {
            empty_folder(other_dir);
            rmdir(other_dir.c_str());
        }
    });
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    runtime_attrs.quiet = 1;
    // what start-up installs before the libraries open: the built-in image readers and savers, the
    // plug-in manager's hooks (no plug-in is scanned)
    crc32_make_table();
    install_plugin_startup_hooks();
    if (qmos_init_event_queue() || qmos_timers_init() || init_runtime()) std::abort();
    // the main function of an applet runs with the timer thread: intervals, time-outs and timed waits
    if (qmos_start_timer_thread()) std::abort();
    cmdfuzz::platform_start();
    qmVmState *L = vm_open();
    if (!L || open_libraries(L)) std::abort();
    list_commands(L);
    fx_family_override = counted_family;
    trace = std::getenv("QM_FUZZ_TRACE") != nullptr;
    if (std::getenv("QM_FUZZ_LIST")) {
        for (size_t i = 0; i < commands.names.size(); i++)
            std::fprintf(stderr, "%zu %s%s\n", i, commands.names[i].c_str(),
                         commands.skipped[i] ? " (skipped)" : "");
        cmdfuzz::print_lists();
    }
    free_library_objects(L);
    free_runtime(L);
    vm_close(L);
}

} // namespace

// fontconfig keeps a block from its first configuration load that long runs report as leaked; that block
// is the library's, and every other leak, ours above all, is still reported.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    absolute_arguments(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_once();
    if (chdir(scratch_dir) != 0) std::abort(); // a call may have changed into a folder of it
    fill_scratch();
    // every input is a run of its own: the runtime as start-up opens it and shutdown frees it, so that
    // nothing an input queued or registered reaches the next one
    if (init_runtime()) std::abort();
    runtime_attrs.quiet = 1;
    script_end_flag = false;
    qmVmState *L = vm_open();
    if (!L) std::abort();
    if (open_libraries(L) == 0) {
        // the libraries seed the random draws from the clock; an input replays the same way only when
        // each run starts from one seed (random effects, puzzle orders, Rnd)
        std::srand(1);
        srand48(1);
        vm_run_protected(
            L, [](qmVmState *S, void *) { cmdfuzz::network_guard(S); }, nullptr);
        vm_run_protected(L, open_small_display, nullptr);
        cmdfuzz::Input in(data, size);
        cmdfuzz::Drawer drawer(L, in, commands, scratch_dir, trace);
        vm_run_protected(
            L, [](qmVmState *, void *d) { static_cast<cmdfuzz::Drawer *>(d)->begin(); }, &drawer);
        cmdfuzz::platform_begin_input(&drawer);
        for (int i = 0; i < cmdfuzz::kMaxCalls && in.more(); i++)
            vm_run_protected(L, call_one, &drawer);
    }
    vm_set_top(L, 0); // a call that raised while its values were drawn left them
    free_library_objects(L);
    free_runtime(L);
    vm_close(L);
    drop_notifications();
    return 0;
}
